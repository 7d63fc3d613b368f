"""The partitioned index against the flat index and its peers, in one run.

For one dataset (synthetic SIFT-like rows, or siftA from ../shared/data), on the
OpenMP team the environment gives:

- builds: the flat index, the partitioned index (with its phases), FAISS IVFFlat and
  IVF-SQ8 + IndexRefineFlat (train + add) at as many lists, hnswlib (M 16, efC 200);
- the partitioned index's nprobe sweep: recall@10 against the exact answer, the
  median of single searches, a batch's time per query, the share certified;
- the same for FAISS's IVF indexes (nprobe) and hnswlib (ef);
- the search until certified, k = 1, on the dataset's queries and on near-duplicates
  (a base row with every component moved by up to 2): rows read (median, mean, p90)
  and latency against the flat index's search_exact;
- memory beyond the borrowed rows, and `tavrin-l2 duplicates --radius 0`'s time.

    OMP_NUM_THREADS=2 python benchmarks/bench_partitioned.py --dataset siftA
    OMP_NUM_THREADS=2 python benchmarks/bench_partitioned.py --dataset synthetic --n 1000000

writes a Markdown table to stdout (and to --out). Run it on a quiet machine: every
figure is wall clock, and the ratios compare figures taken in this one run.
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _tavrin_l2 as t
from tavrin_l2 import datasets

SHARED = Path(__file__).resolve().parents[2] / "shared" / "data"
NPROBES = (4, 8, 16, 32, 48, 64, 80, 96, 128)
EFS = (16, 24, 32, 48, 64, 96, 128)
K = 10


def load(args):
    if args.dataset == "siftA":
        base = np.ascontiguousarray(datasets.read_bin(SHARED / "siftA_base.u8bin"))
        queries = np.asarray(datasets.read_bin(SHARED / "siftA_query.u8bin")).astype(np.float32)
        return "siftA", base, queries[: args.nq]
    base = datasets.synthetic_sift(args.n)
    queries = datasets.synthetic_queries(args.nq, base_seed=0, seed=1).astype(np.float32)
    return f"synthetic {args.n:,}", base, queries


def recall(ids, truth) -> float:
    return float(np.mean([len(set(a[:K]) & set(b[:K])) / K for a, b in zip(ids, truth, strict=True)]))


def singles(fn, queries, timed: int) -> np.ndarray:
    """Seconds of each single call, over the first `timed` queries (after one warm-up)."""
    fn(queries[0])
    out = []
    for q in queries[:timed]:
        t0 = time.perf_counter()
        fn(q)
        out.append(time.perf_counter() - t0)
    return np.array(out)


def batch_seconds(fn, queries) -> float:
    fn(queries[:8])
    t0 = time.perf_counter()
    fn(queries)
    return (time.perf_counter() - t0) / len(queries)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--dataset", choices=("siftA", "synthetic"), default="siftA")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--timed", type=int, default=300)
    ap.add_argument("--lists", type=int, default=0, help="default: about 4 sqrt(n)")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--out", type=Path)
    args = ap.parse_args()

    name, base, queries = load(args)
    n = len(base)
    lists = args.lists or int(round(4 * math.sqrt(n)))
    threads = t._omp_max_threads()
    lines = [f"# Partitioned index: {name}, {n:,} x {base.shape[1]}, {len(queries)} queries, "
             f"k = {K}, {threads} threads, {lists} lists", ""]
    say = lines.append

    cfg = t.Config()
    cfg.dim, cfg.k = base.shape[1], K
    flat = t.TavrinL2(cfg)
    t0 = time.perf_counter()
    flat.build_numpy(base)
    flat_build = time.perf_counter() - t0
    truth, _ = flat.search_exact_batch(queries, k=K)
    exact_single = singles(flat.search_exact, queries, args.timed)
    exact_batch = batch_seconds(lambda qs: flat.search_exact_batch(qs, k=K), queries)

    part = t.PartitionedIndex(cfg, lists)
    t0 = time.perf_counter()
    part.build_numpy(base)
    part_build = time.perf_counter() - t0
    phases = part.build_times()

    say("## Builds and memory")
    say("")
    say("| index | build s | bytes a row beyond the rows |")
    say("|---|---|---|")
    say(f"| flat | {flat_build:.3f} | {(n * (cfg.stage1_dim + 8) + n // 8) / n:.1f} |")
    say(f"| partitioned | {part_build:.3f} (encode {phases['encode']:.2f}, train {phases['train']:.2f}, "
        f"assign {phases['assign']:.2f}, layout {phases['layout']:.2f}; "
        f"{phases['exact_distances'] / (n * lists):.2%} of row-centroid distances computed) | "
        f"{part.memory_bytes() / n:.1f} |")
    peer_rows = []
    if not args.no_peers:
        peer_rows = peers(base, queries, truth, lists, args.timed, say)
    say("")

    say("## Exact search")
    say("")
    say(f"flat search_exact: single median {np.median(exact_single) * 1e3:.3f} ms, batch "
        f"{exact_batch * 1e3:.4f} ms a query")
    say("")

    say("## Recall against latency")
    say("")
    say("| index | setting | recall@10 | single median ms | batch ms a query | certified |")
    say("|---|---|---|---|---|---|")
    for nprobe in NPROBES:
        if nprobe > lists:
            continue
        ids, _, certified = part.search_batch(queries, nprobe, K)
        s = singles(lambda q, p=nprobe: part.search(q, p), queries, args.timed)
        b = batch_seconds(lambda qs, p=nprobe: part.search_batch(qs, p, K), queries)
        say(f"| partitioned | nprobe {nprobe} | {recall(ids, truth):.4f} | {np.median(s) * 1e3:.4f} | "
            f"{b * 1e3:.4f} | {certified.mean():.1%} |")
    for row in peer_rows:
        say(row)
    say("")

    say("## Certified nearest neighbour (k = 1)")
    say("")
    rng = np.random.default_rng(0)
    picks = base[rng.integers(0, n, len(queries))].astype(np.int32)
    near = np.clip(picks + rng.integers(-2, 3, picks.shape), 0, 255).astype(np.float32)
    exact_median = float(np.median(exact_single))
    say("| queries | rows read median / mean / p90 | latency median / mean ms | against search_exact "
        "median (median / mean) |")
    say("|---|---|---|---|")
    for label, qs in ((name + " queries", queries), ("near-duplicates (a row ± 2)", near)):
        rows, lat = [], []
        part.search_certified(qs[0], k=1)
        for q in qs[: args.timed]:
            t0 = time.perf_counter()
            r = part.search_certified(q, k=1)
            lat.append(time.perf_counter() - t0)
            rows.append(r.rows_read / n)
        rows, lat = np.array(rows), np.array(lat)
        say(f"| {label} | {np.median(rows):.3%} / {rows.mean():.3%} / {np.percentile(rows, 90):.3%} | "
            f"{np.median(lat) * 1e3:.4f} / {lat.mean() * 1e3:.4f} | "
            f"{np.median(lat) / exact_median:.4f} / {lat.mean() / exact_median:.4f} |")
    say("")

    say("## Duplicates")
    say("")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "base.u8bin"
        datasets.write_bin(path, base)
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tavrin_l2", "duplicates", "--base", os.fspath(path),
                        "--radius", "0", "--out", os.fspath(Path(tmp) / "pairs.bin"), "--quiet"],
                       check=True)
        dup = time.perf_counter() - t0
    say(f"`tavrin-l2 duplicates --radius 0` (whole command): {dup:.2f} s = {dup / flat_build:.1f} x the "
        "flat build")
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text(text + "\n")
    return 0


def peers(base, queries, truth, lists, timed, say) -> list[str]:
    rows = []
    xb = np.ascontiguousarray(base, dtype=np.float32)
    threads = t._omp_max_threads()
    try:
        import faiss
    except ImportError:
        say("| FAISS | not installed | |")
    else:
        faiss.omp_set_num_threads(threads)
        n, dim = xb.shape
        sample = xb[np.random.default_rng(3).choice(n, min(n, 50 * lists), replace=False)]
        flat_q = faiss.IndexFlatL2(dim)
        ivf = faiss.IndexIVFFlat(flat_q, dim, lists)
        t0 = time.perf_counter()
        ivf.train(sample)
        ivf.add(xb)
        say(f"| FAISS IVFFlat (train on {len(sample):,} rows + add) | {time.perf_counter() - t0:.3f} | "
            f"{(n * (dim * 4 + 8)) / n:.0f} (with the rows) |")
        sq_q = faiss.IndexFlatL2(dim)
        sq = faiss.IndexIVFScalarQuantizer(sq_q, dim, lists, faiss.ScalarQuantizer.QT_8bit_direct)
        sq.by_residual = False
        refine = faiss.IndexRefineFlat(sq)
        refine.k_factor = 4
        t0 = time.perf_counter()
        refine.train(sample)
        refine.add(xb)
        say(f"| FAISS IVF-SQ8 + IndexRefineFlat (k_factor 4) | {time.perf_counter() - t0:.3f} | "
            f"{(n * (dim + 8)) / n:.0f} + the float rows |")
        for label, index, set_probe in (("FAISS IVFFlat", ivf, lambda p: setattr(ivf, "nprobe", p)),
                                        ("FAISS IVF-SQ8 + refine", refine, lambda p: setattr(sq, "nprobe", p))):
            for nprobe in NPROBES:
                if nprobe > lists:
                    continue
                set_probe(nprobe)
                _, ids = index.search(queries, K)
                s = singles(lambda q, i=index: i.search(q[None], K), queries, timed)
                b = batch_seconds(lambda qs, i=index: i.search(qs, K), queries)
                rows.append(f"| {label} | nprobe {nprobe} | {recall(ids, truth):.4f} | "
                            f"{np.median(s) * 1e3:.4f} | {b * 1e3:.4f} | |")
    try:
        import hnswlib
    except ImportError:
        say("| hnswlib | not installed | |")
    else:
        n, dim = xb.shape
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        index.set_num_threads(threads)
        t0 = time.perf_counter()
        index.add_items(xb, np.arange(n))
        say(f"| hnswlib HNSW (M 16, efC 200) | {time.perf_counter() - t0:.3f} | "
            f"{index.index_file_size() / n:.0f} (with the rows) |")
        for ef in EFS:
            index.set_ef(ef)
            ids, _ = index.knn_query(queries, k=K)
            index.set_num_threads(1)
            s = singles(lambda q: index.knn_query(q[None], k=K), queries, timed)
            index.set_num_threads(threads)
            b = batch_seconds(lambda qs: index.knn_query(qs, k=K), queries)
            rows.append(f"| hnswlib | ef {ef} | {recall(ids, truth):.4f} | {np.median(s) * 1e3:.4f} | "
                        f"{b * 1e3:.4f} | |")
    return rows


if __name__ == "__main__":
    sys.exit(main())
