"""The ``tavrin-l2`` command line (also ``python -m tavrin_l2``).

Subcommands:

``bench``
    Build and query an index on vector files or on built-in synthetic SIFT-like
    data, sweeping ``k1_fraction``; prints a table and writes a recall-vs-latency
    PNG and a JSON of every figure.
``groundtruth``
    Exact k-NN of a query file against a base file (or several, one after the
    other), written in the big-ann-benchmarks layout; with ``--radius``, every
    base vector within a squared distance of each query, in the big-ann-benchmarks
    range layout. The base is streamed in parts, and a killed run resumes
    (``tavrin_l2.groundtruth``).
``duplicates``
    Every pair of base vectors within a squared distance of each other (the
    self-join behind de-duplication), in that range layout.
``info``
    Package version, SIMD level and OpenMP thread count.

Progress bars (tqdm) appear only when stdout is a terminal and ``--quiet`` is
not given. Bad input ends the command with a one-line message on stderr and a
non-zero exit status, never a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

import _tavrin_l2
from _tavrin_l2 import Config, PartitionedIndex, TavrinL2

from . import __version__, datasets, equal_rows, formats, groundtruth
from ._bench import peers
from ._bench.measure import busy_warning, index_memory_bytes, omp_threads, ours, single_and_batch
from ._bench.plot import write_plot
from ._bench.report import PLOT_EXTRA, bar, environment, format_table, write_json
from .formats import INT32_MAX

PROG = "tavrin-l2"
# On the default synthetic data (200,000 rows) these keep 10 to 2,000 candidates: recall@10
# climbs from about 0.73 to 1 over the first five while latency grows, which is the
# trade-off the plot is for. The candidate floor k1_min is k during the sweep, else it would hide
# every fraction below k1_min / n (100 / 200,000 by default).
FRACTIONS = (0.00005, 0.0001, 0.00015, 0.0002, 0.0005, 0.002, 0.01)
SYNTH_N, SYNTH_NQ, SYNTH_DIM = 200_000, 200, 128
# The partitioned index's sweep: nprobe values, and lists of about 4 sqrt(n) rows.
NPROBES = (1, 4, 16, 32, 64, 128)


def default_lists(n: int) -> int:
    """About 4 sqrt(n) lists: FAISS's habit, and a list of about sqrt(n) / 4 rows."""
    return max(1, min(n, int(round(4 * math.sqrt(n)))))
MAX_TIMED = 1000  # single-query timings per point unless --timed says otherwise
GT_K_SAVED = 100  # ground truth is computed this deep so a saved file is reusable
EXACT_CHUNK = 64  # queries per exact batch call: big enough to share database blocks,
# small enough for the progress bar to move
PNG_NAME, JSON_NAME = "recall_latency.png", "bench.json"
RANGE_BLOCK = 64  # queries per range batch call, as EXACT_CHUNK
# Rows a block's range answer may hold (12 bytes each) before the block is split; never
# below the base's row count, so one query alone always fits.
BLOCK_RESULTS = 1 << 24
# Below this many rows the flat index's block pass is cheap enough that a partition
# would not repay its build.
RANGES_PARTITIONED_FROM = 20_000
MAX_PAIRS = 100_000_000  # duplicates' default --max-pairs: an 800 MB file


class CliError(Exception):
    """A failure the user can fix; main prints it as one line, without a traceback."""


def _bars_wanted(quiet: bool) -> bool:
    return not quiet and sys.stdout.isatty() and sys.stderr.isatty()


# --------------------------------------------------------------------------- input


def _reason(exc: BaseException, path) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    text = str(exc)
    # The dataset readers already start their messages with the file name.
    prefix = f"{os.fspath(path)}: "
    return text[len(prefix) :] if text.startswith(prefix) else text


def _read(path, role: str, count: int | None = None) -> np.ndarray:
    try:
        a = datasets.read_vectors(path)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot read {role} file {path}: {_reason(e, path)}") from None
    if len(a) == 0:
        raise CliError(f"cannot use {role} file {path}: it holds no vectors")
    return a[:count] if count is not None else a


def load_base(path, count: int | None = None) -> np.ndarray:
    """Base vectors as a C-contiguous uint8 array (a view of a ``.u8bin`` file, no copy)."""
    try:
        return formats.as_byte_rows(_read(path, "base", count))
    except ValueError as e:
        raise CliError(f"cannot use base file {path}: {e}") from None


