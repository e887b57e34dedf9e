#include "grid/cells.hpp"

#include <algorithm>

#include <omp.h>

namespace tarven::grid {

namespace {

// Rows per block: the codes of a block for every feature stay in cache while
// all pairs read them.
constexpr std::int64_t kBlockRows = 4096;

}  // namespace

Status check(const CellInput& in) {
    if (in.side < 1 || in.side > kMaxSide) return Status::bad_side;
    for (std::int64_t k = 0; k < 2 * in.n_pairs; ++k) {
        if (in.pairs[k] < 0 || in.pairs[k] >= in.n_features) return Status::pair_out_of_range;
    }
    const std::int64_t total = in.n_rows * in.n_features;
    std::uint8_t top = 0;
    for (std::int64_t i = 0; i < total; ++i) top = std::max(top, in.codes[i]);
    if (total > 0 && top >= in.side) return Status::code_out_of_range;
    return Status::ok;
}

namespace {

// Pairs that share their first feature are summed side by side, up to this
// many: the row's first code and residual are read once for all of them, and
// their cells form independent chains of additions.
constexpr int kGroup = 4;

// Adds rows [start, stop) of G pairs with the first feature's codes `a` and
// the second features' codes b[0..G) into their cells: `block_counts` (G
// grids of side * side counts of this block) and `sums` (G grids of the
// totals). Each cell still takes its rows in increasing order.
template <int G>
void add_rows(const std::uint8_t* a, const std::uint8_t* const* b, const double* residual, int side, std::int64_t start,
              std::int64_t stop, std::int64_t cells, std::uint32_t* block_counts, double* const* sums) {
    for (std::int64_t i = start; i < stop; ++i) {
        const int row = a[i] * side;
        const double r = residual[i];
        for (int g = 0; g < G; ++g) {
            const int c = row + b[g][i];
            block_counts[g * cells + c] += 1u;
            sums[g][c] += r;
        }
    }
}

}  // namespace

void cell_sums(const CellInput& in, double* counts, double* sums) {
    const std::int64_t cells = static_cast<std::int64_t>(in.side) * in.side;
    const std::int64_t n = in.n_rows;
    const int side = in.side;
    // Each thread owns a fixed stretch of pairs (the same in every block) and
    // writes only their cells: no two threads share a sum.
#pragma omp parallel
    {
        // Counts of one block in 32-bit integers, added to the totals after it.
        std::uint32_t block_counts[kGroup * kMaxSide * kMaxSide];
        const std::uint8_t* b[kGroup];
        double* s[kGroup];
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < in.n_pairs * cells; ++k) {
            counts[k] = 0.0;
            sums[k] = 0.0;
        }
        const std::int64_t team = omp_get_num_threads(), me = omp_get_thread_num();
        const std::int64_t first = in.n_pairs * me / team, last = in.n_pairs * (me + 1) / team;
        for (std::int64_t start = 0; start < n; start += kBlockRows) {
            const std::int64_t stop = std::min(n, start + kBlockRows);
            for (std::int64_t k = first; k < last;) {
                const std::int64_t lead = in.pairs[2 * k];
                int g = 0;
                while (g < kGroup && k + g < last && in.pairs[2 * (k + g)] == lead) {
                    b[g] = in.codes + in.pairs[2 * (k + g) + 1] * n;
                    s[g] = sums + (k + g) * cells;
                    ++g;
                }
                const std::uint8_t* a = in.codes + lead * n;
                std::fill(block_counts, block_counts + g * cells, 0u);
                if (g == kGroup) {
                    add_rows<kGroup>(a, b, in.residual, side, start, stop, cells, block_counts, s);
                } else {
                    for (int h = 0; h < g; ++h)
                        add_rows<1>(a, b + h, in.residual, side, start, stop, cells, block_counts + h * cells, s + h);
                }
                for (int h = 0; h < g; ++h) {
                    double* cnt = counts + (k + h) * cells;
                    for (std::int64_t c = 0; c < cells; ++c) cnt[c] += static_cast<double>(block_counts[h * cells + c]);
                }
                k += g;
            }
        }
    }
}

}  // namespace tarven::grid
