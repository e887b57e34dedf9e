// Read-only operations on Vector and Matrix. Every float32 operation is
// written out one at a time, in the order the results are defined by.
#include "core/buffers.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

namespace tarven {

namespace {

void check_row(const Matrix& m, std::size_t row) {
    if (row >= m.n_samples) throw std::invalid_argument("row index out of bounds");
}

void check_column(const Matrix& m, std::size_t column) {
    if (column >= m.n_features) throw std::invalid_argument("column index out of bounds");
}

// Room for a * b floats, for sizes of data that really exist: a request past
// what a vector can hold is a request for more memory than there is, and is
// reported as such rather than as a length error.
void reserve_product(std::vector<real_t>& out, std::size_t a, std::size_t b) {
    if (a != 0 && b > out.max_size() / a) throw std::bad_alloc();
    out.reserve(a * b);
}

}  // namespace

real_t value_at(const Matrix& m, std::size_t row, std::size_t column) {
    check_row(m, row);
    check_column(m, column);
    return m.data[row * m.n_features + column];
}

std::vector<real_t> row_values(const Matrix& m, std::size_t row) {
    check_row(m, row);
    const auto first = m.data.begin() + static_cast<std::ptrdiff_t>(row * m.n_features);
    return std::vector<real_t>(first, first + static_cast<std::ptrdiff_t>(m.n_features));
}

std::vector<real_t> column_values(const Matrix& m, std::size_t column) {
    check_column(m, column);
    std::vector<real_t> out;
    out.reserve(m.n_samples);
    for (std::size_t s = 0; s < m.n_samples; ++s) out.push_back(m.data[s * m.n_features + column]);
    return out;
}

std::vector<real_t> column_means(const Matrix& m) {
    std::vector<real_t> sums(m.n_features, 0.0f);
    // One sweep in storage order: a whole row is added into the running sums
    // at a time, so each column is still summed in sample order.
    const real_t* row = m.data.data();
    for (std::size_t s = 0; s < m.n_samples; ++s, row += m.n_features) {
        for (std::size_t f = 0; f < m.n_features; ++f) sums[f] += row[f];
    }
    if (m.n_samples > 0) {
        const real_t inv = 1.0f / static_cast<real_t>(m.n_samples);
        for (real_t& sum : sums) sum *= inv;
    }
    return sums;
}

std::vector<real_t> selected_column_means(const Matrix& m, const std::vector<std::size_t>& columns) {
    if (columns.size() == m.n_features) return column_means(m);
    std::vector<real_t> sums(m.n_features, 0.0f);
    const real_t* row = m.data.data();
    for (std::size_t s = 0; s < m.n_samples; ++s, row += m.n_features) {
        for (const std::size_t f : columns) sums[f] += row[f];
    }
    if (m.n_samples > 0) {
        const real_t inv = 1.0f / static_cast<real_t>(m.n_samples);
        for (const std::size_t f : columns) sums[f] *= inv;
    }
    return sums;
}

real_t column_std(const Matrix& m, std::size_t column) {
    if (column >= m.n_features || m.n_samples == 0) return 0.0f;
    real_t sum = 0.0f;
    real_t sum_sq = 0.0f;
    for (std::size_t s = 0; s < m.n_samples; ++s) {
        const real_t x = m.data[s * m.n_features + column];
        sum += x;
        const real_t x_sq = x * x;
        sum_sq += x_sq;
    }
    const real_t n = static_cast<real_t>(m.n_samples);
    const real_t mean = sum / n;
    const real_t mean_sq = mean * mean;
    real_t variance = sum_sq / n - mean_sq;
    // Cancellation can push a constant column slightly below zero; a NaN
    // variance fails the comparison and stays NaN.
    if (variance < 0.0f) variance = 0.0f;
    return std::sqrt(variance);
}

Vector centered_column(const Matrix& m, std::size_t column, real_t mean) {
    check_column(m, column);
    Vector out;
    out.values.reserve(m.n_samples);
    for (std::size_t s = 0; s < m.n_samples; ++s) {
        out.values.push_back(m.data[s * m.n_features + column] - mean);
    }
    return out;
}

Vector feature_major(const Matrix& m) {
    Vector out;
    out.values.reserve(m.data.size());
    for (std::size_t f = 0; f < m.n_features; ++f) {
        for (std::size_t s = 0; s < m.n_samples; ++s) out.values.push_back(m.data[s * m.n_features + f]);
    }
    return out;
}

Vector select_values(const Vector& v, const std::vector<std::size_t>& indices) {
    Vector out;
    out.values.reserve(indices.size());
    for (std::size_t i : indices) out.values.push_back(v.values[i]);
    return out;
}

Matrix select_rows(const Matrix& m, const std::vector<std::size_t>& rows) {
    Matrix out;
    out.n_samples = rows.size();
    out.n_features = m.n_features;
    reserve_product(out.data, rows.size(), m.n_features);
    for (std::size_t r : rows) {
        const auto first = m.data.begin() + static_cast<std::ptrdiff_t>(r * m.n_features);
        out.data.insert(out.data.end(), first, first + static_cast<std::ptrdiff_t>(m.n_features));
    }
    return out;
}

}  // namespace tarven
