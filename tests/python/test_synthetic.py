"""The synthetic SIFT-like generator, tavrin_l2.synthetic (also reached as tavrin_l2.datasets)."""

import numpy as np
import pytest

from tavrin_l2 import synthetic


def test_synthetic_sift_is_deterministic_and_seed_dependent():
    a = synthetic.synthetic_sift(500, seed=3)
    assert a.dtype == np.uint8 and a.shape == (500, 128)
    assert np.array_equal(a, synthetic.synthetic_sift(500, seed=3))
    assert not np.array_equal(a, synthetic.synthetic_sift(500, seed=4))
    assert not np.array_equal(a, synthetic.synthetic_sift(500, seed=3, n_clusters=17))


@pytest.mark.parametrize("make", [synthetic.synthetic_sift, synthetic.synthetic_queries])
def test_smaller_request_is_a_prefix_of_a_larger_one(make):
    # 40000 rows span two generation blocks
    big = make(40000, dim=16, seed=5)
    for n in (0, 1, 32768, 32769):
        assert np.array_equal(make(n, dim=16, seed=5), big[:n])


def test_synthetic_sift_looks_like_sift():
    a = synthetic.synthetic_sift(20000, seed=0)
    zeros = np.mean(a == 0)
    median, p99 = np.percentile(a, [50, 99])
    norms = np.linalg.norm(a.astype(np.float64), axis=1)
    assert 0.05 < zeros < 0.3
    assert 3 <= median <= 25 and 100 <= p99 <= 200 and a.max() == 255
    assert 480 < norms.min() and norms.max() < 540
    # clustered: far more distinct rows than clusters, but rows share structure
    assert len(np.unique(a, axis=0)) == len(a)


def nearest_sq_distance(queries, base):
    q, b = queries.astype(np.float64), base.astype(np.float64)
    return ((q**2).sum(1)[:, None] - 2 * q @ b.T + (b**2).sum(1)[None]).min(1)


def test_queries_come_from_the_base_clusters_but_are_not_base_rows():
    base = synthetic.synthetic_sift(2000, dim=32, seed=2, n_clusters=16)
    queries = synthetic.synthetic_queries(200, dim=32, seed=2, n_clusters=16, base_seed=2)
    foreign = synthetic.synthetic_queries(200, dim=32, seed=2, n_clusters=16, base_seed=9)
    assert queries.dtype == np.uint8 and queries.shape == (200, 32)
    assert not set(map(bytes, queries)) & set(map(bytes, base))
    own = np.median(nearest_sq_distance(queries, base))
    among_base = np.median(nearest_sq_distance(base[:200], base[200:]))
    assert 0.5 < own / among_base < 2
    assert own < 0.2 * np.median(nearest_sq_distance(foreign, base))


@pytest.mark.parametrize("seed", [0, 1, 7])
def test_every_query_seed_draws_near_the_default_base(seed):
    """The seed chooses the queries, base_seed (0 unless given) the base they lie near:
    a second set of queries for synthetic_sift(n) is synthetic_queries(nq, seed=1)."""
    base = synthetic.synthetic_sift(20000)
    queries = synthetic.synthetic_queries(100, seed=seed)
    own = np.median(nearest_sq_distance(queries, base))
    among_base = np.median(nearest_sq_distance(base[:100], base[100:]))
    assert 0.5 < own / among_base < 2
    if seed:
        assert not np.array_equal(queries, synthetic.synthetic_queries(100))


@pytest.mark.parametrize(
    "kwargs,problem",
    [
        (dict(n=-1), "n must be"),
        (dict(n=2.5), "n must be"),
        (dict(n=3, dim=0), "dim must be"),
        (dict(n=3, n_clusters=0), "n_clusters must be"),
        (dict(n=3, seed=-1), "seed must be"),
    ],
)
def test_synthetic_sift_refuses_bad_arguments(kwargs, problem):
    with pytest.raises(ValueError, match=problem):
        synthetic.synthetic_sift(**kwargs)


@pytest.mark.parametrize("kwargs", [dict(base_seed=-1), dict(base_seed=1.5), dict(seed=-2)])
def test_synthetic_queries_refuses_bad_seeds(kwargs):
    with pytest.raises(ValueError, match=f"{next(iter(kwargs))} must be a non-negative integer"):
        synthetic.synthetic_queries(3, **kwargs)