def load_queries(path, dim: int, count: int | None = None) -> np.ndarray:
    q = _read(path, "query", count)
    if q.shape[1] != dim:
        raise CliError(f"query file {path} has dimension {q.shape[1]}, but the base vectors have {dim}")
    return np.ascontiguousarray(q, dtype=np.float32)


def load_groundtruth(path, nq: int, k: int, n: int) -> np.ndarray:
    try:
        ids, _ = datasets.read_groundtruth(path)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot read ground-truth file {path}: {_reason(e, path)}") from None
    if ids.shape[0] < nq:
        raise CliError(f"ground-truth file {path} has {ids.shape[0]} rows for {nq} queries")
    if ids.shape[1] < k:
        raise CliError(f"ground-truth file {path} holds {ids.shape[1]} neighbours per query, fewer than k = {k}")
    ids = np.array(ids[:nq, :k])
    # -1 marks a missing neighbour in some published files.
    if ids.size and (ids.min() < -1 or ids.max() >= n):
        bad = int(ids.max()) if ids.max() >= n else int(ids.min())
        raise CliError(f"ground-truth file {path} names vector {bad}, but the base has {n} vectors")
    return ids


def save_groundtruth(path, ids: np.ndarray, dists: np.ndarray) -> None:
    try:
        datasets.write_groundtruth(path, ids, dists)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot write ground-truth file {path}: {_reason(e, path)}") from None


@contextlib.contextmanager
def range_output(path, nq: int):
    """datasets.range_results_writer, its failures told as CliError; nothing reaches
    path unless the block completes."""
    try:
        with datasets.range_results_writer(path, nq) as out:
            yield out
    except (OSError, ValueError) as e:
        raise CliError(f"cannot write range results file {path}: {_reason(e, path)}") from None


# --------------------------------------------------------------------------- measuring


def new_index(dim: int, k: int, k1_fraction: float | None = None) -> TavrinL2:
    cfg = Config()
    cfg.dim = dim
    cfg.k = k
    if k1_fraction is not None:
        # The fraction alone decides: the floor is what a search needs to return k.
        cfg.k1_fraction, cfg.k1_min = k1_fraction, k
    return TavrinL2(cfg)


def build_index(base: np.ndarray, k: int, k1_fraction: float | None = None) -> TavrinL2:
    index = new_index(base.shape[1], k, k1_fraction)
    try:
        index.build_numpy(base)
    except (RuntimeError, ValueError, MemoryError) as e:
        raise CliError(f"cannot build the index: {e}") from None
    return index


def exact_knn(index: TavrinL2, queries: np.ndarray, k: int, bar) -> tuple[np.ndarray, np.ndarray]:
    nq = len(queries)
    ids = np.empty((nq, k), dtype=np.int32)
    dists = np.empty((nq, k), dtype=np.float32)
    for lo in range(0, nq, EXACT_CHUNK):
        hi = min(nq, lo + EXACT_CHUNK)
        ids[lo:hi], dists[lo:hi] = index.search_exact_batch(queries[lo:hi], k=k)
        bar.update(hi - lo)
    return ids, dists


def range_blocks(index: TavrinL2 | PartitionedIndex, queries: np.ndarray, radius: float, bar):
    """Yield (lo, lims, ids, dists): the complete range answers of queries[lo:lo + len(lims) - 1],
    block after block, each block's answer at most max(BLOCK_RESULTS, n) rows.

    ``queries`` may be uint8 base rows; each block is converted to float32 on its own.
    A block whose answer would be larger is split in halves until it fits (one query
    always does), then blocks grow back: dense stretches of the data cost retries,
    never memory.
    """
    cap = max(BLOCK_RESULTS, index.num_vectors())
    nq, lo, size = len(queries), 0, RANGE_BLOCK
    while lo < nq:
        size = min(size, nq - lo)
        block = np.ascontiguousarray(queries[lo : lo + size], dtype=np.float32)
        lims, ids, dists, incomplete_from = index._search_range_batch_with_cut(
            block, radius, max_results=cap)
        if incomplete_from >= 0:
            if size == 1:  # not for a built index, whose one answer holds at most n rows
                raise CliError(f"query {lo} has more than {cap} rows within squared distance {radius:g}")
            size //= 2
            continue
        yield lo, lims, ids, dists
        bar.update(size)
        lo += size
        size = min(RANGE_BLOCK, 2 * size)


