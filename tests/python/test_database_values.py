"""Databases that are not uint8, and borrowed arrays: what the index ends up searching.

numpy's unsafe cast to uint8 stays what build_numpy and build_with_steps do with any
other dtype; a cast that changed values warns, one that did not stays silent, and
int8 vectors have an exact route through datasets.int8_to_uint8.
"""

from __future__ import annotations

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import make_index
from tavrin_l2 import datasets

DIM = 4
# Whole numbers 0..127, which every dtype below holds: the rows each case starts from.
BYTES = np.array([[0, 1, 2, 3], [10, 20, 30, 40], [127, 126, 125, 124], [7, 7, 7, 7],
                  [100, 0, 120, 50], [9, 8, 7, 6]])


def with_values(dtype, *planted) -> np.ndarray:
    """BYTES as dtype with values planted row-major from row 1 on: the changed values."""
    rows = BYTES.astype(dtype)
    rows.reshape(-1)[DIM : DIM + len(planted)] = planted
    return rows


# (id, database, values the cast changes). Every database goes through numpy's cast.
CASES = [
    ("int8 negatives wrap", with_values(np.int8, -1, -128), 2),
    ("float above 255 wraps", with_values(np.float64, 300.7), 1),
    ("int64 above 255 wraps", with_values(np.int64, 1000, 256, -1), 3),
    ("uint16 above 255 wraps", with_values(np.uint16, 256), 1),
    ("float fractions truncate", with_values(np.float32, 2.5, 254.9, -0.5), 3),
    ("float NaN and infinities", with_values(np.float64, np.nan, np.inf, -np.inf), 3),
    ("half floats", with_values(np.float16, 300, 1.5), 2),
    ("swapped byte order", with_values(np.dtype(">i4"), -3), 1),
    ("a list of floats", with_values(np.float64, 1.5).tolist(), 1),
    ("a strided int32 view", np.repeat(with_values(np.int32, 999), 2, axis=1)[:, ::2], 1),
    # Whole numbers 0..255 in a wider dtype or layout: the cast changes nothing.
    ("int64 bytes", BYTES.astype(np.int64), 0),
    ("float64 bytes", BYTES.astype(np.float64), 0),
    ("negative zero and 255", with_values(np.float32, -0.0, 255.0), 0),
    ("bool", BYTES.astype(bool), 0),
    ("a list of ints", BYTES.tolist(), 0),
    ("fortran-order uint8", np.asfortranarray(BYTES.astype(np.uint8)), 0),
    ("int8 through int8_to_uint8", datasets.int8_to_uint8(with_values(np.int8, -1, -128)), 0),
]


def built(rows, method: str = "build_numpy") -> t.TavrinL2:
    index = make_index(dim=DIM, k=3, k1_min=2, stage1_dim=2)
    if method == "build_numpy":
        index.build_numpy(rows)
    else:
        index.build_with_steps(rows, np.ones(2, np.float32))
    return index


