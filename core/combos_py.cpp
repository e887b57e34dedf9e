// Python side of combinations: parsing for scoring, packing, and the
// registration of pack_combos.
#include "core/combos_py.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "core/array_view_py.hpp"
#include "core/buffers.hpp"
#include "core/conversions_py.hpp"
#include "core/exception_state.hpp"
#include "core/register_py.hpp"

namespace py = pybind11;

namespace tarven {

namespace {

// Calls f with each of the `n_entries` entries of one combination, in order:
// a numeric numpy array through the buffer protocol, anything else item by
// item (any other numpy array as its tolist(), whose length is the array's).
template <typename F>
void for_each_entry(const py::sequence& given, std::size_t n_entries, F&& f) {
    if (auto array = NumericArrayView::of(given, 1)) return array->for_each_index(f);
    const py::sequence entries = listed_if_array(given);
    for (std::size_t i = 0; i < n_entries; ++i) f(whole_number_item<std::int64_t>(entries[i]));
}

// The batch of combinations to read row by row: a two-dimensional numpy
// array as it is (each row is then a one-dimensional array), any other numpy
// array as its tolist().
py::sequence combination_rows(const py::sequence& combos) {
    return numpy_array_dimensions(combos) == 2 ? combos : listed_if_array(combos);
}

}  // namespace

std::vector<Combo> parse_combos(const py::sequence& given, std::size_t n_features) {
    const py::sequence combos = combination_rows(given);
    const std::size_t n_combos = combos.size();
    std::vector<Combo> out;
    out.reserve(upfront_reservation(n_combos));
    for (std::size_t k = 0; k < n_combos; ++k) {
        const py::sequence entries = sequence_item(combos, k);
        const std::size_t n_entries = entries.size();
        if (n_entries == 0) throw std::invalid_argument("combination entries must be non-empty");
        Combo combo;
        combo.reserve(upfront_reservation(n_entries));
        for_each_entry(entries, n_entries, [&](std::int64_t index) {
            if (index < 0 || static_cast<std::uint64_t>(index) >= n_features) {
                throw std::invalid_argument("combo index out of feature bounds");
            }
            combo.push_back(static_cast<std::size_t>(index));
        });
        out.push_back(std::move(combo));
    }
    return out;
}

py::tuple pack_combos(const py::sequence& given) {
    prepare_exception_state();
    const py::sequence combos = combination_rows(given);
    std::vector<std::int64_t> flat;
    std::vector<std::int64_t> offsets{0};
    const std::size_t n_combos = combos.size();
    for (std::size_t k = 0; k < n_combos; ++k) {
        const py::sequence entries = sequence_item(combos, k);
        const std::size_t n_entries = entries.size();
        for_each_entry(entries, n_entries, [&](std::int64_t index) { flat.push_back(index); });
        offsets.push_back(static_cast<std::int64_t>(flat.size()));
    }
    py::object flat_list = py::cast(flat);
    py::object offsets_list = py::cast(offsets);
    return py::make_tuple(std::move(flat_list), std::move(offsets_list));
}

}  // namespace tarven

namespace tarven::registration {

void register_pack_combos(py::module_& m) {
    m.def("pack_combos", &tarven::pack_combos, py::arg(), py::pos_only(),
          "Pack combos into flat native index and offset lists.");
}

}  // namespace tarven::registration
