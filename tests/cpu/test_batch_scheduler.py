"""BatchScheduler: batch sizing, cache-locality launch order, batch cutting."""

import collections
import random

import pytest
from cpu_helpers import ADDRESS_SPACE, CustomSequence, FailingLength, Index, IndexRaising, LyingLength, run_python

import tarven_cpu
from tarven_cpu import BatchScheduler

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
OUT_OF_RANGE = "out of range integral type conversion attempted"
CHUNK_ZERO = "chunk size must be non-zero"


# --------------------------------------------------------------------------
# Independent references, written straight from the rules of the planner.


def ref_order(feature_sets, template_ids=None):
    normalized = [sorted(set(fs)) for fs in feature_sets]
    usage = collections.Counter(f for norm in normalized for f in norm)
    keys = []
    for i, norm in enumerate(normalized):
        if norm:
            hub = min(norm, key=lambda f: (-usage[f], f))
            hub_count = usage[hub]
            secondary = sorted((f for f in norm if f != hub), key=lambda f: (-usage[f], f))
        else:
            hub, hub_count, secondary = 0, 0, []
        template = template_ids[i] if template_ids is not None else 0
        keys.append((-hub_count, hub, len(norm), tuple(secondary), template, i))
    return [key[-1] for key in sorted(keys)]


def ref_cut(order, size):
    return [order[i : i + size] for i in range(0, len(order), size)]


def ref_template_batches(feature_sets, template_ids, size):
    out = []
    for template in sorted(set(template_ids)):
        members = [i for i, t in enumerate(template_ids) if t == template]
        local = ref_order([feature_sets[i] for i in members])
        out += [(template, piece) for piece in ref_cut([members[j] for j in local], size)]
    return out


def as_i32(v):
    return v - 2**32 if v >= 2**31 else v


def ref_template_key(kind, arity):
    return min(kind * 1000000 + arity, U32_MAX)


def ref_create_batches(size, kinds, feature_sets, op_sets, interaction_sets, ts_params=None):
    by_arity = collections.defaultdict(list)
    for i, fs in enumerate(feature_sets):
        by_arity[len(fs)].append(i)
    out = []
    for arity in sorted(by_arity):
        members = by_arity[arity]
        local = ref_order([feature_sets[i] for i in members], [ref_template_key(kinds[i], arity) for i in members])
        for piece in ref_cut([members[j] for j in local], size):
            ts = []
            for i in piece:
                given = list(ts_params[i]) if ts_params is not None else []
                ts += (given + [0, 0, 0, 0])[:4]
            out.append(
                (
                    [as_i32(kinds[i]) for i in piece],
                    [as_i32(v) for i in piece for v in feature_sets[i]],
                    [as_i32(v) for i in piece for v in op_sets[i]],
                    [as_i32(v) for i in piece for v in interaction_sets[i]],
                    ts,
                    arity,
                    len(piece),
                )
            )
    return out


def random_feature_sets(rng, n, universe, max_len=5, allow_empty=True):
    low = 0 if allow_empty else 1
    return [[rng.choice(universe) for _ in range(rng.randint(low, max_len))] for _ in range(n)]


def random_candidates(rng, n):
    big_ids = [0, 1, 2, 3, 2**31 - 1, 2**31, U32_MAX]
    features = random_feature_sets(rng, n, [0, 1, 2, 3, 4, 2**31 + 5], allow_empty=False)
    ops = [[rng.choice(big_ids) for _ in fs] for fs in features]
    inters = [[rng.choice(big_ids) for _ in range(max(len(fs) - 1, 1))] for fs in features]
    kinds = [rng.choice([0, 1, 2, 7, 4294, 4295, 5000, 4000000000, U32_MAX]) for _ in features]
    ts = [[rng.randint(-(2**31), 2**31 - 1) for _ in range(rng.randint(0, 6))] for _ in features]
    return kinds, features, ops, inters, ts


def raises_internal_error(call):
    """Runs `call`, expecting the module's internal error; returns it."""
    with pytest.raises(BaseException) as info:
        call()
    err = info.value
    assert not isinstance(err, Exception)
    assert type(err) is tarven_cpu.InternalError
    assert type(err).__bases__ == (BaseException,)
    assert str(err) == CHUNK_ZERO
    return err


# --------------------------------------------------------------------------
# Construction and batch sizing


