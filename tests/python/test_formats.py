"""Vector and ground-truth files: tavrin_l2.formats, also reached as tavrin_l2.datasets."""

import os
import struct

import numpy as np
import pytest

import tavrin_l2
from _support import SHARED_DATA
from tavrin_l2 import aligned, datasets, formats, quantize, synthetic


def test_datasets_gathers_the_formats_and_the_generator():
    # Imports from tavrin_l2.datasets keep working: the same names, each its home module's object.
    assert set(datasets.__all__) == {"BIN_SUFFIXES", "VECS_SUFFIXES", "synthetic_sift", "synthetic_queries",
                                     *(f"{op}_{kind}" for op in ("read", "write")
                                       for kind in ("bin", "vecs", "vectors", "groundtruth", "range_results")),
                                     "range_results_writer", "int8_to_uint8", "read_int8_as_uint8",
                                     "in_memory", "aligned_empty", "quantize_uint8", "AffineMap"}
    for name in datasets.__all__:
        home = (synthetic if name.startswith("synthetic") else aligned if name in aligned.__all__
                else quantize if name in quantize.__all__ else formats)
        assert getattr(datasets, name) is getattr(home, name), name


def test_in_memory_copies_start_on_a_cache_line(tmp_path):
    datasets.write_bin(tmp_path / "b.u8bin", np.arange(5 * 128, dtype=np.uint8).reshape(5, 128))
    mapped = datasets.read_bin(tmp_path / "b.u8bin")
    assert mapped.ctypes.data % 64 == 8  # the header: what the copy is for
    for rows in (mapped, np.ones((3, 7), np.float32)[:, ::2], np.zeros((0, 128), np.uint8), np.arange(9)):
        copy = datasets.in_memory(rows)
        assert (copy.size == 0 or copy.ctypes.data % 64 == 0) and copy.flags.c_contiguous and copy.flags.writeable
        assert copy.dtype == rows.dtype and np.array_equal(copy, rows)
        assert not np.shares_memory(copy, rows)
    assert synthetic.synthetic_sift(3).ctypes.data % 64 == 0
    assert datasets.int8_to_uint8(np.zeros((3, 128), np.int8)).ctypes.data % 64 == 0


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
    formats.write_vectors(path, a)
    back = formats.read_vectors(path)
    assert back.dtype == dtype and back.shape == shape
    assert np.ascontiguousarray(back).tobytes() == a.tobytes()


@pytest.mark.parametrize("suffix,dtype", FORMATS)
def test_writers_produce_the_documented_layout(tmp_path, suffix, dtype):
    a = sample(dtype, (4, 5), seed=1)
    path = tmp_path / f"data{suffix}"
    formats.write_vectors(path, a)
    expected = bin_bytes(a) if suffix.endswith("bin") else vecs_bytes(a)
    assert path.read_bytes() == expected


@pytest.mark.parametrize("suffix,dtype", FORMATS)
def test_readers_accept_files_made_by_hand(tmp_path, suffix, dtype):
    a = sample(dtype, (6, 4), seed=2)
    path = tmp_path / f"hand{suffix}"
    path.write_bytes(bin_bytes(a) if suffix.endswith("bin") else vecs_bytes(a))
    assert np.array_equal(formats.read_vectors(path), a, equal_nan=True)


@pytest.mark.parametrize("suffix,dtype", BIN_FORMATS)
def test_empty_bin_file_round_trips(tmp_path, suffix, dtype):
    path = tmp_path / f"empty{suffix}"
    formats.write_bin(path, np.zeros((0, 9), dtype=dtype))
    assert path.stat().st_size == 8
    back = formats.read_bin(path)
    assert back.shape == (0, 9) and back.dtype == dtype


def test_explicit_dtype_reads_and_writes_other_names(tmp_path):
    a = sample(np.float32, (3, 2))
    path = tmp_path / "vectors.dat"
    formats.write_bin(path, a, dtype=np.float32)
    assert np.array_equal(formats.read_bin(path, dtype="float32"), a)


# --------------------------------------------------------------------------
# memory mapping


@pytest.mark.parametrize("suffix,dtype", BIN_FORMATS)
def test_bin_reader_returns_a_read_only_contiguous_map(tmp_path, suffix, dtype):
    path = tmp_path / f"m{suffix}"
    formats.write_bin(path, sample(dtype, (10, 8)))
    m = formats.read_bin(path)
    assert isinstance(m, np.memmap)
    assert m.flags.c_contiguous and not m.flags.writeable and not m.flags.owndata
    assert os.path.samefile(m.filename, path)


