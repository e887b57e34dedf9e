"""The `tarven` command line: reading tables, exit codes and one-line errors,
the files it writes. It runs in-process through `tarven.cli.main(argv)`,
and as a subprocess only where the process itself is what is tested."""

from __future__ import annotations

import gzip
import importlib.util
import io
import os
import runpy
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tarven import cli
from tarven._io import read_table
from tarven.errors import InputError

ROOT = Path(__file__).resolve().parents[2]
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None
HAS_DASK = importlib.util.find_spec("distributed") is not None
HAS_SKLEARN = importlib.util.find_spec("sklearn") is not None
N_ROWS = 400
# A device whose every write fails with "No space left on device".
FULL_DEVICE = Path("/dev/full")
needs_full_device = pytest.mark.skipif(not FULL_DEVICE.exists(), reason="needs /dev/full")


def planted_frame(n: int = N_ROWS) -> pd.DataFrame:
    """Target driven by the product of alpha and beta; a text column, a
    constant column and an integer id column besides."""
    rng = np.random.default_rng(7)
    alpha, beta, gamma = rng.standard_normal((3, n)).round(6)
    return pd.DataFrame(
        {
            "row_id": np.arange(1000, 1000 + n),
            "alpha": alpha,
            "beta": beta,
            "gamma": gamma,
            "colour": rng.choice(["red", "green", "blue"], n),
            "const": np.full(n, 3),
            "target": (2.0 * alpha * beta + 0.2 * rng.standard_normal(n)).round(6),
        }
    )


