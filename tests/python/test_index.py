"""TavrinL2 from Python: state, intake checks, conversions, keep-alive, errors."""

from __future__ import annotations

import gc
import sys

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import bounded_and_exact_ids

DIM = 16  # the dim of the conftest databases
RAW_TOO_SMALL = "raw buffer too small for n*dim"
WRONG_DIM = "dim must equal the index's configured dim"
NOT_2D = "expected 2D uint8 array (n, dim)"
BAD_QUERY = "query must be float32 of length dim"
CONFIG_FIELDS = [
    "dim",
    "stage1_dim",
    "seed",
    "k",
    "k1_fraction",
    "k1_min",
    "postfilter",
    "n_threads",
]


def fields(cfg) -> dict:
    return {name: getattr(cfg, name) for name in CONFIG_FIELDS}


def brute_force(db: np.ndarray, query: np.ndarray, k: int) -> list[int]:
    """Nearest rows, ties to the smaller row; exact for integer-valued queries."""
    dist = ((db.astype(np.int64) - query.astype(np.int64)) ** 2).sum(axis=1)
    return np.lexsort((np.arange(len(db)), dist))[:k].tolist()


# --- construction and accessors ------------------------------------------------------


def test_new_index_state(new_config):
    cfg = new_config(dim=-3, stage1_dim=99, seed=-1, k=0, k1_fraction=2.0, postfilter=False)
    index = t.TavrinL2(cfg)
    assert index.built() is False
    assert index.num_vectors() == 0
    assert index.build_seconds() == 0.0 and type(index.build_seconds()) is float
    assert index.dim() == -3
    assert fields(index.config()) == fields(cfg)


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((5,), {}), ((None,), {}), ((), {"config": t.Config()})]
)
def test_constructor_takes_one_positional_config(args, kwargs):
    with pytest.raises(TypeError):
        t.TavrinL2(*args, **kwargs)


def test_index_keeps_its_own_config_copy(new_config):
    cfg = new_config(k=7)
    index = t.TavrinL2(cfg)
    cfg.k = 99
    returned = index.config()
    returned.k = 55
    assert index.config().k == 7
    assert index.config() is not returned


@pytest.mark.parametrize("method", ["search", "search_exact"])
def test_unbuilt_index_returns_empty_result(method):
    result = getattr(t.TavrinL2(t.Config()), method)(np.zeros(128, dtype=np.float32))
    assert result.indices == []
    assert (result.k1, result.k3, result.bound_pairs, result.bound_violations) == (0, 0, 0, 0)
    assert result.latency_ms == 0.0


# --- build from bytes ------------------------------------------------------------------


@pytest.mark.parametrize(
    "length, n, dim, message",
    [
        (100, 1, 128, RAW_TOO_SMALL),
        (100, -1, 5, RAW_TOO_SMALL),  # negative product fails the unsigned comparison
        (0, 1, 128, RAW_TOO_SMALL),
        (127, 1, 128, RAW_TOO_SMALL),
        (256, 2, 129, RAW_TOO_SMALL),  # the length check comes before the dim check
        (1 << 16, 2, 2**31 - 1, RAW_TOO_SMALL),  # product needs 64 bits
        (256, 2, 127, WRONG_DIM),
        (256, 1, 64, WRONG_DIM),
        (0, 0, 5, WRONG_DIM),
        (300, -2, -128, WRONG_DIM),
    ],
)
def test_build_refuses_short_or_mismatched_buffer(length, n, dim, message):
    index = t.TavrinL2(t.Config())
    with pytest.raises(RuntimeError) as err:
        index.build(bytes(length), n, dim)
    assert str(err.value) == message
    assert index.built() is False and index.num_vectors() == 0


@pytest.mark.parametrize("n, extra", [(0, 0), (3, 0), (3, 17)])
def test_build_accepts_buffer_at_least_n_rows_long(n, extra):
    index = t.TavrinL2(t.Config())
    assert index.build(bytes(n * 128 + extra), n, 128) is None
    assert index.built() is True and index.num_vectors() == n


def test_build_accepts_bytes_subclass_and_keywords(small_db, new_index):
    class Payload(bytes):
        pass

    a, b = new_index(dim=DIM), new_index(dim=DIM)
    a.build(Payload(small_db.tobytes()), len(small_db), DIM)
    b.build(raw=small_db.tobytes(), n=len(small_db), dim=DIM)
    q = small_db[3].astype(np.float32)
    assert a.search(q).indices == b.search(q).indices


