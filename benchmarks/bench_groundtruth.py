"""Ground truth past memory: the rate of `tavrin-l2 groundtruth` against FAISS IndexFlatL2.

    .venv/bin/python benchmarks/bench_groundtruth.py data --rows 10000000 --out /tmp/gt10m
    .venv/bin/python benchmarks/bench_groundtruth.py rate --dir /tmp/gt10m --nq 200 --k 100

    .venv/bin/python benchmarks/bench_groundtruth.py part --dir /tmp/gt10m --nq 1000
    .venv/bin/python benchmarks/bench_groundtruth.py resume --dir /tmp/gt10m --nq 1000
    .venv/bin/python benchmarks/bench_groundtruth.py cluster --dir /tmp/gt10m --nq 1000 [--kill-after 15]

``data`` writes a synthetic SIFT-like base (``base.u8bin``) a million rows at a time,
each million from its own seed so no more than one is ever in memory, and 10,000
queries (``queries.u8bin``). ``rate`` measures, side by side in one run, rows times
queries a second of

* ``tavrin-l2 groundtruth`` (the command itself, in a child process, so its peak
  resident memory is its own: ``ru_maxrss`` of the child), and
* FAISS ``IndexFlatL2.search`` over the same rows, added to the index a part at a
  time and searched part by part with the same queries (FAISS holds its rows as
  float32, four times the bytes, so the whole 10M-row base does not fit the memory
  budget; the parts keep it within). Its peak memory is measured the same way.

``resume`` SIGKILLs the command once half its blocks are saved and resumes it;
``cluster`` runs it on a 2-worker LocalCluster, optionally killing a worker; both
compare their file with the one-process file (``rate`` makes the query subset).
``part`` times the steps of one part of one block (page-in from the page cache,
build, exact search, merge), the per-part rates docs/groundtruth.md projects from.

Both use every core. The machine is shared: repeat the run and compare the spread.
Results go to stdout as a Markdown table (paste into benchmarks/results/groundtruth.md).
"""

from __future__ import annotations

import argparse
import filecmp
import glob
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

from tavrin_l2 import datasets

CHUNK = 1_000_000


def make_data(rows: int, nq: int, out: str) -> None:
    os.makedirs(out, exist_ok=True)
    base = os.path.join(out, "base.u8bin")
    with open(base + ".tmp", "wb") as f:
        f.write(np.array([rows, 128], dtype="<u4").tobytes())
        for i, lo in enumerate(range(0, rows, CHUNK)):
            f.write(datasets.synthetic_sift(min(CHUNK, rows - lo), 128, seed=100 + i).tobytes())
            print(f"  {min(rows, lo + CHUNK):,} rows", file=sys.stderr)
    os.replace(base + ".tmp", base)
    datasets.write_bin(os.path.join(out, "queries.u8bin"), datasets.synthetic_queries(nq, 128, seed=100, base_seed=100))


FAISS_CHILD = r"""
import sys, time, numpy as np, faiss
from tavrin_l2 import datasets
base, queries, nq, k, part = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
q = np.ascontiguousarray(datasets.read_vectors(queries, 0, nq), dtype=np.float32)
n = datasets.read_bin(base).shape[0]
t0 = time.perf_counter()
for lo in range(0, n, part):
    rows = datasets.read_bin(base, start=lo, count=min(part, n - lo))
    index = faiss.IndexFlatL2(rows.shape[1])
    index.add(np.ascontiguousarray(rows, dtype=np.float32))
    index.search(q, k)
    del index
print(time.perf_counter() - t0)
"""


def child_run(argv: list[str]) -> tuple[float, int]:
    """Wall seconds and peak resident bytes of a child process."""
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed")
    return seconds, usage.ru_maxrss * 1024