@pytest.mark.parametrize("suffix,dtype", VECS_FORMATS)
def test_vecs_reader_returns_a_strided_view_of_a_map(tmp_path, suffix, dtype):
    path = tmp_path / f"m{suffix}"
    formats.write_vecs(path, sample(dtype, (10, 8)))
    v = formats.read_vecs(path)
    assert isinstance(v, np.memmap) and not v.flags.writeable
    assert not v.flags.c_contiguous
    assert v.strides == (4 + 8 * np.dtype(dtype).itemsize, np.dtype(dtype).itemsize)


@pytest.mark.parametrize("suffix,dtype", FORMATS)
@pytest.mark.parametrize("start,count", [(0, None), (0, 10), (3, None), (3, 4), (10, 0), (10, None)])
def test_reading_a_row_range(tmp_path, suffix, dtype, start, count):
    a = sample(dtype, (10, 3))
    path = tmp_path / f"r{suffix}"
    formats.write_vectors(path, a)
    stop = 10 if count is None else start + count
    got = formats.read_vectors(path, start=start, count=count)
    assert np.array_equal(got, a[start:stop], equal_nan=True) and got.shape == (stop - start, 3)


@pytest.mark.parametrize("suffix", [".u8bin", ".bvecs"])
@pytest.mark.parametrize("start,count", [(-1, None), (11, None), (0, 11), (5, 6), (0, -1)])
def test_row_range_outside_the_file_is_refused(tmp_path, suffix, start, count):
    path = tmp_path / f"r{suffix}"
    formats.write_vectors(path, np.zeros((10, 3), dtype=np.uint8))
    with pytest.raises(ValueError, match="r" + suffix):
        formats.read_vectors(path, start=start, count=count)


def test_overwriting_a_mapped_file_leaves_the_map_intact(tmp_path):
    path = tmp_path / "live.u8bin"
    formats.write_bin(path, np.full((4, 4), 7, dtype=np.uint8))
    m = formats.read_bin(path)
    formats.write_bin(path, np.full((2, 2), 9, dtype=np.uint8))
    assert (m == 7).all() and m.shape == (4, 4)
    assert (formats.read_bin(path) == 9).all()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.u8bin"]


def test_written_file_gets_ordinary_permissions(tmp_path):
    reference = tmp_path / "reference"
    reference.write_bytes(b"")
    path = tmp_path / "p.fbin"
    formats.write_bin(path, np.zeros((1, 1), dtype=np.float32))
    assert path.stat().st_mode == reference.stat().st_mode


def test_write_that_fails_halfway_keeps_the_old_file_and_leaves_no_temporary(tmp_path):
    path = tmp_path / "report.json"
    path.write_bytes(b"old")
    with pytest.raises(RuntimeError, match="halfway"):
        with formats.atomic_write(path) as f:
            f.write(b"new, but only half of it")
            raise RuntimeError("halfway")
    assert path.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


# --------------------------------------------------------------------------
# ground truth


def test_groundtruth_round_trip_and_layout(tmp_path):
    ids = np.arange(12, dtype=np.int32).reshape(3, 4)[::-1]
    dists = np.linspace(0.5, 6.0, 12, dtype=np.float32).reshape(3, 4)
    path = tmp_path / "gt.ibin"
    formats.write_groundtruth(path, ids, dists)
    # all ids first, then all distances, not interleaved per query
    assert path.read_bytes() == struct.pack("<II", 3, 4) + ids.tobytes() + dists.tobytes()
    got_ids, got_dists = formats.read_groundtruth(path)
    assert got_ids.dtype == np.int32 and got_dists.dtype == np.float32
    assert isinstance(got_ids, np.memmap) and isinstance(got_dists, np.memmap)
    assert np.array_equal(got_ids, ids) and np.array_equal(got_dists, dists)


def test_groundtruth_without_distances(tmp_path):
    ids = np.arange(6, dtype=np.int32).reshape(2, 3)
    path = packed_file(tmp_path / "ids_only.ibin", struct.pack("<II", 2, 3), ids)
    got_ids, got_dists = formats.read_groundtruth(path)
    assert got_dists is None and np.array_equal(got_ids, ids)
    formats.write_groundtruth(tmp_path / "again.ibin", ids, None)
    assert (tmp_path / "again.ibin").read_bytes() == path.read_bytes()


