// Python side of scoring: argument checks in a fixed order, then the numeric
// work with the interpreter lock released, then the conversion of results.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "core/bindings.hpp"
#include "core/buffers.hpp"
#include "core/buffers_py.hpp"
#include "core/combos.hpp"
#include "core/scoring/dispatch.hpp"
#include "core/scoring/driver.hpp"
#include "core/scoring/metric_ids.hpp"

namespace py = pybind11;

namespace tarven::bindings {
namespace {

using FloatList = py::typing::List<float>;
using FloatRows = py::typing::List<FloatList>;

// Each float32 widened exactly to a Python float.
FloatList float_list(const real_t* values, std::size_t n) {
    FloatList list(n);
    for (std::size_t k = 0; k < n; ++k) list[k] = py::float_(static_cast<double>(values[k]));
    return list;
}

FloatRows score_combos_buffer(const Matrix& X, const Vector& y, const py::sequence& combos,
                             const py::object& metric_ids, int mi_bins) {
    if (y.values.size() != X.n_samples) {
        throw std::invalid_argument("X and y must have the same number of samples");
    }
    const std::vector<Combo> parsed = parse_combos(combos, X.n_features);
    const std::vector<scoring::MetricId> ids = scoring::parse_metric_ids(metric_ids);
    // The environment is read here, under the interpreter lock, rather than by
    // the workers: a Python thread may change os.environ while they run, and
    // reading the environment concurrently with such a change is unsafe.
    const scoring::DispatchTarget dispatch = scoring::resolve_dispatch_target();
    std::vector<real_t> flat;
    {
        py::gil_scoped_release release;
        flat = scoring::score_combos(X, y.values.data(), parsed, ids, mi_bins, dispatch);
    }
    FloatRows rows(parsed.size());
    for (std::size_t c = 0; c < parsed.size(); ++c) rows[c] = float_list(flat.data() + c * ids.size(), ids.size());
    return rows;
}

FloatRows interaction_matrix(const py::sequence& X, const py::sequence& combos) {
    const Matrix matrix = matrix_from_rows(X);
    const std::vector<Combo> parsed = parse_combos(combos, matrix.n_features);
    std::vector<std::vector<real_t>> vectors;
    {
        py::gil_scoped_release release;
        vectors = scoring::interaction_vectors(matrix, parsed);
    }
    FloatRows result(vectors.size());
    for (std::size_t c = 0; c < vectors.size(); ++c) {
        result[c] = float_list(vectors[c].data(), vectors[c].size());
    }
    return result;
}

}  // namespace

void register_scoring(py::module_& m) {
    m.def("interaction_matrix", &interaction_matrix, py::arg("X"), py::arg("combos"));
    m.def("score_combos_buffer", &score_combos_buffer, py::arg("X"), py::arg("y"), py::arg("combos"),
          py::arg("metric_ids") = py::none(), py::arg("mi_bins") = 96,
          "Compute metrics directly from TARVEN native fp32 buffers.");
    m.def(
        "cpu_dispatch_target",
        [] { return std::string(scoring::dispatch_target_name(scoring::resolve_dispatch_target())); },
        "Runtime CPU SIMD dispatch target.");
    m.def("available_cpu_dispatch_targets", &scoring::available_dispatch_targets,
          "CPU SIMD dispatch targets available on this host.");
    m.def(
        "precision_name", [] { return std::string("float32"); },
        "Precision of the native core's real_t.");
}

}  // namespace tarven::bindings
