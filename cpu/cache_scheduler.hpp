// Cache-aware enumeration of feature interactions: every candidate interaction
// of a feature set, cut into windows whose interactions touch only the few
// feature columns of the window's working set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarven::cpu {

// A whole plan in compact form. Windows follow one another; window w owns
//   window_features[window_feature_end[w-1] .. window_feature_end[w])
// and the interactions interaction_end[w-1] .. interaction_end[w] (0 for w = 0).
// Interaction m owns `arity` entries of `features` and `ops` starting at m*arity
// and `arity - 1` entries of `interact_types` starting at m*(arity - 1).
struct CachePlan {
    std::size_t arity = 2;
    std::vector<std::uint32_t> window_features;
    std::vector<std::size_t> window_feature_end;
    std::vector<std::uint32_t> features;
    std::vector<std::uint32_t> ops;
    std::vector<std::uint32_t> interact_types;
    std::vector<std::size_t> interaction_end;

    std::size_t window_count() const { return interaction_end.size(); }
    std::size_t window_feature_begin(std::size_t w) const { return w == 0 ? 0 : window_feature_end[w - 1]; }
    std::size_t interaction_begin(std::size_t w) const { return w == 0 ? 0 : interaction_end[w - 1]; }
};

// Memory a caller needs on top of the native plan to hand it on (for example
// as Python objects); counted into the up-front size check of plan().
struct PlanResultCost {
    std::uint64_t per_interaction = 0;
    std::uint64_t per_window = 0;
    std::uint64_t per_window_feature = 0;
};

class CacheAwareScheduler {
public:
    // window_size is stored as min(window_size, n_features); arity is clamped
    // into [2, 5]; ops and interaction_types are kept as given.
    CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size, std::vector<std::uint32_t> ops,
                        std::vector<std::uint32_t> interaction_types, std::uint64_t arity);

    // The whole plan, computed afresh on every call: the pair plan for arity 2,
    // the greedy window plan for arities 3 to 5. A plan that cannot be held in
    // memory together with `result_cost` (more than the machine's RAM and swap)
    // throws std::bad_alloc before any large allocation is attempted.
    CachePlan plan(const PlanResultCost& result_cost = {}) const;

    // The pair plan walked without being stored, for callers that turn it
    // into other objects as they go (arity 2 only). Before anything is
    // walked, a plan whose `result_cost` exceeds the machine's RAM and swap
    // throws std::bad_alloc; otherwise the result is the number of windows.
    std::uint64_t check_pair_walk(const PlanResultCost& result_cost) const;
    // Calls window(anchor, begin, end) for every window of the pair plan in
    // order: the window holds [anchor, begin, ..., end - 1], and its
    // interactions are, for each partner j in order, every op_a in ops, op_b
    // in ops and type in interaction_types (innermost) applied to (anchor, j).
    template <class Window>
    void walk_pair_windows(Window&& window) const;

    // |ops|^2 * |interaction_types| * n_features * (n_features - 1) / 2: the
    // size of the pair plan, whatever the arity. Empty when the exact value
    // does not fit in 64 bits.
    std::optional<std::uint64_t> total_interactions() const;

    std::uint64_t n_features() const { return n_features_; }
    std::uint64_t window_size() const { return window_size_; }
    std::uint64_t arity() const { return arity_; }
    const std::vector<std::uint32_t>& ops() const { return ops_; }
    const std::vector<std::uint32_t>& interaction_types() const { return interaction_types_; }

private:
    void build_pair_plan(CachePlan& plan, const PlanResultCost& result_cost) const;
    void build_general_plan(CachePlan& plan, const PlanResultCost& result_cost) const;

    std::uint64_t n_features_;
    std::uint64_t window_size_;
    std::vector<std::uint32_t> ops_;
    std::vector<std::uint32_t> interaction_types_;
    std::uint64_t arity_;
};

template <class Window>
void CacheAwareScheduler::walk_pair_windows(Window&& window) const {
    const std::uint64_t n = n_features_;
    const std::uint64_t step = window_size_ > 1 ? window_size_ - 1 : 1;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        for (std::uint64_t start = i + 1; start < n;) {
            const std::uint64_t end = (n - start > step) ? start + step : n;
            window(i, start, end);
            start = end;
        }
    }
}

}  // namespace tarven::cpu
