"""DataQualityAnalyzer: alignment, NaN/inf, missing values, entropy, report."""

import json
import math
import random
from collections import Counter

import numpy as np
import pytest
from cpu_helpers import LyingLength, bits, run_python

from tarven_cpu import DataQualityAnalyzer

f32 = np.float32
NAN = float("nan")
INF = float("inf")


def widened(x):
    """The Python float a single-precision result reads back as."""
    return float(f32(x))


# ----------------------------------------------------------------------------
# Independent reference of the entropy steps, one float32 operation at a time.


def ref_key(x):
    """round(x * 1e6) in float32, halves away from zero, saturated to int64."""
    with np.errstate(over="ignore"):
        scaled = float(f32(x) * f32(1000000.0))
    if scaled >= 2.0**63:
        return 2**63 - 1
    if scaled < -(2.0**63):
        return -(2**63)
    mag = abs(scaled)
    whole = math.floor(mag)
    if mag - whole >= 0.5:
        whole += 1
    return int(math.copysign(whole, scaled)) if whole else 0


def ref_log2(v):
    # log2 as the nearest float32 value (taken in double, rounded once)
    return f32(math.log2(float(v)))


def ref_entropy(values):
    """(entropy, unique_count, unique_ratio) as float32/int, terms summed in
    ascending order of count."""
    length = len(values)
    if length == 0:
        return f32(0.0), 0, f32(0.0)
    counts = Counter(ref_key(v) for v in values if math.isfinite(float(f32(v))))
    n = f32(length)
    h = f32(-0.0)
    for c in sorted(counts.values()):
        p = f32(c) / n
        if p > f32(0.0):
            h = f32(h + f32(ref_log2(p) * -p))
    log_n = ref_log2(n)
    entropy = f32(h / log_n) if log_n > f32(0.0) else f32(0.0)
    unique = len(counts)
    return entropy, unique, f32(f32(unique) / n)


def assert_matches_reference(report, values, idx):
    entropy, unique, ratio = ref_entropy(values)
    assert report[0] == idx
    assert bits(report[1]) == bits(entropy)
    assert report[2] == unique
    assert bits(report[3]) == bits(ratio)


# ----------------------------------------------------------------------------
# Entropy

BALANCED_100 = [float(i % 2) for i in range(100)]
BALANCED_2000 = [float(i % 2) for i in range(2000)]
ONE_IN_HUNDRED = [0.0] * 99 + [1.0]


@pytest.mark.parametrize(
    "values, approx_entropy, kind, recommendation",
    [
        (ONE_IN_HUNDRED, 0.01216, "low_variance", "CONSIDER DROP: Very low variance (entropy=0.012)"),
        (BALANCED_100, 0.1505, "categorical", "CATEGORICAL: 2 unique values - consider encoding"),
        (BALANCED_2000, 0.0912, "low_variance", "CONSIDER DROP: Very low variance (entropy=0.091)"),
        ([5.0, 5.0, 5.0], 0.0, "constant", "DROP: Constant feature provides no information"),
        ([1.0, 2.0, 3.0, 4.0], 1.0, "unique_id", "ID COLUMN: Each value unique - use for indexing, not modeling"),
    ],
)
def test_entropy_examples(values, approx_entropy, kind, recommendation):
    (report,) = DataQualityAnalyzer().analyze_entropy([values])
    assert_matches_reference(report, values, 0)
    assert report[1] == pytest.approx(approx_entropy, rel=1e-3)
    assert report[4:] == (kind, recommendation)


def test_constant_feature_has_negative_zero_entropy_and_third_ratio():
    (report,) = DataQualityAnalyzer().analyze_entropy([[5, 5, 5]])
    assert report[1] == 0.0 and math.copysign(1.0, report[1]) == -1.0
    assert report[2] == 1
    assert report[3] == widened(f32(1) / f32(3)) == 0.3333333432674408


def test_empty_feature_is_constant_and_dropped():
    dqa = DataQualityAnalyzer()
    data = [[1.0, 2.0], []]
    report = dqa.analyze_entropy(data)[1]
    assert report == (1, 0.0, 0, 0.0, "constant", "Empty feature - remove")
    assert math.copysign(1.0, report[1]) == 1.0
    assert dqa.get_features_to_drop(data) == [1]


