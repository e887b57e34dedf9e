"""The table of mining options (tarven/_options.py) against the three places
that take them: `mine`'s keyword parameters, `InteractionFeatures`'s
parameters and the command line's `mine` options, compared both ways; and
the checks of each kind of value."""

from __future__ import annotations

import argparse
import inspect

import numpy as np
import pytest

import tarven
from tarven import cli
from tarven._options import OPTIONS, Between, Bool, Callback, Choice, Int, Metrics
from tarven.errors import InputError, InputTypeError

# A valid value other than the default for every option, to see each one
# arrive where it is passed on.
OTHER_VALUES = {
    "rank_by": "lift",
    "rank_metric": "pearson",
    "task": "regression",
    "max_arity": 2,
    "max_features": 2,
    "metrics": ("pearson", "r2"),
    "mi_bins": 4,
    "pool_size": 2,
    "fdr": 0.2,
    "drop_missing_target": True,
    "residual_metrics": ("spearman",),
    "detail_rows": 3,
    "chunk_size": 5,
    "progress": print,
    "client": object(),
    "feature_names": ["p", "q", "r"],
}


def keyword_defaults(function) -> dict:
    return {
        name: p.default
        for name, p in inspect.signature(function).parameters.items()
        if p.kind is inspect.Parameter.KEYWORD_ONLY
    }


class Stop(Exception):
    pass


def recorder(calls: list):
    def mine(*args, **kwargs):
        calls.append(kwargs)
        raise Stop

    return mine


# -- the three places against the table ---------------------------------------


def test_mine_takes_exactly_the_options_of_the_table_with_their_defaults():
    assert keyword_defaults(tarven.mine) == {o.name: o.default for o in OPTIONS.values()}
    assert set(OTHER_VALUES) == set(OPTIONS)
    # The docstring is made from the table: every option but the feature
    # names (told with the data) has its entry.
    documented = {line.split(":")[0] for line in tarven.mine.__doc__.splitlines() if line and not line[0].isspace()}
    assert set(OPTIONS) - {"feature_names"} <= documented


def test_interaction_features_takes_and_passes_on_the_transformer_options(monkeypatch):
    pytest.importorskip("sklearn")
    from tarven import sklearn as tsk

    taken = {o.name: o.default for o in OPTIONS.values() if o.transformer}
    own = {"k": 10}
    assert inspect.signature(tsk.InteractionFeatures).parameters.keys() == own.keys() | taken.keys()
    assert tsk.InteractionFeatures().get_params() == own | taken

    calls: list = []
    monkeypatch.setattr(tsk, "mine", recorder(calls))
    given = {name: OTHER_VALUES[name] for name in taken}
    X = np.random.default_rng(3).standard_normal((40, 3))
    with pytest.raises(Stop):
        tsk.InteractionFeatures(k=1, **given).fit(X, X[:, 0] * X[:, 1])
    (passed,) = calls
    assert {name: passed[name] for name in taken} == given
    assert set(passed) - set(taken) <= {"feature_names"}  # its own input


def mine_subcommand() -> argparse.ArgumentParser:
    (commands,) = [a for a in cli.build_parser()._actions if isinstance(a, argparse._SubParsersAction)]
    return commands.choices["mine"]


def test_command_line_takes_the_options_with_a_flag_and_no_other_option_of_mine():
    actions = {a.dest: a for a in mine_subcommand()._actions}
    flagged = {o.name: o for o in OPTIONS.values() if o.command_line is not None}
    # Every dest the command line shares with mine comes from the table.
    assert {dest for dest in actions if dest in OPTIONS} == set(flagged)
    for name, option in flagged.items():
        action, flag = actions[name], option.command_line
        assert action.option_strings == [flag.flag]
        assert (action.metavar, action.help) == (flag.metavar, flag.help)
        assert action.choices == (option.kind.choices if isinstance(option.kind, Choice) else None)
        assert action.nargs == (0 if isinstance(option.kind, Bool) else None)


def test_command_line_passes_each_option_given_under_its_name(tmp_path, monkeypatch, capsys):
    data = tmp_path / "t.csv"
    rng = np.random.default_rng(4)
    data.write_text("a,b,target\n" + "".join(f"{u},{v},{u * v}\n" for u, v in rng.standard_normal((30, 2))))
    flagged = [o for o in OPTIONS.values() if o.command_line is not None]
    argv = ["mine", str(data), "--target", "target", "--no-progress"]
    for option in flagged:
        value = OTHER_VALUES[option.name]
        argv += [option.command_line.flag] if isinstance(option.kind, Bool) else [option.command_line.flag, str(value)]
    calls: list = []
    monkeypatch.setattr(cli, "mine", recorder(calls))
    assert cli.main(argv) == cli.EXIT_INTERNAL  # the recorder's Stop
    (passed,) = calls
    assert {o.name: passed[o.name] for o in flagged} == {o.name: OTHER_VALUES[o.name] for o in flagged}

    # Options not given are not passed: mine's defaults hold.
    calls.clear()
    cli.main(["mine", str(data), "--target", "target", "--no-progress"])
    assert not {o.name for o in flagged} & set(calls[0])
    capsys.readouterr()


