"""Benchmark file formats and synthetic data of tavrin_l2.datasets."""

import os
import struct
from pathlib import Path

import numpy as np
import pytest

try:
    from tavrin_l2 import datasets
except ImportError:  # compiled module not built yet; this part is pure Python
    import importlib.util

    _spec = importlib.util.spec_from_file_location(
        "tavrin_l2_datasets", Path(__file__).resolve().parents[2] / "src" / "tavrin_l2" / "datasets.py"
    )
    datasets = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(datasets)

SHARED_DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"

FORMATS = [
    (".u8bin", np.uint8),
    (".i8bin", np.int8),
    (".fbin", np.float32),
    (".ibin", np.int32),
    (".bvecs", np.uint8),
    (".fvecs", np.float32),
    (".ivecs", np.int32),
]
BIN_FORMATS = [f for f in FORMATS if f[0].endswith("bin")]
VECS_FORMATS = [f for f in FORMATS if f[0].endswith("vecs")]


def sample(dtype, shape, seed=0):
    """Values covering the type's extremes, so a wrong item type or byte order shows."""
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
        special = [info.min, info.max, 0, 1]
    else:
        a = (rng.standard_normal(shape) * 1e3).astype(dtype)
        special = [-0.0, np.inf, np.finfo(dtype).smallest_subnormal, np.finfo(dtype).max]
    flat = a.reshape(-1)
    flat[: min(len(special), flat.size)] = special[: flat.size]
    return a


def packed_file(path, header, body):
    path.write_bytes(header + np.ascontiguousarray(body).tobytes())
    return path


def bin_bytes(a):
    return struct.pack("<II", *a.shape) + a.tobytes()


def vecs_bytes(a):
    return b"".join(struct.pack("<i", a.shape[1]) + row.tobytes() for row in a)


# --------------------------------------------------------------------------
# round trips and exact layouts


@pytest.mark.parametrize("suffix,dtype", FORMATS)
@pytest.mark.parametrize("shape", [(1, 1), (7, 3), (5, 17)])
def test_round_trip_keeps_every_bit(tmp_path, suffix, dtype, shape):
    a = sample(dtype, shape)
    path = tmp_path / f"data{suffix}"
    datasets.write_vectors(path, a)
    back = datasets.read_vectors(path)
    assert back.dtype == dtype and back.shape == shape
    assert np.ascontiguousarray(back).tobytes() == a.tobytes()


@pytest.mark.parametrize("suffix,dtype", FORMATS)
def test_writers_produce_the_documented_layout(tmp_path, suffix, dtype):
    a = sample(dtype, (4, 5), seed=1)
    path = tmp_path / f"data{suffix}"
    datasets.write_vectors(path, a)
    expected = bin_bytes(a) if suffix.endswith("bin") else vecs_bytes(a)
    assert path.read_bytes() == expected


@pytest.mark.parametrize("suffix,dtype", FORMATS)
def test_readers_accept_files_made_by_hand(tmp_path, suffix, dtype):
    a = sample(dtype, (6, 4), seed=2)
    path = tmp_path / f"hand{suffix}"
    path.write_bytes(bin_bytes(a) if suffix.endswith("bin") else vecs_bytes(a))
    assert np.array_equal(datasets.read_vectors(path), a, equal_nan=True)


@pytest.mark.parametrize("suffix,dtype", BIN_FORMATS)
def test_empty_bin_file_round_trips(tmp_path, suffix, dtype):
    path = tmp_path / f"empty{suffix}"
    datasets.write_bin(path, np.zeros((0, 9), dtype=dtype))
    assert path.stat().st_size == 8
    back = datasets.read_bin(path)
    assert back.shape == (0, 9) and back.dtype == dtype


def test_explicit_dtype_reads_and_writes_other_names(tmp_path):
    a = sample(np.float32, (3, 2))
    path = tmp_path / "vectors.dat"
    datasets.write_bin(path, a, dtype=np.float32)
    assert np.array_equal(datasets.read_bin(path, dtype="float32"), a)


# --------------------------------------------------------------------------
# memory mapping