def rate(folder: str, nq: int, k: int, part_rows: int, faiss_part: int) -> None:
    base, queries = os.path.join(folder, "base.u8bin"), os.path.join(folder, "queries.u8bin")
    n = datasets.read_bin(base).shape[0]
    sub = os.path.join(folder, f"queries-{nq}.u8bin")
    datasets.write_bin(sub, datasets.read_bin(queries, count=nq))
    py = sys.executable
    ours = [py, "-m", "tavrin_l2", "groundtruth", "--base", base, "--queries", sub, "--k", str(k),
            "--out", os.path.join(folder, f"gt-{nq}.bin"), "--quiet", "--block-queries", str(nq)]
    if part_rows:
        ours += ["--part-rows", str(part_rows)]
    peer = [py, "-c", FAISS_CHILD, base, sub, str(nq), str(k), str(faiss_part)]
    rows = []
    for name, argv in (("tavrin-l2 groundtruth", ours), ("FAISS IndexFlatL2 (parts)", peer)):
        seconds, rss = child_run(argv)
        rows.append((name, seconds, rss))
    print(f"n = {n:,}, nq = {nq:,}, k = {k}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}")
    print()
    print("| run | seconds | rows·queries/s | peak RSS |")
    print("|---|---:|---:|---:|")
    for name, seconds, rss in rows:
        print(f"| {name} | {seconds:.1f} | {n * nq / seconds:.3g} | {rss / 2**30:.2f} GiB |")
    print()
    print(f"ratio: {rows[1][1] / rows[0][1]:.2f}x")