# -- the checks ---------------------------------------------------------------

X10 = np.random.default_rng(8).standard_normal((10, 3))
Y10 = np.arange(10.0)

# (option, value, a wrong type?): each refused by mine before any work.
WRONG_VALUES = [
    ("max_arity", True, True),
    ("max_arity", np.bool_(True), True),
    ("max_arity", 2.0, True),
    ("max_arity", "3", True),
    ("max_arity", 0, False),
    ("max_arity", 6, False),
    ("max_arity", np.int64(6), False),
    ("mi_bins", 1, False),
    ("max_features", 0, False),
    ("detail_rows", -1, False),
    ("chunk_size", 0, False),
    ("pool_size", None, True),
    ("fdr", "0.1", True),
    ("fdr", True, True),
    ("fdr", None, True),
    ("fdr", 0, False),
    ("fdr", 1.0, False),
    ("fdr", float("nan"), False),
    ("fdr", -np.inf, False),
    ("fdr", 10**400, False),  # beyond the float range
    ("rank_by", "magic", False),
    ("rank_by", 1, True),
    ("rank_metric", "kendall", False),
    ("rank_metric", b"r2", True),
    ("task", "ranking", False),
    ("task", None, True),
    ("drop_missing_target", "yes", True),
    ("drop_missing_target", 1, True),
    ("metrics", "r2", True),  # a name, not a sequence of them
    ("metrics", {"r2"}, True),
    ("metrics", [1], True),
    ("metrics", ["pearson", "kendall"], False),
    ("metrics", [], False),
    ("residual_metrics", "r2", True),
    ("residual_metrics", ["kendall"], False),
    ("progress", 3, True),
]


def test_wrong_values_cover_every_kind_of_check():
    kinds = {type(o.kind) for o in OPTIONS.values() if o.kind is not None}
    assert kinds == {Int, Between, Choice, Bool, Metrics, Callback}
    assert {type(OPTIONS[name].kind) for name, _, _ in WRONG_VALUES} == kinds


@pytest.mark.parametrize("name, value, wrong_type", WRONG_VALUES)
def test_mine_refuses_wrong_values_naming_the_option(name, value, wrong_type):
    with pytest.raises(InputError) as info:
        tarven.mine(X10, Y10, **{name: value})
    assert isinstance(info.value, TypeError) == wrong_type
    assert isinstance(info.value, InputTypeError) == wrong_type
    message = str(info.value)
    assert name in message and "\n" not in message


def test_a_message_shows_a_long_or_multiline_value_on_one_short_line():
    class Shape:
        def __repr__(self):
            return "line one\nline two " + "x" * 500

    with pytest.raises(InputTypeError) as info:
        tarven.mine(X10, Y10, max_arity=Shape())
    message = str(info.value)
    assert "\n" not in message and len(message) < 200


def test_numpy_numbers_are_taken_as_python_ones():
    X = np.random.default_rng(5).standard_normal((60, 4))
    y = X[:, 0] * X[:, 1] + X[:, 2] * X[:, 3]
    plain = dict(max_arity=3, max_features=3, mi_bins=8, pool_size=3, detail_rows=2, chunk_size=4, fdr=0.25)
    numpy = dict(
        max_arity=np.int64(3),
        max_features=np.int32(3),
        mi_bins=np.uint16(8),
        pool_size=np.int8(3),
        detail_rows=np.uint64(2),
        chunk_size=np.int16(4),
        fdr=np.float32(0.25),
    )
    expected = tarven.mine(X, y, **plain)
    got = tarven.mine(X, y, drop_missing_target=np.bool_(False), **numpy)
    assert got.fdr == np.float32(0.25) and type(got.fdr) is float
    assert got.scores["interaction"].tolist() == expected.scores["interaction"].tolist()
    numeric = expected.scores.select_dtypes("number").columns
    np.testing.assert_array_equal(got.scores[numeric].to_numpy(), expected.scores[numeric].to_numpy())


@pytest.mark.parametrize(
    "argv, needle",
    [
        (["--max-arity", "6"], "argument --max-arity: max_arity must be an integer from 1 to 5; got 6"),
        (["--max-features", "0"], "argument --max-features: max_features must be a positive integer; got 0"),
        (["--mi-bins", "two"], "argument --mi-bins: not an integer: 'two'"),
        (["--fdr", "nan"], "argument --fdr: fdr must be a number between 0 and 1"),
        (["--task", "ranking"], "argument --task: invalid choice: 'ranking'"),
    ],
)
def test_command_line_refuses_wrong_values_before_reading(tmp_path, capsys, argv, needle):
    # The table does not exist: the option is refused before it is looked for.
    code = cli.main(["mine", str(tmp_path / "absent.csv"), "--target", "t", *argv])
    assert code == cli.EXIT_INPUT
    assert needle in capsys.readouterr().err