def test_groundtruth_accepts_int64_ids_and_float64_distances(tmp_path):
    ids = np.array([[3, 1], [0, 2**31 - 1]], dtype=np.int64)
    dists = np.array([[0.1, 0.2], [0.3, 1e30]], dtype=np.float64)
    path = tmp_path / "gt"
    formats.write_groundtruth(path, ids, dists)
    got_ids, got_dists = formats.read_groundtruth(path)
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
        formats.write_groundtruth(path, ids, dists)
    assert "bad_gt.ibin" in str(err.value)
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------
# range results


def range_bytes(counts, ids, dists):
    """The big-ann-benchmarks range layout, packed by hand."""
    return (struct.pack("<ii", len(counts), len(ids)) + np.asarray(counts, "<i4").tobytes()
            + np.asarray(ids, "<i4").tobytes() + np.asarray(dists, "<f4").tobytes())


RANGE_CASES = {
    # name: (lims, ids, dists)
    "some empty answers": ([0, 2, 2, 5, 5], [7, 2**31 - 1, 0, 3, 3], [0.0, 0.5, 1.0, 1e30, np.inf]),
    "no queries": ([0], [], []),
    "no results": ([0, 0, 0], [], []),
    "one query": ([0, 3], [2, 0, 1], [-0.0, 2.5, 2.5]),
}


@pytest.mark.parametrize("case", RANGE_CASES)
def test_range_results_round_trip_and_layout(tmp_path, case):
    lims, ids, dists = RANGE_CASES[case]
    path = tmp_path / "range.bin"
    formats.write_range_results(path, np.array(lims), np.array(ids, np.int64), np.array(dists))
    assert path.read_bytes() == range_bytes(np.diff(lims), ids, dists)
    got_lims, got_ids, got_dists = formats.read_range_results(path)
    assert got_lims.dtype == np.int64 and got_ids.dtype == np.int32 and got_dists.dtype == np.float32
    assert got_lims.tolist() == lims and got_ids.tolist() == ids
    assert got_dists.tobytes() == np.array(dists, np.float32).tobytes()
    if ids:
        assert isinstance(got_ids, np.memmap) and not got_ids.flags.writeable


def test_range_results_of_a_search_read_back_as_returned(tmp_path):
    rows = synthetic.synthetic_sift(400, 16, seed=1, n_clusters=8)
    cfg = tavrin_l2.Config()
    cfg.dim = 16
    index = tavrin_l2.TavrinL2(cfg)
    index.build_numpy(rows)
    found = index.search_range_batch(rows[:9].astype(np.float32), 2000.0)
    formats.write_range_results(tmp_path / "r", *found)
    for got, want in zip(formats.read_range_results(tmp_path / "r"), found, strict=True):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


def test_range_results_written_in_blocks_equal_one_write(tmp_path):
    lims, ids, dists = (np.array(a) for a in RANGE_CASES["some empty answers"])
    formats.write_range_results(tmp_path / "whole", lims, ids, dists)
    with formats.range_results_writer(tmp_path / "blocks", 4) as out:
        for lo, hi in ((0, 1), (1, 1), (1, 3), (3, 4)):  # an empty block too
            a, b = lims[lo], lims[hi]
            out.write(lims[lo : hi + 1] - a, ids[a:b], dists[a:b])
            assert (out.queries, out.total) == (hi, b)
    assert (tmp_path / "blocks").read_bytes() == (tmp_path / "whole").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocks", "whole"]


@pytest.mark.parametrize(
    "written, problem",
    [(0, "only 0 of the 2 queries"), (1, "only 1 of the 2 queries"),
     (3, "3 queries written, but the file was opened for 2")],
)
def test_range_results_writer_needs_every_query_and_keeps_the_old_file(tmp_path, written, problem):
    path = tmp_path / "kept.bin"
    path.write_bytes(b"old")
    with pytest.raises(ValueError, match=problem):
        with formats.range_results_writer(path, 2) as out:
            out.write(np.zeros(written + 1, np.int64), [], [])
    assert path.read_bytes() == b"old"
    assert [p.name for p in tmp_path.iterdir()] == ["kept.bin"]


