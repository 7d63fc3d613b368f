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

import math
import operator
import os
import threading
import uuid
import zlib
from collections import OrderedDict
from dataclasses import dataclass, replace
from enum import StrEnum
from typing import Any

import numpy as np

# The index's own batch size for a shared pass (a smaller batch never tries the
# bounds), its checks of a search's arguments and its report of a cut range answer.
from _tavrin_l2 import (
    Config,
    TavrinL2,
    _allowed_mask,
    _check_max_results,
    _range_radii,
    _report_range_cut,
    _rows_that_fit,
    _shared_batch_queries,
)

# The index's own k1 rule and pair order: the merges apply them, never a copy of them.
from _tavrin_l2 import _candidate_count as candidate_count
from _tavrin_l2 import _orderable_keys as orderable_keys
from tavrin_l2 import datasets

from ._config_wire import from_wire
from .formats import INT32_MAX

# --------------------------------------------------------------------------- vocabulary


class Protocol(StrEnum):
    """How the bounded search asks its shards; the first is the default
    (docs/distributed.md has the proofs and the measurements behind the choice)."""

    ANSWERS = "answers"
    TWO_ROUND = "two-round"
    ONE_ROUND = "one-round"


PROTOCOLS = tuple(Protocol)


class Call(StrEnum):
    """What a coordinator asks of a shard: the name of the Shard method that answers.

    Every answer carries the values the whole index reports, and global rows (int64)
    but for ``within``'s: a range answer may be long, and its rows travel as the
    shard's own (int32), which the coordinator offsets. ``allowed`` is the shard's own
    share of the allowed rows (a mask or ids of its rows; None for all of them).
    """

    SMALLEST_BOUNDS = "smallest_bounds"  # (queries, m, allowed) -> bounds, rows
    ANSWERS = "answers"  # (queries, k1, m, allowed, through_bounds) -> rows, distances, bounds,
    #                      points, floors
    STAGE_ONE = "stage_one"  # (queries, k1, allowed) -> token, bounds
    STAGE_TWO = "stage_two"  # (token, counts, k) -> rows, distances
    ONE_ROUND = "one_round"  # (queries, k1, k, allowed) -> bounds, offsets, positions, rows, distances
    EXACT = "exact"  # (queries, k, allowed) -> rows, distances
    WITHIN = "within"  # (queries, radii, cap, allowed) -> lims, own rows, distances


#: Rows at the start of the database that fix the quantisation steps.
SAMPLE_ROWS = 100_000

#: A shard asked for its answer takes this many standard deviations of its count of
#: candidates above its share of the whole database's k1: a query whose candidates fall
#: evenly enough over the shards is then certified without each shard selecting all k1
#: of them, and a large k1 costs little more than its share.
SHARD_K1_SPREAD = 5.0

#: Batches the shards search without trying the bounds first, after one in which more
#: than a quarter of their answers missed that way: on data whose neighbours lie no
#: closer than most rows, the try costs a shard part of its pass on every batch.
BATCHES_PAST_THE_BOUNDS = 7

