"""A numpy array argument reads with the values and the errors of its
tolist(), whatever its element type: every array-taking argument of
tarven_cpu against arrays of every kind of element (bool and complex among
them, which once read otherwise) and of several numbers of dimensions."""

import pytest
from common_helpers import NUMPY_SAMPLES, array_outcome

import tarven_cpu

KINDS, FEATURES, OPS, TYPES = [0, 1, 0], [[0, 1], [1, 2], [0, 2]], [[0, 0], [1, 1], [0, 1]], [[0], [1], [0]]


def fitted():
    encoder = tarven_cpu.OTSEncoder(n_permutations=2)
    encoder.fit_transform([0, 1, 2, 1], [1.0, 0.0, 0.5, 1.0])
    return encoder


# The other arguments have three entries: an array of another length gets
# the same length error as its tolist().
ARRAY_ARGUMENTS = {
    "OTSEncoder.fit_transform categories": lambda a: tarven_cpu.OTSEncoder(n_permutations=2).fit_transform(
        a, [0.25, 1.0, 0.5]
    ),
    "OTSEncoder.fit_transform targets": lambda a: tarven_cpu.OTSEncoder(n_permutations=2).fit_transform(KINDS, a),
    "OTSEncoder.transform categories": lambda a: fitted().transform(a),
    "CacheAwareScheduler ops": lambda a: tarven_cpu.CacheAwareScheduler(3, 2, a).generate_flat_batches(),
    "CacheAwareScheduler interaction_types": lambda a: tarven_cpu.CacheAwareScheduler(
        3, 2, [0, 1], a
    ).generate_batches(),
    "BatchScheduler.create_batches candidate_kinds": lambda a: tarven_cpu.BatchScheduler(2).create_batches(
        a, FEATURES, OPS, TYPES
    ),
    "BatchScheduler.create_batches feature_sets": lambda a: tarven_cpu.BatchScheduler(2).create_batches(
        KINDS, a, OPS, TYPES
    ),
    "BatchScheduler.create_batches ts_params": lambda a: tarven_cpu.BatchScheduler(2).create_batches(
        KINDS, FEATURES, OPS, TYPES, a
    ),
    "BatchScheduler.create_batches a feature set": lambda a: tarven_cpu.BatchScheduler(2).create_batches(
        KINDS, [a, [0, 1], [1, 2]], OPS, TYPES
    ),
    "BatchScheduler.order_equations feature_sets": lambda a: tarven_cpu.BatchScheduler(2).order_equations(a),
    "BatchScheduler.order_equations template_ids": lambda a: tarven_cpu.BatchScheduler(2).order_equations(FEATURES, a),
    "BatchScheduler.create_template_batches template_ids": lambda a: tarven_cpu.BatchScheduler(
        2
    ).create_template_batches(FEATURES, a),
    "DataQualityAnalyzer data": lambda a: tarven_cpu.DataQualityAnalyzer().full_report(a),
    "DataQualityAnalyzer a feature": lambda a: tarven_cpu.DataQualityAnalyzer().analyze_nan_inf([a, a]),
    "DataQualityAnalyzer.clean_nan_inf data": lambda a: tarven_cpu.DataQualityAnalyzer().clean_nan_inf(a, 0.0, 9.0),
}


@pytest.mark.parametrize("sample", NUMPY_SAMPLES)
@pytest.mark.parametrize("argument", ARRAY_ARGUMENTS)
def test_an_array_reads_as_its_tolist(argument, sample):
    call, array = ARRAY_ARGUMENTS[argument], NUMPY_SAMPLES[sample]
    assert array_outcome(call, array) == array_outcome(call, array.tolist())
