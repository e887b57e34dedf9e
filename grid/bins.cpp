#include "grid/bins.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace tarven::grid {

namespace {

// Rows per block and features per tile: a tile (at most 32 KiB in float64) is
// gathered from its rows once, so each cache line of a row is read once even
// when the rows are far apart, then counted one contiguous column at a time.
constexpr std::int64_t kBlockRows = 256;
constexpr std::int64_t kTileFeatures = 16;
// Values below which the codes are counted on the calling thread alone.
constexpr std::int64_t kParallelValues = std::int64_t{1} << 20;

// Counters as wide as the values, so the compare-and-add loop vectorises
// without mixing lane widths.
template <typename T>
using Counter = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <typename T>
void bin_block(const StridedTable<T>& v, const T* edges, int n_edges, std::uint8_t* out, std::int64_t start,
               std::int64_t stop) {
    T tile[kTileFeatures][kBlockRows];
    Counter<T> count[kBlockRows];
    const std::int64_t len = stop - start;
    for (std::int64_t j0 = 0; j0 < v.n_features; j0 += kTileFeatures) {
        const std::int64_t width = std::min(kTileFeatures, v.n_features - j0);
        for (std::int64_t i = 0; i < len; ++i) {
            const T* row = v.data + (start + i) * v.row_stride + j0 * v.col_stride;
            for (std::int64_t jj = 0; jj < width; ++jj) tile[jj][i] = row[jj * v.col_stride];
        }
        for (std::int64_t jj = 0; jj < width; ++jj) {
            const T* column = tile[jj];
            std::fill(count, count + len, Counter<T>{0});
            for (int k = 0; k < n_edges; ++k) {
                const T edge = edges[k * v.n_features + j0 + jj];
                for (std::int64_t i = 0; i < len; ++i) count[i] += column[i] >= edge ? 1u : 0u;
            }
            std::uint8_t* dst = out + (j0 + jj) * v.n_rows + start;
            for (std::int64_t i = 0; i < len; ++i) dst[i] = static_cast<std::uint8_t>(count[i]);
        }
    }
}

template <typename T>
void bin_codes_of(const StridedTable<T>& values, const T* edges, int n_edges, std::uint8_t* out) {
    const std::int64_t n_blocks = (values.n_rows + kBlockRows - 1) / kBlockRows;
    // Blocks write disjoint stretches of every output row: no sharing. A
    // table of fewer values than kParallelValues (one column of a sample)
    // is binned faster than a team starts.
    const bool team = n_blocks > 1 && values.n_rows * values.n_features >= kParallelValues;
#pragma omp parallel for schedule(static) if (team)
    for (std::int64_t b = 0; b < n_blocks; ++b) {
        const std::int64_t start = b * kBlockRows;
        bin_block(values, edges, n_edges, out, start, std::min(values.n_rows, start + kBlockRows));
    }
}

}  // namespace

void bin_codes(const StridedTable<float>& values, const float* edges, int n_edges, std::uint8_t* out) {
    bin_codes_of(values, edges, n_edges, out);
}

void bin_codes(const StridedTable<double>& values, const double* edges, int n_edges, std::uint8_t* out) {
    bin_codes_of(values, edges, n_edges, out);
}

bool codes_below(const std::uint8_t* codes, std::int64_t count, int bins) {
    std::uint8_t top = 0;
    for (std::int64_t i = 0; i < count; ++i) top = std::max(top, codes[i]);
    return count == 0 || top < bins;
}

void backfit(const std::uint8_t* codes, std::int64_t n_rows, std::int64_t n_features, int bins, int passes,
             double* residual) {
    if (n_features == 0 || passes <= 0) return;
    const std::size_t width = static_cast<std::size_t>(bins);
    std::vector<double> counts(static_cast<std::size_t>(n_features) * width, 0.0);
    std::vector<double> sums(width, 0.0);
    std::vector<double> step(width, 0.0);
    for (std::int64_t f = 0; f < n_features; ++f) {
        const std::uint8_t* c = codes + f * n_rows;
        double* cnt = counts.data() + f * bins;
        for (std::int64_t i = 0; i < n_rows; ++i) cnt[c[i]] += 1.0;
    }
    for (std::int64_t i = 0; i < n_rows; ++i) sums[codes[i]] += residual[i];
    // Each later feature's sums are gathered in the loop that applies the
    // previous feature's step, from the residual it just wrote: one sweep
    // over the rows per feature, and every sum still adds its rows in
    // increasing order.
    const std::int64_t n_steps = static_cast<std::int64_t>(passes) * n_features;
    for (std::int64_t s = 0; s < n_steps; ++s) {
        const std::uint8_t* c = codes + (s % n_features) * n_rows;
        const double* cnt = counts.data() + (s % n_features) * bins;
        for (int b = 0; b < bins; ++b) step[b] = cnt[b] > 0.0 ? sums[b] / cnt[b] : 0.0;
        double weighted = 0.0;
        for (int b = 0; b < bins; ++b) weighted += step[b] * cnt[b];
        const double mean = weighted / static_cast<double>(n_rows);
        for (int b = 0; b < bins; ++b) step[b] -= mean;
        if (s + 1 == n_steps) {
            for (std::int64_t i = 0; i < n_rows; ++i) residual[i] -= step[c[i]];
            break;
        }
        const std::uint8_t* next = codes + ((s + 1) % n_features) * n_rows;
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::int64_t i = 0; i < n_rows; ++i) {
            residual[i] -= step[c[i]];
            sums[next[i]] += residual[i];
        }
    }
}

