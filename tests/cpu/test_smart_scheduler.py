import itertools

import pytest
from cpu_helpers import Index, machine_memory

from tarven_cpu import SmartScheduler

EMPTY = ([], [], [], [], [])


def ref_space(n_features, n_ops, n_types):
    """Every pairwise interaction in odometer order, interaction type varying fastest."""
    return [
        (a, b, oa, ob, t)
        for a, b in itertools.combinations(range(n_features), 2)
        for oa in range(n_ops)
        for ob in range(n_ops)
        for t in range(n_types)
    ]


def space_size(n_features, n_ops, n_types):
    return n_features * (n_features - 1) // 2 * n_ops * n_ops * n_types


def rows(batch):
    assert type(batch) is tuple and len(batch) == 5
    assert all(type(col) is list and len(col) == len(batch[0]) for col in batch)
    return list(zip(*batch))


def drain(s, sizes):
    out = []
    for size in sizes:
        batch = rows(s.generate_batch(size))
        assert len(batch) <= size
        out.extend(batch)
    return out


def test_worked_example():
    s = SmartScheduler(3, 2, 2)
    assert s.generate_batch(5) == ([0, 0, 0, 0, 0], [1, 1, 1, 1, 1], [0, 0, 0, 0, 1], [0, 0, 1, 1, 0], [0, 1, 0, 1, 0])
    assert s.count_seen() == 5
    first = rows(s.generate_batch(4))
    assert first[-1] == (0, 2, 0, 0, 0)  # interaction 9
    rest = rows(s.generate_batch(8))
    assert rest[-1] == (1, 2, 0, 0, 0)  # interaction 17
    assert len(rows(s.generate_batch(100))) == 7
    assert s.count_seen() == 24
    for size in (1, 5, 100):
        assert s.generate_batch(size) == EMPTY
    assert s.count_seen() == 24


SPACES = [(2, 1, 1), (3, 2, 2), (4, 1, 1), (5, 3, 2), (6, 2, 3), (7, 1, 6), (4, 4, 1)]


@pytest.mark.parametrize("n_features, n_ops, n_types", SPACES)
def test_one_big_batch_is_the_whole_space(n_features, n_ops, n_types):
    s = SmartScheduler(n_features, n_ops, n_types)
    everything = rows(s.generate_batch(10**6))
    assert everything == ref_space(n_features, n_ops, n_types)
    assert len(everything) == len(set(everything)) == space_size(n_features, n_ops, n_types)
    assert all(a < b for a, b, *_ in everything)
    assert s.count_seen() == len(everything)
    assert s.generate_batch(10**6) == EMPTY


@pytest.mark.parametrize("n_features, n_ops, n_types", SPACES)
@pytest.mark.parametrize(
    "sizes", [[1] * 400, [2, 3, 5, 7, 11, 13, 17, 19] * 10, [0, 4, 0, 9, 1000], [64, 1, 63, 2, 1000]]
)
def test_batches_of_any_sizes_concatenate_to_the_one_big_batch(n_features, n_ops, n_types, sizes):
    whole = rows(SmartScheduler(n_features, n_ops, n_types).generate_batch(10**6))
    s = SmartScheduler(n_features, n_ops, n_types)
    out = []
    for size in sizes:
        out.extend(drain(s, [size]))
        assert s.count_seen() == len(out)
    assert out == whole[: len(out)]
    if sum(sizes) >= len(whole):
        assert out == whole


def test_pairs_in_order_however_split():
    expected = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    for sizes in ([6], [1] * 6, [4, 2], [2, 10]):
        got = drain(SmartScheduler(4, 1, 1), sizes)
        assert [(a, b) for a, b, *_ in got] == expected


def test_two_features_one_op_one_type():
    s = SmartScheduler(2, 1, 1)
    assert s.generate_batch(10) == ([0], [1], [0], [0], [0])
    assert s.generate_batch(10) == EMPTY
    assert s.count_seen() == 1


@pytest.mark.parametrize("args", [(0, 3, 3), (1, 3, 3), (5, 0, 2), (5, 2, 0), (0, 0, 0)])
def test_empty_spaces_emit_nothing(args):
    s = SmartScheduler(*args)
    assert s.generate_batch(10) == EMPTY
    assert s.count_seen() == 0
    s.reset()
    assert s.generate_batch(2**64 - 1) == EMPTY


def test_batch_size_zero_moves_nothing():
    s = SmartScheduler(3, 2, 2)
    assert s.generate_batch(0) == EMPTY
    assert s.count_seen() == 0
    assert rows(s.generate_batch(1)) == [(0, 1, 0, 0, 0)]


