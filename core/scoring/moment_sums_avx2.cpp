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

// This form's vector registers, for the shared product reader.
struct Lanes {
    using Vec = __m256;
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
};

template <class V>
MomentSums sums(const V& v, const float* w, std::size_t n) {
    constexpr std::size_t lanes = 8;
    __m256 vs = _mm256_setzero_ps(), vq = _mm256_setzero_ps(), vd = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const __m256 a = v.block(i);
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
    return sums(Product<Lanes, 1>{&v, 1}, w, n);
}

MomentSums product_moment_sums_avx2(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    return with_product<Lanes>(factors, k, [&](const auto& v) { return sums(v, w, n); });
}

}  // namespace tarven::scoring
