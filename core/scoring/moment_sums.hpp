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

}  // namespace tarven::scoring
