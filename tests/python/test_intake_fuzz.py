"""Property-based intake checks: every argument of every call, drawn at random.

Each test draws arguments (any Config field value, shapes, dtypes, strides, NaN and
inf, ints far outside 32 bits, objects of the wrong type), predicts from the
documented rules what the call must do, and checks that it does exactly that:
return the predicted value, or raise the predicted exception with its fixed message.
A crash, a hang or a stray read (under the sanitizer build) fails the run.

Runs are reproducible: derandomized, with a bounded number of examples.
TAVRIN_L2_FUZZ_EXAMPLES raises the count, and TAVRIN_L2_FUZZ_RANDOM=1 draws fresh
examples each run (the longer exploratory passes).
"""

from __future__ import annotations

import math
import os
import struct
import warnings

import numpy as np
import pytest
from hypothesis import assume, event, given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _tavrin_l2 as t
from _support import PROPERTY, clustered, squared_distances_f32

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
RAW_TOO_SMALL = "raw buffer too small for n*dim"
WRONG_DIM = "dim must equal the index's configured dim"
NOT_2D = "expected 2D uint8 array (n, dim)"
BAD_QUERY = "query must be float32 of length dim"
STAGE1_TOO_BIG = "stage1_dim must be at most 64"
STAGE1_NEGATIVE = "stage1_dim must not be negative"
VECTOR_TOO_LONG = "cannot create std::vector larger than max_size()"

FUZZ = PROPERTY


def physical_memory() -> int:
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


PHYSICAL = physical_memory()

# --- value strategies --------------------------------------------------------------

EDGE_INTS = [INT_MIN, INT_MIN + 1, -65, -64, -2, -1, 0, 1, 2, 3, 63, 64, 65, INT_MAX - 1, INT_MAX]
int32s = st.one_of(st.sampled_from(EDGE_INTS), st.integers(INT_MIN, INT_MAX))
beyond_int32 = st.one_of(
    st.sampled_from([INT_MAX + 1, INT_MIN - 1, 2**63, -(2**63) - 1, 2**64]),
    st.integers(min_value=INT_MAX + 1),
    st.integers(max_value=INT_MIN - 1),
)
special_floats = st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 0.0, 1.0, -1.0, 1.5, 5e-324, 1e308])
any_float = st.one_of(special_floats, st.floats(allow_nan=True, allow_infinity=True))
wrong_kinds = st.one_of(
    st.none(),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.lists(st.integers(0, 3), max_size=2),
    st.complex_numbers(max_magnitude=10),
)
# numpy's float32 and float16 are left out: they are not Python floats, and the
# binding layer's int conversion truncates them like any other number with __int__.
numpy_scalars = st.one_of(
    st.builds(np.int64, int32s),
    st.builds(np.int32, int32s),
    st.builds(np.uint64, st.integers(0, 2**64 - 1)),
    st.builds(np.float64, any_float),
    st.builds(np.bool_, st.booleans()),
)
any_value = st.one_of(int32s, beyond_int32, any_float, st.booleans(), wrong_kinds, numpy_scalars)
any_number = st.one_of(any_value, st.builds(np.float32, st.floats(width=32)))


def mostly(valid, other=any_value):
    """valid seven times in eight, so that refusals do not crowd out the accepted calls."""
    return st.integers(0, 7).flatmap(lambda i: valid if i else other)

# --- what the documented rules predict ---------------------------------------------


class Refused(Exception):
    """Stands for a predicted exception: its type and, when fixed, its message."""

    def __init__(self, kind: type[BaseException], message: str | None = None):
        super().__init__(kind, message)
        self.kind, self.message = kind, message


def as_int32(value):
    """Int arguments and fields: an int (or integer index) in 32 bits; never a float."""
    if isinstance(value, (bool, int, np.integer, np.bool_)):
        v = int(value)
        if INT_MIN <= v <= INT_MAX:
            return v
    raise Refused(TypeError)


def as_double(value):
    if isinstance(value, (bool, int, float, np.integer, np.floating, np.bool_)):
        try:
            return float(value)
        except OverflowError:
            pass
    raise Refused(TypeError)


def as_bool(value):
    if value is None:
        return False
    if isinstance(value, (bool, int, float, complex, np.number, np.bool_)):
        return bool(value)
    raise Refused(TypeError)


FIELD_RULES = {
    "dim": as_int32,
    "stage1_dim": as_int32,
    "seed": as_int32,
    "k": as_int32,
    "k1_fraction": as_double,
    "k1_min": as_int32,
    "postfilter": as_bool,
    "n_threads": as_int32,
}


def outcome(call):
    """The result of call(), or the Refused it raised (prediction or real exception)."""
    try:
        return call()
    except Refused as refused:
        return refused
    except Exception as err:  # noqa: BLE001 - every exception is compared with the prediction
        return err


