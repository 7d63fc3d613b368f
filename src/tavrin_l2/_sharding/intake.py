"""A search's arguments, checked once on the client so that a bad one fails before any
shard is asked, and each shard's share of the allowed rows.

The checks are the index's own, exported by the extension: a sharded index refuses
what one index refuses, in its words, and no message has a second copy here.
"""

from __future__ import annotations

import operator

import numpy as np

from _tavrin_l2 import _allowed_mask, _check_max_results, _range_radii, _rows_that_fit

_INT64_MAX = 2**63 - 1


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
