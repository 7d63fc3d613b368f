"""Shards of one database and the merges that make their answers the whole index's.

A shard is a ``TavrinL2`` over a contiguous range of the database's rows, built with
the quantisation steps of the whole database. Its basis depends only on the config
(dim, stage1_dim, seed), so every lower bound and every exact distance of a row is
bit for bit the one an index over the whole database computes. What is left is to merge (value, row) pairs in the
same order the whole index uses: value first (as the native pair order maps floats,
NaN last), then the smaller global row. Global rows of a shard are its local rows plus
its first row, so a shard's own lists are already in global order.

Nothing here needs Dask: ``tavrin_l2.distributed`` moves these pieces around a
cluster, and the tests drive them in one process as well.
"""

from __future__ import annotations

import os
import threading
import uuid
import zlib
from collections import OrderedDict
from dataclasses import dataclass, replace
from enum import StrEnum
from typing import Any

import numpy as np

from _tavrin_l2 import Config, TavrinL2

# The index's own k1 rule and pair order: the merges apply them, never a copy of them.
from _tavrin_l2 import _candidate_count as candidate_count
from _tavrin_l2 import _orderable_keys as orderable_keys
from tavrin_l2 import datasets

from ._config_wire import from_wire
from .formats import INT32_MAX

# --------------------------------------------------------------------------- vocabulary


class Protocol(StrEnum):
    """Round trips of the bounded search; the first is the default (docs/distributed.md
    has the measurements behind the choice)."""

    TWO_ROUND = "two-round"
    ONE_ROUND = "one-round"


PROTOCOLS = tuple(Protocol)


class Call(StrEnum):
    """What a coordinator asks of a shard: the name of the Shard method that answers.

    Every answer carries global rows (int64) and the values the whole index reports.
    """

    SMALLEST_BOUNDS = "smallest_bounds"  # (queries, m) -> bounds, rows
    STAGE_ONE = "stage_one"  # (queries, k1) -> token, bounds
    STAGE_TWO = "stage_two"  # (token, counts, k) -> rows, distances
    ONE_ROUND = "one_round"  # (queries, k1, k) -> bounds, offsets, positions, rows, distances
    EXACT = "exact"  # (queries, k) -> rows, distances


#: Rows at the start of the database that fix the quantisation steps.
SAMPLE_ROWS = 100_000

# Past every float key: marks an empty slot in a merge.
_EMPTY_KEY = np.uint64(2**32)


def quantisation_steps(fields: tuple, first_rows: np.ndarray) -> np.ndarray:
    """The steps a build over a database starting with ``first_rows`` fixes.

    Only the first SAMPLE_ROWS rows count, so an index over them alone fixes the same
    steps as one over the whole database.
    """
    index = TavrinL2(from_wire(fields))
    index.build_numpy(first_rows[:SAMPLE_ROWS])
    return index.steps()


# --------------------------------------------------------------------------- sources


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


# --------------------------------------------------------------------------- shards


@dataclass(frozen=True)
class ShardRecipe:
    """Everything a worker needs to build a shard, and nothing of its rows."""

    number: int
    start: int  # first global row
    stop: int
    source: FileRows | ChunkRows
    config: tuple
    steps: bytes  # float32, stage1_dim of them
    checksum: int | None = None  # CRC-32 of the rows, once a first build has seen them

    def describe(self) -> str:
        return f"shard {self.number} (rows {self.start}..{self.stop}, {self.source.describe()})"

    def with_checksum(self, checksum: int) -> ShardRecipe:
        return replace(self, checksum=checksum)


class ShardDataChanged(ValueError):
    """A rebuild found other rows than the first build did."""


class StageOneGone(LookupError):
    """A stage two came for a batch whose stage one this shard no longer holds."""