@pytest.fixture(scope="module")
def planted_csv(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("cli") / "table.csv"
    planted_frame().to_csv(path, index=False)
    return path


def full_device(folder: Path, name: str) -> Path:
    """A file name with the given suffix whose writes fail when the disk is full."""
    link = folder / name
    link.symlink_to(FULL_DEVICE)
    return link


def run(capsys, *argv) -> tuple[int, str, str]:
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def one_error_line(err: str) -> str:
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("tarven: error: "), err
    return lines[0]


def first_table_row(out: str) -> str:
    """The printed line of rank 1."""
    return next(line for line in out.splitlines() if line.strip("│┃| ").startswith("1 "))


# -- reading ----------------------------------------------------------------


def _csv_text(frame: pd.DataFrame, sep: str, decimal: str = ".") -> str:
    return frame.to_csv(index=False, sep=sep, decimal=decimal)


@pytest.mark.parametrize(
    "name, write, sep",
    [
        ("comma.csv", lambda p, f: p.write_text(_csv_text(f, ",")), None),
        ("semicolon.csv", lambda p, f: p.write_text(_csv_text(f, ";")), None),
        ("decimal-comma.csv", lambda p, f: p.write_text(_csv_text(f, ";", decimal=",")), None),
        ("tab.tsv", lambda p, f: p.write_text(_csv_text(f, "\t")), None),
        ("pipe.txt", lambda p, f: p.write_text(_csv_text(f, "|")), None),
        ("bom.csv", lambda p, f: p.write_bytes(b"\xef\xbb\xbf" + _csv_text(f, ",").encode()), None),
        ("spaced.csv", lambda p, f: p.write_text(_csv_text(f, ",").replace(",", ", ")), None),
        ("table.csv.gz", lambda p, f: p.write_bytes(gzip.compress(_csv_text(f, ";").encode())), None),
        ("forced.csv", lambda p, f: p.write_text(_csv_text(f, ":")), ":"),
        ("forced-tab.csv", lambda p, f: p.write_text(_csv_text(f, "\t")), "\t"),
        pytest.param(
            "table.parquet",
            lambda p, f: f.to_parquet(p),
            None,
            marks=pytest.mark.skipif(not HAS_PYARROW, reason="needs pyarrow"),
        ),
        pytest.param(
            "parquet-without-suffix.bin",
            lambda p, f: f.to_parquet(p),
            None,
            marks=pytest.mark.skipif(not HAS_PYARROW, reason="needs pyarrow"),
        ),
    ],
)
def test_every_layout_reads_as_the_same_table(tmp_path, name, write, sep):
    frame = planted_frame(50)
    path = tmp_path / name
    write(path, frame)
    got = read_table(path, sep=sep)
    pd.testing.assert_frame_equal(got, frame, check_dtype=False)


def test_a_sample_line_cut_at_the_sniffing_limit_does_not_mislead(tmp_path):
    # A long file: the sniffer sees only its first lines; the whole file is read.
    frame = pd.DataFrame({"a": np.arange(20_000) / 7, "b": np.arange(20_000) % 13, "c": ["x;y"] * 20_000})
    path = tmp_path / "long.csv"
    frame.to_csv(path, index=False)
    pd.testing.assert_frame_equal(read_table(path), frame, check_dtype=False)


@pytest.mark.parametrize("how, name", [("stdin", "-"), ("file", "table.csv.gz"), ("file", "table.csv.zip")])
def test_a_stream_is_read_whole(tmp_path, monkeypatch, how, name):
    # Longer than the sniffer's sample and than one read of the counting
    # reader: the lines it looks at must not be lost.
    frame = pd.DataFrame({"a": np.arange(300_000) / 7, "b": np.arange(300_000) % 13})
    data = frame.to_csv(index=False).encode()
    if how == "stdin":
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
        path = name
    else:
        path = tmp_path / name
        frame.to_csv(path, index=False)  # compressed as the suffix says
    pd.testing.assert_frame_equal(read_table(path), frame)


@pytest.mark.parametrize(
    "name, content, limits, needle",
    [
        ("exact.csv", b"a,b\n1,2\n", {"max_bytes": 7}, "data.csv is 8 bytes, more than the limit of 7 bytes"),
        ("exact.csv.gz", gzip.compress(b"a,b\n1,2\n"), {"max_bytes": 7}, "more than 7 bytes of data"),
        ("columns.csv", b"a,b,c\n1,2,3\n", {"max_columns": 2}, "has 3 columns, more than the limit of 2"),
        ("quoted.csv", b'"a,1","b,2",c\n1,2,3\n', {"max_columns": 2}, "has 3 columns, more than the limit of 2"),
        ("spaced-duplicate.csv", b"a, a\n1,2\n", {}, "names the column 'a' twice"),
        ("quoted-duplicate.csv", b'"a","a"\n1,2\n', {}, "names the column 'a' twice"),
        ("cr-duplicate.csv", b"a,a\r1,2\r", {}, "names the column 'a' twice"),  # lines ended by \r alone
    ],
)
def test_limits_and_duplicates_are_refused_before_parsing(tmp_path, name, content, limits, needle):
    path = tmp_path / "data.csv"
    if name.endswith(".gz"):
        path = tmp_path / "data.csv.gz"
    path.write_bytes(content)
    with pytest.raises(InputError) as info:
        read_table(path, **limits)
    assert needle in str(info.value)


@pytest.mark.parametrize(
    "content, limits, n_columns",
    [
        (b"a,b\n1,2\n", {"max_bytes": 8}, 2),  # exactly the limit
        (b"a,b,c\n1,2,3\n", {"max_columns": 3}, 3),
        (b'"x\ny",b\n1,2\n', {"max_columns": 2}, 2),  # a quoted line break in the header
        (b",,c\n1,2,3\n", {}, 3),  # unnamed columns are no duplicates
        (b"\n\na,b\n1,2\n", {}, 2),  # blank lines before the header
        (b"a,b\r1,2\r", {"max_columns": 2}, 2),  # lines ended by \r alone
    ],
)
def test_tables_within_the_limits_read(tmp_path, content, limits, n_columns):
    path = tmp_path / "data.csv"
    path.write_bytes(content)
    assert read_table(path, **limits).shape == (1, n_columns)


# -- exit codes and one-line errors -----------------------------------------


def _write(content: str | bytes):
    def write(path: Path):
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)

    return write


def _planted(path: Path):
    planted_frame().to_csv(path, index=False)


def _with_target(values):
    def write(path: Path):
        frame = planted_frame(len(values))
        frame["target"] = values
        frame.to_csv(path, index=False)

    return write