@pytest.mark.parametrize(
    "raw, n, dim",
    [
        (bytearray(256), 2, 128),
        (memoryview(bytes(256)), 2, 128),
        (np.zeros(256, dtype=np.uint8), 2, 128),
        ("x" * 256, 2, 128),
        (bytes(256), 2.0, 128),
        (bytes(256), 2, 128.0),
        (bytes(256), 2**31, 128),
        (bytes(256), 2, -(2**31) - 1),
        (bytes(256), "2", 128),
        (bytes(256), None, 128),
    ],
)
def test_build_refuses_unconvertible_arguments(raw, n, dim):
    index = t.TavrinL2(t.Config())
    with pytest.raises(TypeError):
        index.build(raw, n, dim)
    assert index.built() is False


def test_build_wrong_argument_count_is_type_error():
    index = t.TavrinL2(t.Config())
    with pytest.raises(TypeError):
        index.build(bytes(128), 1)


# --- build from numpy ------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape",
    [(), (DIM,), (4, DIM, 1), (1, 4, DIM), (4, DIM - 1), (4, DIM + 1), (DIM, 4)],
)
def test_build_numpy_refuses_non_2d_or_wrong_width(new_index, shape):
    index = new_index(dim=DIM)
    with pytest.raises(RuntimeError) as err:
        index.build_numpy(np.zeros(shape, dtype=np.uint8))
    assert str(err.value) == NOT_2D
    assert index.built() is False


def test_build_numpy_refuses_row_count_beyond_int32(new_index):
    # Zero-width rows cost no memory, so a 2**31-row array can really be passed.
    index = new_index(dim=0)
    with pytest.raises(RuntimeError) as err:
        index.build_numpy(np.empty((2**31, 0), dtype=np.uint8))
    assert str(err.value) == NOT_2D
    assert index.built() is False


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda db: db.astype(np.int64), id="int64"),
        pytest.param(lambda db: db.astype(np.float64), id="float64"),
        pytest.param(lambda db: np.asfortranarray(db), id="fortran-order"),
        pytest.param(lambda db: np.repeat(db, 2, axis=1)[:, ::2], id="strided-view"),
        pytest.param(lambda db: db.tolist(), id="list-of-lists"),
        pytest.param(lambda db: tuple(map(tuple, db.tolist())), id="tuple-of-tuples"),
    ],
)
def test_build_numpy_converts_array_likes(small_db, small_queries, new_index, convert):
    reference, converted = new_index(dim=DIM), new_index(dim=DIM)
    reference.build_numpy(small_db)
    assert converted.build_numpy(convert(small_db)) == len(small_db)
    assert converted.num_vectors() == len(small_db)
    assert bounded_and_exact_ids(converted, small_queries) == bounded_and_exact_ids(reference, small_queries)


def test_build_numpy_casts_unsafely_to_uint8(small_db, small_queries, new_index):
    wide = small_db.astype(np.int64) + 256 * 3  # wraps back to small_db under uint8
    reference, converted = new_index(dim=DIM), new_index(dim=DIM)
    reference.build_numpy(small_db)
    with pytest.warns(UserWarning, match=f"^build_numpy: {wide.size} of the {wide.size} values"):
        converted.build_numpy(wide)
    assert bounded_and_exact_ids(converted, small_queries) == bounded_and_exact_ids(reference, small_queries)


@pytest.mark.parametrize(
    "arr",
    [object(), "abc", [[1, 2], [3]], [["a"] * DIM], {"a": 1}],
    ids=["object", "str", "ragged", "strings", "dict"],
)
def test_build_numpy_refuses_what_numpy_cannot_convert(new_index, arr):
    index = new_index(dim=DIM)
    with pytest.raises(TypeError):
        index.build_numpy(arr)
    assert index.built() is False


def test_build_numpy_uses_contiguous_uint8_array_without_copy(small_db, new_index):
    index = new_index(dim=DIM)
    before = sys.getrefcount(small_db)
    index.build_numpy(small_db)
    assert sys.getrefcount(small_db) == before + 1  # the index holds the caller's array


