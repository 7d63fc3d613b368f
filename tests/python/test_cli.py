"""The tavrin-l2 command line, run in-process through main() on small files."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
from importlib.metadata import entry_points

import numpy as np
import pytest

import tavrin_l2
from _support import squared_distances_f32
from tavrin_l2 import PartitionedIndex, TavrinL2, cli, datasets, demo, groundtruth
from tavrin_l2._bench import measure, peers

N, NQ, DIM = 3000, 20, 32
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def data():
    """SIFT-like base rows and queries, the queries nudged off the byte grid."""
    base = datasets.synthetic_sift(N, DIM, seed=3, n_clusters=64)
    rng = np.random.default_rng(5)
    queries = datasets.synthetic_queries(NQ, DIM, seed=3, n_clusters=64, base_seed=3)
    queries = queries + rng.uniform(-0.4, 0.4, (NQ, DIM))
    return base, queries.astype(np.float32)


@pytest.fixture
def files(tmp_path, data):
    base, queries = data
    paths = {"base": tmp_path / "base.u8bin", "queries": tmp_path / "queries.fbin"}
    datasets.write_vectors(paths["base"], base)
    datasets.write_vectors(paths["queries"], queries)
    return paths


@pytest.fixture(autouse=True)
def idle_machine(monkeypatch):
    """Whatever else runs on the test machine, bench sees an idle one unless a test says otherwise."""
    monkeypatch.setattr(os, "getloadavg", lambda: (0.0, 0.0, 0.0))


def exact(base, queries, k):
    cfg = tavrin_l2.Config()
    cfg.dim = base.shape[1]
    index = tavrin_l2.TavrinL2(cfg)
    index.build_numpy(np.ascontiguousarray(base))
    return index, index.search_exact_batch(queries, k=k)


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


# --------------------------------------------------------------------------- bench


def test_bench_on_files_prints_table_and_writes_png_and_json(tmp_path, files, data, capsys):
    out_dir = tmp_path / "out"
    code, out, err = run(capsys, "bench", "--base", files["base"], "--queries", files["queries"],
                         "--out", out_dir, "--fractions", "0.01,0.1", "--timed", "5", "--quiet")
    assert code == 0, err
    assert "recall@10" in out and "k1_fraction=0.01" in out and "tavrin-l2 exact" in out
    assert (out_dir / "recall_latency.png").read_bytes()[:8] == PNG_MAGIC

    report = json.loads((out_dir / "bench.json").read_text())
    assert report["dataset"] | {"n": N, "dim": DIM, "nq": NQ, "k": 10, "timed": 5} == report["dataset"]
    assert report["index"]["memory_bytes"] == N * 64 + 8 * N + 4 * 64 * (DIM + 1)
    assert report["index"]["k1_min"] == 10
    assert report["exact"]["recall"] == 1.0 and report["exact"]["ndcg"] == 1.0
    assert [p["k1_fraction"] for p in report["points"]] == [0.01, 0.1]

    # Each point's accuracy is what the batch search gives against the exact answer.
    base, queries = data
    _, (truth, _) = exact(base, queries, 10)
    for point in report["points"]:
        cfg = tavrin_l2.Config()
        # The sweep's floor is k, so that the fraction alone sets k1.
        cfg.dim, cfg.k1_fraction, cfg.k1_min = DIM, point["k1_fraction"], report["index"]["k1_min"]
        index = tavrin_l2.TavrinL2(cfg)
        index.build_numpy(base)
        ids, _ = index.search_batch(queries)
        recall = np.mean([tavrin_l2.recall_at_k(r.tolist(), t.tolist(), 10) for r, t in zip(ids, truth, strict=True)])
        assert point["recall"] == pytest.approx(recall, abs=1e-12)
        assert point["k1"] == index.search(queries[0]).k1
        assert point["p50_ms"] <= point["p99_ms"] and point["qps"] > 0


def test_bench_saved_ground_truth_is_exact_and_reusable(tmp_path, files, data, capsys):
    gt = tmp_path / "gt.bin"
    common = ["--base", files["base"], "--queries", files["queries"], "--fractions", "0.02",
              "--timed", "3", "--quiet"]
    code, _, err = run(capsys, "bench", *common, "--out", tmp_path / "a", "--save-gt", gt)
    assert code == 0, err
    base, queries = data
    _, (ids, dists) = exact(base, queries, 100)
    saved_ids, saved_dists = datasets.read_groundtruth(gt)
    np.testing.assert_array_equal(saved_ids, ids)
    np.testing.assert_array_equal(saved_dists, dists)

    code, _, err = run(capsys, "bench", *common, "--out", tmp_path / "b", "--gt", gt)
    assert code == 0, err
    computed, loaded = (json.loads((tmp_path / d / "bench.json").read_text()) for d in "ab")
    assert [p["recall"] for p in loaded["points"]] == [p["recall"] for p in computed["points"]]
    assert loaded["ground_truth"] == f"from {gt}"


def test_bench_runs_on_builtin_synthetic_data(tmp_path, capsys):
    code, out, err = run(capsys, "bench", "--n", 2000, "--nq", 6, "--k", 5, "--fractions", "0.05",
                         "--out", tmp_path, "--quiet")
    assert code == 0, err
    report = json.loads((tmp_path / "bench.json").read_text())
    assert (report["dataset"]["n"], report["dataset"]["dim"], report["dataset"]["nq"]) == (2000, 128, 6)
    assert report["dataset"]["base"] is None and "recall@5" in out


@pytest.mark.parametrize("installed", [False, True])
def test_bench_peers_are_optional(tmp_path, files, capsys, monkeypatch, installed):
    """A missing peer is listed as skipped; a present one gets a row of its own."""

    def fake_peer(xb, k, threads, bars):
        if not installed:
            raise ImportError("no module named fakepeer")
        return peers.Peer("fake", "Flat", 0.0, None, lambda qs, k: np.zeros((len(qs), k), np.int64))

    monkeypatch.setattr(cli, "PEERS", (("fake", fake_peer),))
    code, out, err = run(capsys, "bench", "--base", files["base"], "--queries", files["queries"],
                         "--fractions", "0.05", "--timed", "2", "--out", tmp_path, "--quiet", "--peers")
    assert code == 0, err
    report = json.loads((tmp_path / "bench.json").read_text())
    if installed:
        assert [p["library"] for p in report["peers"]] == ["fake"] and "fake Flat" in out
        assert report["peers"][0]["qps"] > 0 and report["skipped_peers"] == []
    else:
        assert report["skipped_peers"] == [{"library": "fake", "reason": "not installed"}]
        assert 'fake skipped: not installed; pip install ".[peers]" in the tavrin-l2 repository' in out


def test_the_peers_extra_installs_the_libraries_bench_compares_with():
    """The extra the skip message names exists, and holds a package for each library of --peers."""
    from importlib.metadata import requires

    extra = {r.split(";")[0].strip() for r in requires("tavrin-l2") if 'extra == "peers"' in r}
    assert extra == {"faiss-cpu", "hnswlib"}
    assert sorted({library for library, _ in cli.PEERS}) == ["faiss", "hnswlib"]


def test_bench_sweeps_the_partitioned_index_over_nprobe(tmp_path, files, capsys):
    """The partitioned index is measured at each nprobe, with the share of answers
    certified; its search until certified is exact, so its recall is 1."""
    code, out, err = run(capsys, "bench", "--base", files["base"], "--queries", files["queries"],
                         "--fractions", "0.05", "--timed", "3", "--lists", "12", "--nprobes", "1,3,99",
                         "--out", tmp_path, "--quiet")
    assert code == 0, err
    report = json.loads((tmp_path / "bench.json").read_text())
    points = report["partitioned"]
    assert [p["nprobe"] for p in points] == [1, 3] and all(0 <= p["certified"] <= 1 for p in points)
    assert points[0]["lists"] == 12 and points[0]["memory_bytes"] > 0
    assert report["certified"]["recall"] == 1.0
    assert "tavrin-l2 partitioned nprobe=3" in out and "until certified" in out


def test_bench_measures_each_k1_once(tmp_path, files, capsys):
    """Fractions whose n * fraction rounds to one k1 run the same search: the first is
    measured and the others are said to be the same, in the table and the JSON."""
    # N = 3000 rows, k = 10: 0.001 -> 10 (3 is below k), 0.002 -> 10, 0.0034 -> 10, 0.01 -> 30.
    code, out, err = run(capsys, "bench", "--base", files["base"], "--queries", files["queries"], "--fractions",
                         "0.01,0.001,0.002,0.0034,0.0101", "--timed", "2", "--out", tmp_path, "--quiet")
    assert code == 0, err
    report = json.loads((tmp_path / "bench.json").read_text())
    assert [(p["k1_fraction"], p["k1"]) for p in report["points"]] == [(0.01, 30), (0.001, 10)]
    assert report["same_points"] == {"points": [{"k1_fraction": 0.002, "k1": 10, "same_as": 0.001},
                                                {"k1_fraction": 0.0034, "k1": 10, "same_as": 0.001},
                                                {"k1_fraction": 0.0101, "k1": 30, "same_as": 0.01}]}
    rows = [line for line in out.splitlines() if line.startswith("  tavrin-l2 k1_fraction=")]
    assert [r.split()[1] for r in rows] == ["k1_fraction=0.001", "k1_fraction=0.01"]  # in k1 order
    assert "(k1_fraction=0.002 gives k1 = 10 as k1_fraction=0.001 does: measured once)" in out


# --------------------------------------------------------------------------- groundtruth


@pytest.mark.parametrize(
    "base_name, query_name",
    [("b.u8bin", "q.fbin"), ("b.bvecs", "q.fvecs"), ("b.fbin", "q.u8bin"), ("b.u8bin", "q.bvecs")],
)
def test_groundtruth_equals_exact_batch_search(tmp_path, data, capsys, base_name, query_name):
    base, queries = data
    if query_name.endswith(("u8bin", "bvecs")):
        queries = np.rint(queries).clip(0, 255).astype(np.uint8)
    datasets.write_vectors(tmp_path / base_name, base)  # a .fbin base holds whole numbers 0..255
    datasets.write_vectors(tmp_path / query_name, queries)
    out = tmp_path / "gt.bin"
    code, stdout, err = run(capsys, "groundtruth", "--base", tmp_path / base_name, "--queries",
                            tmp_path / query_name, "--out", out, "--k", 7)
    assert code == 0, err
    assert str(out) in stdout
    _, (ids, dists) = exact(base, queries.astype(np.float32), 7)
    got_ids, got_dists = datasets.read_groundtruth(out)
    np.testing.assert_array_equal(got_ids, ids)
    np.testing.assert_array_equal(got_dists, dists)
    # big-ann layout: header, then all ids, then all distances
    raw = out.read_bytes()
    assert np.frombuffer(raw[:8], "<u4").tolist() == [NQ, 7]
    np.testing.assert_array_equal(np.frombuffer(raw[8 : 8 + NQ * 7 * 4], "<i4").reshape(NQ, 7), ids)


# --------------------------------------------------------------------------- range ground truth and duplicates


@pytest.fixture(params=["one block", "blocks split"])
def blocks(request, monkeypatch):
    """The commands' block sizes as shipped, or so small that every dense block is split
    in halves (an answer may then hold no more rows than the base has)."""
    if request.param == "blocks split":
        monkeypatch.setattr(cli, "RANGE_BLOCK", 16)
        monkeypatch.setattr(cli, "BLOCK_RESULTS", 1)
        monkeypatch.setattr(groundtruth, "RANGE_QUERIES", 16)
        monkeypatch.setattr(groundtruth, "RANGE_RESULTS", 1)
    return request.param


def by_distance_then_row(rows, d):
    order = np.lexsort((rows, d))
    return rows[order].tolist(), d[order]


def check_range_file(path, want: list[tuple[list[int], np.ndarray]]):
    """The file holds, per query, exactly the wanted rows with their float32 distances."""
    lims, ids, dists = datasets.read_range_results(path)
    assert len(lims) == len(want) + 1
    for i, (rows, d) in enumerate(want):
        assert ids[lims[i] : lims[i + 1]].tolist() == rows, i
        assert dists[lims[i] : lims[i + 1]].tobytes() == np.asarray(d, np.float32).tobytes(), i


@pytest.mark.parametrize("query_kind", ["bytes", "floats"])
def test_groundtruth_radius_writes_every_row_within_it(tmp_path, data, capsys, blocks, query_kind):
    base, queries = data
    queries = np.concatenate([queries, np.full((1, DIM), 255, np.float32)])  # far from every row
    if query_kind == "bytes":  # integer distances, and so rows exactly at the radius
        queries = np.rint(queries).astype(np.uint8)
        dist = [((base.astype(np.int64) - q) ** 2).sum(1).astype(np.float32) for q in queries.astype(np.int64)]
    else:
        dist = [squared_distances_f32(base, q) for q in queries]
    radius = float(np.sort(dist[0])[400])  # query 0's 401st row lies exactly on it
    query_file = tmp_path / ("q.u8bin" if query_kind == "bytes" else "q.fbin")
    datasets.write_bin(tmp_path / "b.u8bin", base)
    datasets.write_vectors(query_file, queries)
    out = tmp_path / "range.bin"
    code, stdout, err = run(capsys, "groundtruth", "--base", tmp_path / "b.u8bin", "--queries", query_file,
                            "--out", out, "--radius", repr(radius))
    assert code == 0, err
    want = [by_distance_then_row(np.flatnonzero(d <= np.float32(radius)), d[d <= np.float32(radius)]) for d in dist]
    assert len(want[0][0]) > 400 and len(want[-1][0]) == 0
    check_range_file(out, want)
    assert f"wrote {out}: {sum(len(r) for r, _ in want):,} base vectors within squared distance" in stdout
    assert {p.name for p in tmp_path.iterdir()} == {"b.u8bin", query_file.name, out.name}


def planted(n=300, dim=16):
    """Rows far apart (uniform bytes) with planted copies and near copies: three copies
    of one row, pairs at squared distance 4, 9 and 10, and a copy across the whole file."""
    rng = np.random.default_rng(21)
    base = rng.integers(0, 256, (n, dim), dtype=np.uint8)
    base[[7, 9, 11], 0] = 100
    base[50] = base[51] = base[5]
    base[80] = base[7]
    base[80, 0] = 103  # 9 from row 7
    base[90] = base[9]
    base[90, :2] = 103, base[9, 1] ^ 1 if base[9, 1] < 255 else 254  # 9 + 1 from row 9
    base[12] = base[11]
    base[12, 0] = 102  # 4 from row 11
    base[n - 1] = base[0]
    return base


def brute_pairs(base, radius):
    """Per row i, its partners j > i within the radius, by (distance, j), with their distances."""
    b = base.astype(np.int64)
    d = ((b[:, None, :] - b[None, :, :]) ** 2).sum(-1).astype(np.float32)
    within = np.triu(d <= np.float32(radius), k=1)
    return [by_distance_then_row(np.flatnonzero(within[i]), d[i][within[i]]) for i in range(len(base))]


def pairs_in(path):
    lims, ids, dists = datasets.read_range_results(path)
    return {(i, int(j), float(d)) for i in range(len(lims) - 1)
            for j, d in zip(ids[lims[i] : lims[i + 1]], dists[lims[i] : lims[i + 1]], strict=True)}


@pytest.fixture(params=["flat", "partitioned"])
def range_kind(request, monkeypatch):
    """The index duplicates reads, whatever the timing of its sample block says."""
    monkeypatch.setattr(cli, "RANGES_PARTITIONED_FROM", 0)
    fast = PartitionedIndex if request.param == "partitioned" else TavrinL2
    monkeypatch.setattr(cli, "_seconds_for_block", lambda index, *_: 0.0 if isinstance(index, fast) else 1.0)
    return request.param


@pytest.mark.parametrize(
    "radius, planted_pairs",
    [
        ("0", {(5, 50, 0.0), (5, 51, 0.0), (50, 51, 0.0), (0, 299, 0.0)}),
        ("9", {(5, 50, 0.0), (5, 51, 0.0), (50, 51, 0.0), (0, 299, 0.0), (7, 80, 9.0), (11, 12, 4.0)}),
        ("10", {(5, 50, 0.0), (5, 51, 0.0), (50, 51, 0.0), (0, 299, 0.0), (7, 80, 9.0), (11, 12, 4.0),
                (9, 90, 10.0)}),
    ],
)
def test_duplicates_finds_the_planted_pairs_as_brute_force_does(tmp_path, capsys, blocks, range_kind, radius,
                                                                planted_pairs):
    base = planted()
    datasets.write_bin(tmp_path / "b.u8bin", base)
    out = tmp_path / "pairs.bin"
    code, stdout, err = run(capsys, "duplicates", "--base", tmp_path / "b.u8bin", "--radius", radius, "--out", out)
    assert code == 0, err
    assert pairs_in(out) == planted_pairs  # only the planted rows lie this close
    check_range_file(out, brute_pairs(base, float(radius)))
    assert f"wrote {out}: {len(planted_pairs)} pairs of the 300 rows within squared distance {radius}" in stdout


@pytest.mark.parametrize("radius", ["14000", "inf"])
def test_duplicates_of_dense_clusters_equal_brute_force(tmp_path, capsys, blocks, range_kind, radius):
    """About a tenth of all pairs, then every pair: many answers per block, of uneven sizes,
    through either index."""
    base = datasets.synthetic_sift(300, 16, seed=4, n_clusters=3)
    datasets.write_bin(tmp_path / "b.u8bin", base)
    code, _, err = run(capsys, "duplicates", "--base", tmp_path / "b.u8bin", "--radius", radius,
                       "--out", tmp_path / "pairs.bin", "--quiet")
    assert code == 0, err
    want = brute_pairs(base, float(radius))
    assert sum(len(rows) for rows, _ in want) > 4000
    check_range_file(tmp_path / "pairs.bin", want)


def test_duplicates_beyond_max_pairs_fails_and_keeps_the_old_file(tmp_path, capsys, blocks):
    datasets.write_bin(tmp_path / "b.u8bin", planted())
    out = tmp_path / "pairs.bin"
    out.write_bytes(b"old")
    code, stdout, err = run(capsys, "duplicates", "--base", tmp_path / "b.u8bin", "--radius", "inf", "--out", out,
                            "--max-pairs", 1000)
    assert code == 1 and stdout == ""
    assert err.startswith("tavrin-l2: error: more than 1,000 pairs lie within squared distance inf")
    assert "lower --radius, or raise --max-pairs" in err and err.count("\n") == 1
    assert out.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.u8bin", "pairs.bin"]


def copies(n=3000, dim=16, distinct=400, seed=13):
    """Many groups of equal rows (pairs up to groups of dozens) among rows seen once; the
    copies' places are random, so groups interleave across every block."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, 256, (distinct, dim), dtype=np.uint8)[rng.integers(0, distinct, n)]
    rows[::3] = rng.integers(0, 256, (len(rows[::3]), dim), dtype=np.uint8)
    return rows


