"""Groups of identical rows by hashing: ``tavrin-l2 duplicates --radius 0``.

Two uint8 rows are at squared distance 0 exactly when they are equal byte for byte,
and any two other rows lie at least 1 apart. So the pairs within radius 0 need no
index and no distances: rows with equal hashes are candidates, and a byte-for-byte
comparison of the candidates splits off any rows whose hashes merely collided. The
work is one pass over the rows plus a sort of n hashes, where the range search
compares every row with every other the bound stage cannot skip.

The pairs come out as the range search gives them: row i's partners j > i in
ascending order, each at distance 0.0, so the file written from them is the same,
byte for byte.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator

import numpy as np

_HASH_BLOCK_ROWS = 1 << 16  # rows hashed at a time: bounded memory on a mapped file
_MULTIPLIER = np.uint64(0x9E3779B97F4A7C15)  # odd, with its bits spread: 2**64 / golden ratio


def row_hashes(rows: np.ndarray) -> np.ndarray:
    """A 64-bit hash of each row's bytes (uint64, one per row).

    Each 8-byte word of a row is folded in by xor, a multiply by an odd constant and
    a shift that brings the high bits down; a row that is not a whole number of words
    is padded with zeros, the same for every row.
    """
    n, dim = rows.shape
    words = -(-dim // 8)
    out = np.empty(n, dtype=np.uint64)
    padded = np.zeros((min(n, _HASH_BLOCK_ROWS), words * 8), dtype=np.uint8)
    for lo in range(0, n, _HASH_BLOCK_ROWS):
        block = rows[lo:lo + _HASH_BLOCK_ROWS]
        m = len(block)
        padded[:m, :dim] = block
        w = padded[:m].view("<u8")
        h = np.full(m, np.uint64(dim), dtype=np.uint64)
        for c in range(words):
            h ^= w[:, c]
            h *= _MULTIPLIER
            h ^= h >> np.uint64(29)
        out[lo:lo + m] = h
    return out


def equal_row_groups(rows: np.ndarray,
                     hash_rows: Callable[[np.ndarray], np.ndarray] = row_hashes) -> tuple[np.ndarray, np.ndarray]:
    """``(members, ends)``: every row that has an equal row (int64 row numbers), group
    after group and ascending within a group, and for each member the position just
    past its group's last member, so its equal rows of larger number are
    ``members[i + 1 : ends[i]]``.

    ``hash_rows`` maps rows to one integer each. Equal rows get equal values; rows
    with equal values are compared byte for byte, so a weak hash costs time, never a
    wrong group.
    """
    hashes = np.asarray(hash_rows(rows))
    order = np.argsort(hashes, kind="stable")
    sorted_hashes = hashes[order]
    same_as_next = sorted_hashes[1:] == sorted_hashes[:-1]
    shared = np.zeros(len(order), dtype=bool)
    shared[1:] |= same_as_next
    shared[:-1] |= same_as_next
    ids = np.sort(order[shared]).astype(np.int64)
    # The byte comparison: each row one opaque item, so equality is the bytes' equality.
    items = np.ascontiguousarray(rows[ids]).view(np.dtype((np.void, rows.shape[1]))).ravel()
    _, group, sizes = np.unique(items, return_inverse=True, return_counts=True)
    keep = sizes[group] > 1  # rows whose hash only collided
    ids, group = ids[keep], group[keep]
    by_group = np.argsort(group, kind="stable")  # stable: ascending rows within a group
    members, group = ids[by_group], group[by_group]
    starts = np.flatnonzero(np.r_[True, group[1:] != group[:-1]]) if len(group) else np.empty(0, np.int64)
    sizes = np.diff(np.r_[starts, len(members)])
    return members, np.repeat(starts + sizes, sizes).astype(np.int64)


def pair_counts(n: int, members: np.ndarray, ends: np.ndarray) -> np.ndarray:
    """Per row of ``n``, its partners with a larger row number (int64)."""
    counts = np.zeros(n, dtype=np.int64)
    counts[members] = ends - np.arange(len(members)) - 1
    return counts


def pair_blocks(n: int, members: np.ndarray, ends: np.ndarray,
                block_rows: int = 1 << 16) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """The range answers of rows 0..n in blocks of ``block_rows``: ``(lims, ids, dists)``
    per block, row i's entry holding its partners j > i in ascending order at 0.0."""
    counts = pair_counts(n, members, ends)
    position = np.full(n, -1, dtype=np.int64)
    position[members] = np.arange(len(members))
    for lo in range(0, n, block_rows):
        hi = min(n, lo + block_rows)
        c = counts[lo:hi]
        lims = np.concatenate(([0], np.cumsum(c)))
        owners = np.flatnonzero(c) + lo
        # A row's partners follow it in its group: members[position + 1 : end].
        first = position[owners] + 1
        lengths = counts[owners]
        at = np.repeat(first - np.concatenate(([0], np.cumsum(lengths)[:-1])), lengths) + np.arange(lims[-1])
        ids = members[at].astype(np.int32)
        yield lims, ids, np.zeros(len(ids), dtype=np.float32)