@pytest.mark.parametrize(
    "case, write, extra, code, needle",
    [
        ("empty file", _write(""), [], 2, "is empty"),
        ("blank lines only", _write("\n\n  \n"), [], 2, "is empty"),
        ("header only", _write("alpha,beta,target\n"), [], 2, "no data rows"),
        ("no such file", None, [], 2, "no such file"),
        ("a folder", "folder", [], 2, "is a directory"),
        ("not UTF-8", _write("alpha,target\n\xe9t\xe9,1\n".encode("latin-1") * 3), [], 2, "not UTF-8"),
        ("ragged rows", _write("alpha,target\n1,2\n3,4,5,6\n"), [], 2, "cannot read"),
        ("missing target", _planted, ["--target", "label"], 2, "'label'"),
        (
            "delimiter not among the sniffed ones",
            _write("alpha:beta:target\n1:2:3\n4:5:6\n"),
            [],
            2,
            "one column named 'alpha:beta:target'",
        ),
        ("text target with a gap", _with_target(["yes", "no", "", "yes"] * 25), [], 2, "--drop-missing-target"),
        ("false discovery rate of 1", _planted, ["--fdr", "1"], 2, "between 0 and 1"),
        ("false discovery rate not a number", _planted, ["--fdr", "five"], 2, "not a number"),
        ("constant text target", _with_target(["same"] * 100), [], 2, "constant"),
        (
            "text target read as a regression",
            _with_target(["yes", "no", "maybe", "no"] * 25),
            ["--task", "regression"],
            2,
            "cannot be a regression target",
        ),
        ("non-finite target", _with_target([1.0, 2.0, np.inf, 4.0] * 25), [], 2, "non-finite"),
        ("mi bins below 2", _planted, ["--mi-bins", "1"], 2, "mi_bins"),
        ("arity above 5", _planted, ["--max-arity", "6"], 2, "--max-arity"),
        ("top 0", _planted, ["--top", "0"], 2, "--top"),
        ("unknown ranking", _planted, ["--rank-by", "magic"], 2, "--rank-by"),
        ("unknown option", _planted, ["--colour"], 2, "--colour"),
        ("two-character delimiter", _planted, ["--sep", ";;"], 2, "--sep"),
        ("byte limit not a size", _planted, ["--max-bytes", "lots"], 2, "--max-bytes: not a size"),
        ("table above the byte limit", _planted, ["--max-bytes", "1.5K"], 2, "more than the limit of 1.5K"),
        (
            "table above the column limit",
            _planted,
            ["--max-columns", "6"],
            2,
            "has 7 columns, more than the limit of 6",
        ),
        ("heatmap without pairs", _planted, ["--max-arity", "1", "--heatmap", "h.png"], 2, "--max-arity 2"),
        (
            "scheduler and workers",
            _planted,
            ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
            2,
            "not allowed with",
        ),
        ("scores to an unknown format", _planted, ["--out", "scores.xlsx"], 2, ".csv or .parquet"),
        ("scores over the input", _planted, ["--out", "data.csv"], 2, "would overwrite the input table"),
        (
            "heatmap over the scores",
            _planted,
            ["--out", "s.csv", "--heatmap", "./s.csv"],
            2,
            "would overwrite the --out file",
        ),
        ("scores into a missing folder", _planted, ["--out", "nowhere/scores.csv"], 3, "does not exist"),
        pytest.param(
            "scores onto a full device", _planted, ["--out", "full.csv"], 3, "No space left", marks=needs_full_device
        ),
    ],
)
def test_bad_input_is_one_error_line_with_its_exit_code(
    tmp_path, monkeypatch, capsys, case, write, extra, code, needle
):
    monkeypatch.chdir(tmp_path)
    if "full.csv" in extra:
        full_device(tmp_path, "full.csv")
    data = tmp_path / "data.csv"
    if write == "folder":
        data.mkdir()
    elif write is not None:
        write(data)
    target = [] if "--target" in extra else ["--target", "target"]
    got, out, err = run(capsys, "mine", data, *target, *extra)
    assert got == code, err
    assert needle in one_error_line(err)
    assert "Traceback" not in err


