"""The index kinds a ``tavrin-l2 bench`` report sweeps, each over a parameter of its own.

A report keeps each kind's measured points in a list of its own (the bounded
search's under ``"points"``, one per ``k1_fraction``). The table gives each point a
row and the plot draws each kind as one line through its points in the order of
the parameter that sets its work (``k1``, the candidates re-ranked). Another kind,
an index searched over ``nprobe`` partitions say, is one more :class:`Sweep` in
:data:`SWEEPS` and one more list in the report: the table and the plot take it up
as they are.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Sweep:
    """One index kind measured at several settings of one option."""

    key: str  # the report's list of this kind's points
    name: str  # in the legend and the table
    setting: str  # the option each point was measured at, as the table names its rows
    parameter: str  # what orders the line and labels its points; points sharing it are one


SWEEPS = (
    Sweep("points", "tavrin-l2", "k1_fraction", "k1"),
    Sweep("partitioned", "tavrin-l2 partitioned", "nprobe", "nprobe"),
)


def sweep_points(report: dict, sweep: Sweep) -> list[dict]:
    """The kind's points in the order of its parameter, one per value: two settings
    that give the same parameter (k1_fraction values whose n * fraction rounds to the
    same k1) measured the same search, so the first measured stands for both."""
    seen, points = set(), []
    for p in sorted(report.get(sweep.key, []), key=lambda p: p[sweep.parameter]):
        if p[sweep.parameter] not in seen:
            seen.add(p[sweep.parameter])
            points.append(p)
    return points
