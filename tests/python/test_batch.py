"""Batch search: every row equals the single-query answer, with its distances."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import make_index, squared_distances_f32
from tavrin_l2 import datasets


class Built(NamedTuple):
    """An index and the database it was built from: the distances are checked against it."""

    index: t.TavrinL2
    db: np.ndarray


@pytest.fixture
def build():
    def make(db: np.ndarray, **fields) -> Built:
        index = make_index(dim=db.shape[1], **fields)
        index.build_numpy(db)
        return Built(index, db)

    return make


def single_rows(index, queries, exact: bool):
    search = index.search_exact if exact else index.search
    return [search(q).indices for q in queries]


def check_batch(built: Built, queries, k=None, postfilter=True):
    index = built.index
    k_eff = index.config().k if k is None else k
    for exact, method in ((False, index.search_batch), (True, index.search_exact_batch)):
        ids, dists = method(queries, k) if k is not None else method(queries)
        assert ids.dtype == np.int32 and dists.dtype == np.float32
        assert ids.shape == dists.shape == (len(queries), max(k_eff, 0))
        for i, want in enumerate(single_rows(index, np.asarray(queries, dtype=np.float32), exact)):
            got = ids[i]
            assert list(got[: len(want)]) == want, (exact, i)
            assert (got[len(want) :] == -1).all()
            assert np.isinf(dists[i, len(want) :]).all()
            if exact or postfilter:
                q = np.asarray(queries[i], dtype=np.float32)
                np.testing.assert_array_equal(dists[i, : len(want)], squared_distances_f32(built.db[want], q))
    return ids


@pytest.mark.parametrize(
    "fields, k",
    [
        ({}, None),
        ({"postfilter": False}, None),
        ({"k1_min": 10, "k1_fraction": 0.0}, 25),  # k above k1: padded
        ({}, 700),  # k above n: padded in the exact answer too
        ({}, 0),
    ],
)
def test_batch_rows_equal_single_queries(build, small_db, small_queries, fields, k):
    # An explicit k answers as an index configured with that k would.
    built = build(small_db, k=5 if k is None else k, **fields)
    queries = np.vstack([small_queries, small_db[:4].astype(np.float32)])  # byte-valued rows too
    check_batch(built, queries, k, postfilter=fields.get("postfilter", True))


def test_batch_on_synthetic_sift(build):
    built = build(datasets.synthetic_sift(20000, seed=3))
    queries = datasets.synthetic_queries(50, seed=4, base_seed=3)
    ids = check_batch(built, queries.astype(np.float64))  # converted like search
    assert ids.shape == (50, 10)


@pytest.mark.slow
def test_batch_on_sift_a(build, sift_a):
    base, queries, gt = sift_a
    built = build(base)
    ids, _ = built.index.search_exact_batch(queries)
    assert (ids == gt[:, :10]).all()
    check_batch(built, queries[:100])


@pytest.mark.parametrize("shape", [(16,), (3, 15), (2, 3, 16)])
def test_batch_refuses_wrong_shapes(small_index, shape):
    for method in (small_index.search_batch, small_index.search_exact_batch):
        with pytest.raises(RuntimeError, match="query must be float32 of length dim"):
            method(np.zeros(shape, dtype=np.float32))


def test_batch_refuses_non_int_k(small_index):
    with pytest.raises(TypeError):
        small_index.search_batch(np.zeros((1, 16), dtype=np.float32), 2.5)


def test_unbuilt_batch_is_all_padding(new_index):
    ids, dists = new_index(dim=4).search_exact_batch(np.zeros((3, 4)), 2)
    assert (ids == -1).all() and np.isinf(dists).all()


def test_batch_answers_larger_than_memory_raise_memory_error(small_index):
    with pytest.raises(MemoryError):
        small_index.search_exact_batch(np.zeros((4096, 16), dtype=np.float32), 2**31 - 1)
