"""The client's side of every search over shards, whatever carries the calls to them.

It checks a search's arguments once (``intake``), asks the shards by protocol
(``messages.Call``), and merges their answers into one index's (``merge``,
``certify``). ``tavrin_l2.distributed`` carries the calls to Dask actors; the tests
call shards in this process.
"""

from __future__ import annotations

import copy
import math

import numpy as np

# The index's own batch size for a shared pass: a smaller batch never tries the bounds.
from _tavrin_l2 import Config, _report_range_cut, _shared_batch_queries

# The index's own k1 rule: the coordinator applies it, never a copy of it.
from _tavrin_l2 import _candidate_count as candidate_count
from tavrin_l2.formats import INT32_MAX

from .certify import certified_nearest
from .intake import allowed_rows, range_cap, range_radii, rows_that_fit, split_allowed
from .merge import cut_counts, merge_nearest, merge_nothing, merge_ranges, merge_records
from .messages import PROTOCOLS, Call, Pairs, Protocol, Ranges

#: A shard asked for its answer takes this many standard deviations of its count of
#: candidates above its share of the whole database's k1: a query whose candidates fall
#: evenly enough over the shards is then certified without each shard selecting all k1
#: of them, and a large k1 costs little more than its share.
SHARD_K1_SPREAD = 5.0

#: Batches the shards search without trying the bounds first, after one in which more
#: than a quarter of their answers missed that way: on data whose neighbours lie no
#: closer than most rows, the try costs a shard part of its pass on every batch.
BATCHES_PAST_THE_BOUNDS = 7

_BAD_QUERY = "query must be float32 of length dim"
_INT64_MAX = 2**63 - 1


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


def _empty(nq: int, k: int) -> Pairs:
    return Pairs(np.full((nq, k), -1, dtype=np.int64), np.full((nq, k), np.inf, dtype=np.float32))


class ShardedSearch:
    """The coordinator's side of every search, whatever carries the calls to the shards.

    A subclass sets ``_config``, ``_n``, ``_steps`` and ``protocol``, and provides
    ``_ranges()`` (every shard's (first, stop) global rows, in row order),
    ``_call(method, args, deadline)`` (the method of ``Shard`` called on every shard
    named in ``args``, answers in that order) and ``_run(protocol, *args)`` (which calls
    ``protocol(*args, deadline)``).

    The protocols take ``shares``: the shards to ask, each with its share of the
    allowed rows (``split_allowed``); a shard with no allowed row is not asked.
    """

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
        """A copy: changing it does not change the index."""
        return copy.copy(self._config)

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
            return tuple(_empty(q.shape[0], k))
        k1 = candidate_count(n, self._config.k1_fraction, self._config.k1_min)
        m = min(k, k1)
        if m <= 0:
            return tuple(_empty(q.shape[0], k))
        if not self._config.postfilter:
            found = self._run(self._lowest_bounds, q, shares, m, k)
        elif k1 >= n:
            # Every allowed row is a candidate: the answer is the exact one.
            found = self._run(self._nearest, q, shares, m, k)
        elif self._protocol == Protocol.ONE_ROUND:
            found = self._run(self._one_round, q, shares, k1, m, k)
        elif self._protocol == Protocol.TWO_ROUND:
            found = self._run(self._two_rounds, q, shares, k1, m, k)
        else:
            found = self._run(self._answers, q, shares, k1, m, k)
        return tuple(found)

    def search_exact_batch(self, queries, k: int | None = None, *, allowed=None
                           ) -> tuple[np.ndarray, np.ndarray]:
        """Exact search of every row of a (nq, dim) array, as ``TavrinL2.search_exact_batch``."""
        q, k = self._intake(queries, k)
        n, shares = self._shares(allowed)
        if q.shape[0] == 0 or k == 0 or n == 0:
            return tuple(_empty(q.shape[0], k))
        return tuple(self._run(self._nearest, q, shares, min(k, n), k))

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
            found = merge_nothing(q.shape[0])
        else:
            keep = rows_that_fit() if cap is None else cap
            found = self._run(self._within, q, shares, radii, keep)
            if found.incomplete_from >= 0:
                # As one index reports it: a UserWarning naming the caller's line, or
                # MemoryError past the memory cap.
                _report_range_cut("search_range_batch", found.incomplete_from, cap, keep)
        return found.lims, found.rows, found.distances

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

    def _lowest_bounds(self, q, shares, m, k, deadline) -> Pairs:
        answers = self._call(Call.SMALLEST_BOUNDS, {s: (q, m, a) for s, a in shares.items()},
                             deadline)
        return merge_nearest(answers, m, k)

    def _nearest(self, q, shares, m, k, deadline) -> Pairs:
        answers = self._call(Call.EXACT, {s: (q, m, a) for s, a in shares.items()}, deadline)
        return merge_nearest(answers, m, k)

    def _answers(self, q, shares, k1, m, k, deadline) -> Pairs:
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
                4 * sum(int(np.count_nonzero(a.floors == np.inf)) for a in answers) \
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
        return Pairs(ids, dists)

    def _two_rounds(self, q, shares, k1, m, k, deadline) -> Pairs:
        first = self._call(Call.STAGE_ONE, {s: (q, k1, a) for s, a in shares.items()}, deadline)
        counts = cut_counts([a.bounds for a in first], k1)
        second = self._call(Call.STAGE_TWO, {s: (a.token, c, m) for s, a, c
                                             in zip(shares, first, counts, strict=True)}, deadline)
        return merge_nearest(second, m, k)

    def _one_round(self, q, shares, k1, m, k, deadline) -> Pairs:
        answers = self._call(Call.ONE_ROUND, {s: (q, k1, m, a) for s, a in shares.items()},
                             deadline)
        counts = cut_counts([a.bounds for a in answers], k1)
        return merge_records(answers, counts, m, k)

    def _within(self, q, shares, radii, keep, deadline) -> Ranges:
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
