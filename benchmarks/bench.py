#!/usr/bin/env python3
"""Latency, recall and build time of tavrin-l2 beside FAISS, hnswlib and USearch.

Everything is measured in one process, on the same data, queries and thread
count, and stated as a ratio to the time of one plain streaming read of the
bytes a search has to touch (the "floor").  Peers are optional: a library that
is missing or fails is skipped with a note.

    python benchmarks/bench.py --dataset synthetic --n 1000000 --nq 200 --threads 2

See benchmarks/README.md for what each row and ratio means.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib.metadata
import os
import platform
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

K = 10
FRACTIONS = (0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05)
REFINE_K_FACTORS = (1, 2, 4, 8, 16, 32)
IVF_NPROBES = (1, 2, 4, 8, 16, 32, 64, 128, 256)
HNSW_EFS = (10, 16, 32, 64, 128, 256, 512)
PEERS = ("faiss-flat", "faiss-sq8", "faiss-refine", "faiss-ivf", "hnswlib", "usearch-exact", "usearch-hnsw")
FLOAT_NOISE = 0.25  # half-width of the uniform noise that makes byte queries non-integer


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dataset", choices=("siftA", "synthetic"), default="synthetic")
    p.add_argument("--n", type=int, default=1_000_000, help="rows of synthetic data (siftA uses its file)")
    p.add_argument("--nq", type=int, default=200, help="single queries timed per configuration")
    p.add_argument("--batch", type=int, default=1000, help="queries in the batch rows")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeat", type=int, default=1, help="passes over the queries; medians over passes")
    p.add_argument("--fractions", type=lambda s: tuple(float(x) for x in s.split(",")), default=FRACTIONS)
    p.add_argument("--skip", default="", help=f"comma-separated peers to leave out, of {','.join(PEERS)}")
    p.add_argument("--data-dir", type=Path, default=None, help="folder of siftA_* (default ../shared/data)")
    p.add_argument("--out", type=Path, default=None, help="folder for <dataset>.md (default: none written)")
    return p.parse_args(argv)


if __name__ == "__main__":
    ARGS = parse_args()
    # OpenMP and BLAS runtimes read their thread count once, when they load.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(ARGS.threads)

import numpy as np  # noqa: E402  (after the thread count is in the environment)

# --------------------------------------------------------------------------- rows and timing


@dataclass
class Row:
    library: str
    method: str
    params: str = ""
    queries: str = ""  # "u8", "float", or "" for a row without searches
    build_s: float | None = None
    med_ms: float | None = None
    p99_ms: float | None = None
    own_med_ms: float | None = None  # the library's own latency figure, when it reports one
    own_p99_ms: float | None = None
    recall: float | None = None
    ndcg: float | None = None
    mem_mb: float | None = None
    k1: int | None = None
    batch: bool = False  # med_ms is then the time of the whole batch

    @property
    def name(self):
        return f"{self.library} {self.method}" + (f" ({self.params})" if self.params else "")


def quality(results, gt):
    """Mean recall@10 and nDCG@10 of ranked id lists against exact ones."""
    import tavrin_l2 as t

    rec = [t.recall_at_k(list(r)[:K], list(g)[:K], K) for r, g in zip(results, gt)]
    nd = [t.ndcg_at_k(list(r)[:K], list(g)[:K], K) for r, g in zip(results, gt)]
    return float(np.mean(rec)), float(np.mean(nd))


def time_queries(search_one, queries, repeat, warmup=5):
    """Time search_one(q) -> (ids, own_ms | None) per query.

    Returns ids of the last pass and (median, p99) of the wall clock and of the
    library's own figure, each the median over `repeat` passes."""
    for q in queries[:warmup]:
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
                out, ms = search_one(q)
                wall[i] = (time.perf_counter_ns() - t0) / 1e6
                if ms is not None:
                    own[i] = ms
                ids.append(out)
            walls.append((np.median(wall), np.percentile(wall, 99)))
            if not np.isnan(own).any():
                owns.append((np.median(own), np.percentile(own, 99)))
    finally:
        gc.enable()

    def over_passes(pairs, j):
        return float(np.median([p[j] for p in pairs])) if pairs else None

    return ids, over_passes(walls, 0), over_passes(walls, 1), over_passes(owns, 0), over_passes(owns, 1)