@pytest.mark.parametrize(
    "values, unique, kind",
    [
        ([0.1234561, 0.1234564], 1, "constant"),  # same key at one millionth
        ([0.1234561, 0.1234566], 2, "unique_id"),
        # products of exactly 2.5 and -2.5 round away from zero, onto 3 and -3
        ([2.499999936844688e-06, 3.000000106112566e-06], 1, "constant"),
        ([-2.499999936844688e-06, -3.000000106112566e-06], 1, "constant"),
        ([4.999999987376214e-07, 1.0e-6], 1, "constant"),
        # keys beyond the 64-bit range saturate
        ([1e30, 3e38], 1, "constant"),
        ([-1e30, -3e38], 1, "constant"),
        ([1e30, -1e30], 2, "unique_id"),
        ([1.0, NAN], 1, "constant"),
        ([1.0, 2.0, NAN], 2, "categorical"),
        ([NAN, INF, -INF], 0, "constant"),
        ([NAN], 0, "constant"),
    ],
)
def test_quantisation_and_non_finite_values(values, unique, kind):
    # the half-way inputs really land on a half
    for v in values:
        if abs(v) < 1e-5:
            scaled = f32(v) * f32(1e6)
            assert scaled in (f32(2.5), f32(-2.5), f32(3.0), f32(-3.0), f32(0.5), f32(1.0))
    (report,) = DataQualityAnalyzer().analyze_entropy([values])
    assert_matches_reference(report, values, 0)
    assert report[2] == unique
    assert report[4] == kind


def test_non_finite_values_lower_entropy_and_single_value_has_zero():
    dqa = DataQualityAnalyzer()
    # the NaN pair counts in the length but adds no term
    with_nan, with_value, single_nan = dqa.analyze_entropy([[1, 2, NAN, NAN], [1, 2, 3, 3], [NAN]])
    assert (with_nan[1], with_value[1]) == (0.5, 0.75)
    assert single_nan[1] == 0.0 and math.copysign(1.0, single_nan[1]) == 1.0


def _random_table(seed, n_features=40):
    rng = random.Random(seed)
    table = []
    for f in range(n_features):
        length = rng.choice([0, 1, 2, 7, 100, 333, 1000])
        style = f % 4
        if style == 0:
            col = [float(rng.randrange(5)) for _ in range(length)]
        elif style == 1:
            col = [rng.uniform(-1e3, 1e3) for _ in range(length)]
        elif style == 2:
            col = [rng.choice([NAN, INF, -INF, 0.5, 0.25, 1e-7, rng.randrange(60)]) for _ in range(length)]
        else:
            col = [float(rng.randrange(200)) * 0.001 for _ in range(length)]
        table.append(col)
    return table


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_entropy_of_many_features_matches_reference_in_feature_order(seed):
    table = _random_table(seed)
    reports = DataQualityAnalyzer().analyze_entropy(table)
    assert len(reports) == len(table)
    for idx, (report, values) in enumerate(zip(reports, table)):
        assert_matches_reference(report, values, idx)


@pytest.mark.parametrize(
    "n_distinct, length, step, offset, repeated_head",
    [
        (40_000, 100_000, 0.001, -20.0, 0),
        (150_000, 160_000, 0.001, -20.0, 0),
        # Distinct float32 values a tenth of the resolution apart: runs of
        # different values share one key.
        (900_000, 200_000, 1.3e-7, 0.0, 0),
        # The first rows hold few values: the counting starts in a table and
        # switches to sorting when the distinct keys outgrow it.
        (60_000, 100_000, 0.001, -20.0, 20_000),
        # Values of both signs and many exponents, a length no multiple of
        # the sort's four streams.
        (70_000, 100_003, 0.002, -70.0, 0),
    ],
)
def test_entropy_of_features_with_many_distinct_values(n_distinct, length, step, offset, repeated_head):
    rng = random.Random(n_distinct)
    values = [rng.randrange(n_distinct) * step + offset for _ in range(length)]
    values[:repeated_head] = [float(i % 7) for i in range(repeated_head)]
    values[::97] = [NAN] * len(values[::97])
    (report,) = DataQualityAnalyzer().analyze_entropy([values])
    assert_matches_reference(report, values, 0)
    assert report[2] > 32768


def _column_with_uniques(n_unique, length=100):
    return [float(i % n_unique) for i in range(length)]