BAD_RANGE_ARRAYS = [
    # (lims, ids, dists, words of the message)
    ([0, 1], [2**31], [0.0], "do not fit int32"),
    ([0, 1], [-(2**31) - 1], [0.0], "do not fit int32"),
    ([0, 1], [1.0], [0.0], "cannot be stored as int32"),
    ([0, 1], [1], [0], "cannot be stored as float32"),
    ([[0, 1]], [1], [0.0], "lims must be 1-D"),
    ([0, 1], [[1]], [[0.0]], "ids must be 1-D"),
    ([0.0, 1.0], [1], [0.0], "cannot be stored as int64"),
    ([], [], [], "at least one offset"),
    ([1, 2], [1], [0.0], "start at 0"),
    ([0, 2, 1], [1, 2], [0.0, 0.0], "never decrease"),
    ([0, 1], [1, 2], [0.0, 0.0], "lims end at 1, but there are 2 ids"),
    ([0, 2], [1, 2], [0.0], "2 ids and 1 distances"),
]


@pytest.mark.parametrize("lims,ids,dists,problem", BAD_RANGE_ARRAYS)
def test_range_results_writer_refuses_bad_arrays_and_leaves_no_file(tmp_path, lims, ids, dists, problem):
    path = tmp_path / "bad_range.bin"
    with pytest.raises(ValueError, match=problem) as err:
        formats.write_range_results(path, np.array(lims), np.array(ids), np.array(dists))
    assert "bad_range.bin" in str(err.value)
    assert list(tmp_path.iterdir()) == []


def test_range_results_beyond_the_int32_total_are_refused(tmp_path, monkeypatch):
    # The format counts results in an int32; a smaller limit stands in for 2**31 - 1.
    monkeypatch.setattr(formats, "INT32_MAX", 5)
    with pytest.raises(ValueError, match="more than 5 results"):
        with formats.range_results_writer(tmp_path / "big", 2) as out:
            out.write([0, 4], [1, 2, 3, 4], np.zeros(4))
            out.write([0, 2], [1, 2], np.zeros(2))
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------
# bad files

