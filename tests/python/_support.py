"""Helpers the test modules share: where the shared data lives, configs and indexes,
small clustered databases and the exact distance the core computes.

pytest puts this folder on sys.path (``pythonpath`` in pyproject.toml), so test
modules and conftest.py import it as ``_support``. The package under test still
comes from the installed wheel: nothing here puts src/ on the path.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
from hypothesis import HealthCheck, settings

import _tavrin_l2 as t
from tavrin_l2 import datasets

# Property-based tests: reproducible (derandomized) with a bounded number of examples.
# TAVRIN_L2_FUZZ_EXAMPLES raises the count; TAVRIN_L2_FUZZ_RANDOM=1 draws fresh examples
# on each run (the longer exploratory passes).
PROPERTY = settings(
    max_examples=int(os.environ.get("TAVRIN_L2_FUZZ_EXAMPLES", "60")),
    derandomize=os.environ.get("TAVRIN_L2_FUZZ_RANDOM") != "1",
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

REPO_ROOT = Path(__file__).resolve().parents[2]
SHARED_DATA = REPO_ROOT.parent / "shared" / "data"
SIFT_A = {
    "base": SHARED_DATA / "siftA_base.u8bin",
    "queries": SHARED_DATA / "siftA_query.u8bin",
    "gt": SHARED_DATA / "siftA_gt.ibin",
}


def sift_a_present() -> bool:
    return all(p.is_file() for p in SIFT_A.values())


def load_sift_a() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """siftA base rows, query rows and ground-truth ids (top 100), mapped read-only."""
    ids, _ = datasets.read_groundtruth(SIFT_A["gt"])
    return datasets.read_bin(SIFT_A["base"]), datasets.read_bin(SIFT_A["queries"]), ids


def make_config(**fields) -> t.Config:
    cfg = t.Config()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def make_index(**fields) -> t.TavrinL2:
    return t.TavrinL2(make_config(**fields))


def bounded_and_exact_ids(index, queries) -> list[tuple[list[int], list[int]]]:
    """For each query, the ids of search and of search_exact: what two indexes compare."""
    return [(index.search(q).indices, index.search_exact(q).indices) for q in queries]


def clustered(seed, n: int, dim: int, centres: int, spread: float, noise: str = "uniform") -> np.ndarray:
    """n byte rows in tight clusters around `centres` random centres, so many rows
    nearly tie and the bound stage has to settle them.

    ``seed`` is an int or a numpy Generator (drawn from in place). The noise is
    whole numbers in [-spread, spread] ("uniform") or normal with sd `spread`
    rounded to whole numbers ("normal").
    """
    rng = np.random.default_rng(seed)
    points = rng.integers(0, 256, size=(centres, dim))
    rows = points[rng.integers(0, centres, size=n)]
    if noise == "uniform":
        rows = rows + rng.integers(-spread, spread + 1, size=(n, dim))
    else:
        rows = np.rint(rows + rng.normal(0, spread, size=(n, dim)))
    return np.clip(rows, 0, 255).astype(np.uint8)


def squared_distances_f32(db: np.ndarray, query: np.ndarray) -> np.ndarray:
    """Squared L2 of every row to the query in float32, summed component by component
    in order with each product rounded on its own, as the core does."""
    acc = np.zeros(len(db), dtype=np.float32)
    query = np.asarray(query, dtype=np.float32)
    with np.errstate(all="ignore"):
        for j in range(db.shape[1]):
            d = db[:, j].astype(np.float32) - query[j]
            acc = acc + d * d
    return acc