@pytest.mark.parametrize("method", ["build_numpy", "build_with_steps"])
@pytest.mark.parametrize("rows, changed", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_cast_that_changes_values_warns_and_one_that_does_not_is_silent(rows, changed, method):
    source = np.asarray(rows)
    with np.errstate(all="ignore"):
        cast = source.astype(np.uint8)
    if changed:
        with pytest.warns(UserWarning) as record:
            index = built(rows, method)
        (warning,) = record
        message = str(warning.message)
        assert message.startswith(f"{method}: {changed} of the {source.size} values of this {source.dtype} database")
        assert "int8_to_uint8" in message and "+128" in message
        assert warning.filename == __file__  # it names the caller's line
    else:
        index = built(rows, method)  # any warning is an error here (pyproject filterwarnings)
    # The cast stays what it was: the index holds numpy's bytes and finds each of them.
    for i, row in enumerate(cast):
        result = index.search_exact(row.astype(np.float32))
        assert result.indices[0] == i or (cast[result.indices[0]] == row).all()


def test_int8_through_int8_to_uint8_finds_numpys_nearest_rows_at_the_same_distances():
    rng = np.random.default_rng(8)
    rows = rng.integers(-128, 128, size=(500, 24), dtype=np.int8)
    queries = np.vstack([rows[[3, 77, 499]], rng.integers(-128, 128, size=(5, 24), dtype=np.int8)])
    wide_rows, wide_queries = rows.astype(np.int64), queries.astype(np.int64)
    truth = ((wide_queries[:, None, :] - wide_rows[None, :, :]) ** 2).sum(axis=2)
    nearest = np.argsort(truth, axis=1, kind="stable")[:, :5]

    index = make_index(dim=24, k=5, k1_min=500)  # the bounded search re-ranks every row
    index.build_numpy(datasets.int8_to_uint8(rows))
    for shifted in (datasets.int8_to_uint8(queries), queries.astype(np.float32) + 128):
        for search in (index.search_exact_batch, index.search_batch):
            ids, dists = search(shifted)
            np.testing.assert_array_equal(ids, nearest)
            np.testing.assert_array_equal(dists, np.take_along_axis(truth, nearest, axis=1))
    assert (index.search_exact_batch(datasets.int8_to_uint8(queries[:3]))[1][:, 0] == 0).all()


def test_queries_are_not_checked():
    index = built(BYTES.astype(np.uint8))
    assert index.search(np.array([300.7, -1, np.nan, 2.5])).k1 == 2  # no warning: an error here


def test_a_warning_made_an_error_stops_the_build_before_it_starts():
    # pyproject's filterwarnings turns the warning into an exception, as a caller can.
    index = make_index(dim=DIM)
    with pytest.raises(UserWarning, match="int8_to_uint8"):
        index.build_numpy(with_values(np.int8, -1))
    assert not index.built()


# --- int8 helpers --------------------------------------------------------------------


def test_int8_to_uint8_adds_128_to_every_value():
    values = np.arange(-128, 128, dtype=np.int8).reshape(16, 16)
    out = datasets.int8_to_uint8(np.asfortranarray(values))
    assert out.dtype == np.uint8 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, values.astype(np.int16) + 128)


@pytest.mark.parametrize("array", [np.zeros((2, 2), np.uint8), np.zeros((2, 2), np.int16), [[1, 2]]],
                         ids=["uint8", "int16", "list"])
def test_int8_to_uint8_refuses_anything_but_int8(array):
    with pytest.raises(TypeError, match="int8_to_uint8 takes an int8 array"):
        datasets.int8_to_uint8(array)


@pytest.mark.parametrize("name", ["base.i8bin", "base.vectors"])
def test_read_int8_as_uint8_reads_int8_files_shifted(tmp_path, name):
    rows = np.random.default_rng(2).integers(-128, 128, size=(30, 8), dtype=np.int8)
    datasets.write_bin(tmp_path / name, rows, dtype=np.int8)
    got = datasets.read_int8_as_uint8(tmp_path / name, start=5, count=10)
    np.testing.assert_array_equal(got, datasets.int8_to_uint8(rows[5:15]))


def test_read_int8_as_uint8_refuses_files_of_another_type(tmp_path):
    path = tmp_path / "base.u8bin"
    datasets.write_bin(path, np.zeros((2, 2), np.uint8))
    with pytest.raises(ValueError, match="does not hold int8 vectors; read it with read_bin"):
        datasets.read_int8_as_uint8(path)


# --- borrowed arrays -------------------------------------------------------------------


def test_rows_changed_after_the_build_need_a_new_build():
    db = np.random.default_rng(4).integers(0, 256, size=(2000, 16), dtype=np.uint8)
    query = np.full(16, 3, np.float32)
    index = make_index(dim=16, k=1, k1_min=5, k1_fraction=0.0)
    index.build_numpy(db)
    db[100] = query  # the index borrows db: the exact search reads the new row at once
    assert index.search_exact(query).indices == [100]
    index.build_numpy(db)  # the codes of the bound stage come only from a build
    assert index.search(query).indices == [100]
