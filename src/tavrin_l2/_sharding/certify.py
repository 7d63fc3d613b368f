"""The answers protocol's merge: the shards' answers, and the proof that they are one index's.

docs/distributed.md derives every step; the functions here name the step they take.
"""

from __future__ import annotations

import numpy as np

from tavrin_l2.formats import INT32_MAX

from .merge import EMPTY_KEY, best_pairs, orderable_keys
from .messages import ShardAnswer

_INT64_MAX = 2**63 - 1


def certified_nearest(answers: list[ShardAnswer], k1: int, m: int, k: int,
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
    ids = np.concatenate([a.rows for a in answers], axis=1)
    (out_ids, out_dists), cols = best_pairs(
        ids, np.concatenate([a.distances for a in answers], axis=1), m, k)
    chosen = np.take_along_axis(np.concatenate([a.bounds for a in answers], axis=1), cols, axis=1)
    # A NaN bound makes tau NaN, and no point then counts: the query is not certified.
    tau = np.where(out_ids[:, :cols.shape[1]] >= 0, chosen, -np.inf).max(axis=1, initial=-np.inf)
    held = np.ones(ids.shape[0], dtype=bool)
    for answer, whole in zip(answers, complete or [True] * len(answers), strict=True):
        # A NaN or -inf floor holds no point below it: the query is not certified. A
        # floor of +inf says the shard's answer is the nearest of all its rows.
        if not whole:
            everything = answer.floors == np.inf
            held &= everything | (_rows_below(answers, answer.floors[:, None])[:, 0] >= k1)
    certified = held & (_rows_at_most(answers, tau[:, None])[:, 0] <= k1)
    for q in np.flatnonzero(held & ~certified):
        picked = _classified_nearest(answers, q, k1, m)
        if picked is not None:
            out_ids[q], out_dists[q] = -1, np.inf
            out_ids[q, :len(picked)] = [row for _, row, _ in picked]
            out_dists[q, :len(picked)] = [dist for _, _, dist in picked]
            certified[q] = True
    return out_ids, out_dists, certified, held


def _rows_at_most(answers: list[ShardAnswer], values: np.ndarray, q=slice(None)) -> np.ndarray:
    """For values (queries, v) and the answers' queries q, no more rows of the whole
    database have a bound at most a value: each shard's least count of a count point
    at or above it, added up (int64)."""
    total = np.zeros(values.shape, dtype=np.int64)
    for a in answers:
        holds = values[..., None] <= a.point_bounds[q][:, None, :]
        total += np.where(holds, a.point_counts[q][:, None, :], INT32_MAX).min(
            axis=2, initial=INT32_MAX)
    return total


def _rows_below(answers: list[ShardAnswer], values: np.ndarray, q=slice(None)) -> np.ndarray:
    """For values (queries, v) and the answers' queries q, at least this many rows of
    the whole database have a bound below a value: each shard's largest count of a
    lower point at or below it, added up (int64)."""
    total = np.zeros(values.shape, dtype=np.int64)
    for a in answers:
        holds = a.lower_bounds[q][:, None, :] <= values[..., None]
        total += np.where(holds, a.lower_counts[q][:, None, :], 0).max(axis=2, initial=0)
    return total


def _classified_nearest(answers: list[ShardAnswer], q: int, k1: int, m: int) -> list | None:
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
    horizon = (np.uint64(EMPTY_KEY), _INT64_MAX)
    for answer in answers:
        ids, dists, bounds = answer.rows[q], answer.distances[q], answer.bounds[q]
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
