"""The interaction-mining example run end to end on a small CSV, and its
handling of bad input: one error line and a non-zero exit, no traceback."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "examples" / "mine_interactions.py"
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def run_demo(*args, cwd):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def write_csv(path, n=400):
    """Target driven by the product of a and b; a string column, a constant
    column, an integer id column and a few missing cells besides."""
    rng = np.random.default_rng(7)
    a, b, c = rng.standard_normal((3, n))
    colour = rng.choice(["red", "green", "blue"], n)
    target = 2.0 * a * b + 0.2 * rng.standard_normal(n)
    lines = ["id,a,b,c,colour,const,target"]
    for i in range(n):
        cval = "" if i % 97 == 5 else f"{c[i]:.6f}"
        lines.append(f"{1000 + i},{a[i]:.6f},{b[i]:.6f},{cval},{colour[i]},3,{target[i]:.6f}")
    path.write_text("\n".join(lines) + "\n")


def test_csv_workflow_finds_the_planted_pair(tmp_path):
    data = tmp_path / "table.csv"
    write_csv(data)
    heatmap = tmp_path / "heat.png"
    proc = run_demo("--csv", data, "--target", "target", "--rank-by", "r2", "--top", "5",
                    "--heatmap", heatmap, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "=== Data Quality Report ===" in out
    assert "dropping 'const'" in out and "dropping 'id'" in out
    assert "encoded 'colour': 3 categories" in out
    assert f"Replaced {sum(i % 97 == 5 for i in range(400))} missing" in out
    # The first line of the top table names the planted pair.
    table = out.split("interaction", 1)[1].splitlines()
    first = next(line for line in table if line.strip().startswith("1 "))
    assert "a × b" in first
    assert "time per stage" in out
    if HAS_MATPLOTLIB:
        assert heatmap.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert not heatmap.exists()


@pytest.mark.parametrize("case, needle", [
    ("missing file", "no such file"),
    ("missing target", "target column 'label' is not in"),
    ("header only", "no data rows"),
    ("zero bytes", "is empty"),
])
def test_bad_input_is_one_error_line(tmp_path, case, needle):
    path = tmp_path / "t.csv"
    if case == "missing target":
        write_csv(path, n=20)
    elif case == "header only":
        path.write_text("a,b,label\n")
    elif case == "zero bytes":
        path.write_text("")
    proc = run_demo("--csv", path, "--target", "label", "--no-heatmap", cwd=tmp_path)
    assert proc.returncode != 0
    assert needle in proc.stderr
    assert "Traceback" not in proc.stderr
