// Association metrics of one interaction vector against the target, in float32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {

// Statistics of the target shared read-only by every combination of a call.
// Each group is filled only when a requested metric needs it.
struct TargetStats {
    std::vector<float> centered_target;        // Pearson and R²
    float target_spread = 0.0f;
    std::vector<float> centered_target_ranks;  // Spearman
    float target_rank_spread = 0.0f;
    std::vector<std::int32_t> target_bins;     // mutual information
    bool target_bins_ok = false;
};

// Per-worker scratch of mutual information: the value order and bins of the
// vector, and exact integer histogram tables for B bins per side. Up to 32
// bins the tables are fixed storage; 64 and 96 use heap tables that grow once
// and are reused.
class MutualInfoScratch {
public:
    static constexpr std::size_t fixed_bins = 32;

    std::vector<std::uint64_t> order;
    std::vector<std::int32_t> value_bins;

    // Zeroed tables for B bins: joint (B×B, row-major by the bin of v) and
    // the two marginals.
    void reset_tables(std::size_t bins, std::uint64_t*& joint, std::uint64_t*& px, std::uint64_t*& py);

private:
    std::array<std::uint64_t, fixed_bins * fixed_bins> joint_fixed_{};
    std::array<std::uint64_t, fixed_bins> px_fixed_{};
    std::array<std::uint64_t, fixed_bins> py_fixed_{};
    std::vector<std::uint64_t> joint_heap_, px_heap_, py_heap_;
};

// Fills `ranks` with the 0-based average ranks of values[0..n-1]; ties share
// the mean of their positions. `order` is scratch. Values are ordered as <
// orders them, -0.0 ties with +0.0, and NaNs sort last as one tie group.
void average_ranks(const float* values, std::size_t n, std::vector<std::uint64_t>& order,
                   std::vector<float>& ranks);

// Bins per side for a request of `requested` bins over n samples.
int effective_bin_count(int requested, std::size_t n);

// Assigns every value a bin in 0..B-1 (categorical when there are at most B
// distinct values, else equal-frequency). Returns false and leaves `bins`
// untouched when n is 0 or all values are equal. `order` is scratch.
bool bin_values(const float* values, std::size_t n, int requested, std::vector<std::int32_t>& bins,
                std::vector<std::uint64_t>& order);

// Fills the groups of `stats` that the flags ask for.
void fill_target_stats(const float* y, std::size_t n, bool pearson_or_r2, bool spearman,
                       bool mutual_info, int mi_bins, TargetStats& stats);

float pearson_score(const MomentSums& sums, std::size_t n, float target_spread);
float r2_score(const MomentSums& sums, std::size_t n, float target_spread);
float spearman_score(const float* v, std::size_t n, const TargetStats& stats,
                     std::vector<std::uint64_t>& order, std::vector<float>& ranks);
float mutual_info_score(const float* v, std::size_t n, int mi_bins, const TargetStats& stats,
                        MutualInfoScratch& scratch);

}  // namespace tarven::scoring