def part(folder: str, nq: int, k: int, part_rows: int, repeat: int) -> None:
    """What one part of one block costs, step by step: the figures behind the projection."""
    from tavrin_l2 import groundtruth

    base = os.path.join(folder, "base.u8bin")
    q = groundtruth.read_queries(os.path.join(folder, "queries.u8bin"), 0, nq)
    p = groundtruth.Part(base, 0, part_rows, 0)
    best = None
    print(f"part of {part_rows:,} rows, {nq:,} queries, k = {k}, load {os.getloadavg()[0]:.2f}")
    print()
    print(f"| step | seconds (median of {repeat}) | rows·queries/s |")
    print("|---|---:|---:|")
    steps: dict[str, list[float]] = {"page in (page cache)": [], "build": [], "search": [], "merge": []}
    for _ in range(repeat):
        t0 = time.perf_counter()
        rows = groundtruth.read_part(p)
        np.add.reduce(rows[:, 0])  # touches every page of the map
        steps["page in (page cache)"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        index = groundtruth.part_index(rows, k, nq)
        steps["build"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        ids, dists = index.search_exact_batch(q, k=k)
        steps["search"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        best = groundtruth.merge_nearest(best, (ids.astype(np.int64), dists), k)
        steps["merge"].append(time.perf_counter() - t0)
        del index, rows
    for name, times in steps.items():
        s = float(np.median(times))
        print(f"| {name} | {s:.3f} | {part_rows * nq / s:.3g} |")
    whole = sum(float(np.median(t)) for t in steps.values())
    print(f"| all | {whole:.3f} | {part_rows * nq / whole:.3g} |")


def _command(*args: str) -> list[str]:
    return [sys.executable, "-m", "tavrin_l2", "groundtruth", *args]


def resume(folder: str, nq: int, blocks: int) -> None:
    """SIGKILL the command once half its blocks are saved, resume it, and compare the
    file with an uninterrupted run's (made first, in one block)."""
    base, queries = os.path.join(folder, "base.u8bin"), os.path.join(folder, f"queries-{nq}.u8bin")
    whole, out = os.path.join(folder, f"gt-{nq}.bin"), os.path.join(folder, f"gt-{nq}-resumed.bin")
    common = ["--base", base, "--queries", queries, "--k", "100", "--quiet"]
    if not os.path.exists(whole):
        subprocess.run(_command(*common, "--out", whole, "--block-queries", str(nq)), check=True)
    shutil.rmtree(out + ".partial", ignore_errors=True)
    argv = _command(*common, "--out", out, "--block-queries", str(nq // blocks))
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv)
    while len(glob.glob(os.path.join(out + ".partial", "block-*.bin"))) < blocks // 2:
        time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    saved = len(glob.glob(os.path.join(out + ".partial", "block-*.bin")))
    print(f"killed (status {proc.returncode}) with {saved} of {blocks} blocks saved; "
          f"{out} exists: {os.path.exists(out)}")
    again = subprocess.run(argv, capture_output=True, text=True)
    print(f"again without --resume: status {again.returncode}: {again.stderr.strip()}")
    subprocess.run(argv + ["--resume"], check=True)
    seconds = time.perf_counter() - t0
    same = filecmp.cmp(out, whole, shallow=False)
    print(f"resumed: {'identical to' if same else 'DIFFERENT from'} the uninterrupted {whole} "
          f"(cmp); state folder left: {os.path.exists(out + '.partial')}; {seconds:.1f} s in all")


def cluster(folder: str, nq: int, part_rows: int, kill_after: float | None) -> None:
    """The command on LocalCluster(n_workers=2, threads_per_worker=1, processes=True), each
    worker's OpenMP on one thread, optionally one worker SIGKILLed a while in; the file is
    compared with the one-process file."""
    from distributed import Client, LocalCluster

    base, queries = os.path.join(folder, "base.u8bin"), os.path.join(folder, f"queries-{nq}.u8bin")
    whole, out = os.path.join(folder, f"gt-{nq}.bin"), os.path.join(folder, f"gt-{nq}-cluster.bin")
    n = datasets.read_bin(base).shape[0]
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      env={"OMP_NUM_THREADS": "1"}) as local, Client(local) as client:
        t0 = time.perf_counter()
        proc = subprocess.Popen(_command("--base", base, "--queries", queries, "--k", "100", "--quiet",
                                         "--out", out, "--block-queries", str(nq), "--part-rows",
                                         str(part_rows), "--scheduler", local.scheduler_address))
        if kill_after is not None:
            time.sleep(kill_after)
            victim = sorted(client.scheduler_info()["workers"])[0]
            pid = client.run(os.getpid, workers=[victim])[victim]
            os.kill(pid, signal.SIGKILL)
            print(f"killed worker {victim} at {time.perf_counter() - t0:.1f} s")
        proc.wait()
        seconds = time.perf_counter() - t0
    same = proc.returncode == 0 and filecmp.cmp(out, whole, shallow=False)
    print(f"2 workers: status {proc.returncode}, {seconds:.1f} s, {n * nq / seconds:.3g} rows·queries/s; "
          f"{'identical to' if same else 'DIFFERENT from'} the one-process {whole} (cmp)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    d = sub.add_parser("data")
    d.add_argument("--rows", type=int, default=10_000_000)
    d.add_argument("--nq", type=int, default=10_000)
    d.add_argument("--out", required=True)
    r = sub.add_parser("rate")
    r.add_argument("--dir", required=True)
    r.add_argument("--nq", type=int, default=200)
    r.add_argument("--k", type=int, default=100)
    r.add_argument("--part-rows", type=int, default=0, help="tavrin-l2's part size (default its own)")
    r.add_argument("--faiss-part", type=int, default=2_000_000, help="rows per FAISS index (float32)")
    p = sub.add_parser("part")
    p.add_argument("--dir", required=True)
    p.add_argument("--nq", type=int, default=1000)
    p.add_argument("--k", type=int, default=100)
    p.add_argument("--part-rows", type=int, default=4_194_304)
    p.add_argument("--repeat", type=int, default=3)
    k = sub.add_parser("resume")
    k.add_argument("--dir", required=True)
    k.add_argument("--nq", type=int, default=1000, help="queries (queries-NQ.u8bin, made by rate)")
    k.add_argument("--blocks", type=int, default=10)
    c = sub.add_parser("cluster")
    c.add_argument("--dir", required=True)
    c.add_argument("--nq", type=int, default=1000, help="queries (queries-NQ.u8bin, made by rate)")
    c.add_argument("--part-rows", type=int, default=1_000_000)
    c.add_argument("--kill-after", type=float, help="SIGKILL one worker this many seconds in")
    args = parser.parse_args()
    if args.what == "resume":
        resume(args.dir, args.nq, args.blocks)
    elif args.what == "cluster":
        cluster(args.dir, args.nq, args.part_rows, args.kill_after)
    elif args.what == "data":
        make_data(args.rows, args.nq, args.out)
    elif args.what == "part":
        part(args.dir, args.nq, args.k, args.part_rows, args.repeat)
    else:
        rate(args.dir, args.nq, args.k, args.part_rows, args.faiss_part)


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
