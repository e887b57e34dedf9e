"""TARVEN CPU Backend Python Module"""

from collections.abc import Buffer, Sequence
from typing import Final, SupportsFloat, SupportsIndex, final

__all__ = [
    "OTSEncoder",
    "BatchScheduler",
    "CacheAwareScheduler",
    "DataQualityAnalyzer",
    "SmartScheduler",
    "__version__",
]

__version__: Final[str]

# Every list argument takes any sequence but str (lists, tuples, ranges, numpy
# arrays); values are converted item by item.
_Real = SupportsFloat | SupportsIndex  # narrowed to float32
_Id = SupportsIndex  # ids and indices: 0 .. 2**32 - 1, OverflowError outside
_Ids = Sequence[_Id] | Buffer
_IdSets = Sequence[Sequence[_Id] | Buffer] | Buffer
_Reals = Sequence[_Real] | Buffer
# The feature-major table of DataQualityAnalyzer: one inner sequence per
# feature, holding that feature's values over the samples.
_FeatureRows = Sequence[Sequence[_Real] | Buffer] | Buffer

# (kinds, features, ops, interactions, ts_params, arity, count)
_DescriptorBatch = tuple[list[int], list[int], list[int], list[int], list[int], int, int]
# (features, ops, interact_types)
_Interaction = tuple[list[int], list[int], list[int]]

class InternalError(BaseException):
    """A broken internal invariant of the native code (not a usage error)."""

@final
class OTSEncoder:
    def __new__(
        cls,
        prior: _Real = 0.5,
        prior_weight: _Real = 1.0,
        seed: SupportsIndex = 42,
        n_permutations: SupportsIndex = 4,
    ) -> OTSEncoder: ...
    def fit_transform(self, categories: _Ids, targets: _Reals) -> list[float]: ...
    def transform(self, categories: _Ids) -> list[float]: ...
    def n_categories(self) -> int: ...
    def get_prior(self) -> float: ...

@final
class BatchScheduler:
    def __new__(cls, max_blocks: SupportsIndex = 96, cuda_dll_path: str | None = None) -> BatchScheduler: ...
    def get_optimal_batch_sizes(self) -> list[int]: ...
    def optimal_batch_size(self) -> int: ...
    def max_blocks(self) -> int: ...
    def create_batches(
        self,
        candidate_kinds: _Ids,
        feature_sets: _IdSets,
        op_sets: _IdSets,
        interaction_sets: _IdSets,
        ts_params: _IdSets | None = None,
    ) -> list[_DescriptorBatch]: ...
    def order_equations(self, feature_sets: _IdSets, template_ids: _Ids | None = None) -> list[int]: ...
    def create_equation_batches(self, feature_sets: _IdSets, template_ids: _Ids | None = None) -> list[list[int]]: ...
    def create_template_batches(self, feature_sets: _IdSets, template_ids: _Ids) -> list[tuple[int, list[int]]]: ...

@final
class CacheAwareScheduler:
    def __new__(
        cls,
        n_features: SupportsIndex,
        window_size: SupportsIndex = 4,
        ops: _Ids = ...,
        interaction_types: _Ids = ...,
        arity: SupportsIndex = 2,
    ) -> CacheAwareScheduler: ...
    def generate_batches(self) -> list[tuple[list[int], list[_Interaction]]]: ...
    def generate_flat_batches(self) -> list[_Interaction]: ...
    def total_interactions(self) -> int: ...
    def window_size(self) -> int: ...

@final
class DataQualityAnalyzer:
    def __new__(
        cls,
        low_entropy_threshold: _Real = 0.1,
        high_cardinality_ratio: _Real = 0.95,
        categorical_max: SupportsIndex = 50,
    ) -> DataQualityAnalyzer: ...
    def analyze_nan_inf(self, data: _FeatureRows) -> tuple[int, int, int, int]: ...
    def clean_nan_inf(self, data: _FeatureRows, nan_replace: _Real, inf_replace: _Real) -> list[list[float]]: ...
    def clean_nan_inf_mean(self, data: _FeatureRows) -> list[list[float]]: ...
    def analyze_missing(self, data: _FeatureRows) -> tuple[bool, int, int, int, list[int], list[int]]: ...
    def check_alignment(self, data: _FeatureRows) -> int: ...
    def analyze_entropy(self, data: _FeatureRows) -> list[tuple[int, float, int, float, str, str]]: ...
    def get_features_to_drop(self, data: _FeatureRows) -> list[int]: ...
    def get_id_features(self, data: _FeatureRows) -> list[int]: ...
    def get_categorical_features(self, data: _FeatureRows) -> list[int]: ...
    def full_report(self, data: _FeatureRows) -> str: ...

@final
class SmartScheduler:
    def __new__(
        cls, n_features: SupportsIndex, n_ops: SupportsIndex, n_interact_types: SupportsIndex
    ) -> SmartScheduler: ...
    def reset(self) -> None: ...
    def generate_batch(
        self, batch_size: SupportsIndex
    ) -> tuple[list[int], list[int], list[int], list[int], list[int]]: ...
    def count_seen(self) -> int: ...
