#include "cpu/cache_scheduler.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/plan_memory.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace tarven::cpu {

namespace {

using namespace plan_memory;

// Number of elements to reserve for a vector of `elem_size`-byte items;
// throws std::bad_alloc when the array could not exist in the address space,
// so a hopeless plan fails before anything is allocated.
std::size_t checked_elements(u128 count, std::size_t elem_size) {
    const u128 limit = static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max()) / elem_size;
    if (count > limit) throw std::bad_alloc();
    return static_cast<std::size_t>(count);
}

// C(n, k) for small k, saturated at kCountCap.
u128 binomial(std::uint64_t n, std::uint64_t k) {
    if (n < k) return 0;
    u128 c = 1;
    for (std::uint64_t i = 0; i < k; ++i) {
        // c <= kCountCap and n - i < 2^64, so the product cannot overflow;
        // the division is exact since c * (n - i) is i + 1 consecutive numbers.
        c = c * (n - i) / (i + 1);
        if (c > kCountCap) return kCountCap;
    }
    return c;
}

}  // namespace

CacheAwareScheduler::CacheAwareScheduler(std::uint64_t n_features, std::uint64_t window_size,
                                         std::vector<std::uint32_t> ops, std::vector<std::uint32_t> interaction_types,
                                         std::uint64_t arity)
    : n_features_(n_features),
      window_size_(std::min(window_size, n_features)),
      ops_(std::move(ops)),
      interaction_types_(std::move(interaction_types)),
      arity_(std::clamp<std::uint64_t>(arity, 2, 5)) {}

std::optional<std::uint64_t> CacheAwareScheduler::total_interactions() const {
    if (n_features_ < 2) return std::uint64_t{0};
    // n (n - 1) is below 2^128, so the pair count is exact before the check.
    const u128 pairs = static_cast<u128>(n_features_) * (n_features_ - 1) / 2;
    const u128 n_ops = ops_.size();
    const u128 n_types = interaction_types_.size();
    u128 total = pairs;
    for (u128 factor : {n_ops, n_ops, n_types}) {
        if (total > kCountCap || factor > kCountCap) return std::nullopt;
        total *= factor;
    }
    if (total > kCountCap) return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

CachePlan CacheAwareScheduler::plan(const PlanResultCost& result_cost) const {
    CachePlan plan;
    plan.arity = static_cast<std::size_t>(arity_);
    if (arity_ == 2) {
        build_pair_plan(plan, result_cost);
    } else {
        build_general_plan(plan, result_cost);
    }
    return plan;
}

namespace {

// The sizes of a pair plan over n >= 2 features with windows of `step`
// partners: anchor i has m = n - 1 - i partners in ceil(m / step) windows;
// summed over m = 1 .. n - 1 with n - 1 = q * step + r.
struct PairPlanSize {
    u128 pairs, interactions, windows;
};

PairPlanSize pair_plan_size(std::uint64_t n, std::uint64_t step, u128 per_pair) {
    const u128 pairs = static_cast<u128>(n) * (n - 1) / 2;
    const u128 q = (n - 1) / step;
    const u128 r = (n - 1) % step;
    return PairPlanSize{pairs, sat_mul(pairs, per_pair), step * (q * (q + 1) / 2) + r * (q + 1)};
}

}  // namespace

std::uint64_t CacheAwareScheduler::check_pair_walk(const PlanResultCost& result_cost) const {
    const std::uint64_t n = n_features_;
    if (n < 2) return 0;
    const std::uint64_t step = window_size_ > 1 ? window_size_ - 1 : 1;
    const u128 per_pair = sat_mul(sat_mul(ops_.size(), ops_.size()), interaction_types_.size());
    const auto [pairs, interactions, windows] = pair_plan_size(n, step, per_pair);
    u128 bytes = sat_mul(interactions, result_cost.per_interaction);
    bytes = sat_add(bytes, sat_mul(windows, result_cost.per_window));
    bytes = sat_add(bytes, sat_mul(windows + pairs, result_cost.per_window_feature));
    // A window count beyond 64 bits could never be walked in any case.
    check_budget(sat_add(bytes, windows));
    return static_cast<std::uint64_t>(windows);
}

void CacheAwareScheduler::build_pair_plan(CachePlan& plan, const PlanResultCost& result_cost) const {
    const std::uint64_t n = n_features_;
    if (n < 2) return;
    const std::uint64_t step = window_size_ > 1 ? window_size_ - 1 : 1;

    // Exact sizes of the whole plan, so every array is allocated once and a
    // plan too large for memory is refused up front.
    const u128 per_pair = sat_mul(sat_mul(ops_.size(), ops_.size()), interaction_types_.size());
    const auto [pairs, interactions, windows] = pair_plan_size(n, step, per_pair);
    const u128 window_entries = windows + pairs;

    u128 bytes = sat_mul(interactions, sat_add(5 * sizeof(std::uint32_t), result_cost.per_interaction));
    bytes = sat_add(bytes, sat_mul(windows, sat_add(2 * sizeof(std::size_t), result_cost.per_window)));
    bytes = sat_add(bytes, sat_mul(window_entries, sat_add(sizeof(std::uint32_t), result_cost.per_window_feature)));
    check_budget(bytes);

    const std::size_t n_windows = checked_elements(windows, sizeof(std::size_t));
    plan.window_features.reserve(checked_elements(window_entries, sizeof(std::uint32_t)));
    plan.window_feature_end.reserve(n_windows);
    plan.interaction_end.reserve(n_windows);
    plan.features.reserve(checked_elements(sat_mul(interactions, 2), sizeof(std::uint32_t)));
    plan.ops.reserve(checked_elements(sat_mul(interactions, 2), sizeof(std::uint32_t)));
    plan.interact_types.reserve(checked_elements(interactions, sizeof(std::uint32_t)));
    // The window features alone hold n (n - 1) / 2 entries, so a plan that got
    // this far has n < 2^32 and every feature index fits its 32-bit slot.

    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        interruption_point();
        for (std::uint64_t start = i + 1; start < n;) {
            const std::uint64_t end = (n - start > step) ? start + step : n;
            plan.window_features.push_back(static_cast<std::uint32_t>(i));
            for (std::uint64_t j = start; j < end; ++j) {
                plan.window_features.push_back(static_cast<std::uint32_t>(j));
            }
            plan.window_feature_end.push_back(plan.window_features.size());
            for (std::uint64_t j = start; j < end; ++j) {
                for (std::uint32_t op_a : ops_) {
                    for (std::uint32_t op_b : ops_) {
                        for (std::uint32_t type : interaction_types_) {
                            plan.features.push_back(static_cast<std::uint32_t>(i));
                            plan.features.push_back(static_cast<std::uint32_t>(j));
                            plan.ops.push_back(op_a);
                            plan.ops.push_back(op_b);
                            plan.interact_types.push_back(type);
                        }
                    }
                }
            }
            plan.interaction_end.push_back(plan.interact_types.size());
            start = end;
        }
    }
}