def partitioned_sweep(base, queries, timed, gt, k, nprobes, lists, bars) -> tuple[list[dict], dict]:
    """The partitioned index at each nprobe, and its search until certified: recall,
    latency, QPS and the share of answers certified exact."""
    index = PartitionedIndex(new_index(base.shape[1], k).config(), lists)
    with bars(1, f"partitioned build, {lists:,} lists") as progress:
        try:
            index.build_numpy(base)
        except (RuntimeError, ValueError, MemoryError) as e:
            raise CliError(f"cannot build the partitioned index: {e}") from None
        progress.update(1)
    common = {"lists": lists, "build_seconds": index.build_seconds(), "memory_bytes": index.memory_bytes()}
    points = []
    wanted = [p for p in nprobes if p <= lists] or [lists]
    with bars(len(wanted) * (timed + 1), "nprobe sweep", "step") as progress:
        for nprobe in wanted:
            progress.set_description_str(f"nprobe {nprobe}")
            m = single_and_batch(ours(lambda q, p=nprobe: index.search(q, p, k=k)),
                                 lambda qs, p=nprobe: index.search_batch(qs, p, k)[0],
                                 queries, timed, gt, k, progress.update)
            certified = float(np.mean(index.search_batch(queries, nprobe, k)[2]))
            points.append({"nprobe": nprobe, "certified": certified, **m, **common})
    with bars(timed + 1, "search until certified", "query") as progress:
        m = single_and_batch(ours(lambda q: index.search_certified(q, k=k)),
                             lambda qs: index.search_certified_batch(qs, k)[0],
                             queries, timed, gt, k, progress.update)
    return points, {"certified": 1.0, **m, **common}


def _point(index: TavrinL2, queries, timed, gt, k, tick) -> dict:
    """One point of the k1_fraction sweep: its candidate count and its figures."""
    m = single_and_batch(ours(index.search), lambda qs: index.search_batch(qs)[0], queries, timed, gt, k, tick)
    return {"k1": index.search(queries[0]).k1, **m}


def _peer_faiss(xb, k, threads, bars) -> peers.Peer:
    return peers.faiss_flat(xb, threads)


def _peer_faiss_ivf(xb, k, threads, bars) -> peers.Peer:
    return peers.faiss_ivf(xb, threads, NPROBES)


def _peer_faiss_ivf_sq8(xb, k, threads, bars) -> peers.Peer:
    return peers.faiss_ivf_sq8_refine(xb, threads, default_lists(len(xb)), NPROBES)


