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

// This form's lane blocks: sixteen lanes, squares and products fused into
// their additions.
struct Lanes {
    using Vec = __m512;
    static constexpr std::size_t kWidth = 16;
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Vec x) { _mm512_storeu_ps(p, x); }
    static Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec square_step(Vec a, Vec q) { return _mm512_fmadd_ps(a, a, q); }
    static Vec dot_step(Vec a, Vec b, Vec d) { return _mm512_fmadd_ps(a, b, d); }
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

// Lanes combined as a halving tree, then the remaining rows.
template <class V>
MomentSums finish(const MomentLanes& lanes, const V& v, const float* w, std::size_t n) {
    float s = combine_lanes(lanes.sum);
    float q = combine_lanes(lanes.sum_sq);
    float d = combine_lanes(lanes.dot);
    std::size_t i = lane_rows<Lanes>(n);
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
    return product_moment_sums_avx512(&v, 1, w, n);
}

MomentSums product_moment_sums_avx512(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    MomentLanes lanes{};
    product_lanes_avx512(factors, k, 1, w, 0, lane_rows<Lanes>(n), &lanes);
    return finish_lanes_avx512(lanes, factors, k, w, n);
}

void product_lanes_avx512(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                          std::size_t end, MomentLanes* lanes) {
    product_lanes<Lanes>(f, k, count, w, begin, end, lanes);
}

MomentSums finish_lanes_avx512(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                               std::size_t n) {
    return finish(lanes, Product<0>{f, k}, w, n);
}

}  // namespace tarven::scoring
