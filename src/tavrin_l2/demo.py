"""The three ways to search, side by side, on a synthetic SIFT-like database: the
flat index's exact search, the partitioned index at recall@k of at least 0.99, and
the partitioned index's certified nearest neighbour.

Run as ``python -m tavrin_l2.demo``. The database and queries come from
:mod:`tavrin_l2.synthetic` (the generator ``tavrin-l2 bench`` uses) with a fixed
seed, so every run searches the same vectors; only the latencies change.
"""

from __future__ import annotations

import argparse
import math
import sys
import time

import numpy as np

from _tavrin_l2 import Config, PartitionedIndex, TavrinL2, recall_at_k

from ._bench.measure import busy_warning
from .synthetic import synthetic_queries, synthetic_sift

DIM = 128
PROG = "tavrin-l2 demo"
TARGET_RECALL = 0.99
NPROBES = (1, 2, 4, 8, 16, 32, 64, 128, 256)


def _mean_ms(search, qs) -> float:
    return float(np.mean([search(q).latency_ms for q in qs]))


def run(rows: int, queries: int, seed: int, k: int) -> str:
    # Queries are new points from the data's clusters, not copies of its rows.
    data = synthetic_sift(rows, DIM, seed=seed)
    qs = synthetic_queries(queries, DIM, seed=seed, base_seed=seed).astype(np.float32)

    cfg = Config()
    cfg.dim = DIM
    cfg.k = k
    flat = TavrinL2(cfg)
    flat.build_numpy(data)
    truth = [flat.search_exact(q).indices for q in qs]
    exact_ms = _mean_ms(flat.search_exact, qs)

    lists = max(1, min(rows, int(round(4 * math.sqrt(rows)))))
    part = PartitionedIndex(cfg, lists)
    part.build_numpy(data)

    # The smallest nprobe of the ladder whose answers reach the target recall.
    chosen = None
    for nprobe in (p for p in NPROBES if p <= lists):
        ids, _, certified = part.search_batch(qs, nprobe, k)
        recall = float(np.mean([recall_at_k(a.tolist(), t, k) for a, t in zip(ids, truth, strict=True)]))
        chosen = (nprobe, recall, float(np.mean(certified)))
        if recall >= TARGET_RECALL:
            break
    nprobe, part_recall, part_certified = chosen
    part_ms = _mean_ms(lambda q: part.search(q, nprobe), qs)
    nearest = [part.search_certified(q, k=1) for q in qs]
    nn_ms = float(np.mean([r.latency_ms for r in nearest]))
    nn_right = float(np.mean([r.indices[:1] == t[:1] for r, t in zip(nearest, truth, strict=True)]))
    nn_rows = float(np.median([r.rows_read for r in nearest])) / rows

    nq = len(qs)
    lines = [
        f"{PROG}: {rows:,} x {DIM} uint8 vectors (synthetic, SIFT-like), {nq} queries, k = {k}",
        "",
        f"  {'search':<40}{'recall':>8}{'mean latency':>15}{'build':>10}",
        f"  {'flat index, exact':<40}{1.0:>8.4f}{exact_ms:>12.3f} ms{flat.build_seconds():>8.2f} s",
        f"  {f'partitioned, nprobe {nprobe} of {lists} lists':<40}{part_recall:>8.4f}{part_ms:>12.3f} ms"
        f"{part.build_seconds():>8.2f} s",
        f"  {'partitioned, certified nearest (k = 1)':<40}{nn_right:>8.4f}{nn_ms:>12.3f} ms"
        f"{part.build_seconds():>8.2f} s",
        "",
        f"  recall@{k} against the exact search; the certified search's recall@1 is its nearest row's.",
        f"  At nprobe {nprobe} {part_certified:.0%} of the partitioned answers were certified exact; the "
        f"certified search read {nn_rows:.2%} of the rows (median).",
        "  Use the flat index for ground truth and exact batches, the partitioned index for latency at a",
        "  chosen recall, and its certified search for an exact nearest neighbour.",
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
