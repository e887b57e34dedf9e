"""Conventions shared by every class of tarven_cpu: registration, text
signatures, argument binding and conversion, access flag, error types."""

import array
import importlib
import inspect
import sys
import threading

import numpy as np
import pytest
from cpu_helpers import (
    CallsBack,
    CustomSequence,
    FailingLength,
    FloatLike,
    Index,
    IndexRaising,
    LyingLength,
    run_python,
)

import tarven_cpu
from tarven_cpu import OTSEncoder

REGISTRATION_ORDER = [
    "OTSEncoder",
    "BatchScheduler",
    "CacheAwareScheduler",
    "DataQualityAnalyzer",
    "SmartScheduler",
    "__version__",
]

# Per class: the constructor's text signature and the method table in
# registration order (name, text signature, docstring).
CLASSES = {
    "OTSEncoder": (
        "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)",
        [
            (
                "fit_transform",
                "($self, categories, targets)",
                "Fit and transform categories using OTS encoding\n\nArgs:\n    categories: Category IDs (u32 array)\n"
                "    targets: Target values (f32 array)\n\nReturns:\n    Encoded values (f32 array)",
            ),
            (
                "transform",
                "($self, categories)",
                "Transform new categories using learned statistics\n\nArgs:\n    categories: Category IDs (u32 array)\n"
                "\nReturns:\n    Encoded values (f32 array)",
            ),
            ("n_categories", "($self)", "Get the number of unique categories learned"),
            ("get_prior", "($self)", "Get prior value"),
        ],
    ),
    "BatchScheduler": (
        "(max_blocks=96, cuda_dll_path=None)",
        [
            ("get_optimal_batch_sizes", "($self)", "Get optimal batch sizes for this GPU"),
            ("optimal_batch_size", "($self)", "Get the optimal batch size"),
            ("max_blocks", "($self)", "Get max blocks"),
            (
                "create_batches",
                "($self, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)",
                "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI.",
            ),
            (
                "order_equations",
                "($self, feature_sets, template_ids=None)",
                "Return cache-locality-aware launch order for arbitrary equation\n"
                "templates. Each feature set is the full feature footprint of one\n"
                "equation; template IDs can encode operator/family parameters.",
            ),
            (
                "create_equation_batches",
                "($self, feature_sets, template_ids=None)",
                "Return cache-locality-aware batches of original equation indices.",
            ),
            (
                "create_template_batches",
                "($self, feature_sets, template_ids)",
                "Return cache-locality-aware batches grouped by a single execution\n"
                "template per batch. Template IDs represent static kernel shapes such as\n"
                "MI histogram capacity; mixed-template batches are intentionally not\n"
                "produced.",
            ),
        ],
    ),
    "CacheAwareScheduler": (
        "(n_features, window_size=4, ops=..., interaction_types=..., arity=2)",
        [
            (
                "generate_batches",
                "($self)",
                "Generate cache-local batches\n\nReturns list of (window_features, interactions) where:\n"
                "- window_features: feature working set for locality planning\n"
                "- interactions: list of (features, ops, interact_types) tuples",
            ),
            (
                "generate_flat_batches",
                "($self)",
                "Generate flat list of all interactions (for pipeline submit)\n\n"
                "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU",
            ),
            ("total_interactions", "($self)", "Get total number of interactions"),
            ("window_size", "($self)", "Get window size"),
        ],
    ),
    "DataQualityAnalyzer": (
        "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)",
        [
            (
                "analyze_nan_inf",
                "($self, data)",
                "Analyze NaN/Inf in data\nReturns: (total, nan_count, inf_count, neg_inf_count)",
            ),
            ("clean_nan_inf", "($self, data, nan_replace, inf_replace)", "Clean NaN/Inf by replacing with value"),
            ("clean_nan_inf_mean", "($self, data)", "Clean NaN/Inf by replacing with mean"),
            (
                "analyze_missing",
                "($self, data)",
                "Analyze missing values\nReturns: (has_missing, total_missing, complete_rows, "
                "complete_features, features_with_missing, rows_with_missing)",
            ),
            (
                "check_alignment",
                "($self, data)",
                "Check data alignment\nReturns: Ok(n_samples) or list of misaligned (feature_idx, actual_length)",
            ),
            (
                "analyze_entropy",
                "($self, data)",
                "Analyze feature entropy\nReturns list of (feature_idx, entropy, unique_count, unique_ratio, "
                "type_str, recommendation)",
            ),
            ("get_features_to_drop", "($self, data)", "Get indices of features to drop (constant/low variance)"),
            ("get_id_features", "($self, data)", "Get indices of ID columns"),
            ("get_categorical_features", "($self, data)", "Get indices of categorical features"),
            ("full_report", "($self, data)", "Full data quality report"),
        ],
    ),
    "SmartScheduler": (
        "(n_features, n_ops, n_interact_types)",
        [
            ("reset", "($self)", "Reset the scheduler to initial state"),
            (
                "generate_batch",
                "($self, batch_size)",
                "Generate a batch of unique interactions.\n"
                "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)",
            ),
            ("count_seen", "($self)", "Total number of unique interactions found so far"),
        ],
    ),
}
METHODS = [(cls, *m) for cls, (_, table) in CLASSES.items() for m in table]
METHOD_IDS = [f"{m[0]}.{m[1]}" for m in METHODS]

