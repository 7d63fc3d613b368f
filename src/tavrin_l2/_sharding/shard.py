"""One shard: an index over a contiguous range of the database's rows, answering the calls.

A shard is built with the quantisation steps of the whole database. Its basis depends
only on the config (dim, stage1_dim, seed), so every lower bound and every exact
distance of a row is bit for bit the one an index over the whole database computes.
Its global rows are its local rows plus its first row, so its own lists are already
in global order.
"""

from __future__ import annotations

import threading
import uuid
import zlib
from collections import OrderedDict
from dataclasses import dataclass, replace

import numpy as np

from _tavrin_l2 import Config, TavrinL2

from .messages import OneRound, Pairs, Ranges, ShardAnswer, StageOne
from .sources import ChunkRows, FileRows

#: Rows at the start of the database that fix the quantisation steps.
SAMPLE_ROWS = 100_000


def quantisation_steps(config: Config, first_rows: np.ndarray) -> np.ndarray:
    """The steps a build over a database starting with ``first_rows`` fixes.

    Only the first SAMPLE_ROWS rows count, so an index over them alone fixes the same
    steps as one over the whole database.
    """
    index = TavrinL2(config)
    index.build_numpy(first_rows[:SAMPLE_ROWS])
    return index.steps()


@dataclass(frozen=True)
class ShardRecipe:
    """Everything a worker needs to build a shard, and nothing of its rows."""

    number: int
    start: int  # first global row
    stop: int
    source: FileRows | ChunkRows
    config: Config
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
        if rows.shape != (recipe.stop - recipe.start, recipe.config.dim):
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
        self._index = TavrinL2(recipe.config)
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

    def smallest_bounds(self, queries: np.ndarray, m: int, allowed=None) -> Pairs:
        """The min(m, rows) smallest (bound, row) pairs of every query, in pair order."""
        bounds, ids = self._index.smallest_bounds_batch(queries, m, allowed=allowed)
        return Pairs(self._global(ids), bounds)

    def answers(self, queries: np.ndarray, k1: int, m: int, allowed=None,
                through_bounds: bool = True) -> ShardAnswer:
        """The m nearest of a set of rows holding the shard's min(k1, rows) candidates,
        with what certifies them (``ShardAnswer``). With through_bounds, close
        neighbours are first sought through the bounds.
        """
        answer = ShardAnswer._make(self._index.answers_batch(
            queries, k1, m, allowed=allowed, through_bounds=through_bounds))
        return answer._replace(rows=self._global(answer.rows))

    def stage_one(self, queries: np.ndarray, k1: int, allowed=None) -> StageOne:
        """Bounds of the shard's min(k1, rows) best candidates; the rows wait for stage two."""
        bounds, ids = self._index.smallest_bounds_batch(queries, k1, allowed=allowed)
        token = uuid.uuid4().hex
        with self._lock:
            self._pending[token] = (queries, ids)
            while len(self._pending) > self.PENDING_BATCHES:
                self._pending.popitem(last=False)
        return StageOne(token, bounds)

    def stage_two(self, token: str, counts: np.ndarray, k: int) -> Pairs:
        """The k nearest of the first counts[q] candidates of every query of a stage one."""
        with self._lock:
            pending = self._pending.pop(token, None)
        if pending is None:
            raise StageOneGone(f"{self.recipe.describe()}: no stage one for batch {token}")
        queries, ids = pending
        out_ids, dists = self._index.rerank_batch(queries, ids, counts, k)
        return Pairs(self._global(out_ids), dists)

    def one_round(self, queries: np.ndarray, k1: int, k: int, allowed=None) -> OneRound:
        """Both stages at once: bounds of the min(k1, rows) candidates, and the records.

        The records are the candidates that rank among the k nearest of the candidates
        before them; whatever share of the list the whole database's k1 set takes,
        its k nearest are among them.
        """
        bounds, offsets, positions, ids, dists = self._index.rerank_all_batch(
            queries, k1, k, allowed=allowed)
        return OneRound(bounds, offsets, positions, ids.astype(np.int64) + self.offset, dists)

    def exact(self, queries: np.ndarray, k: int, allowed=None) -> Pairs:
        ids, dists = self._index.search_exact_batch(queries, k, allowed=allowed)
        return Pairs(self._global(ids), dists)

    def within(self, queries: np.ndarray, radii: np.ndarray, cap: int | None, allowed=None
               ) -> Ranges:
        """Every row within each query's radius, query after query, at most ``cap`` rows.

        The coordinator asks for one row past what it keeps, so a shard cut short
        shows as a longer answer, and the cut is the coordinator's to report. The rows
        are the shard's own: the coordinator adds the first row.
        """
        return Ranges(*self._index._search_range_batch_with_cut(
            queries, radii, allowed=allowed, max_results=cap))

    def _global(self, ids: np.ndarray) -> np.ndarray:
        out = ids.astype(np.int64)
        out[ids >= 0] += self.offset
        return out
