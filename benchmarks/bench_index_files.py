#!/usr/bin/env python3
"""Index files and updates: save, load (copied and mapped), two processes sharing one
mapped file, adding 1 % of the rows, deleting rows and searching with some deleted,
for both index kinds.

    OMP_NUM_THREADS=2 python benchmarks/bench_index_files.py --dataset synthetic --n 1000000
    OMP_NUM_THREADS=2 python benchmarks/bench_index_files.py --dataset siftA
    ... --out benchmarks/results   (appends the report to <out>/index-files.md)

Loads are timed with the file in the page cache (just saved), best of 3; the save
includes its fsync and the folder's, and the disk's sequential write speed is measured
with dd in the same folder in the same run. Searches with rows deleted are timed
alternated with the same searches without, best of 5 each, so that both see the same
load of the host. Set OMP_NUM_THREADS to --threads: the OpenMP runtime reads it when
the module loads.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

import tavrin_l2
from tavrin_l2 import datasets

KINDS = ("flat", "partitioned")


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dataset", choices=("siftA", "synthetic"), default="synthetic")
    p.add_argument("--n", type=int, default=1_000_000, help="rows of synthetic data")
    p.add_argument("--nq", type=int, default=200)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--kinds", default=",".join(KINDS))
    p.add_argument("--dir", type=Path, default=None, help="folder for the files (default: a temporary one)")
    p.add_argument("--data-dir", type=Path, default=Path(__file__).resolve().parents[2] / "shared" / "data")
    p.add_argument("--out", type=Path, default=None)
    return p.parse_args(argv)


def load_data(args):
    files = [args.data_dir / f"siftA_{s}" for s in ("base.u8bin", "query.u8bin")]
    if args.dataset == "siftA" and all(f.exists() for f in files):
        base = datasets.in_memory(datasets.read_bin(files[0]))
        return "siftA", base, np.array(datasets.read_bin(files[1])[: args.nq]).astype(np.float32)
    base = datasets.synthetic_sift(args.n, seed=0)
    return f"synthetic {args.n:,}", base, datasets.synthetic_queries(args.nq, seed=0).astype(np.float32)


def config():
    c = tavrin_l2.Config()
    c.dim = 128
    c.k = 10
    return c


def lists_for(n: int) -> int:
    return max(1, int(round(np.sqrt(n))))


def make(kind: str, base: np.ndarray):
    if kind == "flat":
        index = tavrin_l2.TavrinL2(config())
    else:
        index = tavrin_l2.PartitionedIndex(config(), lists_for(len(base)))
    t0 = time.perf_counter()
    index.build_numpy(base)
    return index, time.perf_counter() - t0


def best(fn, reps=3) -> float:
    out = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


def answers(index, queries) -> list[np.ndarray]:
    if isinstance(index, tavrin_l2.TavrinL2):
        return [*index.search_batch(queries), *index.search_exact_batch(queries)]
    return [*index.search_batch(queries, 8), *index.search_certified_batch(queries)]


def same(a, b) -> bool:
    return all(x.tobytes() == y.tobytes() for x, y in zip(a, b, strict=True))


def dd_write_mb_s(folder: Path, nbytes: int) -> float:
    """The disk's sequential write speed: dd of nbytes zeros, flushed before it ends."""
    target = folder / "dd.bin"
    count = max(1, nbytes >> 20)
    out = subprocess.run(
        ["dd", "if=/dev/zero", f"of={target}", "bs=1M", f"count={count}", "conv=fdatasync"],
        capture_output=True,
        text=True,
        check=True,
    )
    target.unlink()
    # dd's last line: "... bytes ... copied, S s, R MB/s"
    seconds = float(out.stderr.strip().splitlines()[-1].split(",")[-2].split()[0])
    return (count << 20) / seconds / 1e6