# Past every float key: marks an empty slot in a merge.
_EMPTY_KEY = np.uint64(2**32)
_INT64_MAX = 2**63 - 1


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

    # The Call vocabulary, under the same names. ``allowed`` restricts every list to the
    # shard's allowed rows, as the index's own ``allowed=`` does.

    def smallest_bounds(self, queries: np.ndarray, m: int, allowed=None
                        ) -> tuple[np.ndarray, np.ndarray]:
        """The min(m, rows) smallest (bound, row) pairs of every query, in pair order."""
        bounds, ids = self._index.smallest_bounds_batch(queries, m, allowed=allowed)
        return bounds, self._global(ids)

    def answers(self, queries: np.ndarray, k1: int, m: int, allowed=None,
                through_bounds: bool = True) -> tuple:
        """The m nearest of a set of rows holding the shard's min(k1, rows) candidates,
        with what certifies them.

        Returns (rows, distances, bounds, point bounds, point counts, lower bounds,
        lower counts, floors): the rows and their distances, each row's lower bound,
        the points (every row of the shard with a bound at most a point's is among its
        count of rows), the lower points (at least a point's count of rows have a bound
        below it) and the floor (every row outside the set has a bound of at least it;
        +inf: the set is every row) that ``certified_nearest`` checks. With
        through_bounds, close neighbours are first sought through the bounds.
        """
        ids, *rest = self._index.answers_batch(queries, k1, m, allowed=allowed,
                                               through_bounds=through_bounds)
        return (self._global(ids), *rest)

    def stage_one(self, queries: np.ndarray, k1: int, allowed=None) -> tuple[str, np.ndarray]:
        """Bounds of the shard's min(k1, rows) best candidates; the rows wait for stage two."""
        bounds, ids = self._index.smallest_bounds_batch(queries, k1, allowed=allowed)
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

    def one_round(self, queries: np.ndarray, k1: int, k: int, allowed=None):
        """Both stages at once: bounds of the min(k1, rows) candidates, and the records.

        The records are the candidates that rank among the k nearest of the candidates
        before them; whatever share of the list the whole database's k1 set takes,
        its k nearest are among them.
        """
        bounds, offsets, positions, ids, dists = self._index.rerank_all_batch(
            queries, k1, k, allowed=allowed)
        return bounds, offsets, positions, ids.astype(np.int64) + self.offset, dists

    def exact(self, queries: np.ndarray, k: int, allowed=None) -> tuple[np.ndarray, np.ndarray]:
        ids, dists = self._index.search_exact_batch(queries, k, allowed=allowed)
        return self._global(ids), dists

    def within(self, queries: np.ndarray, radii: np.ndarray, cap: int | None, allowed=None
               ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Every row within each query's radius, query after query, at most ``cap`` rows.

        The coordinator asks for one row past what it keeps, so a shard cut short
        shows as a longer answer, and the cut is the coordinator's to report. The rows
        are the shard's own: the coordinator adds the first row.
        """
        lims, ids, dists, _ = self._index._search_range_batch_with_cut(
            queries, radii, allowed=allowed, max_results=cap)
        return lims, ids, dists

    def _global(self, ids: np.ndarray) -> np.ndarray:
        out = ids.astype(np.int64)
        out[ids >= 0] += self.offset
        return out


# --------------------------------------------------------------------------- merges


def shard_candidates(k1: int, m: int, rows: int, total: int) -> int:
    """Candidates a shard holding ``rows`` of ``total`` allowed rows selects for its answer.

    Were the rows dealt at random, the shard would hold a binomial count of the k1
    candidates: k1·p of them (p = rows / total), give or take sqrt(k1·p·(1 − p)). It
    selects SHARD_K1_SPREAD of those deviations more. Any count gives the same answer:
    the floors show when it held every candidate of the shard, and the shards answer
    again from all k1 where they do not (rows in cluster order).
    """
    if total <= 0 or rows >= total:
        return max(0, k1)
    p = rows / total
    wanted = math.ceil(k1 * p + SHARD_K1_SPREAD * math.sqrt(k1 * p * (1.0 - p)))
    return min(k1, max(m, wanted))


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
    ids = np.concatenate([p[0] for p in parts], axis=1)
    values = np.concatenate([p[1] for p in parts], axis=1)
    out_ids, out_values, _ = _best_pairs(ids, values, m, k)
    return out_ids, out_values


def _best_pairs(ids: np.ndarray, values: np.ndarray, m: int, k: int
                ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """merge_nearest's answer from the parts side by side, and the columns it took."""
    nq = ids.shape[0]
    keys = np.where(ids >= 0, orderable_keys(values).astype(np.uint64), _EMPTY_KEY)
    cols = np.lexsort((ids, keys), axis=1)[:, :max(0, min(m, k, ids.shape[1]))]
    out_ids = np.full((nq, k), -1, dtype=np.int64)
    out_values = np.full((nq, k), np.inf, dtype=np.float32)
    out_ids[:, :cols.shape[1]] = np.take_along_axis(ids, cols, axis=1)
    out_values[:, :cols.shape[1]] = np.take_along_axis(values, cols, axis=1)
    return out_ids, out_values, cols


def certified_nearest(answers: list[tuple], k1: int, m: int, k: int,
                      complete: list[bool] | None = None
                      ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The m nearest of every shard's answers, and the queries for which they are the
    whole database's.

    ``answers[s]`` is shard s's ``Shard.answers``: the m nearest of a set of its rows
    holding its own candidates (its smallest bounds, as many as it was asked for),
    their bounds, its count points, lower points and floor. Let G be the m nearest of
    all the answers and tau the largest bound among G's rows. If the rows of the whole
    database with a bound at most tau number at most k1, every row of G is among the
    whole database's k1 candidates. Each shard's count is read off its points: the
    least count of a point whose bound is at least tau.

    A shard that was asked for all min(k1, its rows) candidates (``complete[s]``, the
    default) holds every one of its rows among the whole database's k1 candidates. One
    asked for fewer holds them when its floor is +inf (its answer is the nearest of
    all its rows), or when at least k1 rows of the whole database have a bound below
    its floor, below which it holds every row: each shard's lower count is read off
    its lower points, the largest count of a point whose bound is at most that floor.
    Where both hold, G is one index's answer (docs/distributed.md).
    Returns (rows, distances) as ``merge_nearest`` does, and two booleans per query:
    certified, and held (every shard held all its candidates).
    """
    ids = np.concatenate([a[0] for a in answers], axis=1)
    out_ids, out_dists, cols = _best_pairs(
        ids, np.concatenate([a[1] for a in answers], axis=1), m, k)
    chosen = np.take_along_axis(np.concatenate([a[2] for a in answers], axis=1), cols, axis=1)
    # A NaN bound makes tau NaN, and no point then counts: the query is not certified.
    tau = np.where(out_ids[:, :cols.shape[1]] >= 0, chosen, -np.inf).max(axis=1, initial=-np.inf)
    held = np.ones(ids.shape[0], dtype=bool)
    for answer, whole in zip(answers, complete or [True] * len(answers), strict=True):
        # A NaN or -inf floor holds no point below it: the query is not certified. A
        # floor of +inf says the shard's answer is the nearest of all its rows.
        if not whole:
            everything = answer[7] == np.inf
            held &= everything | (_rows_below(answers, answer[7][:, None])[:, 0] >= k1)
    certified = held & (_rows_at_most(answers, tau[:, None])[:, 0] <= k1)
    for q in np.flatnonzero(held & ~certified):
        picked = _classified_nearest(answers, q, k1, m)
        if picked is not None:
            out_ids[q], out_dists[q] = -1, np.inf
            out_ids[q, :len(picked)] = [row for _, row, _ in picked]
            out_dists[q, :len(picked)] = [dist for _, _, dist in picked]
            certified[q] = True
    return out_ids, out_dists, certified, held


def _rows_at_most(answers: list[tuple], values: np.ndarray, q=slice(None)) -> np.ndarray:
    """For values (queries, v) and the answers' queries q, no more rows of the whole
    database have a bound at most a value: each shard's least count of a count point
    at or above it, added up (int64)."""
    total = np.zeros(values.shape, dtype=np.int64)
    for a in answers:
        holds = values[..., None] <= a[3][q][:, None, :]
        total += np.where(holds, a[4][q][:, None, :], INT32_MAX).min(axis=2, initial=INT32_MAX)
    return total


def _rows_below(answers: list[tuple], values: np.ndarray, q=slice(None)) -> np.ndarray:
    """For values (queries, v) and the answers' queries q, at least this many rows of
    the whole database have a bound below a value: each shard's largest count of a
    lower point at or below it, added up (int64)."""
    total = np.zeros(values.shape, dtype=np.int64)
    for a in answers:
        holds = a[5][q][:, None, :] <= values[..., None]
        total += np.where(holds, a[6][q][:, None, :], 0).max(axis=2, initial=0)
    return total


def _classified_nearest(answers: list[tuple], q: int, k1: int, m: int) -> list | None:
    """Query q's m nearest of the whole database's k1 candidates from the shards'
    answers, when G itself reaches past them; None when the counts cannot tell.

    The answers' rows are walked in pair order. A row is among the candidates when the
    rows with a bound at most its own number at most k1 (the count points), and is not
    when at least k1 rows have a bound below its own (the lower points); a row neither
    shows ends the walk. A shard whose answer is full may hold more rows of its set,
    each farther than its last: the walk stops there (docs/distributed.md). Returns
    (key, row, distance) of the m rows taken.
    """
    rows = []
    horizon = (np.uint64(_EMPTY_KEY), _INT64_MAX)
    for answer in answers:
        ids, dists, bounds = answer[0][q], answer[1][q], answer[2][q]
        keys = orderable_keys(dists).astype(np.uint64)
        present = np.flatnonzero(ids >= 0)
        rows += [(keys[i], int(ids[i]), dists[i], bounds[i]) for i in present]
        if len(present) == len(ids) and len(ids):
            horizon = min(horizon, (keys[-1], int(ids[-1])))
    rows.sort(key=lambda r: (r[0], r[1]))
    bounds = np.array([[r[3] for r in rows]], dtype=np.float32)
    inside = _rows_at_most(answers, bounds, slice(q, q + 1))[0] <= k1
    outside = _rows_below(answers, bounds, slice(q, q + 1))[0] >= k1
    picked = []
    for (key, row, dist, _), is_in, is_out in zip(rows, inside, outside, strict=True):
        if len(picked) == m:
            break
        if (key, row) > horizon:
            return None
        if is_in:
            picked.append((key, row, dist))
        elif not is_out:
            return None
    return picked if len(picked) == m else None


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


def merge_ranges(answers: list[tuple], starts: list[int], nq: int, cap: int | None
                 ) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Every shard's range answers as one index's, and the first query left incomplete.

    ``answers[s]`` is (lims, the shard's own rows, distances) of the shard whose
    first global row is ``starts[s]``, each query's rows in pair order. Rows go query
    after query, each query's in pair order, and the first ``cap`` are kept (None:
    all). A shard asked for at most cap + 1 rows holds the first cap + 1 of its own in
    that order, and each of the whole database's first cap + 1 rows is among its own
    shard's first cap + 1, so the merged cut is the whole index's. Returns (lims, global
    rows int64, distances, the query of the first row left out or -1).
    """
    query = np.concatenate([np.repeat(np.arange(nq), np.diff(lims)) for lims, _, _ in answers])
    ids = np.concatenate([ids.astype(np.int64) + start
                          for (_, ids, _), start in zip(answers, starts, strict=True)])
    dists = np.concatenate([d for _, _, d in answers]).astype(np.float32, copy=False)
    order = np.lexsort((ids, orderable_keys(dists), query))
    query, ids, dists = query[order], ids[order], dists[order]
    incomplete = -1
    if cap is not None and len(ids) > cap:
        incomplete = int(query[cap])
        query, ids, dists = query[:cap], ids[:cap], dists[:cap]
    lims = np.zeros(nq + 1, dtype=np.int64)
    np.cumsum(np.bincount(query, minlength=nq), out=lims[1:])
    return lims, ids, dists, incomplete


def merge_nothing(nq: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A range answer with no row for any query."""
    return np.zeros(nq + 1, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0, np.float32)


# --------------------------------------------------------------------------- intake
# Checked once on the client, with the index's own checks (exported by the extension),
# so that a bad argument fails before any shard is asked, in one index's words.


def allowed_rows(allowed, n: int) -> np.ndarray | None:
    """``allowed=`` as one index takes it, checked against n rows.

    Returns None (every row), a boolean mask of length n, or the allowed rows sorted
    without repeats (int64): a list of a few rows of a large database stays small,
    where the index's own conversion would make a mask of every row.
    """
    if allowed is None:
        return None
    rows = _listed_rows(allowed, n)
    if rows is not None:
        return rows
    # Anything else is what the index's own conversion makes of it: a mask, or its error.
    return _allowed_mask(allowed, n).view(np.bool_)


def _listed_rows(allowed, n: int) -> np.ndarray | None:
    """The rows of a list of row ids that one index accepts, sorted without repeats;
    None for anything else (a mask, or ids it refuses), which the index converts."""
    try:
        arr = np.asarray(allowed)
    except (TypeError, ValueError):
        return None
    if arr.ndim != 1 or arr.dtype.kind == "b":
        return None
    if arr.size == 0:  # empty whatever dtype numpy gave it
        return np.zeros(0, dtype=np.int64)
    if arr.dtype.kind not in "iu":
        return None
    rows = arr.astype(np.int64)  # wraps as the index's own cast does
    if ((rows < 0) | (rows >= n)).any():
        return None
    return np.unique(rows)


def split_allowed(rows: np.ndarray | None, ranges: list[tuple[int, int]]
                  ) -> tuple[int | None, dict[int, np.ndarray | None]]:
    """The allowed rows of the whole database, and every shard's own share of them.

    ``rows`` is what ``allowed_rows`` returns; ``ranges[s]`` is shard s's (first, stop).
    Shards without an allowed row are left out, since they have nothing to answer. A
    share is None when the shard allows all its rows, else whichever is smaller to
    send: a mask of the shard's rows (a byte a row) or its own row ids (4 bytes each).
    Returns (None, every shard) when ``rows`` is None.
    """
    if rows is None:
        return None, dict.fromkeys(range(len(ranges)))
    total, shares = 0, {}
    for s, (first, stop) in enumerate(ranges):
        if rows.dtype == np.bool_:
            mask = rows[first:stop]
            count = int(np.count_nonzero(mask))
            own = None
        else:
            lo, hi = np.searchsorted(rows, (first, stop))
            count = int(hi - lo)
            own = (rows[lo:hi] - first).astype(np.int32)
            mask = None
        total += count
        if count == 0:
            continue
        if count == stop - first:
            shares[s] = None
        elif 4 * count < stop - first:
            shares[s] = own if own is not None else np.flatnonzero(mask).astype(np.int32)
        else:
            if mask is None:
                mask = np.zeros(stop - first, dtype=bool)
                mask[own] = True
            shares[s] = np.ascontiguousarray(mask)
    return total, shares


def range_radii(radius_sq, nq: int) -> np.ndarray:
    """One float32 radius per query, from one number or one each, as one index reads them."""
    return _range_radii(radius_sq, nq)


def range_cap(max_results) -> int | None:
    """``max_results`` as one index takes it: None, or an int it does not refuse.

    One index's argument takes any integer (a bool too) in 64 bits, and its own
    conversion refuses the rest before the call, in words of its own; those are said
    here in words that name the argument.
    """
    if max_results is None:
        return None
    try:
        cap = operator.index(max_results)
    except TypeError:
        raise TypeError("max_results must be an int or None") from None
    if not -_INT64_MAX - 1 <= cap <= _INT64_MAX:
        raise TypeError("max_results must fit in 64 bits")
    _check_max_results(cap)
    return cap


def rows_that_fit() -> int | None:
    """Rows of a range answer this machine's memory holds, reckoned as one index does;
    None when unknown."""
    return _rows_that_fit()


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
    provides ``_ranges()`` (every shard's (first, stop) global rows, in row order),
    ``_call(method, args, deadline)`` (the method of ``Shard`` called on every shard
    named in ``args``, answers in that order) and ``_run(protocol, *args)`` (which calls
    ``protocol(*args, deadline)``).

    The protocols take ``shares``: the shards to ask, each with its share of the
    allowed rows (``split_allowed``); a shard with no allowed row is not asked.
    """

    _fields: tuple
    _config: Config
    _n: int
    _steps: np.ndarray
    _closed = False
    #: Queries the answers protocol had to settle with the candidates (a statistic).
    candidate_rounds = 0
    #: Queries whose shards answered again from all their candidates (a statistic).
    answer_retries = 0
    #: Batches left before the shards try the bounds again (the coordinator's memory:
    #: a shard's answer depends on its rows and the request alone).
    _past_the_bounds = 0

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

    def search_batch(self, queries, k: int | None = None, *, allowed=None
                     ) -> tuple[np.ndarray, np.ndarray]:
        """Bounded search of every row of a (nq, dim) array, as ``TavrinL2.search_batch``.

        Returns (ids, distances), (nq, k) int64 global rows and float32, padded with -1
        and +inf. With ``postfilter`` false the distances are the lower bounds.
        ``allowed`` (a boolean mask of every row, or global row ids) restricts the
        search as on one index: k1 comes from the number of allowed rows.
        """
        q, k = self._intake(queries, k)
        n, shares = self._shares(allowed)
        if q.shape[0] == 0 or k == 0:
            return _empty(q.shape[0], k)
        k1 = candidate_count(n, self._config.k1_fraction, self._config.k1_min)
        m = min(k, k1)
        if m <= 0:
            return _empty(q.shape[0], k)
        if not self._config.postfilter:
            return self._run(self._lowest_bounds, q, shares, m, k)
        if k1 >= n:
            # Every allowed row is a candidate: the answer is the exact one.
            return self._run(self._nearest, q, shares, m, k)
        if self._protocol == Protocol.ONE_ROUND:
            return self._run(self._one_round, q, shares, k1, m, k)
        if self._protocol == Protocol.TWO_ROUND:
            return self._run(self._two_rounds, q, shares, k1, m, k)
        return self._run(self._answers, q, shares, k1, m, k)

    def search_exact_batch(self, queries, k: int | None = None, *, allowed=None
                           ) -> tuple[np.ndarray, np.ndarray]:
        """Exact search of every row of a (nq, dim) array, as ``TavrinL2.search_exact_batch``."""
        q, k = self._intake(queries, k)
        n, shares = self._shares(allowed)
        if q.shape[0] == 0 or k == 0 or n == 0:
            return _empty(q.shape[0], k)
        return self._run(self._nearest, q, shares, min(k, n), k)

    def search_range_batch(self, queries, radius_sq, *, allowed=None, max_results=None
                           ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Every row within the radius of each query, as ``TavrinL2.search_range_batch``.

        Returns (lims, ids, distances): query i's rows are ``ids[lims[i]:lims[i+1]]``,
        int64 global rows in (distance, row) order, with their float32 distances.
        ``radius_sq`` is one number or one per query. ``max_results`` keeps the rows
        in query order up to that many (the query reaching it keeps its nearest) and
        warns naming the first incomplete query; without it an answer that would not
        fit in this machine's memory raises MemoryError.
        """
        q = self._queries(queries)
        radii = range_radii(radius_sq, q.shape[0])
        cap = range_cap(max_results)
        _, shares = self._shares(allowed)
        if q.shape[0] == 0 or not shares:
            return merge_nothing(q.shape[0])
        keep = rows_that_fit() if cap is None else cap
        lims, ids, dists, incomplete = self._run(self._within, q, shares, radii, keep)
        if incomplete >= 0:
            # As one index reports it: a UserWarning naming the caller's line, or
            # MemoryError past the memory cap.
            _report_range_cut("search_range_batch", incomplete, cap, keep)
        return lims, ids, dists

    def _queries(self, queries) -> np.ndarray:
        if self._closed:
            raise RuntimeError("this ShardedIndex is closed")
        q = np.ascontiguousarray(queries, dtype=np.float32)
        if q.ndim != 2 or q.shape[1] != self._config.dim:
            raise RuntimeError(_BAD_QUERY)
        return q

    def _intake(self, queries, k) -> tuple[np.ndarray, int]:
        q = self._queries(queries)
        if k is None:
            k = self._config.k
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or not (
                -INT32_MAX - 1 <= k <= INT32_MAX):
            raise TypeError("k must be an int in the signed 32-bit range, or None")
        return q, max(int(k), 0)

    def _shares(self, allowed) -> tuple[int, dict[int, np.ndarray | None]]:
        """The allowed rows of the whole database, and the shards to ask with their share."""
        n, shares = split_allowed(allowed_rows(allowed, self._n), self._ranges())
        return self._n if n is None else n, shares

    # The protocols. Each returns the merged answer or raises _Lost.

    def _lowest_bounds(self, q, shares, m, k, deadline):
        answers = self._call(Call.SMALLEST_BOUNDS, {s: (q, m, a) for s, a in shares.items()},
                             deadline)
        return merge_nearest([(ids, bounds) for bounds, ids in answers], m, k)

    def _nearest(self, q, shares, m, k, deadline):
        answers = self._call(Call.EXACT, {s: (q, m, a) for s, a in shares.items()}, deadline)
        return merge_nearest(answers, m, k)

    def _answers(self, q, shares, k1, m, k, deadline):
        # Each shard selects its share of k1 and some to spare, not all of it: the count
        # shows when that share held every candidate of the shard.
        ranges = self._ranges()
        rows = {s: ranges[s][1] - ranges[s][0] if a is None
                else int(np.count_nonzero(a)) if a.dtype == np.bool_ else len(a)
                for s, a in shares.items()}
        total = sum(rows.values())
        asked = {s: shard_candidates(k1, m, rows[s], total) for s in shares}
        through = self._past_the_bounds == 0
        self._past_the_bounds = max(0, self._past_the_bounds - 1)
        answers = self._call(Call.ANSWERS, {s: (q, asked[s], m, a, through)
                                            for s, a in shares.items()}, deadline)
        # A floor of +inf marks an answer found through the bounds; a batch too small to
        # share a pass never tries them, and says nothing.
        if through and q.shape[0] >= _shared_batch_queries() and \
                4 * sum(int(np.count_nonzero(a[7] == np.inf)) for a in answers) \
                < 3 * len(answers) * q.shape[0]:
            self._past_the_bounds = BATCHES_PAST_THE_BOUNDS
        complete = [asked[s] >= min(k1, rows[s]) for s in shares]
        ids, dists, certified, held = certified_nearest(answers, k1, m, k, complete)
        # Where the counts cannot show that every shard held all its candidates (they
        # lie mostly in one shard), the shards answer again from all k1 of theirs.
        again = np.flatnonzero(~held)
        self.answer_retries += len(again)
        if len(again):
            answers = self._call(Call.ANSWERS, {s: (q[again], k1, m, a, through)
                                                for s, a in shares.items()}, deadline)
            ids[again], dists[again], certified[again], _ = certified_nearest(answers, k1, m, k)
        # Where a shard's answer reaches past the whole database's k1 candidates, or a
        # count cannot show that it does not, the candidates decide.
        redo = np.flatnonzero(~certified)
        self.candidate_rounds += len(redo)
        if len(redo):
            ids[redo], dists[redo] = self._two_rounds(q[redo], shares, k1, m, k, deadline)
        return ids, dists

    def _two_rounds(self, q, shares, k1, m, k, deadline):
        first = self._call(Call.STAGE_ONE, {s: (q, k1, a) for s, a in shares.items()}, deadline)
        counts = cut_counts([bounds for _, bounds in first], k1)
        second = self._call(Call.STAGE_TWO, {s: (token, c, m) for s, (token, _), c
                                             in zip(shares, first, counts, strict=True)}, deadline)
        return merge_nearest(second, m, k)

    def _one_round(self, q, shares, k1, m, k, deadline):
        answers = self._call(Call.ONE_ROUND, {s: (q, k1, m, a) for s, a in shares.items()},
                             deadline)
        counts = cut_counts([a[0] for a in answers], k1)
        return merge_records([a[1:] for a in answers], counts, m, k)

    def _within(self, q, shares, radii, keep, deadline):
        # One row past what is kept: a shard cut short then shows where the cut falls.
        ask = None if keep is None else min(keep + 1, _INT64_MAX)
        answers = self._call(Call.WITHIN, {s: (q, radii, ask, a) for s, a in shares.items()},
                             deadline)
        ranges = self._ranges()
        return merge_ranges(answers, [ranges[s][0] for s in shares], q.shape[0], keep)

    def _ranges(self) -> list[tuple[int, int]]:
        raise NotImplementedError

    def _call(self, method: str, args: dict[int, tuple], deadline) -> list:
        raise NotImplementedError

    def _run(self, protocol, *args):
        raise NotImplementedError