# One instance per class, built with its required arguments only.
INSTANCES = {
    "OTSEncoder": lambda: tarven_cpu.OTSEncoder(),
    "BatchScheduler": lambda: tarven_cpu.BatchScheduler(),
    "CacheAwareScheduler": lambda: tarven_cpu.CacheAwareScheduler(3),
    "DataQualityAnalyzer": lambda: tarven_cpu.DataQualityAnalyzer(),
    "SmartScheduler": lambda: tarven_cpu.SmartScheduler(3, 1, 1),
}


# ------------------------------------------------------------ registration


def test_module_attributes_in_registration_order():
    assert tarven_cpu.__name__ == "tarven_cpu"
    assert tarven_cpu.__doc__ == "TARVEN CPU Backend Python Module"
    assert tarven_cpu.__version__ == "0.4.7"
    assert tarven_cpu.__all__ == REGISTRATION_ORDER
    public = [k for k in vars(tarven_cpu) if k in REGISTRATION_ORDER]
    assert public == REGISTRATION_ORDER


def test_import_again_returns_the_same_module():
    again = importlib.import_module("tarven_cpu")
    assert again is tarven_cpu
    saved = sys.modules.pop("tarven_cpu")
    try:
        fresh = importlib.import_module("tarven_cpu")
        assert fresh is saved and fresh.OTSEncoder is OTSEncoder
    finally:
        sys.modules["tarven_cpu"] = saved


