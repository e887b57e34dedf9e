import gc
import itertools

import pytest
from cpu_helpers import FailingLength, LyingLength, machine_memory

from tarven_cpu import CacheAwareScheduler

OUT_OF_RANGE = "out of range integral type conversion attempted"


# ---------------------------------------------------------------- references


def ref_pair_plan(n, window_size, ops, types):
    """Pair plan written out loop by loop: anchor, partner chunks, op pairs, types."""
    step = max(min(window_size, n) - 1, 1)
    plan = []
    for i in range(n - 1):
        partners = list(range(i + 1, n))
        for c in range(0, len(partners), step):
            chunk = partners[c : c + step]
            inter = [([i, j], [a, b], [t]) for j in chunk for a in ops for b in ops for t in types]
            plan.append(([i] + chunk, inter))
    return plan


def as_signed32(v):
    return (v + 2**31) % 2**32 - 2**31


def flatten(plan):
    """Flat layout of a nested plan, ids as signed 32-bit values."""
    out = []
    for _, inter in plan:
        idx = [as_signed32(f) for feats, _, _ in inter for f in feats]
        ops = [as_signed32(o) for _, o_list, _ in inter for o in o_list]
        types = [as_signed32(t) for _, _, t_list in inter for t in t_list]
        out.append((idx, ops, types))
    return out


def to_lists(plan):
    return [(list(wf), [tuple(map(list, it)) for it in inter]) for wf, inter in plan]


# ------------------------------------------------------------ worked examples


def test_pair_plan_worked_example_window_by_window():
    s = CacheAwareScheduler(4, 3, [0, 1], [0], 2)
    plan = s.generate_batches()
    op_pairs = [[0, 0], [0, 1], [1, 0], [1, 1]]

    def pairs(*partners, anchor):
        return [([anchor, j], ops, [0]) for j in partners for ops in op_pairs]

    assert to_lists(plan) == [
        ([0, 1, 2], pairs(1, 2, anchor=0)),
        ([0, 3], pairs(3, anchor=0)),
        ([1, 2, 3], pairs(2, 3, anchor=1)),
        ([2, 3], pairs(3, anchor=2)),
    ]
    assert plan[0][1][:4] == [
        ([0, 1], [0, 0], [0]),
        ([0, 1], [0, 1], [0]),
        ([0, 1], [1, 0], [0]),
        ([0, 1], [1, 1], [0]),
    ]
    assert sum(len(inter) for _, inter in plan) == 24
    assert s.total_interactions() == 24
    assert s.window_size() == 3


def test_general_plan_worked_example_window_by_window():
    s = CacheAwareScheduler(5, 4, [0], [0], 3)
    plan = s.generate_batches()

    def inter(*combos):
        return [(list(c), [0, 0, 0], [0, 0]) for c in combos]

    assert to_lists(plan) == [
        ([0, 1, 2, 3], inter((0, 1, 2), (0, 1, 3))),
        ([0, 1, 4], inter((0, 1, 4))),
        ([0, 2, 3, 4], inter((0, 2, 3), (0, 2, 4), (0, 3, 4))),
        ([1, 2, 3, 4], inter((1, 2, 3), (1, 2, 4), (1, 3, 4), (2, 3, 4))),
    ]
    assert s.generate_flat_batches() == [
        ([0, 1, 2, 0, 1, 3], [0] * 6, [0] * 4),
        ([0, 1, 4], [0] * 3, [0] * 2),
        ([0, 2, 3, 0, 2, 4, 0, 3, 4], [0] * 9, [0] * 6),
        ([1, 2, 3, 1, 2, 4, 1, 3, 4, 2, 3, 4], [0] * 12, [0] * 8),
    ]


def test_result_types_are_tuples_of_lists_of_ints():
    plan = CacheAwareScheduler(3).generate_batches()
    wf, inter = plan[0]
    assert type(plan) is list and type(plan[0]) is tuple and type(wf) is list
    assert type(inter[0]) is tuple and all(type(x) is list for x in inter[0])
    assert all(type(v) is int for x in inter[0] for v in x)
    flat = CacheAwareScheduler(3).generate_flat_batches()
    assert type(flat[0]) is tuple and all(type(x) is list for x in flat[0])


# ------------------------------------------------------------------ pair plan