namespace {

// The weighted moments of one feature's bins, gathered row by row.
struct BinMoments {
    std::vector<double> w, wx, wxx, wp, wxp;
    explicit BinMoments(std::size_t bins) : w(bins), wx(bins), wxx(bins), wp(bins), wxp(bins) {}
    void clear() {
        for (std::vector<double>* v : {&w, &wx, &wxx, &wp, &wxp}) std::fill(v->begin(), v->end(), 0.0);
    }
};

// A feature's shape on one row (see backfit_lines).
inline double line_value(const double* line, double offset, double x) {
    return (line[0] + line[1] * (x - line[2])) - offset;
}

// Adds one row of a feature to its moments: the row's code, value and weight,
// and the partial residual that the feature's shape so far (`line`,
// `offset`) leaves of `rest` beside the other shapes.
inline void add_row(BinMoments& m, std::uint8_t code, double x, double weight, double rest, double shaped,
                    const double* line, double offset) {
    const double partial = (rest - shaped) + line_value(line, offset, x);
    const double wx = weight * x;
    m.w[code] += weight;
    m.wx[code] += wx;
    m.wxx[code] += wx * x;
    m.wp[code] += weight * partial;
    m.wxp[code] += wx * partial;
}

}  // namespace

void backfit_lines(const std::uint8_t* codes, const float* x, std::int64_t n_rows, std::int64_t n_features, int bins,
                   double prior, const double* weights, const double* rest, double* shaped, double* lines,
                   double* offsets) {
    if (n_features == 0) return;
    const std::size_t width = static_cast<std::size_t>(bins);
    BinMoments moments(width);
    std::vector<double> fresh(width * 3);
    {
        const std::uint8_t* c = codes;
        for (std::int64_t i = 0; i < n_rows; ++i) {
            add_row(moments, c[i], x[i], weights[i], rest[i], shaped[i], lines + c[i] * 3, offsets[0]);
        }
    }
    // Each later feature's moments are gathered in the loop that applies the
    // previous feature's new shape: one sweep over the rows per feature, and
    // every moment still adds its rows in increasing order.
    for (std::int64_t f = 0; f < n_features; ++f) {
        double total_w = 0.0, total_shape = 0.0;
        for (std::size_t b = 0; b < width; ++b) {
            const double centre = moments.wx[b] / std::max(moments.w[b], 1e-300);
            const double level = moments.wp[b] / (moments.w[b] + prior);
            const double spread = std::max(moments.wxx[b] - centre * moments.wx[b], 0.0);
            const double slope = (moments.wxp[b] - centre * moments.wp[b]) / (spread + prior);
            fresh[b * 3] = level;
            fresh[b * 3 + 1] = slope;
            fresh[b * 3 + 2] = centre;
            total_w += moments.w[b];
            total_shape += level * moments.w[b] + slope * (moments.wx[b] - centre * moments.w[b]);
        }
        const double offset = total_w > 0.0 ? total_shape / total_w : 0.0;
        double* line = lines + f * bins * 3;
        const double old_offset = offsets[f];
        const std::uint8_t* c = codes + f * n_rows;
        const float* xf = x + f * n_rows;
        const bool last = f + 1 == n_features;
        const std::uint8_t* next_c = last ? nullptr : codes + (f + 1) * n_rows;
        const float* next_x = last ? nullptr : x + (f + 1) * n_rows;
        const double* next_line = last ? nullptr : lines + (f + 1) * bins * 3;
        const double next_offset = last ? 0.0 : offsets[f + 1];
        moments.clear();
        for (std::int64_t i = 0; i < n_rows; ++i) {
            const double xi = xf[i];
            const double change =
                line_value(fresh.data() + c[i] * 3, offset, xi) - line_value(line + c[i] * 3, old_offset, xi);
            shaped[i] += change;
            if (!last) {
                add_row(moments, next_c[i], next_x[i], weights[i], rest[i], shaped[i], next_line + next_c[i] * 3,
                        next_offset);
            }
        }
        std::copy(fresh.begin(), fresh.end(), line);
        offsets[f] = offset;
    }
}

}  // namespace tarven::grid
