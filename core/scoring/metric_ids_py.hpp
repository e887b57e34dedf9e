// Python side of metric identifiers: the `metric_ids` argument of scoring.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "core/conversions_py.hpp"
#include "core/scoring/metric_ids.hpp"

namespace tarven::scoring {

// None gives every id of kMetrics in order; otherwise every item of the
// sequence must be an id of kMetrics as an int or its name (ASCII
// case-insensitive): 0..3 or "pearson", "spearman", "mutual_info", "r2". Order and duplicates are kept. Raises
// std::invalid_argument for a bad item, pybind11's errors for conversions.
std::vector<MetricId> parse_metric_ids(const pybind11::handle& metric_ids);

}  // namespace tarven::scoring

// The members of MetricId are instances of a bound class like any other, and
// one made by __new__ alone holds no value: its methods refuse it as the
// buffer classes do. pybind11's own caster for enumerations would read the
// missing value instead, so it is switched off for MetricId.
namespace pybind11::detail {
template <>
struct type_caster_enum_type_enabled<tarven::scoring::MetricId> : std::false_type {};
}  // namespace pybind11::detail
TARVEN_CHECKED_INSTANCE_CASTER(tarven::scoring::MetricId)
