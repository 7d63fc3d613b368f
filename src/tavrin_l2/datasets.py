"""Benchmark data in one import: the file formats of :mod:`tavrin_l2.formats` and
the synthetic SIFT-like vectors of :mod:`tavrin_l2.synthetic`.

Each job lives in its own module; this one only gathers them, so that
``from tavrin_l2 import datasets`` reaches everything a benchmark reads, writes
or generates.
"""

from .formats import (
    BIN_SUFFIXES,
    VECS_SUFFIXES,
    read_bin,
    read_groundtruth,
    read_vecs,
    read_vectors,
    write_bin,
    write_groundtruth,
    write_vecs,
    write_vectors,
)
from .synthetic import synthetic_queries, synthetic_sift

__all__ = [
    "BIN_SUFFIXES",
    "VECS_SUFFIXES",
    "read_bin",
    "write_bin",
    "read_groundtruth",
    "write_groundtruth",
    "read_vecs",
    "write_vecs",
    "read_vectors",
    "write_vectors",
    "synthetic_sift",
    "synthetic_queries",
]
