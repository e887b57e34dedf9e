"""Every public callable of tarven_cpu (constructors and methods), found by
introspection, with each argument in turn replaced by None, an object of a
wrong type, an instance of each class of the module, an instance made by
__new__ alone, and, as the receiver, an instance of a subclass. The calls run
in a child interpreter (common_helpers.argument_case_outcomes), so a crash
fails only its own case."""

import pytest
from common_helpers import argument_cases, entry_points, module_classes
from cpu_helpers import CPU_ARGUMENTS

import tarven_cpu

POINTS = {point.name: point for point in entry_points(tarven_cpu)}
CLEAN_ERRORS = {"TypeError", "ValueError", "OverflowError"}
FOREIGN_WORDING = ("std::", "vector::", "basic_string", "bad_alloc", "native failure", "_M_")


@pytest.fixture(scope="module")
def outcomes():
    from common_helpers import argument_case_outcomes

    return argument_case_outcomes("cpu_helpers", "CPU_ARGUMENTS")[1]


def test_the_table_covers_every_public_callable():
    assert sorted(CPU_ARGUMENTS.arguments) == sorted(POINTS)
    assert [cls.__name__ for cls in module_classes(tarven_cpu)] == sorted(
        ["OTSEncoder", "BatchScheduler", "CacheAwareScheduler", "DataQualityAnalyzer", "SmartScheduler"]
    )


@pytest.mark.parametrize("name", sorted(POINTS))
def test_every_argument_replaced(name, outcomes):
    point = POINTS[name]
    cases = [case for case in argument_cases(CPU_ARGUMENTS) if case[1] == name]
    valid = outcomes[cases[0][0]]
    assert valid[0] == "ok", valid
    for case, _, position, label in cases[1:]:
        outcome = outcomes[case]
        assert outcome[0] != "crash", (case, outcome)
        if outcome[0] == "error":
            kind, message = outcome[1], outcome[2]
            assert kind in CLEAN_ERRORS, (case, outcome)
            assert message, (case, outcome)
            assert not any(w in message for w in FOREIGN_WORDING), (case, outcome)
        if position >= 0 and point.member and position > 0 and label == "None":
            # None is converted like any other value unless the default is None.
            parameter = point.params[position]
            if parameter not in ("cuda_dll_path", "ts_params", "template_ids"):
                assert outcome[:2] == ["error", "TypeError"], (case, outcome)
                assert outcome[2].startswith(f"argument '{parameter}': "), (case, outcome)
        if position != 0 or not point.member:
            continue
        # The receiver: anything but an instance of the class is a TypeError;
        # __new__ is the constructor (with the default arguments, or a
        # TypeError for missing required ones); the classes cannot be
        # subclassed.
        expected = point.owner.__name__
        if label.startswith("subclass of"):
            assert outcome[:2] == ["error", "TypeError"], (case, outcome)
            assert "not an acceptable base type" in outcome[2], (case, outcome)
        elif label == f"{expected}.__new__ alone":
            if outcome[0] == "error":
                assert outcome[1] == "TypeError" and "missing" in outcome[2], (case, outcome)
        else:
            assert outcome[:2] == ["error", "TypeError"], (case, outcome)