def _peer_hnswlib(xb, k, threads, bars) -> peers.Peer:
    with bars(-(-len(xb) // peers.HNSW_ADD_CHUNK), "hnswlib build", "chunk") as bar:
        return peers.hnswlib_hnsw(xb, threads, efs=(max(k, 32), max(k, 128)), tick=bar.update)


# What --peers adds, by library: each builder makes one index over the float32 rows.
PEERS = (("faiss", _peer_faiss), ("faiss", _peer_faiss_ivf), ("faiss", _peer_faiss_ivf_sq8),
         ("hnswlib", _peer_hnswlib))


def run_peers(base, queries, gt, k, timed, bars) -> tuple[list[dict], list[dict]]:
    rows, skipped = [], []
    xb = np.ascontiguousarray(base, dtype=np.float32)
    threads, _ = omp_threads()
    for library, build in PEERS:

        def job(build=build):
            peer = build(xb, k, threads, bars)
            for params, apply in peer.settings:
                apply()
                with bars(timed + 1, f"{peer.name} {params}".strip(), "query") as bar:
                    m = single_and_batch(peer.search_one(k), lambda qs: peer.search(qs, k), queries, timed,
                                         gt, k, bar.update)
                rows.append(dict(library=peer.library, method=peer.method, params=params,
                                 build_seconds=peer.build_seconds, memory_bytes=peer.memory_bytes, **m))

        reason = peers.attempt(job)
        if reason is not None:
            skipped.append({"library": library, "reason": reason})
    return rows, skipped


# --------------------------------------------------------------------------- subcommands


def _warn_if_busy() -> None:
    warning = busy_warning(PROG)
    if warning is not None:
        print(warning, file=sys.stderr)


def cmd_bench(args) -> int:
    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise CliError(f"cannot create output folder {out}: {_reason(e, out)}") from None
    show = _bars_wanted(args.quiet)

    def bars(total, desc, unit="step"):
        return bar(show, total, desc, unit)

    if args.base is not None:
        base = load_base(args.base, args.n)
        queries = load_queries(args.queries, base.shape[1], args.nq)
        name = Path(args.base).name
    else:
        n, nq = args.n or SYNTH_N, args.nq or SYNTH_NQ
        base = datasets.synthetic_sift(n, SYNTH_DIM, seed=args.seed)
        queries = datasets.synthetic_queries(nq, SYNTH_DIM, seed=args.seed, base_seed=args.seed).astype(np.float32)
        name = f"synthetic SIFT-like (seed {args.seed})"
    n, dim = base.shape
    nq, k = len(queries), args.k
    if k > n:
        raise CliError(f"k = {k} exceeds the {n} base vectors")
    timed = min(nq, args.timed or MAX_TIMED)
    fractions = args.fractions

    gt = load_groundtruth(args.gt, nq, k, n) if args.gt is not None else None
    _warn_if_busy()  # once the inputs are known to be good, just before the clock starts

    builds = []
    with bars(1, f"build {n:,} x {dim}") as progress:
        index = build_index(base, k, fractions[0])
        builds.append(index.build_seconds())
        progress.update(1)

    if gt is not None:
        gt_source = f"from {args.gt}"
    else:
        gt_k = min(n, max(k, GT_K_SAVED))
        with bars(nq, "ground truth", "query") as progress:
            gt_ids, gt_dists = exact_knn(index, queries, gt_k, progress)
        if args.save_gt is not None:
            save_groundtruth(args.save_gt, gt_ids, gt_dists)
        gt = gt_ids[:, :k]
        gt_source = "computed by exact search" + (f", saved to {args.save_gt}" if args.save_gt else "")

    with bars(timed + 1, "exact search", "query") as progress:
        exact = single_and_batch(ours(index.search_exact), lambda qs: index.search_exact_batch(qs, k=k)[0],
                                 queries, timed, gt, k, progress.update)

    points, same = [], []
    first_with = {}  # k1 -> the fraction measured for it
    with bars(len(fractions) * (timed + 2), "k1_fraction sweep", "step") as progress:
        for i, f in enumerate(fractions):
            progress.set_description_str(f"k1_fraction {f:g}")
            if i:
                del index  # one index at a time: the old codes go before the new ones come
                index = build_index(base, k, f)
                builds.append(index.build_seconds())
            progress.update(1)
            k1 = index.search(queries[0]).k1
            if k1 in first_with:  # n * f rounds to a k1 already measured: the same search again
                same.append({"k1_fraction": f, "k1": k1, "same_as": first_with[k1]})
                progress.update(timed + 1)
                continue
            first_with[k1] = f
            points.append({"k1_fraction": f, **_point(index, queries, timed, gt, k, progress.update),
                           "build_seconds": builds[i]})
    stage1_dim = index.config().stage1_dim

    lists = args.lists or default_lists(n)
    partitioned, certified = partitioned_sweep(base, queries, timed, gt, k, args.nprobes, lists, bars)

    peer_rows, skipped = run_peers(base, queries, gt, k, timed, bars) if args.peers else ([], [])

    report = {
        "tool": f"{PROG} bench",
        **environment(),
        "dataset": {
            "name": name,
            "base": None if args.base is None else os.fspath(args.base),
            "queries": None if args.queries is None else os.fspath(args.queries),
            "seed": None if args.base is not None else args.seed,
            "n": n, "dim": dim, "nq": nq, "timed": timed, "k": k,
        },
        "ground_truth": gt_source,
        "index": {
            "stage1_dim": stage1_dim,
            "k1_min": k,
            "memory_bytes": index_memory_bytes(n, dim, stage1_dim),
            "database_bytes": n * dim,
            "build_seconds": float(np.median(builds)),
            "builds": len(builds),
        },
        "exact": exact,
        "points": points,
        "partitioned": partitioned,
        "certified": certified,
        "same_points": {"points": same},
        "peers": peer_rows,
        "skipped_peers": skipped,
    }

    png, js = out / PNG_NAME, out / JSON_NAME
    try:
        plotted = write_plot(png, report)
        report["files"] = {"png": os.fspath(png) if plotted else None, "json": os.fspath(js)}
        write_json(js, report)
    except OSError as e:
        raise CliError(f"cannot write to output folder {out}: {_reason(e, out)}") from None

    print(format_table(report))
    print()
    if plotted:
        print(f"wrote {png} and {js}")
    else:
        print(f"wrote {js}; no {PNG_NAME}: matplotlib is not installed")
        print(f"{PROG}: note: the plot needs matplotlib: {PLOT_EXTRA}", file=sys.stderr)
    return 0


def _base_file(path) -> groundtruth.BaseFile:
    rows = _read(path, "base")  # a map: only the header and the size are read
    try:
        return groundtruth.describe_base(path, rows.shape[0], rows.shape[1], rows.dtype)
    except OSError as e:
        raise CliError(f"cannot read base file {path}: {_reason(e, path)}") from None


def _groundtruth_job(args) -> groundtruth.Job:
    if os.path.isdir(args.out):  # found before the work, not when the finished file is moved there
        what = "ground-truth file" if args.radius is None else "range results file"
        raise CliError(f"cannot write {what} {args.out}: it is a folder")
    bases = [_base_file(p) for p in args.base]
    groundtruth.check_bases(bases)
    dim, n = bases[0].dim, sum(b.rows for b in bases)
    queries = load_queries(args.queries, dim)
    if args.k is not None and args.k > n:
        raise CliError(f"k = {args.k} exceeds the {n} base vectors")
    if n > INT32_MAX:
        raise CliError(f"the base files hold {n:,} rows; the int32 ids of the output number at most "
                       f"{INT32_MAX:,}")
    try:
        query_file = groundtruth.describe_queries(args.queries, len(queries), dim)
    except OSError as e:
        raise CliError(f"cannot read query file {args.queries}: {_reason(e, args.queries)}") from None
    return groundtruth.Job(bases, query_file, args.k, args.radius, args.block_queries)


def _resumed(progress):
    def start_at(amount: int) -> None:
        # Work an earlier run did is not this run's rate.
        if amount and hasattr(progress, "last_print_n"):
            progress.n = progress.last_print_n = amount
            progress.refresh()
    return start_at


def cmd_groundtruth(args) -> int:
    """Exact k nearest (or every row within --radius), the base streamed in parts."""
    try:
        job = _groundtruth_job(args)
        executor = groundtruth.DaskParts(args.scheduler) if args.scheduler else None
        show = _bars_wanted(args.quiet)
        desc = "ground truth" if args.radius is None else "range ground truth"
        try:
            with bar(show, job.queries.rows * job.rows, desc, " rows·queries") as progress:
                progress.unit_scale = True  # rows times queries run to billions
                groundtruth.run(job, args.out, resume=args.resume, part_rows=args.part_rows,
                                executor=executor, progress=progress.update, resumed=_resumed(progress),
                                note=lambda text: print(f"{PROG}: {text}", file=sys.stderr))
        finally:
            if executor is not None:
                executor.close()
    except groundtruth.GroundTruthError as e:
        raise CliError(str(e)) from None
    if not args.quiet:
        n, nq = job.rows, job.queries.rows
        if args.radius is None:
            print(f"wrote {args.out}: {nq:,} queries x {args.k} neighbours of {n:,} base vectors "
                  "(ids, then squared distances)")
        else:
            total = int(datasets.read_range_results(args.out)[0][-1])
            print(f"wrote {args.out}: {total:,} base vectors within squared distance {args.radius:g} of "
                  f"{nq:,} queries, among {n:,} (range layout: counts, ids, squared distances)")
    return 0


def _partitioned_for_ranges(base: np.ndarray, show: bool) -> PartitionedIndex:
    lists = default_lists(len(base))
    index = PartitionedIndex(new_index(base.shape[1], 1).config(), lists)  # k plays no part
    with bar(show, 1, f"partition {len(base):,} x {base.shape[1]} into {lists:,} lists") as progress:
        try:
            index.build_numpy(base)
        except (RuntimeError, ValueError, MemoryError) as e:
            raise CliError(f"cannot build the index: {e}") from None
        progress.update(1)
    return index


def _seconds_for_block(index: TavrinL2 | PartitionedIndex, block: np.ndarray, radius: float) -> float:
    """The better of two runs: the first may wake the threads."""
    best = math.inf
    for _ in range(2):
        start = time.perf_counter()
        cut = index._search_range_batch_with_cut(block, radius, max_results=BLOCK_RESULTS)[3]
        best = math.inf if cut >= 0 else min(best, time.perf_counter() - start)
    return best


def _index_for_ranges(base: np.ndarray, radius: float, show: bool) -> TavrinL2 | PartitionedIndex:
    """The faster of the two kinds for this radius; they answer a range search with the
    same bits. The partitioned index reads only the lists its bounds cannot rule out,
    which wins while the radius is small beside the gaps between lists; the flat index
    shares one pass over the codes among a block of queries, which wins once most lists
    must be read. A block of rows spread over the base, timed on both, decides."""
    with bar(show, 1, f"build {len(base):,} x {base.shape[1]}") as progress:
        flat = build_index(base, 1)  # k plays no part in a range search
        progress.update(1)
    if len(base) < RANGES_PARTITIONED_FROM:
        return flat
    partitioned = _partitioned_for_ranges(base, show)
    sample = np.ascontiguousarray(base[:: max(1, len(base) // RANGE_BLOCK)][:RANGE_BLOCK], dtype=np.float32)
    if _seconds_for_block(partitioned, sample, radius) < _seconds_for_block(flat, sample, radius):
        return partitioned
    return flat


def _too_many_pairs(args, row: int, n: int) -> CliError:
    return CliError(f"more than {args.max_pairs:,} pairs lie within squared distance {args.radius:g} "
                    f"(counted up to row {row:,} of {n:,}): lower --radius, or "
                    f"raise --max-pairs (at most {INT32_MAX:,})")


def _exact_copies(args, base: np.ndarray, show: bool) -> int:
    """--radius 0: the pairs of equal rows, by hashing (equal_rows.py); the same file as
    the range search writes, found without an index."""
    n = len(base)
    members, ends = equal_rows.equal_row_groups(base)
    running = np.cumsum(equal_rows.pair_counts(n, members, ends))
    if n and running[-1] > args.max_pairs:
        raise _too_many_pairs(args, int(np.argmax(running > args.max_pairs)), n)
    with bar(show, n, "duplicates", "row") as progress, range_output(args.out, n) as out:
        for lims, ids, dists in equal_rows.pair_blocks(n, members, ends):
            out.write(lims, ids, dists)
            progress.update(len(lims) - 1)
        return out.total


def _pairs_within(args, base: np.ndarray, show: bool) -> int:
    n = len(base)
    index = _index_for_ranges(base, args.radius, show)
    with bar(show, n, "duplicates", "row") as progress, range_output(args.out, n) as out:
        for lo, lims, ids, dists in range_blocks(index, base, args.radius, progress):
            # Row i's answer holds i itself and every partner j < i, found again from j:
            # only j > i is new.
            owner = np.repeat(np.arange(lo, lo + len(lims) - 1), np.diff(lims))
            keep = ids > owner
            counts = np.bincount(owner[keep] - lo, minlength=len(lims) - 1)
            if out.total + int(keep.sum()) > args.max_pairs:
                raise _too_many_pairs(args, lo + len(lims) - 2, n)
            out.write(np.concatenate(([0], np.cumsum(counts))), ids[keep], dists[keep])
        return out.total


def cmd_duplicates(args) -> int:
    base = load_base(args.base)
    n = len(base)
    show = _bars_wanted(args.quiet)
    if args.radius == 0:
        pairs = _exact_copies(args, base, show)
    else:
        pairs = _pairs_within(args, base, show)
    if not args.quiet:
        print(f"wrote {args.out}: {pairs:,} pairs of the {n:,} rows within squared distance {args.radius:g} "
              "(range layout: row i lists its partners j > i)")
    return 0


def cmd_info(args) -> int:
    env = environment()
    print(f"{PROG} {env['version']}")
    print(f"  SIMD level      {env['simd']} (the library's kernels; this CPU can run "
          f"{', '.join(env['simd_levels'])})")
    for level in _tavrin_l2.simd_level_support():
        runs = "runs here" if level["runs_here"] else "not on this machine"
        print(f"    {level['name']:<8} {runs}: needs {level['needs']}")
    present = [name for name, has in _tavrin_l2.cpu_features().items() if has]
    print(f"  CPU features    {' '.join(present) or 'none of those the levels check'}")
    print(f"  OpenMP threads  {env['omp_threads']} ({env['omp_threads_source']}), "
          f"OMP_WAIT_POLICY {env['omp_wait_policy']}")
    print(f"  module          {getattr(_tavrin_l2, '__file__', '?')}")
    print(f"  python {env['python']}, numpy {env['numpy']}")
    return 0


# --------------------------------------------------------------------------- parser


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _nprobes(text: str) -> tuple[int, ...]:
    try:
        values = tuple(int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"nprobes must be comma-separated integers, got {text!r}") from None
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"nprobes must be at least 1, got {text!r}")
    return values


def _fractions(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(x) for x in text.split(",") if x.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None
    if not values or any(not 0.0 < v <= 1.0 for v in values):
        raise argparse.ArgumentTypeError(f"fractions must lie in (0, 1], got {text!r}")
    return values


def _radius(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if math.isnan(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative squared distance, got {text!r}")
    return value


def _max_pairs(text: str) -> int:
    value = _positive(text)
    if value > INT32_MAX:
        raise argparse.ArgumentTypeError(f"must be at most {INT32_MAX} (the file's int32 count), "
                                         f"got {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Deterministic k-NN search over uint8 vectors.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{bench,groundtruth,duplicates,info}")
    suffixes = ", ".join((*datasets.BIN_SUFFIXES, *datasets.VECS_SUFFIXES))

    b = sub.add_parser("bench", help="sweep k1_fraction: recall, nDCG, latency, QPS; table, PNG and JSON",
                       description="Build and query an index on vector files (" + suffixes + ") or, by "
                       "default, on synthetic SIFT-like data, sweeping k1_fraction.")
    b.add_argument("--base", help="base vectors (uint8 values)")
    b.add_argument("--queries", help="query vectors")
    b.add_argument("--gt", help="ground truth in the big-ann-benchmarks layout (default: computed exactly)")
    b.add_argument("--n", type=_positive, help=f"base rows to use (synthetic default {SYNTH_N:,}; "
                   "with files, the first N rows)")
    b.add_argument("--nq", type=_positive, help=f"queries to use (synthetic default {SYNTH_NQ}; "
                   "with files, the first NQ)")
    b.add_argument("--k", type=_positive, default=10, help="neighbours per query (default 10)")
    b.add_argument("--out", default="tavrin-bench-out", help="folder for the PNG and JSON "
                   "(default ./tavrin-bench-out)")
    b.add_argument("--fractions", type=_fractions, default=FRACTIONS,
                   help="comma-separated k1_fraction values (default " + ",".join(map(str, FRACTIONS)) + ")")
    b.add_argument("--timed", type=_positive, help=f"queries timed one by one (default all, at most {MAX_TIMED})")
    b.add_argument("--lists", type=_positive, help="lists of the partitioned index (default about 4 sqrt(n))")
    b.add_argument("--nprobes", type=_nprobes, default=NPROBES,
                   help="comma-separated nprobe values of its sweep (default " + ",".join(map(str, NPROBES)) + ")")
    b.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default 0)")
    b.add_argument("--save-gt", help="write the computed ground truth here (big-ann-benchmarks layout)")
    b.add_argument("--peers", action="store_true", help="also measure FAISS IndexFlatL2, IVFFlat and "
                   "IVF-SQ8 with a re-rank, and hnswlib, when installed (the peers extra: "
                   "pip install \".[peers]\")")
    b.add_argument("--quiet", action="store_true", help="no progress bars")
    # Its own usage errors read "tavrin-l2 bench: error: ...", as argparse's do.
    b.set_defaults(func=cmd_bench, usage_error=b.error)

    g = sub.add_parser("groundtruth", help="exact k-NN (or range) ground truth of queries against a base, "
                       "in the big-ann layout",
                       description="Exact k-NN ground truth, written as uint32 nq, uint32 k, all ids "
                       "(int32), then all squared distances (float32). With --radius instead: every base "
                       "vector within that squared distance of each query, written in the big-ann range "
                       "layout: int32 nq, int32 total, int32 counts[nq], int32 ids[total], float32 "
                       "dists[total], each query's rows ascending by (distance, id). The base may be "
                       "larger than memory: it is read in parts, once per block of queries; finished "
                       "blocks wait in OUT.partial/ until the file is complete (see --resume).")
    g.add_argument("--base", required=True, nargs="+", metavar="FILE",
                   help="base vectors (uint8 values); several files are one base, rows numbered "
                   "through in the order given")
    g.add_argument("--queries", required=True, help="query vectors")
    g.add_argument("--out", required=True, help="ground-truth file to write")
    g.add_argument("--k", type=_positive, help="neighbours per query (default 100); not with --radius")
    g.add_argument("--radius", type=_radius, metavar="R", help="write every base vector within squared "
                   "L2 distance R (<= R) of each query, in the range layout, instead of the k nearest; "
                   "not with --k")
    g.add_argument("--resume", action="store_true", help="finish the unfinished run in OUT.partial/ "
                   "(refused if the inputs or options changed); without one, say so and start afresh")
    g.add_argument("--scheduler", metavar="ADDR", help="answer the parts as tasks on the Dask cluster "
                   "of this scheduler (its workers must be able to read the files at the same paths)")
    g.add_argument("--part-rows", type=_positive, metavar="N", help="base rows read at a time "
                   f"(default {groundtruth.PART_BYTES >> 20} MiB of rows)")
    g.add_argument("--block-queries", type=_positive, default=groundtruth.BLOCK_QUERIES, metavar="N",
                   help=f"queries per block: each block reads the base once and is saved as it finishes "
                   f"(default {groundtruth.BLOCK_QUERIES})")
    g.add_argument("--quiet", action="store_true", help="no progress bars and no summary line")
    g.set_defaults(func=cmd_groundtruth, usage_error=g.error)

    d = sub.add_parser("duplicates", help="every pair of base vectors within a squared distance, "
                       "in the big-ann range layout",
                       description="The self-join behind de-duplication: every pair of rows i < j of "
                       "the base whose squared L2 distance is at most R, with its distance. Written in "
                       "the big-ann range layout with one entry per row: row i lists its partners j > i, "
                       "ascending by (distance, j); read it with tavrin_l2.datasets.read_range_results.")
    d.add_argument("--base", required=True, help="base vectors (uint8 values)")
    d.add_argument("--radius", required=True, type=_radius, metavar="R",
                   help="largest squared L2 distance of a pair (0 finds exact copies)")
    d.add_argument("--out", required=True, help="pairs file to write")
    d.add_argument("--max-pairs", type=_max_pairs, default=MAX_PAIRS, metavar="N",
                   help=f"fail, writing nothing, once more than N pairs are found (default {MAX_PAIRS:,}; "
                   f"at most {INT32_MAX:,}, what the file can count)")
    d.add_argument("--quiet", action="store_true", help="no progress bars and no summary line")
    d.set_defaults(func=cmd_duplicates)

    i = sub.add_parser("info", help="version, SIMD level and OpenMP threads")
    i.set_defaults(func=cmd_info)
    return parser


def _check_bench_args(args) -> None:
    error = args.usage_error
    if (args.base is None) != (args.queries is None):
        error("--base and --queries go together")
    if args.gt is not None and args.base is None:
        error("--gt needs --base and --queries")
    if args.gt is not None and args.save_gt is not None:
        error("--save-gt saves computed ground truth; it cannot be combined with --gt")
    if args.gt is not None and args.n is not None:
        error("--n cannot be combined with --gt, whose ids refer to the whole base file")


def _check_groundtruth_args(args) -> None:
    if args.radius is not None and args.k is not None:
        args.usage_error("--radius and --k cannot be combined: --radius writes every vector within the "
                         "radius, --k the k nearest")
    if args.radius is None and args.k is None:
        args.k = 100


def _stdout_to_devnull() -> None:
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):  # replaced by an in-memory stream
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status (0 on success)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command == "bench":
            _check_bench_args(args)
        elif args.command == "groundtruth":
            _check_groundtruth_args(args)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else 0 if e.code is None else 2
    try:
        status = args.func(args)
        # Written here rather than at exit, so a closed pipe is met inside this try.
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`tavrin-l2 info | head -2`): nobody is left to tell.
        # Python would try to flush stdout once more at exit and report that failure,
        # so stdout goes to devnull first.
        _stdout_to_devnull()
        return 1
    except CliError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