def measure(rows, library, method, params, kind, search_one, queries, gt, args, **extra):
    ids, med, p99, own_med, own_p99 = time_queries(search_one, queries, args.repeat)
    rec, nd = quality(ids, gt)
    rows.append(Row(library, method, params, kind, med_ms=med, p99_ms=p99, own_med_ms=own_med,
                    own_p99_ms=own_p99, recall=rec, ndcg=nd, **extra))
    return ids


def median_time(fn, reps):
    """Median seconds of fn() over reps calls, and the last result."""
    ts, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        ts.append(time.perf_counter() - t0)
    return float(np.median(ts)), out


def best_ms(fn, reps=9):
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter_ns()
        fn()
        ts.append(time.perf_counter_ns() - t0)
    return min(ts) / 1e6


def rss_mb():
    try:
        import psutil

        return psutil.Process().memory_info().rss / 2**20
    except ImportError:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


# --------------------------------------------------------------------------- data


def load_data(args):
    """Base (n, dim) uint8 in RAM, byte queries, their float variants, and file ground truth or None."""
    from tavrin_l2 import datasets

    notes = []
    nq_all = max(args.nq, args.batch)
    data_dir = args.data_dir or Path(__file__).resolve().parents[1].parent / "shared" / "data"
    files = [data_dir / f"siftA_{s}" for s in ("base.u8bin", "query.u8bin", "gt.ibin")]
    file_gt = None
    if args.dataset == "siftA" and all(f.exists() for f in files):
        base = np.array(datasets.read_bin(files[0]))  # a private copy in RAM, like every peer's
        queries = np.array(datasets.read_bin(files[1])[:nq_all])
        file_gt = np.array(datasets.read_groundtruth(files[2])[0][: len(queries), :K])
        if len(queries) < nq_all:
            notes.append(f"siftA has {len(queries)} queries; fewer than asked for")
        name = "siftA"
    else:
        if args.dataset == "siftA":
            notes.append(f"siftA files not found in {data_dir}; using synthetic data instead")
        base = datasets.synthetic_sift(args.n, seed=0)
        queries = datasets.synthetic_queries(nq_all, seed=0)
        name = "synthetic"
    rng = np.random.default_rng(12345)
    q_u8 = np.ascontiguousarray(queries, dtype=np.float32)
    q_float = (q_u8 + rng.uniform(-FLOAT_NOISE, FLOAT_NOISE, q_u8.shape)).astype(np.float32)
    return name, base, {"u8": q_u8, "float": q_float}, file_gt, notes


def check_exact(base, queries, ids, count=3):
    """Largest relative gap between the true k-th distances (float64) and those of the ids given."""
    worst = 0.0
    for q, got in zip(queries[:count], ids[:count]):
        q64 = q.astype(np.float64)
        d = np.concatenate([((base[lo:lo + 131072] - q64) ** 2).sum(1) for lo in range(0, len(base), 131072)])
        truth = np.sort(d)[:K]
        mine = np.sort(d[np.asarray(got[:K])])
        worst = max(worst, float(np.max(np.abs(mine - truth) / np.maximum(truth, 1.0))))
    return worst


# --------------------------------------------------------------------------- floor


