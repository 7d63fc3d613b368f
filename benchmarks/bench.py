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
import functools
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
# search_batch at recall@10 0.99 before the integer filters (1,000,000 x 128, 2 threads),
# per query: the reference for the "15x faster than before" goal.
TODAY_SEARCH_BATCH_MS = 7.5
# Rows of the measured build, for the bytes-per-vector goal, and the codes per row
# before the filters existed.
BUILT_ROWS: dict = {}
STAGE1_DIM = 64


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

import tavrin_l2 as t  # noqa: E402
from tavrin_l2 import datasets  # noqa: E402
from tavrin_l2._bench import measure, peers  # noqa: E402
from tavrin_l2._bench.report import environment  # noqa: E402

# --------------------------------------------------------------------------- rows and timing


@dataclass
class Row:
    library: str
    method: str
    params: str = ""
    queries: str = ""  # "u8", "float", or "" for a row without searches
    build_s: float | None = None
    med_ms: float | None = None  # for a batch row, the time of the whole batch
    p99_ms: float | None = None
    own_med_ms: float | None = None  # the library's own latency figure, when it reports one
    own_p99_ms: float | None = None
    recall: float | None = None
    ndcg: float | None = None
    mem_mb: float | None = None
    k1: int | None = None
    k1_fraction: float | None = None
    batch: int = 0  # queries in one call for a batch row; 0 for single queries
    exact_share: tuple[float, float] | None = None  # (median, largest) share of rows the filters computed exactly

    @property
    def name(self):
        return f"{self.library} {self.method}" + (f" ({self.params})" if self.params else "")


def measure_single(rows, library, method, params, kind, search_one, queries, gt, args, **extra):
    """Time one call per query and append the row; gt None scores the answers against
    themselves (an exact search is its own ground truth). Returns the ids."""
    ids, lat = measure.time_each(search_one, queries, warmup=5, repeat=args.repeat)
    recall, ndcg = measure.quality(ids, ids if gt is None else gt, K)
    rows.append(Row(library, method, params, kind, med_ms=lat.p50_ms, p99_ms=lat.p99_ms, own_med_ms=lat.own_p50_ms,
                    own_p99_ms=lat.own_p99_ms, recall=recall, ndcg=ndcg, **extra))
    return ids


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
    notes = []
    nq_all = max(args.nq, args.batch)
    data_dir = args.data_dir or Path(__file__).resolve().parents[1].parent / "shared" / "data"
    files = [data_dir / f"siftA_{s}" for s in ("base.u8bin", "query.u8bin", "gt.ibin")]
    file_gt = None
    if args.dataset == "siftA" and all(f.exists() for f in files):
        base = datasets.in_memory(datasets.read_bin(files[0]))  # a private copy in RAM, like every peer's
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
    for q, got in zip(queries[:count], ids[:count], strict=False):  # fewer ids when nq < count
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


def filter_shares(search, queries, n):
    """Median and largest share of the rows whose exact value the filters had to compute,
    over single searches of the queries (see docs/exactness.md); None when a search took
    the plain path."""
    shares = []
    for q in queries:
        stats = {}
        search(q, _stats=stats)
        if not stats["filtered"]:
            return None
        shares.append(stats["exact"] / n)
    return float(np.median(shares)), float(np.max(shares))


