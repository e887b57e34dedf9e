// Pearson, Spearman, binned mutual information and R² of one interaction
// vector, every float32 operation rounded on its own in a fixed order.
#include "core/scoring/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <emmintrin.h>

#include "shared/bucket_starts.hpp"

namespace tarven::scoring {
namespace {

using detail::order_key;

// Below this size a comparison sort beats the radix passes.
constexpr std::size_t kRadixMinSize = 1024;

// From this size on the key is sorted in two digits of 16 bits, below it in
// three of 11, 11 and 10 bits (least significant first): the wider digits
// save a pass over the words once the 2^16 counts per digit are small next
// to the samples (measured: two wide passes win from about 60 000 samples).
constexpr std::size_t kWideDigitMinSize = std::size_t{1} << 16;

template <int Bits>
struct Digits {
    static constexpr int kBits = Bits;
    static constexpr std::size_t kBuckets = std::size_t{1} << Bits;
    static constexpr int kCount = (32 + Bits - 1) / Bits;

    // Digit d of the key in the upper half of a packed word, or of a key.
    static std::size_t of(std::uint64_t word, int d) {
        return static_cast<std::size_t>(word >> (32 + d * Bits)) & (kBuckets - 1);
    }
    static std::size_t of_key(std::uint32_t key, int d) { return (key >> (d * Bits)) & (kBuckets - 1); }
};
using NarrowDigits = Digits<11>;
using WideDigits = Digits<16>;

// Stable LSD radix sort of packed words by their upper 32 bits (the value
// keys) from digit `first` on, whose counts are taken beforehand. The words arrive in
// index order, so stability keeps ties in ascending sample index. Each pass
// counts the next pass's digit while it moves the words (counted on their
// own, the top digits of clustered values would chain every increment of a
// bucket to the one before); a pass whose digit is the same for all words
// moves nothing and is skipped.
template <class D>
void radix_sort_by_key(std::vector<std::uint64_t>& words, std::vector<std::uint64_t>& spare, std::uint32_t* count,
                       int first) {
    const std::size_t n = words.size();
    spare.resize(n);
    for (int d = first; d < D::kCount; ++d) {
        std::uint32_t* next = d + 1 < D::kCount ? count + (d + 1) * D::kBuckets : nullptr;
        std::uint32_t* start = count + d * D::kBuckets;
        if (start[D::of(words[0], d)] == n) {
            if (next != nullptr) {
                for (const std::uint64_t w : words) ++next[D::of(w, d + 1)];
            }
            continue;
        }
        bucket_starts(start, D::kBuckets);
        const std::uint64_t* src = words.data();
        std::uint64_t* dst = spare.data();
        if (next != nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t w = src[i];
                ++next[D::of(w, d + 1)];
                dst[start[D::of(w, d)]++] = w;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t w = src[i];
                dst[start[D::of(w, d)]++] = w;
            }
        }
        words.swap(spare);
    }
}

// Order keys of four floats: -0.0 as +0.0, negatives with all bits flipped,
// others with the sign bit set, every NaN the largest key.
inline __m128i order_keys(__m128 values) {
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i bits = _mm_castps_si128(values);
    bits = _mm_andnot_si128(_mm_cmpeq_epi32(bits, sign), bits);
    const __m128i key = _mm_xor_si128(bits, _mm_or_si128(_mm_srai_epi32(bits, 31), sign));
    return _mm_or_si128(key,
                        _mm_cmpgt_epi32(_mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF)), _mm_set1_epi32(0x7F800000)));
}

// The product of the k factors at sample i, left to right, each step rounded.
inline __m128 product4(const float* const* f, std::size_t k, std::size_t i) {
    __m128 v = _mm_loadu_ps(f[0] + i);
    for (std::size_t m = 1; m < k; ++m) v = _mm_mul_ps(v, _mm_loadu_ps(f[m] + i));
    return v;
}

inline float product1(const float* const* f, std::size_t k, std::size_t i) {
    float v = f[0][i];
    for (std::size_t m = 1; m < k; ++m) v = v * f[m][i];
    return v;
}