def floor_read_ms(buf, threads):
    """Best time of one streaming read of buf: a uint64 sum, on one thread and split over `threads`."""
    words = buf.reshape(-1)[: buf.size // 8 * 8].view(np.uint64)
    parts = np.array_split(words, threads)
    with ThreadPoolExecutor(threads) as pool:
        split = best_ms(lambda: list(pool.map(np.sum, parts)))
    return min(best_ms(words.sum), split)


def gather_ms(base, k1, seed=7):
    """Best time to fetch k1 random rows of the database: the re-rank's row reads."""
    rows = np.random.default_rng(seed).integers(0, len(base), k1)
    out = np.empty((k1, base.shape[1]), np.uint8)
    return best_ms(lambda: np.take(base, rows, axis=0, out=out))


def measure_floor(base, stage1_dim, threads):
    n = len(base)
    codes = np.ones(n * stage1_dim + 8 * n, np.uint8)  # codes and the two float norms per row
    return {"db": floor_read_ms(base, threads), "codes": floor_read_ms(codes, threads),
            "db_mb": base.nbytes / 2**20, "codes_mb": codes.nbytes / 2**20}


# --------------------------------------------------------------------------- ours


def bench_ours(base, qs, file_gt, args, rows, notes):
    """Build, exact and bounded search of tavrin-l2; returns the exact ids (the ground truth) per kind."""
    import tavrin_l2 as t

    nq = args.nq
    single = {kind: list(q[:nq]) for kind, q in qs.items()}

    def make(fraction):
        c = t.Config()
        c.dim, c.k, c.k1_fraction = base.shape[1], K, fraction
        return t.TavrinL2(c)

    rss0 = rss_mb()
    idx = make(0.05)
    build_s, _ = median_time(lambda: idx.build_numpy(base), max(3, args.repeat))
    own_build = idx.build_seconds()
    mem_rss = rss_mb() - rss0
    r1 = idx.config().stage1_dim
    n, dim = base.shape
    mem_model = (n * r1 + 8 * n + r1 * dim * 4 + r1 * 4) / 2**20
    rows.append(Row("tavrin-l2", "build", f"own {own_build:.3f} s; RSS +{mem_rss:.1f} MB", build_s=build_s,
                    mem_mb=mem_model))

    gt, exact = {}, {}
    for kind, qlist in single.items():
        ids = measure(rows, "tavrin-l2", "search_exact", "", kind, lambda q: _ours(idx.search_exact(q)),
                      qlist, [[]] * nq, args, build_s=build_s, mem_mb=mem_model)
        exact[kind] = ids
        gt[kind] = file_gt[:nq] if (kind == "u8" and file_gt is not None) else ids
        rows[-1].recall, rows[-1].ndcg = quality(ids, gt[kind])
        gap = check_exact(base, qs[kind], ids)
        notes.append(f"search_exact on {kind} queries vs float64 brute force (3 queries): "
                     f"largest relative gap of k-th distances {gap:.1e}")
    if file_gt is not None:
        rec, _ = quality(exact["u8"], file_gt[:nq])
        notes.append(f"search_exact vs the siftA ground-truth file: recall@10 {rec:.4f}")

    batch_gt = {}
    if hasattr(idx, "search_exact_batch"):
        for kind, q in qs.items():
            qb = np.ascontiguousarray(q[: args.batch])
            sec, (ids_b, _) = median_time(lambda: idx.search_exact_batch(qb), max(3, args.repeat))
            batch_gt[kind] = ids_b
            same = same_rows(ids_b, exact[kind])
            rows.append(Row("tavrin-l2", "search_exact_batch", f"{len(qb)} queries", kind, build_s=build_s,
                            med_ms=sec * 1e3, recall=1.0 if same else None, batch=True))
            if not same:
                notes.append(f"search_exact_batch ({kind}) rows differ from search_exact!")
    else:
        notes.append("TavrinL2 has no search_exact_batch: batch rows skipped")
    idx = None  # the next index is built without this one alongside

    for fraction in args.fractions:
        idx = make(fraction)
        idx.build_numpy(base)
        for kind, qlist in single.items():
            k1 = []
            ids = measure(rows, "tavrin-l2", "search", f"k1_fraction {fraction:g}", kind,
                          lambda q: _ours(idx.search(q), k1), qlist, gt[kind], args, build_s=build_s,
                          mem_mb=mem_model)
            rows[-1].k1 = k1[0]
            if hasattr(idx, "search_batch") and kind in batch_gt:
                qb = np.ascontiguousarray(qs[kind][: args.batch])
                sec, (ids_b, _) = median_time(lambda: idx.search_batch(qb), args.repeat)
                rec, nd = quality(ids_b, batch_gt[kind])
                if not same_rows(ids_b, ids):
                    notes.append(f"search_batch ({kind}, k1_fraction {fraction:g}) rows differ from search!")
                rows.append(Row("tavrin-l2", "search_batch", f"k1_fraction {fraction:g}, {len(qb)} queries", kind,
                                build_s=build_s, med_ms=sec * 1e3, recall=rec, ndcg=nd, k1=k1[0], batch=True))
        idx = None
    return gt, batch_gt


def same_rows(batch_ids, single_ids):
    """Whether each batch row starts with the single-query answer (the batch pads short answers with -1)."""
    return all(list(b[: len(s)]) == list(s) for b, s in zip(batch_ids, single_ids))


def _ours(result, k1_out=None):
    if k1_out is not None and not k1_out:
        k1_out.append(result.k1)
    return result.indices, result.latency_ms


# --------------------------------------------------------------------------- peers


def bench_faiss(which, base, xb, qs, gt, batch_gt, args, rows):
    import faiss

    faiss.omp_set_num_threads(args.threads)
    n, d = xb.shape
    nq = args.nq

    def sweep(method, index, build_s, mem_mb, params=(("", None),), set_param=None, kinds=("u8", "float")):
        for label, value in params:
            if set_param:
                set_param(value)
            for kind in kinds:
                measure(rows, "faiss", method, label, kind, lambda q: (index.search(q[None], K)[1][0], None),
                        list(qs[kind][:nq]), gt[kind], args, build_s=build_s, mem_mb=mem_mb)

    if "faiss-flat" in which:
        flat = faiss.IndexFlatL2(d)
        build_s, _ = median_time(lambda: flat.add(xb), 1)
        sweep("IndexFlatL2", flat, build_s, n * d * 4 / 2**20)
        for kind, q in qs.items():
            qb = np.ascontiguousarray(q[: args.batch])
            sec, (_, ids_b) = median_time(lambda: flat.search(qb, K), max(3, args.repeat))
            rec, nd = quality(ids_b, batch_gt[kind]) if kind in batch_gt else (None, None)
            rows.append(Row("faiss", "IndexFlatL2 batch", f"{len(qb)} queries", kind, build_s=build_s,
                            med_ms=sec * 1e3, recall=rec, ndcg=nd, batch=True))
        del flat

    def sq8():
        return faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_8bit_direct, faiss.METRIC_L2)

    if "faiss-sq8" in which:
        sq = sq8()
        build_s, _ = median_time(lambda: (sq.train(xb[:1000]), sq.add(xb)), 1)
        sweep("SQ8-direct", sq, build_s, n * d / 2**20)
        del sq

    if "faiss-refine" in which:
        base_sq = sq8()
        refine = faiss.IndexRefineFlat(base_sq)
        build_s, _ = median_time(lambda: (refine.train(xb[:1000]), refine.add(xb)), 1)
        sweep("SQ8-direct + IndexRefineFlat", refine, build_s, n * d * 5 / 2**20,
              [(f"k_factor {f}", f) for f in REFINE_K_FACTORS], lambda f: setattr(refine, "k_factor", f))
        del refine, base_sq

    if "faiss-ivf" in which:
        nlist = int(round(4 * np.sqrt(n)))
        quantizer = faiss.IndexFlatL2(d)
        ivf = faiss.IndexIVFFlat(quantizer, d, nlist)
        sample = xb[np.random.default_rng(3).choice(n, min(n, 50 * nlist), replace=False)]
        build_s, _ = median_time(lambda: (ivf.train(sample), ivf.add(xb)), 1)
        sweep("IndexIVFFlat", ivf, build_s, (n * (d * 4 + 8) + nlist * d * 4) / 2**20,
              [(f"nlist {nlist}, nprobe {p}", p) for p in IVF_NPROBES if p <= nlist],
              lambda p: setattr(ivf, "nprobe", p))
        del ivf, quantizer


