"""What a measurement run shows and writes: progress bars, the environment it ran
in, the command line's table, its recall-against-latency plot and its JSON."""

from __future__ import annotations

import contextlib
import json
import platform
import sys
from pathlib import Path

import numpy as np

from _tavrin_l2 import simd_level, simd_levels

from .. import __version__
from ..formats import atomic_write
from .measure import omp_threads, omp_wait_policy

# Where the plot's library comes from; said wherever the plot is missing.
PLOT_EXTRA = 'pip install ".[cli]" in the tavrin-l2 repository (or pip install matplotlib)'
# Where the libraries --peers compares with come from; said for each one missing.
PEERS_EXTRA = 'pip install ".[peers]" in the tavrin-l2 repository installs faiss-cpu and hnswlib'


# --------------------------------------------------------------------------- progress


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def set_description_str(self, desc: str) -> None:
        pass

    def close(self) -> None:
        pass


@contextlib.contextmanager
def bar(enabled: bool, total: int, desc: str, unit: str = "step"):
    """A tqdm bar on stderr when enabled and tqdm is installed, else a silent stand-in."""
    shown = _NoBar()
    if enabled:
        try:
            from tqdm import tqdm
        except ImportError:
            pass
        else:
            shown = tqdm(total=total, desc=desc, unit=unit, file=sys.stderr, leave=False, dynamic_ncols=True)
    try:
        yield shown
    finally:
        shown.close()


# --------------------------------------------------------------------------- environment


def environment() -> dict:
    """The figures every report starts from: the library's own SIMD level (and the
    levels this CPU could run), the OpenMP team size and wait policy, the versions."""
    threads, source = omp_threads()
    return {
        "version": __version__,
        "simd": simd_level(),
        "simd_levels": list(simd_levels()),
        "omp_threads": threads,
        "omp_threads_source": source,
        "omp_wait_policy": omp_wait_policy(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }


# --------------------------------------------------------------------------- table


def _fmt(value, spec: str) -> str:
    return "-" if value is None else format(value, spec)


def format_table(report: dict) -> str:
    """The command line's summary of a ``tavrin-l2 bench`` report."""
    ds, ix, k = report["dataset"], report["index"], report["dataset"]["k"]
    lines = [
        f"tavrin-l2 bench: {ds['name']}, {ds['n']:,} x {ds['dim']} base vectors, "
        f"{ds['nq']:,} queries, k = {k}",
        f"  ground truth {report['ground_truth']}; latency over {ds['timed']:,} single queries; "
        f"SIMD {report['simd']}, {report['omp_threads']} OpenMP threads, "
        f"OMP_WAIT_POLICY {report['omp_wait_policy']}",
        f"  build {ix['build_seconds']:.3f} s (median of {ix['builds']}), index memory "
        f"{ix['memory_bytes'] / 2**20:.1f} MiB beside the {ix['database_bytes'] / 2**20:.1f} MiB database "
        f"(stage1_dim {ix['stage1_dim']}; k1_min {ix['k1_min']}, so k1 = max(k1_min, k1_fraction x n))",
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
        hint = f"; {PEERS_EXTRA}" if s["reason"] == "not installed" else ""
        lines.append(f"  ({s['library']} skipped: {s['reason']}{hint})")
    return "\n".join(lines)


# --------------------------------------------------------------------------- files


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
            label="tavrin-l2, one point per k1_fraction (labelled with its k1)")
    ex = report["exact"]
    ax.plot([ex["p50_ms"]], [ex["recall"]], "s", color="C3", label="tavrin-l2 exact")
    styles = zip("^vD<>ph*", ("C1", "C2", "C4", "C5", "C6", "C8", "C9", "C7"), strict=True)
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
    # Below the axes, where it can cover no point and no label.
    fig.legend(fontsize=8, loc="outside lower center", ncols=2)
    # Labels go where the final layout puts the points, so that is drawn first.
    fig.canvas.draw()
    _label_points(ax, [(p["p50_ms"], p["recall"], f"k1 {p['k1']:,}") for p in pts], "C0")
    with atomic_write(path) as f:
        fig.savefig(f, format="png", dpi=120)
    return True


# Where a point's label may go, in points from the point, tried in this order: right
# and below, right and above, then further out and to the left.
_LABEL_SPOTS = ((5, -5, "left", "top"), (5, 5, "left", "bottom"), (-5, 5, "right", "bottom"),
                (-5, -5, "right", "top"), (5, -17, "left", "top"), (5, 17, "left", "bottom"),
                (-5, 17, "right", "bottom"), (-5, -17, "right", "top"))


def _label_points(ax, points, color: str) -> None:
    """Label each (x, y, text) in the first spot inside the axes that covers no other label
    or point: points close in latency and recall (the flat top of the curve) would
    otherwise print their labels over each other."""
    from matplotlib.transforms import Bbox

    renderer = ax.figure.canvas.get_renderer()
    dots = ax.transData.transform([(x, y) for x, y, _ in points]) if points else []
    taken = [Bbox.from_extents(px - 4, py - 4, px + 4, py + 4) for px, py in dots]
    frame = ax.get_window_extent(renderer)
    for x, y, text in points:
        for dx, dy, ha, va in _LABEL_SPOTS:
            label = ax.annotate(text, (x, y), textcoords="offset points", xytext=(dx, dy), ha=ha, va=va,
                                fontsize=8, color=color)
            box = label.get_window_extent(renderer)
            if frame.contains(box.x0, box.y0) and frame.contains(box.x1, box.y1) and not any(
                    box.overlaps(other) for other in taken):
                taken.append(box)
                break
            label.remove()
        else:  # no free spot: the first one, overlapping, beats no label
            dx, dy, ha, va = _LABEL_SPOTS[0]
            ax.annotate(text, (x, y), textcoords="offset points", xytext=(dx, dy), ha=ha, va=va, fontsize=8,
                        color=color)


def write_json(path: Path, report: dict) -> None:
    text = json.dumps(report, indent=2, allow_nan=False) + "\n"
    with atomic_write(path) as f:
        f.write(text.encode())
