// Moment sums in sixteen AVX-512 lanes with fused multiply-add. Compiled with
// -mavx512f -mfma only; called only when the processor reports AVX-512F and FMA.
#include <immintrin.h>

#include "core/scoring/lane_product.hpp"
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// x * y + acc with one rounding.
inline float fused(float x, float y, float acc) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(x), _mm_set_ss(y), _mm_set_ss(acc)));
}

// Halving tree over the sixteen lanes: lane j + half is added to lane j.
inline float combine_lanes(const float* lane) {
    float t8[8], t4[4], t2[2];
    for (int j = 0; j < 8; ++j) t8[j] = lane[j + 8] + lane[j];
    for (int j = 0; j < 4; ++j) t4[j] = t8[j + 4] + t8[j];
    for (int j = 0; j < 2; ++j) t2[j] = t4[j + 2] + t4[j];
    return t2[0] + t2[1];
}

// This form's vector registers, for the shared product reader.
struct Lanes {
    using Vec = __m512;
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
};

template <class V>
inline std::size_t plain_steps(const V& v, const float* w, std::size_t begin, std::size_t end, float& s, float& q,
                               float& d) {
    for (std::size_t i = begin; i < end; ++i) {
        const float x = v.at(i);
        s = s + x;
        q = q + x * x;
        d = d + x * w[i];
    }
    return end;
}

template <class V>
MomentSums sums(const V& v, const float* w, std::size_t n) {
    constexpr std::size_t lanes = 16;
    __m512 vs = _mm512_setzero_ps(), vq = _mm512_setzero_ps(), vd = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const __m512 a = v.block(i);
        const __m512 b = _mm512_loadu_ps(w + i);
        vs = _mm512_add_ps(vs, a);
        vq = _mm512_fmadd_ps(a, a, vq);
        vd = _mm512_fmadd_ps(a, b, vd);
    }
    alignas(64) float ls[lanes], lq[lanes], ld[lanes];
    _mm512_store_ps(ls, vs);
    _mm512_store_ps(lq, vq);
    _mm512_store_ps(ld, vd);
    float s = combine_lanes(ls);
    float q = combine_lanes(lq);
    float d = combine_lanes(ld);
    // Blocks of eight and then four, if present, without fusion ...
    if (n - i >= 8) i = plain_steps(v, w, i, i + 8, s, q, d);
    if (n - i >= 4) i = plain_steps(v, w, i, i + 4, s, q, d);
    // ... then the last three at most, with squares and products fused.
    for (; i < n; ++i) {
        const float x = v.at(i);
        s = s + x;
        q = fused(x, x, q);
        d = fused(x, w[i], d);
    }
    return {s, q, d};
}

}  // namespace

MomentSums moment_sums_avx512(const float* v, const float* w, std::size_t n) {
    return sums(Product<Lanes, 1>{&v, 1}, w, n);
}

MomentSums product_moment_sums_avx512(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    return with_product<Lanes>(factors, k, [&](const auto& v) { return sums(v, w, n); });
}

}  // namespace tarven::scoring
