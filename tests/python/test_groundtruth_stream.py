"""`tavrin-l2 groundtruth` over a base in parts: the one index's file byte for byte,
whatever the parts, the files and the interruptions.

The one-index file is what the command wrote before it streamed: one TavrinL2 over
the whole base, search_exact_batch (or search_range_batch), written by formats.
"""

from __future__ import annotations

import errno
import os
import signal
import stat
import sys
import time

import numpy as np
import pytest

import _tavrin_l2 as t
from tavrin_l2 import cli, datasets, groundtruth

N, DIM = 600, 12
PART = 50  # parts in the tests: boundaries at 50, 100, ...


@pytest.fixture(scope="module")
def data():
    """Rows with twins on both sides of part boundaries, and queries on the twins."""
    rng = np.random.default_rng(7)
    base = rng.integers(0, 40, (N, DIM), dtype=np.uint8)
    base[[48, 49, 50, 51]] = base[47]  # four copies straddling the boundary at 50
    base[100] = base[99]
    base[599] = base[0]  # first and last row
    base[[300, 301]] = base[250]  # one copy far from the other two
    queries = np.vstack([
        base[[47, 99, 0, 250]].astype(np.float32),  # distance-0 ties across parts
        base[[47, 250]] + np.float32(0.5),  # equal nonzero distances across parts
        rng.uniform(0, 40, (14, DIM)).astype(np.float32),
    ])
    queries[-1, 3] = np.nan  # every distance NaN: rows in row order
    return base, queries


def one_index_file(path, base, queries, k=None, radius=None) -> bytes:
    cfg = t.Config()
    cfg.dim = base.shape[1]
    index = t.TavrinL2(cfg)
    index.build_numpy(base)
    if radius is None:
        datasets.write_groundtruth(path, *index.search_exact_batch(queries, k=k))
    else:
        datasets.write_range_results(path, *index.search_range_batch(queries, radius))
    return path.read_bytes()


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def write_split(folder, base, sizes, suffix=".u8bin"):
    paths, first = [], 0
    for i, size in enumerate(sizes):
        paths.append(folder / f"base{i}{suffix}")
        datasets.write_vectors(paths[-1], base[first:first + size])
        first += size
    return paths


@pytest.fixture
def files(tmp_path, data):
    base, queries = data
    datasets.write_bin(tmp_path / "base.u8bin", base)
    datasets.write_bin(tmp_path / "q.fbin", queries)
    return tmp_path / "base.u8bin", tmp_path / "q.fbin"


# --------------------------------------------------------------------------- parts


LAYOUTS = [
    # name, base file sizes, --part-rows, --block-queries
    ("one part, one block", [N], None, None),
    ("parts through the twins", [N], PART, 7),
    ("odd parts", [N], 37, 20),
    ("a part a row", [N], 1, 20),
    ("files numbered through", [49, 2, 400, 149], PART, 6),
]
ANSWERS = [("k", 10), ("k", 1), ("k", N), ("radius", 0.0), ("radius", 250.0)]


@pytest.mark.parametrize("sizes, part_rows, block", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
@pytest.mark.parametrize("what, value", ANSWERS, ids=[f"{w}={v}" for w, v in ANSWERS])
def test_parts_write_the_one_index_file(tmp_path, capsys, data, sizes, part_rows, block, what, value):
    base, queries = data
    datasets.write_bin(tmp_path / "q.fbin", queries)
    argv = ["groundtruth", "--base", *write_split(tmp_path, base, sizes), "--queries", tmp_path / "q.fbin",
            "--out", tmp_path / "gt.bin", f"--{what}", value, "--quiet"]
    argv += ["--part-rows", part_rows] * (part_rows is not None) + ["--block-queries", block] * (block is not None)
    code, _, err = run(capsys, *argv)
    assert code == 0, err
    want = one_index_file(tmp_path / "want.bin", base, queries, **{what: value})
    assert (tmp_path / "gt.bin").read_bytes() == want
    assert not (tmp_path / "gt.bin.partial").exists()


def test_a_part_with_too_many_rows_within_reach_answers_with_its_nearest(tmp_path, capsys, monkeypatch,
                                                                       data, files):
    """Later parts are asked for the rows within each query's k-th distance so far; one
    that holds more than RANGE_RESULTS of them gives its k nearest instead."""
    base, queries = data
    monkeypatch.setattr(groundtruth, "RANGE_RESULTS", 5)
    code, _, err = run(capsys, "groundtruth", "--base", files[0], "--queries", files[1], "--out",
                       tmp_path / "gt.bin", "--k", 10, "--part-rows", PART, "--quiet")
    assert code == 0, err
    assert (tmp_path / "gt.bin").read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, k=10)


