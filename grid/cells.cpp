#include "grid/cells.hpp"

#include <algorithm>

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

void cell_sums(const CellInput& in, double* counts, double* sums) {
    const std::int64_t cells = static_cast<std::int64_t>(in.side) * in.side;
    const std::int64_t n = in.n_rows;
    const int side = in.side;
    // Each thread owns a fixed set of pairs (static schedule, same in every
    // block) and writes only their cells: no two threads share a sum.
#pragma omp parallel
    {
        // Counts of one block in 32-bit integers, added to the totals after it.
        std::uint32_t block_counts[kMaxSide * kMaxSide];
#pragma omp for schedule(static)
        for (std::int64_t k = 0; k < in.n_pairs * cells; ++k) {
            counts[k] = 0.0;
            sums[k] = 0.0;
        }
        for (std::int64_t start = 0; start < n; start += kBlockRows) {
            const std::int64_t stop = std::min(n, start + kBlockRows);
#pragma omp for schedule(static) nowait
            for (std::int64_t k = 0; k < in.n_pairs; ++k) {
                const std::uint8_t* a = in.codes + in.pairs[2 * k] * n;
                const std::uint8_t* b = in.codes + in.pairs[2 * k + 1] * n;
                double* s = sums + k * cells;
                std::fill(block_counts, block_counts + cells, 0u);
                for (std::int64_t i = start; i < stop; ++i) {
                    const int c = a[i] * side + b[i];
                    block_counts[c] += 1u;
                    s[c] += in.residual[i];
                }
                double* cnt = counts + k * cells;
                for (std::int64_t c = 0; c < cells; ++c) cnt[c] += static_cast<double>(block_counts[c]);
            }
        }
    }
}

}  // namespace tarven::grid