@needs_full_device
def test_scores_onto_a_full_device_still_print_the_table(tmp_path, capsys, planted_csv):
    code, out, err = run(
        capsys, "mine", planted_csv, "--target", "target", "--out", full_device(tmp_path, "scores.csv")
    )
    assert code == cli.EXIT_OUTPUT
    assert "alpha × beta" in first_table_row(out)


@needs_full_device
@pytest.mark.skipif(not HAS_MATPLOTLIB, reason="needs matplotlib")
def test_a_failing_heatmap_keeps_the_scores(tmp_path, capsys, planted_csv):
    scores = tmp_path / "scores.csv"
    heatmap = full_device(tmp_path, "heat.png")
    code, out, err = run(capsys, "mine", planted_csv, "--target", "target", "--out", scores, "--heatmap", heatmap)
    assert code == cli.EXIT_OUTPUT
    assert f"cannot write {heatmap}: No space left on device" in one_error_line(err)
    written = pd.read_csv(scores)
    assert len(written) > 0 and "interaction" in written.columns
    assert f"written: {scores}" in out


@pytest.mark.parametrize(
    "raised, code, needle",
    [
        (KeyboardInterrupt(), cli.EXIT_INTERRUPTED, "interrupted"),
        (MemoryError(), cli.EXIT_INTERNAL, "not enough memory"),
        (RuntimeError("invariant\nbroken"), cli.EXIT_INTERNAL, "internal error: RuntimeError: invariant broken"),
    ],
)
def test_interruptions_and_internal_faults_are_one_line(monkeypatch, capsys, planted_csv, raised, code, needle):
    def fail(*args, **kwargs):
        raise raised

    monkeypatch.setattr(cli, "read_table", fail)
    got, out, err = run(capsys, "mine", planted_csv, "--target", "target")
    assert got == code
    assert needle in one_error_line(err)


def test_debug_shows_the_traceback_of_an_internal_fault(monkeypatch, capsys, planted_csv):
    def fail(*args, **kwargs):
        raise RuntimeError("boom")

    monkeypatch.setattr(cli, "read_table", fail)
    code, out, err = run(capsys, "mine", planted_csv, "--target", "target", "--debug")
    assert code == cli.EXIT_INTERNAL
    assert "Traceback" in err and err.rstrip().endswith("internal error: RuntimeError: boom")


# -- successful runs ----------------------------------------------------------


def test_mines_the_planted_pair_and_names_it(capsys, planted_csv):
    code, out, err = run(capsys, "mine", planted_csv, "--target", "target", "--top", "3")
    assert code == cli.EXIT_OK, err
    assert err == ""  # no progress display when stderr is not a terminal
    assert "alpha × beta" in first_table_row(out)
    assert "=== Data Quality Report ===" in out and "const" in out
    assert "regression" in out


def _rows_and_rules(out: str) -> list[str]:
    """The table's lines below its heading: 'row' per ranked row, 'rule' per
    line drawn between rows."""
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("┡"))
    kinds = []
    for line in lines[start + 1 :]:
        if line.startswith("└"):
            break
        kinds.append("rule" if line.startswith("├") else "row")
    return kinds


@pytest.mark.parametrize(
    "target, extra, rows, passing",
    [
        # alpha × beta passes, the rest is noise: a rule after the first row.
        (
            "target",
            [],
            ["row", "rule", "row", "row", "row"],
            "1 of 20 interactions pass at a false discovery rate of 0.05",
        ),
        ("target", ["--fdr", "0.2"], None, "at a false discovery rate of 0.2"),
        # A target of pure noise: no rule, and the line says nothing passes.
        ("noise", [], ["row"] * 4, "No interaction passes at a false discovery rate of 0.05"),
    ],
)
def test_the_table_marks_where_the_signal_ends(tmp_path, capsys, target, extra, rows, passing):
    # Numeric columns only: the per-level columns of a class-like column
    # would come after the q-values.
    frame = planted_frame().drop(columns="colour")
    frame["delta"] = np.random.default_rng(5).standard_normal(len(frame))
    frame["noise"] = np.random.default_rng(3).standard_normal(len(frame))
    data = tmp_path / "table.csv"
    frame.drop(columns="noise" if target == "target" else "target").to_csv(data, index=False)
    code, out, err = run(capsys, "mine", data, "--target", target, "--top", "4", *extra)
    assert code == cli.EXIT_OK, err
    assert passing in out
    if rows is not None:
        assert _rows_and_rules(out) == rows
    assert "q" in out.split("┃")[-2]  # the q-values' column comes last