@pytest.mark.parametrize(
    "kwargs, values, kind, recommendation",
    [
        (
            {},
            _column_with_uniques(96),
            "high_cardinality",
            "HIGH CARDINALITY: Possible ID/datetime - investigate before using",
        ),
        # a ratio equal to the threshold (95/100 in float32 is 0.95f) is not above it
        ({}, _column_with_uniques(95), "normal", "KEEP: Good variance for modeling"),
        ({}, _column_with_uniques(60), "normal", "KEEP: Good variance for modeling"),
        ({}, _column_with_uniques(50), "categorical", "CATEGORICAL: 50 unique values - consider encoding"),
        (
            {"categorical_max": 60},
            _column_with_uniques(60),
            "categorical",
            "CATEGORICAL: 60 unique values - consider encoding",
        ),
        ({"categorical_max": 59}, _column_with_uniques(60), "normal", "KEEP: Good variance for modeling"),
        (
            {"high_cardinality_ratio": 0.5},
            _column_with_uniques(60),
            "high_cardinality",
            "HIGH CARDINALITY: Possible ID/datetime - investigate before using",
        ),
        (
            {"low_entropy_threshold": 0.2},
            BALANCED_100,
            "low_variance",
            "CONSIDER DROP: Very low variance (entropy=0.151)",
        ),
        (
            {"low_entropy_threshold": 0.0},
            BALANCED_2000,
            "categorical",
            "CATEGORICAL: 2 unique values - consider encoding",
        ),
    ],
)
def test_classification_rules(kwargs, values, kind, recommendation):
    (report,) = DataQualityAnalyzer(**kwargs).analyze_entropy([values])
    assert report[4:] == (kind, recommendation)


def test_entropy_threshold_comparison_is_strict():
    entropy = DataQualityAnalyzer().analyze_entropy([BALANCED_100])[0][1]
    at = DataQualityAnalyzer(low_entropy_threshold=entropy).analyze_entropy([BALANCED_100])[0]
    above = DataQualityAnalyzer(low_entropy_threshold=np.nextafter(f32(entropy), f32(1))).analyze_entropy(
        [BALANCED_100]
    )[0]
    assert at[4] == "categorical"
    assert above[4] == "low_variance"


@pytest.mark.parametrize("minority", [1, 3, 10, 40, 150])
def test_low_variance_text_has_three_decimals_of_the_float32_value(minority):
    values = [0.0] * (2000 - minority) + [1.0] * minority
    (report,) = DataQualityAnalyzer(low_entropy_threshold=0.9).analyze_entropy([values])
    entropy, _, _ = ref_entropy(values)
    assert bits(report[1]) == bits(entropy)
    assert report[4:] == ("low_variance", "CONSIDER DROP: Very low variance (entropy=%.3f)" % float(entropy))


# ----------------------------------------------------------------------------
# Selections

MIXED = [
    [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0],  # 0 unique_id
    [3.0] * 10,  # 1 constant
    [1.0, 1.0, 2.0, 2.0, 3.0, 1.0, 2.0, 3.0, 1.0, 2.0],  # 2 categorical
    [],  # 3 constant (empty)
    [0.0] * 9 + [1.0],  # 4 entropy 0.141
    [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, NAN],  # 5 unique ratio 0.9, entropy 0.9
]


def test_selections_follow_classification_in_feature_order():
    dqa = DataQualityAnalyzer(high_cardinality_ratio=0.85, categorical_max=3)
    kinds = [r[4] for r in dqa.analyze_entropy(MIXED)]
    assert kinds == ["unique_id", "constant", "categorical", "constant", "categorical", "high_cardinality"]
    assert dqa.get_features_to_drop(MIXED) == [1, 3]
    assert dqa.get_id_features(MIXED) == [0, 5]
    assert dqa.get_categorical_features(MIXED) == [2, 4]

    # feature 2 has entropy 0.458, feature 4 0.141
    strict = DataQualityAnalyzer(low_entropy_threshold=0.3, categorical_max=3)
    assert [r[4] for r in strict.analyze_entropy(MIXED)] == [
        "unique_id",
        "constant",
        "categorical",
        "constant",
        "low_variance",
        "normal",
    ]
    assert strict.get_features_to_drop(MIXED) == [1, 3, 4]
    assert strict.get_id_features(MIXED) == [0]
    assert strict.get_categorical_features(MIXED) == [2]


def test_selections_of_empty_table():
    dqa = DataQualityAnalyzer()
    assert dqa.analyze_entropy([]) == []
    assert dqa.get_features_to_drop([]) == []
    assert dqa.get_id_features([]) == []
    assert dqa.get_categorical_features([]) == []


