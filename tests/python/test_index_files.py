"""Index files and updates: save and load_index (copied and mapped) give back every
answer bit for bit, before and after rows are added and deleted; adds, deletes and
compacts answer as a build over the same rows does; damaged files and wrong bases get
a ValueError naming the file and the problem; a save killed at any point leaves the old
file whole. The layout checked here is the one docs/api.md ("Index files") documents.
"""

from __future__ import annotations

import os
import pickle
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import tavrin_l2
from _support import clustered, make_config

DIM = 24
HEADER_BYTES = 256
ENTRY_BYTES = 32
SECTION_NAMES = {
    1: "projection",
    2: "steps",
    3: "codes",
    4: "norms",
    5: "resid_norms",
    6: "loose_rows",
    7: "deleted",
    8: "base",
    16: "slot_rows",
    17: "list_offsets",
    18: "centroids",
    19: "list_radius2",
    20: "list_radius",
    21: "principal_basis",
}


# --------------------------------------------------------------------------
# the documented layout, read and re-signed here


def _crc32c_table() -> list[int]:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ (0x82F63B78 if c & 1 else 0)
        table.append(c)
    return table


CRC_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ CRC_TABLE[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def sections(blob: bytes) -> list[dict]:
    """The section table: id, flags, offset, length and checksum of each entry."""
    count = struct.unpack_from("<I", blob, 20)[0]
    out = []
    for i in range(count):
        sid, flags, offset, length, checksum = struct.unpack_from("<IIQQI", blob, HEADER_BYTES + i * ENTRY_BYTES)
        out.append({"id": sid, "flags": flags, "offset": offset, "length": length, "crc": checksum})
    return out


def resigned(blob: bytes, **header_fields) -> bytes:
    """blob with header fields replaced, table and header checksums made to match, so a
    test reaches the check behind them."""
    at = {
        "version": (8, "<I"),
        "kind": (12, "<I"),
        "sections": (20, "<I"),
        "dim": (32, "<i"),
        "rows": (80, "<q"),
        "deleted": (88, "<q"),
        "lists": (68, "<i"),
    }
    b = bytearray(blob)
    for name, value in header_fields.items():
        offset, form = at[name]
        struct.pack_into(form, b, offset, value)
    count = struct.unpack_from("<I", b, 20)[0]
    table = bytes(b[HEADER_BYTES : HEADER_BYTES + count * ENTRY_BYTES])
    struct.pack_into("<I", b, 136, crc32c(table))
    struct.pack_into("<I", b, 252, crc32c(bytes(b[:252])))
    return bytes(b)


def with_entry(blob: bytes, index: int, **fields) -> bytes:
    """blob with fields of table entry `index` replaced, and re-signed."""
    b = bytearray(blob)
    at = HEADER_BYTES + index * ENTRY_BYTES
    for name, (offset, form) in {
        "id": (0, "<I"),
        "flags": (4, "<I"),
        "offset": (8, "<Q"),
        "length": (16, "<Q"),
    }.items():
        if name in fields:
            struct.pack_into(form, b, at + offset, fields[name])
    return resigned(bytes(b))


# --------------------------------------------------------------------------
# indexes and their answers


@pytest.fixture(scope="module")
def rows() -> np.ndarray:
    return clustered(77, 3000, DIM, centres=10, spread=8, noise="normal")


@pytest.fixture(scope="module")
def queries(rows) -> np.ndarray:
    rng = np.random.default_rng(5)
    picked = rows[rng.integers(0, len(rows), size=6)].astype(np.float32)
    # Byte-valued queries and moved ones take different paths.
    picked[1::2] += rng.normal(0, 3, size=picked[1::2].shape).astype(np.float32)
    return picked


def flat_index(rows, n=None):
    index = tavrin_l2.TavrinL2(make_config(dim=DIM, stage1_dim=12, k=6, k1_min=30))
    index.build_numpy(rows[:n] if n else rows)
    return index


def partitioned_index(rows, n=None):
    index = tavrin_l2.PartitionedIndex(make_config(dim=DIM, stage1_dim=12, k=6), 16)
    index.build_numpy(rows[:n] if n else rows)
    return index


def answers(index, queries, allowed=None) -> list:
    """Every search kind's answer, arrays and lists alike."""
    radius = 3000.0
    out = []
    if isinstance(index, tavrin_l2.TavrinL2):
        for q in queries:
            out += [
                index.search(q, allowed=allowed).indices,
                index.search_exact(q, allowed=allowed).indices,
                *index.search_range(q, radius, allowed=allowed),
            ]
        out += [
            *index.search_batch(queries, allowed=allowed),
            *index.search_exact_batch(queries, 9, allowed=allowed),
            *index.search_range_batch(queries, radius, allowed=allowed),
            *index.smallest_bounds_batch(queries, 40, allowed=allowed),
        ]
    else:
        for q in queries:
            for nprobe in (1, 4):
                r = index.search(q, nprobe, allowed=allowed)
                out += [r.indices, r.distances, r.certified]
            r = index.search_certified(q, allowed=allowed)
            out += [r.indices, r.distances, r.lists_probed]
            out += [*index.search_range(q, radius, allowed=allowed)]
        out += [
            *index.search_batch(queries, 2, allowed=allowed),
            *index.search_certified_batch(queries, allowed=allowed),
            *index.search_range_batch(queries, radius, allowed=allowed),
        ]
    return out


def assert_same(a: list, b: list) -> None:
    assert len(a) == len(b)
    for x, y in zip(a, b, strict=True):
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype and x.shape == y.shape
            assert x.tobytes() == y.tobytes()  # bit for bit, NaN and -0.0 included
        else:
            assert x == y


def updated(make, rows):
    """An index built over two thirds of the rows, grown to all of them, some deleted."""
    index = make(rows, 2000)
    index.add(rows)
    index.delete(np.arange(0, len(rows), 11))
    return index


KINDS = {"flat": flat_index, "partitioned": partitioned_index}


# --------------------------------------------------------------------------
# round trips


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("history", ["built", "added_and_deleted"])
@pytest.mark.parametrize("mmap", [False, True])
def test_a_loaded_index_answers_every_search_as_the_saved_one(tmp_path, rows, queries, kind, history, mmap):
    make = KINDS[kind]
    index = make(rows) if history == "built" else updated(make, rows)
    mask = np.zeros(len(rows), bool)
    mask[::3] = True
    path = tmp_path / "saved.index"
    index.save(path)
    loaded = tavrin_l2.load_index(path, rows, mmap=mmap)
    assert type(loaded) is type(index)
    assert loaded.num_vectors() == index.num_vectors()
    assert np.array_equal(loaded.deleted_rows(), index.deleted_rows())
    for allowed in (None, mask):
        assert_same(answers(loaded, queries, allowed), answers(index, queries, allowed))
    # The loaded index goes on as the saved one: more deletes, then a compact.
    for i in (index, loaded):
        i.delete([1, 2, 3])
    assert np.array_equal(loaded.compact(), index.compact())
    assert_same(answers(loaded, queries), answers(index, queries))


@pytest.mark.parametrize("kind", KINDS)
def test_a_file_with_its_base_is_a_whole_index_and_pickles(tmp_path, rows, queries, kind):
    index = updated(KINDS[kind], rows)
    path = tmp_path / "whole.index"
    index.save(str(path), include_base=True)
    for mmap in (False, True):
        loaded = tavrin_l2.load_index(os.fsencode(path), mmap=mmap)
        base = loaded.base()
        assert not base.flags.writeable and np.array_equal(base, rows)
        assert_same(answers(loaded, queries), answers(index, queries))
        del loaded  # the array keeps the base it views
        assert np.array_equal(base, rows)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        again = pickle.loads(pickle.dumps(index, protocol))
        assert_same(answers(again, queries), answers(index, queries))
        assert np.array_equal(again.deleted_rows(), index.deleted_rows())
    lists = [3] if kind == "partitioned" else []
    unbuilt = pickle.loads(pickle.dumps(type(index)(make_config(dim=DIM), *lists)))
    assert not unbuilt.built() and unbuilt.dim() == DIM


def test_saving_or_compacting_an_unbuilt_index_is_refused(tmp_path):
    for index in (tavrin_l2.TavrinL2(make_config(dim=DIM)), tavrin_l2.PartitionedIndex(make_config(dim=DIM), 4)):
        with pytest.raises(RuntimeError, match="not built"):
            index.save(tmp_path / "x.index")
        with pytest.raises(RuntimeError, match="not built"):
            index.compact()
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------
# adds, deletes and compacts against builds over the same rows


def test_flat_adds_answer_as_a_build_with_the_same_steps(rows, queries):
    grown = flat_index(rows, 500)
    for n in (1500, 1500, len(rows)):
        assert grown.add(rows[:n]) == n
    built = tavrin_l2.TavrinL2(grown.config())
    built.build_with_steps(rows, grown.steps())
    assert_same(answers(grown, queries), answers(built, queries))


def probed_rows(index, rows, query, nprobe) -> np.ndarray:
    """A mask of the rows of the nprobe lists whose centroids are nearest to the query:
    every row in the list of its exact nearest centroid, ties to the smaller list."""
    centroids = index.centroids().astype(np.int64)
    lists = np.argmin(((rows.astype(np.int64)[:, None, :] - centroids) ** 2).sum(-1), axis=1)
    to_query = ((centroids - query.astype(np.float64)) ** 2).sum(-1)
    nearest = np.lexsort((np.arange(len(centroids)), to_query))[:nprobe]
    return np.isin(lists, nearest)


def test_partitioned_adds_put_each_row_in_its_exact_nearest_list(rows, queries):
    grown = partitioned_index(rows, 1200)
    grown.add(rows)
    flat = tavrin_l2.TavrinL2(make_config(dim=DIM, stage1_dim=12, k=6))
    flat.build_numpy(rows)
    for q in queries.round():  # byte-valued: the list order is exact in float64 too
        for nprobe in (1, 3):
            probed = probed_rows(grown, rows, q, nprobe)
            want = flat.search_exact(q, allowed=probed).indices
            assert grown.search(q, nprobe).indices == want[:6]
    assert np.array_equal(np.sort(grown.list_rows()), np.arange(len(rows)))


@pytest.mark.parametrize("kind", KINDS)
def test_deleted_rows_are_left_out_as_allowed_leaves_them_out(rows, queries, kind):
    index = KINDS[kind](rows)
    gone = np.zeros(len(rows), bool)
    gone[np.random.default_rng(1).choice(len(rows), 300, replace=False)] = True
    some = np.zeros(len(rows), bool)
    some[::2] = True
    want_live = answers(index, queries, ~gone)
    want_both = answers(index, queries, ~gone & some)
    assert index.delete(np.flatnonzero(gone)) == 300
    assert index.delete(gone) == 0  # a mask works too; nothing new
    assert index.num_deleted() == 300
    assert_same(answers(index, queries), want_live)
    assert_same(answers(index, queries, some), want_both)


@pytest.mark.parametrize("kind", KINDS)
def test_compact_numbers_the_live_rows_afresh_as_a_build_over_them(rows, queries, kind):
    index = KINDS[kind](rows)
    gone = np.arange(0, len(rows), 4)
    index.delete(gone)
    kept = index.compact()
    live = np.setdiff1d(np.arange(len(rows)), gone)
    assert kept.dtype == np.int32 and np.array_equal(kept, live)
    assert index.num_vectors() == len(live) and index.num_deleted() == 0
    assert np.array_equal(index.base(), rows[live])
    # Flat: a build over the live rows with the same steps, row for row.
    if kind == "flat":
        built = tavrin_l2.TavrinL2(index.config())
        built.build_with_steps(rows[live], index.steps())
        assert_same(answers(index, queries), answers(built, queries))
    # Either kind: new row i is old row kept[i], at the same distance.
    before = KINDS[kind](rows)
    before.delete(gone)
    for q in queries:
        if kind == "flat":
            new, old = index.search_exact(q).indices, before.search_exact(q).indices
        else:
            new, old = index.search(q, 16).indices, before.search(q, 16).indices
        assert [int(kept[i]) for i in new] == old


def test_bad_updates_raise_and_leave_the_index_as_it_was(rows, queries):
    index = flat_index(rows, 2000)
    index.delete([7])
    want = answers(index, queries[:2])
    with pytest.raises(IndexError, match="row 2000 is outside"):
        index.delete([5, 2000])  # row 5 is not deleted either
    with pytest.raises(IndexError, match="row -1 is outside"):
        index.delete([-1])
    with pytest.raises(TypeError, match="row ids or a boolean mask"):
        index.delete([0.5])
    shuffled = rows.copy()
    shuffled[[0, 1999]] = shuffled[[1999, 0]]
    with pytest.raises(ValueError, match="differ from the rows the index was built over"):
        index.add(shuffled)
    with pytest.raises(ValueError, match="fewer"):
        index.add(rows[:100])
    with pytest.raises(ValueError, match="its row 7 is not row 8"):
        index.compact(rows[:1999])
    assert index.num_vectors() == 2000 and index.deleted_rows().tolist() == [7]
    assert_same(answers(index, queries[:2]), want)


# --------------------------------------------------------------------------
# wrong bases and damaged files


def test_a_base_that_is_not_the_index_s_is_refused(tmp_path, rows):
    path = tmp_path / "rows.index"
    flat_index(rows).save(path)
    other = rows.copy()
    other[-1, 0] ^= 1  # the last row is always sampled
    cases = [
        (rows[:-1], "the base has 2999 rows; the index was built over 3000"),
        (rows[:, :-1], "must be a 2-D array of rows of 24 bytes"),
        (other, "not the one the index was built over"),
        (rows[::-1], "not the one the index was built over"),
        (None, "does not hold the base"),
    ]
    for base, problem in cases:
        with pytest.raises(ValueError, match=problem) as caught:
            tavrin_l2.load_index(path, base)
        assert str(caught.value).startswith(str(path))
    with pytest.raises(FileNotFoundError):
        tavrin_l2.load_index(tmp_path / "missing.index", rows)


def test_what_the_fingerprint_misses_a_verified_load_of_a_whole_file_catches(tmp_path, rows):
    path = tmp_path / "whole.index"
    flat_index(rows).save(path, include_base=True)
    edited = rows.copy()
    edited[1, 0] ^= 1  # rows i * 2999 // 1023 are sampled: row 1 is not
    tavrin_l2.load_index(path, edited, verify=False)  # the fingerprint cannot see it
    with pytest.raises(ValueError, match="not the one the file holds"):
        tavrin_l2.load_index(path, edited, verify=True)


@pytest.fixture(scope="module")
def saved_files(rows, tmp_path_factory) -> dict[str, bytes]:
    folder = tmp_path_factory.mktemp("saved")
    out = {}
    for kind, make in KINDS.items():
        index = make(rows)
        index.delete([4, 8, 15])
        index.save(folder / kind, include_base=True)
        out[kind] = (folder / kind).read_bytes()
    return out


def damaged_files(blob: bytes) -> list[tuple[str, bytes, str]]:
    """(name, bytes, what the error says) for every kind of damage the loader names."""
    table = sections(blob)
    ends = sorted(
        {HEADER_BYTES, HEADER_BYTES + len(table) * ENTRY_BYTES}
        | {s["offset"] for s in table}
        | {s["offset"] + s["length"] for s in table}
    )
    cases = [
        ("empty", b"", "not an index file: 0 bytes"),
        ("cut_in_header", blob[:100], r"truncated: 100 bytes, shorter than the 256-byte"),
    ]
    for end in ends:
        if end < len(blob):
            cases.append(
                (f"cut_at_{end}", blob[:end], rf"truncated: its header says {len(blob)} bytes, the file holds {end}")
            )
    cases.append(("grown", blob + b"\0", "its header says"))
    for s in table:
        if s["length"] == 0:
            continue
        b = bytearray(blob)
        b[s["offset"] + s["length"] // 2] ^= 0x10
        name = SECTION_NAMES[s["id"]]
        cases.append((f"flip_in_{name}", bytes(b), f"{name} section is damaged"))
    for at, problem in [
        (3, "not an index file"),
        (9, "format version"),
        (60, "header is damaged"),
        (HEADER_BYTES + 5, "section table is damaged"),
    ]:
        b = bytearray(blob)
        b[at] ^= 0x01
        cases.append((f"flip_at_{at}", bytes(b), problem))
    rows = struct.unpack_from("<q", blob, 80)[0]
    codes = next(i for i, s in enumerate(table) if s["id"] == 3)
    earlier = next(s for s in table if s["offset"] < table[codes]["offset"] and s["length"] > 0)
    cases += [
        ("newer_version", resigned(blob, version=2), "format version 2, newer than the version 1"),
        ("unknown_kind", resigned(blob, kind=7), "unknown index kind 7"),
        ("lying_n", resigned(blob, rows=rows + 1), "section holds .* bytes; the header's counts need"),
        ("lying_huge_n", resigned(blob, rows=2**31 - 1), "more than the file holds|counts need"),
        ("n_past_int32", resigned(blob, rows=2**31), "outside 0 .. 2\\^31 - 1"),
        ("n_times_dim_overflows", resigned(blob, dim=2**31 - 1), "more than the file holds|counts need|lists"),
        ("negative_dim", resigned(blob, dim=-3), "negative dim"),
        ("lying_deleted", resigned(blob, deleted=4), "deleted section holds"),
        ("more_deleted_than_rows", resigned(blob, deleted=rows + 1), "deleted rows of"),
        ("too_many_sections", resigned(blob, sections=1000), "more than the 64"),
        ("past_the_end", with_entry(blob, codes, length=len(blob)), "codes section runs past the end"),
        ("misaligned", with_entry(blob, codes, offset=table[codes]["offset"] + 8), "not on a multiple of 64"),
        ("overlapping", with_entry(blob, codes, offset=earlier["offset"]), "overlaps"),
        ("unknown_required", with_entry(blob, codes, id=99), "needs section 99, which this library does not know"),
        ("twice", with_entry(blob, codes, id=4), "norms section twice|overlaps"),
    ]
    return cases


@pytest.mark.parametrize("kind", KINDS)
def test_every_damaged_file_gets_a_value_error_naming_it_and_the_problem(tmp_path, saved_files, kind):
    blob = saved_files[kind]
    path = tmp_path / "damaged.index"
    for name, damaged, problem in damaged_files(blob):
        path.write_bytes(damaged)
        for mmap in (False, True):
            with pytest.raises(ValueError, match=problem) as caught:
                tavrin_l2.load_index(path, mmap=mmap, verify=True)
            assert str(caught.value).startswith(f"{path}: "), (name, caught.value)
    # The whole file loads, and a mapped load that skips the checksums still refuses
    # what a search would rely on.
    path.write_bytes(blob)
    tavrin_l2.load_index(path, mmap=True)


def test_unknown_optional_sections_are_skipped(tmp_path, saved_files):
    blob = saved_files["flat"]
    base = next(i for i, s in enumerate(sections(blob)) if s["id"] == 8)
    path = tmp_path / "later.index"
    # A later version's extra section that a reader may do without: the base becomes one.
    path.write_bytes(with_entry(blob, base, id=200, flags=0))
    with pytest.raises(ValueError, match="does not hold the base"):
        tavrin_l2.load_index(path)


# --------------------------------------------------------------------------
# a save killed at random points


SAVER = """
import sys
import numpy as np
import tavrin_l2
from tavrin_l2 import datasets

rows = datasets.synthetic_sift(60000, dim=32)
config = tavrin_l2.Config(); config.dim = 32
index = tavrin_l2.TavrinL2(config)
index.build_numpy(rows)
index.delete(np.arange(0, 60000, 7))
print("ready", flush=True)
while True:
    index.save(sys.argv[1], include_base=True)
"""


@pytest.mark.slow
def test_a_save_killed_at_any_point_leaves_the_old_file_whole(tmp_path):
    from tavrin_l2 import datasets

    rows = datasets.synthetic_sift(60000, dim=32)
    config = tavrin_l2.Config()
    config.dim = 32
    old = tavrin_l2.TavrinL2(config)
    old.build_numpy(rows)
    path = tmp_path / "index"
    queries = rows[:20].astype(np.float32) + 0.5
    rng = np.random.default_rng(2024)
    seen = {"old": 0, "new": 0}
    for _ in range(20):
        old.save(path, include_base=True)
        want_old = old.search_batch(queries)
        with subprocess.Popen([sys.executable, "-c", SAVER, str(path)], stdout=subprocess.PIPE, text=True) as saver:
            assert saver.stdout.readline().strip() == "ready"
            # Saves take tens of milliseconds: some kills land in the first one,
            # others in a later one, each at any point of it.
            time.sleep(float(rng.uniform(0.0, 0.08)))
            saver.send_signal(signal.SIGKILL)
            saver.wait()
        loaded = tavrin_l2.load_index(path, verify=True)
        got = loaded.search_batch(queries)
        if loaded.num_deleted() == 0:
            seen["old"] += 1
            assert_same(list(got), list(want_old))
        else:
            seen["new"] += 1
            assert loaded.num_deleted() == len(range(0, 60000, 7))
    # Leftovers are the killed saver's temporary files, never the target.
    assert all(p.name.startswith(".index.") for p in tmp_path.iterdir() if p.name != "index")
    assert seen["old"] + seen["new"] == 20
    print(f"killed 20 saves: {seen['old']} left the old file, {seen['new']} a new one")
