"""The options of `tarven.mine`, each declared once: its name, default and
check, and its flag, metavar and help where the command line has it.
`mine` checks its arguments with it, `InteractionFeatures` takes the
defaults of its mining parameters from it and passes them on by its names,
and the command line builds its `mine` arguments from it.

One check function per kind of value, and one error type: an `InputError`
(a ValueError) for a value out of range, an `InputTypeError` (also a
TypeError) for a value of the wrong type. Wherever an int is taken, a numpy
integer is too; a bool never is, though Python counts it as an int."""

from __future__ import annotations

import dataclasses
import inspect
import reprlib
from collections.abc import Callable, Sequence
from typing import Any, Final

import numpy as np

from ._metrics import METRICS
from ._ranking import RANK_MODES
from .errors import InputError, InputTypeError

DEFAULT_RANK_BY: Final = "residual"
# The ranking metric when none is given and it is scored (else the first
# metric scored).
DEFAULT_RANK_METRIC: Final = "r2"
# Largest request of the engine's bin ladder; it lowers the bins itself on
# short tables.
DEFAULT_MI_BINS: Final = 96
# Triples are scored by default: a three-way product shows in none of its
# pairs, and the pool keeps their cost a small share of the pairs'.
DEFAULT_MAX_ARITY: Final = 3
MAX_ARITY: Final = 5
# Features among which triples (and higher arities) are formed.
DEFAULT_POOL: Final = 12
# How the target is read: "auto" tells classes from a quantity by its values.
TASKS: Final = ("auto", "regression", "classification")
DEFAULT_TASK: Final = "auto"
# Rows from the top of a residual ranking whose metrics against the target
# are scored (the ranking itself needs only the residual scores).
DEFAULT_DETAIL_ROWS: Final = 20
# False discovery rate at which an interaction counts as found.
DEFAULT_FDR: Final = 0.05

# Values shown in a message: short, and on one line whatever their repr.
_REPR = reprlib.Repr(maxstring=60, maxother=60, maxlist=6, maxtuple=6)


def _shown(value: object) -> str:
    return _REPR.repr(value).replace("\r", "\\r").replace("\n", "\\n")


