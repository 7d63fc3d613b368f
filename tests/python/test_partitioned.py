"""The partitioned index against its definition: the k nearest rows of the probed lists
are what TavrinL2.search_exact returns with allowed= those lists' rows, bit for bit;
a certified answer is search_exact over every row; range search is search_range."""

from __future__ import annotations

import numpy as np
import pytest
import threadpoolctl

import _tavrin_l2 as t
from _support import clustered, make_config

DIM = 16


def built(db: np.ndarray, n_lists: int, **fields) -> t.PartitionedIndex:
    index = t.PartitionedIndex(make_config(dim=db.shape[1], stage1_dim=8, **fields), n_lists)
    index.build_numpy(db)
    return index


def flat(db: np.ndarray, **fields) -> t.TavrinL2:
    index = t.TavrinL2(make_config(dim=db.shape[1], stage1_dim=8, **fields))
    index.build_numpy(db)
    return index


def lists_of(index: t.PartitionedIndex) -> list[np.ndarray]:
    """Each list's rows."""
    bounds = np.concatenate([[0], np.cumsum(index.list_sizes())])
    rows = index.list_rows()
    return [rows[a:b] for a, b in zip(bounds[:-1], bounds[1:], strict=True)]


def probed_rows(index: t.PartitionedIndex, query: np.ndarray, nprobe: int) -> np.ndarray:
    """A mask of the rows of the nprobe lists whose centroids are nearest, in (distance,
    list) order: a flat index over the centroids finds them with its exact search."""
    centroids = index.centroids()
    coarse = flat(centroids, k=min(nprobe, len(centroids)))
    mask = np.zeros(index.num_vectors(), dtype=bool)
    for j in coarse.search_exact(query).indices:
        mask[lists_of(index)[j]] = True
    return mask


def answer(result) -> tuple[list[int], bytes]:
    return result.indices, np.asarray(result.distances, dtype=np.float32).tobytes()


def exact_answer(oracle: t.TavrinL2, query: np.ndarray, k: int, allowed) -> tuple[list[int], bytes]:
    """search_exact's rows and their distances."""
    ids, dists = oracle.search_exact_batch(query[None], k=k, allowed=allowed)
    kept = ids[0] >= 0
    return ids[0][kept].tolist(), dists[0][kept].tobytes()


