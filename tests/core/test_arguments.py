"""Every public callable of tarven_core (functions, constructors, methods,
property getters), found by introspection, with each argument in turn
replaced by None, an object of a wrong type, an instance of each class of the
module, an instance made by __new__ alone, and, where an instance of a class
is expected, an instance of a subclass. The calls run in a child interpreter
(common_helpers.argument_case_outcomes), so a crash fails only its own case."""

import pytest
from common_helpers import INITIALISERS, argument_cases, entry_points, module_classes
from core_helpers import CORE_ARGUMENTS

import tarven_core as tc

POINTS = {point.name: point for point in entry_points(tc)}
CLEAN_ERRORS = {
    "TypeError",
    "ValueError",
    "IndexError",
    "RuntimeError",
    "OverflowError",
    "AttributeError",
    "BufferError",
}
# Wording of a C++ library: never a message a caller should see.
FOREIGN_WORDING = ("std::", "vector::", "basic_string", "bad_alloc", "_M_")


@pytest.fixture(scope="module")
def outcomes():
    from common_helpers import argument_case_outcomes

    return argument_case_outcomes("core_helpers", "CORE_ARGUMENTS")[1]


def test_the_table_covers_every_public_callable():
    assert sorted(CORE_ARGUMENTS.arguments) == sorted(POINTS)
    assert {cls.__name__ for cls in module_classes(tc)} == {
        "NativeVectorBuffer",
        "NativeMatrixBuffer",
        "NativeReportTable",
        "MetricId",
    }


def without_subclass_names(result):
    """A result with the names of the test's subclasses read as their bases'."""
    if isinstance(result, str):
        for cls in module_classes(tc):
            result = result.replace(f"Sub{cls.__name__}", cls.__name__)
        return result
    if isinstance(result, list):
        return [without_subclass_names(x) for x in result]
    return result


@pytest.mark.parametrize("name", sorted(POINTS))
def test_every_argument_replaced(name, outcomes):
    point = POINTS[name]
    cases = [case for case in argument_cases(CORE_ARGUMENTS) if case[1] == name]
    valid = outcomes[cases[0][0]]
    assert valid[0] == "ok", valid
    # The interpreter's own wrappers of the buffer protocol report an
    # uninitialised instance as BufferError (with the TypeError as its cause).
    slot_wrapper = point.owner is not None and type(point.owner.__dict__[point.member]).__name__ == "wrapper_descriptor"
    for case, _, position, label in cases[1:]:
        outcome = outcomes[case]
        assert outcome[0] != "crash", (case, outcome)
        if outcome[0] == "error":
            kind, message = outcome[1], outcome[2]
            assert kind in CLEAN_ERRORS, (case, outcome)
            assert message or kind == "IndexError", (case, outcome)
            assert not any(w in message for w in FOREIGN_WORDING), (case, outcome)
        expected = point.expects.get(position)
        if expected is None or (point.member in INITIALISERS and position == 0):
            continue
        # Where an instance of a class is expected: anything else is a
        # TypeError, an instance made by __new__ alone is refused as such,
        # and a subclass instance works as an instance of the class does.
        if label == "subclass of " + expected.__name__:
            assert without_subclass_names(outcome) == valid, (case, outcome)
        elif label in (f"{expected.__name__}.__new__ alone", f"subclass of {expected.__name__}, __new__ alone"):
            if not slot_wrapper:
                assert outcome[:2] == ["error", "TypeError"], (case, outcome)
                assert outcome[2].endswith("object is not initialised"), (case, outcome)
        else:
            assert outcome[:2] == ["error", "TypeError"], (case, outcome)
