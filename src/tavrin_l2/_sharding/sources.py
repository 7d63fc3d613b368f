"""Where a shard's rows come from: a range of a file's rows, or a block of a dask array.

A source pickles as where the rows are, never as the rows: it travels in a shard's
recipe, and the worker that builds the shard reads the rows itself (``open``).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

import numpy as np

from tavrin_l2 import datasets


@dataclass(frozen=True)
class FileRows:
    """Rows ``first .. first + count`` of a big-ann-benchmarks uint8 vector file."""

    path: str
    first: int
    count: int

    def open(self) -> np.ndarray:
        return datasets.read_bin(self.path, np.uint8, self.first, self.count)

    def describe(self) -> str:
        return f"rows {self.first}..{self.first + self.count} of {self.path}"


@dataclass(frozen=True)
class ChunkRows:
    """One block of a dask array, as the part of its task graph that computes it.

    The graph pickles, the rows do not: a graph that holds the data itself (an array
    made from an in-memory numpy array) ships that data wherever the recipe goes.
    """

    chunk: Any  # dask.delayed.Delayed
    number: int | None  # block number; None for the first rows of the array
    count: int

    def open(self) -> np.ndarray:
        # Computed right here: the worker that builds the shard reads the rows itself.
        rows = np.asarray(self.chunk.compute(scheduler="sync"))
        if rows.dtype != np.uint8 or rows.ndim != 2 or rows.shape[0] != self.count:
            raise ValueError(
                f"{self.describe()} computed to {rows.dtype} {rows.shape}, "
                f"expected uint8 with {self.count} rows"
            )
        return np.ascontiguousarray(rows)

    def describe(self) -> str:
        if self.number is None:
            return f"the first {self.count} rows of the dask array"
        return f"chunk {self.number} of the dask array ({self.count} rows)"


def check_suffix(path: str) -> None:
    """Refuses a file whose suffix names other rows than uint8 (ValueError naming it).

    Needs the name alone, so the client checks it before any worker opens the file.
    """
    held = datasets.BIN_SUFFIXES.get(os.path.splitext(path)[1].lower())
    if held is not None and held != np.uint8:
        raise ValueError(f"{path}: holds {held.name} vectors; a sharded index reads uint8 rows "
                         "(.u8bin)")


def probe_file(path: str, dim: int) -> int:
    """Rows of a uint8 vector file whose rows have ``dim`` components.

    Raises FileNotFoundError or ValueError naming the file.
    """
    check_suffix(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path}: no such file")
    # Checks the header against the file's size (a float file of the same header fails).
    n, d = datasets.read_bin(path, np.uint8).shape
    if d != dim:
        raise ValueError(f"{path}: rows have {d} components, the config's dim is {dim}")
    return n