def bench_ours(base, qs, file_gt, args, rows, notes):
    """Build, exact and bounded search of tavrin-l2; returns the exact ids (the ground truth) per kind."""
    nq = args.nq
    single = {kind: q[:nq] for kind, q in qs.items()}
    batches = {kind: np.ascontiguousarray(q[: args.batch]) for kind, q in qs.items()}

    def make(fraction):
        c = t.Config()
        c.dim, c.k, c.k1_fraction = base.shape[1], K, fraction
        return t.TavrinL2(c)

    rss0 = rss_mb()
    idx = make(0.05)
    build_s, _ = measure.median_seconds(functools.partial(idx.build_numpy, base), max(3, args.repeat))
    own_build = idx.build_seconds()
    mem_rss = rss_mb() - rss0
    mem_model = measure.index_memory_bytes(*base.shape, idx.config().stage1_dim) / 2**20
    BUILT_ROWS.update(n=base.shape[0])
    rows.append(Row("tavrin-l2", "build", f"own {own_build:.3f} s; RSS +{mem_rss:.1f} MB", build_s=build_s,
                    mem_mb=mem_model))

    gt, exact = {}, {}
    for kind, q in single.items():
        file_truth = file_gt[:nq] if (kind == "u8" and file_gt is not None) else None
        ids = measure_single(rows, "tavrin-l2", "search_exact", "", kind, measure.ours(idx.search_exact), q,
                             file_truth, args, build_s=build_s, mem_mb=mem_model)
        exact[kind] = ids
        gt[kind] = ids if file_truth is None else file_truth
        if kind == "float":
            rows[-1].exact_share = filter_shares(idx.search_exact, q, len(base))
        gap = check_exact(base, qs[kind], ids)
        notes.append(f"search_exact on {kind} queries vs float64 brute force (3 queries): "
                     f"largest relative gap of k-th distances {gap:.1e}")
    if file_gt is not None:
        rec, _ = measure.quality(exact["u8"], file_gt[:nq], K)
        notes.append(f"search_exact vs the siftA ground-truth file: recall@10 {rec:.4f}")

    batch_gt = {}
    for kind, qb in batches.items():
        sec, (ids_b, _) = measure.median_seconds(functools.partial(idx.search_exact_batch, qb), max(3, args.repeat))
        batch_gt[kind] = ids_b
        same = same_rows(ids_b, exact[kind])
        rows.append(Row("tavrin-l2", "search_exact_batch", f"{len(qb)} queries", kind, build_s=build_s,
                        med_ms=sec * 1e3, recall=1.0 if same else None, batch=len(qb)))
        if not same:
            notes.append(f"search_exact_batch ({kind}) rows differ from search_exact!")
    idx = None  # the next index is built without this one alongside

    for fraction in args.fractions:
        idx = make(fraction)
        idx.build_numpy(base)
        k1 = idx.search(single["u8"][0]).k1
        for kind, q in single.items():
            ids = measure_single(rows, "tavrin-l2", "search", f"k1_fraction {fraction:g}", kind,
                                 measure.ours(idx.search), q, gt[kind], args, build_s=build_s, mem_mb=mem_model,
                                 k1=k1, k1_fraction=fraction)
            rows[-1].exact_share = filter_shares(idx.search, q, len(base))
            qb = batches[kind]
            sec, (ids_b, _) = measure.median_seconds(functools.partial(idx.search_batch, qb), args.repeat)
            rec, nd = measure.quality(ids_b, batch_gt[kind], K)
            if not same_rows(ids_b, ids):
                notes.append(f"search_batch ({kind}, k1_fraction {fraction:g}) rows differ from search!")
            rows.append(Row("tavrin-l2", "search_batch", f"k1_fraction {fraction:g}, {len(qb)} queries", kind,
                            build_s=build_s, med_ms=sec * 1e3, recall=rec, ndcg=nd, k1=k1, k1_fraction=fraction,
                            batch=len(qb)))
        idx = None
    return gt, batch_gt


def same_rows(batch_ids, single_ids):
    """Whether each batch row starts with the single-query answer (the batch pads short answers with -1).
    The batch may hold more queries than were timed one by one; those have nothing to match."""
    return all(list(b[: len(s)]) == list(s) for b, s in zip(batch_ids, single_ids, strict=False))


# --------------------------------------------------------------------------- peers

BOTH = ("u8", "float")


@dataclass
class PeerJob:
    """One peer index to build and measure: on which query kinds, and whether a batch row follows."""

    build: object  # () -> peers.Peer
    kinds: tuple[str, ...] = BOTH
    batch_row: bool = False


