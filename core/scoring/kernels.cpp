// Pearson, Spearman, binned mutual information and R² of one interaction
// vector, every float32 operation rounded on its own in a fixed order.
#include "core/scoring/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

namespace tarven::scoring {
namespace {

// Interaction vectors may hold NaN (a product such as inf × 0) and ±0.0, and a
// sort needs a strict weak order. The key below orders numbers as < does,
// makes -0.0 equal to +0.0 (as == does), and puts every NaN, all equal, last.
inline std::uint32_t order_key(float x) {
    if (std::isnan(x)) return 0xFFFFFFFFu;
    if (x == 0.0f) x = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Below this many samples an index fits in 32 bits and travels packed with
// its key in one 64-bit word: one plain integer sort then yields the values
// in ascending order with ties in ascending sample index.
constexpr std::size_t packed_limit = std::size_t{1} << 32;

// Stable LSD radix sort of packed words by their upper 32 bits (the value
// keys). The words arrive in index order, so stability keeps ties in
// ascending sample index. Linear in n, against n log n for a comparison sort.
void radix_sort_by_key(std::vector<std::uint64_t>& words) {
    constexpr int digit_bits = 11;
    constexpr std::size_t buckets = std::size_t{1} << digit_bits;
    const std::size_t n = words.size();
    std::vector<std::uint64_t> spare(n);
    std::vector<std::size_t> start(buckets);
    for (int shift = 32; shift < 64; shift += digit_bits) {
        std::fill(start.begin(), start.end(), std::size_t{0});
        for (const std::uint64_t w : words) ++start[(w >> shift) & (buckets - 1)];
        if (start[(words[0] >> shift) & (buckets - 1)] == n) continue;  // one digit for all
        std::size_t offset = 0;
        for (std::size_t& s : start) offset += std::exchange(s, offset);
        for (const std::uint64_t w : words) spare[start[(w >> shift) & (buckets - 1)]++] = w;
        words.swap(spare);
    }
}

// Below this size a comparison sort beats the radix passes.
constexpr std::size_t radix_min_size = 1024;

// Sample indices in ascending value order, ties by ascending index.
class ValueOrder {
public:
    ValueOrder(const float* values, std::size_t n, std::vector<std::uint64_t>& order)
        : values_(values), order_(order), packed_(n <= packed_limit) {
        order.resize(n);
        if (packed_) {
            for (std::size_t i = 0; i < n; ++i) order[i] = (std::uint64_t{order_key(values[i])} << 32) | i;
            if (n < radix_min_size) {
                std::sort(order.begin(), order.end());
            } else {
                radix_sort_by_key(order);
            }
        } else {
            std::iota(order.begin(), order.end(), std::uint64_t{0});
            std::stable_sort(order.begin(), order.end(), [values](std::uint64_t a, std::uint64_t b) {
                return order_key(values[a]) < order_key(values[b]);
            });
        }
    }
    std::size_t index(std::size_t k) const {
        return static_cast<std::size_t>(packed_ ? order_[k] & 0xFFFFFFFFu : order_[k]);
    }
    std::uint32_t key(std::size_t k) const {
        return packed_ ? static_cast<std::uint32_t>(order_[k] >> 32) : order_key(values_[order_[k]]);
    }

private:
    const float* values_;
    const std::vector<std::uint64_t>& order_;
    bool packed_;
};

// Q − ((S ÷ n) × S), three float32 operations.
inline float deviation_sum(float s, float q, float n) {
    const float q1 = s / n;
    const float q2 = q1 * s;
    return q - q2;
}

// The correlation of the deviation sums, or 0 for the degenerate cases. A NaN
// passes the comparisons and comes out as NaN.
inline float correlation(float dot, float own_spread, float target_spread) {
    if (own_spread <= 0.0f) return 0.0f;
    if (target_spread <= 0.0f) return 0.0f;
    const float den = std::sqrt(own_spread * target_spread);
    if (den == 0.0f) return 0.0f;
    return dot / den;
}

}  // namespace

void MutualInfoScratch::reset_tables(std::size_t bins, std::uint64_t*& joint, std::uint64_t*& px,
                                     std::uint64_t*& py) {
    if (bins <= fixed_bins) {
        joint = joint_fixed_.data();
        px = px_fixed_.data();
        py = py_fixed_.data();
    } else {
        if (joint_heap_.size() < bins * bins) joint_heap_.resize(bins * bins);
        if (px_heap_.size() < bins) px_heap_.resize(bins);
        if (py_heap_.size() < bins) py_heap_.resize(bins);
        joint = joint_heap_.data();
        px = px_heap_.data();
        py = py_heap_.data();
    }
    std::fill(joint, joint + bins * bins, std::uint64_t{0});
    std::fill(px, px + bins, std::uint64_t{0});
    std::fill(py, py + bins, std::uint64_t{0});
}

void average_ranks(const float* values, std::size_t n, std::vector<std::uint64_t>& order,
                   std::vector<float>& ranks) {
    const ValueOrder sorted(values, n, order);
    ranks.resize(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && sorted.key(j) == sorted.key(i)) ++j;
        // Mean of the positions i..j-1.
        const float rank = static_cast<float>(i + j - 1) * 0.5f;
        for (std::size_t k = i; k < j; ++k) ranks[sorted.index(k)] = rank;
        i = j;
    }
}

int effective_bin_count(int requested, std::size_t n) {
    const int b = std::min(requested, 96);
    const int level = b <= 3 ? 2 : b <= 7 ? 4 : b <= 15 ? 8 : b <= 31 ? 16 : b <= 63 ? 32
                    : b <= 95 ? 64 : 96;
    // At least eight samples per cell of a B×B table on average: n ≥ 8·B².
    const int cap = n <= 127 ? 2 : n <= 511 ? 4 : n <= 2047 ? 8 : n <= 8191 ? 16
                  : n <= 32767 ? 32 : n <= 73727 ? 64 : 96;
    return std::min(level, cap);
}

bool bin_values(const float* values, std::size_t n, int requested, std::vector<std::int32_t>& bins,
                std::vector<std::uint64_t>& order) {
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(requested, n));
    if (n == 0) return false;
    const ValueOrder sorted(values, n, order);
    if (sorted.key(0) == sorted.key(n - 1)) return false;  // all values equal

