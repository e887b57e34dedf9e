#include "cpu/ots_encoder.hpp"

#include "cpu/worker_pool.hpp"

#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace tarven::cpu {

namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// Elements per task of the cheap per-element loops.
constexpr std::size_t kElementGrain = 1 << 14;

inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// Category ids mapped to dense indices 0..n_distinct-1 in order of first
// appearance; the running statistics then live in plain arrays.
struct DenseCategories {
    boost::unordered_flat_map<std::uint32_t, std::uint32_t> index;
    std::vector<std::uint32_t> codes;
};

DenseCategories dense_categories(const std::vector<std::uint32_t>& categories) {
    DenseCategories d;
    d.codes.resize(categories.size());
    for (std::size_t k = 0; k < categories.size(); ++k) {
        auto it = d.index.try_emplace(categories[k], static_cast<std::uint32_t>(d.index.size())).first;
        d.codes[k] = it->second;
    }
    return d;
}

// Encodings of one random order, written to out[0..n).
void encode_dense(const std::uint32_t* codes, const float* targets, std::size_t n, std::size_t n_distinct,
                  std::uint64_t seed, float prior, float prior_weight, float* out) {
    const std::vector<std::size_t> order = random_order(n, seed);
    std::vector<float> running_sum(n_distinct, 0.0f);
    std::vector<std::uint32_t> running_count(n_distinct, 0);
    const float pw = prior * prior_weight;
    for (std::size_t k : order) {
        const std::uint32_t c = codes[k];
        // Statistics of the samples visited before this one only.
        out[k] = (running_sum[c] + pw) / (static_cast<float>(running_count[c]) + prior_weight);
        running_sum[c] += targets[k];
        running_count[c] += 1;
    }
}

}  // namespace

Xoshiro256pp::Xoshiro256pp(std::uint64_t seed) noexcept {
    for (int k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + static_cast<std::uint64_t>(k) * kGoldenGamma;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        s_[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t Xoshiro256pp::next_u64() noexcept {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t bounded_index(Xoshiro256pp& rng, std::uint64_t r) noexcept {
    if (r <= std::numeric_limits<std::uint32_t>::max()) {
        const auto r32 = static_cast<std::uint32_t>(r);
        const std::uint32_t zone = (r32 << __builtin_clz(r32)) - 1u;
        for (;;) {
            const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * r32;
            if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
        }
    }
    const std::uint64_t zone = (r << __builtin_clzll(r)) - 1u;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * r;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

std::vector<std::size_t> random_order(std::size_t n, std::uint64_t seed) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n >= 2) {
        Xoshiro256pp rng(seed);
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(order[i], order[bounded_index(rng, i + 1)]);
    }
    return order;
}

std::vector<float> encode_single_permutation(const std::vector<std::uint32_t>& categories,
                                             const std::vector<float>& targets, std::uint64_t seed, float prior,
                                             float prior_weight) {
    if (categories.size() != targets.size())
        throw std::invalid_argument("categories and targets must have same length");
    const DenseCategories dense = dense_categories(categories);
    std::vector<float> out(categories.size());
    encode_dense(dense.codes.data(), targets.data(), categories.size(), dense.index.size(), seed, prior, prior_weight,
                 out.data());
    return out;
}

OTSEncoder::OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept
    : prior_(prior), prior_weight_(prior_weight), seed_(seed), n_permutations_(n_permutations == 0 ? 1 : n_permutations) {}

std::vector<float> OTSEncoder::fit_transform(const std::vector<std::uint32_t>& categories,
                                             const std::vector<float>& targets) {
    if (categories.size() != targets.size())
        throw std::invalid_argument("categories and targets must have same length");
    const std::size_t n = categories.size();

    // Everything is computed first and committed at the end, so a failure
    // (memory) leaves the learned statistics as they were.
    DenseCategories dense = dense_categories(categories);
    const std::size_t n_distinct = dense.index.size();
    std::vector<CategoryStats> stats(n_distinct);
    for (std::size_t k = 0; k < n; ++k) {
        CategoryStats& s = stats[dense.codes[k]];
        s.sum += targets[k];
        s.count += 1;
    }

    std::vector<float> result(n);
    const std::uint64_t n_perm = n_permutations_;
    if (n == 0) {
        // nothing to encode
    } else if (n_perm == 1) {
        encode_dense(dense.codes.data(), targets.data(), n, n_distinct, seed_, prior_, prior_weight_, result.data());
    } else {
        if (n_perm > std::numeric_limits<std::size_t>::max() / sizeof(float) / n) throw std::bad_alloc();
        std::vector<float> all(static_cast<std::size_t>(n_perm) * n);
        parallel_for(static_cast<std::size_t>(n_perm), [&](std::size_t p) {
            const std::uint64_t seed_p = seed_ + static_cast<std::uint64_t>(p) * kGoldenGamma;
            encode_dense(dense.codes.data(), targets.data(), n, n_distinct, seed_p, prior_, prior_weight_,
                         all.data() + p * n);
        });
        // Per sample: sum in permutation order from 0.0, then one multiply
        // by the rounded reciprocal.
        const float reciprocal = 1.0f / static_cast<float>(n_perm);
        parallel_for_blocks(n, kElementGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) result[i] = 0.0f;
            for (std::size_t p = 0; p < n_perm; ++p) {
                const float* row = all.data() + p * n;
                for (std::size_t i = begin; i < end; ++i) result[i] += row[i];
            }
            for (std::size_t i = begin; i < end; ++i) result[i] *= reciprocal;
        });
    }

    index_ = std::move(dense.index);
    stats_ = std::move(stats);
    return result;
}

std::vector<float> OTSEncoder::transform(const std::vector<std::uint32_t>& categories) const {
    std::vector<float> out(categories.size());
    const float pw = prior_ * prior_weight_;
    parallel_for_blocks(categories.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto it = index_.find(categories[i]);
            if (it == index_.end()) {
                out[i] = prior_;
            } else {
                const CategoryStats& s = stats_[it->second];
                out[i] = (pw + s.sum) / (static_cast<float>(s.count) + prior_weight_);
            }
        }
    });
    return out;
}

}  // namespace tarven::cpu
