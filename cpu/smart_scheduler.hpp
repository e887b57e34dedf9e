// Resumable enumeration of every pairwise interaction (two distinct features,
// an op id for each, an interaction type id), each handed out exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace tarven::cpu {

// The next candidate interaction; feature_a == n_features marks exhaustion.
struct PairCursor {
    std::uint64_t feature_a = 0;
    std::uint64_t feature_b = 1;
    std::uint64_t op_a = 0;
    std::uint64_t op_b = 0;
    std::uint64_t interact_type = 0;
};

// Entry k of the five columns together describe interaction k of a batch.
struct PairBatch {
    std::vector<std::uint64_t> feature_a;
    std::vector<std::uint64_t> feature_b;
    std::vector<std::uint64_t> op_a;
    std::vector<std::uint64_t> op_b;
    std::vector<std::uint64_t> interact_type;

    std::size_t size() const { return feature_a.size(); }
};

class SmartScheduler {
public:
    SmartScheduler(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types);

    // The next (at most) batch_size interactions in odometer order. Strong
    // guarantee: if it throws (std::bad_alloc), the scheduler is unchanged.
    // A batch whose columns, new seen-set keys and `result_bytes_per_interaction`
    // (what the caller needs to hand each interaction on) exceed the machine's
    // RAM and swap is refused up front.
    PairBatch generate_batch(std::uint64_t batch_size, std::uint64_t result_bytes_per_interaction = 0);

    // Takes back a batch that could not be delivered: forgets its interactions
    // and moves the cursor back to `before`, the cursor the batch started from.
    void undo_batch(const PairBatch& batch, const PairCursor& before) noexcept;

    // Back to the first interaction with an empty seen set; settings are kept.
    void reset() noexcept;

    std::uint64_t count_seen() const { return seen_.size(); }
    const PairCursor& cursor() const { return cursor_; }
    bool exhausted() const { return cursor_.feature_a == n_features_; }

    // Interactions from the cursor to the end of the space, saturated at 2^64 - 1.
    std::uint64_t remaining() const;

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
    void start_over() noexcept;

    std::uint64_t n_features_;
    std::uint64_t n_ops_;
    std::uint64_t n_interact_types_;
    PairCursor cursor_;
    boost::unordered_flat_set<Key, KeyHash> seen_;
};

}  // namespace tarven::cpu
