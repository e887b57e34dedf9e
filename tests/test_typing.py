"""The type stubs shipped for tarven_core and tarven_cpu: every public name of
each module has a stub entry with the same parameters (so the stubs cannot
drift from the bindings), and `mypy --strict` accepts the README's usage and
the examples against the installed stubs and the typed tarven package."""

from __future__ import annotations

import ast
import contextlib
import importlib
import importlib.metadata
import inspect
import json
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
MODULES = ["tarven_core", "tarven_cpu"]
# Protocol methods whose parameters matter to callers, compared like public
# methods; the remaining dunders are the binding library's own.
CHECKED_DUNDERS = {"__init__", "__new__", "__len__", "__getitem__", "__int__", "__index__"}
POSITIONAL_ONLY = "positional-only"
NAMED = "positional-or-keyword"


def installed_stub(module: str) -> Path:
    """The stub file that the installed distribution ships for `module`."""
    path = Path(str(importlib.metadata.distribution("tarven").locate_file(f"{module}-stubs/__init__.pyi")))
    assert path.is_file(), f"the tarven distribution installs no stub for {module} ({path})"
    return path


# ------------------------------------------------------------- the stubs
# A parameter is compared as (name, kind, default). Unnamed positional-only
# parameters (numbered by the binding library) compare by place alone, a
# required parameter has the default REQUIRED, and a default that is not a
# literal compares equal to any default.

REQUIRED = "<required>"


class _AnyDefault:
    def __eq__(self, other):
        return other != REQUIRED

    def __repr__(self):
        return "<any default>"


ANY_DEFAULT = _AnyDefault()


def _param(name, kind, default):
    return (None if kind == POSITIONAL_ONLY else name, kind, default)


def _without_receiver(params):
    return params[1:] if params and params[0][0] in ("self", "cls") else params


def _literal(node):
    try:
        return ast.literal_eval(node)
    except (ValueError, SyntaxError):
        return ANY_DEFAULT


def _stub_params(func: ast.FunctionDef) -> list[tuple]:
    args = func.args
    positional = [(a.arg, POSITIONAL_ONLY) for a in args.posonlyargs] + [(a.arg, NAMED) for a in args.args]
    defaults = [REQUIRED] * (len(positional) - len(args.defaults)) + [_literal(d) for d in args.defaults]
    params = [(name, kind, default) for (name, kind), default in zip(positional, defaults)]
    params += [
        (a.arg, "keyword-only", REQUIRED if d is None else _literal(d))
        for a, d in zip(args.kwonlyargs, args.kw_defaults)
    ]
    return [_param(*p) for p in _without_receiver(params)]


def stub_entries(module: str) -> dict[str, object]:
    """Qualified name -> parameter list, "class", "property" or "attribute"."""
    tree = ast.parse(installed_stub(module).read_text())
    entries: dict[str, object] = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.FunctionDef):
                is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)
                entries[prefix + node.name] = "property" if is_property else _stub_params(node)
            elif isinstance(node, ast.ClassDef):
                entries[prefix + node.name] = "class"
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                entries[prefix + node.target.id] = "attribute"

    visit(tree.body, "")
    return {name: kind for name, kind in entries.items() if _is_checked(name)}


def _is_checked(qualified: str) -> bool:
    last = qualified.rsplit(".", 1)[-1]
    if qualified == "__version__":
        return True
    return not last.startswith("_") or last in CHECKED_DUNDERS


# ------------------------------------------------------------ the runtime

_SIGNATURE_LINE = re.compile(r"^[A-Za-z_][A-Za-z_0-9]*\((?P<params>.*)\)(?: -> .*)?$")


def _split_top_level(text: str) -> list[str]:
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def _docstring_params(obj) -> list[tuple]:
    """Parameters from the signature line that the binding library of
    tarven_core writes at the top of each docstring."""
    first = (obj.__doc__ or "").lstrip().splitlines()[0]
    match = _SIGNATURE_LINE.match(first)
    assert match, f"no signature line in the docstring of {obj!r}: {first!r}"
    raw = _split_top_level(match["params"])
    kind = POSITIONAL_ONLY if "/" in raw else NAMED
    params = []
    for part in raw:
        if part == "/":
            kind = NAMED
            continue
        name, _, annotation = part.partition(":")
        default = REQUIRED
        if " = " in annotation:
            default = _literal(annotation.split(" = ", 1)[1])
        params.append((name.strip(), kind, default))
    return [_param(*p) for p in _without_receiver(params)]


