#!/usr/bin/env python3
"""Sharded search on local Dask workers against one index in one process, same data.

    python benchmarks/bench_sharded.py                   # 1,000,000 synthetic rows, 2 workers
    python benchmarks/bench_sharded.py --dataset siftA --out benchmarks/results

Measures build time, per-batch latency of the bounded search (every query protocol)
and of the exact search with the overhead over the single process, the bytes each
protocol moves per query and shard, and the memory Dask accounts per worker. Every
sharded answer is checked bit for bit against the single index. The single process
gets as many OpenMP threads as the workers have in all (workers x threads per worker),
so both sides use the same cores. See benchmarks/README.md for what each row means.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dataset", choices=("synthetic", "siftA"), default="synthetic")
    p.add_argument("--n", type=int, default=1_000_000, help="synthetic rows (siftA uses its file)")
    p.add_argument("--query-seed", type=int, default=1,
                   help="seed of the synthetic queries: 1, the rows' own, draws them from the "
                        "rows' clusters; another draws them from clusters of their own")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--threads-per-worker", type=int, default=1)
    p.add_argument("--shards", default="2,8",
                   help="comma-separated shard counts, spread evenly over the workers")
    p.add_argument("--batches", default="1,10,100", help="comma-separated queries per batch")
    p.add_argument("--fractions", default="0.05,0.005",
                   help="comma-separated k1_fraction values (0.05 is the default Config)")
    p.add_argument("--repeat", type=int, default=5, help="timed runs per row; medians reported")
    p.add_argument("--builds", type=int, default=3, help="builds timed per side; median reported")
    p.add_argument("--data-dir", type=Path, default=None,
                   help="folder of siftA_* (default ../shared/data beside the repo)")
    p.add_argument("--out", type=Path, default=None, help="folder for distributed-<dataset>.md")
    return p.parse_args(argv)


K = 10
MiB = 2**20
# The query protocols of the bounded search, the default first
# (tavrin_l2._sharding.messages.PROTOCOLS).
PROTOCOLS = ("answers", "two-round", "one-round")


def same_bits(a, b) -> bool:
    return (np.array_equal(a[0], b[0])
            and np.array_equal(a[1].view(np.uint32), b[1].view(np.uint32)))


def load(args, folder: Path) -> tuple[str, np.ndarray]:
    """Path of the base file and the float32 queries."""
    from tavrin_l2 import datasets

    if args.dataset == "siftA":
        data_dir = args.data_dir or Path(__file__).resolve().parents[2] / "shared" / "data"
        base = data_dir / "siftA_base.u8bin"
        queries = datasets.read_bin(data_dir / "siftA_query.u8bin").astype(np.float32)
        return str(base), queries
    base = folder / "base.u8bin"
    # Queries of the rows' seed come from the rows' own clusters: new points near the
    # data, as a user's are. Another seed places them near none of it.
    datasets.write_bin(base, datasets.synthetic_sift(args.n, seed=1))
    # --query-seed names the clusters too, so earlier results (other clusters) can be repeated.
    queries = datasets.synthetic_queries(1000, seed=args.query_seed, base_seed=args.query_seed)
    return str(base), queries.astype(np.float32)


def machine(load_start: float) -> str:
    """Date, CPU, memory, versions, load and command, as benchmarks/bench.py reports them."""
    # The script's folder is on sys.path; bench loads the extension, so only after
    # main() has set the thread count.
    from bench import machine as bench_machine

    return bench_machine(load_start)


def main(args) -> int:
    # The OpenMP runtime reads its thread count once, when the extension loads: the
    # single process gets the workers' cores in all.
    os.environ["OMP_NUM_THREADS"] = str(args.workers * args.threads_per_worker)
    import dask
    import distributed
    from dask.distributed import Client, LocalCluster
    from dask.sizeof import sizeof

    import tavrin_l2
    from tavrin_l2 import datasets
    from tavrin_l2.distributed import ShardedIndex

    batches = [int(b) for b in args.batches.split(",")]
    args.shard_counts = [int(s) for s in args.shards.split(",")]
    fractions = [float(f) for f in args.fractions.split(",")]
    load_before = os.getloadavg()[0]
    lines: list[str] = []

    def say(text: str = "") -> None:
        print(text, flush=True)
        lines.append(text)

    with tempfile.TemporaryDirectory() as tmp:
        path, queries = load(args, Path(tmp))
        rows = datasets.read_bin(path, np.uint8)
        n, dim = rows.shape
        if max(batches) > len(queries):
            raise SystemExit(f"--batches needs {max(batches)} queries, the dataset has "
                             f"{len(queries)}")
        say(f"# Sharded search on {args.workers} local Dask workers vs one process")
        say()
        say(f"- data: {args.dataset}, {n:,} x {dim} uint8 rows ({rows.nbytes / MiB:.0f} MiB), "
            f"float32 queries, k = {K}")
        say(f"- single process: one TavrinL2, OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}")
        say(f"- cluster: LocalCluster(n_workers={args.workers}, threads_per_worker="
            f"{args.threads_per_worker}, processes=True), shards {args.shards} spread evenly, "
            "client in this process")
        say(f"- Dask: dask {dask.__version__}, distributed {distributed.__version__} (the machine "
            "and the other versions are at the end)")
        say(f"- timings: median of {args.repeat} runs (builds: median of {args.builds}); "
            "every sharded answer checked bit for bit against the single index")
        say()

        # The workers get their own thread count, not the one set above for this process.
        worker_env = {"OMP_NUM_THREADS": str(args.threads_per_worker)}
        with (LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                           processes=True, dashboard_address=None, env=worker_env) as cluster,
              Client(cluster) as client):
            # What the workers' OpenMP runtime uses, not their environment: the runtime
            # reads OMP_NUM_THREADS when it loads, which a worker may have done before
            # the cluster's env was applied (a script importing the library at the top).
            omp = sorted(set(client.run(_worker_threads).values()))
            say(f"- workers' OpenMP threads: {', '.join(map(str, omp))}")
            say()
            results, pings = {}, {}
            for fraction in fractions:
                cfg = tavrin_l2.Config()
                cfg.dim, cfg.k, cfg.k1_fraction = dim, K, fraction
                results[fraction] = measure(args, cfg, path, rows, queries, batches, client,
                                            ShardedIndex, sizeof, say, pings)
            # On a worker: its one OpenMP thread is what "one thread" means below.
            costs = client.submit(shard_costs, path, queries[:20], args.repeat,
                                  pure=False).result()
        verdict(results, batches, args.shard_counts, say)
        report_costs(costs, say)
        projection(costs, min(pings.values()), say)
        say("## Machine")
        say()
        say(machine(load_before))

    if args.out is not None:
        args.out.mkdir(parents=True, exist_ok=True)
        target = args.out / f"distributed-{args.dataset}.md"
        target.write_text("\n".join(lines) + "\n")
        print(f"wrote {target}")
    return 0


def _worker_threads() -> int:
    from _tavrin_l2 import _omp_max_threads

    return _omp_max_threads()


def measure(args, cfg, path, rows, queries, batches, client, ShardedIndex, sizeof, say, pings):
    import tavrin_l2
    from tavrin_l2._bench.measure import median_seconds
    from tavrin_l2._sharding.coordinator import candidate_count

    n = rows.shape[0]
    k1 = candidate_count(n, cfg.k1_fraction, cfg.k1_min)
    say(f"## k1_fraction {cfg.k1_fraction} (k1 = {k1:,})")
    say()

    def build_single():
        index = tavrin_l2.TavrinL2(cfg)
        index.build_numpy(rows)
        return index

    single_s, single = median_seconds(build_single, args.builds)
    searches = [(f"bounded, {p}", p, "search_batch") for p in PROTOCOLS]
    searches.append(("exact", None, "search_exact_batch"))
    # The single process answers once per batch and search; every layout is held to it.
    single_rows = {}
    for nq in batches:
        bounded = median_seconds(lambda q=queries[:nq]: single.search_batch(q), args.repeat)
        exact = median_seconds(lambda q=queries[:nq]: single.search_exact_batch(q), args.repeat)
        for p in PROTOCOLS:
            single_rows[(nq, f"bounded, {p}")] = bounded
        single_rows[(nq, "exact")] = exact

    say("| build | wall s | native build s |")
    say("|---|---:|---:|")
    say(f"| one process | {single_s:.3f} | {single.build_seconds():.3f} |")
    for shards in args.shard_counts:
        times = []
        for _ in range(args.builds):
            index = ShardedIndex(client, cfg, path, shards=shards)
            times.append(index.build_seconds())
            native = [s.build_seconds for s in index.shards()]
            index.close()
        say(f"| {shards} shards on {args.workers} workers | {statistics.median(times):.3f} | "
            f"{' / '.join(f'{t:.3f}' for t in native)} (per shard) |")
    say()

    timings = {}
    for shards in args.shard_counts:
        # One layout on the cluster at a time, so the memory figures are its own.
        index = counting(ShardedIndex)(client, cfg, path, shards=shards)
        say(f"### {shards} shards")
        say()
        memory_table(client, index, rows, cfg, sizeof, say)
        # A no-op call to every shard at once: the fixed price of one round.
        ping_s, _ = median_seconds(
            lambda index=index: [f.result() for f in [p.actor.ping() for p in index._placed]],
            max(args.repeat, 20))
        pings[shards] = ping_s
        say(f"One round trip to every shard (ping): {ping_s * 1e3:.2f} ms")
        say()
        say("| batch | search | one process ms | sharded ms | overhead ms | per query ms |")
        say("|---:|---|---:|---:|---:|---:|")
        for nq in batches:
            q = queries[:nq]
            for name, protocol, method in searches:
                if protocol:
                    index.protocol = protocol
                one_s, want = single_rows[(nq, name)]
                many_s, got = median_seconds(lambda i=index, m=method, q=q: getattr(i, m)(q),
                                          args.repeat)
                if not same_bits(got, want):
                    raise SystemExit(f"{name}, batch {nq}, {shards} shards: the answer differs")
                timings[(shards, nq, name)] = (one_s, many_s)
                say(f"| {nq} | {name} | {one_s * 1e3:.1f} | {many_s * 1e3:.1f} | "
                    f"{(many_s - one_s) * 1e3:+.1f} | {many_s * 1e3 / nq:.2f} |")
        say()
        bytes_moved(index, queries[:max(batches)], say)
        index.close()
    return timings


def counting(ShardedIndex):
    """ShardedIndex that adds up the bytes of the arrays it sends to and gets from shards."""

    class Counting(ShardedIndex):
        sent = received = 0

        def _call(self, method, args, deadline):
            answers = super()._call(method, args, deadline)
            self.sent += sum(array_bytes(a) for a in args.values())
            self.received += sum(array_bytes(a) for a in answers)
            return answers

    return Counting


def array_bytes(value) -> int:
    if isinstance(value, np.ndarray):
        return value.nbytes
    if isinstance(value, (tuple, list)):
        return sum(array_bytes(v) for v in value)
    return 0


def bytes_moved(index, queries, say) -> None:
    """Bytes of arrays to and from the shards per query and shard, by protocol (the
    queries, the allowed rows, bounds, counts, rows and distances; not Dask's framing)."""
    say(f"Bytes moved per query and shard, bounded search, batch of {len(queries)}, k = {K}:")
    say()
    say("| protocol | to the shard | from the shard | queries answered again from all k1 "
        "| queries that took the candidates |")
    say("|---|---:|---:|---:|---:|")
    per = len(queries) * index.num_shards()
    for protocol in PROTOCOLS:
        index.protocol = protocol
        index.sent = index.received = index.candidate_rounds = index.answer_retries = 0
        index.search_batch(queries)
        answers = protocol == "answers"
        retries = f"{index.answer_retries} of {len(queries)}" if answers else "-"
        fallbacks = f"{index.candidate_rounds} of {len(queries)}" if answers else "all"
        say(f"| {protocol} | {index.sent / per:,.0f} | {index.received / per:,.0f} | {retries} "
            f"| {fallbacks} |")
    say()


def memory_table(client, index, rows, cfg, sizeof, say):
    """What the scheduler accounts per worker (the sizeof of what it holds), the workers'
    resident memory, and what the shard's rows would count as if held as a memmap."""

    def scheduler_view(dask_scheduler):
        return {a: ws.nbytes for a, ws in dask_scheduler.workers.items()}

    # Shards of closed indexes leave the accounting once the scheduler has heard.
    expected = sum(s.nbytes for s in index.shards())
    for _ in range(50):
        accounted = client.run_on_scheduler(scheduler_view)
        if sum(accounted.values()) == expected:
            break
        time.sleep(0.1)
    time.sleep(1.5)  # one heartbeat, so the resident figures are fresh
    rss = {a: w["metrics"]["memory"] for a, w in client.scheduler_info()["workers"].items()}
    per_worker: dict[str, list] = {}
    for s in index.shards():
        per_worker.setdefault(s.worker, []).append(s)
    say("| worker | shards | Dask-accounted MiB | resident MiB | its rows as a memmap, MiB |")
    say("|---|---:|---:|---:|---:|")
    for address in sorted(accounted):
        held = per_worker.get(address, [])
        mapped = sum(sizeof(rows[s.start:s.stop]) for s in held)
        say(f"| {address} | {len(held)} | {accounted[address] / MiB:.1f} | "
            f"{rss.get(address, 0) / MiB:.0f} | {mapped / MiB:.1f} |")
    n, r = rows.shape[0], cfg.stage1_dim
    say(f"| one process: index arrays | | {(n * (r + 8) + 4 * r * (rows.shape[1] + 1)) / MiB:.1f}"
        " | | |")
    say()


def verdict(results, batches, shard_counts, say):
    """Which bounded-search protocol answered the timed batches sooner.

    The choice goes by the total time of every timed batch (the one that answers the
    same queries sooner); the ratios per row, each protocol's time over the default's,
    show where each wins.
    """
    say("## Protocol")
    say()
    default, others = PROTOCOLS[0], PROTOCOLS[1:]
    totals = dict.fromkeys(PROTOCOLS, 0.0)
    ratios = {p: [] for p in others}
    for fraction, timings in results.items():
        for shards in shard_counts:
            row = []
            for nq in batches:
                times = {p: timings[(shards, nq, f"bounded, {p}")][1] for p in PROTOCOLS}
                for p in PROTOCOLS:
                    totals[p] += times[p]
                for p in others:
                    ratios[p].append(times[p] / times[default])
                row.append(f"batch {nq}: " + " / ".join(f"{times[p] / times[default]:.2f}"
                                                        for p in others))
            say(f"- {' / '.join(others)} over {default}, k1_fraction {fraction}, {shards} shards: "
                + ", ".join(row))
    for p in others:
        say(f"- geometric mean of {p} / {default}: "
            f"{float(np.exp(np.mean(np.log(ratios[p])))):.2f}")
    winner = min(totals, key=totals.get)
    say("- all timed batches: " + ", ".join(f"{p} {t:.2f} s" for p, t in totals.items())
        + f": **{winner}** answered them sooner here")
    say()


# --------------------------------------------------------------------------- projection

#: The projection's workload: a billion SIFT-like rows, answered in batches.
BILLION = {"n": 10**9, "dim": 128, "stage1_dim": 64, "k": 10, "k1": 10_000, "nq": 100}
#: Not measured here: a cluster's cores per worker, network and round trip.
ASSUMED = {"cores": 16, "bandwidth": 1.25e9, "rtt": 0.5e-3}


def shard_costs(path: str, queries, repeat: int) -> dict:
    """Per-item costs of the shard's work and of the coordinator's cut, one thread.

    Stage one over a shard of n_s rows with k1 candidates costs about
    n_s * scan + k1 * select per query; the exact re-rank costs rerank per candidate,
    and the coordinator's cut merge per bound received.
    """
    import tavrin_l2
    from tavrin_l2 import datasets
    from tavrin_l2._bench.measure import median_seconds
    from tavrin_l2._sharding.merge import cut_counts
    from tavrin_l2._sharding.shard import Shard, ShardRecipe, quantisation_steps

    rows = datasets.read_bin(path, np.uint8)
    k1, nq = BILLION["k1"], len(queries)
    cfg = tavrin_l2.Config()
    cfg.dim = rows.shape[1]
    steps = quantisation_steps(cfg, rows)

    class Rows:
        def __init__(self, r):
            self.r = r

        def open(self):
            return self.r

        def describe(self):
            return f"{len(self.r)} rows"

    def shard(count):
        return Shard(ShardRecipe(0, 0, count, Rows(rows[:count]), cfg, steps.tobytes()))

    big, small = shard(rows.shape[0]), shard(min(k1, rows.shape[0]))
    t_big, (_, bounds) = median_seconds(lambda: big.stage_one(queries, k1), repeat)
    t_small, _ = median_seconds(lambda: small.stage_one(queries, k1), repeat)
    width = bounds.shape[1]
    counts = np.full(nq, width, np.int32)

    def rerank():
        token, _ = big.stage_one(queries, k1)
        t0 = time.perf_counter()
        big.stage_two(token, counts, K)
        return time.perf_counter() - t0

    t_rerank = statistics.median(rerank() for _ in range(repeat))
    t_merge, _ = median_seconds(lambda: cut_counts([bounds, bounds], k1), repeat)
    return {
        "rows": rows.shape[0], "k1": k1, "width": width,
        "scan": max(t_big - t_small, 0.0) / (nq * max(rows.shape[0] - width, 1)),
        "select": t_small / (nq * width),
        "rerank": t_rerank / (nq * width),
        "merge": t_merge / (nq * 2 * width),
    }


def report_costs(costs: dict, say) -> None:
    say("## Costs for the latency model (one thread, on a worker)")
    say()
    say(f"- bound scan: {costs['scan'] * 1e9:.1f} ns a row per query (stage one over "
        f"{costs['rows']:,} rows minus over {costs['width']:,}, k1 {costs['k1']:,})")
    say(f"- selection and sort of the candidates: {costs['select'] * 1e9:.1f} ns a candidate")
    say(f"- exact re-rank: {costs['rerank'] * 1e9:.1f} ns a candidate (rows in memory)")
    say(f"- coordinator's cut: {costs['merge'] * 1e9:.1f} ns a bound received")
    say()


def projection(costs: dict, ping: float, say) -> None:
    """Memory, bytes and latency of one batch at a billion rows on 16 and 64 workers."""
    b, a = BILLION, ASSUMED
    say(f"## Projection: {b['n']:,} rows x {b['dim']}, one shard per worker")
    say()
    say(f"Workload: stage1_dim {b['stage1_dim']}, k {b['k']}, k1 {b['k1']:,} "
        f"(k1_fraction {b['k1'] / b['n']:g}), batches of {b['nq']} queries. Measured above: "
        "the per-item costs (this machine, one thread). Assumed, not measured: "
        f"{a['cores']} cores a worker with the batch work spread over them, "
        f"{a['bandwidth'] * 8 / 1e9:.0f} Gbit/s into the coordinator, "
        f"{a['rtt'] * 1e3:.1f} ms a round trip on the network (here a local round trip took "
        f"{ping * 1e3:.1f} ms), every shard's rows in RAM (page cache), candidates of a query "
        "spread evenly over the shards in stage two (clustered data can put all k1 in one).")
    say()
    say("| workers | rows a worker | Dask-accounted a worker | mapped rows a worker | "
        "MiB moved a batch (two-round / answers) | stage one | bounds in | cut | re-rank | "
        "two-round | one-round | answers |")
    say("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for workers in (16, 64):
        n_s = b["n"] // workers
        k1s = min(b["k1"], n_s)
        nq, t = b["nq"], a["cores"]
        index_bytes = n_s * (b["stage1_dim"] + 8)
        moved = workers * nq * (b["dim"] * 4 + k1s * 4 + 4 + b["k"] * 12)
        # Answers: the query out; k (row, distance, bound) and the count points back, about
        # four points to each doubling of the candidates.
        points = 8 + 4 * np.log2(max(k1s, 2))
        moved_answers = workers * nq * (b["dim"] * 4 + b["k"] * 16 + 8 * points)
        stage_one = nq * (n_s * costs["scan"] + k1s * costs["select"]) / t
        transfer = workers * nq * k1s * 4 / a["bandwidth"]
        merge = workers * nq * k1s * costs["merge"]
        rerank_two = nq * (b["k1"] / workers) * costs["rerank"] / t
        rerank_one = nq * k1s * costs["rerank"] / t
        two = 2 * a["rtt"] + stage_one + transfer + merge + rerank_two
        one = a["rtt"] + stage_one + transfer + merge + rerank_one
        answers = a["rtt"] + stage_one + rerank_two
        ms = [f"{x * 1e3:.0f} ms" for x in (stage_one, transfer, merge)]
        say(f"| {workers} | {n_s / 1e6:.1f} M | {index_bytes / 2**30:.2f} GiB | "
            f"{n_s * b['dim'] / 2**30:.2f} GiB | {moved / 2**20:.0f} / "
            f"{moved_answers / 2**20:.1f} | {' | '.join(ms)} | "
            f"{rerank_two * 1e3:.1f} / {rerank_one * 1e3:.1f} ms | {two * 1e3:.0f} ms | "
            f"{one * 1e3:.0f} ms | {answers * 1e3:.0f} ms |")
    say()
    say("Latency model of a batch (two-round): 2 round trips + stage one on the slowest shard, "
        "nq (n_s scan + k1 select) / cores + the bounds into the coordinator, "
        "shards nq k1 4 B / bandwidth + the coordinator's cut, shards nq k1 merge + the "
        "re-rank, nq (k1 / shards) rerank / cores (re-rank column: two-round / one-round). "
        "One-round: one round trip, and every shard re-ranks all its min(k1, n_s) "
        "candidates. Bytes: the queries to every shard, min(k1, n_s) float32 bounds a query "
        "from every shard, and k (row, distance) pairs back. Answers: one round trip, stage "
        "one, and a walk assumed to re-rank no more than two-round's share of k1; no bounds "
        "travel and the coordinator makes no cut. Its queries whose count fails take "
        "two-round's path as well, which this leaves out: measure their share above.")
    say()


if __name__ == "__main__":
    sys.exit(main(parse_args()))