def databases() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(3)
    base = clustered(rng, 3000, DIM, centres=40, spread=6)
    pair = rng.integers(0, 256, (2, DIM)).astype(np.int64)
    # Rows on the bisector of two points: equidistant from both centroids that form there.
    middle = np.clip((pair[0] + pair[1]) // 2, 0, 255)
    return {
        "clustered": base,
        "duplicates": np.repeat(base[:300], 10, axis=0),
        "equidistant": np.vstack([np.repeat(pair, 200, axis=0), np.tile(middle, (50, 1))]).astype(np.uint8),
        "saturated": np.where(rng.random((2000, DIM)) < 0.5, 0, 255).astype(np.uint8),
    }


def queries_for(db: np.ndarray) -> np.ndarray:
    rng = np.random.default_rng(7)
    rows = db[rng.integers(0, len(db), 6)].astype(np.float32)
    return np.vstack([rows, rows + rng.uniform(-3, 3, rows.shape).astype(np.float32),
                      rng.uniform(0, 255, (3, db.shape[1])).astype(np.float32)])


DATA = databases()


@pytest.mark.parametrize("name", list(DATA))
@pytest.mark.parametrize("n_lists", [1, 7, 60])
def test_searches_equal_the_exact_search_of_the_probed_rows(name, n_lists):
    db = DATA[name]
    index, oracle = built(db, n_lists), flat(db, k=100)
    rng = np.random.default_rng(n_lists)
    allowed_choices = [None, rng.random(len(db)) < 0.3]
    for q in queries_for(db):
        for allowed in allowed_choices:
            every = np.ones(len(db), bool) if allowed is None else allowed
            want_all = {k: exact_answer(oracle, q, k, every) for k in (1, 10, 100)}
            for k in (1, 10, 100):
                for nprobe in (1, 3, n_lists):
                    got = index.search(q, nprobe, k=k, allowed=allowed)
                    probed = probed_rows(index, q, nprobe) & every
                    assert answer(got) == exact_answer(oracle, q, k, probed), (k, nprobe)
                    if got.certified:
                        assert answer(got) == want_all[k]
                    if nprobe >= n_lists:
                        assert got.certified
                certified = index.search_certified(q, k=k, allowed=allowed)
                assert certified.certified and certified.stop == "certified"
                assert answer(certified) == want_all[k]


@pytest.mark.parametrize("name", ["clustered", "duplicates"])
def test_range_search_reads_every_list_that_may_hold_a_row_within_the_radius(name):
    db = DATA[name]
    index, oracle = built(db, 30), flat(db)
    queries = queries_for(db)
    for q in queries:
        d = oracle.search_exact_batch(q[None], k=len(db))[1][0]
        for radius in (0.0, d[0], d[9], d[500], np.inf):
            got = index.search_range(q, radius)
            want = oracle.search_range(q, radius)
            assert got[0].tolist() == want[0].tolist() and got[1].tobytes() == want[1].tobytes()
    lims, ids, dists = index.search_range_batch(queries, float(d[50]))
    want = oracle.search_range_batch(queries, float(d[50]))
    assert lims.tolist() == want[0].tolist() and ids.tolist() == want[1].tolist()


def test_batches_equal_single_searches_and_the_build_any_team_size():
    db = DATA["clustered"]
    queries = np.resize(queries_for(db), (40, DIM)).astype(np.float32)
    results = {}
    for threads in (1, 2, 3):
        with threadpoolctl.threadpool_limits(limits=threads, user_api="openmp"):
            index = built(db, 25)
            results[threads] = (
                index.centroids().tobytes(), index.list_rows().tobytes(),
                *(a.tobytes() for a in index.search_batch(queries, 4, k=10)),
                *(a.tobytes() for a in index.search_certified_batch(queries, k=10)),
            )
    assert results[1] == results[2] == results[3]
    ids, dists, certified = index.search_batch(queries, 4, k=10)
    for i, q in enumerate(queries):
        single = index.search(q, 4, k=10)
        assert ids[i].tolist() == single.indices and bool(certified[i]) == single.certified
        assert dists[i].tobytes() == np.array(single.distances, np.float32).tobytes()


def test_every_row_sits_in_the_list_of_its_exact_nearest_centroid():
    for name in ("clustered", "equidistant", "duplicates"):
        db = DATA[name].astype(np.int64)
        index = built(DATA[name], 17)
        centroids = index.centroids().astype(np.int64)
        d = ((db[:, None, :] - centroids[None]) ** 2).sum(-1)
        nearest = d.argmin(1)  # the first of equal distances: ties to the smaller list
        for j, rows in enumerate(lists_of(index)):
            assert (nearest[rows] == j).all(), name
            assert (np.diff(rows) > 0).all()
        assert sum(len(r) for r in lists_of(index)) == len(db)


def test_caps_stop_a_certified_search_and_say_so():
    db = DATA["clustered"]
    index = built(db, 60)
    far = np.full(DIM, 128.0, np.float32)
    capped = index.search_certified(far, k=10, max_probes=1)
    assert (capped.stop, capped.lists_probed) == ("probe_cap", 1) and not capped.certified
    rows = index.search_certified(far, k=10, max_rows=1)
    assert rows.stop == "row_cap" and rows.rows_read >= 1
    assert index.search_certified(far, k=10).stop == "certified"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda i, q: i.search(q, 0), ValueError, "nprobe must be at least 1"),
        (lambda i, q: i.search(np.full(DIM, np.nan, np.float32), 2), ValueError, "NaN or infinite"),
        (lambda i, q: i.search_certified(np.full(DIM, np.inf, np.float32)), ValueError,
         "NaN or infinite"),
        (lambda i, q: i.search(q[:3], 2), RuntimeError, "query must be float32 of length dim"),
        (lambda i, q: i.search_range(q, -1.0), ValueError, "radius_sq must be a non-negative"),
    ],
)
def test_bad_searches_raise_and_leave_the_index_usable(call, error, message):
    db = DATA["clustered"]
    index = built(db, 10)
    q = db[0].astype(np.float32)
    before = index.search(q, 3).indices
    with pytest.raises(error, match=message):
        call(index, q)
    assert index.search(q, 3).indices == before


