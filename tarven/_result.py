"""The result of a mining run."""

from __future__ import annotations

import dataclasses
import math
import os
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from ._folding import distinct
from ._metrics import METRICS
from ._options import check_int
from ._quality import QualityReport
from ._ranking import MODES
from .errors import InputError, OutputError

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure


@dataclasses.dataclass(repr=False)
class MiningResult:
    """Every scored candidate, ranked, with what was done to the data.

    `scores`: one row per candidate (single features and interactions), sorted
    by the ranking: `interaction` (names joined by " × "), `features` (tuple of
    names), `arity`, the metric columns (the engine's float32 scores of the
    standardised columns, widened exactly), `residual_<metric>` (the score against the target's residual
    after the single-feature effects, when scored), `<metric>_lift` (the
    score's strength minus the best strength of the candidate's own single
    features; strength is the magnitude for Pearson and Spearman); for pairs
    that hold a class-like column, `level_score` (the share of the residual's
    variance explained per level), `level_df` (its degrees of freedom) and
    `level` (the level carrying most of it; NaN, 0 and None elsewhere); `grid_score` and `grid_df` (pairs: the
    share of the residual's variance explained by the cell means of the
    pair's quantile-bin grid beyond each feature's own bins, and its degrees
    of freedom); `p_value` (the interaction's test against the null of no
    interaction beyond the single-feature effects; NaN for single features
    and without residual scores), `q_value` (Benjamini–Hochberg over the
    interactions), and `same_as` (the `interaction` of the higher-ranked row
    this one is folded into as a near-copy, None when it is distinct; see
    `tarven._folding`).
    `rank_by`, `rank_metric`: the ranking used; `target_treatment`: how the
    target was scored; `quality`: the data-quality report; `classes`: the
    target's classes (None for regression); `fdr`: the false discovery rate
    at which an interaction is significant (`significant()`)."""

    scores: pd.DataFrame
    rank_by: str
    rank_metric: str
    target_treatment: str
    quality: QualityReport
    feature_names: list[str]
    classes: list | None
    n_samples: int
    fdr: float = 0.05

    def top(self, k: int = 10) -> pd.DataFrame:
        """The k best distinct interactions (arity 2 and more) in ranking
        order, with the columns of `scores`. A row folded into a higher-ranked
        one (`same_as`) is left out and named in that row's `also` column (a
        tuple of interaction names, best first; empty when nothing is folded
        into it), which takes the place of `same_as`."""
        k = check_int("k", k, 0)
        interactions = distinct(self.scores[self.scores["arity"] >= 2])
        return interactions.head(k).reset_index(drop=True)

    def significant(self) -> pd.DataFrame:
        """The distinct interactions (as `top`) whose q-value is at most `fdr`,
        in ranking order (none when no p-values were computed)."""
        interactions = distinct(self.scores[self.scores["arity"] >= 2])
        if "q_value" not in interactions.columns:
            return interactions.head(0).reset_index(drop=True)
        return interactions[interactions["q_value"] <= self.fdr].reset_index(drop=True)

    @property
    def n_significant(self) -> int:
        """How many interactions pass at `fdr`."""
        return len(self.significant())

    def __repr__(self) -> str:
        n_inter = int((self.scores["arity"] >= 2).sum())
        return (
            f"MiningResult({n_inter} interactions and {len(self.feature_names)} features of "
            f"{self.n_samples} rows scored; ranked by {self.rank_by} of {self.rank_metric}; "
            f"target: {self.target_treatment})"
        )

    def heatmap(
        self,
        path: str | os.PathLike[str] | None = None,
        *,
        metric: str | None = None,
        max_features: int = 40,
        ax: Axes | None = None,
    ) -> Figure:
        """Pairwise scores as a feature-by-feature heatmap (matplotlib).

        Shows the ranking's key for each pair (the residual score in residual
        mode, the lift in lift mode, the score otherwise) over the
        `max_features` features that appear in the best pairs. Writes a PNG
        when `path` is given (an unwritable path raises OutputError); returns the
        figure (with a path, a figure outside pyplot's state: nothing to close).
        `ax`: draw into these axes instead of a new figure."""
        try:
            from matplotlib.figure import Figure
        except ImportError:
            raise ImportError("the heatmap needs matplotlib: pip install 'tarven[plot]'") from None
        metric = metric or self.rank_metric
        column = self._key_column(metric)
        pairs = self.scores[self.scores["arity"] == 2]
        names: list[str] = []
        for feats in pairs["features"]:
            for name in feats:
                if name not in names and len(names) < max_features:
                    names.append(name)
        position = {name: i for i, name in enumerate(names)}
        grid = np.full((len(names), len(names)), np.nan)
        values = pairs[column].to_numpy(dtype=np.float64)
        if metric in ("pearson", "spearman") and column != f"{metric}_lift":
            values = np.abs(values)
        for (a, b), v in zip(pairs["features"], values):
            if a in position and b in position and math.isfinite(v):
                grid[position[a], position[b]] = grid[position[b], position[a]] = v
        if ax is not None:
            fig = ax.figure
        else:
            size = (max(6.0, 0.3 * len(names) + 3), max(5.0, 0.26 * len(names) + 2.5))
            if path is None:
                import matplotlib.pyplot as plt  # a figure the session shows

                fig, ax = plt.subplots(figsize=size)
            else:
                # Written to a file only: no pyplot state, no backend switch.
                fig = Figure(figsize=size)
                ax = fig.subplots()
        image = ax.imshow(grid, cmap="viridis", interpolation="nearest")
        short = [n if len(n) <= 22 else n[:21] + "…" for n in names]
        font = max(4, min(9, int(240 / max(len(names), 1))))
        ax.set_xticks(range(len(names)), short, rotation=90, fontsize=font)
        ax.set_yticks(range(len(names)), short, fontsize=font)
        ax.set_title(f"Pairwise {column.replace('_', ' ')}")
        fig.colorbar(image, ax=ax, shrink=0.8)
        fig.tight_layout()
        if path is not None:
            try:
                fig.savefig(path, dpi=120, format="png")
            except OSError as exc:
                raise OutputError(f"cannot write the heatmap to {str(path)!r}: {exc.strerror or exc}") from None
        return fig

    def _key_column(self, metric: str) -> str:
        if metric not in METRICS or metric not in self.scores.columns:
            raise InputError(
                f"metric {metric!r} was not scored; scored: {', '.join(m for m in METRICS if m in self.scores.columns)}"
            )
        # A metric not scored against the residual is ranked by its plain score.
        column = MODES[self.rank_by].column(metric)
        return column if column in self.scores.columns else metric