@pytest.mark.parametrize("suffix,dtype", BIN_FORMATS)
def test_bin_reader_returns_a_read_only_contiguous_map(tmp_path, suffix, dtype):
    path = tmp_path / f"m{suffix}"
    datasets.write_bin(path, sample(dtype, (10, 8)))
    m = datasets.read_bin(path)
    assert isinstance(m, np.memmap)
    assert m.flags.c_contiguous and not m.flags.writeable and not m.flags.owndata
    assert os.path.samefile(m.filename, path)


@pytest.mark.parametrize("suffix,dtype", VECS_FORMATS)
def test_vecs_reader_returns_a_strided_view_of_a_map(tmp_path, suffix, dtype):
    path = tmp_path / f"m{suffix}"
    datasets.write_vecs(path, sample(dtype, (10, 8)))
    v = datasets.read_vecs(path)
    assert isinstance(v, np.memmap) and not v.flags.writeable
    assert not v.flags.c_contiguous
    assert v.strides == (4 + 8 * np.dtype(dtype).itemsize, np.dtype(dtype).itemsize)


@pytest.mark.parametrize("suffix,dtype", FORMATS)
@pytest.mark.parametrize("start,count", [(0, None), (0, 10), (3, None), (3, 4), (10, 0), (10, None)])
def test_reading_a_row_range(tmp_path, suffix, dtype, start, count):
    a = sample(dtype, (10, 3))
    path = tmp_path / f"r{suffix}"
    datasets.write_vectors(path, a)
    stop = 10 if count is None else start + count
    got = datasets.read_vectors(path, start=start, count=count)
    assert np.array_equal(got, a[start:stop], equal_nan=True) and got.shape == (stop - start, 3)


@pytest.mark.parametrize("suffix", [".u8bin", ".bvecs"])
@pytest.mark.parametrize("start,count", [(-1, None), (11, None), (0, 11), (5, 6), (0, -1)])
def test_row_range_outside_the_file_is_refused(tmp_path, suffix, start, count):
    path = tmp_path / f"r{suffix}"
    datasets.write_vectors(path, np.zeros((10, 3), dtype=np.uint8))
    with pytest.raises(ValueError, match="r" + suffix):
        datasets.read_vectors(path, start=start, count=count)


def test_overwriting_a_mapped_file_leaves_the_map_intact(tmp_path):
    path = tmp_path / "live.u8bin"
    datasets.write_bin(path, np.full((4, 4), 7, dtype=np.uint8))
    m = datasets.read_bin(path)
    datasets.write_bin(path, np.full((2, 2), 9, dtype=np.uint8))
    assert (m == 7).all() and m.shape == (4, 4)
    assert (datasets.read_bin(path) == 9).all()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.u8bin"]


def test_written_file_gets_ordinary_permissions(tmp_path):
    reference = tmp_path / "reference"
    reference.write_bytes(b"")
    path = tmp_path / "p.fbin"
    datasets.write_bin(path, np.zeros((1, 1), dtype=np.float32))
    assert path.stat().st_mode == reference.stat().st_mode


# --------------------------------------------------------------------------
# ground truth


def test_groundtruth_round_trip_and_layout(tmp_path):
    ids = np.arange(12, dtype=np.int32).reshape(3, 4)[::-1]
    dists = np.linspace(0.5, 6.0, 12, dtype=np.float32).reshape(3, 4)
    path = tmp_path / "gt.ibin"
    datasets.write_groundtruth(path, ids, dists)
    # all ids first, then all distances, not interleaved per query
    assert path.read_bytes() == struct.pack("<II", 3, 4) + ids.tobytes() + dists.tobytes()
    got_ids, got_dists = datasets.read_groundtruth(path)
    assert got_ids.dtype == np.int32 and got_dists.dtype == np.float32
    assert isinstance(got_ids, np.memmap) and isinstance(got_dists, np.memmap)
    assert np.array_equal(got_ids, ids) and np.array_equal(got_dists, dists)


def test_groundtruth_without_distances(tmp_path):
    ids = np.arange(6, dtype=np.int32).reshape(2, 3)
    path = packed_file(tmp_path / "ids_only.ibin", struct.pack("<II", 2, 3), ids)
    got_ids, got_dists = datasets.read_groundtruth(path)
    assert got_dists is None and np.array_equal(got_ids, ids)
    datasets.write_groundtruth(tmp_path / "again.ibin", ids, None)
    assert (tmp_path / "again.ibin").read_bytes() == path.read_bytes()


