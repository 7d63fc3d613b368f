"""The recall-against-latency plot of tavrin-l2 bench, drawn from hand-made reports:
one line per index kind in the order of its parameter, the axis a busy machine's
noise cannot stretch, the peers marked, and room for another kind of index."""

from __future__ import annotations

import pytest

from tavrin_l2._bench import plot, sweeps
from tavrin_l2._bench.sweeps import Sweep

pytest.importorskip("matplotlib")


def point(k1, p50, recall, fraction=None):
    return {"k1": k1, "k1_fraction": fraction if fraction is not None else k1 / 1e5, "p50_ms": p50,
            "recall": recall}


def report(points, exact_ms=3.0, peers=(), **kinds):
    return {
        "dataset": {"name": "test", "n": 100_000, "dim": 128, "nq": 50, "k": 10},
        "points": list(points),
        "exact": {"p50_ms": exact_ms, "recall": 1.0},
        "peers": [{"library": lib, "method": method, "params": params, "p50_ms": ms, "recall": r}
                  for lib, method, params, ms, r in peers],
        **kinds,
    }


def lines(fig):
    (ax,) = fig.axes
    return ax, {line.get_label(): (list(line.get_xdata()), list(line.get_ydata())) for line in ax.get_lines()}


def annotations(ax):
    return {child.get_text() for child in ax.texts}


# A busy machine: every latency 7.95-7.99 ms, the exact search's included; measured in
# k1_fraction order, which is not k1 order, with two fractions that give k1 = 10.
BUSY = [point(40, 7.961, 0.93), point(10, 7.985, 0.73, 5e-5), point(10, 7.950, 0.73, 1e-4),
        point(20, 7.970, 0.85), point(400, 7.958, 1.0)]


def test_one_line_per_kind_in_parameter_order_without_repeats():
    ax, drawn = lines(plot.draw(report(BUSY, exact_ms=7.975)))
    xs, ys = drawn["tavrin-l2, one point per k1_fraction (labelled with its k1)"]
    assert ys == [0.73, 0.85, 0.93, 1.0]  # k1 10, 20, 40, 400: no zigzag, one point for k1 = 10
    assert xs == [7.985, 7.970, 7.961, 7.958]  # the first measured of the two k1 = 10
    assert {"k1 10", "k1 20", "k1 40", "k1 400", "exact"} <= annotations(ax)


def test_a_narrow_latency_range_goes_on_a_linear_axis_from_zero():
    ax, _ = lines(plot.draw(report(BUSY, exact_ms=7.975)))
    assert ax.get_xscale() == "linear" and "log" not in ax.get_xlabel()
    low, high = ax.get_xlim()
    assert low == 0 and high > 7.99  # 0.035 ms of noise is 0.4 % of the axis, not all of it


def test_latencies_over_a_decade_go_on_a_log_axis():
    quiet = [point(10, 0.21, 0.73), point(100, 0.35, 0.97), point(2000, 1.9, 1.0)]
    ax, _ = lines(plot.draw(report(quiet, exact_ms=3.1)))
    assert ax.get_xscale() == "log" and "log scale" in ax.get_xlabel()


@pytest.mark.parametrize(
    "latencies, scale",
    [([7.95, 7.985], "linear"), ([0.2, 1.9], "linear"), ([0.2, 2.0], "log"), ([0.21, 3.1], "log"),
     ([0.0, 5.0], "linear"), ([1.0], "linear")],
)
def test_latency_scale(latencies, scale):
    assert plot.latency_scale(latencies) == scale


def test_peers_are_marked_and_named_on_the_plot():
    peers = [("faiss", "IndexFlatL2", "", 4.2, 1.0), ("hnswlib", "HNSW", "M 16, efC 200, ef 32", 0.08, 0.95),
             ("hnswlib", "HNSW", "M 16, efC 200, ef 128", 0.2, 0.99)]
    ax, drawn = lines(plot.draw(report([point(10, 0.21, 0.73), point(100, 0.4, 0.97)], peers=peers)))
    assert drawn["hnswlib HNSW M 16, efC 200, ef 32"] == ([0.08], [0.95])
    assert {"faiss IndexFlatL2", "hnswlib ef 32", "hnswlib ef 128"} <= annotations(ax)
    markers = {line.get_label(): line.get_marker() for line in ax.get_lines()}
    assert len({markers[name] for name in markers if name.startswith(("faiss", "hnswlib"))}) == 3


def test_another_index_kind_is_one_more_sweep(monkeypatch):
    """An index swept over nprobe needs a Sweep and its points in the report, nothing else."""
    kinds = (*sweeps.SWEEPS, Sweep("partitioned", "tavrin-l2 partitioned", "nprobe", "nprobe"))
    monkeypatch.setattr(plot, "SWEEPS", kinds)
    parts = [{"nprobe": 8, "p50_ms": 0.5, "recall": 0.9}, {"nprobe": 2, "p50_ms": 0.2, "recall": 0.6},
             {"nprobe": 8, "p50_ms": 0.55, "recall": 0.9}, {"nprobe": 32, "p50_ms": 1.5, "recall": 0.99}]
    ax, drawn = lines(plot.draw(report([point(10, 0.21, 0.73), point(100, 0.4, 0.97)], partitioned=parts)))
    assert drawn["tavrin-l2 partitioned, one point per nprobe (labelled with its nprobe)"] == (
        [0.2, 0.5, 1.5], [0.6, 0.9, 0.99])
    assert "tavrin-l2, one point per k1_fraction (labelled with its k1)" in drawn
    assert {"nprobe 2", "nprobe 8", "nprobe 32"} <= annotations(ax)


def test_write_plot_writes_a_png(tmp_path):
    assert plot.write_plot(tmp_path / "p.png", report(BUSY)) is True
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