def equal_partners(base) -> list[tuple[list[int], np.ndarray]]:
    """Per row i, the rows j > i equal to it byte for byte, at distance 0: the range
    answer at radius 0 without computing a distance."""
    seen: dict[bytes, list[int]] = {}
    for i, row in enumerate(map(bytes, base)):
        seen.setdefault(row, []).append(i)
    out = [([], np.zeros(0, np.float32)) for _ in base]
    for group in seen.values():
        for at, i in enumerate(group):
            out[i] = (group[at + 1:], np.zeros(len(group) - at - 1, np.float32))
    return out


def test_duplicates_at_radius_0_by_hashing_write_what_the_range_search_writes(tmp_path, capsys, blocks):
    """Radius 0 hashes the rows instead of searching them; between 0 and 1 no uint8 pair
    can lie, so radius 0.5 runs the range search over the same pairs: same bytes."""
    base = copies()
    datasets.write_bin(tmp_path / "b.u8bin", base)
    outs, said = {}, {}
    for radius in ("0", "0.5"):
        outs[radius] = tmp_path / f"pairs-{radius}.bin"
        code, said[radius], err = run(capsys, "duplicates", "--base", tmp_path / "b.u8bin", "--radius", radius,
                                      "--out", outs[radius])
        assert code == 0, err
    assert outs["0"].read_bytes() == outs["0.5"].read_bytes()
    want = equal_partners(base)
    pairs = sum(len(rows) for rows, _ in want)
    assert pairs > 3000
    check_range_file(outs["0"], want)
    assert said["0"] == (f"wrote {outs['0']}: {pairs:,} pairs of the 3,000 rows within squared distance 0 "
                         "(range layout: row i lists its partners j > i)\n")