def test_groundtruth_accepts_int64_ids_and_float64_distances(tmp_path):
    ids = np.array([[3, 1], [0, 2**31 - 1]], dtype=np.int64)
    dists = np.array([[0.1, 0.2], [0.3, 1e30]], dtype=np.float64)
    path = tmp_path / "gt"
    datasets.write_groundtruth(path, ids, dists)
    got_ids, got_dists = datasets.read_groundtruth(path)
    assert np.array_equal(got_ids, ids) and np.array_equal(got_dists, dists.astype(np.float32))


@pytest.mark.parametrize(
    "ids,dists,problem",
    [
        (np.zeros((2, 3), np.int32), np.zeros((3, 2), np.float32), "differs from ids shape"),
        (np.zeros(3, np.int32), None, "must be 2-D"),
        (np.zeros((2, 3), np.float32), None, "cannot be stored as int32"),
        (np.array([[2**31]], np.int64), None, "do not fit int32"),
        (np.array([[-(2**31) - 1]], np.int64), None, "do not fit int32"),
        (np.zeros((2, 3), np.int32), np.zeros((2, 3), np.int32), "cannot be stored as float32"),
        (np.zeros((2, 3), np.int32), np.zeros((2, 3), np.complex64), "cannot be stored as float32"),
    ],
)
def test_groundtruth_writer_refuses_bad_arrays(tmp_path, ids, dists, problem):
    path = tmp_path / "bad_gt.ibin"
    with pytest.raises(ValueError, match=problem) as err:
        datasets.write_groundtruth(path, ids, dists)
    assert "bad_gt.ibin" in str(err.value)
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------
# bad files