# --- queries ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["search", "search_exact"])
@pytest.mark.parametrize("built", [False, True], ids=["unbuilt", "built"])
@pytest.mark.parametrize(
    "query",
    [
        np.zeros(DIM - 1, dtype=np.float32),
        np.zeros(DIM + 1, dtype=np.float32),
        np.zeros((1, DIM), dtype=np.float32),
        np.zeros((DIM, 1), dtype=np.float32),
        np.float32(0.0),
        [],
    ],
    ids=["short", "long", "row", "column", "scalar", "empty"],
)
def test_query_of_wrong_shape_is_refused(small_db, new_index, method, built, query):
    index = new_index(dim=DIM)
    if built:
        index.build_numpy(small_db)
    with pytest.raises(RuntimeError) as err:
        getattr(index, method)(query)
    assert str(err.value) == BAD_QUERY


@pytest.mark.parametrize("method", ["search", "search_exact"])
@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda q: q.astype(np.float64), id="float64"),
        pytest.param(lambda q: q.tolist(), id="list"),
        pytest.param(lambda q: np.repeat(q, 2)[::2], id="strided"),
        pytest.param(lambda q: q.astype(">f4"), id="big-endian"),
    ],
)
def test_query_is_converted_to_float32(small_index, small_queries, method, convert):
    search = getattr(small_index, method)
    for q in small_queries:
        assert search(convert(q)).indices == search(q).indices


@pytest.mark.parametrize("method", ["search", "search_exact"])
@pytest.mark.parametrize("query", [object(), "abc", [[1.0], [2.0, 3.0]], ["x"] * DIM])
def test_query_numpy_cannot_convert_is_type_error(small_index, method, query):
    with pytest.raises(TypeError):
        getattr(small_index, method)(query)


# --- results ---------------------------------------------------------------------------


def test_exact_search_is_brute_force_with_ties_to_smaller_index(small_db, new_index):
    db = np.concatenate([small_db, small_db[:50]])  # duplicated rows tie exactly
    index = new_index(dim=DIM, k=7)
    index.build_numpy(db)
    rng = np.random.default_rng(5)
    for row in rng.integers(0, 50, size=10):
        q = db[row].astype(np.float32) + rng.integers(-3, 4, size=DIM).astype(np.float32)
        result = index.search_exact(q)
        assert result.indices == brute_force(db, q, 7)
        assert (result.k1, result.k3, result.bound_pairs) == (0, len(db), len(db))


def test_bounded_search_counters(small_index, small_db, small_queries):
    result = small_index.search(small_queries[0])
    assert len(result.indices) == 5
    assert result.k1 == 40 and result.k3 == 40  # k1_min dominates 5% of 600
    assert result.bound_pairs == len(small_db) and result.bound_violations == 0
    assert result.latency_ms >= 0.0


def test_bounded_search_over_every_candidate_is_exact(small_db, small_queries, new_index):
    index = new_index(dim=DIM, k=5, k1_min=len(small_db))
    index.build_numpy(small_db)
    for q in small_queries:
        assert index.search(q).indices == index.search_exact(q).indices


def test_bounded_search_without_postfilter_reranks_nothing(small_db, small_queries, new_index):
    index = new_index(dim=DIM, k=5, k1_min=40, postfilter=False)
    index.build_numpy(small_db)
    result = index.search(small_queries[0])
    assert (result.k1, result.k3, len(result.indices)) == (40, 0, 5)


def test_equal_configs_and_data_give_equal_answers(small_db, small_queries, new_index):
    a, b = new_index(dim=DIM, k=5), new_index(dim=DIM, k=5)
    a.build_numpy(small_db)
    b.build(small_db.tobytes(), len(small_db), DIM)
    assert bounded_and_exact_ids(a, small_queries) == bounded_and_exact_ids(b, small_queries)


def test_rebuild_replaces_the_database(small_db, small_queries, new_index):
    index = new_index(dim=DIM, k=5)
    index.build_numpy(small_db)
    seconds = index.build_seconds()
    assert index.built() and seconds > 0.0
    half = small_db[::2].copy()
    assert index.build_numpy(half) == len(half)
    fresh = new_index(dim=DIM, k=5)
    fresh.build_numpy(half)
    assert index.num_vectors() == len(half)
    assert bounded_and_exact_ids(index, small_queries) == bounded_and_exact_ids(fresh, small_queries)