def test_duplicates_at_radius_0_beyond_max_pairs_fails_and_writes_nothing(tmp_path, capsys):
    datasets.write_bin(tmp_path / "b.u8bin", copies())
    running = np.cumsum([len(rows) for rows, _ in equal_partners(copies())])
    limit = int(running[-1]) - 1
    code, stdout, err = run(capsys, "duplicates", "--base", tmp_path / "b.u8bin", "--radius", "0",
                            "--out", tmp_path / "pairs.bin", "--max-pairs", limit)
    assert code == 1 and stdout == ""
    row = int(np.argmax(running > limit))  # the row whose partners take the count past the limit
    assert err == (f"tavrin-l2: error: more than {limit:,} pairs lie within squared distance 0 (counted up to "
                   f"row {row:,} of 3,000): lower --radius, or raise --max-pairs (at most 2,147,483,647)\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.u8bin"]


def test_a_range_total_beyond_the_format_fails_before_writing(tmp_path, files, capsys, monkeypatch):
    monkeypatch.setattr(groundtruth, "RANGE_TOTAL_MAX", 100)  # for the int32 total of the layout
    code, _, err = run(capsys, "groundtruth", "--base", files["base"], "--queries", files["queries"],
                       "--out", tmp_path / "r.bin", "--radius", "inf")
    assert code == 1
    assert "more than 100 base vectors lie within squared distance inf" in err
    assert not (tmp_path / "r.bin").exists()


