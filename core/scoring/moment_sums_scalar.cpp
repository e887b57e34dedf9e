// Reference order of the moment sums: one accumulator each, in sample order.
#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {

MomentSums moment_sums_scalar(const float* v, const float* w, std::size_t n) {
    float s = 0.0f, q = 0.0f, d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        s = s + v[i];
        q = q + v[i] * v[i];
        d = d + v[i] * w[i];
    }
    return {s, q, d};
}

}  // namespace tarven::scoring