@pytest.mark.parametrize(
    "max_blocks, batch_size, sizes",
    [
        (96, 96, [96, 192, 384, 1024]),
        (1, 1, [1, 2, 4, 1024]),
        (300, 300, [300, 600, 1024]),
        (512, 512, [512, 1024]),
        (1024, 1024, [1024]),
        (2000, 1024, [1024, 2000]),
        (0, 0, [0, 1024]),
        # The doubled and quadrupled budgets saturate instead of wrapping to
        # small numbers (4 * 2**62 would wrap to 0).
        (2**62, 1024, [1024, 2**62]),
        (2**63, 1024, [1024, 2**63]),
        (U64_MAX, 1024, [1024, U64_MAX]),
    ],
)
def test_batch_sizes(max_blocks, batch_size, sizes):
    sched = BatchScheduler(max_blocks)
    assert sched.max_blocks() == max_blocks
    assert sched.optimal_batch_size() == batch_size
    assert sched.get_optimal_batch_sizes() == sizes


def test_defaults_and_keywords():
    sched = BatchScheduler()
    assert (sched.max_blocks(), sched.optimal_batch_size()) == (96, 96)
    assert sched.get_optimal_batch_sizes() == [96, 192, 384, 1024]
    for sched in (
        BatchScheduler(max_blocks=7, cuda_dll_path="/opt/gpu/libtarven.so"),
        BatchScheduler(7, None),
        BatchScheduler(cuda_dll_path="x", max_blocks=7),
        BatchScheduler(True * 7),
    ):
        assert (sched.max_blocks(), sched.optimal_batch_size()) == (7, 7)
    assert BatchScheduler(True).max_blocks() == 1


@pytest.mark.parametrize(
    "kwargs, exc, prefix",
    [
        ({"max_blocks": -1}, OverflowError, None),
        ({"max_blocks": 2**64}, OverflowError, None),
        ({"max_blocks": 1.5}, TypeError, "argument 'max_blocks': "),
        ({"max_blocks": None}, TypeError, "argument 'max_blocks': "),
        ({"max_blocks": "96"}, TypeError, "argument 'max_blocks': "),
        ({"cuda_dll_path": 5}, TypeError, "argument 'cuda_dll_path': "),
        ({"cuda_dll_path": b"lib.so"}, TypeError, "argument 'cuda_dll_path': "),
    ],
)
def test_constructor_conversion_errors(kwargs, exc, prefix):
    with pytest.raises(exc) as info:
        BatchScheduler(**kwargs)
    if prefix is not None:
        assert str(info.value).startswith(prefix)


# --------------------------------------------------------------------------
# Cache-locality launch order


@pytest.mark.parametrize(
    "feature_sets, template_ids, expected",
    [
        # usage: 1 -> 3, 2 -> 2, 3 -> 2, 4 -> 1; hubs 1, 1, 2, 1
        ([[3, 1], [1, 2], [2, 4], [1, 3, 3]], None, [1, 0, 3, 2]),
        ([[5, 2, 5], [2, 5]], None, [0, 1]),
        ([[5, 2, 5], [2, 5]], [7, 3], [1, 0]),
        ([[5, 2, 5], [2, 5]], [3, 3], [0, 1]),
        ([[], [9]], None, [1, 0]),
        ([[], [], [0]], [5, 1, 9], [2, 1, 0]),
        ([], None, []),
        ([], [], []),
        # equal hub counts: smaller hub first
        ([[9], [3], [9, 3]], None, [1, 2, 0]),
        # same hub: fewer distinct features first
        ([[4, 8], [2, 6], [2]], None, [2, 1, 0]),
        # same hub and size: secondary features compared as sequences
        ([[1, 7], [1, 3], [1, 3, 7]], None, [1, 0, 2]),
        ([[U32_MAX, 2**31], [2**31, 0]], [U32_MAX, 0], [1, 0]),
    ],
)
def test_order_equations_examples(feature_sets, template_ids, expected):
    sched = BatchScheduler()
    assert sched.order_equations(feature_sets, template_ids) == expected
    assert sched.order_equations(feature_sets=feature_sets, template_ids=template_ids) == expected
    if template_ids is None:
        assert sched.order_equations(feature_sets) == expected


@pytest.mark.parametrize("seed", range(12))
def test_order_equations_matches_reference(seed):
    rng = random.Random(seed)
    n = rng.randint(0, 60)
    universe = rng.choice([[0, 1, 2], list(range(8)), [0, 5, 2**31, U32_MAX], list(range(40))])
    feature_sets = random_feature_sets(rng, n, universe, max_len=rng.randint(1, 6))
    template_ids = rng.choice([None, [rng.choice([0, 1, 3, U32_MAX]) for _ in range(n)]])
    order = BatchScheduler().order_equations(feature_sets, template_ids)
    assert sorted(order) == list(range(n))
    assert order == ref_order(feature_sets, template_ids)


