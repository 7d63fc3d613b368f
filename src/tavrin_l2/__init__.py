"""Deterministic k-nearest-neighbour search over uint8 vectors with Cauchy-Schwarz bounds.

The work is done by the extension module ``_tavrin_l2``; this package re-exports it
under a regular package name. Beside it: ``formats`` (vector and ground-truth
files), ``synthetic`` (SIFT-like data), ``quantize`` (float vectors as uint8 rows),
``datasets`` (those in one import), ``cli`` (the ``tavrin-l2`` command), ``demo``
(``make demo``), ``equal_rows`` (``duplicates --radius 0``) and the private ``_bench``
(measurement shared by the command and benchmarks/bench.py).
"""

from importlib.metadata import PackageNotFoundError, version

from _tavrin_l2 import (
    Config,
    PartitionedIndex,
    PartitionedResult,
    SearchResult,
    TavrinL2,
    cpu_features,
    l2_sq,
    load_index,
    ndcg_at_k,
    read_bigann_groundtruth,
    recall_at_k,
    set_simd_level,
    simd_level,
    simd_level_support,
    simd_levels,
)

try:
    __version__ = version("tavrin-l2")
except PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0.0.0"

__all__ = [
    "Config",
    "SearchResult",
    "TavrinL2",
    "PartitionedIndex",
    "PartitionedResult",
    "load_index",
    "recall_at_k",
    "ndcg_at_k",
    "l2_sq",
    "read_bigann_groundtruth",
    "simd_level",
    "simd_levels",
    "set_simd_level",
    "simd_level_support",
    "cpu_features",
]