def test_list_counts_out_of_range_and_searches_before_a_build_are_refused():
    db = DATA["clustered"][:50]
    for n_lists in (0, -1, 51):
        index = t.PartitionedIndex(make_config(dim=DIM, stage1_dim=8), n_lists)
        with pytest.raises(ValueError, match="n_lists must be between 1 and the number of rows"):
            index.build_numpy(db)
        assert not index.built()
    fresh = t.PartitionedIndex(make_config(dim=DIM, stage1_dim=8), 5)
    with pytest.raises(RuntimeError, match="not built"):
        fresh.search(db[0].astype(np.float32), 1)
    fresh.build_numpy(db)
    assert fresh.search(db[0].astype(np.float32), 1).indices[0] == 0
    one_each = built(db, 50)  # as many lists as rows: every row alone (or with its copies)
    assert one_each.search_certified(db[7].astype(np.float32), k=1).indices == [7]


def test_every_simd_level_builds_and_answers_as_the_scalar_level(restore_simd_level):
    """Wide rows, so that every kernel the partition uses takes its vector path and tails."""
    rng = np.random.default_rng(11)
    db = clustered(rng, 1500, 131, centres=30, spread=5)
    queries = np.vstack([db[:6] + rng.uniform(-2, 2, (6, 131)), rng.uniform(0, 255, (4, 131))])
    queries = queries.astype(np.float32)
    seen = {}
    for level, threads in [(level, threads) for level in t.simd_levels() for threads in (1, 2, 3)]:
        t.set_simd_level(level)
        with threadpoolctl.threadpool_limits(limits=threads, user_api="openmp"):
            index = built(db, 20)
            radius = float(index.search(queries[0], 20, k=50).distances[-1])
            seen[level, threads] = (
                index.centroids().tobytes(), index.list_rows().tobytes(),
                *(a.tobytes() for a in index.search_batch(queries, 3, k=10)),
                *(a.tobytes() for a in index.search_certified_batch(queries, k=10)),
                *(answer(index.search(q, 3, k=10)) for q in queries),
                *(answer(index.search_certified(q, k=1)) for q in queries),
                *(a.tobytes() for a in index.search_range_batch(queries, radius)),
            )
    assert all(answers == seen["scalar", 1] for answers in seen.values())


def test_a_list_for_every_row_leaves_lists_empty_and_answers_stay_exact():
    """n_lists = n over rows that come in pairs: equal rows share their nearest centroid,
    so at least half the lists are empty, and every search still meets its oracle."""
    rng = np.random.default_rng(5)
    db = np.repeat(rng.integers(0, 256, (25, DIM)), 2, axis=0).astype(np.uint8)
    index, oracle = built(db, len(db)), flat(db, k=len(db))
    assert (np.asarray(index.list_sizes()) == 0).sum() >= len(db) // 2
    every = np.ones(len(db), bool)
    for q in queries_for(db):
        for k in (1, 10):
            for nprobe in (1, 5, len(db)):
                got = index.search(q, nprobe, k=k)
                assert answer(got) == exact_answer(oracle, q, k, probed_rows(index, q, nprobe)), (k, nprobe)
            certified = index.search_certified(q, k=k)
            assert certified.certified and answer(certified) == exact_answer(oracle, q, k, every)
        radius = float(oracle.search_exact_batch(q[None], k=7)[1][0][-1])
        got, want = index.search_range(q, radius), oracle.search_range(q, radius)
        assert got[0].tolist() == want[0].tolist() and got[1].tobytes() == want[1].tobytes()