PAIR_CASES = [
    # n, window_size, ops, types
    (2, 4, [0, 1, 2, 3], [0]),
    (5, 4, [0, 1, 2, 3], [0]),
    (7, 3, [5, 2], [1, 0, 3]),
    (6, 0, [0], [0]),
    (6, 1, [0, 1], [2]),
    (6, 2, [3], [0, 0]),
    (6, 6, [1, 0], [0]),
    (6, 100, [0], [7]),
    (9, 5, [2**32 - 1, 0], [2**31, 1]),
    (5, 3, [1, 1], [0]),
    (5, 4, [], [0]),
    (5, 4, [0, 1], []),
]


@pytest.mark.parametrize("n, window_size, ops, types", PAIR_CASES)
def test_pair_plan_matches_reference(n, window_size, ops, types):
    s = CacheAwareScheduler(n, window_size, ops, types, 2)
    ref = ref_pair_plan(n, window_size, ops, types)
    assert to_lists(s.generate_batches()) == ref
    assert s.generate_flat_batches() == flatten(ref)
    count = sum(len(inter) for _, inter in ref)
    assert s.total_interactions() == count == len(ops) ** 2 * len(types) * n * (n - 1) // 2


def test_defaults():
    s = CacheAwareScheduler(6)
    plan = s.generate_batches()
    assert s.window_size() == 4
    assert max(len(wf) for wf, _ in plan) == 4
    per_pair = {}
    for _, inter in plan:
        for feats, ops, types in inter:
            assert types == [0]
            per_pair.setdefault(tuple(feats), []).append(tuple(ops))
    assert len(per_pair) == 15
    assert all(v == list(itertools.product(range(4), repeat=2)) for v in per_pair.values())
    assert to_lists(plan) == ref_pair_plan(6, 4, [0, 1, 2, 3], [0])


def test_small_windows_hold_one_partner():
    for ws in (0, 1, 2):
        plan = CacheAwareScheduler(4, ws, [0], [0]).generate_batches()
        assert [wf for wf, _ in plan] == [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]


def test_duplicate_ops_are_kept():
    plan = CacheAwareScheduler(2, 4, [1, 1], [0]).generate_batches()
    assert to_lists(plan) == [([0, 1], [([0, 1], [1, 1], [0])] * 4)]


def test_empty_ops_keep_pair_windows_but_drop_general_ones():
    pair = CacheAwareScheduler(4, 3, [], [0], 2)
    assert to_lists(pair.generate_batches()) == [([0, 1, 2], []), ([0, 3], []), ([1, 2, 3], []), ([2, 3], [])]
    assert pair.generate_flat_batches() == [([], [], [])] * 4
    assert pair.total_interactions() == 0
    for kwargs in ({"ops": []}, {"interaction_types": []}):
        general = CacheAwareScheduler(6, 4, arity=3, **kwargs)
        assert general.generate_batches() == []
        assert general.generate_flat_batches() == []


def test_extreme_ids_are_unsigned_nested_and_signed_flat():
    s = CacheAwareScheduler(2, 4, [4294967295], [2**31])
    assert to_lists(s.generate_batches()) == [([0, 1], [([0, 1], [4294967295, 4294967295], [2**31])])]
    assert s.generate_flat_batches() == [([0, 1], [-1, -1], [-(2**31)])]
    g = CacheAwareScheduler(3, 4, [4294967295], [7], arity=3)
    assert g.generate_flat_batches() == [([0, 1, 2], [-1, -1, -1], [7, 7])]


@pytest.mark.parametrize("n", [0, 1])
@pytest.mark.parametrize("arity", [2, 3])
def test_fewer_than_two_features_give_nothing(n, arity):
    s = CacheAwareScheduler(n, arity=arity)
    assert s.generate_batches() == []
    assert s.generate_flat_batches() == []
    assert s.total_interactions() == 0
    assert s.window_size() == n


# --------------------------------------------------------------- general plan

GENERAL_CASES = [
    # n, window_size, arity, ops, types
    (5, 4, 3, [0], [0]),
    (7, 4, 3, [0, 1], [0]),
    (7, 5, 4, [2], [0, 1]),
    (8, 6, 5, [0], [3]),
    (6, 2, 3, [0, 1, 2], [0]),
    (6, 0, 4, [1], [1]),
    (6, 100, 3, [0], [0]),
    (9, 3, 3, [0, 0], [1, 0]),
    (10, 7, 4, [3, 1], [2]),
    (12, 5, 3, [1], [0]),
    (7, 7, 5, [0], [0]),
]


