"""Module functions: recall_at_k, ndcg_at_k, l2_sq, read_bigann_groundtruth."""

from __future__ import annotations

import math
import struct
from pathlib import Path

import numpy as np
import pytest

import _tavrin_l2 as t
from tavrin_l2 import datasets

LOG2_3 = math.log2(3)


# --- ranking metrics -------------------------------------------------------------------


@pytest.mark.parametrize(
    "result, gt_set, k, expected",
    [
        ([1, 2, 3], (3, 1), 2, 1.0),
        ([1, 2, 3], [3, 1], 4, 0.5),
        ([], [1, 2], 3, 0.0),
        ([1, 2], [], 3, 0.0),
        ([5, 5], [5], 1, 2.0),  # a repeated hit counts each time
        ([1, 2, 3, 4], [1, 2, 3, 4], 2, 2.0),  # result is not cut to k
        ([7, 8], [1, 2, 7, 8], 2, 1.0),  # nor is gt_set: a truth row deeper than k counts all of it
        ([7, 8], [1, 2, 7, 8][:2], 2, 0.0),  # cut to k, it counts the k nearest only
        ([1, 2], [1, 2], 0, 2.0),  # k <= 0 divides by 1
        ([1, 2], [1, 2], -3, 2.0),
        ([-4, 9], [9, -4, 9], 2, 1.0),
    ],
)
def test_recall_at_k(result, gt_set, k, expected):
    assert t.recall_at_k(result, gt_set, k) == expected


@pytest.mark.parametrize(
    "result, gt_set, k, expected",
    [
        ([7], [7], 1, 1.0),
        ([7, 8], [7, 8], 2, 1.0),
        ([7], [7], 2, 1 / (1 + 1 / LOG2_3)),  # the ideal DCG covers k positions
        ([8, 7], [7], 2, (1 / LOG2_3) / (1 + 1 / LOG2_3)),
        ([7, 9], [9], 1, 0.0),  # nothing past position k - 1 counts
        ([7], [7], 0, 0.0),
        ([7], [7], -2, 0.0),
        ([], [7], 3, 0.0),
        ([7], [], 3, 0.0),
    ],
)
def test_ndcg_at_k(result, gt_set, k, expected):
    assert t.ndcg_at_k(result, gt_set, k) == pytest.approx(expected, rel=1e-15, abs=0)


@pytest.mark.parametrize("metric", [t.recall_at_k, t.ndcg_at_k])
@pytest.mark.parametrize(
    "make_args",
    [
        lambda: (np.array([1, 2, 3], dtype=np.int64), [np.int32(3)]),
        lambda: ((1, 2, 3), [3]),
        lambda: ({1, 2, 3}, frozenset({3})),
        lambda: ((i for i in [1, 2, 3]), map(int, "3")),
        lambda: ({1: "a", 2: "b", 3: "c"}.keys(), {3: None}.keys()),
    ],
    ids=["numpy", "tuple", "sets", "iterators", "dict-views"],
)
def test_metrics_accept_any_collection_of_ints(metric, make_args):
    # Fresh arguments per call: generators are used up by the first one.
    assert metric(*make_args(), 3) == metric([1, 2, 3], [3], 3)


@pytest.mark.parametrize("metric", [t.recall_at_k, t.ndcg_at_k])
@pytest.mark.parametrize(
    "args",
    [
        ("123", [1], 1),  # str is not a sequence of ints here
        (b"\x01\x02", [1], 1),
        ([1, 2], [1.0], 1),  # one float element refuses the whole argument
        ([1, 2.5], [1], 1),
        ([1, 2**31], [1], 1),
        ([1], [1], 1.0),
        ([1], [1], 2**31),
        ([1], None, 1),
        ([1], [1]),
    ],
)
def test_metrics_refuse_unconvertible_arguments(metric, args):
    with pytest.raises(TypeError):
        metric(*args)


def test_metrics_take_keywords():
    assert t.recall_at_k(result=[1], gt_set=[1], k=1) == 1.0
    assert t.ndcg_at_k(k=1, gt_set=[1], result=[1]) == 1.0


# --- l2_sq -----------------------------------------------------------------------------


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.mark.parametrize(
    "v_raw, q, dim, expected",
    [
        (3, 0.0, 1, 9.0),
        (3, 1, 1, 4.0),  # int q converts to float
        (3, 0.0, 0, 0.0),
        (3, 0.0, -5, 0.0),
        (255, 0.0, 1, 65025.0),
        (0, 255.0, 1, 65025.0),
        (np.uint8(7), np.float32(2.5), 1, 20.25),
        (200, -1e20, 1, math.inf),  # the square overflows single precision
    ],
)
def test_l2_sq_values(v_raw, q, dim, expected):
    assert t.l2_sq(v_raw, q, dim) == expected


def test_l2_sq_is_computed_in_single_precision():
    # q rounds to the float nearest 0.1, and the square rounds to single precision.
    expected = f32(f32(0.1) * f32(0.1))
    got = t.l2_sq(0, 0.1, 1)
    assert got == expected
    assert got != 0.1 * 0.1
    assert got == f32(got)
    # the subtraction rounds in single precision too: 1 - f32(1e-8) is exactly 1.0f
    assert t.l2_sq(1, 1e-8, 1) == 1.0


@pytest.mark.parametrize(
    "args",
    [
        (256, 0.0, 1),
        (-1, 0.0, 1),
        (3.0, 0.0, 1),
        ("3", 0.0, 1),
        (3, "0.0", 1),
        (3, None, 1),
        (3, 0.0, 1.0),
        (3, 0.0, 2**31),
        (3, 0.0),
    ],
)
def test_l2_sq_refuses_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        t.l2_sq(*args)


