"""The filtered searches against the plain ones on the same index.

Every search first tries integer filters with proven margins and computes exact
values only where they cannot decide; switched off, it computes every bound and
distance in full. The re-rank walks its candidates in bound order and stops once no
bound left can beat the k-th distance; switched off, it computes every candidate's
distance. All must return the same bits: indices, distances and bounds,
single queries and batches, on random configurations and data and on a table of
adversarial cases (ties, near-ties, saturated codes, extreme and non-finite queries).
"""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tavrin_l2 as t
from _support import PROPERTY, make_index


def built_index(db: np.ndarray, **fields) -> t.TavrinL2:
    index = make_index(dim=db.shape[1], **fields)
    index.build_numpy(db)
    return index


def every_search_output(index: t.TavrinL2, queries: np.ndarray, **paths) -> list:
    """Everything the four searches return for the queries: single results (ids, k1, k3)
    and the bytes of the batch arrays, so two runs compare bit for bit. `paths` are the
    searches' private switches (_filters, _walk)."""
    out = []
    for q in queries:
        r, e = index.search(q, **paths), index.search_exact(q, **paths)
        out.append((r.indices, r.k1, r.k3, e.indices))
    # A batch of fewer than eight queries runs them one by one: the queries repeated to
    # eight take the shared passes too.
    batch_queries = np.resize(queries, (max(len(queries), 8), queries.shape[1]))
    for batch in (index.search_batch(batch_queries, **paths),
                  index.search_exact_batch(batch_queries, **paths)):
        out.append(tuple(a.tobytes() for a in batch))
    return out


def assert_paths_agree(index: t.TavrinL2, queries: np.ndarray) -> None:
    """Filters on and off, each with the re-rank's early stop and without it."""
    outputs = {}
    for filters in (True, False):
        for walk in (True, False):
            outputs[filters, walk] = every_search_output(index, queries, _filters=filters,
                                                         _walk=walk)
    plain = outputs[False, False]
    for paths, output in outputs.items():
        assert output == plain, paths


# --- random configurations and data --------------------------------------------------


@st.composite
def cases(draw):
    dim = draw(st.integers(1, 40))
    n = draw(st.integers(1, 300))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["uniform", "clustered", "few distinct", "one unit apart"]))
    if kind == "uniform":
        db = rng.integers(0, 256, size=(n, dim))
    elif kind == "clustered":
        centres = rng.integers(0, 256, size=(4, dim))
        db = centres[rng.integers(0, 4, size=n)] + rng.normal(0, 3, size=(n, dim))
    elif kind == "few distinct":
        db = rng.integers(0, 256, size=(3, dim))[rng.integers(0, 3, size=n)]
    else:
        db = rng.integers(100, 156, size=(1, dim)) + np.eye(n, dim, dtype=np.int64) * rng.choice([-1, 1])
    db = np.clip(np.rint(db), 0, 255).astype(np.uint8)
    fields = {
        "stage1_dim": draw(st.integers(0, min(64, dim + 3))),
        "seed": draw(st.integers(-(2**31), 2**31 - 1)),
        "k": draw(st.integers(0, 20)),
        "k1_fraction": draw(st.sampled_from([0.0, 0.001, 0.02, 0.1, 0.5, 1.0])),
        "k1_min": draw(st.integers(0, n + 3)),
        "postfilter": draw(st.booleans()),
    }
    nq = draw(st.integers(1, 6))
    picks = db[rng.integers(0, n, size=nq)].astype(np.float32)
    noise = draw(st.sampled_from([0.0, 0.5, 3.0, 40.0]))
    queries = picks + rng.normal(0, noise, size=picks.shape).astype(np.float32)
    return db, fields, queries


@PROPERTY
@given(cases())
def test_filtered_and_plain_paths_agree_on_random_cases(case):
    db, fields, queries = case
    assert_paths_agree(built_index(db, **fields), queries)


# --- adversarial cases ---------------------------------------------------------------

RNG = np.random.default_rng(20261217)


def duplicated_rows():
    rows = RNG.integers(0, 256, size=(40, 24))
    return np.repeat(rows, 6, axis=0).astype(np.uint8), {"k1_min": 10}


def rows_one_unit_apart():
    base = RNG.integers(1, 255, size=(1, 32))
    steps = np.vstack([np.zeros((1, 32)), np.eye(32), -np.eye(32)])
    return (base + steps).astype(np.uint8), {"k1_min": 7, "k": 5}