def check_outcome(got, want):
    # Shown by --hypothesis-show-statistics: how often each outcome was reached.
    event(f"{want.kind.__name__}: {want.message}" if isinstance(want, Refused) else "accepted")
    if isinstance(want, Refused):
        assert isinstance(got, want.kind), f"expected {want.kind.__name__}, got {got!r}"
        if want.message is not None:
            assert str(got) == want.message
    else:
        assert not isinstance(got, BaseException), f"unexpected {got!r}"


def core_build_error(cfg, n: int) -> Refused | None:
    """What the core build throws for this configuration and row count, in its order."""
    dim, r = cfg.dim, cfg.stage1_dim
    if r > 64:
        return Refused(ValueError, STAGE1_TOO_BIG)
    if r < 0:
        return Refused(ValueError, STAGE1_NEGATIVE)
    if r * dim < 0 or r * dim * 4 > PHYSICAL:
        return Refused(MemoryError)
    if n < 0:
        return Refused(MemoryError)
    if dim < 0 and n > 0:
        return Refused(ValueError, VECTOR_TOO_LONG)
    return None


def affordable(cfg, n: int) -> bool:
    """Leaves out builds that are valid but would draw gigabytes or billions of rows."""
    basis = cfg.stage1_dim * cfg.dim
    if 0 < cfg.stage1_dim <= 64 and 1 << 20 < basis and basis * 4 <= PHYSICAL:
        return False
    return core_build_error(cfg, n) is not None or n <= 50_000


def k1_of(n: int, fraction: float, k1_min: int) -> int:
    t_ = n * fraction
    if math.isnan(t_):
        scaled = 0
    elif t_ >= INT_MAX:
        scaled = INT_MAX
    elif t_ <= INT_MIN:
        scaled = INT_MIN
    else:
        scaled = int(t_)
    return max(min(max(k1_min, scaled), n), 0)


def check_ranked(indices: list[int], db: np.ndarray, query: np.ndarray, n: int, exact: bool):
    """Distinct rows in range; ordered by distance then row; the true nearest when exact."""
    assert len(set(indices)) == len(indices)
    assert all(0 <= i < n for i in indices)
    if not indices:
        return
    d = squared_distances_f32(db, query)
    got = d[indices]
    finite = ~np.isnan(got)
    for p in range(1, len(indices)):
        if finite[p - 1] and finite[p]:
            assert (got[p - 1], indices[p - 1]) < (got[p], indices[p])
    if exact:
        order = np.lexsort((np.arange(n), np.where(np.isnan(d), np.inf, d), np.isnan(d)))
        want = order[: len(indices)]
        for p, (i, w) in enumerate(zip(indices, want, strict=True)):
            if math.isnan(d[w]):
                assert math.isnan(d[i]), p
            else:
                assert i == w, p


def check_unbuilt_result(res):
    assert (res.indices, res.k1, res.k3, res.latency_ms, res.bound_pairs, res.bound_violations) == (
        [], 0, 0, 0.0, 0, 0)


def check_search(index, cfg, db: np.ndarray, query: np.ndarray):
    """search and search_exact on a built index over db, for a query of length dim."""
    n = len(db)
    exact = index.search_exact(query)
    assert len(exact.indices) == max(0, min(cfg.k, n))
    assert (exact.k1, exact.k3, exact.bound_pairs, exact.bound_violations) == (0, n, n, 0)
    check_ranked(exact.indices, db, query, n, exact=True)

    bounded = index.search(query)
    k1 = k1_of(n, cfg.k1_fraction, cfg.k1_min)
    assert bounded.k1 == k1
    assert bounded.k3 == (k1 if cfg.postfilter else 0)
    assert (bounded.bound_pairs, bounded.bound_violations) == (n, 0)
    assert len(bounded.indices) == max(0, min(cfg.k, k1))
    if cfg.postfilter:
        check_ranked(bounded.indices, db, query, n, exact=k1 == n)
    else:  # ranked by bounds, which Python cannot see
        assert len(set(bounded.indices)) == len(bounded.indices)
        assert all(0 <= i < n for i in bounded.indices)


# --- Config fields -----------------------------------------------------------------


@FUZZ
@given(field=st.sampled_from(sorted(FIELD_RULES)), data=st.data())
def test_config_field_assignment(field, data):
    value = data.draw(any_value if FIELD_RULES[field] is as_int32 else any_number)
    cfg = t.Config()
    before = getattr(cfg, field)
    want = outcome(lambda: FIELD_RULES[field](value))
    got = outcome(lambda: setattr(cfg, field, value))
    check_outcome(got, want)
    stored = getattr(cfg, field)
    if isinstance(want, Refused):
        assert stored == before or (math.isnan(stored) and math.isnan(before))
    elif isinstance(want, float) and math.isnan(want):
        assert math.isnan(stored)
    else:
        assert stored == want and type(stored) is type(want)


# --- configurations and databases ----------------------------------------------------

