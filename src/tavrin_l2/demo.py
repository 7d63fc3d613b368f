"""Bounded against exact search on a synthetic SIFT-like database.

Run as ``python -m tavrin_l2.demo``. The database is generated from a fixed seed, so
every run searches the same vectors; only the latencies change between runs.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from _tavrin_l2 import Config, TavrinL2, ndcg_at_k, recall_at_k

DIM = 128


def sift_like(rows: int, queries: int, seed: int, clusters: int = 1000):
    """Clustered uint8 vectors and float32 queries drawn near (not from) the data.

    SIFT components are mostly small with a few large ones: the cluster centres come
    from a gamma distribution with shape < 1, clipped to the byte range, and each row
    is its centre plus gaussian noise. Queries are fresh noise around the centres of
    randomly chosen rows, so they fall among the data without repeating a row.
    """
    rng = np.random.default_rng(seed)
    centres = np.clip(rng.gamma(shape=0.6, scale=30.0, size=(clusters, DIM)), 0, 255)
    centres = centres.astype(np.float32)
    owner = rng.integers(0, clusters, size=rows)

    data = np.empty((rows, DIM), dtype=np.uint8)
    chunk = 50_000  # bounds the float32 staging copy to ~25 MB
    for start in range(0, rows, chunk):
        stop = min(start + chunk, rows)
        noise = rng.normal(0.0, 9.0, size=(stop - start, DIM)).astype(np.float32)
        data[start:stop] = np.clip(np.rint(centres[owner[start:stop]] + noise), 0, 255)

    near = owner[rng.integers(0, rows, size=queries)]
    noise = rng.normal(0.0, 9.0, size=(queries, DIM)).astype(np.float32)
    query_rows = np.clip(centres[near] + noise, 0, 255).astype(np.float32)
    return data, query_rows


def run(rows: int, queries: int, seed: int, k: int) -> str:
    data, qs = sift_like(rows, queries, seed)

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
        f"tavrin-l2 demo: {rows:,} x {DIM} uint8 vectors (synthetic, SIFT-like), "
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

    started = time.perf_counter()
    print("generating data and building the index ...", flush=True)
    report = run(args.rows, args.queries, args.seed, args.k)
    print(report)
    print(f"\n  total wall time {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
