// Quantile bin codes of a table and the backfitting of per-feature bin means.
//
// Numeric code only: no Python header. `bin_codes` turns each value into the
// number of its column's edges that it reaches (one byte per value, stored
// feature-major for the grid kernels); `backfit` fits a step function of each
// feature's codes to a residual, feature after feature, in place;
// `backfit_lines` fits a weighted line within each bin instead.
#pragma once

#include <cstdint>

namespace tarven::grid {

// Largest number of edges per column: a code counts them in one byte.
constexpr int kMaxEdges = 255;
// Largest number of bins of `backfit` (codes are bytes).
constexpr int kMaxBins = 255;

// A table read in place: element (i, j) is data[i * row_stride + j * col_stride].
// Strides are in elements and may be of any sign, so a view of every k-th row
// of a larger table is read without a copy.
template <typename T>
struct StridedTable {
    const T* data;
    std::int64_t n_rows;
    std::int64_t n_features;
    std::int64_t row_stride;
    std::int64_t col_stride;
};

// out[j * n_rows + i] = how many k in 0..n_edges-1 have
// value(i, j) >= edges[k * n_features + j]. Every edge is counted (they need
// not be sorted; +inf padding counts for +inf values), and a NaN value or
// edge never compares true. n_edges is at most kMaxEdges. Blocks of rows are
// spread over an OpenMP team; integer results, so the same on every run.
void bin_codes(const StridedTable<float>& values, const float* edges, int n_edges, std::uint8_t* out);
void bin_codes(const StridedTable<double>& values, const double* edges, int n_edges, std::uint8_t* out);

// True when each of the `count` codes is below `bins`.
bool codes_below(const std::uint8_t* codes, std::int64_t count, int bins);

// `passes` rounds over the features in order; for feature f with codes
// codes[f * n_rows ...] and counts N[b] of its rows per code:
//   S[b]    = residual summed over the rows of code b, in increasing row order
//   step[b] = S[b] / N[b] (0 for an empty bin)
//   mean    = (step[0] * N[0] + step[1] * N[1] + ...) / n_rows, summed in
//             increasing b from 0.0
//   step[b] -= mean, then residual[i] -= step[code[i]] for every row i
// all in float64, each operation rounded on its own, so the result is fixed
// to the last bit. Single-threaded: every feature reads the residual that the
// previous one left. bins is 1..kMaxBins and every code is below it (see
// `codes_below`); may throw std::bad_alloc before touching the residual.
void backfit(const std::uint8_t* codes, std::int64_t n_rows, std::int64_t n_features, int bins, int passes,
             double* residual);

// The shape of one feature: per bin b, the line level[b] + slope[b]·(x − centre[b]),
// less `offset`. Stored as lines[(f * bins + b) * 3 + {0, 1, 2}] = level,
// slope, centre, and offsets[f].
//
// One backfitting pass of weighted per-bin lines, feature after feature: for
// feature f, with codes c = codes[f * n_rows ...], values x = x[f * n_rows ...]
// (float32, widened), weights w and the target part `rest` the shapes fit:
//   old(i)     = (level[c] + slope[c] × (x − centre[c])) − offset   (the shape so far)
//   partial(i) = (rest[i] − shaped[i]) + old(i)
//   per bin, in increasing row order: W += w, WX += w × x, WXX += (w × x) × x,
//   WP += w × partial, WXP += (w × x) × partial
// then per bin: centre = WX / max(W, 1e-300), level = WP / (W + prior),
//   slope = (WXP − centre × WP) / (max(WXX − centre × WX, 0) + prior);
// and, summed over the bins in increasing b from 0.0, the weight W and the
// weighted shape level × W + slope × (WX − centre × W): offset = their
// quotient (0 when the weight is 0). Finally shaped[i] += new(i) − old(i) for
// every row, before the next feature reads it. Float64, each operation
// rounded on its own, so the result is fixed to the last bit. Single-threaded.
// bins is 1..kMaxBins and every code is below it; may throw std::bad_alloc
// before touching anything.
void backfit_lines(const std::uint8_t* codes, const float* x, std::int64_t n_rows, std::int64_t n_features, int bins,
                   double prior, const double* weights, const double* rest, double* shaped, double* lines,
                   double* offsets);

}  // namespace tarven::grid