# --------------------------------------------------------------------------- info


def run_module(*argv, env=None, **kwargs) -> subprocess.CompletedProcess:
    """python -m tavrin_l2 in a fresh process, whose OpenMP runtime reads env as it loads."""
    return subprocess.run([sys.executable, "-m", "tavrin_l2", *argv], capture_output=True, text=True,
                          timeout=120, check=False, env=None if env is None else {**os.environ, **env}, **kwargs)


def test_info_prints_version_simd_and_threads():
    done = run_module("info", env={"OMP_NUM_THREADS": "3", "OMP_WAIT_POLICY": "passive"})
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.splitlines()[0] == f"tavrin-l2 {tavrin_l2.__version__}"
    assert f"SIMD level      {tavrin_l2.simd_level()}" in out
    for level in tavrin_l2.simd_level_support():
        runs = "runs here" if level["runs_here"] else "not on this machine"
        assert f"    {level['name']:<8} {runs}: needs {level['needs']}" in out
    assert "OpenMP threads  3 (OMP_NUM_THREADS), OMP_WAIT_POLICY passive" in out


def test_info_reports_the_thread_count_under_a_threadpoolctl_limit(capsys, monkeypatch):
    threadpoolctl = pytest.importorskip("threadpoolctl")
    monkeypatch.delenv("OMP_WAIT_POLICY", raising=False)
    # A limit unlike the CPU count, so the source can be told apart.
    limit = 1 if len(os.sched_getaffinity(0)) > 1 else 2
    with threadpoolctl.threadpool_limits(limits=limit, user_api="openmp"):
        code, out, _ = run(capsys, "info")
    assert code == 0
    assert f"OpenMP threads  {limit} (limited at run time, e.g. by threadpoolctl), OMP_WAIT_POLICY default" in out
    code, out, _ = run(capsys, "info")  # the limit is lifted with the block
    assert f"OpenMP threads  {measure.omp_threads()[0]} (" in out and f"OpenMP threads  {limit} (limited" not in out


