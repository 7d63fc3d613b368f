"""Groups of identical rows by hashing (equal_rows.py), against a brute-force comparison
of every pair, with hashes strong and weak: collisions must cost time, never a group."""

from __future__ import annotations

import numpy as np
import pytest

from tavrin_l2 import equal_rows


def brute_pairs(rows) -> set[tuple[int, int]]:
    b = rows.tobytes()
    w = rows.shape[1]
    return {(i, j) for i in range(len(rows)) for j in range(i + 1, len(rows))
            if b[i * w:(i + 1) * w] == b[j * w:(j + 1) * w]}


def many_groups(n=400, dim=13, distinct=60, seed=8) -> np.ndarray:
    """Rows drawn with repeats from a few distinct ones that differ in one byte at most
    (so a hash of part of the row collides), plus rows seen once."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, (1, dim), dtype=np.uint8)
    distinct_rows = np.repeat(base, distinct, axis=0)
    distinct_rows[np.arange(distinct), rng.integers(0, dim, distinct)] = rng.integers(0, 256, distinct)
    rows = distinct_rows[rng.integers(0, distinct, n)]
    rows[::7] = rng.integers(0, 256, (len(rows[::7]), dim), dtype=np.uint8)  # most of these once only
    return rows


HASHES = {
    "row_hashes": equal_rows.row_hashes,
    "first byte": lambda rows: rows[:, 0].astype(np.int64),
    "last byte": lambda rows: rows[:, -1].astype(np.int64),
    "constant": lambda rows: np.zeros(len(rows), np.int64),
}


@pytest.mark.parametrize("hash_name", HASHES)
@pytest.mark.parametrize("dim", [1, 8, 13, 128])
def test_groups_are_exactly_the_equal_rows(hash_name, dim):
    rows = many_groups(dim=dim)
    members, ends = equal_rows.equal_row_groups(rows, HASHES[hash_name])
    pairs = {(int(members[i]), int(j)) for i in range(len(members)) for j in members[i + 1:ends[i]]}
    want = brute_pairs(rows)
    assert len(want) > 500 and pairs == want
    # Within a group the rows ascend, so each row's later members are its partners j > i.
    assert all(np.all(np.diff(members[i:ends[i]]) > 0) for i in range(len(members)))


@pytest.mark.parametrize("block_rows", [1, 7, 1 << 16])
def test_pair_blocks_list_each_rows_larger_partners_in_order(block_rows):
    rows = many_groups(n=120, dim=5, distinct=9)
    members, ends = equal_rows.equal_row_groups(rows)
    got, row = set(), 0
    for lims, ids, dists in equal_rows.pair_blocks(len(rows), members, ends, block_rows=block_rows):
        assert lims[0] == 0 and lims[-1] == len(ids) and ids.dtype == np.int32
        assert dists.dtype == np.float32 and not dists.any() and not np.signbit(dists).any()
        for i in range(len(lims) - 1):
            partners = ids[lims[i]:lims[i + 1]].tolist()
            assert partners == sorted(partners) and all(j > row for j in partners)
            got |= {(row, j) for j in partners}
            row += 1
    assert row == len(rows) and got == brute_pairs(rows)


def test_rows_that_differ_only_past_the_last_whole_word_are_told_apart():
    # A width that is no multiple of 8 is padded with zeros: the padding must not hide the tail.
    rows = np.zeros((3, 9), np.uint8)
    rows[1, 8] = 1
    rows[2, 8] = 1
    members, ends = equal_rows.equal_row_groups(rows)
    assert members.tolist() == [1, 2] and ends.tolist() == [2, 2]


@pytest.mark.parametrize("rows", [np.zeros((0, 4), np.uint8), np.zeros((1, 4), np.uint8),
                                  np.arange(12, dtype=np.uint8).reshape(3, 4)])
def test_no_equal_rows_no_groups(rows):
    members, ends = equal_rows.equal_row_groups(rows)
    assert len(members) == len(ends) == 0
    blocks = list(equal_rows.pair_blocks(len(rows), members, ends))
    assert sum(len(lims) - 1 for lims, _, _ in blocks) == len(rows)


def test_the_hash_reads_every_byte():
    rng = np.random.default_rng(2)
    rows = rng.integers(0, 256, (1, 37), dtype=np.uint8).repeat(38, axis=0)
    rows[np.arange(1, 38), np.arange(37)] ^= 1  # row i + 1 differs from row 0 in byte i only
    assert len(set(equal_rows.row_hashes(rows).tolist())) == 38
