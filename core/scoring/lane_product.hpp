// The interaction product read by the SIMD forms of the moment sums.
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

// The elements of v = f[0] × f[1] × … × f[k−1], one or a lane block at a
// time, each product rounded, left to right. Lanes supplies the vector type
// with its unaligned load and multiply; K fixes k at compile time (0: read
// at run time).
template <class Lanes, std::size_t K>
struct Product {
    const float* const* f;
    std::size_t k;

    std::size_t factors() const { return K != 0 ? K : k; }
    float at(std::size_t i) const {
        float x = f[0][i];
        for (std::size_t m = 1; m < factors(); ++m) x = x * f[m][i];
        return x;
    }
    typename Lanes::Vec block(std::size_t i) const {
        typename Lanes::Vec x = Lanes::load(f[0] + i);
        for (std::size_t m = 1; m < factors(); ++m) x = Lanes::mul(x, Lanes::load(f[m] + i));
        return x;
    }
};

// sums(product) with the common arities fixed at compile time.
template <class Lanes, class Sums>
MomentSums with_product(const float* const* factors, std::size_t k, const Sums& sums) {
    switch (k) {
        case 1: return sums(Product<Lanes, 1>{factors, k});
        case 2: return sums(Product<Lanes, 2>{factors, k});
        case 3: return sums(Product<Lanes, 3>{factors, k});
        default: return sums(Product<Lanes, 0>{factors, k});
    }
}

}  // namespace
}  // namespace tarven::scoring
