// Metric identifiers: the column a score fills and the metric that fills it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarven::scoring {

enum class MetricId : std::int32_t { Pearson = 0, Spearman = 1, MutualInfo = 2, R2 = 3 };

// Every metric once, in id order: the names by which the `metric_ids`
// argument and the module's MetricId enumeration know it. Parsing, the
// default list and the enumeration all read this table.
struct MetricInfo {
    MetricId id;
    const char* name;    // in `metric_ids` (lower case)
    const char* member;  // of the module's MetricId enumeration
};

inline constexpr std::array<MetricInfo, 4> kMetrics{{
    {MetricId::Pearson, "pearson", "Pearson"},
    {MetricId::Spearman, "spearman", "Spearman"},
    {MetricId::MutualInfo, "mutual_info", "MutualInfo"},
    {MetricId::R2, "r2", "R2"},
}};

constexpr bool metrics_in_id_order() {
    for (std::size_t i = 0; i < kMetrics.size(); ++i) {
        if (static_cast<std::size_t>(kMetrics[i].id) != i) return false;
    }
    return true;
}
static_assert(metrics_in_id_order(), "kMetrics lists the ids 0, 1, 2, ... in order");

}  // namespace tarven::scoring