@pytest.mark.parametrize("first", ["earlier rows first", "later rows first"])
def test_the_merge_orders_ties_by_row_whichever_part_answers_first(data, first):
    """On a cluster parts answer in any order; the twins across the boundary at 50
    must still come out in row order."""
    base, queries = data
    answers = []
    for lo in (0, PART):
        ids, dists = groundtruth.part_index(base[lo:lo + PART], 4).search_exact_batch(queries, k=4)
        answers.append((ids.astype(np.int64) + lo, dists))
    if first == "later rows first":
        answers.reverse()
    ids, dists = groundtruth.merge_nearest(answers[0], answers[1], 4)
    want_ids, want_dists = groundtruth.part_index(base[:2 * PART], 4).search_exact_batch(queries, k=4)
    np.testing.assert_array_equal(ids, want_ids)
    assert dists.tobytes() == want_dists.tobytes()
    assert ids[0].tolist() == [47, 48, 49, 50]


def test_large_blocks_leave_far_rows_unread_and_write_the_same_bytes(tmp_path, capsys):
    """A block of queries large enough gets the parts' bounds; a part too small for them
    is scanned. Both give what a brute force in integers gives."""
    base = datasets.synthetic_sift(40_000, dim=32, seed=3, n_clusters=64)
    queries = base[::67][: groundtruth.BOUNDS_FROM_QUERIES + 10].astype(np.float32)
    q, x = queries.astype(np.float64), base.astype(np.float64)
    # Whole numbers below 2^24 throughout: exact in doubles and in floats.
    d = ((q * q).sum(1)[:, None] + (x * x).sum(1)[None, :] - 2.0 * q @ x.T).astype(np.float32)
    order = np.argsort(d, axis=1, kind="stable")  # equal distances in row order
    radius = float(np.median(np.take_along_axis(d, order[:, 9:10], axis=1)))
    datasets.write_bin(tmp_path / "base.u8bin", base)
    datasets.write_bin(tmp_path / "q.fbin", queries)

    near = groundtruth.part_index(base[:36_000], 10, len(queries))
    stats = {}
    ids, dists = near.search_exact_batch(queries, k=10, _stats=stats)
    assert stats["walked"] > 0
    np.testing.assert_array_equal(ids, np.argsort(d[:, :36_000], axis=1, kind="stable")[:, :10])

    datasets.write_groundtruth(tmp_path / "want-k.bin", order[:, :10].astype(np.int32),
                               np.take_along_axis(d, order[:, :10], axis=1))
    inside = [o[d[q, o] <= radius] for q, o in enumerate(order)]
    lims = np.concatenate([[0], np.cumsum([len(o) for o in inside])])
    datasets.write_range_results(tmp_path / "want-radius.bin", lims, np.concatenate(inside).astype(np.int32),
                                 np.concatenate([d[q, o] for q, o in enumerate(inside)]))
    for what, value in (("k", 10), ("radius", radius)):
        code, _, err = run(capsys, "groundtruth", "--base", tmp_path / "base.u8bin", "--queries",
                           tmp_path / "q.fbin", "--out", tmp_path / f"{what}.bin", f"--{what}", value,
                           "--part-rows", 36_000, "--block-queries", len(queries), "--quiet")
        assert code == 0, err
        assert (tmp_path / f"{what}.bin").read_bytes() == (tmp_path / f"want-{what}.bin").read_bytes()


def test_float_and_vecs_bases_stream_as_bytes(tmp_path, capsys, data):
    base, queries = data
    datasets.write_bin(tmp_path / "q.fbin", queries)
    paths = write_split(tmp_path, base, [300, 300], ".fbin") + write_split(tmp_path, base, [N], ".bvecs")
    for i, path in enumerate((paths[:2], paths[2:])):
        code, _, err = run(capsys, "groundtruth", "--base", *path, "--queries", tmp_path / "q.fbin", "--out",
                           tmp_path / f"gt{i}.bin", "--k", 5, "--part-rows", 64, "--quiet")
        assert code == 0, err
    want = one_index_file(tmp_path / "want.bin", base, queries, k=5)
    assert (tmp_path / "gt0.bin").read_bytes() == want == (tmp_path / "gt1.bin").read_bytes()