def test_rows_with_a_missing_target_are_dropped_on_request(tmp_path, capsys):
    frame = planted_frame()
    frame.loc[[4, 9], "target"] = np.nan
    data = tmp_path / "gaps.csv"
    frame.to_csv(data, index=False)
    code, out, err = run(capsys, "mine", data, "--target", "target")
    assert code == cli.EXIT_INPUT and "2 missing value(s)" in one_error_line(err)
    code, out, err = run(capsys, "mine", data, "--target", "target", "--drop-missing-target")
    assert code == cli.EXIT_OK, err
    assert "Rows dropped for a missing target: 2" in out
    assert "alpha × beta" in first_table_row(out)


def test_a_stray_token_leaves_a_numeric_column_numeric(tmp_path, capsys):
    frame = planted_frame().astype({"alpha": object})
    frame.loc[5, "alpha"] = "n/a?"
    data = tmp_path / "stray.csv"
    frame.to_csv(data, index=False)
    code, out, err = run(capsys, "mine", data, "--target", "target")
    assert code == cli.EXIT_OK, err
    assert "alpha: 'n/a?'" in out
    assert "alpha × beta" in first_table_row(out)


@pytest.mark.parametrize(
    "extra, title",
    [
        (["--task", "regression"], "ranked by residual of r2; target 'target': regression"),
        (["--task", "classification"], "one-vs-rest over 5 classes"),
        (["--rank-by", "lift", "--rank-metric", "mutual_info"], "ranked by lift of mutual_info"),
        (["--max-arity", "1", "--top", "3"], "Top 3 of 5 features"),
    ],
)
def test_options_reach_mine(tmp_path, capsys, extra, title):
    # An integer target of five values: class codes unless --task says otherwise.
    data = tmp_path / "grades.csv"
    frame = planted_frame()
    frame["target"] = np.digitize(frame["target"], [-1.0, -0.3, 0.3, 1.0]) + 1
    frame.to_csv(data, index=False)
    code, out, err = run(capsys, "mine", data, "--target", "target", *extra)
    assert code == cli.EXIT_OK, err
    assert title in out


def test_a_semicolon_file_with_decimal_commas_gives_the_same_scores(tmp_path, capsys, planted_csv):
    semicolon = tmp_path / "semicolon.csv"
    semicolon.write_text(_csv_text(pd.read_csv(planted_csv), ";", decimal=","))
    outs = []
    for source in (planted_csv, semicolon):
        out_path = tmp_path / f"{source.stem}-scores.csv"
        code, _, err = run(capsys, "mine", source, "--target", "target", "--out", out_path)
        assert code == cli.EXIT_OK, err
        outs.append(pd.read_csv(out_path))
    pd.testing.assert_frame_equal(outs[0], outs[1])


@pytest.mark.parametrize(
    "suffix", [".csv", pytest.param(".parquet", marks=pytest.mark.skipif(not HAS_PYARROW, reason="needs pyarrow"))]
)
def test_out_round_trips_every_score(tmp_path, capsys, planted_csv, suffix):
    import tarven

    out_path = tmp_path / f"scores{suffix}"
    code, _, err = run(capsys, "mine", planted_csv, "--target", "target", "--max-arity", "3", "--out", out_path)
    assert code == cli.EXIT_OK, err
    expected = tarven.mine(pd.read_csv(planted_csv), "target", max_arity=3).scores
    got = pd.read_csv(out_path) if suffix == ".csv" else pd.read_parquet(out_path)
    assert (got["arity"] == 3).any()
    numeric = [c for c in expected.columns if expected[c].dtype.kind == "f"]
    assert numeric
    # Every float32 score widened to a double survives the file bit for bit.
    for column in numeric:
        np.testing.assert_array_equal(got[column].to_numpy(), expected[column].to_numpy(), err_msg=column)
    assert got["interaction"].tolist() == expected["interaction"].tolist()


