"""The batch methods run without the interpreter lock, and a build never overlaps a search."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import _tavrin_l2 as t


def big_index(rows: int = 400_000, dim: int = 64) -> tuple[t.TavrinL2, np.ndarray]:
    cfg = t.Config()
    cfg.dim, cfg.stage1_dim = dim, 16
    db = np.random.default_rng(5).integers(0, 256, size=(rows, dim), dtype=np.uint8)
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    return index, db


def float_queries(nq: int, dim: int) -> np.ndarray:
    # Fractional components keep the exact batch on its float kernel: slow enough to watch.
    return np.random.default_rng(6).uniform(0, 255, size=(nq, dim)).astype(np.float32)


def run_in_thread(fn):
    """Starts fn in a thread; returns (thread, times) with times[0:2] = native start, end."""
    times: list[float] = []
    errors: list[BaseException] = []

    def body():
        times.append(time.perf_counter())
        try:
            fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            errors.append(exc)
        times.append(time.perf_counter())

    thread = threading.Thread(target=body)
    thread.start()
    return thread, times, errors


@pytest.mark.parametrize(
    "method",
    ["search_batch", "search_exact_batch", "smallest_bounds_batch", "rerank_all_batch",
     "build_with_steps"],
)
def test_batch_methods_let_other_threads_run(method):
    # A build is quicker than the searches: it gets more rows to be seen running.
    index, db = big_index(rows=1_600_000 if method == "build_with_steps" else 400_000)
    # Enough queries that each call runs long enough to watch, well past 50 ms: the
    # searches share their passes over the database among the queries, so theirs is a
    # long batch.
    q = float_queries(160, db.shape[1])
    many = float_queries(3000, db.shape[1])
    calls = {
        "search_batch": lambda: index.search_batch(many),
        "search_exact_batch": lambda: index.search_exact_batch(many),
        "smallest_bounds_batch": lambda: index.smallest_bounds_batch(q, 5000),
        "rerank_all_batch": lambda: index.rerank_all_batch(q, 5000, 10),
        "build_with_steps": lambda: index.build_with_steps(db, index.steps()),
    }
    thread, times, errors = run_in_thread(calls[method])
    ticks = []
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    assert not errors
    start, end = times
    assert end - start > 0.05, "the call was too quick to tell"
    # Held lock: this thread could not run between the call's first and last moments.
    inside = [x for x in ticks if start + 0.2 * (end - start) < x < end - 0.2 * (end - start)]
    assert len(inside) > 100


def test_build_during_a_search_is_refused_and_harms_nothing():
    index, db = big_index()
    q = float_queries(3000, db.shape[1])
    want = index.search_exact_batch(q[:3])
    thread, _, errors = run_in_thread(lambda: index.search_exact_batch(q))
    refused = None
    while thread.is_alive() and refused is None:
        try:
            index.build_numpy(db)
        except RuntimeError as exc:
            refused = exc
    thread.join()
    assert not errors
    assert refused is not None and "while a search of this index is running" in str(refused)
    got = index.search_exact_batch(q[:3])
    assert (got[0] == want[0]).all() and (got[1] == want[1]).all()


def test_searches_and_builds_during_a_build_are_refused():
    index, db = big_index(rows=2_000_000, dim=64)
    steps = index.steps()
    q = float_queries(2, db.shape[1])
    thread, _, errors = run_in_thread(lambda: index.build_with_steps(db, steps))
    # steps() keeps the interpreter lock, so it cannot be what stops the build from
    # starting; once it is refused the build is under way.
    while True:
        try:
            index.steps()
        except RuntimeError as exc:
            assert "while a build of this index is running" in str(exc)
            break
        assert thread.is_alive(), "the build ended before it was seen running"
    for call in (lambda: index.search(q[0]), lambda: index.search_batch(q),
                 lambda: index.search_exact_batch(q)):
        with pytest.raises(RuntimeError, match="^search called while a build of this index is running"):
            call()
    # A second build is refused as a build, not blamed on a search.
    for call in (lambda: index.build_numpy(db), lambda: index.build_with_steps(db, steps),
                 lambda: index.build(bytes(db.shape[1]), 1, db.shape[1])):
        with pytest.raises(RuntimeError, match="^build called while another build of this index is running"):
            call()
    thread.join()
    assert not errors
    assert index.built() and (index.steps() == steps).all()