def test_sift_a_in_two_files_is_its_published_ground_truth(tmp_path, capsys, sift_a):
    base, queries, gt = sift_a
    nq = 50
    datasets.write_bin(tmp_path / "q.u8bin", queries[:nq])
    files = write_split(tmp_path, base, [70_001, len(base) - 70_001])
    code, _, err = run(capsys, "groundtruth", "--base", *files, "--queries", tmp_path / "q.u8bin",
                       "--out", tmp_path / "gt.bin", "--k", 100, "--part-rows", 30_000, "--quiet")
    assert code == 0, err
    want = one_index_file(tmp_path / "want.bin", base, queries[:nq].astype(np.float32), k=100)
    assert (tmp_path / "gt.bin").read_bytes() == want
    np.testing.assert_array_equal(datasets.read_groundtruth(tmp_path / "gt.bin")[0], gt[:nq])


# --------------------------------------------------------------------------- resume


class Killed(KeyboardInterrupt):
    """A run cut short where the hook says, as Ctrl-C would."""


def kill_at(monkeypatch, stage, block=None, part=None):
    events = []

    def reached(s, b, p=None):
        events.append((s, b, p))
        if (s, b, p) == (stage, block, part):
            raise Killed

    monkeypatch.setattr(groundtruth, "_reached", reached)
    return events


BLOCKS = 4  # 20 queries in blocks of 6: 6, 6, 6, 2
KILLS = [
    ("before the first block", ("started", None, None)),
    ("mid-block", ("part", 1, 5)),
    ("after a block", ("block", 1, None)),
    ("after the last block", ("block", BLOCKS - 1, None)),
    ("after the file is written", ("assembled", None, None)),
]


@pytest.mark.parametrize("what, value", [("k", 10), ("radius", 250.0)])
@pytest.mark.parametrize("kill", [k[1] for k in KILLS], ids=[k[0] for k in KILLS])
def test_a_killed_run_resumes_to_the_same_bytes(tmp_path, capsys, monkeypatch, data, files, kill, what, value):
    base, queries = data
    out = tmp_path / "gt.bin"
    argv = ["groundtruth", "--base", files[0], "--queries", files[1], "--out", out, f"--{what}", value,
            "--part-rows", PART, "--block-queries", 6, "--quiet"]
    kill_at(monkeypatch, *kill)
    code, _, err = run(capsys, *argv)
    assert code == 130, err
    assert out.exists() == (kill[0] == "assembled")  # the file is never there unfinished
    assert (tmp_path / "gt.bin.partial" / "manifest.json").exists()

    code, _, err = run(capsys, *argv)  # a state without --resume is refused, and kept
    assert code == 1 and "add --resume to finish it" in err and err.count("\n") == 1
    assert (tmp_path / "gt.bin.partial" / "manifest.json").exists()

    events = kill_at(monkeypatch, None)
    code, _, err = run(capsys, *argv, "--resume")
    assert code == 0, err
    assert out.read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, **{what: value})
    assert not (tmp_path / "gt.bin.partial").exists()
    finished = kill[1] + 1 if kill[0] == "block" else BLOCKS if kill[0] == "assembled" else kill[1] or 0
    assert [b for s, b, _ in events if s == "block"] == list(range(finished, BLOCKS))  # none done twice


NOTHING_TO_RESUME = "tavrin-l2: nothing to resume; starting (no unfinished run in {out}.partial)\n"


def test_resume_without_a_state_starts_afresh_and_says_so(tmp_path, capsys, data, files):
    base, queries = data
    out = tmp_path / "gt.bin"
    code, _, err = run(capsys, "groundtruth", "--base", *files[:1], "--queries", files[1], "--out",
                       out, "--k", 3, "--resume", "--quiet")
    assert code == 0, err
    assert err == NOTHING_TO_RESUME.format(out=out)  # said even with --quiet: it is not what was asked
    assert out.read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, k=3)


