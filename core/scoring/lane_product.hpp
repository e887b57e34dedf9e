// The interaction products read by the forms of the moment sums, and the
// lane loop they share.
//
// Included only by those forms' sources. Everything here has internal
// linkage on purpose: each source gets its own copy, compiled for its own
// instruction set, so the linker can never pick one form's wide code for
// another.
#pragma once

#include <cstddef>

#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {
namespace {

// The elements of v = f[0] × f[1] × … × f[k−1], one at a time, each product
// rounded, left to right. K fixes k at compile time (0: read at run time).
template <std::size_t K>
struct Product {
    const float* const* f;
    std::size_t k;

    std::size_t factors() const { return K != 0 ? K : k; }
    float at(std::size_t i) const {
        float x = f[0][i];
        for (std::size_t m = 1; m < factors(); ++m) x = x * f[m][i];
        return x;
    }
};

// Products processed side by side in the lane loop: each has accumulators of
// its own, so their additions form independent chains that overlap in the
// processor, and every lane still receives its additions in row order.
constexpr std::size_t kGroupSize = 4;

// Adds rows [begin, end) of G products into their lanes. Product c has the
// factors f[c·k], …, f[c·k + k − 1]. Lanes supplies the vector type and its
// width, loads and stores, and the two accumulating steps of the form
// (fused or not). For each lane block and each product: the product of the
// factors left to right, then sum-add, the square step and the dot step.
template <class Lanes, std::size_t K, std::size_t G>
void add_rows(const float* const* f, std::size_t k, const float* w, std::size_t begin, std::size_t end,
              MomentLanes* lanes) {
    using Vec = typename Lanes::Vec;
    const std::size_t factors = K != 0 ? K : k;
    Vec s[G], q[G], d[G];
    for (std::size_t c = 0; c < G; ++c) {
        s[c] = Lanes::load(lanes[c].sum);
        q[c] = Lanes::load(lanes[c].sum_sq);
        d[c] = Lanes::load(lanes[c].dot);
    }
    for (std::size_t i = begin; i < end; i += Lanes::kWidth) {
        const Vec b = Lanes::load(w + i);
#pragma GCC unroll 16
        for (std::size_t c = 0; c < G; ++c) {
            const float* const* fc = f + c * factors;
            Vec a = Lanes::load(fc[0] + i);
            for (std::size_t m = 1; m < factors; ++m) a = Lanes::mul(a, Lanes::load(fc[m] + i));
            s[c] = Lanes::add(s[c], a);
            q[c] = Lanes::square_step(a, q[c]);
            d[c] = Lanes::dot_step(a, b, d[c]);
        }
    }
    for (std::size_t c = 0; c < G; ++c) {
        Lanes::store(lanes[c].sum, s[c]);
        Lanes::store(lanes[c].sum_sq, q[c]);
        Lanes::store(lanes[c].dot, d[c]);
    }
}

template <class Lanes, std::size_t K>
void add_rows_grouped(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                      std::size_t end, MomentLanes* lanes) {
    const std::size_t factors = K != 0 ? K : k;
    std::size_t c = 0;
    for (; c + kGroupSize <= count; c += kGroupSize) {
        add_rows<Lanes, K, kGroupSize>(f + c * factors, k, w, begin, end, lanes + c);
    }
    for (; c < count; ++c) add_rows<Lanes, K, 1>(f + c * factors, k, w, begin, end, lanes + c);
}

// The lane loop of `count` products of k factors each, with the common
// arities fixed at compile time.
template <class Lanes>
void product_lanes(const float* const* f, std::size_t k, std::size_t count, const float* w, std::size_t begin,
                   std::size_t end, MomentLanes* lanes) {
    switch (k) {
        case 1: add_rows_grouped<Lanes, 1>(f, k, count, w, begin, end, lanes); break;
        case 2: add_rows_grouped<Lanes, 2>(f, k, count, w, begin, end, lanes); break;
        case 3: add_rows_grouped<Lanes, 3>(f, k, count, w, begin, end, lanes); break;
        default: add_rows_grouped<Lanes, 0>(f, k, count, w, begin, end, lanes); break;
    }
}

// The rows of a product of n rows that its lanes hold: all but the last
// n mod width, which the form's remainder rules add after the lanes are
// combined.
template <class Lanes>
std::size_t lane_rows(std::size_t n) {
    return n - n % Lanes::kWidth;
}

}  // namespace
}  // namespace tarven::scoring