def _is_int(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


# -- the checks, one per kind ---------------------------------------------------


def check_int(name: str, value: Any, minimum: int, maximum: int | None = None, *, allow_none: bool = False) -> Any:
    """`value` as an int (None passes when allowed)."""
    if value is None and allow_none:
        return None
    if maximum is not None:
        what = f"an integer from {minimum} to {maximum}"
    else:
        what = {0: "a non-negative integer", 1: "a positive integer"}.get(minimum, f"an integer of at least {minimum}")
    what += " or None" if allow_none else ""
    if not _is_int(value):
        raise InputTypeError(f"{name} must be {what}; got {_shown(value)}")
    if value < minimum or (maximum is not None and value > maximum):
        raise InputError(f"{name} must be {what}; got {value}")
    return int(value)


def check_between(name: str, value: Any, low: float, high: float) -> float:
    """`value` as a float strictly between `low` and `high`."""
    what = f"a number between {low:g} and {high:g} (both excluded)"
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputTypeError(f"{name} must be {what}; got {_shown(value)}")
    # Compared before the conversion, which an int beyond the float range fails.
    if not low < value < high:  # NaN fails too
        raise InputError(f"{name} must be {what}; got {value}")
    return float(value)


def check_choice(name: str, value: Any, choices: Sequence[str], *, allow_none: bool = False) -> Any:
    """`value`, one of `choices` (None passes when allowed)."""
    if value is None and allow_none:
        return None
    what = f"one of {', '.join(choices)}" + (" or None" if allow_none else "")
    if not isinstance(value, str):
        raise InputTypeError(f"{name} must be {what}; got {_shown(value)}")
    if value not in choices:
        raise InputError(f"{name} must be {what}; got {_shown(value)}")
    return str(value)


def check_bool(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise InputTypeError(f"{name} must be True or False; got {_shown(value)}")
    return bool(value)


def check_metrics(name: str, value: Any, *, allow_none: bool = False, allow_empty: bool = False) -> Any:
    """The metric names of `value`, a sequence of them, in order and each
    once (None passes when allowed, and an empty sequence when
    `allow_empty`)."""
    if value is None and allow_none:
        return None
    what = f"a sequence of names from {', '.join(METRICS)}" + (" or None" if allow_none else "")
    if isinstance(value, str) or not isinstance(value, Sequence):
        raise InputTypeError(f"{name} must be {what}; got {_shown(value)}")
    names: list[str] = []
    for m in value:
        if not isinstance(m, str):
            raise InputTypeError(f"{name} must be {what}; got {_shown(value)}")
        if m not in METRICS:
            raise InputError(f"unknown metric {m!r} in {name}; choose from {', '.join(METRICS)}")
        if m not in names:
            names.append(str(m))
    if not names and not allow_empty:
        raise InputError(f"{name} must name at least one metric")
    return names


def check_callable(name: str, value: Any, call: str) -> Any:
    """`value`, a callable used as `call`, or None."""
    if value is not None and not callable(value):
        raise InputTypeError(f"{name} must be a callable {call} or None; got {_shown(value)}")
    return value


# -- the kinds of the table -----------------------------------------------------
# Each applies its check with its bounds; the command line reads the kind
# to build the option's argument.


@dataclasses.dataclass(frozen=True)
class Int:
    minimum: int
    maximum: int | None = None
    allow_none: bool = False

    def check(self, name: str, value: Any) -> Any:
        return check_int(name, value, self.minimum, self.maximum, allow_none=self.allow_none)


@dataclasses.dataclass(frozen=True)
class Between:
    low: float
    high: float

    def check(self, name: str, value: Any) -> Any:
        return check_between(name, value, self.low, self.high)


@dataclasses.dataclass(frozen=True)
class Choice:
    choices: tuple[str, ...]
    allow_none: bool = False

    def check(self, name: str, value: Any) -> Any:
        return check_choice(name, value, self.choices, allow_none=self.allow_none)


@dataclasses.dataclass(frozen=True)
class Bool:
    def check(self, name: str, value: Any) -> Any:
        return check_bool(name, value)


@dataclasses.dataclass(frozen=True)
class Metrics:
    allow_none: bool = False
    allow_empty: bool = False

    def check(self, name: str, value: Any) -> Any:
        return check_metrics(name, value, allow_none=self.allow_none, allow_empty=self.allow_empty)


@dataclasses.dataclass(frozen=True)
class Callback:
    call: str  # how it is called, for the message

    def check(self, name: str, value: Any) -> Any:
        return check_callable(name, value, self.call)


Kind = Int | Between | Choice | Bool | Metrics | Callback


@dataclasses.dataclass(frozen=True)
class Flag:
    """How the command line's `mine` takes an option."""

    flag: str
    help: str  # argparse's: %(choices)s lists the choices
    metavar: str | None = None  # None for a switch


@dataclasses.dataclass(frozen=True)
class Option:
    name: str
    default: Any
    # None: checked where it is used (the table reader, the cluster's scorer).
    kind: Kind | None
    # What the option does, for the documentation of `mine` (None: told in
    # the description of the data).
    doc: str | None
    command_line: Flag | None = None
    # Whether `InteractionFeatures` takes it (and passes it on to `mine`).
    transformer: bool = False

    def check(self, value: Any) -> Any:
        """`value` checked and normalised (ints as int, rates as float,
        metric lists as lists of distinct names); raises InputError."""
        return value if self.kind is None else self.kind.check(self.name, value)


OPTIONS: Final = {
    option.name: option
    for option in (
        Option(
            "rank_by",
            DEFAULT_RANK_BY,
            Choice(RANK_MODES),
            """"residual" (default): products scored against the target's
    residual after the single-feature effects, and pairs with a text,
    category or integer-coded column also per level; "lift": score minus the
    best score of the candidate's own features; "score": the plain score.""",
            Flag(
                "--rank-by",
                f"ranking of the candidates: %(choices)s (default {DEFAULT_RANK_BY}; the README says what each means)",
                "MODE",
            ),
            transformer=True,
        ),
        Option(
            "rank_metric",
            None,
            Choice(METRICS, allow_none=True),
            """the metric the ranking uses (default "r2", or the first of
    `metrics` when r2 is not scored).""",
            Flag("--rank-metric", f"metric the ranking uses: %(choices)s (default {DEFAULT_RANK_METRIC})", "METRIC"),
            transformer=True,
        ),
        Option(
            "task",
            DEFAULT_TASK,
            Choice(TASKS),
            """"auto" (default), "regression" or "classification": how the target
    is read. Text, boolean and two-valued targets are classes; a numeric
    target of at most 20 distinct integers is a set of class codes.
    Multi-class targets are scored one-vs-rest (see `target_treatment`).""",
            Flag(
                "--task",
                f"how the target is read: %(choices)s (default {DEFAULT_TASK}: text, boolean, two-valued "
                "and small-integer targets are classes)",
                "TASK",
            ),
            transformer=True,
        ),
        Option(
            "max_arity",
            DEFAULT_MAX_ARITY,
            Int(1, MAX_ARITY),
            """1 (single features only), 2 (pairs), 3 (default) up to 5; combinations of
    3 and more are formed among a pool of `pool_size` features: in residual
    mode those that most widen the residual, interleaved with the members of
    the strongest triples of a screen of the residual; otherwise those with
    the strongest pairs.""",
            Flag(
                "--max-arity",
                f"largest number of features in one candidate (default {DEFAULT_MAX_ARITY}; up to {MAX_ARITY})",
                "K",
            ),
            transformer=True,
        ),
        Option(
            "max_features",
            None,
            Int(1, allow_none=True),
            """when given, pairs are formed among this many features with
    the strongest single scores only (default: all features).""",
            Flag(
                "--max-features",
                "form pairs among the K features with the strongest single scores only (default: all)",
                "K",
            ),
            transformer=True,
        ),
        Option(
            "metrics",
            METRICS,
            Metrics(),
            """which of "pearson", "spearman", "mutual_info", "r2" to score.""",
            transformer=True,
        ),
        Option(
            "mi_bins",
            None,
            Int(2, allow_none=True),
            """bins of mutual information, at least 2 and at most the row count
    (default 96; the engine lowers it on short tables).""",
            Flag(
                "--mi-bins", f"bins of the mutual information (default {DEFAULT_MI_BINS}, fewer on short tables)", "N"
            ),
            transformer=True,
        ),
        Option(
            "pool_size",
            DEFAULT_POOL,
            Int(1),
            """the features among which combinations of 3 and more are formed
    (default 12).""",
            transformer=True,
        ),
        Option(
            "fdr",
            DEFAULT_FDR,
            Between(0.0, 1.0),
            """the false discovery rate (0 < fdr < 1, default 0.05) at which an
    interaction's q-value makes it significant (`result.significant()`).
    Every interaction gets a p-value and a Benjamini–Hochberg q-value
    (`p_value`, `q_value` of `result.scores`) when the residual is scored
    (rank_by "residual", or residual_metrics with "r2" or "pearson");
    single features get NaN.""",
            Flag(
                "--fdr",
                "false discovery rate at which an interaction counts as significant: a rule in the "
                f"table marks the last one that passes (default {DEFAULT_FDR})",
                "RATE",
            ),
            transformer=True,
        ),
        Option(
            "drop_missing_target",
            False,
            Bool(),
            """drop the rows whose target is missing (their count
    is in `result.quality`); by default a missing target is an error.""",
            Flag(
                "--drop-missing-target",
                "drop the rows whose target is missing (and say how many) instead of stopping with an error",
            ),
        ),
        Option(
            "residual_metrics",
            None,
            Metrics(allow_none=True, allow_empty=True),
            """metrics also scored against the residual (default: the
    ranking metric in residual mode, none otherwise).""",
        ),
        Option(
            "detail_rows",
            DEFAULT_DETAIL_ROWS,
            Int(0, allow_none=True),
            """in residual mode, the ranking needs only the scores against
    the residual (and the pairs' grid scores); `metrics` against the
    target (and their lifts) are then scored for the first `detail_rows`
    interactions and single features of the ranking and the single
    features of those interactions only, NaN elsewhere (default 20).
    None scores every row. In the other modes every row is scored.""",
        ),
        Option("chunk_size", None, Int(1, allow_none=True), "candidates per engine call (default from the row count)."),
        Option(
            "progress",
            None,
            Callback("progress(stage, done, total)"),
            """called as progress(stage, done, total) for the stages
    "quality", "encode", "plan", "fit" and "score".""",
        ),
        Option(
            "client",
            None,
            None,
            """a dask distributed Client: the chunks are scored on the cluster
    (tarven.distributed), with results identical to in-process scoring.""",
            transformer=True,
        ),
        Option("feature_names", None, None, None),
    )
}


def document(function: Callable[..., Any], summary: str) -> None:
    """Sets the docstring of `function`: `summary`, then the text of each of
    its options in the order of its parameters."""
    entries = [
        f"{name}: {OPTIONS[name].doc}"
        for name in inspect.signature(function).parameters
        if name in OPTIONS and OPTIONS[name].doc is not None
    ]
    function.__doc__ = summary.rstrip() + "\n\n" + "\n".join(entries) + "\n"


def check(name: str, value: Any) -> Any:
    """`value` of the option `name`, checked and normalised."""
    return OPTIONS[name].check(value)