# --- keeping the database alive --------------------------------------------------------


def churn_heap(size: int) -> list:
    """Same-sized allocations that tend to land in freed blocks, filled with 0xff."""
    return [b"\xff" * size for _ in range(32)] + [np.full(size, 255, np.uint8) for _ in range(32)]


def test_database_from_bytes_outlives_the_callers_reference(small_db, small_queries, new_index):
    reference = new_index(dim=DIM, k=5)
    reference.build_numpy(small_db)
    expected = bounded_and_exact_ids(reference, small_queries)

    index = new_index(dim=DIM, k=5)
    index.build(small_db.tobytes(), len(small_db), DIM)  # the only reference is the index's
    gc.collect()
    junk = churn_heap(small_db.nbytes)
    assert bounded_and_exact_ids(index, small_queries) == expected
    del junk


def test_database_converted_from_list_outlives_the_call(small_db, small_queries, new_index):
    reference = new_index(dim=DIM, k=5)
    reference.build_numpy(small_db)
    expected = bounded_and_exact_ids(reference, small_queries)

    index = new_index(dim=DIM, k=5)
    index.build_numpy(small_db.tolist())  # the converted array exists only in the index
    gc.collect()
    junk = churn_heap(small_db.nbytes)
    assert bounded_and_exact_ids(index, small_queries) == expected
    del junk


def test_held_reference_moves_to_latest_build_and_survives_failures(small_db, new_index):
    index = new_index(dim=DIM)
    first, second = small_db.tobytes(), small_db[:10].tobytes()
    base_first, base_second = sys.getrefcount(first), sys.getrefcount(second)

    index.build(first, len(small_db), DIM)
    assert sys.getrefcount(first) == base_first + 1

    # Refused by the intake checks: the held reference stays on `first`.
    with pytest.raises(RuntimeError):
        index.build(second, 11, DIM)
    with pytest.raises(RuntimeError):
        index.build(second, 10, DIM + 1)
    with pytest.raises(RuntimeError):
        index.build_numpy(np.zeros((3, DIM + 1), dtype=np.uint8))
    assert sys.getrefcount(first) == base_first + 1
    assert sys.getrefcount(second) == base_second
    assert index.num_vectors() == len(small_db)

    index.build(second, 10, DIM)
    assert sys.getrefcount(first) == base_first
    assert sys.getrefcount(second) == base_second + 1

    del index
    gc.collect()
    assert sys.getrefcount(second) == base_second


# --- errors from the core --------------------------------------------------------------


@pytest.mark.parametrize(
    "config, raw, n, dim, error",
    [
        # negative n reaches the core only when dim is negative too (positive product)
        (dict(dim=-1, stage1_dim=0), b"x", -1, -1, MemoryError),
        (dict(dim=-1, stage1_dim=64), b"", 0, -1, MemoryError),  # negative basis size
        (dict(dim=4, stage1_dim=-3), b"", 0, 4, ValueError),  # a setting, not an allocation
        (dict(dim=-1, stage1_dim=-1), b"x", -1, -1, ValueError),
        (dict(dim=4, stage1_dim=65), bytes(8), 2, 4, ValueError),  # std::invalid_argument
    ],
)
def test_core_exceptions_are_translated(new_index, config, raw, n, dim, error):
    index = new_index(**config)
    with pytest.raises(error):
        index.build(raw, n, dim)
    assert index.built() is False


@pytest.mark.parametrize(
    "stage1_dim, message",
    [(65, "stage1_dim must be at most 64"), (2**31 - 1, "stage1_dim must be at most 64"),
     (-1, "stage1_dim must not be negative"), (-(2**31), "stage1_dim must not be negative")],
)
def test_stage1_dim_out_of_range_is_refused_with_its_message(small_db, new_index, stage1_dim, message):
    index = new_index(dim=DIM, stage1_dim=stage1_dim)
    builds = [lambda: index.build_numpy(small_db)]
    if stage1_dim <= 65:  # steps of the length the binding asks for before the core decides
        builds.append(lambda: index.build_with_steps(small_db, np.ones(max(stage1_dim, 0), np.float32)))
    for build in builds:
        with pytest.raises(ValueError, match=f"^{message}$"):
            build()
        assert not index.built()