def _signature_params(obj) -> list[tuple]:
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: POSITIONAL_ONLY,
        inspect.Parameter.POSITIONAL_OR_KEYWORD: NAMED,
        inspect.Parameter.KEYWORD_ONLY: "keyword-only",
    }
    params = [
        (p.name, kinds[p.kind], REQUIRED if p.default is inspect.Parameter.empty else p.default)
        for p in inspect.signature(obj).parameters.values()
    ]
    return [_param(*p) for p in _without_receiver(params)]


def runtime_params(obj) -> list[tuple]:
    if getattr(obj, "__text_signature__", None) is not None:
        return _signature_params(obj)
    return _docstring_params(obj)


def runtime_entries(module_name: str) -> dict[str, object]:
    module = importlib.import_module(module_name)
    entries: dict[str, object] = {}
    for name, value in vars(module).items():
        if not _is_checked(name):
            continue
        if isinstance(value, type):
            entries[name] = "class"
            for member, attr in vars(value).items():
                if member == "__new__" or not _is_checked(f"{name}.{member}"):
                    continue
                if isinstance(attr, property):
                    entries[f"{name}.{member}"] = "property"
                elif isinstance(attr, value):  # enumeration members
                    entries[f"{name}.{member}"] = "attribute"
                elif callable(attr):
                    entries[f"{name}.{member}"] = runtime_params(getattr(value, member))
            # A class built by its creation slot carries its constructor's
            # text signature itself; the stub states it as __new__.
            if value.__text_signature__ is not None:
                entries[f"{name}.__new__"] = _signature_params(value)
        elif callable(value):
            entries[name] = runtime_params(value)
        else:
            entries[name] = "attribute"
    return entries


def drift(stub: dict[str, object], runtime: dict[str, object]) -> dict[str, object]:
    """Everything on which the stub and the module disagree."""
    found: dict[str, object] = {}
    for name in sorted(set(runtime) | set(stub)):
        if name not in stub:
            found[name] = "no stub entry"
        elif name not in runtime:
            found[name] = "not in the module"
        elif stub[name] != runtime[name]:
            found[name] = {"stub": stub[name], "runtime": runtime[name]}
    return found


@pytest.mark.parametrize("module", MODULES)
def test_every_public_name_has_a_stub_entry_with_the_same_parameters(module):
    runtime = runtime_entries(module)
    # The walk sees the classes' members, not just the module's names.
    assert any(isinstance(entry, list) and entry for name, entry in runtime.items() if "." in name)
    assert drift(stub_entries(module), runtime) == {}


def test_drift_is_reported(tmp_path, monkeypatch):
    """A renamed parameter, a dropped method and a changed default all show."""
    text = installed_stub("tarven_cpu").read_text()
    changes = [
        ("def transform(self, categories: _Ids)", "def transform(self, codes: _Ids)"),
        ("    def get_prior(self) -> float: ...\n", ""),
        ("n_permutations: SupportsIndex = 4", "n_permutations: SupportsIndex = 8"),
    ]
    for old, new in changes:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    fake = tmp_path / "tarven_cpu-stubs" / "__init__.pyi"
    fake.parent.mkdir()
    fake.write_text(text)
    monkeypatch.setitem(globals(), "installed_stub", lambda module: fake)
    assert sorted(drift(stub_entries("tarven_cpu"), runtime_entries("tarven_cpu"))) == [
        "OTSEncoder.__new__",
        "OTSEncoder.get_prior",
        "OTSEncoder.transform",
    ]


# ------------------------------------------------------------------- mypy

mypy_api = pytest.importorskip("mypy.api")


# Libraries without type information that the examples may use: mypy treats
# them as untyped instead of failing on them.
UNTYPED_LIBRARIES = ["sklearn", "pandas", "dask", "distributed", "pyarrow", "scipy"]


def usage_snippets() -> list[str]:
    """The python code blocks of the README's Usage section."""
    text = (ROOT / "README.md").read_text()
    section = re.search(r"^## Usage\n(.*?)(?=^## )", text, flags=re.S | re.M)
    assert section, "the README has no Usage section"
    return re.findall(r"```python\n(.*?)```", section[1], flags=re.S)