U32 = 2**32 - 1
BAD_FILES = [
    # (file name, reader, file bytes, words of the message)
    ("empty.u8bin", datasets.read_bin, b"", "shorter than the 8-byte header"),
    ("short.fbin", datasets.read_bin, b"\x01\x00\x00\x00\x01\x00\x00", "shorter than the 8-byte header"),
    ("short_body.u8bin", datasets.read_bin, struct.pack("<II", 2, 3) + bytes(5), "holds 5 bytes"),
    ("long_body.u8bin", datasets.read_bin, struct.pack("<II", 2, 3) + bytes(7), "holds 7 bytes"),
    ("item_size.fbin", datasets.read_bin, struct.pack("<II", 2, 3) + bytes(6), "24 bytes of data"),
    ("absurd.i8bin", datasets.read_bin, struct.pack("<II", U32, U32) + bytes(16), "4294967295 rows"),
    ("zero_dim.u8bin", datasets.read_bin, struct.pack("<II", 5, 0), "dimension 0"),
    ("with_dists.ibin", datasets.read_bin, struct.pack("<II", 1, 2) + bytes(16), "read_groundtruth"),
    ("gt_header", datasets.read_groundtruth, bytes(4), "shorter than the 8-byte header"),
    ("gt_ids", datasets.read_groundtruth, struct.pack("<II", 2, 2) + bytes(12), "truncated"),
    ("gt_dists", datasets.read_groundtruth, struct.pack("<II", 2, 2) + bytes(20), "truncated"),
    ("gt_extra", datasets.read_groundtruth, struct.pack("<II", 1, 1) + bytes(12), "holds 12 bytes"),
    ("gt_absurd", datasets.read_groundtruth, struct.pack("<II", U32, U32) + bytes(8), "truncated"),
    ("empty.fvecs", datasets.read_vecs, b"", "shorter than one record"),
    ("short.ivecs", datasets.read_vecs, b"\x01\x00", "shorter than one record"),
    ("zero_dim.fvecs", datasets.read_vecs, struct.pack("<i", 0) + bytes(8), "dimension 0"),
    ("negative_dim.bvecs", datasets.read_vecs, struct.pack("<i", -3) + bytes(8), "dimension -3"),
    ("huge_dim.fvecs", datasets.read_vecs, struct.pack("<i", 2**31 - 1) + bytes(8), "whole number"),
    ("ragged.bvecs", datasets.read_vecs, struct.pack("<i", 2) + bytes(3), "whole number of 6-byte"),
    (
        "mixed_dims.fvecs",
        datasets.read_vecs,
        struct.pack("<iffiffiff", 2, 1, 2, 2, 3, 4, 3, 5, 6),
        "record 2 has dimension 3",
    ),
    (
        "mixed_dims_late.bvecs",
        datasets.read_vecs,
        vecs_bytes(np.zeros((50, 2), np.uint8))[:-3] + b"\x01\x00\x00",
        "record 49 has dimension 1",
    ),
    ("vectors.txt", datasets.read_vectors, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.txt'"),
    ("vectors.dat", datasets.read_bin, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.dat'"),
    ("vectors.u8bin", datasets.read_vecs, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.u8bin'"),
]


@pytest.mark.parametrize("name,reader,content,problem", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_file_raises_value_error_naming_file_and_problem(tmp_path, name, reader, content, problem):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(ValueError) as err:
        reader(path)
    assert str(path) in str(err.value) and problem in str(err.value)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        datasets.read_vectors(tmp_path / "absent.u8bin")


# --------------------------------------------------------------------------
# writer validation

BAD_ARRAYS = [
    # (file name, array, words of the message)
    ("a.u8bin", np.zeros(4, np.uint8), "must be 2-D"),
    ("a.fvecs", np.zeros((2, 2, 2), np.float32), "must be 2-D"),
    ("a.u8bin", np.array([[0.0, 1.0]]), "cannot be stored as uint8"),
    ("a.u8bin", np.array([[0, 256]]), "do not fit uint8"),
    ("a.i8bin", np.array([[-129, 0]]), "do not fit int8"),
    ("a.bvecs", np.array([[-1, 0]]), "do not fit uint8"),
    ("a.fbin", np.array([[1, 2]], np.int64), "cannot be stored as float32"),
    ("a.ivecs", np.array([[1.5]]), "cannot be stored as int32"),
    ("a.fbin", np.array([["x"]]), "cannot be stored as float32"),
    ("a.u8bin", np.zeros((3, 0), np.uint8), "dimension 0"),
    ("a.fvecs", np.zeros((0, 3), np.float32), "at least one row"),
    ("a.bvecs", np.zeros((3, 0), np.uint8), "at least one row"),
    ("a.npy", np.zeros((1, 1), np.uint8), "unknown suffix '.npy'"),
]


@pytest.mark.parametrize("name,array,problem", BAD_ARRAYS)
def test_writer_refuses_bad_array_and_leaves_no_file(tmp_path, name, array, problem):
    path = tmp_path / name
    with pytest.raises(ValueError, match=problem) as err:
        datasets.write_vectors(path, array)
    assert name in str(err.value)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.u8bin"
    datasets.write_bin(path, np.ones((2, 2), np.uint8))
    before = path.read_bytes()
    with pytest.raises(ValueError):
        datasets.write_bin(path, np.full((2, 2), 300))
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["keep.u8bin"]


COLUMN_MAJOR = np.arange(12, dtype=np.uint8).reshape(3, 4).T


@pytest.mark.parametrize(
    "name,array,expected",
    [
        ("w.u8bin", np.array([[0, 255]], np.int64), np.array([[0, 255]], np.uint8)),
        ("w.ivecs", np.array([[-5, 7]], np.int8), np.array([[-5, 7]], np.int32)),
        ("w.fbin", np.array([[3, 250]], np.uint8), np.array([[3, 250]], np.float32)),
        ("w.fvecs", np.array([[0.1, 1e-50]]), np.array([[0.1, 0.0]], np.float32)),
        ("w.u8bin", COLUMN_MAJOR, COLUMN_MAJOR),
    ],
)
def test_writer_converts_when_nothing_is_lost(tmp_path, name, array, expected):
    path = tmp_path / name
    datasets.write_vectors(path, array)
    got = datasets.read_vectors(path)
    assert got.dtype == expected.dtype and np.array_equal(got, expected)


# --------------------------------------------------------------------------
# synthetic data


def test_synthetic_sift_is_deterministic_and_seed_dependent():
    a = datasets.synthetic_sift(500, seed=3)
    assert a.dtype == np.uint8 and a.shape == (500, 128)
    assert np.array_equal(a, datasets.synthetic_sift(500, seed=3))
    assert not np.array_equal(a, datasets.synthetic_sift(500, seed=4))
    assert not np.array_equal(a, datasets.synthetic_sift(500, seed=3, n_clusters=17))


@pytest.mark.parametrize("make", [datasets.synthetic_sift, datasets.synthetic_queries])
def test_smaller_request_is_a_prefix_of_a_larger_one(make):
    # 40000 rows span two generation blocks
    big = make(40000, dim=16, seed=5)
    for n in (0, 1, 32768, 32769):
        assert np.array_equal(make(n, dim=16, seed=5), big[:n])


def test_synthetic_sift_looks_like_sift():
    a = datasets.synthetic_sift(20000, seed=0)
    zeros = np.mean(a == 0)
    median, p99 = np.percentile(a, [50, 99])
    norms = np.linalg.norm(a.astype(np.float64), axis=1)
    assert 0.05 < zeros < 0.3
    assert 3 <= median <= 25 and 100 <= p99 <= 200 and a.max() == 255
    assert 480 < norms.min() and norms.max() < 540
    # clustered: far more distinct rows than clusters, but rows share structure
    assert len(np.unique(a, axis=0)) == len(a)


def nearest_sq_distance(queries, base):
    q, b = queries.astype(np.float64), base.astype(np.float64)
    return ((q**2).sum(1)[:, None] - 2 * q @ b.T + (b**2).sum(1)[None]).min(1)


def test_queries_come_from_the_base_clusters_but_are_not_base_rows():
    base = datasets.synthetic_sift(2000, dim=32, seed=2, n_clusters=16)
    queries = datasets.synthetic_queries(200, dim=32, seed=2, n_clusters=16)
    foreign = datasets.synthetic_queries(200, dim=32, seed=9, n_clusters=16)
    assert queries.dtype == np.uint8 and queries.shape == (200, 32)
    assert not set(map(bytes, queries)) & set(map(bytes, base))
    own = np.median(nearest_sq_distance(queries, base))
    among_base = np.median(nearest_sq_distance(base[:200], base[200:]))
    assert 0.5 < own / among_base < 2
    assert own < 0.2 * np.median(nearest_sq_distance(foreign, base))


@pytest.mark.parametrize(
    "kwargs,problem",
    [
        (dict(n=-1), "n must be"),
        (dict(n=2.5), "n must be"),
        (dict(n=3, dim=0), "dim must be"),
        (dict(n=3, n_clusters=0), "n_clusters must be"),
        (dict(n=3, seed=-1), "seed must be"),
    ],
)
def test_synthetic_sift_refuses_bad_arguments(kwargs, problem):
    with pytest.raises(ValueError, match=problem):
        datasets.synthetic_sift(**kwargs)


# --------------------------------------------------------------------------
# the shared SIFT sample, when present

needs_sift_a = pytest.mark.skipif(
    not (SHARED_DATA / "siftA_base.u8bin").exists(), reason="siftA sample not present"
)


@needs_sift_a
def test_sift_a_files_read_with_their_shapes():
    base = datasets.read_bin(SHARED_DATA / "siftA_base.u8bin")
    queries = datasets.read_vectors(SHARED_DATA / "siftA_query.u8bin")
    ids, dists = datasets.read_groundtruth(SHARED_DATA / "siftA_gt.ibin")
    assert isinstance(base, np.memmap) and base.shape == (200000, 128) and base.dtype == np.uint8
    assert queries.shape == (1000, 128)
    assert ids.shape == (1000, 100) and ids.dtype == np.int32 and dists is None
    assert ids.min() >= 0 and ids.max() < len(base)


@needs_sift_a
def test_sift_a_ground_truth_ids_are_the_nearest_rows():
    base = datasets.read_bin(SHARED_DATA / "siftA_base.u8bin").astype(np.float64)
    queries = datasets.read_bin(SHARED_DATA / "siftA_query.u8bin")[:3].astype(np.float64)
    ids, _ = datasets.read_groundtruth(SHARED_DATA / "siftA_gt.ibin")
    for q, row in zip(queries, ids[:3], strict=True):
        d = ((base - q) ** 2).sum(1)
        assert np.array_equal(d[row[:10]], np.sort(d)[:10])