small_dims = st.one_of(st.sampled_from([0, 1, 2, 3, 7, 8, 16, 17]), st.integers(0, 40))


@st.composite
def configs(draw, dims=small_dims):
    cfg = t.Config()
    cfg.dim = draw(dims)
    cfg.stage1_dim = draw(st.one_of(st.sampled_from([INT_MIN, -1, 0, 1, 8, 63, 64, 65, INT_MAX]),
                                    st.integers(0, 64)))
    cfg.seed = draw(int32s)
    cfg.k = draw(st.one_of(st.sampled_from([INT_MIN, -1, 0, 1, INT_MAX]), st.integers(0, 60)))
    cfg.k1_fraction = draw(st.one_of(special_floats, st.floats(-1.0, 2.0), any_float))
    cfg.k1_min = draw(st.one_of(st.sampled_from([INT_MIN, -1, 0, 1, INT_MAX]), st.integers(0, 400)))
    cfg.postfilter = draw(st.booleans())
    cfg.n_threads = draw(int32s)
    return cfg


queries_for = {
    "bytes": lambda rng, dim: rng.integers(0, 256, dim).astype(np.float32),
    "floats": lambda rng, dim: rng.normal(128, 60, dim).astype(np.float32),
    "specials": lambda rng, dim: rng.choice(
        np.array([np.nan, np.inf, -np.inf, -0.0, 1e30, -1e30, 3.5], np.float32), dim),
}


@FUZZ
@given(
    cfg=configs(dims=st.one_of(small_dims, st.sampled_from([INT_MIN, -7, -1, INT_MAX]))),
    length=mostly(st.integers(-2, 64).map(lambda slack: ("fit", slack)),
                  st.one_of(st.integers(0, 3000), st.sampled_from([0, 1, 15, 16, 17]))),
    n=mostly(st.one_of(st.integers(0, 200), st.integers(-3, 200), st.sampled_from(EDGE_INTS))),
    dim_arg=mostly(st.just("same")),
    seed=st.integers(0, 2**32 - 1),
    query_kind=st.sampled_from(sorted(queries_for)),
)
def test_build_from_bytes(cfg, length, n, dim_arg, seed, query_kind):
    dim = cfg.dim if isinstance(dim_arg, str) and dim_arg == "same" else dim_arg
    n32 = outcome(lambda: as_int32(n))
    if not isinstance(n32, Refused):
        assume(affordable(cfg, n32))
    if isinstance(length, tuple):  # n rows of dim bytes and a little more or less
        need = 0 if isinstance(n32, Refused) else n32 * max(cfg.dim, 0)
        length = max(0, min(need, 1 << 20) + length[1])
    rng = np.random.default_rng(seed)
    raw = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
    index = t.TavrinL2(cfg)

    def predict():
        n32, dim32 = as_int32(n), as_int32(dim)
        need = n32 * dim32
        if need < 0 or length < need:
            raise Refused(RuntimeError, RAW_TOO_SMALL)
        if dim32 != cfg.dim:
            raise Refused(RuntimeError, WRONG_DIM)
        if error := core_build_error(cfg, n32):
            raise error
        return None

    want = outcome(predict)
    got = outcome(lambda: index.build(raw, n, dim))
    check_outcome(got, want)
    reached_core = not isinstance(want, Refused) or want.kind in (ValueError, MemoryError)
    assert index.built() is (not isinstance(want, Refused))
    assert index.num_vectors() == (n32 if reached_core else 0)
    assert index.dim() == cfg.dim

    if 0 <= cfg.dim <= 4096:
        query = queries_for[query_kind](rng, cfg.dim)
        if index.built():
            db = np.frombuffer(raw, np.uint8, count=n32 * cfg.dim).reshape(n32, cfg.dim)
            check_search(index, cfg, db, query)
        else:
            check_unbuilt_result(index.search(query))
            check_unbuilt_result(index.search_exact(query))
        with pytest.raises(RuntimeError, match=f"^{BAD_QUERY}$"):
            index.search(np.zeros(cfg.dim + 1, np.float32))


# --- numpy intake ------------------------------------------------------------------

DTYPES = [np.uint8, np.int8, np.int16, np.uint16, np.int64, np.uint64, np.float16, np.float32,
          np.float64, np.bool_, np.complex64]


def layouts(arr: np.ndarray, how: str) -> np.ndarray:
    """The same values in another memory layout: strided, reversed, Fortran, broadcast."""
    if how == "fortran":
        return np.asfortranarray(arr)
    if how == "reversed" and arr.ndim:
        return np.ascontiguousarray(arr[::-1])[::-1]
    if how == "strided" and arr.ndim:
        wide = np.repeat(arr, 2, axis=-1)
        return wide[..., ::2]
    if how == "transposed" and arr.ndim >= 2:
        return np.ascontiguousarray(np.swapaxes(arr, 0, 1)).swapaxes(0, 1)
    if how == "readonly":
        view = arr.view()
        view.flags.writeable = False
        return view
    if how == "broadcast" and arr.ndim >= 1 and arr.shape[0] > 0:
        return np.broadcast_to(arr[:1], arr.shape)
    if how == "list":
        return arr.tolist()
    return arr