def equal_bounds_at_the_cut():
    # 150 identical rows around the cut of k1 = 100, with a few others on either side.
    same = np.full((150, 16), 90)
    others = RNG.integers(0, 256, size=(60, 16))
    return np.vstack([others[:30], same, others[30:]]).astype(np.uint8), {"k1_min": 100}


def saturated_codes():
    # The steps come from the first 100,000 rows; the rows after them project far
    # beyond that range, so their codes clamp at -128 and 127.
    sample = RNG.integers(0, 3, size=(100_000, 3))
    late = RNG.choice([0, 255], size=(400, 3))
    return np.vstack([sample, late]).astype(np.uint8), {"k1_min": 50, "stage1_dim": 3}


def tiny_database():
    return RNG.integers(0, 256, size=(5, 9)).astype(np.uint8), {"k": 8}


def one_dimension():
    return RNG.integers(0, 256, size=(200, 1)).astype(np.uint8), {"stage1_dim": 1, "k1_min": 9}


def no_projection():
    return RNG.integers(0, 256, size=(200, 12)).astype(np.uint8), {"stage1_dim": 0, "k1_min": 9}


def one_candidate():
    return RNG.integers(0, 256, size=(300, 20)).astype(np.uint8), {
        "k1_min": 1, "k1_fraction": 0.0, "k": 3}


def every_row_a_candidate():
    return RNG.integers(0, 256, size=(300, 20)).astype(np.uint8), {
        "k1_min": 300, "k1_fraction": 0.0, "k": 7}


def sample_misleads_the_start_cut():
    # Large selections start from a cut estimated on evenly spaced blocks of 256 rows
    # (every 2,048th row here). Rows at the origin fill the start of each block but
    # number fewer than k1 in all, so for queries near the origin the estimate is too
    # low, its check fails, and the search must scan again without it.
    db = RNG.integers(150, 256, size=(131_072, 16))
    for start in range(0, len(db), 2048):
        db[start:start + 200] = 0
    return db.astype(np.uint8), {"k1_min": 16_400, "k1_fraction": 0.0, "stage1_dim": 8}


DATABASES = [sample_misleads_the_start_cut, duplicated_rows, rows_one_unit_apart, equal_bounds_at_the_cut,
             saturated_codes, tiny_database, one_dimension, no_projection, one_candidate, every_row_a_candidate]


def hard_queries(db: np.ndarray) -> np.ndarray:
    dim = db.shape[1]
    near = db[RNG.integers(0, len(db), size=3)].astype(np.float32)
    specials = [
        near[0],                                        # a database row exactly
        near[1] + np.float32(0.5),                      # half-way between byte values
        near[2] - np.float32(1e-3),
        np.full(dim, 1e30, np.float32),
        np.full(dim, -1e30, np.float32),
        np.full(dim, 1e-30, np.float32),
        np.full(dim, 1e-45, np.float32),                # the smallest subnormal
        np.full(dim, -0.0, np.float32),
        np.where(np.arange(dim) % 2, np.float32(3.4e38), np.float32(-3.4e38)),
    ]
    with_nan = near[0].copy()
    with_nan[0] = np.nan
    with_inf = near[1].copy()
    with_inf[-1] = np.inf
    return np.vstack(specials + [with_nan, with_inf]).astype(np.float32)


def test_a_misleading_sample_makes_the_search_scan_again():
    db, fields = sample_misleads_the_start_cut()
    index = built_index(db, **fields)
    stats = {}
    index.search(np.zeros(db.shape[1], np.float32), _stats=stats)
    assert stats["rescanned"]
    # A row far from the origin: the sample is fair.
    index.search(db[300].astype(np.float32), _stats=stats)
    assert stats["filtered"] and not stats["rescanned"]


@pytest.mark.parametrize("postfilter", [True, False])
@pytest.mark.parametrize("database", DATABASES, ids=lambda f: f.__name__)
def test_filtered_and_plain_paths_agree_on_adversarial_cases(database, postfilter):
    db, fields = database()
    index = built_index(db, postfilter=postfilter, **fields)
    assert_paths_agree(index, hard_queries(db))


# --- real descriptors ----------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("k1_fraction", [0.0005, 0.05])
def test_filtered_and_plain_paths_agree_on_sift(sift_a, k1_fraction):
    base, queries, _ = sift_a
    rng = np.random.default_rng(5)
    qs = queries[:40].astype(np.float32)
    qs = np.vstack([qs, qs[:20] + rng.uniform(-0.25, 0.25, size=qs[:20].shape).astype(np.float32)])
    for postfilter in (True, False):
        assert_paths_agree(built_index(base, k1_fraction=k1_fraction, postfilter=postfilter), qs)
