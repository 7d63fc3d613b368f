"""The ``tavrin-l2`` command line (also ``python -m tavrin_l2``).

Subcommands:

``bench``
    Build and query an index on vector files or on built-in synthetic SIFT-like
    data, sweeping ``k1_fraction``; prints a table and writes a recall-vs-latency
    PNG and a JSON of every figure.
``groundtruth``
    Exact k-NN of a query file against a base file, written in the
    big-ann-benchmarks layout.
``info``
    Package version, SIMD level and OpenMP thread count.

Progress bars (tqdm) appear only when stdout is a terminal and ``--quiet`` is
not given. Bad input ends the command with a one-line message on stderr and a
non-zero exit status, never a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _tavrin_l2 import Config, TavrinL2, ndcg_at_k, recall_at_k

from . import __version__, datasets

PROG = "tavrin-l2"
FRACTIONS = (0.002, 0.005, 0.01, 0.02, 0.05, 0.1)
SYNTH_N, SYNTH_NQ, SYNTH_DIM = 200_000, 200, 128
MAX_TIMED = 1000  # single-query timings per point unless --timed says otherwise
GT_K_SAVED = 100  # ground truth is computed this deep so a saved file is reusable
EXACT_CHUNK = 64  # queries per exact batch call: big enough to share database blocks,
# small enough for the progress bar to move
PNG_NAME, JSON_NAME = "recall_latency.png", "bench.json"


class CliError(Exception):
    """A failure the user can fix; main prints it as one line, without a traceback."""


# --------------------------------------------------------------------------- environment


def simd_level() -> str:
    """The kernel set the library dispatches to on this CPU: "avx2" or "scalar".

    The library picks AVX2 kernels whenever the CPU has AVX2 and the plain ones
    otherwise; the module does not report its choice, so the CPU flags stand in.
    """
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return "avx2" if "avx2" in line.split() else "scalar"
    except OSError:
        return "unknown"
    return "scalar"


def omp_threads() -> tuple[int, str]:
    """Threads of the OpenMP default team and where that number comes from."""
    env = os.environ.get("OMP_NUM_THREADS", "")
    # The variable may list one count per nesting level; the first is ours.
    first = env.split(",")[0].strip()
    if first.isdigit() and int(first) > 0:
        return int(first), "OMP_NUM_THREADS"
    try:
        return len(os.sched_getaffinity(0)), "CPUs available to this process"
    except (AttributeError, OSError):
        return os.cpu_count() or 1, "CPU count"


# --------------------------------------------------------------------------- progress


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def set_description_str(self, desc: str) -> None:
        pass

    def close(self) -> None:
        pass


@contextlib.contextmanager
def _bar(enabled: bool, total: int, desc: str, unit: str = "step"):
    """A tqdm bar on stderr when enabled and tqdm is installed, else a silent stand-in."""
    bar = _NoBar()
    if enabled:
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            bar = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True)
    try:
        yield bar
    finally:
        bar.close()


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
    a = _read(path, "base", count)
    if a.dtype == np.uint8:
        return a if a.flags.c_contiguous else np.ascontiguousarray(a)
    # Other files are accepted when every value is a byte, so nothing is
    # silently wrapped by the index's cast to uint8.
    out = np.empty(a.shape, dtype=np.uint8)
    rows = max(1, (1 << 22) // a.shape[1])
    for lo in range(0, len(a), rows):
        chunk = np.asarray(a[lo : lo + rows])
        ok = chunk.min() >= 0 and chunk.max() <= 255
        if ok and chunk.dtype.kind == "f":
            ok = bool(np.all(chunk == np.rint(chunk)))
        if not ok:
            raise CliError(
                f"cannot use base file {path}: its {a.dtype} values are not all whole numbers "
                "0..255, and the index stores uint8 vectors"
            )
        out[lo : lo + rows] = chunk
    return out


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


# --------------------------------------------------------------------------- measuring


def new_index(dim: int, k: int, k1_fraction: float | None = None) -> TavrinL2:
    cfg = Config()
    cfg.dim = dim
    cfg.k = k
    if k1_fraction is not None:
        cfg.k1_fraction = k1_fraction
    return TavrinL2(cfg)


def build_index(base: np.ndarray, k: int, k1_fraction: float | None = None) -> TavrinL2:
    index = new_index(base.shape[1], k, k1_fraction)
    try:
        index.build_numpy(base)
    except (RuntimeError, ValueError, MemoryError) as e:
        raise CliError(f"cannot build the index: {e}") from None
    return index


def index_memory_bytes(n: int, dim: int, stage1_dim: int) -> int:
    """Bytes the index adds to the database: codes, two norms per vector, basis and steps."""
    return n * stage1_dim + 8 * n + 4 * stage1_dim * (dim + 1)


def exact_knn(index: TavrinL2, queries: np.ndarray, k: int, bar) -> tuple[np.ndarray, np.ndarray]:
    nq = len(queries)
    ids = np.empty((nq, k), dtype=np.int32)
    dists = np.empty((nq, k), dtype=np.float32)
    for lo in range(0, nq, EXACT_CHUNK):
        hi = min(nq, lo + EXACT_CHUNK)
        ids[lo:hi], dists[lo:hi] = index.search_exact_batch(queries[lo:hi], k=k)
        bar.update(hi - lo)
    return ids, dists


def quality(ids: np.ndarray, gt: np.ndarray, k: int) -> tuple[float, float]:
    """Mean recall@k and nDCG@k of result rows (-1 padded) against ground-truth rows."""
    recall = ndcg = 0.0
    for row, truth in zip(ids, gt):
        got = row[:k]
        got = got[got >= 0].tolist()
        wanted = truth[:k].tolist()
        recall += recall_at_k(got, wanted, k)
        ndcg += ndcg_at_k(got, wanted, k)
    nq = max(1, len(ids))
    return recall / nq, ndcg / nq


def time_each(search, queries: np.ndarray, bar) -> tuple[np.ndarray, object]:
    """Wall-clock milliseconds of one call per query, after one untimed warm-up call."""
    first = search(queries[0])  # pages in the database and the codes
    ms = np.empty(len(queries))
    for i, q in enumerate(queries):
        t0 = time.perf_counter_ns()
        search(q)
        ms[i] = (time.perf_counter_ns() - t0) / 1e6
        bar.update(1)
    return ms, first


def measure(search_one, search_all, queries, timed: int, gt, k: int, bar) -> tuple[dict, object]:
    """Latency of single calls, QPS of one call over all queries, and accuracy;
    also the answer of the warm-up call, for what a single search reports."""
    ms, first = time_each(search_one, queries[:timed], bar)
    t0 = time.perf_counter()
    ids = search_all(queries)
    qps = len(queries) / max(time.perf_counter() - t0, 1e-9)
    bar.update(1)
    recall, ndcg = quality(np.asarray(ids), gt, k)
    p50, p99 = np.percentile(ms, [50, 99])
    return {"recall": recall, "ndcg": ndcg, "p50_ms": float(p50), "p99_ms": float(p99), "qps": qps}, first


# --------------------------------------------------------------------------- peers


def _peer_faiss(base, queries, gt, k, timed, bars):
    import faiss

    n, dim = base.shape
    xb = np.ascontiguousarray(base, dtype=np.float32)
    with bars(timed + 2, "faiss IndexFlatL2", "query") as bar:
        t0 = time.perf_counter()
        index = faiss.IndexFlatL2(dim)
        index.add(xb)
        build = time.perf_counter() - t0
        bar.update(1)
        m, _ = measure(
            lambda q: index.search(q[None, :], k),
            lambda qs: index.search(qs, k)[1],
            queries, timed, gt, k, bar,
        )
    return [dict(library="faiss", method="IndexFlatL2", params="", build_seconds=build,
                 memory_bytes=n * dim * 4, **m)]


def _peer_hnswlib(base, queries, gt, k, timed, bars):
    import hnswlib

    n, dim = base.shape
    threads, _ = omp_threads()
    m_links, ef_construction = 16, 64
    efs = (max(k, 32), max(k, 128))
    chunk = 10_000
    index = hnswlib.Index(space="l2", dim=dim)  # hnswlib's "l2" is the squared distance
    index.init_index(max_elements=n, M=m_links, ef_construction=ef_construction, random_seed=100)
    index.set_num_threads(threads)
    rows = []
    with bars(-(-n // chunk), "hnswlib build", "chunk") as bar:
        t0 = time.perf_counter()
        for lo in range(0, n, chunk):
            hi = min(n, lo + chunk)
            index.add_items(np.asarray(base[lo:hi], dtype=np.float32), np.arange(lo, hi))
            bar.update(1)
        build = time.perf_counter() - t0
    for ef in efs:
        index.set_ef(ef)
        with bars(timed + 1, f"hnswlib ef={ef}", "query") as bar:
            m, _ = measure(
                lambda q: index.knn_query(q, k=k),
                lambda qs: index.knn_query(qs, k=k)[0],
                queries, timed, gt, k, bar,
            )
        rows.append(dict(library="hnswlib", method="HNSW",
                         params=f"M={m_links} efC={ef_construction} ef={ef}",
                         build_seconds=build, memory_bytes=None, **m))
    return rows


PEERS = (("faiss", _peer_faiss), ("hnswlib", _peer_hnswlib))


def run_peers(base, queries, gt, k, timed, bars) -> tuple[list[dict], list[dict]]:
    rows, skipped = [], []
    for name, run in PEERS:
        try:
            rows += run(base, queries, gt, k, timed, bars)
        except ImportError:
            skipped.append({"library": name, "reason": "not installed"})
        except Exception as e:  # a peer's failure must not lose our own figures
            skipped.append({"library": name, "reason": f"{type(e).__name__}: {e}"})
    return rows, skipped


# --------------------------------------------------------------------------- output


def _atomic_write(path: Path, write) -> None:
    """Let ``write`` fill a temporary file, then move it over ``path``: a reader
    never sees half a plot or half a JSON."""
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    os.close(fd)
    umask = os.umask(0o022)  # mkstemp makes 0600; give the mode a plain open() would
    os.umask(umask)
    try:
        os.chmod(tmp, 0o666 & ~umask)
        write(tmp)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def write_plot(path: Path, report: dict) -> bool:
    """Recall against median latency; False when matplotlib is not installed."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        return False
    k = report["dataset"]["k"]
    # A bare Figure with the Agg canvas draws off-screen and leaves pyplot's
    # global state (and any backend the caller chose) alone.
    fig = Figure(figsize=(7.5, 4.8), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    pts = report["points"]
    ax.plot([p["p50_ms"] for p in pts], [p["recall"] for p in pts], "o-", color="C0",
            label="tavrin-l2 (k1_fraction sweep)")
    for p in pts:
        ax.annotate(f"{p['k1_fraction']:g}", (p["p50_ms"], p["recall"]), textcoords="offset points",
                    xytext=(4, -10), fontsize=7, color="C0")
    ex = report["exact"]
    ax.plot([ex["p50_ms"]], [ex["recall"]], "s", color="C3", label="tavrin-l2 exact")
    styles = zip("^vD<>ph*", ("C1", "C2", "C4", "C5", "C6", "C8", "C9", "C7"))
    for peer in report["peers"]:
        label = f"{peer['library']} {peer['method']} {peer['params']}".strip()
        marker, color = next(styles, ("x", "k"))
        ax.plot([peer["p50_ms"]], [peer["recall"]], marker, color=color, label=label)
    ax.set_xscale("log")
    plain = FuncFormatter(lambda v, _: f"{v:g}")
    ax.xaxis.set_major_formatter(plain)
    xs = [p["p50_ms"] for p in pts] + [ex["p50_ms"]] + [p["p50_ms"] for p in report["peers"]]
    # Within one decade there is no major tick to read, so the minor ones get labels.
    if max(xs) < 10 * min(xs):
        ax.xaxis.set_minor_formatter(plain)
        ax.tick_params(axis="x", which="minor", labelsize=7)
    ax.margins(0.1)
    ax.set_xlabel("latency p50 per query (ms, log scale)")
    ax.set_ylabel(f"recall@{k}")
    ds = report["dataset"]
    ax.set_title(f"{ds['name']}: {ds['n']:,} x {ds['dim']}, {ds['nq']} queries", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    _atomic_write(path, lambda tmp: fig.savefig(tmp, format="png", dpi=120))
    return True


def _fmt(value, spec: str) -> str:
    return "-" if value is None else format(value, spec)


def format_table(report: dict) -> str:
    ds, ix, k = report["dataset"], report["index"], report["dataset"]["k"]
    lines = [
        f"tavrin-l2 bench: {ds['name']}, {ds['n']:,} x {ds['dim']} base vectors, "
        f"{ds['nq']:,} queries, k = {k}",
        f"  ground truth {report['ground_truth']}; latency over {ds['timed']:,} single queries; "
        f"SIMD {report['simd']}, {report['omp_threads']} OpenMP threads",
        f"  build {ix['build_seconds']:.3f} s (median of {ix['builds']}), index memory "
        f"{ix['memory_bytes'] / 2**20:.1f} MiB beside the {ix['database_bytes'] / 2**20:.1f} MiB database "
        f"(stage1_dim {ix['stage1_dim']})",
        "",
    ]
    head = (f"  {'method':<34}{'k1':>8}{'recall@' + str(k):>11}{'nDCG@' + str(k):>10}"
            f"{'p50 ms':>9}{'p99 ms':>9}{'QPS':>10}{'build s':>9}{'mem MiB':>9}")
    lines += [head, "  " + "-" * (len(head) - 2)]

    def row(name, k1, r, build=None, mem=None):
        return (f"  {name:<34}{_fmt(k1, ',d'):>8}{r['recall']:>11.4f}{r['ndcg']:>10.4f}"
                f"{r['p50_ms']:>9.3f}{r['p99_ms']:>9.3f}{r['qps']:>10,.0f}"
                f"{_fmt(build, '.3f'):>9}{_fmt(None if mem is None else mem / 2**20, '.1f'):>9}")

    for p in report["points"]:
        lines.append(row(f"tavrin-l2 k1_fraction={p['k1_fraction']:g}", p["k1"], p,
                         p["build_seconds"], ix["memory_bytes"]))
    lines.append(row("tavrin-l2 exact", None, report["exact"]))
    for peer in report["peers"]:
        name = f"{peer['library']} {peer['method']} {peer['params']}".strip()
        lines.append(row(name, None, peer, peer["build_seconds"], peer["memory_bytes"]))
    for s in report["skipped_peers"]:
        lines.append(f"  ({s['library']} skipped: {s['reason']})")
    return "\n".join(lines)


# --------------------------------------------------------------------------- subcommands


def cmd_bench(args) -> int:
    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise CliError(f"cannot create output folder {out}: {_reason(e, out)}") from None
    show = _bars_wanted(args.quiet)

    def bars(total, desc, unit="step"):
        return _bar(show, total, desc, unit)

    if args.base is not None:
        base = load_base(args.base, args.n)
        queries = load_queries(args.queries, base.shape[1], args.nq)
        name = Path(args.base).name
    else:
        n, nq = args.n or SYNTH_N, args.nq or SYNTH_NQ
        base = datasets.synthetic_sift(n, SYNTH_DIM, seed=args.seed)
        queries = datasets.synthetic_queries(nq, SYNTH_DIM, seed=args.seed).astype(np.float32)
        name = f"synthetic SIFT-like (seed {args.seed})"
    n, dim = base.shape
    nq, k = len(queries), args.k
    if k > n:
        raise CliError(f"k = {k} exceeds the {n} base vectors")
    timed = min(nq, args.timed or MAX_TIMED)
    fractions = args.fractions

    gt = load_groundtruth(args.gt, nq, k, n) if args.gt is not None else None

    builds = []
    with bars(1, f"build {n:,} x {dim}") as bar:
        index = build_index(base, k, fractions[0])
        builds.append(index.build_seconds())
        bar.update(1)

    if gt is not None:
        gt_source = f"from {args.gt}"
    else:
        gt_k = min(n, max(k, GT_K_SAVED))
        with bars(nq, "ground truth", "query") as bar:
            gt_ids, gt_dists = exact_knn(index, queries, gt_k, bar)
        if args.save_gt is not None:
            try:
                datasets.write_groundtruth(args.save_gt, gt_ids, gt_dists)
            except (OSError, ValueError) as e:
                raise CliError(f"cannot write ground-truth file {args.save_gt}: {_reason(e, args.save_gt)}") from None
        gt = gt_ids[:, :k]
        gt_source = "computed by exact search" + (f", saved to {args.save_gt}" if args.save_gt else "")

    with bars(timed + 1, "exact search", "query") as bar:
        exact, _ = measure(index.search_exact, lambda qs: index.search_exact_batch(qs, k=k)[0],
                           queries, timed, gt, k, bar)

    points = []
    with bars(len(fractions) * (timed + 2), "k1_fraction sweep", "step") as bar:
        for i, f in enumerate(fractions):
            bar.set_description_str(f"k1_fraction {f:g}")
            if i:
                del index  # one index at a time: the old codes go before the new ones come
                index = build_index(base, k, f)
                builds.append(index.build_seconds())
            bar.update(1)
            m, first = measure(index.search, lambda qs: index.search_batch(qs)[0], queries, timed, gt, k, bar)
            points.append({"k1_fraction": f, "k1": first.k1, **m, "build_seconds": builds[i]})
    stage1_dim = index.config().stage1_dim

    peers, skipped = run_peers(base, queries, gt, k, timed, bars) if args.peers else ([], [])

    threads, _ = omp_threads()
    report = {
        "tool": f"{PROG} bench",
        "version": __version__,
        "simd": simd_level(),
        "omp_threads": threads,
        "python": platform.python_version(),
        "numpy": np.__version__,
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
            "memory_bytes": index_memory_bytes(n, dim, stage1_dim),
            "database_bytes": n * dim,
            "build_seconds": float(np.median(builds)),
            "builds": len(builds),
        },
        "exact": exact,
        "points": points,
        "peers": peers,
        "skipped_peers": skipped,
    }

    png, js = out / PNG_NAME, out / JSON_NAME
    try:
        plotted = write_plot(png, report)
        report["files"] = {"png": os.fspath(png) if plotted else None, "json": os.fspath(js)}
        text = json.dumps(report, indent=2, allow_nan=False) + "\n"
        _atomic_write(js, lambda tmp: Path(tmp).write_text(text))
    except OSError as e:
        raise CliError(f"cannot write to output folder {out}: {_reason(e, out)}") from None

    print(format_table(report))
    print()
    if plotted:
        print(f"wrote {png} and {js}")
    else:
        print(f"wrote {js}")
        print(f"{PROG}: note: matplotlib is not installed, so no plot was drawn", file=sys.stderr)
    return 0


def cmd_groundtruth(args) -> int:
    base = load_base(args.base)
    queries = load_queries(args.queries, base.shape[1])
    n, nq = len(base), len(queries)
    if args.k > n:
        raise CliError(f"k = {args.k} exceeds the {n} base vectors")
    show = _bars_wanted(args.quiet)
    with _bar(show, 1, f"build {n:,} x {base.shape[1]}") as bar:
        index = build_index(base, args.k)
        bar.update(1)
    with _bar(show, nq, "ground truth", "query") as bar:
        ids, dists = exact_knn(index, queries, args.k, bar)
    try:
        datasets.write_groundtruth(args.out, ids, dists)
    except (OSError, ValueError) as e:
        raise CliError(f"cannot write ground-truth file {args.out}: {_reason(e, args.out)}") from None
    if not args.quiet:
        print(f"wrote {args.out}: {nq:,} queries x {args.k} neighbours of {n:,} base vectors "
              "(ids, then squared distances)")
    return 0


def cmd_info(args) -> int:
    import _tavrin_l2

    threads, source = omp_threads()
    print(f"{PROG} {__version__}")
    print(f"  SIMD level      {simd_level()} (the kernels the library dispatches to on this CPU)")
    print(f"  OpenMP threads  {threads} ({source})")
    print(f"  module          {getattr(_tavrin_l2, '__file__', '?')}")
    print(f"  python {platform.python_version()}, numpy {np.__version__}")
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


def _fractions(text: str) -> tuple[float, ...]:
    try:
        values = tuple(float(x) for x in text.split(",") if x.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None
    if not values or any(not 0.0 < v <= 1.0 for v in values):
        raise argparse.ArgumentTypeError(f"fractions must lie in (0, 1], got {text!r}")
    return values


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Deterministic k-NN search over uint8 vectors.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{bench,groundtruth,info}")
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
    b.add_argument("--seed", type=int, default=0, help="seed of the synthetic data (default 0)")
    b.add_argument("--save-gt", help="write the computed ground truth here (big-ann-benchmarks layout)")
    b.add_argument("--peers", action="store_true", help="also measure FAISS IndexFlatL2 and hnswlib when installed")
    b.add_argument("--quiet", action="store_true", help="no progress bars")
    b.set_defaults(func=cmd_bench)

    g = sub.add_parser("groundtruth", help="exact k-NN of queries against a base, in the big-ann layout",
                       description="Exact k-NN ground truth, written as uint32 nq, uint32 k, all ids "
                       "(int32), then all squared distances (float32).")
    g.add_argument("--base", required=True, help="base vectors (uint8 values)")
    g.add_argument("--queries", required=True, help="query vectors")
    g.add_argument("--out", required=True, help="ground-truth file to write")
    g.add_argument("--k", type=_positive, default=100, help="neighbours per query (default 100)")
    g.add_argument("--quiet", action="store_true", help="no progress bars and no summary line")
    g.set_defaults(func=cmd_groundtruth)

    i = sub.add_parser("info", help="version, SIMD level and OpenMP threads")
    i.set_defaults(func=cmd_info)
    return parser


def _check_bench_args(parser: argparse.ArgumentParser, args) -> None:
    sub = f"{PROG} bench"
    if (args.base is None) != (args.queries is None):
        parser.error(f"{sub}: --base and --queries go together")
    if args.gt is not None and args.base is None:
        parser.error(f"{sub}: --gt needs --base and --queries")
    if args.gt is not None and args.save_gt is not None:
        parser.error(f"{sub}: --save-gt saves computed ground truth; it cannot be combined with --gt")
    if args.gt is not None and args.n is not None:
        parser.error(f"{sub}: --n cannot be combined with --gt, whose ids refer to the whole base file")


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status (0 on success)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        if args.command == "bench":
            _check_bench_args(parser, args)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else 0 if e.code is None else 2
    try:
        return args.func(args)
    except CliError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{PROG}: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
