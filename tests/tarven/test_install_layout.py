"""An installation whose tarven.ext folder is not on the module search path
(what `pip install --target DIR` leaves, since only a site directory reads
tarven-ext.pth): the first use of the package says in one line how to fix it."""

import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

SITE = pathlib.Path(sysconfig.get_paths()["platlib"])


@pytest.fixture
def site_without_pth():
    # The installed package and its dependencies, imported from site-packages
    # given as a plain PYTHONPATH entry with site processing off (-S): the
    # layout of a --target folder.
    if not (SITE / "tarven" / "__init__.py").is_file() or not (SITE / "tarven.ext").is_dir():
        pytest.skip("the tarven package is not installed in site-packages beside tarven.ext")
    return {**os.environ, "PYTHONPATH": str(SITE)}


def test_command_names_the_folder_to_put_on_the_path(site_without_pth, tmp_path):
    table = tmp_path / "t.csv"
    table.write_text("a,b,y\n" + "".join(f"{i % 7},{i % 5},{i % 3}\n" for i in range(40)))
    result = subprocess.run(
        [sys.executable, "-S", "-m", "tarven", "mine", str(table), "--target", "y", "--no-progress"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=site_without_pth,
        timeout=300,
    )
    assert result.returncode == 1, result
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("tarven: error: ")
    assert "internal error" not in lines[0]
    # The hint adds the folder to what PYTHONPATH already holds.
    assert lines[0].endswith(f'export PYTHONPATH="$PYTHONPATH":{SITE / "tarven.ext"}'), lines[0]


def test_api_raises_an_import_error_with_the_fix(site_without_pth, tmp_path):
    script = (
        "import numpy, tarven\n"
        "try:\n"
        "    tarven.mine(numpy.eye(4), numpy.arange(4.0))\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__, error)\n"
    )
    result = subprocess.run(
        [sys.executable, "-S", "-c", script],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=site_without_pth,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("InstallError the native modules are in "), result.stdout
    assert "tarven.ext" in result.stdout and "PYTHONPATH" in result.stdout