def test_python_dash_m_runs_info():
    done = subprocess.run([sys.executable, "-m", "tavrin_l2", "info"], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert f"tavrin-l2 {tavrin_l2.__version__}" in done.stdout


def test_console_script_points_at_main():
    (script,) = entry_points(group="console_scripts", name="tavrin-l2")
    assert script.load() is cli.main


PRINT_OMP_THREADS = "from tavrin_l2._bench import measure; print(*measure.omp_threads(), sep='|')"


@pytest.mark.parametrize(
    "value, expected",
    [("3", 3), ("4,2", 4), (" 2 ", 2), ("0", None), ("many", None), ("", None)],
)
def test_omp_threads_is_what_the_runtime_read_from_the_environment(value, expected):
    # The runtime reads OMP_NUM_THREADS once, as it loads: hence a process of its own.
    done = subprocess.run([sys.executable, "-c", PRINT_OMP_THREADS], capture_output=True, text=True,
                          timeout=120, check=True, env={**os.environ, "OMP_NUM_THREADS": value})
    threads, source = done.stdout.strip().split("|")
    if expected is None:  # a value the runtime ignores
        assert (int(threads), source) == (len(os.sched_getaffinity(0)), "CPUs available to this process")
    else:
        assert (int(threads), source) == (expected, "OMP_NUM_THREADS")


def test_omp_threads_ignores_the_environment_changed_after_start(monkeypatch):
    before = measure.omp_threads()
    monkeypatch.setenv("OMP_NUM_THREADS", str(before[0] + 5))
    assert measure.omp_threads() == before


@pytest.mark.parametrize("level", tavrin_l2.simd_levels())
def test_info_and_bench_report_the_level_the_library_runs_at(tmp_path, capsys, restore_simd_level, level):
    # Not what the CPU could do: scalar is reported when the library was told to run it.
    tavrin_l2.set_simd_level(level)
    code, out, _ = run(capsys, "info")
    assert code == 0 and f"SIMD level      {level} " in out
    code, _, err = run(capsys, "bench", "--n", 500, "--nq", 3, "--fractions", "0.1", "--out", tmp_path, "--quiet")
    assert code == 0, err
    report = json.loads((tmp_path / "bench.json").read_text())
    assert report["simd"] == level and report["simd_levels"] == list(tavrin_l2.simd_levels())


def test_bench_without_matplotlib_says_how_to_get_the_plot(tmp_path, files, capsys, monkeypatch):
    # None in sys.modules makes an import fail; loaded submodules would otherwise still import.
    for name in ["matplotlib", *(m for m in sys.modules if m.startswith("matplotlib."))]:
        monkeypatch.setitem(sys.modules, name, None)
    code, out, err = run(capsys, "bench", "--base", files["base"], "--queries", files["queries"],
                         "--fractions", "0.1", "--timed", "2", "--out", tmp_path, "--quiet")
    assert code == 0, err
    assert not (tmp_path / "recall_latency.png").exists()
    report = json.loads((tmp_path / "bench.json").read_text())
    assert report["files"]["png"] is None
    assert "no recall_latency.png" in out and '".[cli]"' in err and "matplotlib" in err


# --------------------------------------------------------------------------- failures


def _bad_inputs(tmp_path, files, data):
    base, queries = data
    short = tmp_path / "short.u8bin"
    short.write_bytes(b"\x01\x00")
    wide = tmp_path / "wide.fbin"
    datasets.write_vectors(wide, np.ones((4, DIM + 1), np.float32))
    floats = tmp_path / "floats.fbin"
    datasets.write_vectors(floats, base.astype(np.float32) + 0.5)
    few = tmp_path / "few.gt"
    datasets.write_groundtruth(few, np.zeros((NQ - 1, 10), np.int32), None)
    far = tmp_path / "far.gt"
    datasets.write_groundtruth(far, np.full((NQ, 10), N, np.int32), None)
    missing = tmp_path / "missing.u8bin"
    b, q = files["base"], files["queries"]
    return {
        "missing base": (["groundtruth", "--base", missing, "--queries", q, "--out", tmp_path / "x"],
                         f"cannot read base file {missing}: No such file or directory"),
        "missing queries (bench)": (["bench", "--base", b, "--queries", missing],
                                    f"cannot read query file {missing}: No such file or directory"),
        "short header": (["groundtruth", "--base", short, "--queries", q, "--out", tmp_path / "x"],
                         f"cannot read base file {short}: file is 2 bytes"),
        "unknown suffix": (["groundtruth", "--base", tmp_path / "base.txt", "--queries", q,
                            "--out", tmp_path / "x"], "cannot read base file"),
        "query dimension": (["groundtruth", "--base", b, "--queries", wide, "--out", tmp_path / "x"],
                            f"query file {wide} has dimension {DIM + 1}, but the base vectors have {DIM}"),
        "non-byte base": (["groundtruth", "--base", floats, "--queries", q, "--out", tmp_path / "x"],
                          f"cannot use base file {floats}: its float32 values are not all whole numbers"),
        "k beyond base": (["groundtruth", "--base", b, "--queries", q, "--out", tmp_path / "x",
                           "--k", N + 1], f"k = {N + 1} exceeds the {N} base vectors"),
        "gt too few rows": (["bench", "--base", b, "--queries", q, "--gt", few],
                            f"ground-truth file {few} has {NQ - 1} rows for {NQ} queries"),
        "gt ids past base": (["bench", "--base", b, "--queries", q, "--gt", far],
                             f"ground-truth file {far} names vector {N}, but the base has {N} vectors"),
        "output folder is a file": (["bench", "--base", b, "--queries", q, "--out", b],
                                    f"cannot create output folder {b}: File exists"),
        "unwritable output": (["groundtruth", "--base", b, "--queries", q,
                               "--out", tmp_path / "no" / "such" / "gt.bin"], "cannot write ground-truth file"),
        "unwritable range output": (["groundtruth", "--base", b, "--queries", q, "--radius", "5",
                                     "--out", tmp_path / "no" / "gt.bin"],
                                    f"cannot write range results file {tmp_path / 'no' / 'gt.bin'}: "
                                    "No such file or directory"),
        "missing base (duplicates)": (["duplicates", "--base", missing, "--radius", "0", "--out", tmp_path / "x"],
                                      f"cannot read base file {missing}: No such file or directory"),
        "non-byte base (duplicates)": (["duplicates", "--base", floats, "--radius", "0", "--out", tmp_path / "x"],
                                       f"cannot use base file {floats}: its float32 values are not all whole"),
        "unwritable pairs": (["duplicates", "--base", b, "--radius", "0", "--out", tmp_path / "no" / "p.bin"],
                             "cannot write range results file"),
    }


CASES = ["missing base", "missing queries (bench)", "short header", "unknown suffix", "query dimension",
         "non-byte base", "k beyond base", "gt too few rows", "gt ids past base", "output folder is a file",
         "unwritable output", "unwritable range output", "missing base (duplicates)", "non-byte base (duplicates)",
         "unwritable pairs"]


@pytest.mark.parametrize("case", CASES)
def test_bad_input_exits_non_zero_with_one_line(tmp_path, files, data, capsys, case):
    argv, message = _bad_inputs(tmp_path, files, data)[case]
    if argv[0] == "bench":
        if "--out" not in argv:
            argv += ["--out", tmp_path / "out"]
        argv += ["--quiet", "--fractions", "0.1", "--timed", "2"]
    code, out, err = run(capsys, *argv)
    assert code == 1
    assert err.startswith("tavrin-l2: error: ") and err.count("\n") == 1, err
    assert message in err
    assert "Traceback" not in err and out == ""


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--base", "b.u8bin"], "--base and --queries go together"),
        (["--gt", "gt.bin"], "--gt needs --base and --queries"),
        (["--base", "b.u8bin", "--queries", "q.fbin", "--gt", "g", "--save-gt", "h"],
         "--save-gt saves computed ground truth; it cannot be combined with --gt"),
        (["--base", "b.u8bin", "--queries", "q.fbin", "--gt", "g", "--n", "5"],
         "--n cannot be combined with --gt, whose ids refer to the whole base file"),
        (["--k", "0"], "argument --k: must be at least 1, got 0"),
    ],
)
def test_bench_usage_errors_name_the_subcommand_once(capsys, argv, message):
    code, _, err = run(capsys, "bench", *argv)
    assert code == 2
    assert err.startswith("usage: tavrin-l2 bench ")
    assert err.splitlines()[-1] == f"tavrin-l2 bench: error: {message}"