U32 = 2**32 - 1
BAD_FILES = [
    # (file name, reader, file bytes, words of the message)
    ("empty.u8bin", formats.read_bin, b"", "shorter than the 8-byte header"),
    ("short.fbin", formats.read_bin, b"\x01\x00\x00\x00\x01\x00\x00", "shorter than the 8-byte header"),
    ("short_body.u8bin", formats.read_bin, struct.pack("<II", 2, 3) + bytes(5), "holds 5 bytes"),
    ("long_body.u8bin", formats.read_bin, struct.pack("<II", 2, 3) + bytes(7), "holds 7 bytes"),
    ("item_size.fbin", formats.read_bin, struct.pack("<II", 2, 3) + bytes(6), "24 bytes of data"),
    ("absurd.i8bin", formats.read_bin, struct.pack("<II", U32, U32) + bytes(16), "4294967295 rows"),
    ("zero_dim.u8bin", formats.read_bin, struct.pack("<II", 5, 0), "dimension 0"),
    ("with_dists.ibin", formats.read_bin, struct.pack("<II", 1, 2) + bytes(16), "read_groundtruth"),
    ("gt_header", formats.read_groundtruth, bytes(4), "shorter than the 8-byte header"),
    ("gt_ids", formats.read_groundtruth, struct.pack("<II", 2, 2) + bytes(12), "truncated"),
    ("gt_dists", formats.read_groundtruth, struct.pack("<II", 2, 2) + bytes(20), "truncated"),
    ("gt_extra", formats.read_groundtruth, struct.pack("<II", 1, 1) + bytes(12), "holds 12 bytes"),
    ("gt_absurd", formats.read_groundtruth, struct.pack("<II", U32, U32) + bytes(8), "truncated"),
    ("range_empty", formats.read_range_results, b"", "shorter than the 8-byte header"),
    ("range_header", formats.read_range_results, bytes(7), "shorter than the 8-byte header"),
    ("range_neg_nq", formats.read_range_results, struct.pack("<ii", -1, 0), "-1 queries"),
    ("range_neg_total", formats.read_range_results, struct.pack("<ii", 1, -2) + bytes(4), "-2 results"),
    ("range_counts", formats.read_range_results, range_bytes([1, 1], [3, 4], [0, 0])[:10], "truncated"),
    ("range_dists", formats.read_range_results, range_bytes([1, 1], [3, 4], [0, 0])[:-1], "truncated"),
    ("range_absurd", formats.read_range_results, struct.pack("<ii", 2**31 - 1, 2**31 - 1), "truncated"),
    ("range_trailing", formats.read_range_results, range_bytes([1], [3], [0]) + b"\x00", "1 trailing bytes"),
    ("range_negative_count", formats.read_range_results, range_bytes([2, -1, 0], [3], [0]),
     "query 1 has a negative count, -1"),
    ("range_sum", formats.read_range_results, struct.pack("<iii", 1, 2, 1) + bytes(16),
     "the counts add up to 1 results, but the header says 2"),
    ("range_gt_file", formats.read_range_results, struct.pack("<II", 2, 2) + bytes(32), "trailing bytes"),
    ("empty.fvecs", formats.read_vecs, b"", "shorter than one record"),
    ("short.ivecs", formats.read_vecs, b"\x01\x00", "shorter than one record"),
    ("zero_dim.fvecs", formats.read_vecs, struct.pack("<i", 0) + bytes(8), "dimension 0"),
    ("negative_dim.bvecs", formats.read_vecs, struct.pack("<i", -3) + bytes(8), "dimension -3"),
    ("huge_dim.fvecs", formats.read_vecs, struct.pack("<i", 2**31 - 1) + bytes(8), "whole number"),
    ("ragged.bvecs", formats.read_vecs, struct.pack("<i", 2) + bytes(3), "whole number of 6-byte"),
    (
        "mixed_dims.fvecs",
        formats.read_vecs,
        struct.pack("<iffiffiff", 2, 1, 2, 2, 3, 4, 3, 5, 6),
        "record 2 has dimension 3",
    ),
    (
        "mixed_dims_late.bvecs",
        formats.read_vecs,
        vecs_bytes(np.zeros((50, 2), np.uint8))[:-3] + b"\x01\x00\x00",
        "record 49 has dimension 1",
    ),
    ("vectors.txt", formats.read_vectors, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.txt'"),
    ("vectors.dat", formats.read_bin, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.dat'"),
    ("vectors.u8bin", formats.read_vecs, bin_bytes(np.zeros((1, 1), np.uint8)), "unknown suffix '.u8bin'"),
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
        formats.read_vectors(tmp_path / "absent.u8bin")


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
        formats.write_vectors(path, array)
    assert name in str(err.value)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "keep.u8bin"
    formats.write_bin(path, np.ones((2, 2), np.uint8))
    before = path.read_bytes()
    with pytest.raises(ValueError):
        formats.write_bin(path, np.full((2, 2), 300))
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
    formats.write_vectors(path, array)
    got = formats.read_vectors(path)
    assert got.dtype == expected.dtype and np.array_equal(got, expected)


# --------------------------------------------------------------------------
# the shared SIFT sample, when present

needs_sift_a = pytest.mark.skipif(
    not (SHARED_DATA / "siftA_base.u8bin").exists(), reason="siftA sample not present"
)


@needs_sift_a
def test_sift_a_files_read_with_their_shapes():
    base = formats.read_bin(SHARED_DATA / "siftA_base.u8bin")
    queries = formats.read_vectors(SHARED_DATA / "siftA_query.u8bin")
    ids, dists = formats.read_groundtruth(SHARED_DATA / "siftA_gt.ibin")
    assert isinstance(base, np.memmap) and base.shape == (200000, 128) and base.dtype == np.uint8
    assert queries.shape == (1000, 128)
    assert ids.shape == (1000, 100) and ids.dtype == np.int32 and dists is None
    assert ids.min() >= 0 and ids.max() < len(base)


@needs_sift_a
def test_sift_a_ground_truth_ids_are_the_nearest_rows():
    base = formats.read_bin(SHARED_DATA / "siftA_base.u8bin").astype(np.float64)
    queries = formats.read_bin(SHARED_DATA / "siftA_query.u8bin")[:3].astype(np.float64)
    ids, _ = formats.read_groundtruth(SHARED_DATA / "siftA_gt.ibin")
    for q, row in zip(queries, ids[:3], strict=True):
        d = ((base - q) ** 2).sum(1)
        assert np.array_equal(d[row[:10]], np.sort(d)[:10])