// 32-bit words that may share storage with the 64-bit words of the sort.
using AliasedKey = std::uint32_t __attribute__((may_alias));

// One pass over the samples computing the order key of the product at every
// sample, four at a time in SSE2 (which every x86-64 processor has). With
// `Radix`, stores the keys alone (n below 2^32) and counts their first digit;
// otherwise stores words[i] = key << 32 | i. When `Sums`, the rank sums of the
// previous vector run in the same loop: their three chains are bound by the
// latency of each addition, and the key work fills the gaps.
template <class D, bool Radix, bool Sums>
void pack_product(const float* const* f, std::size_t k, std::size_t n, std::uint64_t* words, AliasedKey* keys_out,
                  std::uint32_t* count, PendingRankSums* sums) {
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    float s = 0.0f, q = 0.0f, d = 0.0f;
    const float* r = Sums ? sums->ranks : nullptr;
    const float* t = Sums ? sums->target : nullptr;
    alignas(16) std::uint32_t keys[4];
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i key = order_keys(product4(f, k, i));
        if constexpr (Radix) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(keys_out + i), key);
            _mm_store_si128(reinterpret_cast<__m128i*>(keys), key);
            for (const std::uint32_t key1 : keys) ++count[D::of_key(key1, 0)];
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), _mm_unpacklo_epi32(index, key));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i + 2), _mm_unpackhi_epi32(index, key));
            index = _mm_add_epi32(index, _mm_set1_epi32(4));
        }
        if constexpr (Sums) {
            for (std::size_t m = i; m < i + 4; ++m) {
                s = s + r[m];
                q = q + r[m] * r[m];
                d = d + r[m] * t[m];
            }
        }
    }
    for (; i < n; ++i) {
        const std::uint32_t key1 = order_key(product1(f, k, i));
        if constexpr (Radix) {
            keys_out[i] = key1;
            ++count[D::of_key(key1, 0)];
        } else {
            words[i] = (std::uint64_t{key1} << 32) | i;
        }
        if constexpr (Sums) {
            s = s + r[i];
            q = q + r[i] * r[i];
            d = d + r[i] * t[i];
        }
    }
    if constexpr (Sums) {
        sums->s = s;
        sums->q = q;
        sums->d = d;
    }
}

// The first radix pass, from the keys in sample order: each word is formed
// (key << 32 | i) as it is moved, and the second digit counted. Keys of 4
// bytes are half the memory the words take, so the pass that forms the keys
// writes half as much.
template <class D>
void first_pass(const AliasedKey* keys, std::size_t n, std::uint64_t* dst, std::uint32_t* count) {
    std::uint32_t* start = count;
    std::uint32_t* next = count + D::kBuckets;
    const bool moves = start[D::of_key(keys[0], 0)] != n;
    if (!moves) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t key = keys[i];
            ++next[D::of_key(key, 1)];
            dst[i] = (std::uint64_t{key} << 32) | i;
        }
        return;
    }
    bucket_starts(start, D::kBuckets);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = keys[i];
        ++next[D::of_key(key, 1)];
        dst[start[D::of_key(key, 0)]++] = (std::uint64_t{key} << 32) | i;
    }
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

// The number of distinct keys of a sorted vector, counted up to limit + 1.
template <class Order>
std::size_t distinct_keys(const Order& o, std::size_t n, std::size_t limit) {
    std::size_t distinct = 1;
    for (std::size_t k = 1; k < n && distinct <= limit; ++k) distinct += o.key(k) != o.key(k - 1);
    return distinct;
}

// First sorted position of equal-frequency bin a: the smallest k with
// ⌊k·B ÷ n⌋ ≥ a, i.e. ⌈a·n ÷ B⌉.
inline std::size_t bin_start(std::size_t a, std::size_t n, std::size_t b) {
    return static_cast<std::size_t>((std::uint64_t{a} * n + b - 1) / b);
}