def rows_checksum(rows: np.ndarray) -> int:
    crc = 0
    step = max(1, (64 << 20) // max(1, rows.shape[1]))
    for first in range(0, rows.shape[0], step):
        crc = zlib.crc32(np.ascontiguousarray(rows[first:first + step]), crc)
    return crc


class Shard:
    """One shard's index, built from the rows its recipe names.

    It pickles as its recipe, never as its rows or arrays: unpickling builds it again
    and checks that the rows are still the ones the first build saw.
    """

    # Batches whose stage two has not come yet; older ones are dropped.
    PENDING_BATCHES = 8

    def __init__(self, recipe: ShardRecipe):
        rows = recipe.source.open()
        if rows.shape != (recipe.stop - recipe.start, from_wire(recipe.config).dim):
            raise ValueError(f"{recipe.describe()}: the source gave {rows.shape[0]} rows of "
                             f"{rows.shape[1]} components")
        checksum = rows_checksum(rows)
        if recipe.checksum is not None and checksum != recipe.checksum:
            raise ShardDataChanged(
                f"{recipe.describe()}: the rows differ from those the index was built from "
                f"(CRC-32 {checksum:#010x}, was {recipe.checksum:#010x})"
            )
        self.recipe = recipe.with_checksum(checksum)
        self._rows = rows
        self._in_memory = not isinstance(rows, np.memmap)
        self._index = TavrinL2(from_wire(recipe.config))
        self._index.build_with_steps(rows, np.frombuffer(recipe.steps, dtype=np.float32))
        self._pending: OrderedDict[str, tuple[np.ndarray, np.ndarray]] = OrderedDict()
        self._lock = threading.Lock()

    def __reduce__(self):
        return (type(self), (self.recipe,))

    def __sizeof__(self) -> int:
        # What the shard holds in memory: the index's own arrays, and the rows when they
        # were computed rather than mapped. A mapped file's pages are the page cache's,
        # shared and reclaimable, and are left out.
        n, config = self._index.num_vectors(), self._index.config()
        r = max(config.stage1_dim, 0)
        size = object.__sizeof__(self) + n * r + 8 * n + 4 * r * (config.dim + 1)
        if self._in_memory:
            size += self._rows.nbytes
        with self._lock:
            size += sum(q.nbytes + ids.nbytes for q, ids in self._pending.values())
        return size

    @property
    def offset(self) -> int:
        return self.recipe.start

    @property
    def build_seconds(self) -> float:
        return self._index.build_seconds()

    # The Call vocabulary, under the same names.

    def smallest_bounds(self, queries: np.ndarray, m: int) -> tuple[np.ndarray, np.ndarray]:
        """The min(m, rows) smallest (bound, row) pairs of every query, in pair order."""
        bounds, ids = self._index.smallest_bounds_batch(queries, m)
        return bounds, self._global(ids)

    def stage_one(self, queries: np.ndarray, k1: int) -> tuple[str, np.ndarray]:
        """Bounds of the shard's min(k1, rows) best candidates; the rows wait for stage two."""
        bounds, ids = self._index.smallest_bounds_batch(queries, k1)
        token = uuid.uuid4().hex
        with self._lock:
            self._pending[token] = (queries, ids)
            while len(self._pending) > self.PENDING_BATCHES:
                self._pending.popitem(last=False)
        return token, bounds

    def stage_two(self, token: str, counts: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        """The k nearest of the first counts[q] candidates of every query of a stage one."""
        with self._lock:
            pending = self._pending.pop(token, None)
        if pending is None:
            raise StageOneGone(f"{self.recipe.describe()}: no stage one for batch {token}")
        queries, ids = pending
        out_ids, dists = self._index.rerank_batch(queries, ids, counts, k)
        return self._global(out_ids), dists

    def one_round(self, queries: np.ndarray, k1: int, k: int):
        """Both stages at once: bounds of the min(k1, rows) candidates, and the records.

        The records are the candidates that rank among the k nearest of the candidates
        before them; whatever share of the list the whole database's k1 set takes,
        its k nearest are among them.
        """
        bounds, offsets, positions, ids, dists = self._index.rerank_all_batch(queries, k1, k)
        return bounds, offsets, positions, ids.astype(np.int64) + self.offset, dists

    def exact(self, queries: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
        ids, dists = self._index.search_exact_batch(queries, k)
        return self._global(ids), dists

    def _global(self, ids: np.ndarray) -> np.ndarray:
        out = ids.astype(np.int64)
        out[ids >= 0] += self.offset
        return out


# --------------------------------------------------------------------------- merges


def cut_counts(bounds: list[np.ndarray], k1: int) -> list[np.ndarray]:
    """How many of each shard's candidates belong to the whole database's k1 set.

    ``bounds[s]`` holds shard s's smallest bounds per query, ascending in pair order,
    min(k1, rows of s) of them. The set takes every bound below the k1-th smallest
    value, and of the bounds equal to it as many as it still needs, smaller global
    rows first: shards are in row order and tied bounds within a shard are in row
    order, so those go to the earlier shards first. Each count is a prefix of its list.
    """
    nq = bounds[0].shape[0]
    widths = [b.shape[1] for b in bounds]
    total = sum(widths)
    if k1 <= 0 or total == 0:
        return [np.zeros(nq, dtype=np.int32) for _ in bounds]
    keys = orderable_keys(np.concatenate(bounds, axis=1))
    kth = min(k1, total) - 1
    cut = np.partition(keys, kth, axis=1)[:, kth : kth + 1]
    need = min(k1, total) - (keys < cut).sum(axis=1)
    counts, first = [], 0
    for w in widths:
        block = keys[:, first : first + w]
        take = np.minimum((block == cut).sum(axis=1), need)
        need = need - take
        counts.append(((block < cut).sum(axis=1) + take).astype(np.int32))
        first += w
    return counts


def merge_nearest(parts: list[tuple[np.ndarray, np.ndarray]], m: int, k: int
                  ) -> tuple[np.ndarray, np.ndarray]:
    """The m best (value, global row) pairs of every query over all parts.

    Each part is (rows, values), (nq, width) arrays with row -1 for an empty slot.
    Returns (nq, k) int64 rows and float32 values, padded with -1 and +inf past m.
    """
    nq = parts[0][0].shape[0]
    ids = np.concatenate([p[0] for p in parts], axis=1)
    values = np.concatenate([p[1] for p in parts], axis=1)
    keys = np.where(ids >= 0, orderable_keys(values).astype(np.uint64), _EMPTY_KEY)
    order = np.lexsort((ids, keys), axis=1)
    out_ids = np.full((nq, k), -1, dtype=np.int64)
    out_values = np.full((nq, k), np.inf, dtype=np.float32)
    take = max(0, min(m, k, ids.shape[1]))
    if take:
        cols = order[:, :take]
        out_ids[:, :take] = np.take_along_axis(ids, cols, axis=1)
        out_values[:, :take] = np.take_along_axis(values, cols, axis=1)
    return out_ids, out_values


def merge_records(records: list[tuple], counts: list[np.ndarray], m: int, k: int
                  ) -> tuple[np.ndarray, np.ndarray]:
    """The m nearest of the whole k1 set from every shard's one-round records.

    ``records[s]`` is (offsets, positions, global rows, distances) of shard s and
    ``counts[s]`` its share of the k1 set per query: a record counts when its
    position in the shard's bound list is below that share.
    """
    nq = counts[0].shape[0]
    q_all, ids_all, d_all = [], [], []
    for (offsets, positions, ids, dists), share in zip(records, counts, strict=True):
        query = np.repeat(np.arange(nq), np.diff(offsets))
        keep = positions < share[query]
        q_all.append(query[keep])
        ids_all.append(ids[keep])
        d_all.append(dists[keep])
    query = np.concatenate(q_all)
    ids = np.concatenate(ids_all)
    dists = np.concatenate(d_all)
    order = np.lexsort((ids, orderable_keys(dists), query))
    query, ids, dists = query[order], ids[order], dists[order]
    starts = np.searchsorted(query, np.arange(nq))
    rank = np.arange(len(query)) - starts[query]
    keep = rank < min(m, k)
    out_ids = np.full((nq, k), -1, dtype=np.int64)
    out_dists = np.full((nq, k), np.inf, dtype=np.float32)
    out_ids[query[keep], rank[keep]] = ids[keep]
    out_dists[query[keep], rank[keep]] = dists[keep]
    return out_ids, out_dists


# --------------------------------------------------------------------------- placement


def place_shards(holders: list[str | None], workers: list[str]) -> list[str]:
    """The worker of every shard, from where each is now and the live workers.

    ``holders[s]`` is shard s's worker, or None when it has none (not built yet, or its
    worker was lost). The load ends even, every worker holding the smaller or the
    larger share of shards / workers, with the fewest moves: a shard stays on a live
    worker while that worker is within its share, and the others go, in shard order, to
    the worker holding the fewest (ties to the lower address). With no holder at all
    that is round robin over the sorted workers.
    """
    workers = sorted(workers)
    share, larger = divmod(len(holders), len(workers))
    load = dict.fromkeys(workers, 0)
    targets: list[str | None] = [None] * len(holders)
    for s, w in enumerate(holders):  # every live worker keeps up to the smaller share
        if w in load and load[w] < share:
            targets[s] = w
            load[w] += 1
    for s, w in enumerate(holders):  # and as many as the remainder allows keep one more
        if targets[s] is None and w in load and load[w] == share and larger:
            targets[s] = w
            load[w] += 1
            larger -= 1
    for s in range(len(holders)):
        if targets[s] is None:
            w = min(workers, key=lambda a: (load[a], a))
            targets[s] = w
            load[w] += 1
    return targets


# --------------------------------------------------------------------------- coordinator

_BAD_QUERY = "query must be float32 of length dim"


def _empty(nq: int, k: int) -> tuple[np.ndarray, np.ndarray]:
    return np.full((nq, k), -1, dtype=np.int64), np.full((nq, k), np.inf, dtype=np.float32)


class ShardedSearch:
    """The coordinator's side of every search, whatever carries the calls to the shards.

    A subclass sets ``_fields``, ``_config``, ``_n``, ``_steps`` and ``protocol``, and
    provides ``_numbers()`` (the shards, in row order), ``_call(method, args, deadline)``
    (the method of ``Shard`` called on every shard named in ``args``, answers in that
    order) and ``_run(protocol, *args)`` (which calls ``protocol(*args, deadline)``).
    """

    _fields: tuple
    _config: Config
    _n: int
    _steps: np.ndarray
    _closed = False

    @property
    def protocol(self) -> str:
        return self._protocol

    @protocol.setter
    def protocol(self, value: str) -> None:
        if value not in PROTOCOLS:
            raise ValueError(f"protocol must be one of {', '.join(PROTOCOLS)}")
        self._protocol = Protocol(value)

    def num_vectors(self) -> int:
        return self._n

    def dim(self) -> int:
        return self._config.dim

    def config(self) -> Config:
        return from_wire(self._fields)

    def steps(self) -> np.ndarray:
        """The quantisation steps every shard was built with (those of the whole database)."""
        return self._steps.copy()

    def search_batch(self, queries, k: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """Bounded search of every row of a (nq, dim) array, as ``TavrinL2.search_batch``.

        Returns (ids, distances), (nq, k) int64 global rows and float32, padded with -1
        and +inf. With ``postfilter`` false the distances are the lower bounds.
        """
        q, k = self._intake(queries, k)
        if q.shape[0] == 0 or k == 0:
            return _empty(q.shape[0], k)
        k1 = candidate_count(self._n, self._config.k1_fraction, self._config.k1_min)
        m = min(k, k1)
        if m <= 0:
            return _empty(q.shape[0], k)
        if not self._config.postfilter:
            return self._run(self._lowest_bounds, q, m, k)
        if k1 >= self._n:
            # Every row is a candidate: the answer is the exact one.
            return self._run(self._nearest, q, m, k)
        if self._protocol == Protocol.ONE_ROUND:
            return self._run(self._one_round, q, k1, m, k)
        return self._run(self._two_rounds, q, k1, m, k)

    def search_exact_batch(self, queries, k: int | None = None
                           ) -> tuple[np.ndarray, np.ndarray]:
        """Exact search of every row of a (nq, dim) array, as ``TavrinL2.search_exact_batch``."""
        q, k = self._intake(queries, k)
        if q.shape[0] == 0 or k == 0:
            return _empty(q.shape[0], k)
        return self._run(self._nearest, q, min(k, self._n), k)

    def _intake(self, queries, k) -> tuple[np.ndarray, int]:
        if self._closed:
            raise RuntimeError("this ShardedIndex is closed")
        q = np.ascontiguousarray(queries, dtype=np.float32)
        if q.ndim != 2 or q.shape[1] != self._config.dim:
            raise RuntimeError(_BAD_QUERY)
        if k is None:
            k = self._config.k
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or not (
                -INT32_MAX - 1 <= k <= INT32_MAX):
            raise TypeError("k must be an int in the signed 32-bit range, or None")
        return q, max(int(k), 0)

    # The protocols. Each returns the merged (ids, values) or raises _Lost.

    def _lowest_bounds(self, q, m, k, deadline):
        answers = self._call(Call.SMALLEST_BOUNDS, {s: (q, m) for s in self._numbers()}, deadline)
        return merge_nearest([(ids, bounds) for bounds, ids in answers], m, k)

    def _nearest(self, q, m, k, deadline):
        answers = self._call(Call.EXACT, {s: (q, m) for s in self._numbers()}, deadline)
        return merge_nearest(answers, m, k)

    def _two_rounds(self, q, k1, m, k, deadline):
        first = self._call(Call.STAGE_ONE, {s: (q, k1) for s in self._numbers()}, deadline)
        counts = cut_counts([bounds for _, bounds in first], k1)
        second = self._call(Call.STAGE_TWO, {s: (first[s][0], counts[s], m)
                                             for s in self._numbers()}, deadline)
        return merge_nearest(second, m, k)

    def _one_round(self, q, k1, m, k, deadline):
        answers = self._call(Call.ONE_ROUND, {s: (q, k1, m) for s in self._numbers()}, deadline)
        counts = cut_counts([a[0] for a in answers], k1)
        return merge_records([a[1:] for a in answers], counts, m, k)

    def _numbers(self) -> range:
        raise NotImplementedError

    def _call(self, method: str, args: dict[int, tuple], deadline) -> list:
        raise NotImplementedError

    def _run(self, protocol, *args):
        raise NotImplementedError