@st.composite
def arrays_for(draw, dim: int):
    ndim = draw(st.sampled_from([0, 1, 2, 2, 2, 2, 3]))
    shape = [draw(st.integers(0, 60))] if ndim else []
    if ndim >= 2:
        shape.append(dim if draw(st.integers(0, 4)) else draw(st.integers(0, 20)))
    if ndim == 3:
        shape.append(draw(st.integers(0, 3)))
    dtype = draw(st.sampled_from(DTYPES))
    arr = draw(hnp.arrays(dtype, tuple(shape)))
    how = draw(st.sampled_from(["plain", "fortran", "reversed", "strided", "transposed",
                                "readonly", "broadcast", "list"]))
    return layouts(arr, how)


def seen_by_numpy(obj, dtype) -> np.ndarray:
    """The array the binding gets: arrays are cast unsafely, other objects are
    converted by numpy, which refuses for example Python ints outside the dtype."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if isinstance(obj, np.ndarray):
            return obj.astype(dtype)
        try:
            return np.array(obj, dtype=dtype)
        except (TypeError, ValueError, OverflowError) as err:
            raise Refused(TypeError) from err


def cast_warning(obj, values, dim: int) -> list[str]:
    """The start of the warning a build of obj gives: one when the conversion of a
    numeric database of the right shape changed values, none otherwise."""
    if isinstance(values, Refused) or values.ndim != 2 or values.shape[1] != dim:
        return []
    source = np.asarray(obj)
    if source.dtype == np.uint8 or source.dtype.kind not in "biufc" or source.size == 0:
        return []
    changed = int(np.count_nonzero(values != source))  # NaN differs from everything
    if changed == 0:
        return []
    return [f"build_numpy: {changed} of the {source.size} values of this {source.dtype}"]


@FUZZ
@given(data=st.data(), cfg=configs(), query_seed=st.integers(0, 2**32 - 1))
def test_build_numpy(data, cfg, query_seed):
    arr = data.draw(arrays_for(cfg.dim))
    original = np.asarray(arr)
    values = outcome(lambda: seen_by_numpy(arr, np.uint8))
    index = t.TavrinL2(cfg)

    def predict():
        if isinstance(values, Refused):
            raise values
        if values.ndim != 2 or values.shape[1] != cfg.dim:
            raise Refused(RuntimeError, NOT_2D)
        if error := core_build_error(cfg, values.shape[0]):
            raise error
        return values.shape[0]

    want = outcome(predict)
    with warnings.catch_warnings(record=True) as caught, np.errstate(all="ignore"):
        warnings.simplefilter("always")  # numpy's own notes on lossy casts are recorded too
        got = outcome(lambda: index.build_numpy(arr))
    check_outcome(got, want)
    ours = [str(w.message) for w in caught if w.category is UserWarning]
    assert len(ours) <= 1
    assert [m.split(" database ")[0] for m in ours] == cast_warning(arr, values, cfg.dim)
    if isinstance(want, Refused):
        assert index.built() is False
        return
    assert got == want and index.num_vectors() == want and index.built()

    # Where the cast to uint8 is defined (integers wrap, floats in range truncate),
    # the answers are those of the same database handed over as contiguous uint8.
    cast_is_defined = original.dtype.kind in "uib" or (
        original.dtype.kind == "f" and bool(np.all(np.isfinite(original)))
        and bool(np.all(original > -1)) and bool(np.all(original < 256)))
    if cfg.dim > 0 and cast_is_defined:
        query = np.random.default_rng(query_seed).integers(0, 256, cfg.dim).astype(np.float32)
        check_search(index, cfg, values, query)
        reference = t.TavrinL2(cfg)
        reference.build_numpy(np.ascontiguousarray(values))
        assert index.search(query).indices == reference.search(query).indices


# --- queries -----------------------------------------------------------------------


@st.composite
def queries(draw, dim: int):
    ndim = draw(st.sampled_from([0, 1, 1, 1, 2]))
    if ndim == 0:
        shape = ()
    elif ndim == 1:
        shape = (dim if draw(st.integers(0, 5)) else draw(st.integers(0, 50)),)
    else:
        shape = (draw(st.integers(0, 3)), dim)
    dtype = draw(st.sampled_from([np.float32, np.float64, np.float16, np.int64, np.uint8, np.bool_]))
    elements = None
    if np.dtype(dtype).kind == "f":
        elements = st.one_of(st.sampled_from([np.nan, np.inf, -np.inf, 0.0, 255.0]),
                             st.floats(-300, 300, width=16 if dtype is np.float16 else 32))
    values = draw(hnp.arrays(dtype, shape, elements=elements))
    how = draw(st.sampled_from(["plain", "reversed", "strided", "readonly", "broadcast", "list"]))
    return layouts(values, how)


@FUZZ
@given(data=st.data(), cfg=configs(), n=st.integers(0, 300), seed=st.integers(0, 2**32 - 1))
def test_search_any_query(data, cfg, n, seed):
    assume(core_build_error(cfg, n) is None)
    db = clustered(np.random.default_rng(seed), n, cfg.dim, centres=5, spread=3)
    index = t.TavrinL2(cfg)
    unbuilt = t.TavrinL2(cfg)
    index.build_numpy(db)
    query = data.draw(queries(cfg.dim))
    values = seen_by_numpy(query, np.float32)
    fits = values.ndim == 1 and values.shape[0] == cfg.dim

    for method in ("search", "search_exact"):
        if not fits:
            with pytest.raises(RuntimeError, match=f"^{BAD_QUERY}$"):
                getattr(index, method)(query)
            with pytest.raises(RuntimeError, match=f"^{BAD_QUERY}$"):
                getattr(unbuilt, method)(query)
        else:
            check_unbuilt_result(getattr(unbuilt, method)(query))
    if fits:
        check_search(index, cfg, db, values)


@FUZZ
@given(cfg=configs(), n=st.integers(0, 200), nq=st.integers(0, 4),
       k=st.one_of(st.none(), st.sampled_from([INT_MIN, -1, 0, 1]), st.integers(0, 250)),
       seed=st.integers(0, 2**32 - 1))
def test_batch_rows_equal_single_searches(cfg, n, nq, k, seed):
    assume(core_build_error(cfg, n) is None)
    rng = np.random.default_rng(seed)
    db = clustered(rng, n, cfg.dim, centres=5, spread=3)
    queries_ = rng.normal(128, 50, size=(nq, cfg.dim)).astype(np.float32)
    width = max(cfg.k if k is None else k, 0)
    assume(nq == 0 or width <= 10_000)  # the answer arrays are nq x k
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    # The single searches of the same configuration with k replaced.
    probe = t.Config()
    for name in FIELD_RULES:
        setattr(probe, name, getattr(cfg, name))
    probe.k = cfg.k if k is None else k
    single_index = t.TavrinL2(probe)
    single_index.build_numpy(db)
    for batch, single in (("search_batch", "search"), ("search_exact_batch", "search_exact")):
        ids, dists = getattr(index, batch)(queries_, k)
        assert ids.shape == dists.shape == (nq, width)
        assert ids.dtype == np.int32 and dists.dtype == np.float32
        for row, dist_row, q in zip(ids, dists, queries_, strict=True):
            want = getattr(single_index, single)(q).indices
            assert row.tolist() == want + [-1] * (width - len(want))
            assert np.all(np.isposinf(dist_row[len(want):]))


# --- module functions --------------------------------------------------------------


@FUZZ
@given(v_raw=mostly(st.integers(-2, 257)), q=mostly(any_float, any_number),
       dim=mostly(st.sampled_from([INT_MIN, -1, 0, 1, 1, 1, 2, INT_MAX])))
def test_l2_sq(v_raw, q, dim):
    def predict():
        if not isinstance(v_raw, (bool, int, np.integer, np.bool_)) or not 0 <= int(v_raw) <= 255:
            raise Refused(TypeError)
        with np.errstate(all="ignore"):
            qf = np.float32(as_double(q))
        d = as_int32(dim)
        if d > 1:
            raise Refused(ValueError)
        if d <= 0:
            return 0.0
        with np.errstate(all="ignore"):
            diff = np.float32(np.float32(int(v_raw)) - qf)
            return float(np.float32(diff * diff))

    want = outcome(predict)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = outcome(lambda: t.l2_sq(v_raw, q, dim))
    check_outcome(got, want)
    if not isinstance(want, Refused):
        assert got == want or (math.isnan(got) and math.isnan(want))


id_lists = st.lists(st.one_of(st.integers(-3, 12), st.sampled_from([INT_MIN, INT_MAX])), max_size=12)


@FUZZ
@given(result=mostly(st.one_of(id_lists, id_lists.map(tuple), id_lists.map(dict.fromkeys).map(dict.keys))),
       gt_set=mostly(st.one_of(id_lists, id_lists.map(frozenset)), st.lists(any_value, max_size=3)),
       k=mostly(st.integers(-3, 15)))
def test_metrics(result, gt_set, k):
    def convert(seq):
        if isinstance(seq, (str, bytes)) or not hasattr(seq, "__iter__"):
            raise Refused(TypeError)
        return [as_int32(x) for x in seq]

    def recall():
        res, gt, k32 = convert(result), convert(gt_set), as_int32(k)
        hits = sum(1 for x in res if x in gt)
        return hits / (k32 if k32 > 0 else 1)

    def ndcg():
        res, gt, k32 = convert(result), convert(gt_set), as_int32(k)
        if k32 <= 0:
            return 0.0
        dcg = 0.0
        for i in range(min(len(res), k32)):
            rel = 1.0 if res[i] in gt else 0.0
            dcg += (2.0**rel - 1.0) / math.log2(i + 2)
        ideal = 0.0
        for j in range(2, min(k32, 100_000) + 2):
            ideal += 1.0 / math.log2(j)
        return dcg / ideal if ideal > 0 else 0.0

    k32 = outcome(lambda: as_int32(k))
    assume(isinstance(k32, Refused) or k32 <= 100_000)  # the ideal DCG loops k times
    for func, model in ((t.recall_at_k, recall), (t.ndcg_at_k, ndcg)):
        want = outcome(model)
        got = outcome(lambda func=func: func(result, gt_set, k))
        check_outcome(got, want)
        if not isinstance(want, Refused):
            assert got == pytest.approx(want, rel=1e-12)


def groundtruth_model(raw: bytes, n_queries: int):
    nq, k = struct.unpack("<ii", (raw + bytes(8))[:8])  # short reads leave zeros
    m = n_queries if 0 < n_queries < nq else nq
    if m < 0:
        raise Refused(ValueError, "vector::_M_default_append")
    if m * 24 > PHYSICAL:
        raise Refused(MemoryError)
    if k < 0:
        raise Refused(ValueError, VECTOR_TOO_LONG)
    rows: list[list[int]] = [[] for _ in range(m)]
    for r in range(m):
        start = 8 + r * 8 * k
        if start + 8 * k > len(raw):
            break
        rows[r] = list(struct.unpack(f"<{k}i", raw[start:start + 4 * k]))
    return rows


@st.composite
def groundtruth_files(draw):
    nq = draw(st.one_of(st.integers(-2, 6), st.sampled_from([INT_MIN, INT_MAX, 1 << 30])))
    k = draw(st.one_of(st.integers(-2, 5), st.sampled_from([INT_MIN, INT_MAX, 1 << 29])))
    body = draw(st.binary(max_size=200))
    raw = struct.pack("<ii", nq, k) + body
    return raw[: draw(st.integers(0, len(raw)))] if draw(st.booleans()) else raw


@FUZZ
@given(raw=groundtruth_files(),
       n_queries=mostly(st.one_of(st.integers(-2, 8), st.sampled_from([INT_MIN, INT_MAX]))))
def test_reader_on_any_file(tmp_path_factory, raw, n_queries):
    path = tmp_path_factory.mktemp("gt") / "file.bin"
    path.write_bytes(raw)
    nq = struct.unpack("<i", (raw + bytes(4))[:4])[0]
    n32 = outcome(lambda: as_int32(n_queries))
    if not isinstance(n32, Refused):
        m = n32 if 0 < n32 < nq else nq
        assume(m <= 100_000 or m * 24 > PHYSICAL)  # a row list the header may ask for, but slow
    want = outcome(lambda: groundtruth_model(raw, as_int32(n_queries)))
    got = outcome(lambda: t.read_bigann_groundtruth(str(path), n_queries))
    check_outcome(got, want)
    if not isinstance(want, Refused):
        assert got == want


# --- allowed rows and radii --------------------------------------------------------

INT_DTYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


@st.composite
def small_configs(draw):
    """Configurations every build accepts, small enough for an oracle per example."""
    cfg = t.Config()
    cfg.dim = draw(st.integers(1, 24))
    cfg.stage1_dim = draw(st.sampled_from([0, 1, 4, 8, 64]))
    cfg.seed = draw(int32s)
    cfg.k = draw(st.integers(0, 12))
    cfg.k1_fraction = draw(st.floats(0.0, 1.0))
    cfg.k1_min = draw(st.integers(0, 40))
    cfg.postfilter = draw(st.booleans())
    return cfg


def fit_dtype(values: list[int], dtype) -> list[int]:
    info = np.iinfo(dtype)
    return [v for v in values if info.min <= v <= info.max]


@st.composite
def allowed_values(draw, n: int):
    """Anything a caller might pass as allowed=: masks, row ids, lists, and what is neither."""
    kind = draw(st.sampled_from(["none", "mask", "mask", "ids", "ids", "list", "empty", "floats", "other"]))
    if kind == "none":
        return None
    if kind == "mask":
        length = n if draw(st.integers(0, 3)) else draw(st.sampled_from([0, 1, n - 1, n + 1, 2 * n]))
        mask = draw(hnp.arrays(np.bool_, max(length, 0)))
        return layouts(mask, draw(st.sampled_from(["plain", "reversed", "strided", "readonly", "list"])))
    if kind == "ids":
        dtype = draw(st.sampled_from(INT_DTYPES))
        strays = fit_dtype([-1, n, n + 1, INT_MIN, INT_MAX, 2**31, 2**32, 2**63 - 1, -(2**63), 2**64 - 1], dtype)
        inside = st.integers(0, min(n - 1, np.iinfo(dtype).max))
        elements = mostly(inside, st.sampled_from(strays)) if strays else inside
        ids = draw(hnp.arrays(dtype, draw(st.integers(0, 2 * n + 2)), elements=elements))
        return layouts(ids, draw(st.sampled_from(["plain", "reversed", "strided", "readonly"])))
    if kind == "list":
        items = st.one_of(st.integers(-2, n + 1), st.booleans(), st.sampled_from([2**63, 2**70, -(2**65)]))
        return draw(st.lists(mostly(st.integers(0, n - 1), items), max_size=2 * n + 2))
    if kind == "empty":
        return draw(st.sampled_from([[], (), np.array([]), np.array([], np.int64), np.array([], np.complex64),
                                     np.zeros(0, np.bool_)]))
    if kind == "floats":
        return draw(hnp.arrays(draw(st.sampled_from([np.float32, np.float64, np.complex64])),
                               draw(st.integers(1, n))))
    ids_2d = hnp.arrays(np.int64, (1, n), elements=st.integers(0, n - 1))
    return draw(st.one_of(wrong_kinds, numpy_scalars, int32s, ids_2d, st.just(np.ones((n, 1), np.bool_))))


def quietly(call):
    """call() with numpy's conversion warnings silenced: the binding converts with numpy,
    so the models below see the same values it does."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return outcome(call)