def bench_hnswlib(base, xb, qs, gt, args, rows):
    import hnswlib

    n, d = xb.shape
    index = hnswlib.Index(space="l2", dim=d)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(args.threads)
    build_s, _ = median_time(lambda: index.add_items(xb, np.arange(n)), 1)
    mem_mb = index.index_file_size() / 2**20
    for ef in HNSW_EFS:
        index.set_ef(ef)
        for kind in ("u8", "float"):
            measure(rows, "hnswlib", "HNSW", f"M 16, efC 200, ef {ef}", kind,
                    lambda q: (index.knn_query(q, k=K)[0][0], None), list(qs[kind][: args.nq]), gt[kind], args,
                    build_s=build_s, mem_mb=mem_mb)


def bench_usearch(which, base, xb, qs, gt, args, rows):
    # Without an explicit dtype USearch does not read numpy uint8 as bytes; it is passed everywhere.
    from usearch.index import Index, search

    n, d = base.shape
    q_bytes = qs["u8"][: args.nq].astype(np.uint8)
    if "usearch-exact" in which:
        measure(rows, "usearch", "exact", "u8 data", "u8",
                lambda q: (search(base, q, K, "l2sq", exact=True, threads=args.threads, dtype="u8").keys, None),
                list(q_bytes), gt["u8"], args)
        measure(rows, "usearch", "exact", "f32 data", "float",
                lambda q: (search(xb, q, K, "l2sq", exact=True, threads=args.threads, dtype="f32").keys, None),
                list(qs["float"][: args.nq]), gt["float"], args)
    if "usearch-hnsw" in which:
        index = Index(ndim=d, metric="l2sq", dtype="u8", connectivity=16, expansion_add=200)
        build_s, _ = median_time(lambda: index.add(np.arange(n), base, threads=args.threads, dtype="u8"), 1)
        mem_mb = index.memory_usage / 2**20
        for ef in HNSW_EFS:
            index.expansion_search = ef
            # A u8 index would round float queries, so only byte queries are run against it.
            measure(rows, "usearch", "HNSW", f"u8, M 16, efC 200, ef {ef}", "u8",
                    lambda q: (index.search(q, K, threads=args.threads, dtype="u8").keys, None), list(q_bytes),
                    gt["u8"], args, build_s=build_s, mem_mb=mem_mb)


