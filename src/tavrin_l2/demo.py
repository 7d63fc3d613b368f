"""Bounded against exact search on a synthetic SIFT-like database.

Run as ``python -m tavrin_l2.demo``. The database and queries come from
:mod:`tavrin_l2.synthetic` (the generator ``tavrin-l2 bench`` uses) with a fixed
seed, so every run searches the same vectors; only the latencies change.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from _tavrin_l2 import Config, TavrinL2, ndcg_at_k, recall_at_k

from ._bench.measure import busy_warning
from .synthetic import synthetic_queries, synthetic_sift

DIM = 128
PROG = "tavrin-l2 demo"


def run(rows: int, queries: int, seed: int, k: int) -> str:
    # Queries are new points from the data's clusters, not copies of its rows.
    data = synthetic_sift(rows, DIM, seed=seed)
    qs = synthetic_queries(queries, DIM, seed=seed, base_seed=seed).astype(np.float32)

    cfg = Config()
    cfg.dim = DIM
    cfg.k = k
    index = TavrinL2(cfg)
    index.build_numpy(data)

    recall = ndcg = 0.0
    bounded_ms = exact_ms = 0.0
    candidates = 0
    for q in qs:
        bounded = index.search(q)
        exact = index.search_exact(q)
        truth = exact.indices
        recall += recall_at_k(bounded.indices, truth, k)
        ndcg += ndcg_at_k(bounded.indices, truth, k)
        bounded_ms += bounded.latency_ms
        exact_ms += exact.latency_ms
        candidates = bounded.k1

    nq = len(qs)
    lines = [
        f"{PROG}: {rows:,} x {DIM} uint8 vectors (synthetic, SIFT-like), "
        f"{nq} queries, k = {k}",
        "",
        f"  build time      {index.build_seconds():8.3f} s   "
        f"(stage1_dim {cfg.stage1_dim}, {candidates:,} candidates re-ranked per query)",
        "",
        f"  {'search':<10}{'recall@' + str(k):>11}{'nDCG@' + str(k):>10}{'mean latency':>15}",
        f"  {'bounded':<10}{recall / nq:>11.4f}{ndcg / nq:>10.4f}{bounded_ms / nq:>12.3f} ms",
        f"  {'exact':<10}{'1.0000':>11}{'1.0000':>10}{exact_ms / nq:>12.3f} ms",
        "",
        "  recall and nDCG of the bounded search are measured against the exact search.",
    ]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m tavrin_l2.demo", description=__doc__)
    parser.add_argument("--rows", type=int, default=200_000, help="database size")
    parser.add_argument("--queries", type=int, default=300, help="number of queries")
    parser.add_argument("--seed", type=int, default=7, help="seed of the synthetic data")
    parser.add_argument("--k", type=int, default=10, help="neighbours per query")
    args = parser.parse_args(argv)
    if args.rows < 1 or args.queries < 1 or args.k < 1:
        parser.error("--rows, --queries and --k must be positive")

    # Its latencies are as noisy as the bench's on a busy machine, so it says so the same way.
    warning = busy_warning(PROG)
    if warning is not None:
        print(warning, file=sys.stderr, flush=True)
    started = time.perf_counter()
    print("generating data and building the index ...", flush=True)
    report = run(args.rows, args.queries, args.seed, args.k)
    print(report)
    print(f"\n  total wall time {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