def allowed_rows(allowed, n: int) -> np.ndarray:
    """The rows allowed= admits, or the Refused it must raise, by the documented rules."""
    if allowed is None:
        return np.arange(n)
    try:
        arr = np.asarray(allowed)
    except (TypeError, ValueError, OverflowError) as err:
        raise Refused(TypeError) from err
    if arr.ndim != 1:
        raise Refused(ValueError)
    if arr.dtype.kind == "b":
        if len(arr) != n:
            raise Refused(ValueError, f"allowed mask has length {len(arr)}; the index has {n} rows")
        return np.flatnonzero(arr)
    if arr.size == 0:
        return np.arange(0)
    if arr.dtype.kind not in "iu":
        raise Refused(TypeError)
    ids = arr.astype(np.int64)  # uint64 beyond int64 wraps to negative, as the binding's cast does
    if ids.min() < 0 or ids.max() >= n:
        raise Refused(ValueError)
    return np.unique(ids)


def radii(radius, nq: int) -> np.ndarray:
    """One float32 radius per query, or the Refused the call must raise."""
    try:
        arr = np.asarray(radius, dtype=np.float32)
    except (TypeError, ValueError, OverflowError) as err:
        raise Refused(TypeError) from err
    if arr.ndim == 0:
        arr = np.full(nq, arr, np.float32)
    elif arr.ndim != 1 or len(arr) != nq:
        raise Refused(ValueError, f"radius_sq must be a number or one per query: {nq} queries")
    if not np.all(arr >= 0):  # NaN too
        raise Refused(ValueError)
    return arr