SHARER = textwrap.dedent(
    """
    import json, sys, numpy as np, tavrin_l2
    base = np.load(sys.argv[2], mmap_mode="r")
    queries = np.load(sys.argv[3])
    index = tavrin_l2.load_index(sys.argv[1], base, mmap=True)
    for _ in range(2):  # every code page read
        index.search_batch(queries) if isinstance(index, tavrin_l2.TavrinL2) else index.search_certified_batch(queries)
    print("ready", flush=True)
    sys.stdin.readline()  # both processes hold their mappings now
    # Rss and Pss (kB) of the mappings of the index file and of the base, and of all.
    sums, current = {}, None
    for line in open("/proc/self/smaps"):
        parts = line.split()
        if "-" in parts[0] and len(parts) >= 5:
            path = parts[5] if len(parts) > 5 else ""
            current = "index" if path == sys.argv[1] else "base" if path == sys.argv[2] else "other"
        elif parts[0] in ("Rss:", "Pss:"):
            key = current + " " + parts[0][:-1]
            sums[key] = sums.get(key, 0) + int(parts[1])
    print(json.dumps({k: v / 1024 for k, v in sums.items()}), flush=True)
    """
)


def two_processes(path: Path, base_path: Path, queries_path: Path) -> list[dict]:
    """RSS and PSS (MiB) of two processes that map one index file and read all of it."""
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", SHARER, str(path), str(base_path), str(queries_path)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(2)
    ]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    out = []
    for p in procs:
        p.stdin.write("\n")
        p.stdin.flush()
        out.append(json.loads(p.stdout.readline()))
    for p in procs:
        p.stdin.close()
        p.stdout.close()
        p.wait()
    return out


def alternated(fn, reference, reps=5) -> tuple[float, float]:
    got = [float("inf"), float("inf")]
    for _ in range(reps):
        for i, f in enumerate((fn, reference)):
            got[i] = min(got[i], best(f, reps=1))
    return got[0], got[1]