// Calls f(k, bin) for every sorted position: the rank among the distinct
// values when there are at most b of them (categorical), else the
// equal-frequency bin ⌊k·B ÷ n⌋ (never above B − 1 since k < n), ties across a
// boundary split by sample index.
template <class Order, class F>
void for_each_bin(const Order& o, std::size_t n, std::size_t b, bool categorical, F&& f) {
    if (categorical) {
        std::size_t rank = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k > 0 && o.key(k) != o.key(k - 1)) ++rank;
            f(k, rank);
        }
        return;
    }
    for (std::size_t a = 0; a < b; ++a) {
        const std::size_t end = bin_start(a + 1, n, b);
        for (std::size_t k = bin_start(a, n, b); k < end; ++k) f(k, a);
    }
}

// pab × ln(pab ÷ pp) for one cell, in double, rounded to float32; false when
// the cell adds nothing (pp not positive).
inline bool cell_term(std::uint64_t count, std::uint64_t px, std::uint64_t py, float inv, float& term) {
    const float pp = (static_cast<float>(px) * inv) * (static_cast<float>(py) * inv);
    if (!(pp > 0.0f)) return false;
    const float pab = static_cast<float>(count) * inv;
    const float ratio = pab / pp;
    term = static_cast<float>(static_cast<double>(pab) * std::log(static_cast<double>(ratio)));
    return true;
}

}  // namespace

void SortedValues::sort(const float* values, std::size_t n) {
    if (n >= SortedValues::kPackedLimit) {
        n_ = n;
        values_ = values;
        packed_ = false;
        words_.resize(n);
        std::iota(words_.begin(), words_.end(), std::uint64_t{0});
        std::stable_sort(words_.begin(), words_.end(), [values](std::uint64_t a, std::uint64_t b) {
            return order_key(values[a]) < order_key(values[b]);
        });
        return;
    }
    sort_product(&values, 1, n, nullptr);
}

void SortedValues::sort_product(const float* const* factors, std::size_t k, std::size_t n, PendingRankSums* sums) {
    n_ = n;
    values_ = nullptr;
    packed_ = true;
    words_.resize(n);
    std::uint64_t* w = words_.data();
    if (n < kRadixMinSize) {
        if (sums != nullptr) {
            pack_product<NarrowDigits, false, true>(factors, k, n, w, nullptr, nullptr, sums);
        } else {
            pack_product<NarrowDigits, false, false>(factors, k, n, w, nullptr, nullptr, nullptr);
        }
        std::sort(words_.begin(), words_.end());
        return;
    }
    if (n >= kWideDigitMinSize) {
        radix_sort_product<WideDigits>(factors, k, sums);
    } else {
        radix_sort_product<NarrowDigits>(factors, k, sums);
    }
}

template <class D>
void SortedValues::radix_sort_product(const float* const* factors, std::size_t k, PendingRankSums* sums) {
    const std::size_t n = n_;
    // The keys go to the spare buffer, from which the first pass moves them
    // into the words.
    spare_.resize(n);
    AliasedKey* keys = reinterpret_cast<AliasedKey*>(spare_.data());
    counts_.assign(D::kCount * D::kBuckets, 0);
    std::uint32_t* count = counts_.data();
    if (sums != nullptr) {
        pack_product<D, true, true>(factors, k, n, nullptr, keys, count, sums);
    } else {
        pack_product<D, true, false>(factors, k, n, nullptr, keys, count, nullptr);
    }
    first_pass<D>(keys, n, words_.data(), count);
    radix_sort_by_key<D>(words_, spare_, count, 1);
}

void SortedValues::release_spare() {
    std::vector<std::uint64_t>().swap(spare_);
    std::vector<std::uint32_t>().swap(counts_);
}

void MutualInfoScratch::reset_tables(std::size_t bins, std::uint64_t*& joint, std::uint64_t*& px) {
    if (bins <= kFixedBins) {
        joint = joint_fixed_.data();
        px = px_fixed_.data();
    } else {
        if (joint_heap_.size() < bins * bins) joint_heap_.resize(bins * bins);
        if (px_heap_.size() < bins) px_heap_.resize(bins);
        joint = joint_heap_.data();
        px = px_heap_.data();
    }
    std::fill(joint, joint + bins * bins, std::uint64_t{0});
    std::fill(px, px + bins, std::uint64_t{0});
}

