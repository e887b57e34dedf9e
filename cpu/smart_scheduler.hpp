// Resumable enumeration of every pairwise interaction (two distinct features,
// an op id for each, an interaction type id), each handed out exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/unordered/unordered_flat_set.hpp>

#include "cpu/interrupt.hpp"

namespace tarven::cpu {

// The next candidate interaction; feature_a == n_features marks exhaustion.
struct PairCursor {
    std::uint64_t feature_a = 0;
    std::uint64_t feature_b = 1;
    std::uint64_t op_a = 0;
    std::uint64_t op_b = 0;
    std::uint64_t interact_type = 0;
};

class SmartScheduler {
public:
    SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types);

    // Number of interactions the next batch of at most `batch_size` holds:
    // the rest of the space when it is shorter. Throws std::bad_alloc when
    // `bytes_per_interaction` (what the caller needs to hand each one on)
    // times that number exceeds the machine's RAM and swap.
    std::uint64_t next_batch_length(std::uint64_t batch_size, std::uint64_t bytes_per_interaction) const;

    // Calls emit(feature_a, feature_b, op_a, op_b, interact_type) for the next
    // `length` interactions in odometer order (interaction type fastest), at
    // most to the end of the space, then moves the cursor past them and adds
    // them to the seen set; returns how many were emitted. The seen set's
    // room for them is made first. Strong guarantee: if emit, an interrupt or
    // the seen set throws, the scheduler is unchanged.
    template <class Emit>
    std::uint64_t emit_batch(std::uint64_t length, Emit&& emit);

    // Back to the first interaction with an empty seen set; settings are kept.
    void reset() noexcept;

    std::uint64_t count_seen() const { return seen_.size(); }
    std::uint64_t n_features() const { return n_features_; }
    std::uint64_t n_ops() const { return n_ops_; }
    std::uint64_t n_interact_types() const { return n_interact_types_; }
    const PairCursor& cursor() const { return cursor_; }
    bool exhausted() const { return cursor_.feature_a == n_features_; }

    // Interactions from the cursor to the end of the space, saturated at 2^64 - 1.
    std::uint64_t remaining() const;

    // Bytes of the seen set per interaction it holds (its key and the
    // table's slack), for the memory estimate of a batch.
    static constexpr std::uint64_t kSeenBytesPerInteraction = 2 * sizeof(std::uint64_t) * 5;

private:
    // Two operands (feature, op id) and the interaction type. Order-independent
    // types store their operands in ascending order so mirror images coincide.
    struct Key {
        std::uint64_t feature_first, op_first, feature_second, op_second, interact_type;
        bool operator==(const Key& o) const {
            return feature_first == o.feature_first && op_first == o.op_first && feature_second == o.feature_second &&
                   op_second == o.op_second && interact_type == o.interact_type;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    static Key make_key(std::uint64_t feature_a, std::uint64_t op_a, std::uint64_t feature_b, std::uint64_t op_b,
                        std::uint64_t interact_type);
    // Takes the first `count` interactions from `from` out of the seen set
    // again (a batch that failed part-way).
    void forget(const PairCursor& from, std::uint64_t count) noexcept;
    void start_over() noexcept;

    std::uint64_t n_features_;
    std::uint64_t n_ops_;
    std::uint64_t n_interact_types_;
    PairCursor cursor_;
    boost::unordered_flat_set<Key, KeyHash> seen_;
};

// One step of the odometer, interaction type fastest; `feature_a` becomes
// n_features when the space is exhausted.
inline void advance_pair_cursor(std::uint64_t& feature_a, std::uint64_t& feature_b, std::uint64_t& op_a,
                                std::uint64_t& op_b, std::uint64_t& interact_type, std::uint64_t n_features,
                                std::uint64_t n_ops, std::uint64_t n_types) {
    if (++interact_type < n_types) return;
    interact_type = 0;
    if (++op_b < n_ops) return;
    op_b = 0;
    if (++op_a < n_ops) return;
    op_a = 0;
    if (++feature_b < n_features) return;
    // feature_a <= n_features - 2 here, so neither increment can wrap.
    ++feature_a;
    feature_b = feature_a + 1;
    if (feature_b >= n_features) feature_a = n_features;
}

template <class Emit>
std::uint64_t SmartScheduler::emit_batch(std::uint64_t length, Emit&& emit) {
    // The walk runs on local copies of the cursor's counters (kept in
    // registers: going through the cursor in memory halves the speed) and is
    // stored back only once the batch is complete.
    std::uint64_t feature_a = cursor_.feature_a, feature_b = cursor_.feature_b;
    std::uint64_t op_a = cursor_.op_a, op_b = cursor_.op_b, interact_type = cursor_.interact_type;
    const std::uint64_t n_features = n_features_, n_ops = n_ops_, n_types = n_interact_types_;
    seen_.reserve(seen_.size() + length);  // std::bad_alloc before any change
    std::uint64_t emitted = 0, inserted = 0;
    std::uint32_t steps = 0;
    try {
        while (emitted < length && feature_a != n_features) {
            // An interrupt is looked for every 2^16 steps; it leaves the cursor.
            if (++steps == 0x10000) {
                steps = 0;
                interruption_point();
            }
            // The odometer visits each key once between resets, so the insertion
            // always succeeds; a key already seen would be passed over.
            if (seen_.insert(make_key(feature_a, op_a, feature_b, op_b, interact_type)).second) {
                ++inserted;
                emit(feature_a, feature_b, op_a, op_b, interact_type);
                ++emitted;
            }
            advance_pair_cursor(feature_a, feature_b, op_a, op_b, interact_type, n_features, n_ops, n_types);
        }
    } catch (...) {
        forget(cursor_, inserted);
        throw;
    }
    cursor_ = PairCursor{feature_a, feature_b, op_a, op_b, interact_type};
    return emitted;
}

}  // namespace tarven::cpu
