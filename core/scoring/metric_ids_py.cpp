// Python side of metric identifiers: the MetricId enumeration of the module
// and the parsing of metric id lists.
#include "core/scoring/metric_ids_py.hpp"

#include <stdexcept>
#include <string>

#include "core/array_view_py.hpp"
#include "core/buffers.hpp"
#include "core/register_py.hpp"

namespace py = pybind11;

namespace tarven::scoring {
namespace {

MetricId metric_from_int(const py::handle& item) {
    // Out of the 32-bit range: pybind11's cast failure.
    const auto value = py::cast<std::int32_t>(item);
    if (static_cast<std::uint32_t>(value) >= kMetrics.size()) {
        throw std::invalid_argument("metric id must be in [0, " + std::to_string(kMetrics.size() - 1) + "]");
    }
    return kMetrics[static_cast<std::size_t>(value)].id;
}

MetricId metric_from_name(const py::handle& item) {
    std::string name = py::cast<std::string>(item);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const MetricInfo& metric : kMetrics) {
        if (name == metric.name) return metric.id;
    }
    throw std::invalid_argument("unknown metric name: " + name);
}

}  // namespace

std::vector<MetricId> parse_metric_ids(const py::handle& metric_ids) {
    if (metric_ids.is_none()) {
        std::vector<MetricId> all;
        for (const MetricInfo& metric : kMetrics) all.push_back(metric.id);
        return all;
    }
    // Checked conversion: TypeError for anything that is not a sequence. A
    // numpy array reads as its tolist() (numpy integers are no int here).
    const py::sequence items = listed_if_array(py::sequence(py::reinterpret_borrow<py::object>(metric_ids)));
    const std::size_t count = items.size();
    std::vector<MetricId> ids;
    ids.reserve(upfront_reservation(count));  // a __len__ may lie
    for (std::size_t i = 0; i < count; ++i) {
        const py::object item = items[i];
        if (PyLong_Check(item.ptr())) {
            ids.push_back(metric_from_int(item));
        } else if (PyUnicode_Check(item.ptr())) {
            ids.push_back(metric_from_name(item));
        } else {
            throw std::invalid_argument("metric id must be an int or str");
        }
    }
    return ids;
}

}  // namespace tarven::scoring

void tarven::registration::register_metric_ids(py::module_& m) {
    using tarven::scoring::MetricId;
    using tarven::scoring::MetricInfo;
    py::enum_<MetricId> metric_id(m, "MetricId");
    for (const MetricInfo& metric : tarven::scoring::kMetrics) metric_id.value(metric.member, metric.id);
    metric_id.export_values();
    // pybind11 lists the members in the docstring through a getter stored in
    // the class, which reads its argument as a type object: called directly
    // with anything else (MetricId.__dict__["__doc__"].fget(MetricId.R2)) it
    // would read memory that is no type. The members are fixed by now, so the
    // text is stored once in its place (in the class's own dictionary, since
    // pybind11's metaclass would pass an assignment to the getter's setter).
    const py::str doc = metric_id.attr("__doc__");
    auto* type = reinterpret_cast<PyTypeObject*>(metric_id.ptr());
    if (PyDict_SetItemString(type->tp_dict, "__doc__", doc.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
}