def test_order_equations_ignores_batch_size():
    feature_sets = [[3, 1], [1, 2], [2, 4], [1, 3, 3]]
    assert BatchScheduler(0).order_equations(feature_sets) == [1, 0, 3, 2]


@pytest.mark.parametrize("method", ["order_equations", "create_equation_batches", "create_template_batches"])
@pytest.mark.parametrize(
    "feature_sets, template_ids",
    [
        ([], [1]),
        ([[1]], []),
        ([[1], [2]], [0, 0, 0]),
    ],
)
def test_template_ids_length_checked(method, feature_sets, template_ids):
    with pytest.raises(ValueError) as info:
        getattr(BatchScheduler(0), method)(feature_sets, template_ids)
    assert str(info.value) == "template_ids must have the same length as feature_sets"


# --------------------------------------------------------------------------
# Equation and template batches


def test_equation_batches_cut_at_batch_size():
    feature_sets = [[i % 3] for i in range(7)]
    batches = BatchScheduler(3).create_equation_batches(feature_sets)
    assert [len(b) for b in batches] == [3, 3, 1]
    assert sum(batches, []) == BatchScheduler(3).order_equations(feature_sets)
    assert BatchScheduler(3).create_equation_batches([]) == []


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_blocks", [1, 4, 96, 5000])
def test_equation_batches_concatenate_to_order(seed, max_blocks):
    rng = random.Random(seed)
    n = rng.randint(0, 50)
    feature_sets = random_feature_sets(rng, n, list(range(6)))
    template_ids = rng.choice([None, [rng.randint(0, 3) for _ in range(n)]])
    sched = BatchScheduler(max_blocks)
    batches = sched.create_equation_batches(feature_sets, template_ids)
    assert sum(batches, []) == ref_order(feature_sets, template_ids)
    size = sched.optimal_batch_size()
    assert all(len(b) == size for b in batches[:-1])
    assert all(1 <= len(b) <= size for b in batches)


def test_template_batches_group_by_template():
    # Counted within template 0 (equations 0 and 2) every feature is used
    # once and [1, 2] leads by its smaller hub; counted over all three
    # equations feature 3 is the busiest and [3] would lead.
    feature_sets = [[1, 2], [3], [3]]
    sched = BatchScheduler()
    assert sched.order_equations(feature_sets) == [1, 2, 0]
    out = sched.create_template_batches(feature_sets, [0, 1, 0])
    assert out == [(0, [0, 2]), (1, [1])]
    assert all(isinstance(t, tuple) for t in out)
    assert sched.create_template_batches(feature_sets, [2, 1, 2]) == [(1, [1]), (2, [0, 2])]
    assert sched.create_template_batches(feature_sets, [U32_MAX, 0, U32_MAX]) == [(0, [1]), (U32_MAX, [0, 2])]
    assert BatchScheduler(1).create_template_batches(feature_sets, [5, 5, 5]) == [(5, [1]), (5, [2]), (5, [0])]
    assert sched.create_template_batches([], []) == []


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("max_blocks", [1, 3, 96])
def test_template_batches_match_reference(seed, max_blocks):
    rng = random.Random(seed)
    n = rng.randint(0, 60)
    feature_sets = random_feature_sets(rng, n, list(range(7)))
    template_ids = [rng.choice([0, 2, 5, U32_MAX]) for _ in range(n)]
    out = BatchScheduler(max_blocks).create_template_batches(feature_sets, template_ids)
    assert out == ref_template_batches(feature_sets, template_ids, min(max_blocks, 1024))
    for template, positions in out:
        assert {template_ids[p] for p in positions} == {template}
    assert sorted(p for _, positions in out for p in positions) == list(range(n))


def test_zero_batch_size():
    sched = BatchScheduler(0)
    assert sched.optimal_batch_size() == 0
    assert sched.get_optimal_batch_sizes() == [0, 1024]
    assert sched.order_equations([[1], [2]]) == [0, 1]
    raises_internal_error(lambda: sched.create_equation_batches([]))
    raises_internal_error(lambda: sched.create_equation_batches([[1, 2]], [4]))
    assert sched.create_template_batches([], []) == []
    raises_internal_error(lambda: sched.create_template_batches([[1]], [0]))
    assert sched.create_batches([], [], [], []) == []
    raises_internal_error(lambda: sched.create_batches([0], [[1]], [[0]], [[0]]))


