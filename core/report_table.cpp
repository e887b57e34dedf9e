/*
 * Stores rows whose name and value lists pair up, gives bounds-checked references to them, and
 * lets a row's params be taken out without removing the row.
 */
#include "core/report_table.hpp"

#include <stdexcept>
#include <utility>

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

// The reference holds only until the next append, which may reallocate rows_.
const ReportRow& NativeReportTable::row_at(std::size_t index) const {
    // std::out_of_range reaches Python as IndexError carrying this (empty) text.
    if (index >= rows_.size()) throw std::out_of_range("");
    return rows_[index];
}

pybind11::object NativeReportTable::take_params(std::size_t index) noexcept {
    // A second call for the same row returns None.
    return std::exchange(rows_[index].params, pybind11::none());
}

}  // namespace tarven
