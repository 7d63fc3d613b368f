"""Float vectors as uint8 rows: datasets.quantize_uint8 and the map it returns for queries."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from _support import make_index
from tavrin_l2 import datasets

DIM = 12


def embeddings(n=400, dim=DIM, seed=0) -> np.ndarray:
    """Unit-length float32 rows around a few directions, as sentence embeddings are."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(5, dim))
    x = centres[rng.integers(0, 5, n)] + rng.normal(0, 0.6, (n, dim))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def float_distances(rows, q) -> np.ndarray:
    return ((rows.astype(np.float64) - np.asarray(q, np.float64)) ** 2).sum(axis=1)


def exact_search(rows_u8, queries, k):
    index = make_index(dim=rows_u8.shape[1], k=k)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the quantised rows are the index's own dtype: no cast
        index.build_numpy(rows_u8)
    return index.search_exact_batch(queries, k=k)


@pytest.mark.parametrize("per_dimension", [False, True])
def test_rows_span_the_bytes_and_the_map_rounds_to_them(per_dimension):
    x = embeddings()
    rows, qmap = datasets.quantize_uint8(x, per_dimension=per_dimension)
    assert rows.dtype == np.uint8 and rows.shape == x.shape and rows.flags.c_contiguous
    assert rows.ctypes.data % 64 == 0  # on a cache line, as the searches read rows fastest
    extremes = (rows.min(axis=0), rows.max(axis=0)) if per_dimension else (rows.min(), rows.max())
    assert np.all(extremes[0] == 0) and np.all(extremes[1] == 255)
    mapped = qmap(x)
    assert mapped.dtype == np.float32 and mapped.shape == x.shape
    assert np.abs(mapped - rows).max() <= 0.5 + 1e-4  # the rows are the rounded images
    np.testing.assert_array_equal(qmap.rows(x), rows)  # more rows go through the same map
    np.testing.assert_array_equal(qmap(x[3]), mapped[3])  # one query as a vector


def test_a_global_map_scales_every_distance_by_one_factor():
    """Index distances are float distances times distance_scale, but for the rounding of
    the rows: each component of a row moves by at most half a step."""
    x, q = embeddings(seed=1), embeddings(5, seed=2)
    rows, qmap = datasets.quantize_uint8(x)
    ids, dists = exact_search(rows, qmap(q), k=len(x))
    for i in range(len(q)):
        want = np.sqrt(qmap.distance_scale * float_distances(x[ids[i]], q[i]))
        assert np.abs(np.sqrt(dists[i]) - want).max() <= 0.5 * np.sqrt(DIM) + 1e-3


def test_rows_on_a_grid_keep_the_float_neighbours_exactly():
    # Floats that are an affine image of bytes lose nothing to the rounding.
    rng = np.random.default_rng(4)
    grid = rng.integers(0, 256, (500, DIM))
    grid[0, 0], grid[1, 0] = 0, 255
    x = (0.25 + 0.004 * grid).astype(np.float64)
    q = x[rng.integers(0, 500, 6)] + rng.normal(0, 0.01, (6, DIM))
    rows, qmap = datasets.quantize_uint8(x)
    np.testing.assert_array_equal(rows, grid)
    ids, _ = exact_search(rows, qmap(q), k=10)
    for i in range(len(q)):
        d = float_distances(x, q[i])
        np.testing.assert_array_equal(np.sort(d[ids[i]]), np.sort(d)[:10])


def test_a_map_per_dimension_searches_another_metric():
    """Stretching a narrow component weighs it more: the float nearest row is not the
    nearest any more, however many rows there are. The global map keeps it."""
    x = np.array([[0.0, 0.0], [4.0, 1.0], [10.0, 0.0]])  # component 0 spans 10, component 1 spans 1
    q = np.array([[3.0, 0.0]])  # nearest in float: row 1 (2 against 9 and 49)
    assert np.argmin(float_distances(x, q[0])) == 1
    # Per dimension, component 1's unit weighs as much as component 0's ten: row 1 is 1 + 100 away.
    for per_dimension, nearest in ((False, 1), (True, 0)):
        rows, qmap = datasets.quantize_uint8(x, per_dimension=per_dimension)
        index = make_index(dim=2, k=1)
        index.build_numpy(rows)
        assert index.search_exact(qmap(q[0])).indices == [nearest]
    assert datasets.quantize_uint8(x, per_dimension=True)[1].distance_scale is None


def test_constant_components_map_to_zero_without_a_division_warning():
    x = embeddings(50)
    x[:, 3] = 0.7
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rows, qmap = datasets.quantize_uint8(x, per_dimension=True)
        same, _ = datasets.quantize_uint8(np.full((4, 3), -2.5))
    assert (rows[:, 3] == 0).all() and (same == 0).all()
    assert np.isfinite(qmap.scale).all()


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.int16, np.int64])
def test_any_real_dtype_is_mapped(dtype):
    x = (embeddings(30) * 1000).astype(dtype)
    rows, qmap = datasets.quantize_uint8(x)
    assert rows.min() == 0 and rows.max() == 255
    assert np.abs(qmap(x) - rows).max() <= 0.5 + 1e-3


@pytest.mark.parametrize(
    "rows, error, message",
    [
        (np.array([[0.0, np.nan], [1.0, 2.0]]), ValueError, "rows hold 1 values that are NaN or infinite"),
        (np.array([[0.0, np.inf], [-np.inf, 2.0]]), ValueError, "rows hold 2 values that are NaN or infinite"),
        (np.zeros(5), ValueError, "rows must be a 2-D array"),
        (np.zeros((0, 4)), ValueError, "at least one row"),
        (np.zeros((3, 0)), ValueError, "at least one row and one column"),
        (np.array([["a", "b"]]), TypeError, "rows must be real numbers"),
        (np.ones((2, 2), complex), TypeError, "rows must be real numbers"),
    ],
)
def test_bad_rows_are_refused(rows, error, message):
    with pytest.raises(error, match=message):
        datasets.quantize_uint8(rows)


def test_queries_of_another_width_are_refused():
    _, qmap = datasets.quantize_uint8(embeddings(10))
    with pytest.raises(ValueError, match=f"queries must have {DIM} components"):
        qmap(np.zeros((2, DIM + 1)))
    with pytest.raises(ValueError, match=f"rows must have {DIM} components"):
        qmap.rows(np.zeros((2, 3, DIM)))
