"""A numpy array argument reads with the values and the errors of its
tolist(), whatever its element type: every array-taking argument of
tarven_core against arrays of every kind of element (bool and complex among
them, which once read otherwise) and of several numbers of dimensions."""

import pytest
from common_helpers import NUMPY_SAMPLES, array_outcome

import tarven_core as tc

V, M = tc.NativeVectorBuffer, tc.NativeMatrixBuffer
X = M([[1.0, 2.0], [3.0, 5.0], [4.0, 4.0]])
Y = V([1.0, 2.0, 4.0])
ROWS = [[1.0, 2.0], [3.0, 5.0], [4.0, 4.0]]

ARRAY_ARGUMENTS = {
    "NativeVectorBuffer values": lambda a: V(a),
    "NativeMatrixBuffer rows": lambda a: M(a),
    "NativeMatrixBuffer row": lambda a: M([a]),
    "NativeVectorBuffer.select indices": lambda a: Y.select(a),
    "NativeMatrixBuffer.select_rows indices": lambda a: X.select_rows(a),
    "interaction_matrix X": lambda a: tc.interaction_matrix(a, [[0], [0, 1]]),
    "interaction_matrix combos": lambda a: tc.interaction_matrix(ROWS, a),
    "interaction_matrix combination": lambda a: tc.interaction_matrix(ROWS, [a]),
    "score_combos_buffer combos": lambda a: tc.score_combos_buffer(X, Y, a),
    "score_combos_buffer combination": lambda a: tc.score_combos_buffer(X, Y, [a], ["pearson"]),
    "score_combos_buffer metric_ids": lambda a: tc.score_combos_buffer(X, Y, [[0]], a),
    "pack_combos combos": lambda a: tc.pack_combos(a),
    "pack_combos combination": lambda a: tc.pack_combos([a, [1]]),
}


@pytest.mark.parametrize("sample", NUMPY_SAMPLES)
@pytest.mark.parametrize("argument", ARRAY_ARGUMENTS)
def test_an_array_reads_as_its_tolist(argument, sample):
    call, array = ARRAY_ARGUMENTS[argument], NUMPY_SAMPLES[sample]
    from_array = array_outcome(call, array)
    from_list = array_outcome(call, array.tolist())
    if array.ndim == 0:
        # Not a sequence of anything: refused at the signature or on reading
        # its length, with the same type of error (the binding library's
        # message names the argument given).
        assert from_array[0][:2] == from_list[0][:2] and from_array[0][0] == "error", (from_array, from_list)
    else:
        assert from_array == from_list
