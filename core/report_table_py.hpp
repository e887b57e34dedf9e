// Append-only store of scored candidates, one row per candidate. Each row
// holds the candidate's params as a Python object, so the table lives on the
// Python side of the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/buffers.hpp"

namespace tarven {

struct ReportRow {
    std::vector<std::int64_t> combo;
    std::vector<std::string> feature_names;
    std::vector<std::string> metric_names;
    std::vector<real_t> metric_values;
    std::vector<std::string> secondary_metric_names;
    std::vector<real_t> secondary_metric_values;
    std::string family;
    std::string expression;
    pybind11::object params;  // kept alive by the row, released with the table
    std::string candidate_id;
};

class NativeReportTable {
public:
    std::size_t size() const { return rows_.size(); }

    // Checks the metric name/value pairs, then stores the row. Raises
    // ValueError "metric_names and metric_values length mismatch" or
    // "secondary metric names and values length mismatch"; nothing is stored
    // when it raises.
    void append(ReportRow row);

    // The row at `index`; an index past the end raises an empty IndexError.
    const ReportRow& row_at(std::size_t index) const;

    // Calls visit(params) for the params object of every row, in row order,
    // and stops at the first non-zero result, which it returns: the shape of
    // the garbage collector's traversal.
    template <typename Visit>
    int visit_params(Visit&& visit) const {
        for (const ReportRow& row : rows_) {
            if (const int result = visit(row.params)) return result;
        }
        return 0;
    }

    // Replaces the params object of row `index` (which must exist) with None
    // and hands the former object to the caller: releasing it may run any
    // Python code, which then meets a consistent table.
    pybind11::object take_params(std::size_t index) noexcept;

private:
    std::vector<ReportRow> rows_;
};

}  // namespace tarven