void CacheAwareScheduler::build_general_plan(CachePlan& plan, const PlanResultCost& result_cost) const {
    const std::uint64_t n = n_features_;
    const std::uint64_t k = arity_;
    // Windows without interactions are never emitted, so empty id lists give
    // an empty plan; returning early also avoids walking C(n, k) combinations.
    if (ops_.empty() || interaction_types_.empty() || n < k) return;

    const u128 combos = binomial(n, k);
    const u128 interactions = sat_mul(sat_mul(combos, ops_.size()), interaction_types_.size());
    // Windows are only known while walking; their number is at least one.
    const u128 per_interaction = sat_add((2 * k - 1) * sizeof(std::uint32_t), result_cost.per_interaction);
    check_budget(sat_add(sat_mul(interactions, per_interaction),
                         sat_add(result_cost.per_window, sat_mul(k, result_cost.per_window_feature))));
    plan.features.reserve(checked_elements(sat_mul(interactions, k), sizeof(std::uint32_t)));
    plan.ops.reserve(checked_elements(sat_mul(interactions, k), sizeof(std::uint32_t)));
    plan.interact_types.reserve(checked_elements(sat_mul(interactions, k - 1), sizeof(std::uint32_t)));
    // C(n, 3) entries fit in memory, so n is far below 2^32 from here on.

    const std::size_t capacity = static_cast<std::size_t>(std::min(n, std::max(window_size_, k)));
    std::vector<std::uint8_t> in_window(static_cast<std::size_t>(n), 0);
    std::vector<std::uint32_t> members;  // the current window, unordered
    members.reserve(capacity);
    std::size_t window_first_interaction = 0;

    auto close_window = [&]() {
        std::sort(members.begin(), members.end());
        plan.window_features.insert(plan.window_features.end(), members.begin(), members.end());
        plan.window_feature_end.push_back(plan.window_features.size());
        const std::size_t count = plan.interact_types.size() / (k - 1);
        plan.interaction_end.push_back(count);
        window_first_interaction = count;
        for (std::uint32_t f : members) in_window[f] = 0;
        members.clear();
    };

    // Lexicographic walk over the ascending k-subsets of 0 .. n-1.
    std::uint32_t combo[5];
    for (std::uint64_t i = 0; i < k; ++i) combo[i] = static_cast<std::uint32_t>(i);
    std::uint32_t steps = 0;
    for (;;) {
        if (++steps == 0x1000) {
            steps = 0;
            interruption_point();
        }
        std::size_t added = 0;
        for (std::uint64_t i = 0; i < k; ++i) added += in_window[combo[i]] ? 0 : 1;
        const std::size_t current = plan.interact_types.size() / (k - 1) - window_first_interaction;
        if (current > 0 && members.size() + added > capacity) close_window();
        for (std::uint64_t i = 0; i < k; ++i) {
            if (!in_window[combo[i]]) {
                in_window[combo[i]] = 1;
                members.push_back(combo[i]);
            }
        }
        for (std::uint32_t op : ops_) {
            for (std::uint32_t type : interaction_types_) {
                plan.features.insert(plan.features.end(), combo, combo + k);
                plan.ops.insert(plan.ops.end(), static_cast<std::size_t>(k), op);
                plan.interact_types.insert(plan.interact_types.end(), static_cast<std::size_t>(k - 1), type);
            }
        }

        // Next combination: bump the rightmost entry that still has room.
        std::uint64_t pos = k;
        while (pos > 0 && combo[pos - 1] == n - k + (pos - 1)) --pos;
        if (pos == 0) break;
        ++combo[pos - 1];
        for (std::uint64_t i = pos; i < k; ++i) combo[i] = combo[i - 1] + 1;
    }
    if (!members.empty()) close_window();
}

}  // namespace tarven::cpu
