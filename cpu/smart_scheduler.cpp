#include "cpu/smart_scheduler.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/plan_memory.hpp"

#include <algorithm>
#include <limits>
#include <new>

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

SmartScheduler::SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types)
    : n_features_(n_features), n_ops_(n_ops), n_interact_types_(n_interact_types) {
    start_over();
}

SmartScheduler::Key SmartScheduler::make_key(std::uint64_t feature_a, std::uint64_t op_a, std::uint64_t feature_b,
                                             std::uint64_t op_b, std::uint64_t interact_type) {
    if (is_symmetric_type(interact_type) && (feature_b < feature_a || (feature_b == feature_a && op_b < op_a))) {
        return Key{feature_b, op_b, feature_a, op_a, interact_type};
    }
    return Key{feature_a, op_a, feature_b, op_b, interact_type};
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

PairBatch SmartScheduler::generate_batch(std::uint64_t batch_size, std::uint64_t result_bytes_per_interaction) {
    PairBatch batch;
    if (batch_size == 0 || exhausted()) return batch;

    // Never reserve beyond the rest of the space, so any batch_size works.
    const std::uint64_t reserve = std::min(batch_size, remaining());
    // Five columns plus one seen-set key per interaction, at the least.
    const u128 per_interaction = sat_add(5 * sizeof(std::uint64_t) + sizeof(Key), result_bytes_per_interaction);
    const u128 bytes = sat_mul(reserve, per_interaction);
    if (reserve > batch.feature_a.max_size() || bytes >= kCountCap || bytes > memory_budget()) {
        throw std::bad_alloc();
    }
    batch.feature_a.reserve(reserve);
    batch.feature_b.reserve(reserve);
    batch.op_a.reserve(reserve);
    batch.op_b.reserve(reserve);
    batch.interact_type.reserve(reserve);

    // The walk runs on local copies of the cursor's counters (kept in
    // registers: going through the cursor in memory halves the speed) and is
    // stored back only once the batch is complete, so a failure leaves the
    // cursor where it was.
    std::uint64_t feature_a = cursor_.feature_a, feature_b = cursor_.feature_b;
    std::uint64_t op_a = cursor_.op_a, op_b = cursor_.op_b, interact_type = cursor_.interact_type;
    const std::uint64_t n_features = n_features_, n_ops = n_ops_, n_types = n_interact_types_;
    std::uint64_t emitted = 0;
    std::uint32_t steps = 0;
    try {
        while (emitted < batch_size && feature_a != n_features) {
            // An interrupt is looked for every 2^16 steps; it undoes the batch.
            if (++steps == 0x10000) {
                steps = 0;
                interruption_point();
            }
            // Only an insertion can throw (the table growing); the columns
            // never outgrow their reservation, which covers the rest of the space.
            if (seen_.insert(make_key(feature_a, op_a, feature_b, op_b, interact_type)).second) {
                ++emitted;
                batch.feature_a.push_back(feature_a);
                batch.feature_b.push_back(feature_b);
                batch.op_a.push_back(op_a);
                batch.op_b.push_back(op_b);
                batch.interact_type.push_back(interact_type);
            }
            // One step of the odometer, interaction type fastest.
            if (++interact_type < n_types) continue;
            interact_type = 0;
            if (++op_b < n_ops) continue;
            op_b = 0;
            if (++op_a < n_ops) continue;
            op_a = 0;
            if (++feature_b < n_features) continue;
            // feature_a <= n_features - 2 here, so neither increment can wrap.
            ++feature_a;
            feature_b = feature_a + 1;
            if (feature_b >= n_features) feature_a = n_features;
        }
    } catch (...) {
        undo_batch(batch, cursor_);
        throw;
    }
    cursor_ = PairCursor{feature_a, feature_b, op_a, op_b, interact_type};
    return batch;
}

void SmartScheduler::undo_batch(const PairBatch& batch, const PairCursor& before) noexcept {
    for (std::size_t k = 0; k < batch.size(); ++k) {
        seen_.erase(
            make_key(batch.feature_a[k], batch.op_a[k], batch.feature_b[k], batch.op_b[k], batch.interact_type[k]));
    }
    cursor_ = before;
}

}  // namespace tarven::cpu