def test_internal_error_escapes_except_exception():
    sched = BatchScheduler(0)
    caught = None
    try:
        try:
            sched.create_equation_batches([[1]])
        except Exception:  # noqa: BLE001  (must not catch the internal error)
            caught = "Exception"
    except BaseException as err:  # noqa: BLE001  (the internal error, to be inspected)
        caught = err
    assert isinstance(caught, BaseException) and not isinstance(caught, Exception)
    assert str(caught) == CHUNK_ZERO


# --------------------------------------------------------------------------
# Descriptor batches


def test_create_batches_single_candidate():
    out = BatchScheduler().create_batches([7], [[4]], [[2]], [[9]])
    assert out == [([7], [4], [2], [9], [0, 0, 0, 0], 1, 1)]
    assert isinstance(out[0], tuple)
    assert BatchScheduler().create_batches([], [], [], []) == []
    assert BatchScheduler().create_batches([], [], [], [], []) == []


def test_create_batches_groups_by_ascending_arity():
    out = BatchScheduler().create_batches(
        candidate_kinds=[1, 2, 3],
        feature_sets=[[0, 1, 2], [5, 6], [0, 1, 3]],
        op_sets=[[10, 11, 12], [20, 21], [30, 31, 32]],
        interaction_sets=[[1, 1], [2], [3, 3]],
        ts_params=None,
    )
    assert out == [
        ([2], [5, 6], [20, 21], [2], [0, 0, 0, 0], 2, 1),
        ([1, 3], [0, 1, 2, 0, 1, 3], [10, 11, 12, 30, 31, 32], [1, 1, 3, 3], [0] * 8, 3, 2),
    ]


def test_create_batches_cut_at_batch_size():
    n = 200
    out = BatchScheduler(96).create_batches([0] * n, [[i % 10, 10 + i % 7] for i in range(n)], [[0, 0]] * n, [[0]] * n)
    assert [(b[5], b[6]) for b in out] == [(2, 96), (2, 96), (2, 8)]
    assert [len(b[1]) for b in out] == [192, 192, 16]


@pytest.mark.parametrize(
    "ts_params, expected",
    [
        ([[1, 2, 3, 4, 5]], [1, 2, 3, 4]),
        ([[7]], [7, 0, 0, 0]),
        ([[]], [0, 0, 0, 0]),
        ([(-(2**31), 2**31 - 1)], [-(2**31), 2**31 - 1, 0, 0]),
        (None, [0, 0, 0, 0]),
    ],
)
def test_ts_params_padding_and_truncation(ts_params, expected):
    out = BatchScheduler().create_batches([0], [[1, 2]], [[0, 0]], [[0]], ts_params)
    assert out[0][4] == expected


def test_duplicate_features_are_carried_as_given():
    out = BatchScheduler().create_batches([0, 0], [[3, 3], [3, 4]], [[1, 2], [3, 4]], [[5], [6]])
    # [3, 3] counts feature 3 once: usage 3 -> 2, 4 -> 1; both hub 3, [3, 3]
    # has one distinct feature and so comes first.
    assert out == [([0, 0], [3, 3, 3, 4], [1, 2, 3, 4], [5, 6], [0] * 8, 2, 2)]


def test_ids_leave_as_signed_32_bit():
    out = BatchScheduler().create_batches([4000000000], [[2**31, U32_MAX]], [[2**31 - 1, 2**31]], [[U32_MAX]])
    assert out == [([-294967296], [-(2**31), -1], [2**31 - 1, -(2**31)], [-1], [0] * 4, 2, 1)]


@pytest.mark.parametrize(
    "kinds, expected_kinds",
    [
        # same features: ordered by template key kind * 1000000 + arity
        ([9, 2, 4294], [2, 9, 4294]),
        ([4295, 4294], [4294, 4295]),  # 4294000003 < 4294967295
        # every kind of 4295 or more saturates to the same key: input order decides
        ([5000, 4295], [5000, 4295]),
        ([U32_MAX, 4000000000, 4295], [-1, -294967296, 4295]),
        ([4296, 0], [0, 4296]),
    ],
)
def test_saturating_template_keys(kinds, expected_kinds):
    n = len(kinds)
    out = BatchScheduler().create_batches(kinds, [[6, 1, 6]] * n, [[0, 0, 0]] * n, [[0, 0]] * n)
    assert len(out) == 1 and out[0][0] == expected_kinds


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("max_blocks", [1, 5, 96])
def test_create_batches_matches_reference(seed, max_blocks):
    rng = random.Random(seed)
    kinds, features, ops, inters, ts = random_candidates(rng, rng.randint(0, 80))
    ts = rng.choice([None, ts])
    sched = BatchScheduler(max_blocks)
    out = sched.create_batches(kinds, features, ops, inters, ts)
    assert out == ref_create_batches(sched.optimal_batch_size(), kinds, features, ops, inters, ts)