def within(db: np.ndarray, rows: np.ndarray, q: np.ndarray, radius) -> tuple[np.ndarray, np.ndarray]:
    d = squared_distances_f32(db[rows], q)
    keep = d <= np.float32(radius)
    order = np.lexsort((rows[keep], d[keep]))
    return rows[keep][order].astype(np.int32), d[keep][order]


def fuzz_queries(rng, nq: int, dim: int) -> np.ndarray:
    """Byte-valued and fractional queries, near the rows and far from them."""
    q = rng.normal(128, 70, (nq, dim)).astype(np.float32)
    q[::2] = np.rint(np.clip(q[::2], 0, 255))
    return q


@FUZZ
@given(cfg=small_configs(), n=st.integers(1, 150), seed=st.integers(0, 2**32 - 1), data=st.data())
def test_allowed_on_the_nearest_neighbour_searches(cfg, n, seed, data):
    rng = np.random.default_rng(seed)
    db = clustered(rng, n, cfg.dim, centres=4, spread=3)
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    queries_ = fuzz_queries(rng, 3, cfg.dim)
    before = [index.search(q).indices for q in queries_]
    allowed = data.draw(allowed_values(n))
    rows = quietly(lambda: allowed_rows(allowed, n))
    if not isinstance(rows, Refused):
        # The answer is that of an index over just the allowed rows, with this one's steps.
        sub = t.TavrinL2(cfg)
        sub.build_with_steps(np.ascontiguousarray(db[rows]), index.steps())

    def mapped(ids):
        return [int(rows[i]) if i >= 0 else -1 for i in np.ravel(ids)]

    for name in ("search", "search_exact"):
        for q in queries_:
            got = quietly(lambda name=name, q=q: getattr(index, name)(q, allowed=allowed))
            check_outcome(got, rows)
            if not isinstance(rows, Refused):
                assert got.indices == mapped(getattr(sub, name)(q).indices)
    for name in ("search_batch", "search_exact_batch"):
        got = quietly(lambda name=name: getattr(index, name)(queries_, allowed=allowed))
        check_outcome(got, rows)
        if not isinstance(rows, Refused):
            want_ids, want_dists = getattr(sub, name)(queries_)
            assert np.ravel(got[0]).tolist() == mapped(want_ids)
            assert got[1].tobytes() == want_dists.tobytes()
    # An unbuilt index has no rows: only an empty selection, or none, is admitted.
    unbuilt = quietly(lambda: t.TavrinL2(cfg).search_exact(queries_[0], allowed=allowed))
    check_outcome(unbuilt, quietly(lambda: allowed_rows(allowed, 0)))
    assert [index.search(q).indices for q in queries_] == before