@pytest.mark.parametrize("n, window_size, arity, ops, types", GENERAL_CASES)
def test_general_plan_properties(n, window_size, arity, ops, types):
    s = CacheAwareScheduler(n, window_size, ops, types, arity)
    plan = to_lists(s.generate_batches())
    capacity = min(n, max(min(window_size, n), arity))

    # Every combination exactly once, in lexicographic order, ops and types never mixed.
    expected = [
        (list(c), [op] * arity, [t] * (arity - 1))
        for c in itertools.combinations(range(n), arity)
        for op in ops
        for t in types
    ]
    assert [it for _, inter in plan for it in inter] == expected

    for wf, inter in plan:
        assert inter, "windows without interactions are never emitted"
        assert wf == sorted(set(wf))
        assert len(wf) <= capacity
        # The working set is exactly the features its interactions touch.
        assert set(wf) == {f for feats, _, _ in inter for f in feats}
    # A window closes only when the next combination would overflow it.
    for (prev_wf, _), (_, next_inter) in zip(plan, plan[1:]):
        assert len(set(prev_wf) | set(next_inter[0][0])) > capacity

    assert s.generate_flat_batches() == flatten(plan)
    # The count stays the pair-plan formula whatever the arity.
    assert s.total_interactions() == len(ops) ** 2 * len(types) * n * (n - 1) // 2


def test_window_size_at_most_arity_gives_one_combination_per_window():
    plan = to_lists(CacheAwareScheduler(6, 2, [0], [0], 4).generate_batches())
    combos = [list(c) for c in itertools.combinations(range(6), 4)]
    assert plan == [(c, [(c, [0] * 4, [0] * 3)]) for c in combos]


@pytest.mark.parametrize("given, used", [(0, 2), (1, 2), (2, 2), (3, 3), (5, 5), (9, 5), (2**64 - 1, 5)])
def test_arity_is_clamped(given, used):
    a = CacheAwareScheduler(7, 4, [0, 1], [0], given)
    b = CacheAwareScheduler(7, 4, [0, 1], [0], used)
    assert a.generate_batches() == b.generate_batches()
    assert a.generate_flat_batches() == b.generate_flat_batches()


def test_arity_above_feature_count_gives_empty_plan():
    assert CacheAwareScheduler(2, arity=3).generate_batches() == []
    assert CacheAwareScheduler(4, arity=5).generate_flat_batches() == []


def test_window_size_is_clamped_to_feature_count():
    assert CacheAwareScheduler(3, 10).window_size() == 3
    assert CacheAwareScheduler(30, 10).window_size() == 10
    assert CacheAwareScheduler(5, 0).window_size() == 0


@pytest.mark.parametrize("method", ["generate_batches", "generate_flat_batches"])
@pytest.mark.parametrize("arity", [2, 3])
def test_collector_state_is_left_as_found(method, arity):
    s = CacheAwareScheduler(6, arity=arity)
    assert gc.isenabled()
    getattr(s, method)()
    assert gc.isenabled()
    gc.disable()
    try:
        getattr(s, method)()
        assert not gc.isenabled()
    finally:
        gc.enable()


@pytest.mark.parametrize("window_size, arity", [(4, 2), (2, 2), (4, 3)])
def test_every_list_of_a_plan_is_its_own_object(window_size, arity):
    # Windows of one width carry equal ops and types: changing one window's
    # lists must leave the other windows and the next call alone.
    s = CacheAwareScheduler(9, window_size, [0, 3], [1, 2], arity)
    flat = s.generate_flat_batches()
    lists = [lst for window in flat for lst in window]
    assert len({id(lst) for lst in lists}) == len(lists)
    expected = s.generate_flat_batches()
    for window in flat:
        for lst in window:
            lst.append(-7)
    assert s.generate_flat_batches() == expected
    assert all(lst[-1] == -7 and lst[:-1] == ref for w, e in zip(flat, expected) for lst, ref in zip(w, e))


def test_calls_are_repeatable():
    s = CacheAwareScheduler(8, 3, [0, 2], [1], 3)
    assert s.generate_batches() == s.generate_batches()
    assert s.generate_flat_batches() == s.generate_flat_batches()


def test_total_interactions_is_exact_beyond_64_bits():
    s = CacheAwareScheduler(2**32, 4, range(2**16), [0, 1, 2])
    assert s.total_interactions() == 2**32 * 3 * 2**32 * (2**32 - 1) // 2
    big = CacheAwareScheduler(2**64 - 1, 4, [0, 1], [0])
    assert big.total_interactions() == 4 * (2**64 - 1) * (2**64 - 2) // 2


