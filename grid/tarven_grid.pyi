"""Joint bin grids of feature pairs: cell counts and residual sums."""

from collections.abc import Buffer

__version__: str

def cell_sums(codes: Buffer, residual: Buffer, pairs: Buffer, side: int, counts: Buffer, sums: Buffer, /) -> None:
    """Per pair of feature rows of `codes` (uint8, features x rows, each code
    below `side`), the row count and the sum of `residual` (float64) in every
    cell code_a * side + code_b of the pair's grid, written into `counts` and
    `sums` (float64, pairs x side * side)."""