# ----------------------------------------------------------------------------
# Alignment


def test_check_alignment_returns_sample_count():
    dqa = DataQualityAnalyzer()
    assert dqa.check_alignment([[1, 2, 3], [4, 5, 6]]) == 3
    assert dqa.check_alignment([]) == 0
    assert dqa.check_alignment([[], []]) == 0


@pytest.mark.parametrize(
    "data, message",
    [
        ([[1, 2], [1, 2, 3], [1]], "Misaligned features: feature 1: len 3, feature 2: len 1"),
        ([[1], [], [2], [NAN, NAN]], "Misaligned features: feature 1: len 0, feature 3: len 2"),
        ([[], [1.0]], "Misaligned features: feature 1: len 1"),
    ],
)
def test_check_alignment_refuses_misaligned_table(data, message):
    with pytest.raises(ValueError) as info:
        DataQualityAnalyzer().check_alignment(data)
    assert str(info.value) == message


# ----------------------------------------------------------------------------
# NaN / infinity


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], (0, 0, 0, 0)),
        ([[1, 2], [3]], (4, 0, 0, 0)),
        ([[NAN, INF, -INF, 1.0], [NAN, NAN, 2.0, -INF], [INF]], (12, 3, 2, 2)),
        # a later, longer feature is counted value by value; total stays nominal
        ([[1.0], [NAN, INF, -INF, NAN]], (2, 2, 1, 1)),
        # doubles beyond float32 range become infinities on conversion
        ([[1e39, -1e39, 3e38]], (3, 0, 1, 1)),
    ],
)
def test_analyze_nan_inf(data, expected):
    assert DataQualityAnalyzer().analyze_nan_inf(data) == expected


def test_clean_nan_inf_with_constants():
    dqa = DataQualityAnalyzer()
    assert dqa.clean_nan_inf([[NAN, -INF]], 7, 9) == [[7.0, 9.0]]
    data = [[NAN, 1.5, INF], [], [-INF, NAN]]
    cleaned = dqa.clean_nan_inf(data, nan_replace=0.1, inf_replace=-2)
    assert cleaned == [[0.10000000149011612, 1.5, -2.0], [], [-2.0, 0.10000000149011612]]
    assert data[0][1] == 1.5 and math.isnan(data[0][0])  # the caller's table is untouched
    assert all(type(v) is float for col in cleaned for v in col)
    # finite values come back as their float32 value
    assert dqa.clean_nan_inf([[0.1, 2.0]], 0, 0) == [[0.10000000149011612, 2.0]]


def ref_finite_mean(values):
    total = f32(-0.0)
    count = 0
    for v in values:
        v = f32(v)
        if np.isfinite(v):
            total = f32(total + v)
            count += 1
    return f32(total / f32(count)) if count else f32(0.0)


@pytest.mark.parametrize(
    "values",
    [
        [1.0, NAN, 3.0, INF],
        [0.1, 0.2, 0.7, NAN, 1e-3, -INF, 0.3],
        [1e7, 1.0, 1.0, 1.0, NAN],  # the float32 sum loses the ones
        [-0.0, NAN],  # sum starts from -0.0
    ],
)
def test_clean_nan_inf_mean_matches_reference(values):
    (cleaned,) = DataQualityAnalyzer().clean_nan_inf_mean([values])
    mean = ref_finite_mean(values)
    for v, c in zip(values, cleaned):
        expected = mean if not math.isfinite(v) else f32(v)
        assert bits(c) == bits(expected)


def test_clean_nan_inf_mean_examples():
    dqa = DataQualityAnalyzer()
    assert dqa.clean_nan_inf_mean([[1, NAN, 3, INF]]) == [[1.0, 2.0, 3.0, 2.0]]
    cleaned = dqa.clean_nan_inf_mean([[NAN, INF, -INF], [], [2.0], [1.0, NAN, 2.0, 3.0]])
    assert cleaned == [[0.0, 0.0, 0.0], [], [2.0], [1.0, 2.0, 2.0, 3.0]]
    assert math.copysign(1.0, cleaned[0][0]) == 1.0