@pytest.mark.parametrize(
    "args, message",
    [
        (([0], [[1]], [], [[0]]), "All inputs must have same length"),
        (([], [[1]], [[0]], [[0]]), "All inputs must have same length"),
        (([0], [[1]], [[0]], [[0], [0]]), "All inputs must have same length"),
        (([0], [[1]], [[0]], [], [[]]), "All inputs must have same length"),
        (([0], [[1]], [[0]], [[0]], []), "ts_params must have same length as feature_sets"),
        (([0], [[1]], [[0]], [[0]], [[], []]), "ts_params must have same length as feature_sets"),
        (([0], [[]], [[]], [[0]]), "feature arity must be in [1, 5]"),
        (([0], [[1] * 6], [[0] * 5], [[0]]), "feature arity must be in [1, 5]"),
        (([0], [[1]], [[0]], [[]]), "op/interactions lengths must match arity"),
        (([0], [[1]], [[]], [[0]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2]], [[0, 0]], [[0, 0]]), "op/interactions lengths must match arity"),
        (([0], [[1, 2, 3]], [[0, 0, 0]], [[0]]), "op/interactions lengths must match arity"),
        (([0], [[1] * 5], [[0] * 5], [[0] * 5]), "op/interactions lengths must match arity"),
        # the first failing candidate decides the message
        (([0, 0], [[1], [1] * 6], [[0, 0], [0]], [[0], [0]]), "op/interactions lengths must match arity"),
        (([0, 0], [[1] * 6, [1]], [[0] * 6, []], [[0] * 5, [0]]), "feature arity must be in [1, 5]"),
        (([0, 0], [[1], []], [[0], []], [[0], []]), "feature arity must be in [1, 5]"),
    ],
)
def test_create_batches_validation(args, message):
    with pytest.raises(ValueError) as info:
        BatchScheduler(0).create_batches(*args)
    assert str(info.value) == message


def test_create_batches_accepts_largest_arity():
    out = BatchScheduler().create_batches([1], [[4, 3, 2, 1, 0]], [[0] * 5], [[9] * 4])
    assert out == [([1], [4, 3, 2, 1, 0], [0] * 5, [9] * 4, [0] * 4, 5, 1)]


# --------------------------------------------------------------------------
# Argument conversion


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[2**31]]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[-(2**31) - 1]]), OverflowError, OUT_OF_RANGE),
        # every ts value is converted, also those that are dropped later
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[0, 0, 0, 0, 2**40]]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.create_batches([2**32], [[1]], [[0]], [[0]]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.create_batches([0], [[-1]], [[0]], [[0]]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.order_equations([[2**32]]), OverflowError, OUT_OF_RANGE),
        (lambda s: s.order_equations([[1]], [-1]), OverflowError, OUT_OF_RANGE),
        # beyond the signed 64-bit range the interpreter's own message is kept
        (lambda s: s.create_template_batches([[1]], [2**64]), OverflowError, None),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[-(2**70)]]), OverflowError, None),
    ],
)
def test_id_range_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(BatchScheduler())
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: s.order_equations("abc"), "feature_sets"),
        (lambda s: s.order_equations(["ab"]), "feature_sets"),
        (lambda s: s.order_equations(5), "feature_sets"),
        (lambda s: s.order_equations([[1.0]]), "feature_sets"),
        (lambda s: s.order_equations([[1]], "a"), "template_ids"),
        (lambda s: s.create_equation_batches([None]), "feature_sets"),
        (lambda s: s.create_template_batches([[1]], None), "template_ids"),
        (lambda s: s.create_batches("k", [[1]], [[0]], [[0]]), "candidate_kinds"),
        (lambda s: s.create_batches([0], [[1]], [0], [[0]]), "op_sets"),
        (lambda s: s.create_batches([0], [[1]], [[0]], {1: 2}), "interaction_sets"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], [[0.5]]), "ts_params"),
        (lambda s: s.create_batches([0], [[1]], [[0]], [[0]], "ts"), "ts_params"),
    ],
)
def test_conversion_errors_name_the_argument(call, name):
    with pytest.raises(TypeError) as info:
        call(BatchScheduler())
    assert str(info.value).startswith(f"argument '{name}': ")


