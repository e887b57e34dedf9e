"""The MetricId enumeration and the parsing of metric id lists."""

import enum
import operator

import numpy as np
import pytest
from core_helpers import LyingSequence

import tarven_core as tc


def test_members_values_and_export():
    assert list(tc.MetricId.__members__) == ["Pearson", "Spearman", "MutualInfo", "R2"]
    for name, value in [("Pearson", 0), ("Spearman", 1), ("MutualInfo", 2), ("R2", 3)]:
        member = getattr(tc.MetricId, name)
        assert getattr(tc, name) is member
        assert int(member) == value and operator.index(member) == value
        assert member.name == name


def test_members_compare_strictly():
    assert tc.MetricId.Pearson != 0
    assert tc.MetricId.Pearson == tc.MetricId.Pearson
    assert tc.MetricId.Pearson != tc.MetricId.Spearman
    with pytest.raises(TypeError):
        _ = tc.MetricId.Pearson < tc.MetricId.Spearman


# Four samples on which the four metrics give four different scores, so the
# column order of a row shows which ids were parsed.
X = [[0.0], [1.0], [2.0], [9.0], [4.0], [5.0], [7.0], [6.0]]
Y = [0.0, 2.0, 1.0, 3.0, 5.0, 4.0, 6.0, 7.0]


def scores(ids):
    return tc.score_combos_buffer(tc.NativeMatrixBuffer(X), tc.NativeVectorBuffer(Y), [[0]], ids)[0]


ALL = scores(None)


class Colour(enum.IntEnum):
    SPEARMAN = 1


def test_the_four_metrics_are_distinguishable():
    assert len(set(ALL)) == 4


@pytest.mark.parametrize(
    "ids, expected",
    [
        (None, [0, 1, 2, 3]),
        ([], []),
        ((0, 2), [0, 2]),
        (range(4), [0, 1, 2, 3]),
        (["PEARSON", "Spearman", "R2"], [0, 1, 3]),
        (["mutual_info", "MUTUAL_INFO", "pearson"], [2, 2, 0]),
        ([True, False], [1, 0]),
        ([3, 3], [3, 3]),
        ([Colour.SPEARMAN], [1]),
        ([int(tc.MetricId.Spearman)], [1]),
        ([tc.MetricId.Spearman.name], [1]),
        ([2, "r2", 0], [2, 3, 0]),
    ],
)
def test_accepted_ids(ids, expected):
    assert scores(ids) == [ALL[i] for i in expected]


@pytest.mark.parametrize(
    "ids, message",
    [
        ([4], "metric id must be in [0, 3]"),
        ([-1], "metric id must be in [0, 3]"),
        ([0, 2**31 - 1], "metric id must be in [0, 3]"),
        (["MutualInfo"], "unknown metric name: mutualinfo"),
        (["mutual-info"], "unknown metric name: mutual-info"),
        ([" r2"], "unknown metric name:  r2"),
        (["PÉARSON"], "unknown metric name: pÉarson"),
        ("r2", "unknown metric name: r"),
        ([1.0], "metric id must be an int or str"),
        ([b"r2"], "metric id must be an int or str"),
        ([None], "metric id must be an int or str"),
        ([tc.MetricId.Spearman], "metric id must be an int or str"),
        ([np.int64(1)], "metric id must be an int or str"),
        ([0, 1, "bogus", 9], "unknown metric name: bogus"),
    ],
)
def test_rejected_ids(ids, message):
    with pytest.raises(ValueError) as info:
        scores(ids)
    assert str(info.value) == message


def test_id_beyond_32_bits_is_a_conversion_error():
    with pytest.raises(RuntimeError):
        scores([2**40])


@pytest.mark.parametrize("ids", [5, 1.5, {0: 0}.keys()])
def test_non_sequence_is_a_type_error(ids):
    with pytest.raises(TypeError, match="is not an instance of 'sequence'"):
        scores(ids)


def test_lying_length_is_not_trusted():
    with pytest.raises(IndexError):
        scores(LyingSequence([0, 1]))
