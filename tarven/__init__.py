"""Find the feature interactions that matter in a table.

    import tarven
    result = tarven.mine(df, "price")          # pandas or polars DataFrame
    result = tarven.mine(X, y, feature_names=names)   # numpy
    print(result.top(10))

`mine` scores single features, pairs and (optionally) triples with the native
engine (`tarven_core`, `tarven_cpu`) and returns a `MiningResult`.
`InteractionFeatures` (scikit-learn transformer) is imported on first use, so
importing tarven does not need scikit-learn; `from tarven import *` leaves it
out (use `tarven.InteractionFeatures` or `from tarven import
InteractionFeatures`).
"""

from __future__ import annotations

import importlib
from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING

from .errors import ClusterError, InputError, OutputError

if TYPE_CHECKING:  # what type checkers see of the names served on first use (each exported)
    from ._mine import RANK_MODES as RANK_MODES
    from ._mine import mine as mine
    from ._quality import QualityReport as QualityReport
    from ._result import MiningResult as MiningResult
    from .sklearn import InteractionFeatures as InteractionFeatures

try:  # the one version of the project, as the installed distribution states it
    __version__ = version("tarven")
except PackageNotFoundError:  # sources imported without an installation
    __version__ = "0+unknown"

# The names the package serves on first use, and the module of each: `import
# tarven` stays cheap and needs neither the native modules nor an optional
# library until a name is used.
_LAZY = {
    "mine": "._mine",
    "RANK_MODES": "._mine",
    "MiningResult": "._result",
    "QualityReport": "._quality",
    "InteractionFeatures": ".sklearn",  # needs scikit-learn
}

# `from tarven import *` loads every name listed here, so the list holds none
# that needs an optional library: InteractionFeatures is imported by name.
__all__ = ["ClusterError", "InputError", "OutputError", "MiningResult", "QualityReport", "RANK_MODES", "mine"]


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'tarven' has no attribute {name!r}")
    return getattr(importlib.import_module(module, __name__), name)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__) | set(_LAZY))