def test_a_write_through_a_link_replaces_the_file_it_names(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("earlier\n")
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    cli._write_replacing(str(link), lambda path: Path(path).write_text("new\n"))
    assert link.is_symlink() and real.read_text() == "new\n"


@pytest.mark.parametrize("name", ["s" * 251 + ".csv", "s" * 248 + ".csv.gz", "s" * 247 + ".parquet", "s.csv.gz"])
def test_a_name_of_any_allowed_length_is_written_in_its_format(tmp_path, name):
    # The temporary name beside it must fit the folder too, and keep the
    # suffix that picks the format and the compression.
    if name.endswith(".parquet") and not HAS_PYARROW:
        pytest.skip("needs pyarrow")
    path = tmp_path / name
    temporary = cli.temporary_path(path)
    assert len(os.fsencode(temporary.name)) <= os.pathconf(tmp_path, "PC_NAME_MAX")
    assert temporary.parent == tmp_path and temporary.name.endswith(".part" + name[name.index(".") :])
    scores = pd.DataFrame({"interaction": ["a × b"], "r2": [0.5]})
    fmt = "parquet" if name.endswith(".parquet") else "csv"
    cli._write_replacing(str(path), lambda p: cli.write_scores(scores, p, fmt))
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]
    got = pd.read_parquet(path) if fmt == "parquet" else pd.read_csv(path)  # gzip inferred from the name
    pd.testing.assert_frame_equal(got, scores)


def test_a_failed_write_leaves_the_earlier_file_intact(tmp_path):
    target = tmp_path / "scores.csv"
    target.write_text("earlier scores\n")

    def half_write(path):
        Path(path).write_text("half of")
        raise OSError(28, "No space left on device")

    with pytest.raises(cli.OutputError, match="No space left on device"):
        cli._write_replacing(str(target), half_write)
    assert target.read_text() == "earlier scores\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scores.csv"]


def test_on_a_terminal_the_progress_of_every_stage_is_drawn(monkeypatch, capsys, planted_csv):
    monkeypatch.setattr(cli, "_is_terminal", lambda stream: True)
    code, out, err = run(capsys, "mine", planted_csv, "--target", "target")
    assert code == cli.EXIT_OK, err
    for stage in ("read", "quality", "encode", "score"):
        assert f" {stage} " in err
    assert "tarven: error" not in err
    assert "alpha × beta" in first_table_row(out)
    code, out, err = run(capsys, "mine", planted_csv, "--target", "target", "--no-progress")
    assert code == cli.EXIT_OK and err == ""


def test_progress_reaches_every_stage_in_order(capsys, tmp_path, planted_csv):
    calls = []
    code = cli.main(
        ["mine", str(planted_csv), "--target", "target", "--out", str(tmp_path / "s.csv")],
        observer=lambda stage, done, total: calls.append((stage, done, total)),
    )
    assert code == cli.EXIT_OK
    stages = list(dict.fromkeys(stage for stage, _, _ in calls))
    assert stages[0] == "read" and stages[-1] == "write" and len(stages) > 2
    # Each stage runs once, in one block, and its counts stay within the total.
    blocks = [stage for i, (stage, _, _) in enumerate(calls) if i == 0 or calls[i - 1][0] != stage]
    assert blocks == stages
    assert all(0 <= done <= total for _, done, total in calls if total > 0)


