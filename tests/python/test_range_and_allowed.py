"""Range search and searches restricted to allowed rows, against oracles computed
apart from them.

A range answer must equal a brute force in numpy: exact integer distances for
byte-valued queries, the core's in-order float32 sum for the others. A search with
`allowed` must equal the same search on an index built over just the allowed rows
with the first index's steps, its ids mapped back. Both hold with the filters on
and off.
"""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import clustered, make_index, squared_distances_f32

DIM = 24


def built(db: np.ndarray, **fields) -> t.TavrinL2:
    index = make_index(dim=db.shape[1], stage1_dim=8, k=7, k1_min=20, **fields)
    index.build_numpy(db)
    return index


def database(kind: str, n: int = 3000) -> np.ndarray:
    rng = np.random.default_rng(11)
    if kind == "uniform":
        return rng.integers(0, 256, (n, DIM), dtype=np.uint8)
    if kind == "clustered":
        return clustered(rng, n, DIM, centres=6, spread=2)
    if kind == "duplicates":
        return np.repeat(rng.integers(0, 256, (n // 10, DIM), dtype=np.uint8), 10, axis=0)
    if kind == "one unit apart":
        rows = np.tile(rng.integers(100, 150, (1, DIM), dtype=np.uint8), (n, 1))
        rows[np.arange(n), rng.integers(0, DIM, n)] += rng.integers(0, 3, n).astype(np.uint8)
        return rows
    raise AssertionError(kind)


def queries_for(db: np.ndarray) -> np.ndarray:
    rng = np.random.default_rng(5)
    rows = db[rng.integers(0, len(db), 4)].astype(np.float32)
    return np.concatenate([rows, rows + rng.uniform(-0.4, 0.4, rows.shape).astype(np.float32)])


def true_distances(db: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Exact for byte-valued queries (integer sums), the core's float model otherwise."""
    if np.all(q == np.rint(q)) and q.min() >= 0 and q.max() <= 255:
        return ((db.astype(np.int64) - q.astype(np.int64)) ** 2).sum(axis=1).astype(np.float32)
    return squared_distances_f32(db, q)


def brute_range(db: np.ndarray, q: np.ndarray, radius: float, rows=None):
    rows = np.arange(len(db)) if rows is None else rows
    d = true_distances(db[rows], q)
    keep = d <= np.float32(radius)
    order = np.lexsort((rows[keep], d[keep]))
    return rows[keep][order].astype(np.int32), d[keep][order]


# --- range search ------------------------------------------------------------------


@pytest.mark.parametrize("filters", [True, False])
@pytest.mark.parametrize("kind", ["uniform", "clustered", "duplicates", "one unit apart"])
def test_range_equals_brute_force(kind, filters):
    db = database(kind)
    index = built(db)
    queries = queries_for(db)
    for q in queries:
        d = np.sort(true_distances(db, q))
        # Exactly at a row's distance (that row must be in), between, and the edges.
        for radius in (d[0], d[9], d[200], np.nextafter(d[9], np.float32(0)), 0.0, np.inf):
            ids, dists = index.search_range(q, radius, _filters=filters)
            want_ids, want_d = brute_range(db, q, radius)
            np.testing.assert_array_equal(ids, want_ids)
            assert dists.tobytes() == want_d.tobytes()
    lims, ids, dists = index.search_range_batch(queries, float(np.median(d)), _filters=filters)
    for i, q in enumerate(queries):
        want_ids, _ = brute_range(db, q, float(np.median(d)))
        np.testing.assert_array_equal(ids[lims[i] : lims[i + 1]], want_ids)


@pytest.mark.parametrize("byte_query", [True, False])
def test_range_reads_only_the_rows_its_bounds_allow(byte_query):
    # Many tight clusters: at a row's 10th distance the bounds rule out every other
    # cluster, so the search reads a few rows, and answers as the brute force does.
    db = clustered(3, 40_000, DIM, centres=2000, spread=2)
    index = built(db)
    rng = np.random.default_rng(8)
    for q in db[rng.integers(0, len(db), 5)].astype(np.float32):
        if not byte_query:
            q = q + np.float32(0.3)
        radius = float(np.sort(true_distances(db, q))[9])
        stats = {}
        ids, dists = index.search_range(q, radius, _stats=stats)
        assert 0 < stats["walked"] < len(db) // 16
        want_ids, want_d = brute_range(db, q, radius)
        np.testing.assert_array_equal(ids, want_ids)
        assert dists.tobytes() == want_d.tobytes()


def test_range_with_saturated_codes():
    # Steps far too small for the rows: every code saturates, and no bound holds.
    db = database("uniform", 800)
    index = make_index(dim=DIM, stage1_dim=8)
    index.build_with_steps(db, np.full(8, 1e-3, dtype=np.float32))
    for q in queries_for(db):
        radius = float(np.sort(true_distances(db, q))[30])
        np.testing.assert_array_equal(index.search_range(q, radius)[0], brute_range(db, q, radius)[0])


def test_range_batch_radius_per_query_and_cap():
    db = database("clustered")
    index = built(db)
    queries = queries_for(db)
    radii = np.array([np.sort(true_distances(db, q))[5 * i] for i, q in enumerate(queries)], np.float32)
    lims, ids, dists = index.search_range_batch(queries, radii)
    counts = np.diff(lims)
    for i, q in enumerate(queries):
        np.testing.assert_array_equal(ids[lims[i] : lims[i + 1]], brute_range(db, q, radii[i])[0])
    cap = int(counts[0] + counts[1] // 2) if counts[1] > 1 else int(counts[0])
    with pytest.warns(UserWarning, match="answers from query 1 on are incomplete"):
        lims_c, ids_c, _ = index.search_range_batch(queries, radii, max_results=cap)
    assert len(ids_c) == cap and lims_c[-1] == cap
    np.testing.assert_array_equal(ids_c, ids[:cap])  # the nearest rows of the query it cut
    assert all(lims_c[i + 1] == lims_c[i] for i in range(2, len(queries)))


@pytest.mark.parametrize("cap, incomplete_from", [
    ("none", -1), ("inside query 1", 1), ("zero", 0), ("every row", -1)])
def test_the_cut_comes_back_as_data_where_the_public_method_warns(cap, incomplete_from):
    # The package's own callers that split a block on a cut read it from the answer;
    # the public method's rows are the same, and its warning names the same query.
    db = database("clustered")
    index = built(db)
    queries = queries_for(db)
    radii = np.array([np.sort(true_distances(db, q))[5 * i] for i, q in enumerate(queries)], np.float32)
    lims = index.search_range_batch(queries, radii)[0]
    max_results = {"none": None, "inside query 1": int(lims[1] + (lims[2] - lims[1]) // 2),
                   "zero": 0, "every row": int(lims[-1])}[cap]
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        want = index.search_range_batch(queries, radii, max_results=max_results)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the data path says nothing
        *got, got_from = index._search_range_batch_with_cut(queries, radii, max_results=max_results)
    assert got_from == incomplete_from
    for g, w in zip(got, want, strict=True):
        assert g.dtype == w.dtype and g.tobytes() == w.tobytes()
    assert [str(w.message) for w in said] == (
        [] if incomplete_from < 0 else
        [f"search_range_batch kept max_results={max_results} rows: the answers from query "
         f"{incomplete_from} on are incomplete"])


# --- allowed rows ------------------------------------------------------------------


def oracle(index: t.TavrinL2, db: np.ndarray, rows: np.ndarray) -> t.TavrinL2:
    sub = make_index(**{f: getattr(index.config(), f) for f in ("dim", "stage1_dim", "k", "k1_fraction",
                                                                 "k1_min", "postfilter", "seed")})
    sub.build_with_steps(np.ascontiguousarray(db[rows]), index.steps())
    return sub


def mapped(rows: np.ndarray, ids) -> list[int]:
    ids = np.asarray(ids)
    return [int(rows[i]) if i >= 0 else -1 for i in ids.ravel()]


@pytest.mark.parametrize("filters", [True, False])
@pytest.mark.parametrize("postfilter", [True, False])
@pytest.mark.parametrize("share", [0.0, 0.0004, 0.02, 0.3, 1.0])
@pytest.mark.parametrize("form", ["mask", "ids"])
def test_allowed_equals_an_index_of_the_allowed_rows(share, form, postfilter, filters):
    db = database("clustered")
    rng = np.random.default_rng(int(share * 1e4))
    mask = rng.random(len(db)) < share
    rows = np.flatnonzero(mask)
    # Ids in any order and repeated say the same as the mask.
    allowed = mask if form == "mask" else np.concatenate([rows[::-1], rows[: len(rows) // 3]])
    index = built(db, postfilter=postfilter)
    sub = oracle(index, db, rows)
    queries = queries_for(db)
    for q in queries:
        got, want = index.search(q, allowed=allowed, _filters=filters), sub.search(q)
        assert got.indices == mapped(rows, want.indices)
        assert (got.k1, got.k3, got.bound_pairs) == (want.k1, want.k3, want.bound_pairs)
        exact = index.search_exact(q, allowed=allowed, _filters=filters)
        assert exact.indices == mapped(rows, sub.search_exact(q).indices)
        radius = float(np.median(true_distances(db, q)))
        ids, dists = index.search_range(q, radius, allowed=allowed, _filters=filters)
        sub_ids, sub_dists = sub.search_range(q, radius)
        assert ids.tolist() == mapped(rows, sub_ids) and dists.tobytes() == sub_dists.tobytes()
    for name in ("search_batch", "search_exact_batch"):
        ids, dists = getattr(index, name)(queries, allowed=allowed, _filters=filters)
        sub_ids, sub_dists = getattr(sub, name)(queries)
        assert ids.ravel().tolist() == mapped(rows, sub_ids)
        assert dists.tobytes() == sub_dists.tobytes()


def test_deny_list_is_the_complement_of_a_mask():
    db = database("duplicates")
    index = built(db)
    deleted = np.arange(0, len(db), 10)  # one copy of every duplicated row
    keep = np.ones(len(db), dtype=bool)
    keep[deleted] = False
    # A contiguous mask is read in place; a strided view of the same mask is copied.
    strided = np.repeat(keep, 2)[::2]
    assert not strided.flags.c_contiguous
    for q in queries_for(db):
        got = index.search_exact(q, allowed=keep).indices
        assert not set(got) & set(deleted.tolist())
        assert index.search_exact(q, allowed=strided).indices == got


# --- bad input ---------------------------------------------------------------------

BAD = [
    ("search_range", {"radius_sq": -1.0}, ValueError, "non-negative"),
    ("search_range", {"radius_sq": float("nan")}, ValueError, "non-negative"),
    ("search_range_batch", {"radius_sq": [1.0, 2.0, 3.0]}, ValueError, "one per query"),
    ("search_range_batch", {"radius_sq": 1.0, "max_results": -1}, ValueError, "max_results"),
    ("search_exact", {"allowed": np.ones(5, bool)}, ValueError, "length 5"),
    ("search_exact", {"allowed": np.ones((2, 3), bool)}, ValueError, "one-dimensional"),
    ("search_exact", {"allowed": np.ones(3, np.float32)}, TypeError, "integer row ids"),
    ("search", {"allowed": [0, 3000]}, ValueError, r"outside \[0, 3000\)"),
    ("search_batch", {"allowed": [-1]}, ValueError, "outside"),
    ("search_range", {"radius_sq": 1.0, "allowed": ["a"]}, TypeError, "dtype"),
]


@pytest.mark.parametrize("method, kwargs, error, message", BAD)
def test_bad_input_is_refused_and_the_index_stays_usable(method, kwargs, error, message):
    db = database("uniform")
    index = built(db)
    q = queries_for(db)[0]
    arg = np.stack([q, q]) if method.endswith("batch") else q
    with pytest.raises(error, match=message):
        getattr(index, method)(arg, **kwargs)
    assert index.search_exact(q).indices == index.search_exact(q, allowed=np.ones(len(db), bool)).indices


def test_empty_allowed_set_gives_empty_answers():
    db = database("uniform", 500)
    index = built(db)
    q = queries_for(db)[0]
    for allowed in ([], np.zeros(len(db), bool), np.array([], np.int64)):
        assert index.search(q, allowed=allowed).indices == []
        assert index.search_exact(q, allowed=allowed).indices == []
        assert len(index.search_range(q, np.inf, allowed=allowed)[0]) == 0
        ids, dists = index.search_batch(np.stack([q]), allowed=allowed)
        assert (ids == -1).all() and np.isinf(dists).all()


def test_range_batch_across_chunks_equals_single_searches():
    # More queries than one shared pass takes, a cap that falls in a later pass.
    db = database("clustered", 2000)
    index = built(db)
    rng = np.random.default_rng(8)
    queries = (db[rng.integers(0, len(db), 150)] + rng.uniform(-0.5, 0.5, (150, DIM))).astype(np.float32)
    queries[::3] = np.rint(queries[::3])
    radii = rng.uniform(50, 400, 150).astype(np.float32)
    lims, ids, dists = index.search_range_batch(queries, radii)
    for i, q in enumerate(queries):
        single_ids, single_d = index.search_range(q, radii[i])
        assert ids[lims[i] : lims[i + 1]].tolist() == single_ids.tolist()
        assert dists[lims[i] : lims[i + 1]].tobytes() == single_d.tobytes()
    cap = int(lims[100]) + 1
    first_cut = int(np.argmax(lims[1:] > cap))  # the first query whose rows pass the cap
    with pytest.warns(UserWarning, match=f"from query {first_cut} on"):
        lims_c, ids_c, _ = index.search_range_batch(queries, radii, max_results=cap)
    assert ids_c.tolist() == ids[:cap].tolist() and lims_c[-1] == cap