def peer_jobs(base, xb, threads):
    """The peers of PEERS, by name; each job builds its index only when it runs."""
    return {
        "faiss-flat": [PeerJob(lambda: peers.faiss_flat(xb, threads), batch_row=True)],
        "faiss-sq8": [PeerJob(lambda: peers.faiss_sq8(xb, threads))],
        "faiss-refine": [PeerJob(lambda: peers.faiss_sq8_refine(xb, threads, REFINE_K_FACTORS))],
        "faiss-ivf": [PeerJob(lambda: peers.faiss_ivf(xb, threads, IVF_NPROBES))],
        "hnswlib": [PeerJob(lambda: peers.hnswlib_hnsw(xb, threads, HNSW_EFS))],
        # Brute force over the bytes for byte queries, over the floats for the others.
        "usearch-exact": [PeerJob(lambda: peers.usearch_exact(base, threads), ("u8",)),
                          PeerJob(lambda: peers.usearch_exact(xb, threads), ("float",))],
        "usearch-hnsw": [PeerJob(lambda: peers.usearch_hnsw(base, threads, HNSW_EFS), ("u8",))],
    }


def measure_peer(job, qs, gt, batch_gt, args, rows):
    peer = job.build()
    mem_mb = None if peer.memory_bytes is None else peer.memory_bytes / 2**20
    first_row = len(rows)
    for params, apply in peer.settings:
        apply()
        for kind in job.kinds:
            measure_single(rows, peer.library, peer.method, params, kind, peer.search_one(K),
                           qs[kind][: args.nq].astype(peer.query_dtype), gt[kind], args,
                           build_s=peer.build_seconds, mem_mb=mem_mb)
    # For the build-plus-queries comparison: one batch at the cheapest setting that
    # reaches recall@10 0.99 on byte queries (the settings sweep from cheap to dear).
    reaching = [r for r in rows[first_row:] if r.queries == job.kinds[0] and r.recall is not None and r.recall >= 0.99]
    if len(peer.settings) > 1 and reaching:
        dict(peer.settings)[reaching[0].params]()
        kind = job.kinds[0]
        qb = np.ascontiguousarray(qs[kind][: args.batch], dtype=peer.query_dtype)
        sec, ids_b = measure.median_seconds(functools.partial(peer.search, qb, K), args.repeat)
        rec, nd = measure.quality(ids_b, batch_gt[kind], K)
        rows.append(Row(peer.library, f"{peer.method} batch", f"{reaching[0].params}, {len(qb)} queries", kind,
                        build_s=peer.build_seconds, med_ms=sec * 1e3, recall=rec, ndcg=nd, batch=len(qb)))
    if job.batch_row:
        for kind, q in qs.items():
            qb = np.ascontiguousarray(q[: args.batch], dtype=peer.query_dtype)
            sec, ids_b = measure.median_seconds(functools.partial(peer.search, qb, K), max(3, args.repeat))
            rec, nd = measure.quality(ids_b, batch_gt[kind], K)
            rows.append(Row(peer.library, f"{peer.method} batch", f"{len(qb)} queries", kind,
                            build_s=peer.build_seconds, med_ms=sec * 1e3, recall=rec, ndcg=nd, batch=len(qb)))


def run_peers(base, qs, gt, batch_gt, args, rows, notes):
    which = [p for p in PEERS if p not in args.skip.split(",")]
    xb = np.ascontiguousarray(base, dtype=np.float32)
    jobs = peer_jobs(base, xb, args.threads)
    for lib in ("faiss", "hnswlib", "usearch"):
        wanted = [job for name in which if name.split("-")[0] == lib for job in jobs[name]]
        if not wanted:
            continue
        print(f"  {lib} ...", flush=True)

        def run(wanted=wanted):
            for job in wanted:  # one index at a time: each is dropped before the next is built
                measure_peer(job, qs, gt, batch_gt, args, rows)

        reason = peers.attempt(run)
        if reason == "not installed":
            notes.append(f"{lib} skipped: not installed")
        elif reason is not None:
            notes.append(f"{lib} stopped early: {reason}")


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


