"""Shared fixtures: small seeded databases, index factories, ground-truth files.

The helpers behind them are in _support.py, which test modules import directly.
The tests import the installed `_tavrin_l2` and `tavrin_l2`; nothing here puts the
source tree on sys.path.
"""

from __future__ import annotations

import struct

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import SHARED_DATA, clustered, load_sift_a, make_config, make_index, sift_a_present

SMALL_DIM = 16


def groundtruth_bytes(nq: int, k: int, rows: list[list[int]]) -> bytes:
    """A ground-truth file: int32 nq, int32 k, then per row its k ids and k distances."""
    out = bytearray(struct.pack("<ii", nq, k))
    for ids in rows:
        out += struct.pack(f"<{len(ids)}i", *ids)
        out += struct.pack(f"<{len(ids)}f", *(float(10 * j) for j in range(len(ids))))
    return bytes(out)


@pytest.fixture
def new_config():
    return make_config


@pytest.fixture
def new_index():
    return make_index


@pytest.fixture
def restore_simd_level():
    """Puts the kernels back at the level they ran at before the test chose another."""
    before = t.simd_level()
    yield
    t.set_simd_level(before)


@pytest.fixture
def gt_file(tmp_path):
    """Writes a ground-truth file (from rows, or raw bytes) and returns its path."""

    def write(nq: int = 0, k: int = 0, rows=(), *, raw: bytes | None = None) -> str:
        path = tmp_path / "gt.bin"
        path.write_bytes(groundtruth_bytes(nq, k, list(rows)) if raw is None else raw)
        return str(path)

    return write


@pytest.fixture
def small_db() -> np.ndarray:
    """600 clustered rows of SMALL_DIM bytes: enough for the bound stage to matter."""
    return clustered(1234, 600, SMALL_DIM, centres=12, spread=6, noise="normal")


@pytest.fixture
def small_queries(small_db) -> np.ndarray:
    rng = np.random.default_rng(99)
    picks = small_db[rng.integers(0, len(small_db), size=8)].astype(np.float32)
    return picks + rng.normal(0, 2, size=picks.shape).astype(np.float32)


@pytest.fixture
def small_index(small_db):
    """A built index over small_db; the array stays referenced by the fixture too."""
    index = make_index(dim=SMALL_DIM, k=5, k1_min=40)
    index.build_numpy(small_db)
    return index


@pytest.fixture(scope="session")
def sift_a():
    """siftA base, queries and top-100 ids from the shared data folder beside the repo."""
    if not sift_a_present():
        pytest.skip(f"siftA data not found in {SHARED_DATA}")
    return load_sift_a()
