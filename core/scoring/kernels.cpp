// Pearson, Spearman, binned mutual information and R² of one interaction
// vector, every float32 operation rounded on its own in a fixed order.
#include "core/scoring/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarven::scoring {
namespace {

// Interaction vectors may hold NaN (a product such as inf × 0), and a sort
// needs a strict weak order: numbers compare by <, every NaN sorts last.
inline bool ordered_before(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Equality of the same order: == on numbers (so -0.0 equals +0.0), and all
// NaNs are one value.
inline bool same_value(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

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

void sort_indices_by_value(const float* values, std::size_t n, std::vector<std::uint64_t>& order) {
    order.resize(n);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [values](std::uint64_t a, std::uint64_t b) {
        return ordered_before(values[a], values[b]);
    });
}

}  // namespace

void HistogramScratch::reset(std::size_t bins, std::uint64_t*& joint, std::uint64_t*& px,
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
    sort_indices_by_value(values, n, order);
    ranks.resize(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && same_value(values[order[j]], values[order[i]])) ++j;
        // Mean of the positions i..j-1.
        const float rank = static_cast<float>(i + j - 1) * 0.5f;
        for (std::size_t k = i; k < j; ++k) ranks[order[k]] = rank;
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

bool bin_values(const float* values, std::size_t n, int requested, std::vector<std::int32_t>& bins) {
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(requested, n));
    if (n == 0) return false;

    std::vector<float> distinct(values, values + n);
    std::sort(distinct.begin(), distinct.end(), ordered_before);
    if (same_value(distinct.front(), distinct.back())) return false;
    distinct.erase(std::unique(distinct.begin(), distinct.end(), same_value), distinct.end());

    if (distinct.size() <= b) {
        // Categorical: the rank of each value among the distinct values.
        bins.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto it = std::lower_bound(distinct.begin(), distinct.end(), values[i], ordered_before);
            bins[i] = static_cast<std::int32_t>(it - distinct.begin());
        }
        return true;
    }

    // Equal frequency in value order; ties across a boundary split by sample index.
    std::vector<std::uint64_t> order;
    sort_indices_by_value(values, n, order);
    bins.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t bin = std::min<std::uint64_t>(std::uint64_t{k} * b / n, b - 1);
        bins[order[k]] = static_cast<std::int32_t>(bin);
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
    if (mutual_info) stats.target_bins_ok = bin_values(y, n, mi_bins, stats.target_bins);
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
                        HistogramScratch& scratch) {
    if (n == 0 || mi_bins <= 1 || !stats.target_bins_ok || stats.target_bins.size() != n) return 0.0f;
    // The same count the target was binned with: both depend on mi_bins and n only.
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(std::min(mi_bins, 96), n));
    std::vector<std::int32_t> vb;
    if (!bin_values(v, n, static_cast<int>(b), vb)) return 0.0f;

    std::uint64_t *joint, *px, *py;
    scratch.reset(b, joint, px, py);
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