def test_clean_nan_inf_mean_when_the_float32_sum_overflows():
    # the mean of finite values is finite: cleaning never writes an infinity
    big = float(f32(3e38))
    (cleaned,) = DataQualityAnalyzer().clean_nan_inf_mean([[big, big, NAN, INF]])
    assert cleaned == [big, big, big, big]
    (cleaned,) = DataQualityAnalyzer().clean_nan_inf_mean([[big, big, -big, NAN]])
    assert math.isfinite(cleaned[3])
    assert bits(cleaned[3]) == bits(f32((big + big - big) / 3))


# ----------------------------------------------------------------------------
# Missing values


@pytest.mark.parametrize(
    "data, expected",
    [
        ([], (False, 0, 0, 0, [], [])),
        ([[1.0, 2.0], [3.0, 4.0]], (False, 0, 2, 2, [], [])),
        ([[1.0, NAN, 3.0], [NAN, 2.0, 3.0], [1.0, 1.0, 1.0]], (True, 2, 1, 1, [0, 1], [0, 1])),
        ([[NAN, NAN], [NAN, 1.0]], (True, 3, 0, 0, [0, 1], [0, 1])),
        # infinities are not missing
        ([[INF, -INF]], (False, 0, 2, 1, [], [])),
        # a shorter feature only speaks for its own rows
        ([[1.0, 2.0, 3.0], [NAN]], (True, 1, 2, 1, [1], [0])),
        # NaN past feature 0's length: counted, but it has no row
        ([[1.0, 2.0], [1.0, 2.0, NAN, NAN]], (True, 2, 2, 1, [1], [])),
        ([[], [NAN]], (True, 1, 0, 1, [1], [])),
    ],
)
def test_analyze_missing(data, expected):
    assert DataQualityAnalyzer().analyze_missing(data) == expected


# ----------------------------------------------------------------------------
# Full report


def test_full_report_of_misaligned_table_with_nan_and_inf():
    data = [
        [1, 2, 3, 4],  # unique_id
        [5, 5, 5, 5],  # constant
        [1, NAN, 1, 2],  # categorical, row 1 missing
        [INF, -INF, 0, NAN],  # constant, row 3 missing
        [0, 1, 0, 1, NAN],  # longer: misaligned, its NaN has no row
    ]
    expected = (
        "=== Data Quality Report ===\n"
        "Shape: 5 features \u00d7 4 samples\n"
        "\n"
        "ALIGNMENT: MISALIGNED!\n"
        "\n"
        "NaN/Inf Analysis:\n"
        "  NaN count: 3\n"
        "  Inf count: 1 (+) 1 (-)\n"
        "\n"
        "Missing Values:\n"
        "  Total missing: 3\n"
        "  Complete rows: 2/4\n"
        "  Complete features: 2/5\n"
        "\n"
        "Entropy Analysis:\n"
        "  Features to DROP: [1, 3]\n"
        "  ID columns: [0]\n"
        "  Categorical: [2, 4]\n"
    )
    assert DataQualityAnalyzer().full_report(data) == expected


def test_full_report_of_empty_table():
    assert DataQualityAnalyzer().full_report([]) == (
        "=== Data Quality Report ===\n"
        "Shape: 0 features \u00d7 0 samples\n"
        "\n"
        "ALIGNMENT: OK\n"
        "\n"
        "NaN/Inf Analysis:\n"
        "  NaN count: 0\n"
        "  Inf count: 0 (+) 0 (-)\n"
        "\n"
        "Missing Values:\n"
        "  Total missing: 0\n"
        "  Complete rows: 0/0\n"
        "  Complete features: 0/0\n"
        "\n"
        "Entropy Analysis:\n"
        "  Features to DROP: []\n"
        "  ID columns: []\n"
        "  Categorical: []\n"
    )


def test_full_report_uses_the_thresholds():
    dqa = DataQualityAnalyzer(low_entropy_threshold=0.2, high_cardinality_ratio=0.85, categorical_max=3)
    report = dqa.full_report(MIXED)
    assert "Shape: 6 features \u00d7 10 samples\n\nALIGNMENT: MISALIGNED!\n" in report
    assert report.endswith(
        "  Total missing: 1\n"
        "  Complete rows: 9/10\n"
        "  Complete features: 5/6\n"
        "\n"
        "Entropy Analysis:\n"
        "  Features to DROP: [1, 3, 4]\n"
        "  ID columns: [0, 5]\n"
        "  Categorical: [2]\n"
    )


# ----------------------------------------------------------------------------
# Arguments


