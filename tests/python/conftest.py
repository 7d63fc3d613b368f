"""Shared fixtures: small seeded databases, index factories, ground-truth files.

The tests import the installed `_tavrin_l2` and `tavrin_l2`; nothing here puts the
source tree on sys.path.
"""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np
import pytest

import _tavrin_l2 as t

REPO_ROOT = Path(__file__).resolve().parents[2]
SHARED_DATA = REPO_ROOT.parent / "shared" / "data"

SMALL_DIM = 16


def make_config(**fields) -> t.Config:
    cfg = t.Config()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def make_index(**fields) -> t.TavrinL2:
    return t.TavrinL2(make_config(**fields))


def groundtruth_bytes(nq: int, k: int, rows: list[list[int]]) -> bytes:
    """A ground-truth file: int32 nq, int32 k, then per row its k ids and k distances."""
    out = bytearray(struct.pack("<ii", nq, k))
    for ids in rows:
        out += struct.pack(f"<{len(ids)}i", *ids)
        out += struct.pack(f"<{len(ids)}f", *(float(10 * j) for j in range(len(ids))))
    return bytes(out)


# Test modules cannot import conftest under --import-mode=importlib, so the helpers
# are handed out as fixtures.
@pytest.fixture
def new_config():
    return make_config


@pytest.fixture
def new_index():
    return make_index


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
    rng = np.random.default_rng(1234)
    centres = rng.integers(0, 256, size=(12, SMALL_DIM))
    rows = centres[rng.integers(0, 12, size=600)] + rng.normal(0, 6, size=(600, SMALL_DIM))
    return np.clip(np.rint(rows), 0, 255).astype(np.uint8)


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
    names = ("siftA_base.u8bin", "siftA_query.u8bin", "siftA_gt.ibin")
    paths = [SHARED_DATA / name for name in names]
    if not all(p.is_file() for p in paths):
        pytest.skip(f"siftA data not found in {SHARED_DATA}")
    base, queries, gt = (read_bin(p, np.uint8 if p.suffix == ".u8bin" else np.int32) for p in paths)
    return base, queries, gt


def read_bin(path: Path, dtype) -> np.ndarray:
    """uint32 rows, uint32 cols, then rows*cols values of dtype, row-major."""
    rows, cols = np.fromfile(path, dtype=np.uint32, count=2)
    values = np.fromfile(path, dtype=dtype, offset=8, count=int(rows) * int(cols))
    return values.reshape(int(rows), int(cols))
