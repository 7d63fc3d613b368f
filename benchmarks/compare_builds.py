#!/usr/bin/env python3
"""Two builds of tavrin-l2 timed alternately on the same workload, for a change that
must not slow the searches (a refactor, a new compiler flag).

Each build is an interpreter with its own installed wheel. Every round runs one
worker process per build, in alternating order, so drift on a shared machine hits
both alike; the table gives each operation's median over the rounds and the ratio of
the second build to the first.

    python benchmarks/compare_builds.py --python /tmp/old/bin/python --python .venv/bin/python \\
        --dataset synthetic --n 1000000 --rounds 4
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

SHARED_DATA = Path(__file__).resolve().parents[2] / "shared" / "data"


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--python", action="append", default=[], help="interpreter of a build (give two)")
    p.add_argument("--dataset", choices=("siftA", "synthetic"), default="synthetic")
    p.add_argument("--n", type=int, default=1_000_000, help="rows of synthetic data")
    p.add_argument("--nq", type=int, default=100, help="queries per operation")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def load(args):
    import numpy as np

    from tavrin_l2 import datasets

    if args.dataset == "siftA":
        base = datasets.in_memory(datasets.read_bin(SHARED_DATA / "siftA_base.u8bin"))
        queries = datasets.read_bin(SHARED_DATA / "siftA_query.u8bin")[: args.nq].astype(np.float32)
    else:
        base = datasets.synthetic_sift(args.n)
        queries = datasets.synthetic_queries(args.nq).astype(np.float32)
    # Non-integer queries take the float paths; the byte ones the integer paths.
    noise = np.random.default_rng(7).uniform(-0.25, 0.25, queries.shape).astype(np.float32)
    return base, queries, queries + noise


def best_of(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def worker(args) -> dict:
    import _tavrin_l2 as t

    base, byte_q, float_q = load(args)
    nq = len(byte_q)

    def index_with(**fields):
        cfg = t.Config()
        cfg.dim = base.shape[1]
        for name, value in fields.items():
            setattr(cfg, name, value)
        index = t.TavrinL2(cfg)
        index.build_numpy(base)
        return index

    default = index_with()
    small_k1 = index_with(k1_fraction=0.0005)
    ms = {"build s": best_of(lambda: default.build_numpy(base), 1)}

    def per_query(name, fn, queries, batch):
        seconds = best_of(lambda: fn(queries) if batch else [fn(q) for q in queries])
        ms[name] = 1e3 * seconds / nq

    per_query("search, default", default.search, byte_q, False)
    per_query("search, k1 0.0005", small_k1.search, byte_q, False)
    per_query("search_exact, byte", default.search_exact, byte_q, False)
    per_query("search_exact, float", default.search_exact, float_q, False)
    per_query("search_batch, default", default.search_batch, byte_q, True)
    per_query("search_batch, k1 0.0005", small_k1.search_batch, byte_q, True)
    per_query("search_batch, k1 0.0005, float", small_k1.search_batch, float_q, True)
    per_query("search_exact_batch, byte", default.search_exact_batch, byte_q, True)
    per_query("search_exact_batch, float", default.search_exact_batch, float_q, True)
    return ms


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.worker:
        print(json.dumps(worker(args)))
        return 0
    if len(args.python) != 2:
        sys.exit("give --python twice: the first build, then the second")
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    forwarded = [f"--dataset={args.dataset}", f"--n={args.n}", f"--nq={args.nq}"]
    runs: list[list[dict]] = [[], []]
    for r in range(args.rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        for b in order:
            out = subprocess.run([args.python[b], __file__, "--worker", *forwarded], env=env, check=True,
                                 capture_output=True, text=True).stdout
            runs[b].append(json.loads(out.strip().splitlines()[-1]))
            print(f"round {r + 1}, build {b + 1} done", file=sys.stderr)
    print(f"{args.dataset}, {args.threads} threads, {args.rounds} rounds alternated; medians "
          f"(ms a query, build in s)\n")
    print("| operation | build 1 | build 2 | 2 / 1 |\n|---|---|---|---|")
    for name in runs[0][0]:
        a = statistics.median(run[name] for run in runs[0])
        b = statistics.median(run[name] for run in runs[1])
        print(f"| {name} | {a:.3f} | {b:.3f} | {b / a:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