def best_peer(rows, kind, recall, batch=0, method_prefix=""):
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
            fl = floor["db"] * max(1, r.batch)
        else:
            fl = (floor["codes"] + gather_ms(base, r.k1)) * max(1, r.batch)
        floors[id(r)] = fl
        peer = best_peer(rows, r.queries, r.recall if r.recall is not None else 1.0, r.batch)
        body.append([f"{r.method} {r.params}".strip(), r.queries, fmt(r.med_ms), fmt(r.recall, ".4f"), fmt(fl),
                     fmt(r.med_ms / fl, ".2f"), fmt(r.own_med_ms / fl if r.own_med_ms else None, ".2f"),
                     peer.name if peer else "(none)", fmt(peer.med_ms) if peer else "",
                     fmt(r.med_ms / peer.med_ms, ".2f") if peer else ""])
    return md_table(head, body), floors


def goals(rows, floors, floor):
    """The speed goals, met or missed, each as the ratio it is stated in."""

    def ours(method, kind, batch=False):
        return [r for r in rows if r.library == "tavrin-l2" and r.method == method and r.queries == kind
                and bool(r.batch) == batch]

    def flat_batch(kind):
        return next((r for r in rows if r.library == "faiss" and r.method == "IndexFlatL2 batch"
                     and r.queries == kind), None)

    out = []

    def goal(text, value, target, ok):
        out.append([text, value, target, "n/a" if ok is None else ("met" if ok else "MISSED")])

    for kind in ("u8", "float"):
        hit = [r for r in ours("search", kind) if r.recall is not None and r.recall >= 0.99]
        if not hit:
            goal(f"search reaching recall@10 >= 0.99, {kind}", "no k1_fraction reached it", "", False)
        else:
            s = min(hit, key=lambda r: r.k1_fraction)
            x = s.med_ms / floor["codes"]
            goal(f"search at recall@10 >= 0.99 ({s.params}), {kind} / codes+norms read", f"{x:.2f}x",
                 "<= 1.3x", x <= 1.3)
            ex_u8 = ours("search_exact", "u8")
            if ex_u8:
                x = s.med_ms / ex_u8[0].med_ms
                goal(f"same, {kind} / search_exact on byte queries", f"{x:.2f}x", "<= 0.6x", x <= 0.6)
        default = [r for r in ours("search", kind) if r.k1_fraction == t.Config().k1_fraction]
        if default:
            x = default[0].med_ms / floors[id(default[0])]
            goal(f"search, default Config (k1 {default[0].k1}), {kind} / (codes+norms read + k1 row reads)",
                 f"{x:.2f}x", "<= 2x", x <= 2)
    ex = ours("search_exact", "float")
    if ex:
        x = ex[0].med_ms / floor["db"]
        goal("search_exact, float query / database read", f"{x:.2f}x", "<= 1.4x", x <= 1.4)
    for kind in ("u8", "float"):
        sb = [r for r in ours("search_batch", kind, True) if r.recall is not None and r.recall >= 0.99]
        if sb:
            s = min(sb, key=lambda r: r.k1_fraction)
            per_q = s.med_ms / s.batch
            goal(f"search_batch of {s.batch} ({s.params.split(',')[0]}), {kind}, per query", f"{per_q:.3f} ms",
                 "<= 0.5 ms", per_q <= 0.5)
            fb = flat_batch(kind)
            if fb:
                x = fb.med_ms / s.med_ms
                goal(f"FAISS IndexFlatL2 batch / search_batch, {kind}", f"{x:.1f}x", ">= 6x", x >= 6)
            x = TODAY_SEARCH_BATCH_MS / per_q
            goal(f"search_batch, {kind}: before the filters ({TODAY_SEARCH_BATCH_MS} ms a query) / now",
                 f"{x:.1f}x", ">= 15x", x >= 15)
    for kind, target in (("u8", 3.0), ("float", 1.0)):
        eb, fb = ours("search_exact_batch", kind, True), flat_batch(kind)
        if eb and fb:
            x = fb.med_ms / eb[0].med_ms
            goal(f"FAISS IndexFlatL2 batch / search_exact_batch, {kind}", f"{x:.2f}x",
                 f">= {target:g}x" if target > 1 else "> 1x (faster)", x >= target if target > 1 else x > 1)
    # Build plus one batch of queries, each library at its cheapest setting reaching
    # recall@10 0.99 on byte queries.
    totals = []
    for r in rows:
        if r.queries != "u8" or not r.batch or r.recall is None or r.recall < 0.99 or r.build_s is None:
            continue
        totals.append((r.build_s * 1e3 + r.med_ms, f"{r.library} {r.method} {r.params}".strip()))
    if totals:
        best = {}
        for ms, name in sorted(totals):
            best.setdefault(name.split(" ")[0], (ms, name))
        ranked = sorted(best.values())
        ours_best = best.get("tavrin-l2")
        summary = "; ".join(f"{name}: {ms / 1e3:.2f} s" for ms, name in ranked)
        goal("build + batch at recall@10 >= 0.99 (byte queries): the fastest library", summary, "ours first",
             ours_best is not None and ranked[0] == ours_best)
    b = [r for r in rows if r.library == "tavrin-l2" and r.method == "build"]
    if b:
        goal("build, wall clock", f"{b[0].build_s:.3f} s", "<= 0.25 s", b[0].build_s <= 0.25)
        n = BUILT_ROWS.get("n")
        if n:
            # The filters keep nothing per vector: the index holds the codes and the two
            # norms of every row, as before them (the RSS growth of the build is in its row).
            model = functools.partial(measure.index_memory_bytes, dim=1, stage1_dim=STAGE1_DIM)
            per_vector = (model(n) - model(0)) / n
            added = per_vector - (STAGE1_DIM + 8)
            goal("bytes per vector added to the index by the filters", f"{added:.0f} ({per_vector:.0f} in all)",
                 "<= 4", added <= 4)
    return md_table(["goal", "measured", "target", "verdict"], out)