@pytest.mark.parametrize(
    "argv",
    [
        ["bench", "--base", "b.u8bin"],  # --queries missing
        ["bench", "--gt", "gt.bin"],
        ["bench", "--base", "b.u8bin", "--queries", "q.fbin", "--gt", "g", "--save-gt", "h"],
        ["bench", "--base", "b.u8bin", "--queries", "q.fbin", "--gt", "g", "--n", "5"],
        ["bench", "--fractions", "0,0.1"],
        ["bench", "--k", "0"],
        ["groundtruth", "--base", "b.u8bin"],
        ["duplicates", "--base", "b.u8bin", "--out", "p.bin"],  # --radius missing
        [],
    ],
)
def test_usage_errors_exit_with_status_2(capsys, argv):
    code, _, err = run(capsys, *argv)
    assert code == 2
    assert "error:" in err and "Traceback" not in err


GT = ["groundtruth", "--base", "b.u8bin", "--queries", "q.fbin", "--out", "r.bin"]
DUP = ["duplicates", "--base", "b.u8bin", "--out", "p.bin"]


@pytest.mark.parametrize(
    "argv, message",
    [
        ([*GT, "--radius", "5", "--k", "10"], "tavrin-l2 groundtruth: error: --radius and --k cannot be combined"),
        ([*GT, "--k", "100", "--radius", "0"], "tavrin-l2 groundtruth: error: --radius and --k cannot be combined"),
        ([*GT, "--radius", "-1"], "argument --radius: must be a non-negative squared distance, got '-1'"),
        ([*GT, "--radius", "nan"], "argument --radius: must be a non-negative squared distance, got 'nan'"),
        ([*GT, "--radius", "near"], "argument --radius: not a number: 'near'"),
        ([*DUP, "--radius", "-0.5"], "argument --radius: must be a non-negative squared distance, got '-0.5'"),
        ([*DUP, "--radius", "1", "--max-pairs", "0"], "argument --max-pairs: must be at least 1, got 0"),
        ([*DUP, "--radius", "1", "--max-pairs", str(2**31)], "argument --max-pairs: must be at most 2147483647"),
    ],
)
def test_range_usage_errors_name_the_option(tmp_path, capsys, argv, message):
    code, _, err = run(capsys, *argv)
    assert code == 2
    assert message in err.splitlines()[-1]
    assert not any(tmp_path.iterdir()) and not os.path.exists("r.bin") and not os.path.exists("p.bin")


