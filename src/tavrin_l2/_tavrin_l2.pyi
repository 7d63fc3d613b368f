"""Tavrin L2 — deterministic vector search with Cauchy-Schwarz bounds"""

from collections.abc import Iterable
from os import PathLike
from typing import SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Path = str | bytes | PathLike[str] | PathLike[bytes]

class Config:
    """Index configuration; fields are set by attribute after construction. It pickles
    as the tuple of its fields in declaration order, and its repr shows them."""

    dim: int
    stage1_dim: int
    seed: int
    k: int
    k1_fraction: float
    k1_min: int
    postfilter: bool
    n_threads: int
    def __init__(self) -> None: ...

@final
class SearchResult:
    """What a search returns; only searches create it, and it is read-only."""

    @property
    def indices(self) -> list[int]: ...
    @property
    def k1(self) -> int: ...
    @property
    def k3(self) -> int: ...
    @property
    def latency_ms(self) -> float: ...
    @property
    def bound_pairs(self) -> int: ...
    @property
    def bound_violations(self) -> int: ...

class TavrinL2:
    """The index. It borrows the database and keeps its owner alive until the next build."""

    def __init__(self, config: Config, /) -> None: ...
    def build(self, raw: bytes, n: SupportsIndex, dim: SupportsIndex) -> None: ...
    def build_numpy(self, arr: npt.ArrayLike) -> int:
        """Borrows a C-contiguous uint8 arr (leave it unchanged afterwards); casts any
        other dtype to uint8, with a UserWarning when that changed values."""
    def search(self, query: npt.ArrayLike, *, allowed: npt.ArrayLike | None = None) -> SearchResult: ...
    def search_exact(self, query: npt.ArrayLike, *, allowed: npt.ArrayLike | None = None) -> SearchResult: ...
    def search_batch(
        self, queries: npt.ArrayLike, k: int | None = None, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
    def search_exact_batch(
        self, queries: npt.ArrayLike, k: int | None = None, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
    def search_range(
        self, query: npt.ArrayLike, radius_sq: float, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
        """Every row within radius_sq (squared distance), ascending by (distance, row)."""
    def search_range_batch(
        self,
        queries: npt.ArrayLike,
        radius_sq: float | npt.ArrayLike,
        *,
        allowed: npt.ArrayLike | None = None,
        max_results: int | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int32], npt.NDArray[np.float32]]:
        """(lims, ids, dists): query i's rows are ids[lims[i]:lims[i + 1]]."""
    def build_with_steps(self, arr: npt.ArrayLike, steps: npt.ArrayLike) -> int: ...
    def steps(self) -> npt.NDArray[np.float32]: ...
    def smallest_bounds_batch(
        self, queries: npt.ArrayLike, k1: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int32]]: ...
    def rerank_batch(
        self, queries: npt.ArrayLike, candidates: npt.ArrayLike, counts: npt.ArrayLike, k: int
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
    def answers_batch(
        self,
        queries: npt.ArrayLike,
        k1: int,
        k: int,
        *,
        allowed: npt.ArrayLike | None = None,
        through_bounds: bool = True,
    ) -> tuple[
        npt.NDArray[np.int32],
        npt.NDArray[np.float32],
        npt.NDArray[np.float32],
        npt.NDArray[np.float32],
        npt.NDArray[np.int32],
        npt.NDArray[np.float32],
        npt.NDArray[np.int32],
        npt.NDArray[np.float32],
    ]:
        """A shard's answer to a bounded search with the given k1, with what certifies it:
        (ids, distances, bounds, point_bounds, point_counts, lower_bounds, lower_counts,
        floors), which tavrin_l2.distributed reads by these names."""
    def rerank_all_batch(
        self, queries: npt.ArrayLike, k1: int, k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[
        npt.NDArray[np.float32],
        npt.NDArray[np.int64],
        npt.NDArray[np.int32],
        npt.NDArray[np.int32],
        npt.NDArray[np.float32],
    ]: ...
    def num_vectors(self) -> int: ...
    def dim(self) -> int: ...
    def config(self) -> Config: ...
    def build_seconds(self) -> float: ...
    def built(self) -> bool: ...
    def save(self, path: _Path, *, include_base: bool = False) -> None:
        """Writes the index file atomically; load_index reads it back."""
    def add(self, base: npt.ArrayLike) -> int:
        """base: the grown base (the index's rows, then the new ones); returns the row count."""
    def delete(self, rows: npt.ArrayLike) -> int:
        """Row ids or a boolean mask; searches leave the rows out as allowed= would."""
    def compact(self, base: npt.ArrayLike | None = None) -> npt.NDArray[np.int32]:
        """Drops the deleted rows and numbers the rest afresh; returns each one's old id."""
    def num_deleted(self) -> int: ...
    def deleted_rows(self) -> npt.NDArray[np.int32]: ...
    def base(self) -> npt.NDArray[np.uint8] | None:
        """The rows the index reads, read-only (None before a build)."""

@final
class PartitionedResult:
    """What a search of a PartitionedIndex returns: the rows, their exact squared
    distances, whether no list left out can change them, and what it read."""

    @property
    def indices(self) -> list[int]: ...
    @property
    def distances(self) -> list[float]: ...
    @property
    def certified(self) -> bool: ...
    @property
    def stop(self) -> str:
        """'certified', 'probe_cap', 'row_cap', or 'nprobe' for a fixed nprobe."""
    @property
    def lists_probed(self) -> int: ...
    @property
    def rows_read(self) -> int: ...
    @property
    def latency_ms(self) -> float: ...

class PartitionedIndex:
    """Rows split into lists by their exact nearest centroid; searches read only the
    lists they probe, and say when their answer is the exact one."""

    def __init__(
        self,
        config: Config,
        n_lists: int,
        *,
        train_iterations: int = ...,
        train_rows_per_list: int = ...,
    ) -> None: ...
    def build_numpy(self, arr: npt.ArrayLike) -> int: ...
    def search(
        self, query: npt.ArrayLike, nprobe: int, *, k: int | None = None,
        allowed: npt.ArrayLike | None = None,
    ) -> PartitionedResult: ...
    def search_certified(
        self, query: npt.ArrayLike, *, k: int | None = None, max_probes: int | None = None,
        max_rows: int | None = None, allowed: npt.ArrayLike | None = None,
    ) -> PartitionedResult: ...
    def search_batch(
        self, queries: npt.ArrayLike, nprobe: int, k: int | None = None, *,
        allowed: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.bool_]]: ...
    def search_certified_batch(
        self, queries: npt.ArrayLike, k: int | None = None, *, max_probes: int | None = None,
        max_rows: int | None = None, allowed: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.bool_]]: ...
    def search_range(
        self, query: npt.ArrayLike, radius_sq: float, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
    def search_range_batch(
        self, queries: npt.ArrayLike, radius_sq: float | npt.ArrayLike, *,
        allowed: npt.ArrayLike | None = None, max_results: int | None = None,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
    def n_lists(self) -> int: ...
    def config(self) -> Config: ...
    def num_vectors(self) -> int: ...
    def dim(self) -> int: ...
    def built(self) -> bool: ...
    def build_seconds(self) -> float: ...
    def build_times(self) -> dict[str, float]: ...
    def memory_bytes(self) -> int: ...
    def centroids(self) -> npt.NDArray[np.uint8]: ...
    def list_sizes(self) -> npt.NDArray[np.int64]: ...
    def list_rows(self) -> npt.NDArray[np.int32]: ...
    def save(self, path: _Path, *, include_base: bool = False) -> None:
        """Writes the index file atomically; load_index reads it back."""
    def add(self, base: npt.ArrayLike) -> int:
        """base: the grown base (the index's rows, then the new ones); returns the row count."""
    def delete(self, rows: npt.ArrayLike) -> int:
        """Row ids or a boolean mask; searches leave the rows out as allowed= would."""
    def compact(self, base: npt.ArrayLike | None = None) -> npt.NDArray[np.int32]:
        """Drops the deleted rows and numbers the rest afresh; returns each one's old id."""
    def num_deleted(self) -> int: ...
    def deleted_rows(self) -> npt.NDArray[np.int32]: ...
    def base(self) -> npt.NDArray[np.uint8] | None:
        """The rows the index reads, read-only (None before a build)."""

def load_index(
    path: _Path,
    base: npt.ArrayLike | None = None,
    *,
    mmap: bool = False,
    verify: bool | None = None,
) -> TavrinL2 | PartitionedIndex:
    """An index saved with save(): base is the array it was built over (None: the one the
    file holds); mmap reads the arrays where they lie in a shared mapping of the file."""

def recall_at_k(
    result: Iterable[SupportsIndex], gt_set: Iterable[SupportsIndex], k: SupportsIndex
) -> float:
    """Entries of result found in gt_set, divided by k; every entry of both counts, so
    pass both cut to k (truth[:k] for a ground-truth row deeper than k)."""
def ndcg_at_k(
    result: Iterable[SupportsIndex], gt_set: Iterable[SupportsIndex], k: SupportsIndex
) -> float: ...
def l2_sq(v_raw: SupportsIndex, q: float, dim: SupportsIndex) -> float: ...
def read_bigann_groundtruth(
    path: str | bytes | bytearray | PathLike[str] | PathLike[bytes], n_queries: SupportsIndex
) -> list[list[int]]:
    """Ids of a file laid out per record (each query's k ids, then its k distances); not
    the big-ann-benchmarks layout, which tavrin_l2.datasets.read_groundtruth reads."""
def simd_level() -> str: ...
def simd_levels() -> list[str]: ...
def set_simd_level(name: str) -> None: ...
def simd_level_support() -> list[dict[str, str | bool]]: ...
def cpu_features() -> dict[str, bool]: ...
