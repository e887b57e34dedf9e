// Moment sums in four SSE lanes. Compiled with -msse4.2 only; called only
// when the processor reports SSE4.2.
#include <immintrin.h>

#include "core/scoring/lane_product.hpp"
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// This form's vector registers, for the shared product reader.
struct Lanes {
    using Vec = __m128;
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
};

template <class V>
MomentSums sums(const V& v, const float* w, std::size_t n) {
    constexpr std::size_t lanes = 4;
    __m128 vs = _mm_setzero_ps(), vq = _mm_setzero_ps(), vd = _mm_setzero_ps();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const __m128 a = v.block(i);
        const __m128 b = _mm_loadu_ps(w + i);
        vs = _mm_add_ps(vs, a);
        vq = _mm_add_ps(vq, _mm_mul_ps(a, a));
        vd = _mm_add_ps(vd, _mm_mul_ps(a, b));
    }
    alignas(16) float ls[lanes], lq[lanes], ld[lanes];
    _mm_store_ps(ls, vs);
    _mm_store_ps(lq, vq);
    _mm_store_ps(ld, vd);
    float s = ((ls[0] + ls[1]) + ls[2]) + ls[3];
    float q = ((lq[0] + lq[1]) + lq[2]) + lq[3];
    float d = ((ld[0] + ld[1]) + ld[2]) + ld[3];
    for (; i < n; ++i) {
        const float x = v.at(i);
        s = s + x;
        q = q + x * x;
        d = d + x * w[i];
    }
    return {s, q, d};
}

}  // namespace

MomentSums moment_sums_sse42(const float* v, const float* w, std::size_t n) {
    return sums(Product<Lanes, 1>{&v, 1}, w, n);
}

MomentSums product_moment_sums_sse42(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    return with_product<Lanes>(factors, k, [&](const auto& v) { return sums(v, w, n); });
}

}  // namespace tarven::scoring