@pytest.mark.cluster
@pytest.mark.skipif(not HAS_DASK, reason="needs dask[distributed]")
def test_workers_score_on_a_local_cluster_with_the_same_results(tmp_path, capsys, planted_csv):
    paths = [tmp_path / "local.csv", tmp_path / "cluster.csv"]
    for path, extra in zip(paths, ([], ["--workers", "1"])):
        code, _, err = run(capsys, "mine", planted_csv, "--target", "target", "--out", path, *extra)
        assert code == cli.EXIT_OK, err
    pd.testing.assert_frame_equal(pd.read_csv(paths[0]), pd.read_csv(paths[1]))


@pytest.mark.skipif(not HAS_DASK, reason="needs dask[distributed]")
@pytest.mark.parametrize(
    "address, needle, expected",
    [
        # Unreachable: a fault of the cluster; not an address: an input error.
        ("tcp://127.0.0.1:1", "cannot reach the scheduler at tcp://127.0.0.1:1", cli.EXIT_CLUSTER),
        ("nonsense://host", "unknown address scheme", cli.EXIT_INPUT),
    ],
)
def test_an_unusable_scheduler_is_reported(capsys, planted_csv, address, needle, expected):
    import dask

    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        code, _, err = run(capsys, "mine", planted_csv, "--target", "target", "--scheduler", address)
    assert code == expected
    assert needle in one_error_line(err)


@pytest.mark.skipif(not HAS_SKLEARN, reason="needs scikit-learn")
def test_the_demo_and_the_example_run(tmp_path, capsys):
    demo = runpy.run_path(str(ROOT / "examples" / "breast_cancer_csv.py"))
    data = tmp_path / "breast_cancer.csv"
    demo["main"](str(data))
    code, out, err = run(capsys, "mine", data, "--target", "diagnosis", "--top", "3")
    assert code == cli.EXIT_OK, err
    assert "target 'diagnosis': binary: 1 = 'malignant', 0 = 'benign'" in out
    runpy.run_path(str(ROOT / "examples" / "mine_interactions.py"), run_name="__main__")
    out = capsys.readouterr().out
    assert out.startswith("target: binary") and " × " in out


# -- as a process ---------------------------------------------------------------


def test_python_dash_m_tarven_runs_the_command_line(tmp_path, planted_csv):
    heatmap = tmp_path / "heat.png"
    argv = [sys.executable, "-m", "tarven", "mine", str(planted_csv), "--target", "target", "--top", "2"]
    if HAS_MATPLOTLIB:
        argv += ["--heatmap", str(heatmap)]
    proc = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "alpha × beta" in first_table_row(proc.stdout)
    if HAS_MATPLOTLIB:
        assert heatmap.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_bad_option_from_the_shell_is_one_line_with_code_2():
    proc = subprocess.run(
        [sys.executable, "-m", "tarven", "mine"], cwd=ROOT, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 2
    assert "the following arguments are required" in one_error_line(proc.stderr)


@needs_full_device
def test_a_report_that_cannot_be_written_is_an_output_error(planted_csv):
    with open(FULL_DEVICE, "w") as full:
        proc = subprocess.run(
            [sys.executable, "-m", "tarven", "mine", str(planted_csv), "--target", "target"],
            cwd=ROOT,
            stdout=full,
            stderr=subprocess.PIPE,
            text=True,
            timeout=300,
        )
    assert proc.returncode == cli.EXIT_OUTPUT
    assert "cannot write the report to standard output: No space left on device" in one_error_line(proc.stderr)


def test_a_reader_that_stops_early_ends_the_run_quietly(planted_csv):
    # `tarven mine ... | head`: the pipe is closed before anything is printed.
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarven", "mine", str(planted_csv), "--target", "target"],
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=300) == cli.EXIT_BROKEN_PIPE
    assert err == b""


def test_version_is_the_projects_one(capsys):
    import importlib.metadata

    import tarven
    import tarven_core
    import tarven_cpu

    code, out, err = run(capsys, "--version")
    assert (code, err) == (0, "")
    assert out == f"tarven {importlib.metadata.version('tarven')}\n"
    assert (
        tarven.__version__ == tarven_core.__version__ == tarven_cpu.__version__ == importlib.metadata.version("tarven")
    )
