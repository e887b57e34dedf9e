"""Quantile bin codes, backfitted bin means and the joint bin grids of feature pairs."""

from collections.abc import Buffer

__version__: str

def cell_sums(codes: Buffer, residual: Buffer, pairs: Buffer, side: int, counts: Buffer, sums: Buffer, /) -> None:
    """Per pair of feature rows of `codes` (uint8, features x rows, each code
    below `side`), the row count and the sum of `residual` (float64) in every
    cell code_a * side + code_b of the pair's grid, written into `counts` and
    `sums` (float64, pairs x side * side)."""

def bin_codes(values: Buffer, edges: Buffer, out: Buffer, /) -> None:
    """Writes into `out` (uint8, features x rows) how many of its column's
    `edges` (rows of edges, features as columns, at most 255 rows, same float
    type) each value of `values` (float32 or float64, rows x features)
    reaches: out[j, i] = #{k : values[i, j] >= edges[k, j]}; a NaN reaches
    none. `values` may be any strided view (e.g. every k-th row of a table),
    read in place."""

def backfit(codes: Buffer, residual: Buffer, bins: int, passes: int, /) -> None:
    """`passes` rounds over the feature rows of `codes` (uint8, features x
    rows, each code below `bins`): each feature's bin means of `residual`
    (float64, one value per row, updated in place), centred over the rows,
    are subtracted from it before the next feature's are taken."""

def backfit_lines(
    codes: Buffer,
    x: Buffer,
    weights: Buffer,
    rest: Buffer,
    shaped: Buffer,
    lines: Buffer,
    offsets: Buffer,
    prior: float,
    /,
) -> None:
    """One pass over the feature rows of `codes` (uint8, features x rows) and
    `x` (float32, the same shape): each feature's shape, a weighted
    least-squares line of the partial residual within each bin shrunk by
    `prior`, is refitted to `rest` (float64, one value per row) less the
    other features' shapes, and `shaped` (their sum, float64, updated in
    place) follows. `lines` (float64, features x bins x 3: level, slope,
    centre) and `offsets` (float64, one per feature) hold the shapes and are
    updated in place."""