float* MutualInfoScratch::term_memo(std::size_t n, std::size_t bins) {
    if (memo_n_ != n || memo_bins_ != bins || memo_.empty()) {
        // NaN marks a term not computed yet; a computed term is finite.
        memo_.assign(2 * bins * kMemoCounts, std::numeric_limits<float>::quiet_NaN());
        memo_n_ = n;
        memo_bins_ = bins;
    }
    return memo_.data();
}

void average_ranks(const SortedValues& sorted, std::vector<float>& ranks) {
    const std::size_t n = sorted.size();
    ranks.resize(n);
    float* out = ranks.data();
    sorted.visit([n, out](const auto& o) {
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i + 1;
            while (j < n && o.key(j) == o.key(i)) ++j;
            // Mean of the positions i..j-1.
            const float rank = static_cast<float>(i + j - 1) * 0.5f;
            for (std::size_t k = i; k < j; ++k) out[o.index(k)] = rank;
            i = j;
        }
    });
}

int effective_bin_count(int requested, std::size_t n) {
    const int b = std::min(requested, 96);
    const int level = b <= 3 ? 2 : b <= 7 ? 4 : b <= 15 ? 8 : b <= 31 ? 16 : b <= 63 ? 32 : b <= 95 ? 64 : 96;
    // At least eight samples per cell of a B×B table on average: n ≥ 8·B².
    const int cap = n <= 127     ? 2
                    : n <= 511   ? 4
                    : n <= 2047  ? 8
                    : n <= 8191  ? 16
                    : n <= 32767 ? 32
                    : n <= 73727 ? 64
                                 : 96;
    return std::min(level, cap);
}

bool bin_values(const SortedValues& sorted, int requested, std::vector<std::int32_t>& bins) {
    const std::size_t n = sorted.size();
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(requested, n));
    if (n == 0) return false;
    return sorted.visit([&](const auto& o) {
        if (o.key(0) == o.key(n - 1)) return false;  // all values equal
        const bool categorical = distinct_keys(o, n, b) <= b;
        bins.resize(n);
        std::int32_t* out = bins.data();
        for_each_bin(o, n, b, categorical,
                     [&](std::size_t k, std::size_t bin) { out[o.index(k)] = static_cast<std::int32_t>(bin); });
        return true;
    });
}