def test_reset_starts_the_space_again():
    s = SmartScheduler(3, 2, 2)
    whole = rows(s.generate_batch(24))
    assert s.generate_batch(1) == EMPTY
    assert s.reset() is None
    assert s.count_seen() == 0
    assert rows(s.generate_batch(1)) == [(0, 1, 0, 0, 0)]
    assert s.count_seen() == 1
    drain(s, [10])
    s.reset()
    assert rows(s.generate_batch(100)) == whole
    assert s.count_seen() == 24


def test_huge_batch_size_on_a_small_space():
    s = SmartScheduler(5, 3, 2)
    assert rows(s.generate_batch(2**64 - 1)) == ref_space(5, 3, 2)
    s.reset()
    drain(s, [7])
    assert rows(s.generate_batch(2**62)) == ref_space(5, 3, 2)[7:]


def test_batch_beyond_memory_raises_memory_error_and_changes_nothing():
    s = SmartScheduler(2**32, 2**16, 2**16)
    drain(s, [3])
    with pytest.raises(MemoryError):
        s.generate_batch(2**63)
    assert s.count_seen() == 3
    assert rows(s.generate_batch(2)) == [(0, 1, 0, 0, 3), (0, 1, 0, 0, 4)]


def test_batch_that_cannot_fit_in_memory_is_refused_up_front():
    # Each column alone would fit, but columns, seen set and lists together cannot.
    s = SmartScheduler(2**20, 2**10, 2**10)
    drain(s, [1])
    with pytest.raises(MemoryError):
        s.generate_batch(machine_memory() // 100)
    assert s.count_seen() == 1
    assert rows(s.generate_batch(1)) == [(0, 1, 0, 0, 1)]


def test_extreme_settings_produce_exact_unsigned_values():
    top = 2**64 - 1
    s = SmartScheduler(top, top, top)
    assert rows(s.generate_batch(3)) == [(0, 1, 0, 0, 0), (0, 1, 0, 0, 1), (0, 1, 0, 0, 2)]
    s = SmartScheduler(top, 1, 1)
    assert rows(s.generate_batch(2)) == [(0, 1, 0, 0, 0), (0, 2, 0, 0, 0)]


def test_keywords_and_index_objects():
    s = SmartScheduler(n_interact_types=2, n_ops=Index(2), n_features=3)
    assert rows(s.generate_batch(batch_size=Index(2))) == [(0, 1, 0, 0, 0), (0, 1, 0, 0, 1)]
    assert rows(SmartScheduler(True, True, True).generate_batch(True)) == []
    assert rows(SmartScheduler(2, True, True).generate_batch(True)) == [(0, 1, 0, 0, 0)]


@pytest.mark.parametrize(
    "args, exc, name",
    [
        ((-1, 1, 1), OverflowError, None),
        ((3, -1, 1), OverflowError, None),
        ((3, 1, 2**64), OverflowError, None),
        ((3.0, 1, 1), TypeError, "n_features"),
        ((3, "1", 1), TypeError, "n_ops"),
        ((3, 1, None), TypeError, "n_interact_types"),
    ],
)
def test_constructor_conversion_errors(args, exc, name):
    with pytest.raises(exc) as info:
        SmartScheduler(*args)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize(
    "value, exc", [(-1, OverflowError), (2**64, OverflowError), (2.0, TypeError), ("3", TypeError), (None, TypeError)]
)
def test_batch_size_conversion_errors_change_nothing(value, exc):
    s = SmartScheduler(3, 2, 2)
    drain(s, [2])
    with pytest.raises(exc) as info:
        s.generate_batch(value)
    if exc is TypeError:
        assert str(info.value).startswith("argument 'batch_size': ")
    assert s.count_seen() == 2
    assert rows(s.generate_batch(1)) == [(0, 1, 0, 1, 0)]


@pytest.mark.parametrize(
    "method, message",
    [
        ("count_seen", "Already mutably borrowed"),
        ("reset", "Already borrowed"),
        ("generate_batch", "Already borrowed"),
    ],
)
def test_reentry_during_generate_batch_is_refused(method, message):
    s = SmartScheduler(3, 2, 2)
    drain(s, [4])
    args = (1,) if method == "generate_batch" else ()
    with pytest.raises(RuntimeError) as info:
        s.generate_batch(Index(1, lambda: getattr(s, method)(*args)))
    assert str(info.value) == message
    # The failed call and the refused re-entry changed nothing.
    assert s.count_seen() == 4
    assert rows(s.generate_batch(1)) == [(0, 1, 1, 0, 0)]