@pytest.mark.parametrize("dim", [2, 128, 2**31 - 1])
def test_l2_sq_refuses_more_than_one_component(dim):
    with pytest.raises(ValueError) as err:
        t.l2_sq(3, 0.0, dim)
    assert str(err.value) == "l2_sq from Python compares one component; dim must be at most 1"


def test_l2_sq_takes_keywords():
    assert t.l2_sq(dim=1, q=1.0, v_raw=4) == 9.0


# --- read_bigann_groundtruth -----------------------------------------------------------

THREE_ROWS = [[5, -1], [7, 8], [2**31 - 1, 0]]


@pytest.mark.parametrize(
    "n_queries, expected",
    [
        (2, THREE_ROWS[:2]),
        (3, THREE_ROWS),
        (10, THREE_ROWS),
        (0, THREE_ROWS),
        (-1, THREE_ROWS),
        (1, THREE_ROWS[:1]),
    ],
)
def test_reader_full_file(gt_file, n_queries, expected):
    path = gt_file(3, 2, THREE_ROWS)
    assert t.read_bigann_groundtruth(path, n_queries) == expected


def full_three_by_two() -> bytes:
    out = bytearray(struct.pack("<ii", 3, 2))
    for ids in THREE_ROWS:
        out += struct.pack("<2i2f", *ids, 0.5, 1.5)
    return bytes(out)


@pytest.mark.parametrize(
    "cut, expected",
    [
        (8 + 16 + 4, [THREE_ROWS[0], [], []]),  # inside the second record's ids
        (8 + 16 + 8, [THREE_ROWS[0], [], []]),  # second record's ids, no distances
        (8 + 16 + 12, [THREE_ROWS[0], [], []]),  # second record lacks its last distance
        (8 + 48 - 4, [THREE_ROWS[0], THREE_ROWS[1], []]),
        (8, [[], [], []]),  # header only
    ],
)
def test_reader_truncated_file_keeps_rows_before_the_cut(gt_file, cut, expected):
    path = gt_file(raw=full_three_by_two()[:cut])
    assert t.read_bigann_groundtruth(path, 0) == expected


def test_reader_ignores_records_beyond_the_header_count(gt_file):
    raw = struct.pack("<ii", 1, 2) + full_three_by_two()[8:]
    assert t.read_bigann_groundtruth(gt_file(raw=raw), 0) == THREE_ROWS[:1]


@pytest.mark.parametrize(
    "raw, expected",
    [
        (struct.pack("<ii", 4, 0) + b"junk", [[], [], [], []]),  # k = 0
        (struct.pack("<ii", 0, 2) + b"\x01" * 16, []),  # nq = 0
        (b"", []),  # empty file: nq and k stay 0
    ],
    ids=["k-zero", "nq-zero", "empty-file"],
)
def test_reader_empty_rows(gt_file, raw, expected):
    assert t.read_bigann_groundtruth(gt_file(raw=raw), 0) == expected


def test_reader_missing_file_gives_empty_list(tmp_path):
    assert t.read_bigann_groundtruth(str(tmp_path / "absent.bin"), 0) == []


@pytest.mark.parametrize(
    "nq, k, n_queries, message",
    [
        (3, -1, 0, "cannot create std::vector larger than max_size()"),
        (-1, 2, 0, "vector::_M_default_append"),
        (-1, 2, 5, "vector::_M_default_append"),  # a negative nq wins over n_queries
    ],
)
def test_reader_negative_counts_raise_value_error(gt_file, nq, k, n_queries, message):
    path = gt_file(raw=struct.pack("<ii", nq, k))
    with pytest.raises(ValueError) as err:
        t.read_bigann_groundtruth(path, n_queries)
    assert str(err.value) == message


def test_reader_header_larger_than_memory_raises_memory_error(gt_file):
    path = gt_file(raw=struct.pack("<ii", 2**31 - 1, 1))
    with pytest.raises(MemoryError):
        t.read_bigann_groundtruth(path, 0)


def test_reader_accepts_bytes_paths_and_keywords(gt_file):
    path = gt_file(3, 2, THREE_ROWS)
    assert t.read_bigann_groundtruth(path.encode(), 0) == THREE_ROWS
    assert t.read_bigann_groundtruth(bytearray(path.encode()), 1) == THREE_ROWS[:1]
    assert t.read_bigann_groundtruth(n_queries=2, path=path) == THREE_ROWS[:2]


@pytest.mark.parametrize("args", [(None, 0), (3, 0), ("x", 1.0), ("x", 2**31), ("x",)])
def test_reader_refuses_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        t.read_bigann_groundtruth(*args)


class _FsPath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("wrap", [Path, _FsPath, lambda p: _FsPath(p.encode())], ids=["pathlib", "fspath", "bytes"])
def test_reader_accepts_path_objects(gt_file, wrap):
    assert t.read_bigann_groundtruth(wrap(gt_file(3, 2, THREE_ROWS)), 0) == THREE_ROWS


def test_reader_misreads_the_big_ann_layout_as_documented(tmp_path):
    # All ids, then all distances: record r of the reader starts at the file's row 2r,
    # and the rows after nq / 2 come from the distances.
    ids = np.arange(12, dtype=np.int32).reshape(4, 3)
    datasets.write_groundtruth(tmp_path / "gt.bin", ids, np.full((4, 3), 0.5, np.float32))
    rows = t.read_bigann_groundtruth(tmp_path / "gt.bin", 0)
    assert rows[:2] == [ids[0].tolist(), ids[2].tolist()]
    assert rows[2] == np.full(3, 0.5, np.float32).view(np.int32).tolist()
    assert datasets.read_groundtruth(tmp_path / "gt.bin")[0].tolist() == ids.tolist()
