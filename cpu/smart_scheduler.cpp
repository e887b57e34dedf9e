#include "cpu/smart_scheduler.hpp"
#include "cpu/plan_memory.hpp"

#include <algorithm>

namespace tarven::cpu {

namespace {

using namespace plan_memory;

}  // namespace

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : n_features_(n_features), n_ops_(n_ops), n_interact_types_(n_interact_types) {
    start_over();
}

void SmartScheduler::start_over() noexcept {
    cursor_ = PairCursor{};
    seen_ = 0;
    // A space without interactions is exhausted from the start.
    if (n_features_ < 2 || n_ops_ == 0 || n_interact_types_ == 0) cursor_.feature_a = n_features_;
}

void SmartScheduler::reset() noexcept { start_over(); }

std::uint64_t SmartScheduler::remaining() const {
    if (exhausted()) return 0;
    const PairCursor& c = cursor_;
    const u128 ops = n_ops_;
    const u128 types = n_interact_types_;
    // Rest of the current feature pair: the rest of this op_b row, the rest
    // of this op_a block, then the op_a blocks still to come.
    u128 in_pair = types - c.interact_type;
    in_pair = sat_add(in_pair, sat_mul(ops - 1 - c.op_b, types));
    in_pair = sat_add(in_pair, sat_mul(ops - 1 - c.op_a, sat_mul(ops, types)));
    // Pairs after the current one: the rest of this feature_a row, then all
    // pairs among the m features after feature_a.
    const u128 m = n_features_ - 1 - c.feature_a;
    const u128 later_pairs = sat_add(n_features_ - 1 - c.feature_b, m * (m - 1) / 2);
    const u128 per_pair = sat_mul(sat_mul(ops, ops), types);
    return static_cast<std::uint64_t>(sat_add(in_pair, sat_mul(later_pairs, per_pair)));
}

std::uint64_t SmartScheduler::next_batch_length(std::uint64_t batch_size, std::uint64_t bytes_per_interaction) const {
    const std::uint64_t length = std::min(batch_size, remaining());
    check_budget(sat_mul(length, bytes_per_interaction));
    return length;
}

}  // namespace tarven::cpu
