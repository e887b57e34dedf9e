import pytest
from core_helpers import Index, LyingSequence

import tarven_core as tc


@pytest.mark.parametrize(
    "combos, packed",
    [
        ([[0], [0, 2], [1, 1, 3]], ([0, 0, 2, 1, 1, 3], [0, 1, 3, 6])),
        ([], ([], [0])),
        ([[], [5]], ([5], [0, 0, 1])),
        ([[5], []], ([5], [0, 1, 1])),
        ([[-1, 10**6]], ([-1, 1000000], [0, 2])),  # no bounds are applied
        ([[2**63 - 1, -(2**63)]], ([2**63 - 1, -(2**63)], [0, 2])),
        (((0, 1), range(2, 5)), ([0, 1, 2, 3, 4], [0, 2, 5])),
        ([[True, Index(4)]], ([1, 4], [0, 2])),
    ],
)
def test_pack_combos(combos, packed):
    result = tc.pack_combos(combos)
    assert type(result) is tuple
    assert result == packed
    flat, offsets = result
    assert all(type(x) is int for x in flat + offsets)
    for k, combo in enumerate(combos):
        assert flat[offsets[k] : offsets[k + 1]] == [int(x) for x in combo]


@pytest.mark.parametrize(
    "combos, error",
    [
        ([[0.0]], RuntimeError),
        ([[0], [1, 2.5]], RuntimeError),
        ([[2**63]], RuntimeError),
        (["01"], RuntimeError),  # a string is a sequence of one-character strings
        ([1, 2], TypeError),  # a combo that is not a sequence
        ([[0], None], TypeError),
        (5, TypeError),
        ({0: [0]}, TypeError),
    ],
)
def test_pack_combos_errors(combos, error):
    with pytest.raises(error):
        tc.pack_combos(combos)


def test_pack_combos_is_positional_only():
    with pytest.raises(TypeError):
        tc.pack_combos(combos=[[0]])


def test_pack_combos_propagates_sequence_errors():
    with pytest.raises(IndexError):
        tc.pack_combos(LyingSequence([[0]]))
    with pytest.raises(IndexError):
        tc.pack_combos([LyingSequence([0, 1])])
