// Reference order of the moment sums: one accumulator each, in sample order.
#include "core/scoring/lane_product.hpp"
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// One float as a lane block of width 1, no fusion: the lane loop then adds
// every row in order to the single accumulator.
struct Lanes {
    using Vec = float;
    static constexpr std::size_t kWidth = 1;
    static Vec load(const float* p) { return *p; }
    static void store(float* p, Vec x) { *p = x; }
    static Vec mul(Vec a, Vec b) { return a * b; }
    static Vec add(Vec a, Vec b) { return a + b; }
    static Vec square_step(Vec a, Vec q) { return q + a * a; }
    static Vec dot_step(Vec a, Vec b, Vec d) { return d + a * b; }
};

}  // namespace

MomentSums moment_sums_scalar(const float* v, const float* w, std::size_t n) {
    return product_moment_sums_scalar(&v, 1, w, n);
}

MomentSums product_moment_sums_scalar(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    MomentLanes lanes{};
    product_lanes_scalar(factors, k, 1, w, 0, n, &lanes);
    return finish_lanes_scalar(lanes, factors, k, w, n);
}

void product_lanes_scalar(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                          std::size_t end, MomentLanes* lanes) {
    product_lanes<Lanes>(f, k, count, w, begin, end, lanes);
}

MomentSums finish_lanes_scalar(const MomentLanes& lanes, const float* const*, std::size_t, const float*, std::size_t) {
    return {lanes.sum[0], lanes.sum_sq[0], lanes.dot[0]};
}

}  // namespace tarven::scoring
