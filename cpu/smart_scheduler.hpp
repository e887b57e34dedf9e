// Resumable enumeration of every pairwise interaction (two distinct features,
// an op id for each, an interaction type id), each handed out exactly once.
#pragma once

#include <cstdint>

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

// The seen set (the interactions handed out since the last reset) is kept as
// the part of the enumeration before the cursor, not as a table of keys: the
// odometer visits every (feature_a < feature_b, op_a, op_b, type) once, and
// such an interaction is already in the key form of its set (operands in
// ascending order for the order-independent types), while its mirror image
// (feature_b first) is never visited. No candidate can therefore be in the
// set already, and the set's size is the number of interactions handed out.
// A table would only cost a hash insertion and some 50 bytes per interaction.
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
    // them to the seen set; returns how many were emitted. Strong guarantee:
    // if emit or an interrupt throws, the scheduler is unchanged.
    template <class Emit>
    std::uint64_t emit_batch(std::uint64_t length, Emit&& emit);

    // Back to the first interaction with an empty seen set; settings are kept.
    void reset() noexcept;

    std::uint64_t count_seen() const { return seen_; }
    std::uint64_t n_features() const { return n_features_; }
    std::uint64_t n_ops() const { return n_ops_; }
    std::uint64_t n_interact_types() const { return n_interact_types_; }
    const PairCursor& cursor() const { return cursor_; }
    bool exhausted() const { return cursor_.feature_a == n_features_; }

    // Interactions from the cursor to the end of the space, saturated at 2^64 - 1.
    std::uint64_t remaining() const;

private:
    void start_over() noexcept;

    std::uint64_t n_features_;
    std::uint64_t n_ops_;
    std::uint64_t n_interact_types_;
    PairCursor cursor_;
    std::uint64_t seen_ = 0;
};

template <class Emit>
std::uint64_t SmartScheduler::emit_batch(std::uint64_t length, Emit&& emit) {
    // The walk runs on local copies of the cursor's counters (kept in
    // registers: going through the cursor in memory halves the speed) and is
    // stored back only once the batch is complete.
    std::uint64_t feature_a = cursor_.feature_a, feature_b = cursor_.feature_b;
    std::uint64_t op_a = cursor_.op_a, op_b = cursor_.op_b, interact_type = cursor_.interact_type;
    const std::uint64_t n_features = n_features_, n_ops = n_ops_, n_types = n_interact_types_;
    std::uint64_t emitted = 0;
    std::uint32_t steps = 0;
    while (emitted < length && feature_a != n_features) {
        // An interrupt is looked for every 2^16 steps; it leaves the cursor.
        if (++steps == 0x10000) {
            steps = 0;
            interruption_point();
        }
        emit(feature_a, feature_b, op_a, op_b, interact_type);
        ++emitted;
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
    cursor_ = PairCursor{feature_a, feature_b, op_a, op_b, interact_type};
    seen_ += emitted;
    return emitted;
}

}  // namespace tarven::cpu