def test_resume_after_a_finished_run_of_another_k_says_it_starts_over(tmp_path, capsys, data, files):
    """A finished run leaves no state: --resume with another --k cannot continue it, and says so
    rather than pass the new run off as the old one finished."""
    base, queries = data
    out = tmp_path / "gt.bin"
    argv = ["groundtruth", "--base", files[0], "--queries", files[1], "--out", out]
    code, _, err = run(capsys, *argv, "--k", 10)
    assert code == 0 and err == ""  # no --resume: nothing to say
    code, stdout, err = run(capsys, *argv, "--k", 4, "--resume")
    assert code == 0 and err == NOTHING_TO_RESUME.format(out=out)
    assert f"wrote {out}: 20 queries x 4 neighbours" in stdout
    assert out.read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, k=4)


def flip_byte(path, offset):
    raw = bytearray(path.read_bytes())
    raw[offset] ^= 1
    path.write_bytes(bytes(raw))


def grow(path):
    base = datasets.read_bin(path)
    datasets.write_bin(path, np.vstack([base, base[:1]]))


def changes(tmp_path, files):
    base, q = files
    other = tmp_path / "other.u8bin"
    datasets.write_bin(other, datasets.read_bin(base)[:10])
    return {
        # name: (change to the files, the resumed run's options, what the refusal names)
        "base rewritten in place": (lambda: flip_byte(base, 8 + 5), [],
                                    f"base file {base} changed since the run began"),
        "base grown": (lambda: grow(base), [], f"base file {base} is 7,220 bytes, it was 7,208"),
        "query file changed": (lambda: flip_byte(q, os.path.getsize(q) // 2), [],
                               f"query file {q} changed since the run began"),
        "another k": (None, ["--k", "11"], "it computes k = 10, this run k = 11"),
        "a radius instead": (None, ["--radius", "5"], "it computes k = 10, this run radius 5"),
        "other blocks": (None, ["--block-queries", "7"], "it used blocks of 6 queries, this run 7"),
        "another file list": (None, ["--base", base, other], "the base files differ"),
    }


@pytest.mark.parametrize("case", ["base rewritten in place", "base grown", "query file changed", "another k",
                                  "a radius instead", "other blocks", "another file list"])
def test_a_resume_of_other_inputs_is_refused(tmp_path, capsys, monkeypatch, files, case):
    change, options, message = changes(tmp_path, files)[case]
    out = tmp_path / "gt.bin"
    argv = {"--base": [files[0]], "--queries": [files[1]], "--out": [out], "--k": ["10"], "--part-rows": [PART],
            "--block-queries": ["6"]}
    kill_at(monkeypatch, "block", 0)
    assert run(capsys, "groundtruth", *[a for o, v in argv.items() for a in (o, *v)], "--quiet")[0] == 130
    if change is not None:
        change()
    for option, *value in [options] if options else []:
        argv[option] = value
        if option == "--radius":
            del argv["--k"]
    code, stdout, err = run(capsys, "groundtruth", *[a for o, v in argv.items() for a in (o, *v)], "--resume")
    assert code == 1 and stdout == ""
    assert err.startswith(f"tavrin-l2: error: cannot resume the run in {out}.partial: ") and err.count("\n") == 1
    assert message in err, err
    assert not out.exists() and (tmp_path / "gt.bin.partial" / "block-000000.bin").exists()


# --------------------------------------------------------------------------- bad input


def cut_short(path):
    path.write_bytes(path.read_bytes()[:-5])


MIDWAY = [
    # name, what happens to the files once the first block is saved, what the error says
    ("a base file cut short", lambda base, state: cut_short(base), "cannot read base file {base}: header says"),
    ("a base file removed", lambda base, state: base.unlink(),
     "cannot read base file {base}: No such file or directory"),
    ("a saved block damaged", lambda base, state: cut_short(state / "block-000000.bin"),
     "the saved block {state}/block-000000.bin is damaged (truncated ground truth"),
]


@pytest.mark.parametrize("harm, message", [c[1:] for c in MIDWAY], ids=[c[0] for c in MIDWAY])
def test_files_harmed_during_a_run_end_it_in_one_line(tmp_path, capsys, monkeypatch, files, harm, message):
    """Between blocks nothing is checked again; a part that cannot be read still ends
    the run with a message, never a traceback, and never with a file at --out."""
    out, state = tmp_path / "gt.bin", tmp_path / "gt.bin.partial"

    def reached(stage, block, part=None):
        if (stage, block) == ("block", 0):
            harm(files[0], state)

    monkeypatch.setattr(groundtruth, "_reached", reached)
    code, stdout, err = run(capsys, "groundtruth", "--base", files[0], "--queries", files[1], "--out", out,
                            "--k", 10, "--part-rows", PART, "--block-queries", 6)
    assert code == 1 and stdout == ""
    assert err.startswith("tavrin-l2: error: " + message.format(base=files[0], state=state)), err
    assert err.count("\n") == 1 and not out.exists()



def bad_inputs(tmp_path, files):
    base, q = files
    wide = tmp_path / "wide.u8bin"
    datasets.write_bin(wide, np.zeros((5, DIM + 1), np.uint8))
    floats = tmp_path / "floats.fbin"
    datasets.write_bin(floats, np.zeros((5, DIM), np.float32))
    cut = tmp_path / "cut.u8bin"
    cut.write_bytes(base.read_bytes()[:-1])
    wide_q = tmp_path / "wide.fbin"
    datasets.write_bin(wide_q, np.zeros((3, DIM + 1), np.float32))
    return {
        "files of other dims": ([base, wide], q, [], f"base file {wide} has dimension {DIM + 1}, but {base} has "
                                f"{DIM}"),
        "files of other dtypes": ([base, floats], q, [], f"base file {floats} holds float32 values, but {base} "
                                  "holds uint8"),
        "a truncated file": ([base, cut], q, [], f"cannot read base file {cut}: header says {N} rows"),
        "queries of another dim": ([base], wide_q, [], f"query file {wide_q} has dimension {DIM + 1}, but the "
                                   f"base vectors have {DIM}"),
        "k above the rows of all files": ([base, base], q, ["--k", 2 * N + 1],
                                          f"k = {2 * N + 1} exceeds the {2 * N} base vectors"),
        "an output that is a folder": ([base], q, ["--out", tmp_path],
                                       f"cannot write ground-truth file {tmp_path}: it is a folder"),
    }


@pytest.mark.parametrize("case", ["files of other dims", "files of other dtypes", "a truncated file",
                                  "queries of another dim", "k above the rows of all files",
                                  "an output that is a folder"])
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, capsys, files, case):
    bases, q, options, message = bad_inputs(tmp_path, files)[case]
    out = tmp_path / "gt.bin"
    code, stdout, err = run(capsys, "groundtruth", "--base", *bases, "--queries", q, "--out", out, *options)
    assert code == 1 and stdout == ""
    assert err.startswith(f"tavrin-l2: error: {message}") and err.count("\n") == 1, err
    assert not out.exists() and not list(tmp_path.glob("*.partial"))


