"""Find the feature interactions that matter in a table.

    import tarven
    result = tarven.mine(df, "price")          # pandas or polars DataFrame
    result = tarven.mine(X, y, feature_names=names)   # numpy
    print(result.top(10))

`mine` scores single features, pairs and (optionally) triples with the native
engine (`tarven_core`, `tarven_cpu`) and returns a `MiningResult`.
`InteractionFeatures` (scikit-learn transformer) is imported on first use, so
importing tarven does not need scikit-learn.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from .errors import ClusterError, InputError, OutputError

try:  # the one version of the project, as the installed distribution states it
    __version__ = version("tarven")
except PackageNotFoundError:  # sources imported without an installation
    __version__ = "0+unknown"

__all__ = [
    "ClusterError",
    "InputError",
    "OutputError",
    "InteractionFeatures",
    "MiningResult",
    "QualityReport",
    "RANK_MODES",
    "mine",
]


def __getattr__(name: str):
    # The heavier parts load on first use: `import tarven` stays cheap and
    # needs neither the native modules nor scikit-learn until they are used.
    if name in ("mine", "RANK_MODES"):
        from . import _mine

        return getattr(_mine, name)
    if name == "MiningResult":
        from ._result import MiningResult

        return MiningResult
    if name == "QualityReport":
        from ._quality import QualityReport

        return QualityReport
    if name == "InteractionFeatures":
        from .sklearn import InteractionFeatures

        return InteractionFeatures
    raise AttributeError(f"module 'tarven' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__))