def run_mypy(tmp_path: Path, *paths: str) -> tuple[str, int]:
    config = tmp_path / "mypy.ini"
    config.write_text(
        "[mypy]\nstrict = True\nincremental = False\n"
        f"[mypy-{','.join(name + '.*' for name in UNTYPED_LIBRARIES)}]\nignore_missing_imports = True\n"
    )
    # From the checkout's root mypy would read ./tarven as source instead of
    # the installed, typed package a user's code meets.
    with contextlib.chdir(tmp_path):
        stdout, stderr, status = mypy_api.run(
            ["--config-file", str(config), "--python-executable", sys.executable, "--no-error-summary", *paths]
        )
    return stdout + stderr, status


def run_pyright(tmp_path: Path, *paths: str) -> tuple[str, int]:
    """pyright in strict mode on `paths`, against the installed package (run
    from `tmp_path`, as for mypy). As for mypy, libraries without type
    information are untyped (their sources are not read for types), and
    their unknown types are not errors of the caller."""
    pyright = shutil.which("pyright", path=str(Path(sys.executable).parent))
    if pyright is None:
        pytest.skip("pyright is not installed")
    (tmp_path / "pyrightconfig.json").write_text(
        json.dumps(
            {
                "typeCheckingMode": "strict",
                "useLibraryCodeForTypes": False,
                "reportMissingTypeStubs": False,
                "reportUnknownMemberType": False,
                "reportUnknownVariableType": False,
                "reportUnknownArgumentType": False,
            }
        )
    )
    result = subprocess.run(
        [pyright, "--pythonpath", sys.executable, "--project", str(tmp_path), *paths],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    return result.stdout + result.stderr, result.returncode


def usage_files(tmp_path: Path) -> list[str]:
    snippets = usage_snippets()
    assert snippets, "the README's Usage section has no python code block"
    paths = []
    for i, code in enumerate(snippets):
        path = tmp_path / f"usage_{i}.py"
        path.write_text(code)
        paths.append(str(path))
    return paths


def example_files() -> list[str]:
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    assert examples, "no examples"
    return examples


CHECKERS = {"mypy": run_mypy, "pyright": run_pyright}


def flagged_lines(output: str) -> set[int]:
    """The lines of misuse.py with an error, from either checker's output
    (mypy: "misuse.py:6: error", pyright: "misuse.py:6:19 - error")."""
    return {int(m[1]) for m in re.finditer(r"misuse\.py:(\d+):(?:\d+ -)? ?error", output)}


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("files", ["README usage", "examples"])
def test_type_checkers_accept_the_readme_usage_and_the_examples(tmp_path, checker, files):
    paths = usage_files(tmp_path) if files == "README usage" else example_files()
    output, status = CHECKERS[checker](tmp_path, *paths)
    assert status == 0, output


# Calls a user may get wrong, each on its own line, and a correct one last:
# both checkers must flag exactly the wrong ones through tarven's typed names.
PACKAGE_MISUSE = """\
import numpy as np
import tarven

X = np.zeros((10, 2))
y = np.zeros(10)
tarven.mine(X, y, max_arity="2")
tarven.mine(X, y, rank_by=3)
tarven.mine(X, y).top("10")
tarven.InteractionFeatures(k="5")
tarven.mine(X, y, fdr=0.1).heatmap(metric=2)
rows: int = tarven.mine(X, y).n_samples
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_type_checkers_reject_misuse_of_the_package(tmp_path, checker):
    path = tmp_path / "misuse.py"
    path.write_text(PACKAGE_MISUSE)
    output, status = CHECKERS[checker](tmp_path, str(path))
    assert status == 1, output
    assert flagged_lines(output) == {6, 7, 8, 9, 10}, output


@pytest.mark.parametrize("checker", CHECKERS)
def test_type_checkers_reject_misuse_through_the_stubs(tmp_path, checker):
    """The stubs are found and used: wrong calls are type errors."""
    path = tmp_path / "misuse.py"
    path.write_text(
        textwrap.dedent(
            """
            import tarven_core as tc
            import tarven_cpu as cpu

            x: str = tc.NativeVectorBuffer([1.0]).to_list()
            tc.pack_combos(combos=[[0]])
            cpu.OTSEncoder(prior="high")
            cpu.SmartScheduler(3, 2)
            """
        )
    )
    output, status = CHECKERS[checker](tmp_path, str(path))
    assert status == 1, output
    assert flagged_lines(output) == {5, 6, 7, 8}, output