def full_disk_at(monkeypatch, nth):
    """The flush of the nth file written, and of every one after it, fails as on a full disk."""
    calls = {"n": 0}
    real = os.fsync

    def fsync(fd):
        if not stat.S_ISREG(os.fstat(fd).st_mode):  # a folder's, after a rename
            return real(fd)
        calls["n"] += 1
        if calls["n"] >= nth:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(fd)

    monkeypatch.setattr(os, "fsync", fsync)


# fsync calls of a run of 20 queries in blocks of 6: the manifest, four blocks, the file.
DISK_FULL = [("the manifest", 1, False), ("the second block", 3, True), ("the file itself", 6, True)]


@pytest.mark.parametrize("nth, state_kept", [c[1:] for c in DISK_FULL], ids=[c[0] for c in DISK_FULL])
@pytest.mark.parametrize("what, value", [("k", 10), ("radius", 250.0)])
def test_a_full_disk_keeps_the_old_file_and_the_finished_blocks(tmp_path, capsys, monkeypatch, data, files,
                                                                 nth, state_kept, what, value):
    base, queries = data
    out = tmp_path / "gt.bin"
    out.write_bytes(b"the previous file")
    argv = ["groundtruth", "--base", files[0], "--queries", files[1], "--out", out, f"--{what}", value,
            "--part-rows", PART, "--block-queries", 6]
    with monkeypatch.context() as m:
        full_disk_at(m, nth)
        code, stdout, err = run(capsys, *argv)
    assert code == 1 and stdout == ""
    assert "No space left on device" in err and err.count("\n") == 1, err
    assert out.read_bytes() == b"the previous file"
    assert (tmp_path / "gt.bin.partial" / "manifest.json").exists() == state_kept
    assert not [p for p in tmp_path.rglob("*.tmp")]  # no half-written file anywhere
    code, _, err = run(capsys, *argv, "--resume", "--quiet")
    assert code == 0, err
    assert out.read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, **{what: value})