void fill_target_stats(const float* y, std::size_t n, bool pearson_or_r2, bool spearman, bool mutual_info, int mi_bins,
                       TargetStats& stats) {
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
    if (!spearman && !mutual_info) return;
    // One sort of y serves its ranks and its bins.
    SortedValues sorted;
    sorted.sort(y, n);
    sorted.release_spare();
    if (spearman) {
        std::vector<float> ranks;
        average_ranks(sorted, ranks);
        center(ranks.data(), stats.centered_target_ranks, stats.target_rank_spread);
    }
    if (mutual_info) {
        std::vector<std::int32_t> bins;
        stats.target_bins_ok = bin_values(sorted, mi_bins, bins);
        if (stats.target_bins_ok) {
            const std::size_t b = static_cast<std::size_t>(effective_bin_count(std::min(mi_bins, 96), n));
            stats.target_bin_counts.assign(b, 0);
            for (const std::int32_t bin : bins) ++stats.target_bin_counts[bin];
            stats.target_bin_codes.assign(bins.begin(), bins.end());
            stats.target_bins_occupied = static_cast<std::size_t>(std::count_if(
                stats.target_bin_counts.begin(), stats.target_bin_counts.end(), [](std::uint64_t c) { return c > 0; }));
        }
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

void rank_sums(PendingRankSums& sums, std::size_t n) {
    const float* r = sums.ranks;
    const float* t = sums.target;
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        s = s + r[i];
        q = q + r[i] * r[i];
        d = d + r[i] * t[i];
    }
    sums.s = s;
    sums.q = q;
    sums.d = d;
}

float spearman_from_sums(const PendingRankSums& sums, std::size_t n, const TargetStats& stats) {
    if (n == 0) return 0.0f;
    const float srr = deviation_sum(sums.s, sums.q, static_cast<float>(n));
    return correlation(sums.d, srr, stats.target_rank_spread);
}

float spearman_score(const SortedValues& sorted, const TargetStats& stats, std::vector<float>& ranks) {
    const std::size_t n = sorted.size();
    average_ranks(sorted, ranks);
    if (n == 0) return 0.0f;
    PendingRankSums sums;
    sums.ranks = ranks.data();
    sums.target = stats.centered_target_ranks.data();
    rank_sums(sums, n);
    return spearman_from_sums(sums, n, stats);
}

float mutual_info_score(const SortedValues& sorted, int mi_bins, const TargetStats& stats, MutualInfoScratch& scratch) {
    const std::size_t n = sorted.size();
    if (n == 0 || mi_bins <= 1 || !stats.target_bins_ok || stats.target_bin_codes.size() != n) return 0.0f;
    // The same count the target was binned with: both depend on mi_bins and n only.
    const std::size_t b = static_cast<std::size_t>(effective_bin_count(std::min(mi_bins, 96), n));

    std::uint64_t *joint, *px;
    const std::uint8_t* yb = stats.target_bin_codes.data();
    const std::uint64_t* py = stats.target_bin_counts.data();
    bool categorical = false;
    const bool binned = sorted.visit([&](const auto& o) {
        if (o.key(0) == o.key(n - 1)) return false;  // v cannot be binned
        categorical = distinct_keys(o, n, b) <= b;
        scratch.reset_tables(b, joint, px);
        for_each_bin(o, n, b, categorical, [&](std::size_t k, std::size_t bin) {
            ++joint[bin * b + static_cast<std::size_t>(yb[o.index(k)])];
        });
        return true;
    });
    if (!binned) return 0.0f;
    // The marginal of v as row sums: counting it per sample would chain every
    // increment of a bin to the one before.
    for (std::size_t a = 0; a < b; ++a) px[a] = std::accumulate(joint + a * b, joint + (a + 1) * b, std::uint64_t{0});
    const std::size_t kx = static_cast<std::size_t>(std::count_if(px, px + b, [](std::uint64_t c) { return c > 0; }));
    const std::size_t ky = stats.target_bins_occupied;
    if (kx < 2 || ky < 2) return 0.0f;

    // Counts are exact integers; each enters the float32 arithmetic once, rounded.
    const float inv = 1.0f / static_cast<float>(n);
    float mi = 0.0f;
    if (categorical) {
        for (std::size_t a = 0; a < b; ++a) {
            for (std::size_t c = 0; c < b; ++c) {
                const std::uint64_t count = joint[a * b + c];
                float term;
                if (count != 0 && cell_term(count, px[a], py[c], inv, term)) mi = mi + term;
            }
        }
    } else {
        // Equal-frequency bins hold ⌊n ÷ B⌋ or one more samples, so a term
        // depends on the cell count, which of the two sizes and the target
        // bin: small counts are looked up once computed.
        const std::uint64_t small = n / b;
        float* memo = scratch.term_memo(n, b);
        constexpr std::size_t counts = MutualInfoScratch::kMemoCounts;
        for (std::size_t a = 0; a < b; ++a) {
            float* memo_row = memo + (px[a] - small) * b * counts;
            for (std::size_t c = 0; c < b; ++c) {
                const std::uint64_t count = joint[a * b + c];
                if (count == 0) continue;
                float term;
                if (count < counts) {
                    float& slot = memo_row[c * counts + count];
                    if (slot != slot) {  // not computed yet
                        if (!cell_term(count, px[a], py[c], inv, term)) continue;
                        slot = term;
                    }
                    mi = mi + slot;
                } else if (cell_term(count, px[a], py[c], inv, term)) {
                    mi = mi + term;
                }
            }
        }
    }
    // Miller–Madow bias correction.
    const float nf = static_cast<float>(n);
    mi = mi - static_cast<float>((kx - 1) * (ky - 1)) / (nf + nf);
    if (mi < 0.0f) return 0.0f;
    return mi;
}

}  // namespace tarven::scoring
