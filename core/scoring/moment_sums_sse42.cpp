// Moment sums in four SSE lanes. Compiled with -msse4.2 only; called only
// when the processor reports SSE4.2.
#include <immintrin.h>

#include "core/scoring/lane_product.hpp"
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// This form's lane blocks: four lanes, squares and products rounded before
// their additions.
struct Lanes {
    using Vec = __m128;
    static constexpr std::size_t kWidth = 4;
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Vec x) { _mm_storeu_ps(p, x); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static Vec square_step(Vec a, Vec q) { return _mm_add_ps(q, _mm_mul_ps(a, a)); }
    static Vec dot_step(Vec a, Vec b, Vec d) { return _mm_add_ps(d, _mm_mul_ps(a, b)); }
};

// Lanes combined ((L0 + L1) + L2) + L3, then the remaining rows one by one.
template <class V>
MomentSums finish(const MomentLanes& lanes, const V& v, const float* w, std::size_t n) {
    const float* ls = lanes.sum;
    const float* lq = lanes.sum_sq;
    const float* ld = lanes.dot;
    float s = ((ls[0] + ls[1]) + ls[2]) + ls[3];
    float q = ((lq[0] + lq[1]) + lq[2]) + lq[3];
    float d = ((ld[0] + ld[1]) + ld[2]) + ld[3];
    for (std::size_t i = lane_rows<Lanes>(n); i < n; ++i) {
        const float x = v.at(i);
        s = s + x;
        q = q + x * x;
        d = d + x * w[i];
    }
    return {s, q, d};
}

}  // namespace

MomentSums moment_sums_sse42(const float* v, const float* w, std::size_t n) {
    return product_moment_sums_sse42(&v, 1, w, n);
}

MomentSums product_moment_sums_sse42(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    MomentLanes lanes{};
    product_lanes_sse42(factors, k, 1, w, 0, lane_rows<Lanes>(n), &lanes);
    return finish_lanes_sse42(lanes, factors, k, w, n);
}

void product_lanes_sse42(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                         std::size_t end, MomentLanes* lanes) {
    product_lanes<Lanes>(f, k, count, w, begin, end, lanes);
}

MomentSums finish_lanes_sse42(const MomentLanes& lanes, const float* const* f, std::size_t k, const float* w,
                              std::size_t n) {
    return finish(lanes, Product<0>{f, k}, w, n);
}

}  // namespace tarven::scoring
