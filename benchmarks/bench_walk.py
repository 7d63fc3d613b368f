#!/usr/bin/env python3
"""The re-rank's early stop: candidates re-ranked per query, and the searches with
the walk and with the full re-rank, alternated in one process on one index.

    OMP_NUM_THREADS=2 python benchmarks/bench_walk.py --dataset siftA
    OMP_NUM_THREADS=2 python benchmarks/bench_walk.py --dataset synthetic --n 1000000

The walk is switched with the searches' private keyword `_walk`; both settings return
the same bits (the test suite checks it), so only the time and the count differ.
Times are the best of --reps passes over the queries, in ms a query.
"""

from __future__ import annotations

import argparse
import functools
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_range_filter import load, per_query_ms  # noqa: E402

import _tavrin_l2 as t  # noqa: E402


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dataset", choices=("siftA", "synthetic"), default="siftA")
    p.add_argument("--n", type=int, default=1_000_000, help="rows of synthetic data")
    p.add_argument("--nq", type=int, default=200)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--data-dir", type=Path, default=Path(__file__).resolve().parents[2] / "shared" / "data")
    return p.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    name, base, raw_queries = load(args)
    queries = np.ascontiguousarray(raw_queries, dtype=np.float32)
    print(f"{name}: {len(base):,} rows, {len(queries)} queries, {t._omp_max_threads()} threads\n")
    print("| k | k1 | re-ranked: median | mean | p90 | max | search walk / full | search_batch walk / full |")
    print("|---|---|---|---|---|---|---|---|")
    for k in (1, 10, 100):
        cfg = t.Config()
        cfg.dim = base.shape[1]
        cfg.k = k
        index = t.TavrinL2(cfg)
        index.build_numpy(base)
        walked = []
        for q in queries:
            stats = {}
            k1 = index.search(q, _stats=stats).k1
            walked.append(stats["walked"])
        walked = np.array(walked)
        times = {}
        for _ in range(args.reps):
            for walk in (True, False):
                single = per_query_ms(functools.partial(index.search, _walk=walk), queries, False,
                                      reps=1)
                batch = per_query_ms(functools.partial(index.search_batch, k=k, _walk=walk),
                                     queries, True, reps=1)
                old = times.get(walk, (float("inf"), float("inf")))
                times[walk] = (min(old[0], single), min(old[1], batch))
        (ws, wb), (fs, fb) = times[True], times[False]
        print(f"| {k} | {k1:,} | {np.median(walked):,.0f} | {walked.mean():,.0f} | "
              f"{np.percentile(walked, 90):,.0f} | {walked.max():,} | "
              f"{ws:.3f} / {fs:.3f} ({ws / fs:.2f}) | {wb:.3f} / {fb:.3f} ({wb / fb:.2f}) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
