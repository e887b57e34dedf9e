// Reference order of the moment sums: one accumulator each, in sample order.
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {

MomentSums moment_sums_scalar(const float* v, const float* w, std::size_t n) {
    return product_moment_sums_scalar(&v, 1, w, n);
}

MomentSums product_moment_sums_scalar(const float* const* factors, std::size_t k, const float* w, std::size_t n) {
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float x = factors[0][i];
        for (std::size_t m = 1; m < k; ++m) x = x * factors[m][i];
        s = s + x;
        q = q + x * x;
        d = d + x * w[i];
    }
    return {s, q, d};
}

}  // namespace tarven::scoring