def test_groundtruth_help_says_radius_and_k_exclude_each_other(capsys):
    code, out, _ = run(capsys, "groundtruth", "--help")
    assert code == 0
    assert "not with --radius" in out and "not with --k" in out


# --------------------------------------------------------------------------- progress


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("quiet", [False, True])
@pytest.mark.parametrize(
    "command, shown",
    [
        # rows times queries a second, and the time left
        (["groundtruth", "--queries", "{queries}"], ["ground truth", "rows·queries/s", "<"]),
        (["groundtruth", "--queries", "{queries}", "--radius", "90000"], ["range ground truth", "rows·queries/s"]),
        (["duplicates", "--radius", "1000"], ["duplicates", "row", "<"]),  # with an estimate of the time left
    ],
)
def test_progress_bars_only_on_a_terminal_without_quiet(monkeypatch, files, tmp_path, quiet, command, shown):
    pytest.importorskip("tqdm")
    stdout, stderr = _Terminal(), _Terminal()
    monkeypatch.setattr(sys, "stdout", stdout)
    monkeypatch.setattr(sys, "stderr", stderr)
    argv = [a.format(queries=files["queries"]) for a in command]
    argv += ["--base", files["base"], "--out", tmp_path / "gt"]
    assert cli.main([os.fspath(a) for a in argv] + (["--quiet"] if quiet else [])) == 0
    if quiet:
        assert stderr.getvalue() == "" and stdout.getvalue() == ""
    else:
        assert all(word in stderr.getvalue() for word in shown), stderr.getvalue()


