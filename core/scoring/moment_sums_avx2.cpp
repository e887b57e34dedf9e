// Moment sums in eight AVX lanes with fused multiply-add. Compiled with
// -mavx2 -mfma only; called only when the processor reports AVX2 and FMA.
#include <immintrin.h>

#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// x * y + acc with one rounding.
inline float fused(float x, float y, float acc) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x), _mm_set_ss(y), _mm_set_ss(acc)));
}

}  // namespace

MomentSums moment_sums_avx2(const float* v, const float* w, std::size_t n) {
    constexpr std::size_t lanes = 8;
    __m256 vs = _mm256_setzero_ps(), vq = _mm256_setzero_ps(), vd = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const __m256 a = _mm256_loadu_ps(v + i);
        const __m256 b = _mm256_loadu_ps(w + i);
        vs = _mm256_add_ps(vs, a);
        vq = _mm256_fmadd_ps(a, a, vq);
        vd = _mm256_fmadd_ps(a, b, vd);
    }
    alignas(32) float ls[lanes], lq[lanes], ld[lanes];
    _mm256_store_ps(ls, vs);
    _mm256_store_ps(lq, vq);
    _mm256_store_ps(ld, vd);
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t j = 0; j < lanes; ++j) {
        s = s + ls[j];
        q = q + lq[j];
        d = d + ld[j];
    }
    // A block of four, if there is one, without fusion ...
    if (n - i >= 4) {
        for (const std::size_t end = i + 4; i < end; ++i) {
            s = s + v[i];
            q = q + v[i] * v[i];
            d = d + v[i] * w[i];
        }
    }
    // ... then the last three at most, with the products fused.
    for (; i < n; ++i) {
        s = s + v[i];
        q = q + v[i] * v[i];
        d = fused(v[i], w[i], d);
    }
    return {s, q, d};
}

}  // namespace tarven::scoring
