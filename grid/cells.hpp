// Cell counts and residual sums of the joint bin grid of feature pairs.
//
// Numeric code only: no Python header. The caller bins every feature once
// (small integer codes, one byte per row) and passes the residual of the
// single-feature fit; for each pair the kernel accumulates, per cell of the
// pair's side x side grid, the number of rows and the sum of their residuals.
#pragma once

#include <cstdint>

namespace tarven::grid {

enum class Status {
    ok,
    bad_side,           // side outside 1..kMaxSide
    pair_out_of_range,  // a pair names a feature outside 0..n_features-1
    code_out_of_range,  // a code is not below side
};

// Largest number of bins per feature (the grid has side * side cells).
constexpr int kMaxSide = 16;

struct CellInput {
    const std::uint8_t* codes;  // n_features rows of n_rows codes (feature-major)
    std::int64_t n_rows;
    std::int64_t n_features;
    const double* residual;  // n_rows values
    const std::int64_t* pairs;  // n_pairs rows of two feature positions
    std::int64_t n_pairs;
    int side;
};

// Checks the input: the side, every pair's positions and every code.
Status check(const CellInput& in);

// Fills counts and sums (n_pairs rows of side * side cells each, row-major
// cell index code_a * side + code_b), which need not be zeroed. Rows are
// taken in increasing order for every pair, whatever the number of threads,
// so the sums are the same on every run. Call `check` first.
void cell_sums(const CellInput& in, double* counts, double* sums);

}  // namespace tarven::grid
