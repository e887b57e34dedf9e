// The per-combination sums of Pearson and R², in four instruction-set forms.
//
// Each form lives in its own source compiled for its own instruction set.
// This header is included by those sources, so it declares only: an inline
// function or template defined here could be emitted with wide instructions
// and then picked by the linker for baseline code.
#pragma once

#include <cstddef>

namespace tarven::scoring {

// sum = Σ vᵢ, sum_sq = Σ vᵢ·vᵢ, dot = Σ vᵢ·wᵢ, each in float32.
struct MomentSums {
    float sum = 0.0f;
    float sum_sq = 0.0f;
    float dot = 0.0f;
};

// The lane accumulators of one product's moment sums, carried from one block
// of rows to the next: lane j holds the sums over the rows i ≡ j modulo the
// form's lane count added so far (the scalar form keeps one accumulator, in
// lane 0). They start at zero.
struct MomentLanes {
    static constexpr std::size_t kMaxLanes = 16;
    float sum[kMaxLanes];
    float sum_sq[kMaxLanes];
    float dot[kMaxLanes];
};

// One accumulator each, elements in order, no fused multiply-add.
MomentSums moment_sums_scalar(const float* v, const float* w, std::size_t n);
// Four lanes; lanes combined ((L0 + L1) + L2) + L3; remainder element by element.
MomentSums moment_sums_sse42(const float* v, const float* w, std::size_t n);
// Eight lanes with fused squares and products; lanes combined one after the other.
MomentSums moment_sums_avx2(const float* v, const float* w, std::size_t n);
// Sixteen lanes with fused squares and products; lanes combined as a halving tree.
MomentSums moment_sums_avx512(const float* v, const float* w, std::size_t n);

// The same four orders for v = f[0] × f[1] × … × f[k−1] (k ≥ 1 factors of n
// elements, each product rounded, left to right) without storing v: each
// equals the form above applied to v.
MomentSums product_moment_sums_scalar(const float* const* factors, std::size_t k, const float* w, std::size_t n);
MomentSums product_moment_sums_sse42(const float* const* factors, std::size_t k, const float* w, std::size_t n);
MomentSums product_moment_sums_avx2(const float* const* factors, std::size_t k, const float* w, std::size_t n);
MomentSums product_moment_sums_avx512(const float* const* factors, std::size_t k, const float* w, std::size_t n);

// The same sums taken in row blocks, for many products at once. The lane
// step adds rows [begin, end) of `count` products into their lanes (product c
// has the factors f[c·k], …, f[c·k + k − 1] and the lanes lanes[c]); begin and
// end are multiples of the form's lane count (multiples of 16 suit all). Applied to consecutive blocks that cover rows
// [0, lane_rows(n)), it gives every lane the additions of the whole-vector
// form in the same order. The finish then combines the lanes and adds the
// remaining rows as that form does, so the result equals it bit for bit.
// lane_rows(n) is n less n modulo the form's lane count (1, 4, 8, 16).
void product_lanes_scalar(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                          std::size_t end, MomentLanes* lanes);
void product_lanes_sse42(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                         std::size_t end, MomentLanes* lanes);
void product_lanes_avx2(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                        std::size_t end, MomentLanes* lanes);
void product_lanes_avx512(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                          std::size_t end, MomentLanes* lanes);
MomentSums finish_lanes_scalar(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                               std::size_t n);
MomentSums finish_lanes_sse42(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                              std::size_t n);
MomentSums finish_lanes_avx2(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                             std::size_t n);
MomentSums finish_lanes_avx512(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                               std::size_t n);

}  // namespace tarven::scoring
