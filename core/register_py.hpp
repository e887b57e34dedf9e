// Registration steps of the module body, called in binding-table order. Each
// is defined in the <role>_py.cpp file of its role.
#pragma once

#include <pybind11/pybind11.h>

namespace tarven::registration {

void register_buffers(pybind11::module_& m);       // NativeVectorBuffer, NativeMatrixBuffer
void register_report_table(pybind11::module_& m);  // NativeReportTable
void register_metric_ids(pybind11::module_& m);    // MetricId and its exported members
void register_pack_combos(pybind11::module_& m);   // pack_combos
void register_scoring(pybind11::module_& m);       // interaction_matrix, score_combos_buffer, dispatch queries
#ifdef TARVEN_TEST_HOOKS
void register_test_hooks(pybind11::module_& m);  // _set_worker_fault (test builds only)
#endif

}  // namespace tarven::registration
