// Ordered target statistics encoder: each sample is encoded from the targets
// of the samples of its category that precede it in a seeded random order,
// smoothed towards a prior, and several orders are averaged. Results are
// bit-identical on every machine and worker count.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace tarven::cpu {

// Xoshiro256++ seeded by SplitMix64.
class Xoshiro256pp {
public:
    explicit Xoshiro256pp(std::uint64_t seed) noexcept;
    // A generator continuing from the state words of another.
    explicit Xoshiro256pp(const std::uint64_t (&state)[4]) noexcept : s_{state[0], state[1], state[2], state[3]} {}
    std::uint64_t next_u64() noexcept {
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
    std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }
    const std::uint64_t* state() const noexcept { return s_; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4];
};

// Uniform index in [0, r) (r >= 1) by widening multiplication with a
// conservative rejection zone.
std::uint64_t bounded_index(Xoshiro256pp& rng, std::uint64_t r) noexcept;

// Fisher-Yates shuffle of the identity order 0..n-1 from one generator.
std::vector<std::size_t> random_order(std::size_t n, std::uint64_t seed);

// One random order's encodings, indexed by sample position.
std::vector<float> encode_single_permutation(const std::vector<std::uint32_t>& categories,
                                             const std::vector<float>& targets, std::uint64_t seed, float prior,
                                             float prior_weight);

struct CategoryStats {
    float sum = 0.0f;          // targets in input order
    std::uint32_t count = 0;
};

// The encodings of one fit: n_permutations rows of n values, filled by the
// permutations and then averaged per sample into the first row (summed in
// permutation order from 0.0, then multiplied by the rounded reciprocal of
// n_permutations).
class FitEncodings {
public:
    FitEncodings() = default;
    FitEncodings(std::size_t n, std::size_t n_permutations);  // rows left to be filled

    std::size_t size() const noexcept { return n_; }
    float* row(std::size_t p) noexcept { return rows_.get() + p * n_; }
    // Averages the rows (once; spread over the worker pool) and returns the
    // n averaged values. `beside`, when given, runs as one more task of the
    // same parallel loop (or alone when there is nothing to average).
    const float* average(const std::function<void()>& beside = {});

private:
    struct Free {
        void operator()(float* p) const noexcept { std::free(p); }
    };
    std::size_t n_ = 0;
    std::size_t n_perm_ = 1;
    bool averaged_ = false;
    std::unique_ptr<float[], Free> rows_;
};

class OTSEncoder {
public:
    // The code transform_codes gives an id that was not learned.
    static constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

    OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept;

    // Learns the full-data statistics and returns the averaged encodings.
    // Throws std::invalid_argument when the lengths differ; on any failure
    // the learned statistics stay as they were.
    std::vector<float> fit_transform(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets);
    // The same, with the encodings left unaveraged until they are read.
    FitEncodings fit(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets);
    std::vector<float> transform(const std::vector<std::uint32_t>& categories) const;
    // transform in two steps: the learned category of each id (a code below
    // n_categories(), or kUnseen), then the encoding of each code.
    std::vector<std::uint32_t> transform_codes(const std::vector<std::uint32_t>& categories) const;
    float encoding(std::uint32_t code) const noexcept {
        if (code == kUnseen) return prior_;
        const CategoryStats& s = stats_[code];
        return (prior_ * prior_weight_ + s.sum) / (static_cast<float>(s.count) + prior_weight_);
    }
    std::size_t n_categories() const noexcept { return stats_.size(); }
    float prior() const noexcept { return prior_; }
    // An encoder with the same settings and nothing learned yet.
    OTSEncoder unfitted() const noexcept { return OTSEncoder(prior_, prior_weight_, seed_, n_permutations_); }

private:
    float prior_;
    float prior_weight_;
    std::uint64_t seed_;
    std::uint64_t n_permutations_;
    // Learned statistics: id -> dense index into stats_ (lookups only).
    boost::unordered_flat_map<std::uint32_t, std::uint32_t> index_;
    // The same mapping as a table indexed by id when the learned ids are
    // small (empty otherwise); ids past its end were not learned.
    std::vector<std::uint32_t> direct_;
    std::vector<CategoryStats> stats_;
};

}  // namespace tarven::cpu