def run_peers(base, qs, gt, batch_gt, args, rows, notes):
    which = [p for p in PEERS if p not in args.skip.split(",")]
    if not which:
        return
    xb = np.ascontiguousarray(base, dtype=np.float32)
    jobs = [("faiss", [p for p in which if p.startswith("faiss")],
             lambda w: bench_faiss(w, base, xb, qs, gt, batch_gt, args, rows)),
            ("hnswlib", [p for p in which if p == "hnswlib"], lambda w: bench_hnswlib(base, xb, qs, gt, args, rows)),
            ("usearch", [p for p in which if p.startswith("usearch")],
             lambda w: bench_usearch(w, base, xb, qs, gt, args, rows))]
    for lib, wanted, job in jobs:
        if not wanted:
            continue
        print(f"  {lib} ...", flush=True)
        try:
            job(wanted)
        except ImportError as e:
            notes.append(f"{lib} skipped: not installed ({e})")
        except Exception as e:  # a peer's failure must not cost the whole run
            notes.append(f"{lib} stopped early: {type(e).__name__}: {e}")


# --------------------------------------------------------------------------- reporting


def fmt(x, spec=".3f"):
    return "" if x is None else format(x, spec)


def md_table(headers, body):
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in body]
    return "\n".join(lines)


def rows_table(rows):
    head = ["library", "method", "params", "queries", "build s", "median ms", "p99 ms", "own median/p99 ms",
            "recall@10", "nDCG@10", "k1", "index MB"]
    body = [[r.library, r.method, r.params, r.queries + (" batch" if r.batch else ""), fmt(r.build_s),
             fmt(r.med_ms), fmt(r.p99_ms),
             "" if r.own_med_ms is None else f"{r.own_med_ms:.3f} / {r.own_p99_ms:.3f}",
             fmt(r.recall, ".4f"), fmt(r.ndcg, ".4f"), "" if r.k1 is None else r.k1, fmt(r.mem_mb, ".1f")]
            for r in rows]
    return md_table(head, body)


def best_peer(rows, kind, recall, batch=False, method_prefix=""):
    """Fastest peer row on the same queries whose recall is at least ours (within the tolerance)."""
    cands = [r for r in rows if r.library != "tavrin-l2" and r.queries == kind and r.batch == batch
             and r.recall is not None and r.recall >= recall and r.med_ms is not None
             and r.method.startswith(method_prefix)]
    return min(cands, key=lambda r: r.med_ms, default=None)


