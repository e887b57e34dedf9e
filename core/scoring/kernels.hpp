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
    bool target_bins_ok = false;               // mutual information
    // How many samples fall into each target bin (the target's marginal of
    // every joint table) and how many bins are occupied.
    std::vector<std::uint64_t> target_bin_counts;
    std::size_t target_bins_occupied = 0;
    // The bin of each sample in one byte (there are at most 96): the joint
    // counts look them up in the sorted order of v, at random, and a quarter
    // of the memory of 32-bit bins stays in the core's cache.
    std::vector<std::uint8_t> target_bin_codes;
};

// The sums of Spearman over a rank vector r against the centred target ranks
// t: Σ rᵢ, Σ rᵢ·rᵢ and Σ rᵢ·tᵢ, each a float32 chain in sample order. They
// may be taken on their own (rank_sums) or by the next sort (sort_product),
// whose loop they share.
struct PendingRankSums {
    const float* ranks = nullptr;
    const float* target = nullptr;
    float s = 0.0f, q = 0.0f, d = 0.0f;
};

// The sample indices of a vector in ascending value order, ties in ascending
// index, with the order key of each position. Sorting once serves both the
// ranks and the bins of a vector. Numbers are ordered as < orders them, -0.0
// ties with +0.0, and NaNs sort last as one tie group. The buffers are kept
// from one vector to the next. Vectors of 2^32 samples or more keep only the
// indices and read the values again, which must then outlive the reads.
// Below 2^32 samples, products are sorted by sort_product.
class SortedValues {
public:
    // Below this many samples an index (and a digit count) fits in 32 bits
    // and the index travels packed with its key in one 64-bit word: one plain
    // integer sort then yields the values in ascending order with ties in
    // ascending sample index.
    static constexpr std::size_t kPackedLimit = std::size_t{1} << 32;

    void sort(const float* values, std::size_t n);
    // Sorts the product of k factors of n values (left to right, each step
    // rounded), n below 2^32, without storing it. With `sums`, takes those
    // rank sums in the same pass; their rank vector must not be written by
    // this call.
    void sort_product(const float* const* factors, std::size_t k, std::size_t n, PendingRankSums* sums);
    // Frees the buffers the sort moves values through and counts digits in
    // (kept otherwise for the next vector).
    void release_spare();

    std::size_t size() const { return n_; }

    // Calls f with a view that has key(k) and index(k) for k < size().
    template <class F>
    decltype(auto) visit(F&& f) const;

private:
    std::size_t n_ = 0;
    bool packed_ = true;
    const float* values_ = nullptr;
    std::vector<std::uint64_t> words_;  // packed (key << 32 | index), or plain indices
    std::vector<std::uint64_t> spare_;
    std::vector<std::uint32_t> counts_;  // per radix digit, the count of each of its values

    template <class D>
    void radix_sort_product(const float* const* factors, std::size_t k, PendingRankSums* sums);
};

// Per-worker scratch of mutual information: exact integer histogram tables
// for B bins per side (fixed storage up to 32 bins, heap tables grown once for
// 64 and 96), and the logarithm terms already computed in this call.
class MutualInfoScratch {
public:
    static constexpr std::size_t kFixedBins = 32;

    // Zeroed joint table (B×B, row-major by the bin of v) and room for the
    // marginal of v.
    void reset_tables(std::size_t bins, std::uint64_t*& joint, std::uint64_t*& px);

    // Remembered terms of equal-frequency tables, whose marginal counts of v
    // take only two values: slot (count, which of the two, target bin).
    float* term_memo(std::size_t n, std::size_t bins);
    static constexpr std::size_t kMemoCounts = 128;

private:
    std::array<std::uint64_t, kFixedBins * kFixedBins> joint_fixed_{};
    std::array<std::uint64_t, kFixedBins> px_fixed_{};
    std::vector<std::uint64_t> joint_heap_, px_heap_;
    std::vector<float> memo_;
    std::size_t memo_n_ = 0, memo_bins_ = 0;
};

// Fills `ranks` with the 0-based average ranks of the sorted vector; ties
// share the mean of their positions.
void average_ranks(const SortedValues& sorted, std::vector<float>& ranks);

// Bins per side for a request of `requested` bins over n samples.
int effective_bin_count(int requested, std::size_t n);

// Assigns every value a bin in 0..B-1 (categorical when there are at most B
// distinct values, else equal-frequency). Returns false and leaves `bins`
// untouched when n is 0 or all values are equal.
bool bin_values(const SortedValues& sorted, int requested, std::vector<std::int32_t>& bins);

// Fills the groups of `stats` that the flags ask for.
void fill_target_stats(const float* y, std::size_t n, bool pearson_or_r2, bool spearman, bool mutual_info, int mi_bins,
                       TargetStats& stats);

float pearson_score(const MomentSums& sums, std::size_t n, float target_spread);
float r2_score(const MomentSums& sums, std::size_t n, float target_spread);
// The vector enters as its sorted order; `ranks` is scratch.
float spearman_score(const SortedValues& sorted, const TargetStats& stats, std::vector<float>& ranks);
// Spearman in two steps: the sums of a rank vector of n values, then the score.
void rank_sums(PendingRankSums& sums, std::size_t n);
float spearman_from_sums(const PendingRankSums& sums, std::size_t n, const TargetStats& stats);
float mutual_info_score(const SortedValues& sorted, int mi_bins, const TargetStats& stats, MutualInfoScratch& scratch);

// ---------------------------------------------------------------------------

namespace detail {

// Order key of a float: numbers as < orders them, -0.0 equal to +0.0, every
// NaN equal and last.
inline std::uint32_t order_key(float x) {
    std::uint32_t bits;
    __builtin_memcpy(&bits, &x, sizeof bits);
    if (bits == 0x80000000u) bits = 0;  // -0.0
    const std::uint32_t key = bits ^ ((bits >> 31) ? 0xFFFFFFFFu : 0x80000000u);
    return (bits & 0x7FFFFFFFu) > 0x7F800000u ? 0xFFFFFFFFu : key;
}

struct PackedOrder {
    const std::uint64_t* words;
    std::uint32_t key(std::size_t k) const { return static_cast<std::uint32_t>(words[k] >> 32); }
    std::size_t index(std::size_t k) const { return static_cast<std::uint32_t>(words[k]); }
};

struct IndexOrder {
    const std::uint64_t* order;
    const float* values;
    std::uint32_t key(std::size_t k) const { return order_key(values[order[k]]); }
    std::size_t index(std::size_t k) const { return static_cast<std::size_t>(order[k]); }
};

}  // namespace detail

template <class F>
decltype(auto) SortedValues::visit(F&& f) const {
    if (packed_) return f(detail::PackedOrder{words_.data()});
    return f(detail::IndexOrder{words_.data(), values_});
}

}  // namespace tarven::scoring
