"""The recall-against-latency plot of a ``tavrin-l2 bench`` report.

Each swept index kind (sweeps.py) is one line through its points in the order of its
parameter, every point labelled with its value; the exact search and each peer are
single marked points, labelled with their names. Latency runs on a log axis only
when it spans a decade or more: over a narrower range a log axis, whose ends fit the
data, would blow up differences of a few per cent (the noise of a busy machine) to
the plot's width, while a linear axis from zero shows them at their true size.
"""

from __future__ import annotations

from pathlib import Path

from ..formats import atomic_write
from .sweeps import SWEEPS, sweep_points

#: Latencies spanning less than this ratio go on a linear axis from zero.
LOG_AXIS_RATIO = 10.0

_PEER_STYLES = tuple(zip("^vD<>ph*", ("C1", "C2", "C4", "C5", "C6", "C8", "C9", "C7"), strict=True))
_SWEEP_COLORS = ("C0", "navy", "teal", "darkgoldenrod")  # one per kind, none a peer's


def latency_scale(latencies) -> str:
    """"log" when the latencies span a decade or more, else "linear"."""
    low, high = min(latencies), max(latencies)
    return "log" if low > 0 and high >= LOG_AXIS_RATIO * low else "linear"


def draw(report: dict):
    """The plot as a matplotlib Figure (matplotlib must be importable)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter

    k, ds = report["dataset"]["k"], report["dataset"]
    # A bare Figure with the Agg canvas draws off-screen and leaves pyplot's
    # global state (and any backend the caller chose) alone.
    fig = Figure(figsize=(7.5, 4.8), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    labels = []  # (x, y, text, color), placed once the layout is final
    latencies = []
    for sweep, color in zip(SWEEPS, _SWEEP_COLORS, strict=False):
        points = sweep_points(report, sweep)
        if not points:
            continue
        xs, ys = [p["p50_ms"] for p in points], [p["recall"] for p in points]
        ax.plot(xs, ys, "o-", color=color,
                label=f"{sweep.name}, one point per {sweep.setting} (labelled with its {sweep.parameter})")
        for x, y, p in zip(xs, ys, points, strict=True):
            text = f"{sweep.parameter} {p[sweep.parameter]:,}"
            if "certified" in p:  # the share of answers certified exact
                text += f", {p['certified']:.0%} cert."
            labels.append((x, y, text, color))
        latencies += xs
    if report.get("certified"):
        c = report["certified"]
        ax.plot([c["p50_ms"]], [c["recall"]], "D", color="C4", label="tavrin-l2 partitioned, until certified")
        labels.append((c["p50_ms"], c["recall"], "certified", "C4"))
        latencies.append(c["p50_ms"])
    ex = report["exact"]
    ax.plot([ex["p50_ms"]], [ex["recall"]], "s", color="C3", label="tavrin-l2 exact")
    labels.append((ex["p50_ms"], ex["recall"], "exact", "C3"))
    latencies.append(ex["p50_ms"])
    styles = iter(_PEER_STYLES)
    for peer in report["peers"]:
        name = f"{peer['library']} {peer['method']} {peer['params']}".strip()
        marker, color = next(styles, ("x", "k"))
        ax.plot([peer["p50_ms"]], [peer["recall"]], marker, color=color, markersize=8, label=name)
        labels.append((peer["p50_ms"], peer["recall"], _short(peer), color))
        latencies.append(peer["p50_ms"])

    plain = FuncFormatter(lambda v, _: f"{v:g}")
    if latency_scale(latencies) == "log":
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(plain)
        ax.margins(0.1)
        ax.set_xlabel("latency p50 per query (ms, log scale)")
    else:
        ax.margins(y=0.1)
        ax.set_xlim(0, max(latencies) * 1.15)
        ax.set_xlabel("latency p50 per query (ms)")
    ax.set_ylabel(f"recall@{k}")
    ax.set_title(f"{ds['name']}: {ds['n']:,} x {ds['dim']}, {ds['nq']} queries", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    # Below the axes, where it can cover no point and no label.
    fig.legend(fontsize=8, loc="outside lower center", ncols=2)
    # Labels go where the final layout puts the points, so that is drawn first.
    fig.canvas.draw()
    _label_points(ax, labels)
    return fig


def write_plot(path: Path, report: dict) -> bool:
    """Write the plot as a PNG; False when matplotlib is not installed."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    fig = draw(report)
    with atomic_write(path) as f:
        fig.savefig(f, format="png", dpi=120)
    return True


def _short(peer: dict) -> str:
    """A peer's name on the plot: the library and the setting that tells its points apart."""
    setting = peer["params"].rsplit(", ", 1)[-1]  # "M 16, efC 200, ef 32" -> "ef 32"
    return f"{peer['library']} {setting}" if setting else f"{peer['library']} {peer['method']}"


# Where a point's label may go, in points from the point, tried in this order: right
# and below, right and above, then further out and to the left.
_LABEL_SPOTS = ((5, -5, "left", "top"), (5, 5, "left", "bottom"), (-5, 5, "right", "bottom"),
                (-5, -5, "right", "top"), (5, -17, "left", "top"), (5, 17, "left", "bottom"),
                (-5, 17, "right", "bottom"), (-5, -17, "right", "top"))


def _label_points(ax, points) -> None:
    """Label each (x, y, text, color) in the first spot inside the axes that covers no
    other label or point: points close in latency and recall (the flat top of a curve,
    a peer beside it) would otherwise print their labels over each other."""
    from matplotlib.transforms import Bbox

    renderer = ax.figure.canvas.get_renderer()
    dots = ax.transData.transform([(x, y) for x, y, _, _ in points]) if points else []
    taken = [Bbox.from_extents(px - 4, py - 4, px + 4, py + 4) for px, py in dots]
    frame = ax.get_window_extent(renderer)
    for x, y, text, color in points:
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
