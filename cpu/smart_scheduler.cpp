#include "cpu/smart_scheduler.hpp"
#include "cpu/plan_memory.hpp"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

namespace tarven::cpu {

namespace {

using namespace plan_memory;

// Interaction types whose result does not depend on the order of operands.
bool is_symmetric_type(std::uint64_t interact_type) {
    return interact_type == 0 || interact_type == 1 || interact_type == 4 || interact_type == 5;
}

}  // namespace

std::size_t SmartScheduler::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.feature_first);
    boost::hash_combine(seed, key.op_first);
    boost::hash_combine(seed, key.feature_second);
    boost::hash_combine(seed, key.op_second);
    boost::hash_combine(seed, key.interact_type);
    return seed;
}

SmartScheduler::Key SmartScheduler::make_key(std::uint64_t feature_a, std::uint64_t op_a, std::uint64_t feature_b,
                                             std::uint64_t op_b, std::uint64_t interact_type) {
    if (is_symmetric_type(interact_type) && (feature_b < feature_a || (feature_b == feature_a && op_b < op_a))) {
        return Key{feature_b, op_b, feature_a, op_a, interact_type};
    }
    return Key{feature_a, op_a, feature_b, op_b, interact_type};
}

void SmartScheduler::forget(const PairCursor& from, std::uint64_t count) noexcept {
    std::uint64_t feature_a = from.feature_a, feature_b = from.feature_b;
    std::uint64_t op_a = from.op_a, op_b = from.op_b, interact_type = from.interact_type;
    for (std::uint64_t k = 0; k < count && feature_a != n_features_; ++k) {
        seen_.erase(make_key(feature_a, op_a, feature_b, op_b, interact_type));
        advance_pair_cursor(feature_a, feature_b, op_a, op_b, interact_type, n_features_, n_ops_, n_interact_types_);
    }
}

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : n_features_(n_features), n_ops_(n_ops), n_interact_types_(n_interact_types) {
    start_over();
}

void SmartScheduler::start_over() noexcept {
    cursor_ = PairCursor{};
    // A space without interactions is exhausted from the start.
    if (n_features_ < 2 || n_ops_ == 0 || n_interact_types_ == 0) cursor_.feature_a = n_features_;
}

void SmartScheduler::reset() noexcept {
    // Swapping with an empty set also hands the table's memory back.
    boost::unordered_flat_set<Key, KeyHash>().swap(seen_);
    start_over();
}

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
    check_budget(sat_mul(length, sat_add(bytes_per_interaction, kSeenBytesPerInteraction)));
    return length;
}

}  // namespace tarven::cpu
