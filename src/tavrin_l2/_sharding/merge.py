"""(value, row) pairs of many parts merged in the order one index uses.

Value first (as the native pair order maps floats: -0 equals 0, every NaN last), then
the smaller global row. Each part's own lists are already in that order; the merges
here give, bit for bit, what one index over all the parts' rows answers. The sharded
index merges its shards' answers with them, and the ground truth its parts'.
"""

from __future__ import annotations

import numpy as np

# The index's own pair order: the merges apply it, never a copy of it.
from _tavrin_l2 import _orderable_keys as orderable_keys

from .messages import OneRound, Pairs, Ranges

# Past every float key: marks an empty slot in a merge.
EMPTY_KEY = np.uint64(2**32)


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


def merge_nearest(parts: list[Pairs], m: int, k: int) -> Pairs:
    """The m best (value, global row) pairs of every query over all parts.

    Each part is (nq, width) arrays with row -1 for an empty slot. Returns (nq, k)
    int64 rows and float32 values, padded with -1 and +inf past m.
    """
    rows = np.concatenate([p.rows for p in parts], axis=1)
    values = np.concatenate([p.values for p in parts], axis=1)
    best, _ = best_pairs(rows, values, m, k)
    return best


def best_pairs(rows: np.ndarray, values: np.ndarray, m: int, k: int
               ) -> tuple[Pairs, np.ndarray]:
    """merge_nearest's answer from the parts side by side, and the columns it took."""
    nq = rows.shape[0]
    keys = np.where(rows >= 0, orderable_keys(values).astype(np.uint64), EMPTY_KEY)
    cols = np.lexsort((rows, keys), axis=1)[:, :max(0, min(m, k, rows.shape[1]))]
    out_rows = np.full((nq, k), -1, dtype=np.int64)
    out_values = np.full((nq, k), np.inf, dtype=np.float32)
    out_rows[:, :cols.shape[1]] = np.take_along_axis(rows, cols, axis=1)
    out_values[:, :cols.shape[1]] = np.take_along_axis(values, cols, axis=1)
    return Pairs(out_rows, out_values), cols


def merge_records(answers: list[OneRound], counts: list[np.ndarray], m: int, k: int) -> Pairs:
    """The m nearest of the whole k1 set from every shard's one-round records.

    ``counts[s]`` is shard s's share of the k1 set per query: a record counts when its
    position in the shard's bound list is below that share.
    """
    nq = counts[0].shape[0]
    q_all, ids_all, d_all = [], [], []
    for answer, share in zip(answers, counts, strict=True):
        query = np.repeat(np.arange(nq), np.diff(answer.offsets))
        keep = answer.positions < share[query]
        q_all.append(query[keep])
        ids_all.append(answer.rows[keep])
        d_all.append(answer.distances[keep])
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
    return Pairs(out_ids, out_dists)


def merge_ranges(answers: list[Ranges], starts: list[int], nq: int, cap: int | None) -> Ranges:
    """Every part's range answers as one index's, and the first query left incomplete.

    ``answers[s]`` holds part s's rows counted from its first global row
    ``starts[s]``, each query's rows in pair order. Rows go query after query, each
    query's in pair order, and the first ``cap`` are kept (None: all). A shard asked
    for at most cap + 1 rows holds the first cap + 1 of its own in that order, and
    each of the whole database's first cap + 1 rows is among its own shard's first
    cap + 1, so the merged cut is the whole index's. Returns global rows (int64), and
    in ``incomplete_from`` the query of the first row left out, or -1.
    """
    query = np.concatenate([np.repeat(np.arange(nq), np.diff(a.lims)) for a in answers])
    ids = np.concatenate([a.rows.astype(np.int64) + start
                          for a, start in zip(answers, starts, strict=True)])
    dists = np.concatenate([a.distances for a in answers]).astype(np.float32, copy=False)
    order = np.lexsort((ids, orderable_keys(dists), query))
    query, ids, dists = query[order], ids[order], dists[order]
    incomplete = -1
    if cap is not None and len(ids) > cap:
        incomplete = int(query[cap])
        query, ids, dists = query[:cap], ids[:cap], dists[:cap]
    lims = np.zeros(nq + 1, dtype=np.int64)
    np.cumsum(np.bincount(query, minlength=nq), out=lims[1:])
    return Ranges(lims, ids, dists, incomplete)


def merge_nothing(nq: int) -> Ranges:
    """A range answer with no row for any query."""
    return Ranges(np.zeros(nq + 1, dtype=np.int64), np.zeros(0, dtype=np.int64),
                  np.zeros(0, np.float32))