def ratios(rows, floor, base):
    """Ratio rows for every search of ours, and the per-row floor it is measured against."""
    head = ["ours", "queries", "median ms", "recall@10", "floor ms", "ours / floor", "own ms / floor",
            "best peer at >= recall", "peer ms", "ours / peer"]
    body, floors = [], {}
    for r in rows:
        if r.library != "tavrin-l2" or not r.queries:
            continue
        if r.method.startswith("search_exact"):
            fl = floor["db"] * (1 if not r.batch else len_batch(r))
        else:
            fl = (floor["codes"] + gather_ms(base, r.k1)) * (1 if not r.batch else len_batch(r))
        floors[id(r)] = fl
        peer = best_peer(rows, r.queries, r.recall if r.recall is not None else 1.0, r.batch)
        body.append([f"{r.method} {r.params}".strip(), r.queries, fmt(r.med_ms), fmt(r.recall, ".4f"), fmt(fl),
                     fmt(r.med_ms / fl, ".2f"), fmt(r.own_med_ms / fl if r.own_med_ms else None, ".2f"),
                     peer.name if peer else "(none)", fmt(peer.med_ms) if peer else "",
                     fmt(r.med_ms / peer.med_ms, ".2f") if peer else ""])
    return md_table(head, body), floors


def len_batch(row):
    return int(row.params.split(" queries")[0].split()[-1])


def goals(rows, floors):
    ours = lambda m, kind, batch=False: [r for r in rows if r.library == "tavrin-l2" and r.method == m  # noqa: E731
                                         and r.queries == kind and r.batch == batch]
    peer = lambda m, kind, batch=False: [r for r in rows if r.library == "faiss" and r.method == m  # noqa: E731
                                         and r.queries == kind and r.batch == batch]
    out = []

    def goal(text, value, target, ok):
        out.append([text, value, target, "n/a" if ok is None else ("met" if ok else "MISSED")])

    for kind, limit in (("u8", 1.2), ("float", 2.0)):
        ex = ours("search_exact", kind)
        flat = peer("IndexFlatL2", kind)
        if ex:
            x, own = (v / floors[id(ex[0])] for v in (ex[0].med_ms, ex[0].own_med_ms))
            goal(f"search_exact, {kind} query / db read", f"{x:.2f}x (own {own:.2f}x)", f"<= {limit}x", x <= limit)
        if ex and flat:
            x = flat[0].med_ms / ex[0].med_ms
            goal(f"FAISS IndexFlatL2 single / search_exact, {kind} query", f"{x:.2f}x", ">= 3x", x >= 3)
        eb, fb = ours("search_exact_batch", kind, True), peer("IndexFlatL2 batch", kind, True)
        if eb and fb:
            goal(f"exact batch of {len_batch(eb[0])}, {kind}: ours vs FAISS Flat batch",
                 f"{eb[0].med_ms:.1f} vs {fb[0].med_ms:.1f} ms", "faster", eb[0].med_ms < fb[0].med_ms)
        else:
            goal(f"exact batch, {kind}: ours vs FAISS Flat batch", "not measured", "faster", None)
        hit = [r for r in ours("search", kind) if r.recall >= 0.99]
        if not hit:
            goal(f"search reaching recall@10 >= 0.99, {kind}", "no k1_fraction reached it", "", False)
            continue
        s = min(hit, key=lambda r: float(r.params.split()[-1]))
        x = s.med_ms / floors[id(s)]
        goal(f"search ({s.params}, recall {s.recall:.4f}), {kind} / (codes+norms read + row reads)",
             f"{x:.2f}x (own {s.own_med_ms / floors[id(s)]:.2f}x)", "<= 1.5x", x <= 1.5)
        ref = best_peer(rows, kind, s.recall, method_prefix="SQ8-direct + IndexRefineFlat")
        if ref:
            x = ref.med_ms / s.med_ms
            goal(f"FAISS SQ8+refine ({ref.params}, recall {ref.recall:.4f}) / search, {kind}", f"{x:.2f}x",
                 ">= 2x", x >= 2)
        else:
            goal(f"FAISS SQ8+refine at equal recall / search, {kind}", "no such row", ">= 2x", None)
    b = [r for r in rows if r.library == "tavrin-l2" and r.method == "build"]
    if b:
        goal("build, wall clock", f"{b[0].build_s:.3f} s", "<= 0.3 s", b[0].build_s <= 0.3)
        for lib, method in (("hnswlib", "HNSW"), ("faiss", "IndexIVFFlat")):
            other = [r for r in rows if r.library == lib and r.method == method and r.build_s]
            if other:
                x = other[0].build_s / b[0].build_s
                goal(f"{lib} {method} build / ours", f"{x:.0f}x", ">= 20x", x >= 20)
            else:
                goal(f"{lib} {method} build / ours", "not measured", ">= 20x", None)
    return md_table(["goal", "measured", "target", "verdict"], out)


