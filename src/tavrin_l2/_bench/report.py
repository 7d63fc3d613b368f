"""What a measurement run shows and writes: progress bars, the environment it ran
in, the command line's table and its JSON (the plot is plot.py's)."""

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
from .sweeps import SWEEPS, sweep_points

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

# The method column: wide enough for the longest peer setting.
NAME_WIDTH = 58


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
    head = (f"  {'method':<{NAME_WIDTH}}{'k1':>8}{'recall@' + str(k):>11}{'nDCG@' + str(k):>10}"
            f"{'p50 ms':>9}{'p99 ms':>9}{'QPS':>10}{'build s':>9}{'mem MiB':>9}")
    lines += [head, "  " + "-" * (len(head) - 2)]

    def row(name, k1, r, build=None, mem=None):
        return (f"  {name:<{NAME_WIDTH}}{_fmt(k1, ',d'):>8}{r['recall']:>11.4f}{r['ndcg']:>10.4f}"
                f"{r['p50_ms']:>9.3f}{r['p99_ms']:>9.3f}{r['qps']:>10,.0f}"
                f"{_fmt(build, '.3f'):>9}{_fmt(None if mem is None else mem / 2**20, '.1f'):>9}")

    for sweep in SWEEPS:
        for p in sweep_points(report, sweep):
            name = f"{sweep.name} {sweep.setting}={p[sweep.setting]:g}"
            if "certified" in p:
                name += f" ({p['certified']:.0%} cert.)"
            lines.append(row(name, p.get("k1"), p, p.get("build_seconds"),
                             p.get("memory_bytes", ix["memory_bytes"])))
    if report.get("certified"):
        c = report["certified"]
        lines.append(row("tavrin-l2 partitioned until certified", None, c, c["build_seconds"],
                         c["memory_bytes"]))
    lines.append(row("tavrin-l2 exact", None, report["exact"]))
    for peer in report["peers"]:
        name = f"{peer['library']} {peer['method']} {peer['params']}".strip()
        lines.append(row(name, None, peer, peer["build_seconds"], peer["memory_bytes"]))
    for sweep in SWEEPS:
        for same in report.get("same_points", {}).get(sweep.key, []):
            lines.append(f"  ({sweep.setting}={same[sweep.setting]:g} gives {sweep.parameter} = "
                         f"{same[sweep.parameter]:,} as {sweep.setting}={same['same_as']:g} does: measured once)")
    for s in report["skipped_peers"]:
        hint = f"; {PEERS_EXTRA}" if s["reason"] == "not installed" else ""
        lines.append(f"  ({s['library']} skipped: {s['reason']}{hint})")
    return "\n".join(lines)


# --------------------------------------------------------------------------- files


def write_json(path: Path, report: dict) -> None:
    text = json.dumps(report, indent=2, allow_nan=False) + "\n"
    with atomic_write(path) as f:
        f.write(text.encode())