def filter_table(rows, n):
    """How much of the database the filters sent to exact evaluation."""
    body = [[f"{r.method} {r.params}".strip(), r.queries, r.k1 if r.k1 is not None else "",
             f"{100 * r.exact_share[0]:.4f} %", f"{100 * r.exact_share[1]:.4f} %",
             f"{r.exact_share[0] * n:.0f} / {r.exact_share[1] * n:.0f}"]
            for r in rows if r.library == "tavrin-l2" and r.exact_share is not None]
    return md_table(["search", "queries", "k1", "median share", "largest share", "rows (median / largest)"], body)


def machine(load_start):
    info = {"model": platform.processor() or "?"}
    env = environment()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, val = line.partition(":")
                if key.strip() == "model name":
                    info["model"] = val.strip()
                    break
        with open("/proc/meminfo") as f:
            info["mem"] = f"{int(f.readline().split()[1]) / 2**20:.1f} GiB"
    except OSError:
        info["mem"] = "?"
    versions = {"python": env["python"], "numpy": env["numpy"]}
    for dist in ("tavrin-l2", "faiss-cpu", "hnswlib", "usearch"):
        try:
            versions[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            versions[dist] = "not installed"
    return (f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}\n"
            f"- CPU: {info['model']}, {os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable), "
            f"SIMD level {env['simd']} (the library's; this CPU can run {', '.join(env['simd_levels'])})\n"
            f"- memory: {info['mem']}; {platform.platform()}\n"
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
    goal_table = goals(rows, floors, floor)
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
        "## Rows settled exactly\n\nThe share of the database whose exact bound (search) or exact distance "
        "(search_exact) the filters had to compute, per single query: the rest was decided by the integer "
        "filters alone.\n\n" + filter_table(rows, n),
        "## Notes\n\n" + "\n".join(f"- {x}" for x in notes),
    ]) + "\n"
    print("\n" + report)
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / f"{name}.md").write_text(report)
        print(f"written to {args.out / (name + '.md')}")


if __name__ == "__main__":
    main(ARGS)
