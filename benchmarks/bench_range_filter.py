#!/usr/bin/env python3
"""Range search and filtered search beside FAISS IndexFlatL2, in one process.

    OMP_NUM_THREADS=2 python benchmarks/bench_range_filter.py --dataset siftA --threads 2
    OMP_NUM_THREADS=2 python benchmarks/bench_range_filter.py --dataset synthetic --n 1000000 --nq 200

Every figure is a median per query. The floor is the best plain streaming read of
the database (bench.py's). FAISS is optional: without it, its rows say so. Set
OMP_NUM_THREADS to --threads: the OpenMP runtime reads it when the module loads.
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import floor_read_ms  # noqa: E402

import _tavrin_l2 as t  # noqa: E402
from tavrin_l2 import datasets  # noqa: E402

K = 10


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dataset", choices=("siftA", "synthetic"), default="siftA")
    p.add_argument("--n", type=int, default=1_000_000, help="rows of synthetic data")
    p.add_argument("--nq", type=int, default=200)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--data-dir", type=Path, default=Path(__file__).resolve().parents[2] / "shared" / "data")
    return p.parse_args(argv)


def load(args):
    files = [args.data_dir / f"siftA_{s}" for s in ("base.u8bin", "query.u8bin")]
    if args.dataset == "siftA" and all(f.exists() for f in files):
        base = datasets.in_memory(datasets.read_bin(files[0]))
        return "siftA", base, np.array(datasets.read_bin(files[1])[: args.nq])
    return "synthetic", datasets.synthetic_sift(args.n, seed=0), datasets.synthetic_queries(args.nq, seed=0)


def per_query_ms(fn, queries, batch: bool, reps: int = 3) -> float:
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        if batch:
            fn(queries)
        else:
            for q in queries:
                fn(q)
        best = min(best, time.perf_counter() - t0)
    return 1e3 * best / len(queries)


def side_by_side(fn, reference, queries, batch: bool, reps: int = 5) -> tuple[float, float]:
    """per_query_ms of fn and of reference, their passes alternated: a ratio of the two
    then compares them under the same load of the host, which moves scattered reads
    (a filtered search's) far more than a streaming pass."""
    best = [float("inf"), float("inf")]
    for _ in range(reps):
        for i, f in enumerate((fn, reference)):
            best[i] = min(best[i], per_query_ms(f, queries, batch, reps=1))
    return best[0], best[1]


def faiss_or_none(threads):
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(threads)
    return faiss


def main(argv=None) -> int:
    args = parse_args(argv)
    name, base, raw_queries = load(args)
    queries = np.ascontiguousarray(raw_queries, dtype=np.float32)
    n = len(base)
    cfg = t.Config()
    cfg.dim = base.shape[1]
    cfg.k = K
    index = t.TavrinL2(cfg)
    index.build_numpy(base)
    floor = floor_read_ms(base, args.threads)
    exact_ids, exact_d = index.search_exact_batch(queries)
    radius = float(np.median(exact_d[:, K - 1]))
    hits = np.diff(index.search_range_batch(queries, radius)[0])
    faiss = faiss_or_none(args.threads)
    flat = None
    if faiss is not None:
        flat = faiss.IndexFlatL2(base.shape[1])
        flat.add(base.astype(np.float32))

    out = [f"# Range and filtered search, {name}: n {n:,}, {len(queries)} queries, {args.threads} threads\n",
           f"database floor {floor:.3f} ms; radius = median 10th-neighbour distance {radius:.0f} "
           f"(hits a query: median {np.median(hits):.0f}, max {hits.max()})\n",
           "| operation | ms a query | ratio | goal |", "|---|---|---|---|"]

    def row(what, ms, ratio_text="", goal=""):
        out.append(f"| {what} | {ms:.3f} | {ratio_text} | {goal} |")

    exact_single = per_query_ms(index.search_exact, queries, False)
    exact_batch = per_query_ms(index.search_exact_batch, queries, True)
    range_single = per_query_ms(lambda q: index.search_range(q, radius), queries, False)
    range_batch = per_query_ms(lambda qs: index.search_range_batch(qs, radius), queries, True)
    row("search_exact", exact_single, f"{exact_single / floor:.2f}x floor")
    row("search_exact_batch", exact_batch)
    row("search_range", range_single, f"{range_single / floor:.2f}x floor", "<= 0.8x floor")
    row("search_range_batch", range_batch, f"{range_batch / exact_batch:.2f}x search_exact_batch", "<= 1x")
    if flat is not None:
        f_single = per_query_ms(lambda q: flat.range_search(q[None, :], radius), queries, False)
        f_batch = per_query_ms(lambda qs: flat.range_search(qs, radius), queries, True)
        row("FAISS IndexFlatL2 range_search, one query", f_single, f"{f_single / range_single:.1f}x ours", ">= 10x")
        row("FAISS IndexFlatL2 range_search, batch", f_batch, f"{f_batch / range_batch:.1f}x ours", ">= 10x")
    else:
        out.append("| FAISS | not installed | | |")

    # Radii that give about 100 and 10,000 hits a query: time, and the answer's bytes.
    for target in (100, 10_000):
        if target >= n:
            continue
        r = float(np.median([np.partition(index.search_range(q, np.inf)[1], target)[target] for q in queries[:5]]))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ms = per_query_ms(lambda qs, r=r: index.search_range_batch(qs, r), queries, True, reps=1)
        lims, ids, dists = index.search_range_batch(queries, r)
        row(f"search_range_batch, about {target:,} hits", ms,
            f"{(ids.nbytes + dists.nbytes + lims.nbytes) / len(queries) / 1024:.0f} KiB a query")

    rng = np.random.default_rng(1)
    for share, goal in ((0.1, "<= 0.25x"), (0.01, "<= 0.05x"), (0.001, "<= 0.02x")):
        mask = rng.random(n) < share
        ms, plain = side_by_side(lambda q, m=mask: index.search_exact(q, allowed=m),
                                 index.search_exact, queries, False)
        row(f"search_exact, {share:.1%} allowed", ms,
            f"{ms / plain:.3f}x unfiltered ({plain:.3f} alternated)", goal)
        ms_b, plain_b = side_by_side(lambda qs, m=mask: index.search_exact_batch(qs, allowed=m),
                                     index.search_exact_batch, queries, True)
        row(f"search_exact_batch, {share:.1%} allowed", ms_b,
            f"{ms_b / plain_b:.3f}x unfiltered ({plain_b:.3f} alternated)")
        if flat is not None and share == 0.1:
            sel = faiss.IDSelectorBatch(np.flatnonzero(mask).astype(np.int64))
            params = faiss.SearchParameters(sel=sel)
            f_one = per_query_ms(lambda q, p=params: flat.search(q[None, :], K, params=p), queries, False, reps=1)
            f_bat = per_query_ms(lambda qs, p=params: flat.search(qs, K, params=p), queries, True, reps=1)
            row("FAISS IndexFlatL2 + IDSelectorBatch 10%, one query", f_one, f"{f_one / ms:.1f}x ours", ">= 10x")
            row("FAISS IndexFlatL2 + IDSelectorBatch 10%, batch", f_bat, f"{f_bat / ms_b:.1f}x ours", ">= 10x")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