def test_second_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner")
    code = (
        "import tarven_cpu, _testcapi\n"
        "_testcapi.run_in_subinterp('''\n"
        "try:\n"
        "    import tarven_cpu\n"
        "except ImportError as e:\n"
        "    print('refused', type(e).__name__)\n"
        "else:\n"
        "    print('imported')\n"
        "''')\n"
        "print('main still works', tarven_cpu.OTSEncoder().get_prior())\n"
    )
    run = run_python(code, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["refused ImportError", "main still works 0.5"]


def test_internal_error_type_derives_directly_from_base_exception():
    err = tarven_cpu.InternalError
    assert err.__bases__ == (BaseException,)
    assert not issubclass(err, Exception)
    assert "InternalError" not in tarven_cpu.__all__


@pytest.mark.parametrize("name", CLASSES)
def test_class_documentation_is_the_constructor_signature(name):
    cls = getattr(tarven_cpu, name)
    signature = CLASSES[name][0]
    assert cls.__text_signature__ == signature
    # introspection shows a computed default ("...") as Ellipsis
    assert str(inspect.signature(cls)).replace("Ellipsis", "...") == signature
    assert not cls.__doc__
    assert cls.__module__ == "tarven_cpu" and cls.__qualname__ == name


def parameter_names(signature):
    return [p.strip().split("=")[0] for p in signature[1:-1].split(",")[1:] if p.strip()]


@pytest.mark.parametrize("cls, name, signature, doc", METHODS, ids=METHOD_IDS)
def test_method_text_signatures_and_docstrings(cls, name, signature, doc):
    method = getattr(getattr(tarven_cpu, cls), name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    assert list(inspect.signature(getattr(INSTANCES[cls](), name)).parameters) == parameter_names(signature)


@pytest.mark.parametrize("name", CLASSES)
def test_method_table_order_and_no_other_attributes(name):
    cls = getattr(tarven_cpu, name)
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own == [m[0] for m in CLASSES[name][1]]
    with pytest.raises(AttributeError):
        INSTANCES[name]().attribute = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, name, signature, doc", METHODS, ids=METHOD_IDS)
def test_methods_refuse_a_receiver_of_another_class(cls, name, signature, doc):
    method = getattr(getattr(tarven_cpu, cls), name)
    args = [[]] * len([p for p in signature[1:-1].split(",")[1:] if p.strip() and "=" not in p])
    for other in [INSTANCES[c]() for c in CLASSES if c != cls] + [5, object()]:
        with pytest.raises(TypeError, match=f"^descriptor '{name}' for 'tarven_cpu.{cls}' objects doesn't apply"):
            method(other, *args)


# ---------------------------------------------------------- argument binding


def call_on(cls, method, *args, **kwargs):
    return lambda: getattr(INSTANCES[cls](), method)(*args, **kwargs)


BINDING_ERRORS = [
    (lambda: OTSEncoder(1, 2, 3, 4, 5), "OTSEncoder.__new__() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: OTSEncoder(foo=1), "OTSEncoder.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: OTSEncoder(0.1, prior=0.2), "OTSEncoder.__new__() got multiple values for argument 'prior'"),
    (
        call_on("OTSEncoder", "fit_transform"),
        "OTSEncoder.fit_transform() missing 2 required positional arguments: 'categories' and 'targets'",
    ),
    (
        call_on("OTSEncoder", "fit_transform", targets=[1.0]),
        "OTSEncoder.fit_transform() missing 1 required positional argument: 'categories'",
    ),
    (
        call_on("OTSEncoder", "fit_transform", [1], [1.0], [2]),
        "OTSEncoder.fit_transform() takes 2 positional arguments but 3 were given",
    ),
    (
        call_on("OTSEncoder", "transform", [1], [2]),
        "OTSEncoder.transform() takes 1 positional argument but 2 were given",
    ),
    (
        call_on("OTSEncoder", "fit_transform", [1], [1.0], categories=[1]),
        "OTSEncoder.fit_transform() got multiple values for argument 'categories'",
    ),
    (call_on("OTSEncoder", "transform", ids=[1]), "OTSEncoder.transform() got an unexpected keyword argument 'ids'"),
    (call_on("OTSEncoder", "n_categories", 1), "OTSEncoder.n_categories() takes no arguments (1 given)"),
    (call_on("OTSEncoder", "get_prior", x=1), "OTSEncoder.get_prior() takes no keyword arguments"),
    (
        lambda: tarven_cpu.BatchScheduler(1, "a", 3),
        "BatchScheduler.__new__() takes from 0 to 2 positional arguments but 3 were given",
    ),
    (
        lambda: tarven_cpu.BatchScheduler(blocks=3),
        "BatchScheduler.__new__() got an unexpected keyword argument 'blocks'",
    ),
    (
        lambda: tarven_cpu.BatchScheduler(3, max_blocks=3),
        "BatchScheduler.__new__() got multiple values for argument 'max_blocks'",
    ),
    (call_on("BatchScheduler", "max_blocks", 1), "BatchScheduler.max_blocks() takes no arguments (1 given)"),
    (
        call_on("BatchScheduler", "optimal_batch_size", x=1),
        "BatchScheduler.optimal_batch_size() takes no keyword arguments",
    ),
    (
        call_on("BatchScheduler", "create_batches", [], [], []),
        "BatchScheduler.create_batches() missing 1 required positional argument: 'interaction_sets'",
    ),
    (
        call_on("BatchScheduler", "create_batches", [], [], [], [], None, None),
        "BatchScheduler.create_batches() takes from 4 to 5 positional arguments but 6 were given",
    ),
    (
        call_on("BatchScheduler", "order_equations"),
        "BatchScheduler.order_equations() missing 1 required positional argument: 'feature_sets'",
    ),
    (
        call_on("BatchScheduler", "create_equation_batches", template_ids=[]),
        "BatchScheduler.create_equation_batches() missing 1 required positional argument: 'feature_sets'",
    ),
    (
        call_on("BatchScheduler", "create_template_batches", []),
        "BatchScheduler.create_template_batches() missing 1 required positional argument: 'template_ids'",
    ),
    (
        call_on("BatchScheduler", "order_equations", [], feature_sets=[]),
        "BatchScheduler.order_equations() got multiple values for argument 'feature_sets'",
    ),
    (
        lambda: tarven_cpu.CacheAwareScheduler(),
        "CacheAwareScheduler.__new__() missing 1 required positional argument: 'n_features'",
    ),
    (
        lambda: tarven_cpu.CacheAwareScheduler(1, 2, [0], [0], 2, 6),
        "CacheAwareScheduler.__new__() takes from 1 to 5 positional arguments but 6 were given",
    ),
    (
        lambda: tarven_cpu.CacheAwareScheduler(3, colour=1),
        "CacheAwareScheduler.__new__() got an unexpected keyword argument 'colour'",
    ),
    (
        lambda: tarven_cpu.CacheAwareScheduler(3, n_features=3),
        "CacheAwareScheduler.__new__() got multiple values for argument 'n_features'",
    ),
    (
        call_on("CacheAwareScheduler", "generate_batches", 1),
        "CacheAwareScheduler.generate_batches() takes no arguments (1 given)",
    ),
    (
        call_on("CacheAwareScheduler", "window_size", 1),
        "CacheAwareScheduler.window_size() takes no arguments (1 given)",
    ),
    (
        lambda: tarven_cpu.DataQualityAnalyzer(1, 2, 3, 4),
        "DataQualityAnalyzer.__new__() takes from 0 to 3 positional arguments but 4 were given",
    ),
    (
        call_on("DataQualityAnalyzer", "clean_nan_inf", [[1.0]], 0),
        "DataQualityAnalyzer.clean_nan_inf() missing 1 required positional argument: 'inf_replace'",
    ),
    (
        call_on("DataQualityAnalyzer", "analyze_entropy"),
        "DataQualityAnalyzer.analyze_entropy() missing 1 required positional argument: 'data'",
    ),
    (
        call_on("DataQualityAnalyzer", "analyze_entropy", [[1.0]], [[1.0]]),
        "DataQualityAnalyzer.analyze_entropy() takes 1 positional argument but 2 were given",
    ),
    (
        call_on("DataQualityAnalyzer", "analyze_entropy", table=[[1.0]]),
        "DataQualityAnalyzer.analyze_entropy() got an unexpected keyword argument 'table'",
    ),
    (
        lambda: tarven_cpu.SmartScheduler(3, 2),
        "SmartScheduler.__new__() missing 1 required positional argument: 'n_interact_types'",
    ),
    (
        lambda: tarven_cpu.SmartScheduler(),
        "SmartScheduler.__new__() missing 3 required positional arguments: 'n_features', 'n_ops', and "
        "'n_interact_types'",
    ),
    (
        lambda: tarven_cpu.SmartScheduler(3, 2, 2, 1),
        "SmartScheduler.__new__() takes 3 positional arguments but 4 were given",
    ),
    (
        call_on("SmartScheduler", "generate_batch"),
        "SmartScheduler.generate_batch() missing 1 required positional argument: 'batch_size'",
    ),
    (
        call_on("SmartScheduler", "generate_batch", size=1),
        "SmartScheduler.generate_batch() got an unexpected keyword argument 'size'",
    ),
    (call_on("SmartScheduler", "reset", 1), "SmartScheduler.reset() takes no arguments (1 given)"),
    (call_on("SmartScheduler", "count_seen", x=1), "SmartScheduler.count_seen() takes no keyword arguments"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_and_positional_binding():
    a = OTSEncoder(0.25, 2.0, 7, 3)
    b = OTSEncoder(n_permutations=3, seed=7, prior_weight=2.0, prior=0.25)
    c = OTSEncoder(0.25, 2.0, n_permutations=3, seed=7)
    cats, targets = [1, 2, 1, 2, 1], [1.0, 2.0, 3.0, 4.0, 5.0]
    out = a.fit_transform(cats, targets)
    assert b.fit_transform(targets=targets, categories=cats) == out
    assert c.fit_transform(cats, targets=targets) == out
    assert a.transform(categories=[1, 2, 3]) == b.transform([1, 2, 3])


# ------------------------------------------------------------- conversions

CONVERSION_ERRORS = [
    (lambda: OTSEncoder(seed=-1), OverflowError, None),
    (lambda: OTSEncoder(n_permutations=2**64), OverflowError, None),
    (lambda: OTSEncoder(seed=1.0), TypeError, "^argument 'seed': "),
    (lambda: OTSEncoder(seed="1"), TypeError, "^argument 'seed': "),
    (lambda: OTSEncoder(prior=None), TypeError, "^argument 'prior': "),
    (lambda: OTSEncoder(prior_weight="1.0"), TypeError, "^argument 'prior_weight': "),
    (lambda: OTSEncoder(prior=2**2000), OverflowError, None),
    (lambda: OTSEncoder().transform([4294967296]), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([-1]), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([2**70]), OverflowError, "^out of range integral type conversion attempted$"),
    (
        lambda: OTSEncoder().transform([Index(2**40)]),
        OverflowError,
        "^out of range integral type conversion attempted$",
    ),
    (lambda: OTSEncoder().transform([1.0]), TypeError, "^argument 'categories': "),
    (lambda: OTSEncoder().transform([None]), TypeError, "^argument 'categories': "),
    (lambda: OTSEncoder().transform("123"), TypeError, "^argument 'categories': "),
    (
        lambda: OTSEncoder().transform(None),
        TypeError,
        "^argument 'categories': 'NoneType' object cannot be converted to 'Sequence'$",
    ),
    (
        lambda: OTSEncoder().transform({1: 2}),
        TypeError,
        "^argument 'categories': 'dict' object cannot be converted to 'Sequence'$",
    ),
    (lambda: OTSEncoder().transform({1, 2}), TypeError, "^argument 'categories': 'set' object"),
    (lambda: OTSEncoder().fit_transform([1], [[1.0]]), TypeError, "^argument 'targets': "),
    (lambda: OTSEncoder().transform([IndexRaising(ValueError("bad id"))]), ValueError, "^bad id$"),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ERRORS)
def test_conversion_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert info.match(message)


def test_type_error_is_renamed_and_keeps_its_cause():
    root = KeyError("root")
    inner = TypeError("inner message")
    inner.__cause__ = root
    with pytest.raises(TypeError) as info:
        OTSEncoder().transform([1, IndexRaising(inner)])
    assert str(info.value) == "argument 'categories': inner message"
    assert info.value is not inner and info.value.__cause__ is root


def test_numeric_conversions():
    assert OTSEncoder(prior=FloatLike(0.75)).get_prior() == 0.75
    assert OTSEncoder(prior=Index(3)).get_prior() == 3.0
    assert OTSEncoder(prior=0.1).get_prior() == 0.10000000149011612
    assert OTSEncoder(prior=1e300).get_prior() == float("inf")
    assert OTSEncoder(prior=np.float64(-2.5)).get_prior() == -2.5
    # bool and __index__ objects are ints for seeds and counts
    cats, targets = [0, 0, 1, 0], [1.0, 2.0, 3.0, 4.0]
    assert OTSEncoder(seed=True).fit_transform(cats, targets) == OTSEncoder(seed=1).fit_transform(cats, targets)
    assert OTSEncoder(seed=Index(9), n_permutations=np.uint64(3)).fit_transform(cats, targets) == OTSEncoder(
        seed=9, n_permutations=3
    ).fit_transform(cats, targets)
    assert OTSEncoder(seed=2**64 - 1).get_prior() == 0.5
    assert OTSEncoder().transform([Index(2**32 - 1), np.int64(0)]) == [0.5, 0.5]


@pytest.mark.parametrize(
    "make",
    [
        lambda items: tuple(items),
        lambda items: CustomSequence(items),
        lambda items: LyingLength(items, length=2**62),
        lambda items: LyingLength(items, length=0),
        lambda items: FailingLength(items),
        lambda items: np.asarray(items),
    ],
)
def test_sequence_kinds_and_lying_lengths(make):
    ids = [3, 1, 4, 1, 5]
    enc = OTSEncoder()
    enc.fit_transform([1, 3], [0.0, 1.0])
    assert enc.transform(make(ids)) == enc.transform(ids)
    assert enc.transform(make([])) == []


class ChangesList:
    """An id whose conversion changes the list it is read from."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __index__(self):
        self.change()
        return self.value


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda ids: ids.extend([2, 0]), [1, 3, 2, 0]),  # read on to the new end
        (lambda ids: ids.pop(), [1]),  # ends one item early
        (lambda ids: ids.clear(), [1]),
        (lambda ids: ids.__setitem__(slice(None), [7, 2, 0, 1]), [1, 2, 0, 1]),  # others in place
    ],
)
def test_a_list_changed_while_read_reads_as_its_iterator(change, expected):
    # The list iterator's walk: each step reads the item at the next index of
    # the list as it is at that step, and ends past its length at that step.
    enc = OTSEncoder()
    enc.fit_transform([0, 1, 2, 3], [1.0, 2.0, 3.0, 4.0])
    ids = []
    ids += [ChangesList(1, lambda: change(ids)), 3]
    assert enc.transform(ids) == enc.transform(expected)


def test_interrupt_in_a_length_query_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        OTSEncoder().transform(FailingLength([1], KeyboardInterrupt()))


def test_range_is_a_sequence():
    enc = OTSEncoder()
    enc.fit_transform([0, 1, 2], [1.0, 2.0, 3.0])
    assert enc.transform(range(5)) == enc.transform([0, 1, 2, 3, 4])


# ------------------------------------------------------------- access flag


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("transform", "fit_transform", "Already borrowed"),
        ("fit_transform", "n_categories", "Already mutably borrowed"),
        ("fit_transform", "transform", "Already mutably borrowed"),
        ("fit_transform", "fit_transform", "Already borrowed"),
    ],
)
@pytest.mark.parametrize("via", ["iter", "index"])
def test_reentrant_calls_conflicting_with_held_access(outer, inner, message, via):
    enc = OTSEncoder()
    enc.fit_transform([0, 1, 0], [1.0, 0.0, 1.0])
    before = enc.transform([0, 1, 2])
    inner_args = {"fit_transform": ([5], [1.0]), "transform": ([0],), "n_categories": ()}[inner]

    def callback():
        return getattr(enc, inner)(*inner_args)

    arg = CallsBack(callback, [7]) if via == "iter" else [Index(0, callback)]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        if outer == "transform":
            enc.transform(arg)
        else:
            enc.fit_transform(arg, [1.0])
    # nothing changed and the access was released
    assert enc.n_categories() == 2
    assert enc.transform([0, 1, 2]) == before
    assert enc.fit_transform([4], [2.0]) == [0.5]


def test_shared_access_may_be_nested():
    enc = OTSEncoder()
    enc.fit_transform([0, 1], [1.0, 0.0])
    seen = []
    arg = CallsBack(lambda: seen.append((enc.transform([0]), enc.n_categories(), enc.get_prior())), [0, 1])
    assert enc.transform(arg) == [0.75, 0.25]
    assert seen == [([0.75], 2, 0.5)]


def test_another_thread_meets_the_held_access():
    # The conversion waits on an event, which lets another Python thread run
    # while the fit holds exclusive access.
    enc = OTSEncoder()
    enc.fit_transform([0], [1.0])
    entered, release = threading.Event(), threading.Event()

    def wait_inside():
        entered.set()
        release.wait(30)

    result = {}
    worker = threading.Thread(
        target=lambda: result.update(out=enc.fit_transform(CallsBack(wait_inside, [1, 2]), [1.0, 0.0]))
    )
    worker.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            enc.transform([0])
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            enc.fit_transform([0], [0.0])
    finally:
        release.set()
        worker.join(30)
    assert result["out"] == [0.5, 0.5]
    assert enc.n_categories() == 2


def test_other_objects_are_independent():
    a, b = OTSEncoder(), OTSEncoder()
    arg = CallsBack(lambda: b.fit_transform([1], [1.0]), [0])
    assert a.transform(arg) == [0.5]
    assert b.n_categories() == 1


# ------------------------------------------------------------ worker pool


@pytest.mark.parametrize("value", ["1", "3", "64", "0", "-2", "two", ""])
def test_thread_override_never_changes_results(value):
    script = (
        "import tarven_cpu\n"
        "e = tarven_cpu.OTSEncoder(n_permutations=5)\n"
        "print(e.fit_transform([i % 11 for i in range(30000)], [float(i % 7) for i in range(30000)])[-3:])\n"
    )
    runs = [run_python(script, env={"TARVEN_CPU_THREADS": v}) for v in (value, "1")]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr
    assert runs[0].stdout == runs[1].stdout


# --------------------------------------- array inputs (buffer fast path)

ID_ARRAYS = [
    np.array([3, 0, 7, 3], dtype=np.int8),
    np.array([3, 0, 7, 300], dtype=np.int16),
    np.array([3, 0, 7, 70000], dtype=np.int32),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.int64),
    np.array([3, 0, 7, 255], dtype=np.uint8),
    np.array([3, 0, 7, 65535], dtype=np.uint16),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.uint32),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.uint64),
    np.array([3, 0, 7, 2**32 - 1], dtype=">u4"),  # foreign byte order
    np.array([[3, 9], [0, 9], [7, 9], [5, 9]], dtype=np.int64)[:, 0],  # strided
    np.array([5, 7, 0, 3], dtype=np.int32)[::-1],  # negative stride
    array.array("I", [3, 0, 7, 9]),
    array.array("q", [3, 0, 7, 9]),
    memoryview(array.array("H", [3, 0, 7, 9])),
    b"\x03\x00\x07\x09",
    bytearray(b"\x03\x00\x07\x09"),
]


@pytest.mark.parametrize("ids", ID_ARRAYS, ids=lambda a: f"{type(a).__name__}-{getattr(a, 'dtype', '')}")
def test_id_arrays_convert_like_their_items(ids):
    as_list = [int(v) for v in ids]
    enc = OTSEncoder(n_permutations=1)
    expected = enc.fit_transform(as_list, [float(i) for i in range(len(as_list))])
    assert OTSEncoder(n_permutations=1).fit_transform(ids, [float(i) for i in range(len(as_list))]) == expected
    assert enc.transform(ids) == enc.transform(as_list)


@pytest.mark.parametrize(
    "targets",
    [
        np.array([0.1, -2.5, 1e39, np.nan], dtype=np.float64),
        np.array([0.1, -2.5, 3e38, np.inf], dtype=np.float32),
        np.array([0.1, -2.5, 3.0, 4.0], dtype=np.float16),
        np.array([1, -2, 2**62 + 1, 2**31], dtype=np.int64),
        np.array([1, 2, 2**64 - 1, 2**53 + 1], dtype=np.uint64),
        np.array([0.1, 2.0, 3.0, 4.0], dtype=">f8"),
        np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8])[::2],
        array.array("d", [0.1, -2.5, 1e39, 7.0]),
        array.array("f", [0.1, -2.5, 1e30, 7.0]),
    ],
)
def test_float_arrays_convert_like_their_items(targets):
    cats = [0, 1, 0, 1]
    as_list = [float(v) for v in targets]
    a = OTSEncoder(prior_weight=0.0).fit_transform(cats, targets)
    b = OTSEncoder(prior_weight=0.0).fit_transform(cats, as_list)
    assert np.array_equal(np.array(a), np.array(b), equal_nan=True)


@pytest.mark.parametrize(
    "ids, error",
    [
        (np.array([1, 2**32], dtype=np.int64), OverflowError),
        (np.array([1, -1], dtype=np.int8), OverflowError),
        (np.array([2**63], dtype=np.uint64), OverflowError),
        (np.array([1.0, 2.0]), TypeError),
        (array.array("d", [1.0]), TypeError),
        (np.zeros((2, 2), dtype=np.int64), TypeError),
        (np.array([1 + 0j, 2 + 0j]), TypeError),  # complex numbers are no index
    ],
)
def test_id_array_errors(ids, error):
    with pytest.raises(error) as info:
        OTSEncoder().transform(ids)
    if error is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"
    else:
        assert str(info.value).startswith("argument 'categories': ")


def test_bool_id_arrays_read_as_their_tolist():
    # numpy's bool is no index, but tolist() gives Python bools, which are ints.
    enc = OTSEncoder(n_permutations=2)
    assert enc.fit_transform(np.array([True, False, True]), [1.0, 0.0, 1.0]) == OTSEncoder(
        n_permutations=2
    ).fit_transform([1, 0, 1], [1.0, 0.0, 1.0])
    assert enc.transform(np.array([False, True])) == enc.transform([0, 1])


def test_array_subclasses_are_read_item_by_item():
    # A masked entry iterates as the masked constant, which is no index,
    # although the buffer underneath holds a plain integer.
    ids = np.ma.array([1, 2, 3], mask=[False, True, False])
    with pytest.raises(TypeError, match="^argument 'categories': "):
        OTSEncoder().transform(ids)
    assert OTSEncoder().transform(np.ma.array([1, 2, 3])) == [0.5, 0.5, 0.5]
