"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Run from anywhere: python tests/fuzz/make_seed_corpus.py. The files are small and
checked in; this script documents how each was made and can remake them. Inputs
that once broke something live in regressions/<target>/ and are never regenerated.
The index files are real files saved by the installed package, so their seeds are
remade only where it is installed.
"""

from __future__ import annotations

import random
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent
INT_MIN, INT_MAX = -(2**31), 2**31 - 1


def gt(nq: int, k: int, rows: list[list[int]], dists: bool = True) -> bytes:
    out = bytearray(struct.pack("<ii", nq, k))
    for ids in rows:
        out += struct.pack(f"<{len(ids)}i", *ids)
        if dists:
            out += struct.pack(f"<{len(ids)}f", *(0.5 * j for j in range(len(ids))))
    return bytes(out)


THREE = [[10, 11], [20, 21], [30, 31]]

GROUNDTRUTH = {
    "empty": b"",
    "partial_nq": b"\x03\x00\x00",
    "nq_and_partial_k": b"\x02\x00\x00\x00\x01\x00",
    "header_only": gt(2, 3, []),
    "three_by_two": gt(3, 2, THREE),
    "ends_inside_second_ids": gt(3, 2, THREE)[: 8 + 16 + 4],
    "second_lacks_last_distance": gt(2, 2, THREE[:2])[:-4],
    "k_zero": gt(4, 0, []) + b"junk",
    "nq_zero": gt(0, 2, THREE),
    "more_records_than_nq": gt(1, 2, THREE),
    "negative_ids": gt(2, 3, [[-1, INT_MIN, -7], [0, INT_MAX, -2]]),
    "negative_k": gt(3, -1, THREE),
    "negative_nq": gt(-1, 2, THREE),
    "huge_nq": gt(INT_MAX, 1, [[5], [6]]),
    "wide_records": gt(2, 64, [list(range(64)), list(range(100, 164))]),
}


def index_input(
    dim: int,
    stage1: int,
    k: int,
    fraction_choice: int,
    k1_min: int,
    postfilter: bool,
    team: int,
    n: int,
    query_mode: int,
    seed: int = 42,
) -> bytes:
    """Bytes in the order fuzz_index.cpp takes them (stage1, k, k1_min, n as raw bytes):
    the settings, the rows, then the query at the end."""
    rng = random.Random(dim * 1000 + n)
    dim_byte = dim if dim >= 6 else dim + 140  # bytes below 6 pick special values
    head = bytes([dim_byte, stage1]) + struct.pack("<i", seed) + bytes([k, fraction_choice, k1_min])
    head += bytes([int(postfilter) | (team << 1)]) + struct.pack("<i", 0) + bytes([n, query_mode])
    width = 4 if query_mode == 2 else 1
    query = bytes(rng.randrange(256) for _ in range(dim * width))
    if query_mode == 2:
        query = struct.pack(f"<{dim}f", *(rng.uniform(0, 255) for _ in range(dim)))
    centres = [bytes(rng.randrange(256) for _ in range(dim)) for _ in range(4)]
    db = b"".join(centres[rng.randrange(4)] for _ in range(max(n, 0)))
    return head + db + query


# stage1 bytes 2, 3, 4, 5 are 0, 1, 64, 65; fraction choices 0, 7, 8, 9 are NaN, 0.05, 0.5, 1.0.
INDEX = {
    "dim16_r8": index_input(16, 8, 10, 7, 30, True, 0, 200, 0),
    "dim16_r64_exactish": index_input(16, 4, 10, 9, 30, True, 1, 120, 2),
    "dim17_no_postfilter": index_input(17, 13, 7, 8, 9, False, 2, 90, 1),
    "dim1_r1": index_input(1, 3, 5, 7, 20, True, 0, 60, 0),
    "dim0": index_input(0, 8, 10, 7, 30, True, 0, 30, 0),
    "dim100_r64": index_input(100, 4, 12, 7, 39, True, 1, 150, 2),
    "dim139_r31": index_input(139, 31, 20, 11, 6, True, 2, 64, 1),
    "stage1_65": index_input(16, 5, 10, 7, 30, True, 0, 20, 0),
    "nan_fraction": index_input(8, 8, 10, 0, 30, True, 0, 40, 0),
}


def index_files() -> dict[str, bytes]:
    """Small files of both index kinds, each holding its base so that a load needs
    nothing else: deleted rows, rows added, no projection, a row of one byte, no rows."""
    import tempfile

    import numpy as np

    import tavrin_l2

    rng = np.random.default_rng(7)
    centres = rng.integers(0, 256, size=(4, 8))
    rows = np.clip(centres[rng.integers(0, 4, size=40)] + rng.integers(-9, 10, size=(40, 8)), 0, 255)
    rows = rows.astype(np.uint8)

    def config(dim=8, stage1=4, **fields):
        c = tavrin_l2.Config()
        c.dim, c.stage1_dim, c.k = dim, stage1, 3
        for name, value in fields.items():
            setattr(c, name, value)
        return c

    made = {}
    flat = tavrin_l2.TavrinL2(config())
    flat.build_numpy(rows[:30])
    made["flat"] = flat
    deleted = tavrin_l2.TavrinL2(config(k1_fraction=0.5))
    deleted.build_numpy(rows[:30])
    deleted.add(rows)
    deleted.delete([0, 7, 39])
    made["flat_added_and_deleted"] = deleted
    bare = tavrin_l2.TavrinL2(config(stage1=0))
    bare.build_numpy(rows[:20])
    made["flat_no_projection"] = bare
    narrow = tavrin_l2.TavrinL2(config(dim=1, stage1=1))
    narrow.build_numpy(rows[:12, :1])
    made["flat_dim1"] = narrow
    empty = tavrin_l2.TavrinL2(config())
    empty.build_numpy(rows[:0])
    made["flat_no_rows"] = empty
    parts = tavrin_l2.PartitionedIndex(config(), 3, train_iterations=2, train_rows_per_list=8)
    parts.build_numpy(rows[:30])
    parts.add(rows)
    parts.delete([1, 2])
    made["partitioned"] = parts
    one = tavrin_l2.PartitionedIndex(config(stage1=2), 1, train_iterations=1, train_rows_per_list=4)
    one.build_numpy(rows[:5])
    made["partitioned_one_list"] = one
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, index in made.items():
            path = f"{folder}/{name}"
            index.save(path, include_base=True)
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def main() -> None:
    corpora = [("groundtruth", GROUNDTRUTH), ("index", INDEX)]
    try:
        corpora.append(("index_file", index_files()))
    except ImportError:
        print("tavrin_l2 is not installed here: the index_file seeds are left as they are")
    for target, files in corpora:
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