def test_no_progress_bars_when_stdout_is_not_a_terminal(files, tmp_path, capsys):
    code, _, err = run(capsys, "groundtruth", "--base", files["base"], "--queries", files["queries"],
                       "--out", tmp_path / "gt")
    assert code == 0 and err == ""


# --------------------------------------------------------------------------- pipes and busy machines


def test_a_reader_that_closes_the_pipe_ends_the_command_quietly():
    proc = subprocess.Popen([sys.executable, "-m", "tavrin_l2", "info"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    proc.stdout.close()  # as `| head -0` does, long before the command has imported anything
    err = proc.stderr.read()
    proc.stderr.close()
    assert proc.wait(timeout=120) == 1
    assert err == ""


class _ClosedPipe(io.StringIO):
    def write(self, text):
        raise BrokenPipeError(32, "Broken pipe")


def test_main_returns_1_when_stdout_is_a_closed_pipe(monkeypatch):
    monkeypatch.setattr(sys, "stdout", _ClosedPipe())
    assert cli.main(["info"]) == 1


@pytest.mark.parametrize("load_above_cores", [True, False])
def test_bench_warns_on_a_busy_machine_and_names_the_wait_policy(tmp_path, capsys, monkeypatch,
                                                                   load_above_cores):
    cores = os.cpu_count()
    monkeypatch.setattr(os, "getloadavg", lambda: (cores + 0.5 if load_above_cores else 0.0, 0.0, 0.0))
    monkeypatch.setenv("OMP_WAIT_POLICY", "PASSIVE")
    code, out, err = run(capsys, "bench", "--n", 500, "--nq", 3, "--fractions", "0.1", "--out", tmp_path, "--quiet")
    assert code == 0
    warning = (f"tavrin-l2: warning: the load average ({cores + 0.5:.2f}) is at or above the {cores} cores: "
               "other work competes for them")
    assert err.startswith(warning) if load_above_cores else err == ""
    threads = measure.omp_threads()[0]
    assert f"{threads} OpenMP threads, OMP_WAIT_POLICY passive" in out
    assert json.loads((tmp_path / "bench.json").read_text())["omp_wait_policy"] == "passive"


@pytest.mark.parametrize("load_above_cores", [True, False])
def test_demo_warns_on_a_busy_machine_as_bench_does(capsys, monkeypatch, load_above_cores):
    cores = os.cpu_count()
    monkeypatch.setattr(os, "getloadavg", lambda: (cores + 0.25 if load_above_cores else cores - 0.5, 0.0, 0.0))
    demo.main(["--rows", "500", "--queries", "2"])
    out, err = capsys.readouterr()
    assert "tavrin-l2 demo: 500 x 128" in out
    if load_above_cores:
        # One check and one text for both commands, each naming itself.
        assert err == measure.busy_warning("tavrin-l2 demo") + "\n"
        assert err.startswith(f"tavrin-l2 demo: warning: the load average ({cores + 0.25:.2f}) is at or above the "
                              f"{cores} cores") and "OMP_WAIT_POLICY=passive" in err
        assert measure.busy_warning("tavrin-l2 demo").split(": ", 1)[1] == measure.busy_warning(cli.PROG).split(
            ": ", 1)[1]
    else:
        assert err == ""


def test_bench_wait_policy_unset_is_the_default(tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("OMP_WAIT_POLICY", raising=False)
    code, out, _ = run(capsys, "bench", "--n", 500, "--nq", 3, "--fractions", "0.1", "--out", tmp_path, "--quiet")
    assert code == 0 and "OMP_WAIT_POLICY default (unset" in out


def test_default_fractions_span_the_trade_off(tmp_path, capsys):
    """On the default synthetic data the default sweep climbs from below 0.9 recall to 1:
    the plot shows the trade-off, and each point's k1 is its own."""
    code, _, err = run(capsys, "bench", "--nq", 40, "--timed", 2, "--out", tmp_path, "--quiet")
    assert code == 0, err
    points = json.loads((tmp_path / "bench.json").read_text())["points"]
    assert [p["k1_fraction"] for p in points] == list(cli.FRACTIONS)
    k1s = [p["k1"] for p in points]
    assert k1s == sorted(set(k1s)) and k1s[0] == 10
    recalls = [p["recall"] for p in points]
    assert recalls[0] < 0.9 and recalls[-1] == 1.0 and recalls == sorted(recalls)