    std::size_t distinct = 1;
    for (std::size_t k = 1; k < n; ++k) distinct += sorted.key(k) != sorted.key(k - 1);

    bins.resize(n);
    if (distinct <= b) {
        // Categorical: the rank of each value among the distinct values.
        std::int32_t rank = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k > 0 && sorted.key(k) != sorted.key(k - 1)) ++rank;
            bins[sorted.index(k)] = rank;
        }
    } else {
        // Equal frequency in value order; ties across a boundary split by sample index.
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t bin = std::min<std::uint64_t>(std::uint64_t{k} * b / n, b - 1);
            bins[sorted.index(k)] = static_cast<std::int32_t>(bin);
        }
    }
    return true;
}

void fill_target_stats(const float* y, std::size_t n, bool pearson_or_r2, bool spearman,
                       bool mutual_info, int mi_bins, TargetStats& stats) {
    const float nf = static_cast<float>(n);
    // With n = 0 the means and spreads are NaN; no metric reads them then.
    auto center = [n, nf](const float* x, std::vector<float>& centered, float& spread) {
        float s = 0.0f, q = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            s = s + x[i];
            q = q + x[i] * x[i];
        }
        const float mean = s / nf;
        centered.resize(n);
        for (std::size_t i = 0; i < n; ++i) centered[i] = x[i] - mean;
        spread = q - mean * s;
    };
    if (pearson_or_r2) center(y, stats.centered_target, stats.target_spread);
    if (spearman) {
        std::vector<std::uint64_t> order;
        std::vector<float> ranks;
        average_ranks(y, n, order, ranks);
        center(ranks.data(), stats.centered_target_ranks, stats.target_rank_spread);
    }
    if (mutual_info) {
        std::vector<std::uint64_t> order;
        stats.target_bins_ok = bin_values(y, n, mi_bins, stats.target_bins, order);
    }
}

float pearson_score(const MomentSums& sums, std::size_t n, float target_spread) {
    if (n == 0) return 0.0f;
    const float svv = deviation_sum(sums.sum, sums.sum_sq, static_cast<float>(n));
    return correlation(sums.dot, svv, target_spread);
}

float r2_score(const MomentSums& sums, std::size_t n, float target_spread) {
    const float t = pearson_score(sums, n, target_spread);
    return t * t;
}

float spearman_score(const float* v, std::size_t n, const TargetStats& stats,
                     std::vector<std::uint64_t>& order, std::vector<float>& ranks) {
    average_ranks(v, n, order, ranks);
    if (n == 0) return 0.0f;
    // Always the scalar order; ranking dominates the cost anyway.
    const float* tr = stats.centered_target_ranks.data();
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        s = s + ranks[i];
        q = q + ranks[i] * ranks[i];
        d = d + ranks[i] * tr[i];
    }
    const float srr = deviation_sum(s, q, static_cast<float>(n));
    return correlation(d, srr, stats.target_rank_spread);
}

float mutual_info_score(const float* v, std::size_t n, int mi_bins, const TargetStats& stats,
                        MutualInfoScratch& scratch) {
    if (n == 0 || mi_bins <= 1 || !stats.target_bins_ok || stats.target_bins.size() != n) return 0.0f;
    // The same count the target was binned with: both depend on mi_bins and n only.
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(std::min(mi_bins, 96), n));
    std::vector<std::int32_t>& vb = scratch.value_bins;
    if (!bin_values(v, n, static_cast<int>(b), vb, scratch.order)) return 0.0f;

    std::uint64_t *joint, *px, *py;
    scratch.reset_tables(b, joint, px, py);
    const std::int32_t* yb = stats.target_bins.data();
    for (std::size_t i = 0; i < n; ++i) {
        ++joint[static_cast<std::size_t>(vb[i]) * b + static_cast<std::size_t>(yb[i])];
        ++px[vb[i]];
        ++py[yb[i]];
    }
    const auto occupied = [b](const std::uint64_t* counts) {
        return static_cast<std::size_t>(std::count_if(counts, counts + b, [](std::uint64_t c) { return c > 0; }));
    };
    const std::size_t kx = occupied(px), ky = occupied(py);
    if (kx < 2 || ky < 2) return 0.0f;

    // Counts are exact integers; each enters the float32 arithmetic once, rounded.
    const float inv = 1.0f / static_cast<float>(n);
    float mi = 0.0f;
    for (std::size_t a = 0; a < b; ++a) {
        for (std::size_t c = 0; c < b; ++c) {
            const std::uint64_t count = joint[a * b + c];
            if (count == 0) continue;
            const float pp = (static_cast<float>(px[a]) * inv) * (static_cast<float>(py[c]) * inv);
            if (!(pp > 0.0f)) continue;
            const float pab = static_cast<float>(count) * inv;
            const float ratio = pab / pp;
            const float term = static_cast<float>(static_cast<double>(pab) * std::log(static_cast<double>(ratio)));
            mi = mi + term;
        }
    }
    // Miller–Madow bias correction.
    const float nf = static_cast<float>(n);
    mi = mi - static_cast<float>((kx - 1) * (ky - 1)) / (nf + nf);
    if (mi < 0.0f) return 0.0f;
    return mi;
}

}  // namespace tarven::scoring
