"""Timing, accuracy and memory, measured the same way for every library.

A search under test is a function of one query returning ``(ids, own_ms)``:
the ids it found, best first, and the library's own latency figure in
milliseconds (``None`` when the library reports none).
"""

from __future__ import annotations

import gc
import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from _tavrin_l2 import _omp_max_threads, ndcg_at_k, recall_at_k

SearchOne = Callable[[np.ndarray], tuple[Sequence[int], float | None]]


def omp_threads() -> tuple[int, str]:
    """Threads the library's next parallel region in this thread will use, and why.

    The count is the OpenMP runtime's own (``omp_get_max_threads``), so a
    threadpoolctl limit in force is seen; OMP_NUM_THREADS counts only as the runtime
    read it when it loaded, so setting it later changes nothing here either.
    """
    threads = _omp_max_threads()
    env = os.environ.get("OMP_NUM_THREADS", "")
    # The variable may list one count per nesting level; the first is ours.
    first = env.split(",")[0].strip()
    if first.isdigit() and int(first) == threads:
        return threads, "OMP_NUM_THREADS"
    if threads == _available_cpus():
        return threads, "CPUs available to this process"
    return threads, "limited at run time, e.g. by threadpoolctl"


def _available_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def omp_wait_policy() -> str:
    """OMP_WAIT_POLICY as the runtime sees it: how its idle threads wait at a barrier."""
    policy = os.environ.get("OMP_WAIT_POLICY", "").strip()
    return policy.lower() if policy else "default (unset: idle threads spin a while, then sleep)"


def busy_cores() -> tuple[float, int] | None:
    """(one-minute load average, core count) when the load is at or above the cores:
    other work then competes with the measured threads for every core."""
    try:
        load = os.getloadavg()[0]
    except (AttributeError, OSError):
        return None
    cores = os.cpu_count() or 1
    return (load, cores) if load >= cores else None


def busy_warning(prog: str) -> str | None:
    """The warning a command that times searches prints before it starts, when the
    machine is busy (:func:`busy_cores`); None on an idle one.

    Spinning OpenMP threads are what turns a busy machine's latencies into noise, so
    the warning names the setting that stops them, which is not the default because it
    costs an idle machine (docs/api.md, Threads)."""
    busy = busy_cores()
    if busy is None:
        return None
    load, cores = busy
    return (f"{prog}: warning: the load average ({load:.2f}) is at or above the {cores} cores: other "
            "work competes for them, so latencies come out higher and noisier than on an idle machine "
            "(OMP_WAIT_POLICY=passive keeps idle OpenMP threads from spinning on the busy cores; "
            "see Threads in docs/api.md)")


def index_memory_bytes(n: int, dim: int, stage1_dim: int) -> int:
    """Bytes the index adds to the database: codes, two norms per vector, basis and steps."""
    return n * stage1_dim + 8 * n + 4 * stage1_dim * (dim + 1)


def ours(search) -> SearchOne:
    """A tavrin-l2 single-query method (``index.search``, ``index.search_exact``)
    as a search under test: its ids and its reported ``latency_ms``."""

    def one(q):
        result = search(q)
        return result.indices, result.latency_ms

    return one


def quality(rows, truth, k: int) -> tuple[float, float]:
    """Mean recall@k and nDCG@k of result rows against ground-truth rows.

    Rows may be shorter than k or padded with -1 (a batch search's filler); the
    padding is dropped so it can never match a -1 that marks a missing neighbour
    in some published ground-truth files.
    """
    recall = ndcg = 0.0
    for row, want in zip(rows, truth, strict=True):
        got = np.asarray(row)[:k]
        got = got[got >= 0].tolist()
        wanted = np.asarray(want)[:k].tolist()
        recall += recall_at_k(got, wanted, k)
        ndcg += ndcg_at_k(got, wanted, k)
    nq = max(1, len(rows))
    return recall / nq, ndcg / nq


@dataclass(frozen=True)
class Latency:
    """Per-query milliseconds: median and 99th percentile of the wall clock around
    each call, and of the library's own figure when it reports one."""

    p50_ms: float
    p99_ms: float
    own_p50_ms: float | None = None
    own_p99_ms: float | None = None


def time_each(
    search_one: SearchOne,
    queries: Sequence[np.ndarray],
    *,
    warmup: int = 1,
    repeat: int = 1,
    tick: Callable[[int], object] | None = None,
) -> tuple[list, Latency]:
    """Time one ``search_one(q)`` call per query after ``warmup`` untimed calls.

    With ``repeat`` passes each figure is the median over the passes. Returns the
    ids of the last pass and the latency. The garbage collector is off while the
    clock runs, so a collection never lands inside one query's time.
    """
    for q in queries[:warmup]:  # pages in the database and whatever the index keeps
        search_one(q)
    walls, owns, ids = [], [], []
    gc.disable()
    try:
        for _ in range(repeat):
            wall = np.empty(len(queries))
            own = np.full(len(queries), np.nan)
            ids = []
            for i, q in enumerate(queries):
                t0 = time.perf_counter_ns()
                out, own_ms = search_one(q)
                wall[i] = (time.perf_counter_ns() - t0) / 1e6
                if own_ms is not None:
                    own[i] = own_ms
                ids.append(out)
                if tick is not None:
                    tick(1)
            walls.append(np.percentile(wall, [50, 99]))
            if not np.isnan(own).any():
                owns.append(np.percentile(own, [50, 99]))
    finally:
        gc.enable()
    wall_p50, wall_p99 = np.median(walls, axis=0)
    own_p50, own_p99 = np.median(owns, axis=0) if owns else (None, None)
    return ids, Latency(
        float(wall_p50),
        float(wall_p99),
        None if own_p50 is None else float(own_p50),
        None if own_p99 is None else float(own_p99),
    )


def median_seconds(fn: Callable[[], object], repeat: int = 1) -> tuple[float, object]:
    """Median wall-clock seconds of ``fn()`` over ``repeat`` calls, and the last result."""
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times)), out


def single_and_batch(
    search_one: SearchOne,
    search_all: Callable[[np.ndarray], np.ndarray],
    queries: np.ndarray,
    timed: int,
    gt,
    k: int,
    tick: Callable[[int], object] | None = None,
) -> dict:
    """The command line's figures for one search: latency of single calls on the
    first ``timed`` queries, QPS of one batch call over all of them, and the
    accuracy of that batch's rows against ``gt``."""
    _, latency = time_each(search_one, queries[:timed], tick=tick)
    seconds, ids = median_seconds(lambda: search_all(queries))
    if tick is not None:
        tick(1)
    recall, ndcg = quality(np.asarray(ids), gt, k)
    return {
        "recall": recall,
        "ndcg": ndcg,
        "p50_ms": latency.p50_ms,
        "p99_ms": latency.p99_ms,
        "qps": len(queries) / max(seconds, 1e-9),
    }