def test_first_bad_argument_is_reported():
    # conversion runs in declaration order and stops at the first failure
    with pytest.raises(TypeError) as info:
        BatchScheduler().create_batches([0], "x", [[0]], [[2**40]])
    assert str(info.value).startswith("argument 'feature_sets': ")


def test_other_sequences_are_accepted():
    sched = BatchScheduler(2)
    feature_sets = ([3, 1], (1, 2), range(2, 5, 2), CustomSequence([1, 3, Index(3)]))
    assert sched.order_equations(feature_sets) == [1, 0, 3, 2]
    assert sched.create_equation_batches(CustomSequence(feature_sets), range(4)) == [[1, 0], [3, 2]]
    out = sched.create_batches(range(1), (range(1),), ((0,),), CustomSequence([[True]]), ((1, 2),))
    assert out == [([0], [0], [0], [1], [1, 2, 0, 0], 1, 1)]


@pytest.mark.parametrize("length", [0, 1, 10**6, 2**40, 2**60, 2**62, 2**63 - 1, 2**64])
def test_lying_lengths_never_crash(length):
    sched = BatchScheduler(2)
    feature_sets = LyingLength([[3, 1], [1, 2], [2, 4], [1, 3, 3]], length)
    inner = LyingLength([5, 2], length)
    # A reported length only sizes the first reservation; the items come
    # from iterating, so the result is that of the real contents.
    assert sched.order_equations(feature_sets) == [1, 0, 3, 2]
    out = sched.create_batches([0], [inner], [[0, 0]], [[1]], [LyingLength([4], length)])
    assert out == [([0], [5, 2], [0, 0], [1], [4, 0, 0, 0], 2, 1)]


def test_failing_length_query_is_ignored():
    sched = BatchScheduler()
    assert sched.order_equations(FailingLength([[5], [1, 2], [2]])) == [2, 1, 0]
    assert sched.order_equations([FailingLength([1, 2])], FailingLength([6])) == [0]


def test_reentrant_reads_share_the_scheduler():
    sched = BatchScheduler(2)
    seen = []
    reentrant = Index(7, lambda: seen.append(sched.create_equation_batches([[1], [1, 2], [2]])))
    assert sched.order_equations([[reentrant], [7, 8]]) == [0, 1]
    assert seen == [[[0, 1], [2]]]


def test_conversion_error_in_item_propagates():
    with pytest.raises(ZeroDivisionError, match="^boom$"):
        BatchScheduler().order_equations([[1, IndexRaising(ZeroDivisionError("boom"))]])


MEMORY_SCRIPT = (
    ADDRESS_SPACE
    + r"""
import resource, sys
import tarven_cpu

sched = tarven_cpu.BatchScheduler()
n = 1_000_000
feature_sets = [[1, 2, 3]] * n
limit = address_space() + int(sys.argv[1]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
outcomes = []
# Converts the same argument and stops at the length check: tells whether
# the conversion alone fits in the budget.
for call in (lambda: sched.create_template_batches(feature_sets, []),
             lambda: sched.create_equation_batches(feature_sets)):
    try:
        result = call()
        outcomes.append("completed")
    except (MemoryError, ValueError) as e:
        result = None
        outcomes.append(type(e).__name__)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
if result is not None:
    assert [p for batch in result for p in batch] == list(range(n))
assert sched.order_equations([[3, 1], [1, 2], [2, 4], [1, 3, 3]]) == [1, 0, 3, 2]
print(*outcomes)
"""
)


@pytest.mark.address_space_limit
@pytest.mark.parametrize(
    "headroom_mib, outcomes",
    [
        (8, "MemoryError MemoryError"),  # the conversion itself runs out
        (100, "ValueError MemoryError"),  # the conversion fits, the planner runs out
        (600, "ValueError completed"),  # everything fits
    ],
)
def test_exhausted_memory_raises_memory_error(headroom_mib, outcomes):
    run = run_python(MEMORY_SCRIPT, headroom_mib)
    assert (run.returncode, run.stdout.strip()) == (0, outcomes), run.stderr
