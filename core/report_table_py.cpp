// NativeReportTable: the row store and its registration.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/conversions_py.hpp"
#include "core/register_py.hpp"
#include "core/report_table_py.hpp"

// Methods of the table refuse an instance made by __new__ alone.
TARVEN_CHECKED_INSTANCE_CASTER(tarven::NativeReportTable)

namespace py = pybind11;

namespace tarven {

void NativeReportTable::append(ReportRow row) {
    if (row.metric_values.size() != row.metric_names.size()) {
        throw std::invalid_argument("metric_names and metric_values length mismatch");
    }
    if (row.secondary_metric_values.size() != row.secondary_metric_names.size()) {
        throw std::invalid_argument("secondary metric names and values length mismatch");
    }
    rows_.push_back(std::move(row));
}

const ReportRow& NativeReportTable::row_at(std::size_t index) const {
    // std::out_of_range reaches Python as IndexError carrying this (empty) text.
    if (index >= rows_.size()) throw std::out_of_range("");
    return rows_[index];
}

pybind11::object NativeReportTable::take_params(std::size_t index) noexcept {
    return std::exchange(rows_[index].params, pybind11::none());
}

}  // namespace tarven

namespace tarven::registration {

namespace {

using Strings = std::vector<std::string>;
using Reals = std::vector<real_t>;

// Accessor returning a copy of one field of row `index`. The copy is taken
// before any Python object is built, so a table that grows while the result
// is being converted (a finalizer run by the garbage collector may append)
// never leaves the conversion reading a moved row.
template <typename Field>
auto field_copy(Field ReportRow::* field) {
    return [field](const NativeReportTable& t, Index index) -> Field { return t.row_at(index).*field; };
}

// The table of an instance, or null while its __init__ has not run (an
// instance made by __new__ alone holds no table yet).
NativeReportTable* constructed_table(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    const auto v_h = inst->get_value_and_holder();
    return v_h.holder_constructed() ? v_h.value_ptr<NativeReportTable>() : nullptr;
}

// The rows hold Python objects (params) that may refer back to the table, so
// the table takes part in cyclic garbage collection: it reports those
// objects to the collector and drops them when the collector breaks a cycle.
int traverse_table(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // an instance of a heap type refers to its type
    if (const NativeReportTable* table = constructed_table(self)) {
        return table->visit_params([&](const py::object& params) {
            Py_VISIT(params.ptr());
            return 0;
        });
    }
    return 0;
}

int clear_table(PyObject* self) {
    if (NativeReportTable* table = constructed_table(self)) {
        // Rows appended by code that a release runs are left to a later
        // collection.
        const std::size_t n_rows = table->size();
        for (std::size_t i = 0; i < n_rows; ++i) {
            py::object released = table->take_params(i);
        }
    }
    return 0;
}

void enable_garbage_collection(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse_table;
    type->tp_clear = clear_table;
}

}  // namespace

void register_report_table(py::module_& m) {
    py::class_<NativeReportTable>(m, "NativeReportTable", py::custom_type_setup(enable_garbage_collection))
        .def(py::init<>())
        .def("__len__", &NativeReportTable::size)
        .def(
            "append",
            [](NativeReportTable& t, std::vector<std::int64_t> combo, Strings feature_names, Strings metric_names,
               Reals metric_values, Strings secondary_metric_names, Reals secondary_metric_values, std::string family,
               std::string expression, py::object params, std::string candidate_id) {
                t.append(ReportRow{std::move(combo), std::move(feature_names), std::move(metric_names),
                                   std::move(metric_values), std::move(secondary_metric_names),
                                   std::move(secondary_metric_values), std::move(family), std::move(expression),
                                   std::move(params), std::move(candidate_id)});
            },
            py::arg("combo"), py::arg("feature_names"), py::arg("metric_names"), py::arg("metric_values"),
            py::arg("secondary_metric_names"), py::arg("secondary_metric_values"), py::arg("family"),
            py::arg("expression"), py::arg("params"), py::arg("candidate_id"))
        .def("combo", field_copy(&ReportRow::combo), py::arg(), py::pos_only())
        .def("feature_names", field_copy(&ReportRow::feature_names), py::arg(), py::pos_only())
        .def("metric_names", field_copy(&ReportRow::metric_names), py::arg(), py::pos_only())
        .def("metric_values", field_copy(&ReportRow::metric_values), py::arg(), py::pos_only())
        .def("secondary_metric_names", field_copy(&ReportRow::secondary_metric_names), py::arg(), py::pos_only())
        .def("secondary_metric_values", field_copy(&ReportRow::secondary_metric_values), py::arg(), py::pos_only())
        .def("family", field_copy(&ReportRow::family), py::arg(), py::pos_only())
        .def("expression", field_copy(&ReportRow::expression), py::arg(), py::pos_only())
        .def("params", field_copy(&ReportRow::params), py::arg(), py::pos_only())
        .def("candidate_id", field_copy(&ReportRow::candidate_id), py::arg(), py::pos_only());
}

}  // namespace tarven::registration