def test_sequences_of_any_kind_are_accepted():
    dqa = DataQualityAnalyzer()
    assert dqa.analyze_nan_inf(((1.0, NAN), range(2))) == (4, 1, 0, 0)
    assert dqa.check_alignment(data=[np.array([1.0, 2.0], dtype=np.float32), [1, 2]]) == 2


@pytest.mark.parametrize("length", [0, 1, 2**62, 2**63 - 1])
def test_lying_lengths_size_nothing(length):
    # A reported length only sizes the first reservation (capped); the
    # items come from iterating, so the result is that of the real contents.
    dqa = DataQualityAnalyzer()
    data = LyingLength([LyingLength([1.0, 2.0], length), [NAN, 3.0]], length)
    assert dqa.analyze_nan_inf(data) == (4, 1, 0, 0)
    assert dqa.clean_nan_inf_mean(data) == [[1.0, 2.0], [3.0, 3.0]]


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda d: d.analyze_entropy("abc"), TypeError, "argument 'data': "),
        (lambda d: d.full_report(["abc"]), TypeError, "argument 'data': "),
        (lambda d: d.analyze_missing([[1.0, "x"]]), TypeError, "argument 'data': "),
        (lambda d: d.analyze_missing(5), TypeError, "argument 'data': "),
        (lambda d: d.clean_nan_inf([[1.0]], None, 0), TypeError, "argument 'nan_replace': "),
        (lambda d: d.clean_nan_inf([[1.0]], 0, "x"), TypeError, "argument 'inf_replace': "),
        (lambda d: DataQualityAnalyzer(categorical_max=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda d: DataQualityAnalyzer(categorical_max=1.5), TypeError, "argument 'categorical_max': "),
        (lambda d: DataQualityAnalyzer(low_entropy_threshold=None), TypeError, "argument 'low_entropy_threshold': "),
    ],
)
def test_argument_errors(call, exc, start):
    with pytest.raises(exc) as info:
        call(DataQualityAnalyzer())
    assert str(info.value).startswith(start)


def test_keyword_arguments_and_thresholds_as_ints():
    dqa = DataQualityAnalyzer(low_entropy_threshold=0, high_cardinality_ratio=1, categorical_max=True)
    (report,) = dqa.analyze_entropy(data=[BALANCED_2000])
    assert report[4] == "normal"
    assert dqa.clean_nan_inf(data=[[NAN]], inf_replace=1, nan_replace=2) == [[2.0]]


def test_analyzer_is_reusable_and_keeps_nothing():
    dqa = DataQualityAnalyzer()
    first = dqa.analyze_entropy([BALANCED_100, ONE_IN_HUNDRED])
    dqa.analyze_entropy([[1.0] * 10])
    assert dqa.analyze_entropy([BALANCED_100, ONE_IN_HUNDRED]) == first


# ----------------------------------------------------------------------------
# Worker pool: thread count and memory exhaustion (fresh interpreters, since
# the pool's size is decided on first use)


def _run_python(code, threads):
    done = run_python(code, env={"TARVEN_CPU_THREADS": str(threads)}, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_results_do_not_depend_on_the_thread_count():
    code = (
        "import json, random, tarven_cpu\n"
        "rng = random.Random(7)\n"
        "table = [[float(rng.randrange(1 + f % 9)) * 0.5 for _ in range(200 + f)] for f in range(64)]\n"
        "dqa = tarven_cpu.DataQualityAnalyzer()\n"
        "print(json.dumps([dqa.analyze_entropy(table), dqa.full_report(table)]))\n"
    )
    outputs = {threads: _run_python(code, threads) for threads in (1, 3, 8)}
    assert outputs[1] == outputs[3] == outputs[8]
    assert len(json.loads(outputs[1])[0]) == 64


@pytest.mark.address_space_limit
def test_memory_exhaustion_in_the_pool_raises_memory_error():
    code = (
        "import resource, numpy as np, tarven_cpu\n"
        "dqa = tarven_cpu.DataQualityAnalyzer()\n"
        "dqa.analyze_entropy([[1.0, 2.0], [3.0]])\n"
        "col = np.arange(20_000_000, dtype=np.float32)\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + 300 * 2**20, resource.RLIM_INFINITY))\n"
        "try:\n"
        "    dqa.analyze_entropy([col, col, col])\n"
        "    print('no error')\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        "print(dqa.analyze_entropy([[1.0, 2.0, 2.0]])[0][2])\n"
    )
    assert _run_python(code, 2).split() == ["MemoryError", "2"]
