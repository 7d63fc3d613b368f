"""The calls a coordinator sends to its shards, and the answers that come back.

Every answer is a NamedTuple: it travels as a tuple (pickled whole when small, see
``tavrin_l2.distributed``) and is read by name. Rows are the whole database's (int64),
but for ``Ranges`` from a shard: a range answer may be long, and its rows travel as
the shard's own (int32), which the coordinator offsets.
"""

from __future__ import annotations

from enum import StrEnum
from typing import NamedTuple

import numpy as np


class Protocol(StrEnum):
    """How the bounded search asks its shards; the first is the default
    (docs/distributed.md has the proofs and the measurements behind the choice)."""

    ANSWERS = "answers"
    TWO_ROUND = "two-round"
    ONE_ROUND = "one-round"


PROTOCOLS = tuple(Protocol)


class Call(StrEnum):
    """What a coordinator asks of a shard: the name of the ``Shard`` method that answers,
    with its arguments and its answer. ``allowed`` is the shard's own share of the
    allowed rows (a mask or ids of its rows; None for all of them).
    """

    SMALLEST_BOUNDS = "smallest_bounds"  # (queries, m, allowed) -> Pairs of bounds
    ANSWERS = "answers"  # (queries, k1, m, allowed, through_bounds) -> ShardAnswer
    STAGE_ONE = "stage_one"  # (queries, k1, allowed) -> StageOne
    STAGE_TWO = "stage_two"  # (token, counts, k) -> Pairs of distances
    ONE_ROUND = "one_round"  # (queries, k1, k, allowed) -> OneRound
    EXACT = "exact"  # (queries, k, allowed) -> Pairs of distances
    WITHIN = "within"  # (queries, radii, cap, allowed) -> Ranges, the shard's own rows


class Pairs(NamedTuple):
    """The best (value, row) pairs of every query, in pair order: (nq, width) arrays,
    row -1 and value +inf in an empty slot. The values are exact distances, or lower
    bounds where the call says so."""

    rows: np.ndarray
    values: np.ndarray


class StageOne(NamedTuple):
    """Round one of two-round: the bounds of the shard's min(k1, rows) best candidates
    per query, in pair order; the rows stay on the shard under ``token``."""

    token: str
    bounds: np.ndarray


class OneRound(NamedTuple):
    """Both rounds at once: the bounds of the shard's min(k1, rows) best candidates, and
    the records of their re-rank. Query q's records, at offsets[q] to offsets[q + 1],
    are the candidates that rank among the k nearest of those before them in bound
    order: their position in the bound list, global row and exact distance."""

    bounds: np.ndarray
    offsets: np.ndarray
    positions: np.ndarray
    rows: np.ndarray
    distances: np.ndarray


class ShardAnswer(NamedTuple):
    """A shard's answer to a bounded search, with what certifies it
    (``TavrinL2.answers_batch``, in its order; docs/distributed.md has the proof).

    Per query: the m nearest rows of a set L' holding the shard's candidates, with
    their distances and lower bounds, (nq, m); count points (every row of the shard
    whose bound is at most ``point_bounds[q, c]`` is among ``point_counts[q, c]``
    rows; unused: NaN and 2**31 - 1); lower points (at least ``lower_counts[q, c]``
    rows have a bound below ``lower_bounds[q, c]``; unused: NaN and 0); and the floor
    (every row outside L' has a bound of at least ``floors[q]``; +inf: L' is every row).
    """

    rows: np.ndarray
    distances: np.ndarray
    bounds: np.ndarray
    point_bounds: np.ndarray
    point_counts: np.ndarray
    lower_bounds: np.ndarray
    lower_counts: np.ndarray
    floors: np.ndarray


class Ranges(NamedTuple):
    """Every row within each query's radius, in the compressed-row layout: query q's
    rows are ``rows[lims[q]:lims[q + 1]]``, in pair order, with their distances.
    ``incomplete_from`` is the first query a cap cut short, or -1."""

    lims: np.ndarray
    rows: np.ndarray
    distances: np.ndarray
    incomplete_from: int = -1
