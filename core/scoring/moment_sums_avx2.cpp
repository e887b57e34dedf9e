// Moment sums in eight AVX lanes with fused multiply-add. Compiled with
// -mavx2 -mfma only; called only when the processor reports AVX2 and FMA.
#include <immintrin.h>

#include "core/scoring/lane_product.hpp"
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// x * y + acc with one rounding.
inline float fused(float x, float y, float acc) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x), _mm_set_ss(y), _mm_set_ss(acc)));
}

// This form's lane blocks: eight lanes, squares and products fused into
// their additions.
struct Lanes {
    using Vec = __m256;
    static constexpr std::size_t kWidth = 8;
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vec x) { _mm256_storeu_ps(p, x); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec square_step(Vec a, Vec q) { return _mm256_fmadd_ps(a, a, q); }
    static Vec dot_step(Vec a, Vec b, Vec d) { return _mm256_fmadd_ps(a, b, d); }
};

// Lanes combined one after the other from 0, then the remaining rows.
template <class V>
MomentSums finish(const MomentLanes& lanes, const V& v, const float* w, std::size_t n) {
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t j = 0; j < Lanes::kWidth; ++j) {
        s = s + lanes.sum[j];
        q = q + lanes.sum_sq[j];
        d = d + lanes.dot[j];
    }
    std::size_t i = lane_rows<Lanes>(n);
    // A block of four, if there is one, without fusion ...
    if (n - i >= 4) {
        for (const std::size_t end = i + 4; i < end; ++i) {
            const float x = v.at(i);
            s = s + x;
            q = q + x * x;
            d = d + x * w[i];
        }
    }
    // ... then the last three at most, with the products fused.
    for (; i < n; ++i) {
        const float x = v.at(i);
        s = s + x;
        q = q + x * x;
        d = fused(x, w[i], d);
    }
    return {s, q, d};
}

}  // namespace

MomentSums moment_sums_avx2(const float* v, const float* w, std::size_t n) {
    return product_moment_sums_avx2(&v, 1, w, n);
}

MomentSums product_moment_sums_avx2(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    MomentLanes lanes{};
    product_lanes_avx2(factors, k, 1, w, 0, lane_rows<Lanes>(n), &lanes);
    return finish_lanes_avx2(lanes, factors, k, w, n);
}

void product_lanes_avx2(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                        std::size_t end, MomentLanes* lanes) {
    product_lanes<Lanes>(f, k, count, w, begin, end, lanes);
}

MomentSums finish_lanes_avx2(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                             std::size_t n) {
    return finish(lanes, Product<0>{f, k}, w, n);
}

}  // namespace tarven::scoring