def bench_kind(kind, base, queries, folder: Path, rows: list[str], notes: list[str]):
    n = len(base)
    index, build_s = make(kind, base)
    path = folder / f"{kind}.index"
    save_s = best(lambda: index.save(path), reps=2)
    size = path.stat().st_size
    dd = dd_write_mb_s(folder, size)
    save_mb_s = size / save_s / 1e6
    want = answers(index, queries)
    copied_s = best(lambda: tavrin_l2.load_index(path, base))
    mapped_s = best(lambda: tavrin_l2.load_index(path, base, mmap=True))
    mapped_verified_s = best(lambda: tavrin_l2.load_index(path, base, mmap=True, verify=True))
    for mmap in (False, True):
        assert same(answers(tavrin_l2.load_index(path, base, mmap=mmap), queries), want)
    rows += [
        f"| {kind} | build | {build_s:.3f} s | | |",
        f"| {kind} | save ({size / 1e6:.0f} MB, fsync included) | {save_s:.3f} s | "
        f"{save_mb_s:.0f} MB/s = {save_mb_s / dd:.2f}x dd's {dd:.0f} MB/s | >= 0.5x dd |",
        f"| {kind} | load, copied (checksums verified) | {copied_s * 1e3:.1f} ms | "
        f"{copied_s / build_s:.3f}x build | <= 0.5x build |",
        f"| {kind} | load, mapped | {mapped_s * 1e3:.2f} ms | {mapped_s / build_s:.4f}x build | <= 0.05x build |",
        f"| {kind} | load, mapped, checksums verified | {mapped_verified_s * 1e3:.1f} ms | "
        f"{mapped_verified_s / build_s:.3f}x build | |",
    ]

    # Two processes map the file and read all of it.
    np.save(folder / "base.npy", base)
    np.save(folder / "queries.npy", queries)
    shared = two_processes(path, folder / "base.npy", folder / "queries.npy")
    for i, s in enumerate(shared):
        rows.append(
            f"| {kind} | process {i + 1} of 2 mapping the file | index file: RSS {s.get('index Rss', 0):.0f} MiB, "
            f"PSS {s.get('index Pss', 0):.0f} MiB; base: RSS {s.get('base Rss', 0):.0f}, PSS "
            f"{s.get('base Pss', 0):.0f} MiB | the rest of the process: RSS {s.get('other Rss', 0):.0f} MiB | "
            "pages shared |"
        )
    notes.append(
        f"{kind}: the index file is {size / 2**20:.0f} MiB and the base (.npy, mapped) "
        f"{base.nbytes / 2**20:.0f} MiB; a page both processes map counts half in each one's PSS."
    )
    index = None  # its memory back before the next indexes are built

    # Adding 1 % of the rows to an index of the other 99 %.
    first = n - n // 100
    grown, first_build_s = make(kind, base[:first])
    add_s = best(lambda: grown.add(base), reps=1)
    if kind == "flat":
        built = tavrin_l2.TavrinL2(config())
        built.build_with_steps(base, grown.steps())
        equal = same(answers(grown, queries), answers(built, queries))
        check = "answers equal build_with_steps over all rows: " + ("yes" if equal else "NO")
    else:
        order = np.sort(grown.list_rows())
        equal = np.array_equal(order, np.arange(n))
        check = "every row in one list: " + ("yes" if equal else "NO")
    rows.append(
        f"| {kind} | add {n - first:,} rows (1 %) to {first:,} | {add_s * 1e3:.1f} ms | "
        f"{add_s / build_s:.4f}x build; {check} | <= 0.05x build |"
    )

    # Deleting 1,000 rows at a time, then searching with 1 % deleted, beside a copy of
    # the same index with none deleted.
    grown_path = folder / f"{kind}-grown.index"
    grown.save(grown_path)
    reference = tavrin_l2.load_index(grown_path, base)
    rng = np.random.default_rng(1)
    gone = rng.choice(n, n // 100, replace=False)
    parts = np.array_split(gone, max(1, len(gone) // 1000))
    deletes = [best(lambda part=part: grown.delete(part), reps=1) for part in parts]
    rows.append(
        f"| {kind} | delete 1,000 rows | {np.median(deletes) * 1e3:.3f} ms (median of {len(deletes)}; "
        f"the first, which makes the mask, {deletes[0] * 1e3:.3f} ms) | Python call included | <= 1 ms |"
    )
    if kind == "flat":
        searches = {
            "search": lambda ix: [ix.search(q) for q in queries],
            "search_exact": lambda ix: [ix.search_exact(q) for q in queries],
            "search_batch": lambda ix: ix.search_batch(queries),
        }
    else:
        searches = {
            "search nprobe 8": lambda ix: [ix.search(q, 8) for q in queries],
            "search_certified": lambda ix: [ix.search_certified(q) for q in queries],
        }
    deleted_index = grown
    for name, fn in searches.items():
        with_deleted, without = alternated(lambda fn=fn: fn(deleted_index), lambda fn=fn: fn(reference))
        rows.append(
            f"| {kind} | {name}, 1 % deleted | {with_deleted / len(queries) * 1e3:.3f} ms a query | "
            f"{with_deleted / without:.3f}x the same search without | <= 1.1x |"
        )


def main(argv=None) -> None:
    args = parse_args(argv)
    name, base, queries = load_data(args)
    rows = ["| kind | what | time | ratio | goal |", "|---|---|---|---|---|"]
    notes: list[str] = []
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        for kind in args.kinds.split(","):
            bench_kind(kind, base, queries, Path(folder), rows, notes)
    load = os.getloadavg()
    report = "\n".join(
        [
            f"### {name}, {args.nq} queries, {args.threads} threads",
            "",
            f"Indicative: a shared 2-core host, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} "
            f"at the end; {time.strftime('%Y-%m-%d %H:%M')}. Files in {args.dir or tempfile.gettempdir()}.",
            "",
            *rows,
            "",
            *[f"- {n}" for n in notes],
            "",
        ]
    )
    print(report)
    if args.out:
        args.out.mkdir(parents=True, exist_ok=True)
        with open(args.out / "index-files.md", "a") as f:
            f.write(report + "\n")


if __name__ == "__main__":
    main()