# ------------------------------------------------------------ memory limits


@pytest.mark.parametrize(
    "n, ops, arity",
    [
        (2**40, [0], 2),
        (2**64 - 1, [0, 1, 2, 3], 2),
        (2**40, [], 2),  # no interactions, but windows beyond any memory
        (10**6, [0], 3),
        (10**5, [0, 1], 5),
        (2**64 - 1, [0], 4),
    ],
)
@pytest.mark.parametrize("method", ["generate_batches", "generate_flat_batches"])
def test_plan_too_large_for_memory_raises_memory_error(n, ops, arity, method):
    s = CacheAwareScheduler(n, 4, ops, [0], arity)
    with pytest.raises(MemoryError):
        getattr(s, method)()
    # The scheduler stays usable.
    assert s.window_size() == 4


# Bytes per pair interaction of each Python form, at the least: the nested
# form's objects (more than 280 bytes; the native plan takes about a tenth of
# memory), and the flat form's list slots (40 bytes).
@pytest.mark.parametrize("method, bytes_per_interaction", [("generate_batches", 280), ("generate_flat_batches", 40)])
def test_plan_whose_python_form_cannot_fit_is_refused_up_front(method, bytes_per_interaction):
    # The plan's Python form needs twice the machine's memory.
    interactions = 2 * machine_memory() // bytes_per_interaction
    n = int((interactions // 4) ** 0.5) + 1  # 8 interactions per pair
    s = CacheAwareScheduler(n, 4, [0, 1], [0, 1])
    assert s.total_interactions() * bytes_per_interaction > machine_memory()
    with pytest.raises(MemoryError):
        getattr(s, method)()


def test_huge_feature_count_with_empty_ops_general_plan_is_empty_at_once():
    assert CacheAwareScheduler(2**64 - 1, 4, [], [0], 5).generate_batches() == []


# ------------------------------------------------------ arguments and surface


def test_keywords_and_sequence_kinds():
    ref = CacheAwareScheduler(5, 3, [0, 1], [2], 3).generate_batches()
    assert (
        CacheAwareScheduler(
            arity=3, interaction_types=(2,), ops=range(2), window_size=3, n_features=5
        ).generate_batches()
        == ref
    )
    assert CacheAwareScheduler(True, 4).window_size() == 1


@pytest.mark.parametrize(
    "ops",
    [LyingLength([0, 1, 2], 2**62), LyingLength([0, 1, 2], 0), LyingLength([0, 1, 2], 1), FailingLength([0, 1, 2])],
)
def test_sequence_length_that_lies_is_harmless(ops):
    s = CacheAwareScheduler(3, 4, ops, [0])
    assert s.generate_batches() == CacheAwareScheduler(3, 4, [0, 1, 2], [0]).generate_batches()


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        ({"n_features": -1}, OverflowError, None),
        ({"n_features": 2**64}, OverflowError, None),
        ({"n_features": 3.0}, TypeError, "n_features"),
        ({"n_features": None}, TypeError, "n_features"),
        ({"n_features": 3, "window_size": -2}, OverflowError, None),
        ({"n_features": 3, "window_size": "4"}, TypeError, "window_size"),
        ({"n_features": 3, "arity": None}, TypeError, "arity"),
        ({"n_features": 3, "arity": -1}, OverflowError, None),
        ({"n_features": 3, "ops": "0123"}, TypeError, "ops"),
        ({"n_features": 3, "ops": 4}, TypeError, "ops"),
        ({"n_features": 3, "ops": None}, TypeError, "ops"),
        ({"n_features": 3, "ops": [0, 1.0]}, TypeError, "ops"),
        ({"n_features": 3, "interaction_types": "0"}, TypeError, "interaction_types"),
        ({"n_features": 3, "interaction_types": [None]}, TypeError, "interaction_types"),
    ],
)
def test_argument_conversion_errors(kwargs, exc, name):
    with pytest.raises(exc) as info:
        CacheAwareScheduler(**kwargs)
    if name is not None:
        assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize(
    "kwargs", [{"ops": [2**32]}, {"ops": [0, -1]}, {"interaction_types": [2**40]}, {"interaction_types": [-(2**63)]}]
)
def test_ids_outside_32_bits_raise_overflow_error(kwargs):
    with pytest.raises(OverflowError) as info:
        CacheAwareScheduler(4, **kwargs)
    assert str(info.value) == OUT_OF_RANGE