def machine(load_start):
    info = {"model": platform.processor() or "?", "flags": ""}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, val = line.partition(":")
                if key.strip() == "model name":
                    info["model"] = val.strip()
                elif key.strip() == "flags":
                    info["flags"] = " ".join(x for x in val.split() if x in ("avx2", "fma", "avx512f", "avx512bw"))
                    break
        with open("/proc/meminfo") as f:
            info["mem"] = f"{int(f.readline().split()[1]) / 2**20:.1f} GiB"
    except OSError:
        info["mem"] = "?"
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    for dist in ("tavrin-l2", "faiss-cpu", "hnswlib", "usearch"):
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = "not installed"
    return (f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}\n"
            f"- CPU: {info['model']}, {os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable), "
            f"flags: {info['flags']}\n- memory: {info['mem']}; {platform.platform()}\n"
            f"- versions: " + ", ".join(f"{k} {v}" for k, v in versions.items()) + "\n"
            f"- load average (1 min) at start {load_start:.2f}, at end {os.getloadavg()[0]:.2f}: "
            "other work on the machine inflates latencies\n"
            f"- command: {' '.join(sys.argv)}")


# --------------------------------------------------------------------------- main


def main(args):
    rows, notes = [], []
    load_start = os.getloadavg()[0]
    print("loading data ...", flush=True)
    name, base, qs, file_gt, data_notes = load_data(args)
    notes += data_notes
    n, dim = base.shape
    print(f"{name}: n {n}, dim {dim}, {args.nq} single queries, batch {args.batch}, {args.threads} threads",
          flush=True)

    import tavrin_l2 as t

    stage1_dim = t.Config().stage1_dim
    floor = measure_floor(base, stage1_dim, args.threads)
    print(f"floor: database {floor['db_mb']:.1f} MB read in {floor['db']:.3f} ms; codes+norms "
          f"{floor['codes_mb']:.1f} MB in {floor['codes']:.3f} ms", flush=True)

    print("tavrin-l2 ...", flush=True)
    gt, batch_gt = bench_ours(base, qs, file_gt, args, rows, notes)
    print("peers ...", flush=True)
    run_peers(base, qs, gt, batch_gt, args, rows, notes)

    # A busy moment can slow the first reading; the floor is the best of one taken before and one after.
    again = measure_floor(base, stage1_dim, args.threads)
    floor.update(db=min(floor["db"], again["db"]), codes=min(floor["codes"], again["codes"]))
    ratio_table, floors = ratios(rows, floor, base)
    goal_table = goals(rows, floors)
    if load_start > 0.5:
        notes.append(f"the machine was busy at the start (load average {load_start:.2f}): latencies are inflated")
    if (n, args.threads, dim, stage1_dim) != (1_000_000, 2, 128, 64):
        notes.append("the goals are stated for n 1,000,000, dim 128, stage1_dim 64 and 2 threads; "
                     "this run differs, so its verdicts are indicative only")
    report = "\n\n".join([
        f"# Benchmark: {name}, n {n}, dim {dim}, {args.threads} threads",
        machine(load_start),
        f"Floor (best of 9 at the start and 9 at the end, uint64 sum over the buffer on 1 and on "
        f"{args.threads} threads): database "
        f"{floor['db_mb']:.1f} MB in {floor['db']:.3f} ms; codes+norms ({stage1_dim} + 8 bytes per row, "
        f"{floor['codes_mb']:.1f} MB) in {floor['codes']:.3f} ms; row reads are a numpy gather of k1 random rows.",
        "## All rows\n\nLatencies are wall clock around one Python call per query (batch rows: the whole "
        f"batch), median over {args.nq} queries; 'own' is tavrin-l2's reported latency_ms. 'u8' queries "
        f"are the byte queries as float32, 'float' the same plus uniform noise of +-{FLOAT_NOISE}.\n\n"
        + rows_table(rows),
        "## Ratios\n\n" + ratio_table,
        "## Goals\n\n" + goal_table,
        "## Notes\n\n" + "\n".join(f"- {x}" for x in notes),
    ]) + "\n"
    print("\n" + report)
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / f"{name}.md").write_text(report)
        print(f"written to {args.out / (name + '.md')}")


if __name__ == "__main__":
    main(ARGS)
