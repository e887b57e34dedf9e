// Owned float32 storage of the core module: a flat vector and a sample-major matrix.
#pragma once

#include <cstddef>
#include <vector>

namespace tarven {

using real_t = float;

struct Vector {
    std::vector<real_t> values;
};

// Sample-major: the value of sample s, feature f sits at s * n_features + f.
struct Matrix {
    std::vector<real_t> data;
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
};

}  // namespace tarven