@FUZZ
@given(cfg=small_configs(), n=st.integers(1, 150), nq=st.integers(0, 4), seed=st.integers(0, 2**32 - 1),
       data=st.data())
def test_radius_allowed_and_cap_of_the_range_searches(cfg, n, nq, seed, data):
    rng = np.random.default_rng(seed)
    db = clustered(rng, n, cfg.dim, centres=4, spread=3)
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    queries_ = fuzz_queries(rng, nq, cfg.dim)
    probe = fuzz_queries(rng, 1, cfg.dim)[0]
    before = index.search_exact(probe).indices
    typical = [float(np.sort(squared_distances_f32(db, q))[min(n - 1, 5)]) for q in queries_] or [0.0]
    good_radius = st.one_of(
        st.sampled_from([*typical, 0.0, -0.0, math.inf]),
        st.builds(np.array, st.just(typical)),
        st.builds(lambda r: [r] * nq, st.sampled_from(typical)),
    )
    radius = data.draw(st.integers(0, 2).flatmap(lambda i: good_radius if i else st.one_of(
        any_value,
        st.builds(lambda r, k: [r] * k, st.sampled_from(typical), st.integers(0, 6)),
        hnp.arrays(np.float32, st.integers(0, 5), elements=st.floats(-10, 1e6, width=32)),
        hnp.arrays(np.float64, (max(nq, 1), 1)),
        st.sampled_from(["1.5", "a", -1e-50, 1e300, 2**70]),
    )))
    allowed = data.draw(allowed_values(n))
    max_results = data.draw(mostly(st.none(), st.one_of(st.integers(-2, 40), st.sampled_from(
        [2**62, 2**63, -(2**63) - 1, 1.0, np.int64(3), "3"]))))

    def predict():
        if max_results is not None and not (
                isinstance(max_results, (int, np.integer)) and -(2**63) <= max_results < 2**63):
            raise Refused(TypeError)
        r = radii(radius, nq)
        if max_results is not None and max_results < 0:
            raise Refused(ValueError, "max_results must not be negative")
        rows = allowed_rows(allowed, n)
        answers = [within(db, rows, q, r_i) for q, r_i in zip(queries_, r, strict=True)]
        lims = np.concatenate([[0], np.cumsum([len(a[0]) for a in answers])]).astype(np.int64)
        ids = np.concatenate([a[0] for a in answers] + [np.zeros(0, np.int32)])
        dists = np.concatenate([a[1] for a in answers] + [np.zeros(0, np.float32)])
        if max_results is not None and lims[-1] > max_results:
            cut = int(max_results)
            first = int(np.argmax(lims[1:] > cut))
            return (np.minimum(lims, cut), ids[:cut], dists[:cut],
                    f"search_range_batch kept max_results={cut} rows: the answers from query {first} on "
                    "are incomplete")
        return lims, ids, dists, None

    want = quietly(predict)
    with warnings.catch_warnings(record=True) as caught, np.errstate(all="ignore"):
        warnings.simplefilter("always")
        got = outcome(lambda: index.search_range_batch(queries_, radius, allowed=allowed,
                                                       max_results=max_results))
    check_outcome(got, want)
    if not isinstance(want, Refused):
        lims, ids, dists, warned = want
        assert got[0].dtype == np.int64 and got[1].dtype == np.int32 and got[2].dtype == np.float32
        assert got[0].tolist() == lims.tolist() and got[1].tolist() == ids.tolist()
        assert got[2].tobytes() == dists.tobytes()
        assert [str(w.message) for w in caught if w.category is UserWarning] == ([warned] if warned else [])

    # The one-query form: radius and allowed alike, never a cap.
    if nq:

        def predict_one():
            r = radii(radius, 1)[0]
            return within(db, allowed_rows(allowed, n), queries_[0], r)

        want_one = quietly(predict_one)
        got_one = quietly(lambda: index.search_range(queries_[0], radius, allowed=allowed))
        check_outcome(got_one, want_one)
        if not isinstance(want_one, Refused):
            assert got_one[0].tolist() == want_one[0].tolist() and got_one[1].tobytes() == want_one[1].tobytes()
    assert index.search_exact(probe).indices == before
