// Scoring of feature combinations against a target, spread over an OpenMP team.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/buffers.hpp"
#include "core/combos.hpp"
#include "core/scoring/dispatch.hpp"
#include "core/scoring/metric_ids.hpp"

namespace tarven::scoring {

// Fills v (resized to X.n_samples) with the interaction vector of `combo`:
// the raw column for one feature, otherwise the product of the centered
// columns in the combination's order, starting from 1.
void build_interaction(const Matrix& X, const std::vector<real_t>& means, const Combo& combo, std::vector<real_t>& v);

// Asked by the calling thread, between blocks of combinations, whether the
// call should stop (an interrupt is pending). It may not throw. When it says
// yes, every worker stops at its next block boundary.
struct StopCheck {
    bool (*should_stop)(void* context) = nullptr;
    void* context = nullptr;
};

// Scores every combination with every metric of `ids`, the moment sums of
// Pearson and R² in the form of `dispatch`. Returns the rows back to back:
// row c holds ids.size() scores starting at c * ids.size(), or nothing when
// `stop` ended the call early. y has X.n_samples values. Pure computation;
// throws std::bad_alloc when memory runs out. What a worker throws is
// rethrown on the calling thread once the team is done (the first exception,
// when several workers throw).
std::optional<std::vector<real_t>> score_combos(const Matrix& X, const real_t* y, const std::vector<Combo>& combos,
                                                const std::vector<MetricId>& ids, int mi_bins, DispatchTarget dispatch,
                                                StopCheck stop = {});

// The interaction vectors of all combinations, in order, on the calling thread.
std::vector<std::vector<real_t>> interaction_vectors(const Matrix& X, const std::vector<Combo>& combos);

}  // namespace tarven::scoring