# --------------------------------------------------------------------------- on a cluster


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed", reason="Dask is not installed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local, distributed.Client(local) as client:
        yield client


@pytest.fixture
def client(cluster):
    cluster.wait_for_workers(2, timeout=180)  # a test may have killed one
    return cluster


@pytest.mark.parametrize("what, value", [("k", 10), ("radius", 250.0)])
def test_a_cluster_writes_the_one_index_file(tmp_path, capsys, monkeypatch, client, data, what, value):
    base, queries = data
    datasets.write_bin(tmp_path / "q.fbin", queries)
    monkeypatch.chdir(tmp_path)  # relative paths: the workers get them absolute
    code, _, err = run(capsys, "groundtruth", "--base", *[p.name for p in write_split(tmp_path, base, [250, 350])],
                       "--queries", "q.fbin", "--out", "gt.bin", f"--{what}", value, "--part-rows", PART,
                       "--block-queries", 8, "--scheduler", client.scheduler_info()["address"], "--quiet")
    assert code == 0, err
    assert (tmp_path / "gt.bin").read_bytes() == one_index_file(tmp_path / "want.bin", base, queries,
                                                                **{what: value})


def runs_per_task(client) -> dict[str, int]:
    def count(dask_scheduler):
        runs = {}
        for key, _, finish, *_ in dask_scheduler.transition_log:
            if str(key).startswith("part_answer") and finish == "processing":
                runs[str(key)] = runs.get(str(key), 0) + 1
        return runs

    return client.run_on_scheduler(count)


def test_a_lost_worker_changes_no_byte(tmp_path, capsys, monkeypatch, client, data, files):
    base, queries = data
    killed = []

    def reached(stage, block, part=None):
        if stage == "part" and not killed:  # answers are coming: the others are queued or running
            victim = sorted(client.scheduler_info()["workers"])[0]
            pid = client.run(os.getpid, workers=[victim])[victim]
            os.kill(pid, signal.SIGKILL)
            killed.append(victim)
            time.sleep(0.5)

    monkeypatch.setattr(groundtruth, "_reached", reached)
    code, _, err = run(capsys, "groundtruth", "--base", files[0], "--queries", files[1], "--out", tmp_path / "gt.bin",
                       "--k", 10, "--part-rows", 10, "--scheduler", client.scheduler_info()["address"], "--quiet")
    assert code == 0, err
    assert killed and max(runs_per_task(client).values()) > 1  # some answers were lost and run again
    assert (tmp_path / "gt.bin").read_bytes() == one_index_file(tmp_path / "want.bin", base, queries, k=10)


def test_no_scheduler_is_one_line(tmp_path, capsys, monkeypatch, files):
    pytest.importorskip("distributed", reason="Dask is not installed")
    monkeypatch.setattr(groundtruth, "SCHEDULER_SECONDS", 1.0)
    code, _, err = run(capsys, "groundtruth", "--base", files[0], "--queries", files[1], "--out", tmp_path / "gt",
                       "--scheduler", "tcp://127.0.0.1:1", "--quiet")
    assert code == 1 and err.startswith("tavrin-l2: error: cannot reach the Dask scheduler at tcp://127.0.0.1:1")
    assert err.count("\n") == 1


def test_a_scheduler_without_dask_says_how_to_get_it(tmp_path, capsys, monkeypatch, files):
    monkeypatch.setitem(sys.modules, "distributed", None)  # as if not installed
    code, _, err = run(capsys, "groundtruth", "--base", files[0], "--queries", files[1], "--out", tmp_path / "gt",
                       "--scheduler", "tcp://127.0.0.1:1", "--quiet")
    assert code == 1
    assert err == "tavrin-l2: error: --scheduler needs Dask's distributed scheduler: pip install 'tavrin-l2[dask]'\n"
    assert not (tmp_path / "gt").exists()
