// Metric identifiers: the column a score fills and the metric that fills it.
#pragma once

#include <cstdint>

namespace tarven::scoring {

enum class MetricId : std::int32_t { Pearson = 0, Spearman = 1, MutualInfo = 2, R2 = 3 };

}  // namespace tarven::scoring
