// Owned float32 storage of the core module: a flat vector and a sample-major
// matrix, and the read-only operations on them. Plain C++: the Python side
// lives in buffers_py.hpp.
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

// How many elements to reserve before filling a container whose announced
// length is `n`. A length reported by a Python sequence may lie (a __len__
// of 2**62 over three real items), so the up-front reservation is capped and
// the items actually read decide the final size; honest inputs up to the cap
// are still filled without reallocation.
inline constexpr std::size_t kMaxUpfrontReservation = std::size_t{1} << 24;

inline std::size_t upfront_reservation(std::size_t n) {
    return n < kMaxUpfrontReservation ? n : kMaxUpfrontReservation;
}

// Element access. Bad positions raise std::invalid_argument with
// "row index out of bounds" or "column index out of bounds".
real_t value_at(const Matrix& m, std::size_t row, std::size_t column);
std::vector<real_t> row_values(const Matrix& m, std::size_t row);
std::vector<real_t> column_values(const Matrix& m, std::size_t column);

// Per-column mean: sums accumulated in sample order in float32, then scaled
// by the float32 reciprocal of n_samples. All zeros when n_samples is 0.
std::vector<real_t> column_means(const Matrix& m);

// The means of the columns listed in `columns` (each summed in sample order,
// so equal bit for bit to column_means), 0 for the others: a call that reads
// a few columns of a wide table does not sum all of them.
std::vector<real_t> selected_column_means(const Matrix& m, const std::vector<std::size_t>& columns);

// Population standard deviation of one column in a single float32 pass;
// 0 for a column past the end or an empty matrix.
real_t column_std(const Matrix& m, std::size_t column);

// value(s, column) - mean for every sample, in float32.
Vector centered_column(const Matrix& m, std::size_t column, real_t mean);

// All values transposed: element f * n_samples + s is sample s, feature f.
Vector feature_major(const Matrix& m);

// Gathers by position; every index must already be below the source's
// bound (see parse_index_list). Order and repetitions are kept.
Vector select_values(const Vector& v, const std::vector<std::size_t>& indices);
Matrix select_rows(const Matrix& m, const std::vector<std::size_t>& rows);

}  // namespace tarven
