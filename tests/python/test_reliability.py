"""Lifetime, leaks, failed builds, threads and team sizes.

The index borrows the caller's database and keeps its owner alive; these tests drop
every other reference, rebuild, fail builds on purpose and search from several
threads, and check that the answers stay those of a fresh single-threaded index.
Under the sanitizer build (make sanitize) a read of freed memory ends the run, so
the lifetime tests there prove more than their assertions say.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import bounded_and_exact_ids, clustered, make_config

DIM = 16


def sanitizer_loaded() -> bool:
    try:
        ctypes.CDLL(None).__asan_init  # noqa: B018 - the lookup is the test
    except AttributeError:
        return False
    return True


UNDER_ASAN = sanitizer_loaded()
# AddressSanitizer keeps freed blocks in quarantine and its allocator does not report
# to glibc, so process memory says nothing about leaks there.
needs_plain_allocator = pytest.mark.skipif(UNDER_ASAN, reason="sanitizer allocator holds freed memory")


def clustered_db(seed: int, n: int, dim: int = DIM) -> np.ndarray:
    return clustered(seed, n, dim, centres=10, spread=8)


def probes(seed: int, count: int, dim: int = DIM) -> np.ndarray:
    return np.random.default_rng(seed).normal(128, 60, size=(count, dim)).astype(np.float32)


def ids_of_fresh_index(cfg, db, queries) -> list:
    index = t.TavrinL2(cfg)
    index.build_numpy(np.ascontiguousarray(db))
    return bounded_and_exact_ids(index, queries)


# --- memory stays flat ---------------------------------------------------------------


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use() -> int:
    """Bytes handed out by malloc (operator new lands here), mapped blocks included."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_growth(step, warm_up: int, rounds: int) -> tuple[int, int]:
    """Heap and RSS growth over `rounds` calls of step(i), measured after a warm-up."""
    for i in range(warm_up):
        step(i)
    gc.collect()
    heap0, rss0 = heap_in_use(), rss()
    for i in range(warm_up, warm_up + rounds):
        step(i)
    gc.collect()
    return heap_in_use() - heap0, rss() - rss0


@needs_plain_allocator
def test_rebuilding_one_index_a_thousand_times_keeps_memory_flat():
    cfg = make_config(dim=DIM, stage1_dim=16, k=5, k1_min=30)
    large, small = clustered_db(1, 900), clustered_db(2, 250)
    large_bytes = large.tobytes()
    index = t.TavrinL2(cfg)
    queries = probes(3, 2)

    def step(i):
        # Alternate sizes and both intake paths; every build replaces five arrays.
        if i % 2:
            index.build(large_bytes, len(large), DIM)
        else:
            index.build_numpy(small)
        index.search(queries[i % 2])

    heap, resident = memory_growth(step, warm_up=100, rounds=1000)
    # One leaked array of the large build alone would be 3.6 KB, a thousand of them 3.6 MB.
    assert heap < 64 * 1024
    assert resident < 4 * 1024 * 1024
    assert bounded_and_exact_ids(index, queries) == ids_of_fresh_index(cfg, large, queries)


@needs_plain_allocator
def test_creating_and_dropping_ten_thousand_indexes_keeps_memory_flat():
    cfg = make_config(dim=8, stage1_dim=8, k=3, k1_min=10)
    db = clustered_db(4, 64, dim=8)
    query = probes(5, 1, dim=8)[0]
    expected = ids_of_fresh_index(cfg, db, [query])

    def step(i):
        index = t.TavrinL2(cfg)
        if i % 2:
            index.build_numpy(db)
        else:
            index.build(db.tobytes(), len(db), 8)  # the bytes die with the index
        assert bounded_and_exact_ids(index, [query]) == expected

    heap, resident = memory_growth(step, warm_up=1000, rounds=9000)
    assert heap < 64 * 1024
    assert resident < 4 * 1024 * 1024


# --- the database outlives nothing it should not -------------------------------------


def churn(size: int) -> list:
    """Fresh allocations of the freed size, filled with 0xff, so stale reads differ."""
    return [bytes([255]) * size for _ in range(16)] + [np.full(size, 255, np.uint8) for _ in range(16)]


@pytest.mark.parametrize(
    "hand_over",
    [
        pytest.param(lambda index, db: index.build(db.tobytes(), len(db), DIM), id="bytes"),
        pytest.param(lambda index, db: index.build_numpy(db.copy()), id="own-array"),
        pytest.param(lambda index, db: index.build_numpy(db.astype(np.float64)), id="converted"),
        pytest.param(lambda index, db: index.build_numpy(np.asfortranarray(db)), id="fortran"),
        pytest.param(lambda index, db: index.build_numpy(db.tolist()), id="list"),
    ],
)
def test_database_whose_only_owner_is_the_index_stays_readable(hand_over):
    cfg = make_config(dim=DIM, k=6, k1_min=60)
    db, queries = clustered_db(6, 500), probes(7, 6)
    index = t.TavrinL2(cfg)
    hand_over(index, db)
    gc.collect()
    junk = churn(db.nbytes)
    assert bounded_and_exact_ids(index, queries) == ids_of_fresh_index(cfg, db, queries)
    del junk


def test_rebuild_and_destruction_release_the_database():
    cfg = make_config(dim=DIM, k=4, k1_min=40)
    first, second = clustered_db(8, 300), clustered_db(9, 200)
    first_alive, second_alive = weakref.ref(first), weakref.ref(second)
    queries = probes(10, 4)
    expected = ids_of_fresh_index(cfg, second, queries)

    index = t.TavrinL2(cfg)
    index.build_numpy(first)
    del first
    gc.collect()
    assert first_alive() is not None  # held by the index
    index.build_numpy(second)
    del second
    gc.collect()
    assert first_alive() is None  # released by the rebuild
    junk = churn(300 * DIM)
    assert bounded_and_exact_ids(index, queries) == expected
    del junk

    result = index.search(queries[0])
    del index
    gc.collect()
    assert second_alive() is None  # released with the index
    assert result.indices == expected[0][0]  # results own their storage


class SearchingOnRelease(bytes):
    """A database owner whose finaliser searches the index that held it."""

    index: t.TavrinL2
    query: np.ndarray
    seen: list

    def __del__(self):
        self.seen.append(self.index.search(self.query).indices)


def test_owner_released_by_a_rebuild_can_search_the_index_in_its_finaliser():
    cfg = make_config(dim=DIM, k=5, k1_min=50)
    old, new = clustered_db(11, 400), clustered_db(12, 300)
    query = probes(13, 1)[0]
    seen: list = []
    owner = SearchingOnRelease(old.tobytes())
    index = t.TavrinL2(cfg)
    owner.index, owner.query, owner.seen = index, query, seen
    index.build(owner, len(old), DIM)
    del owner
    gc.collect()
    assert seen == []

    index.build_numpy(new)
    # The finaliser ran after the core moved to the new database.
    assert seen == [ids_of_fresh_index(cfg, new, [query])[0][0]]


# --- failed builds -------------------------------------------------------------------


def test_build_that_runs_out_of_memory_leaves_an_unbuilt_rebuildable_index():
    # 2**31 - 1 one-byte rows pass the intake check (the bytes are zero pages never
    # touched), but 64 codes per row need more memory than the machine has.
    n = 2**31 - 1
    if n * 64 > os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"):
        huge = bytes(n)
    else:
        pytest.skip("this machine could hold the codes")
    cfg = make_config(dim=1, stage1_dim=64, k=3, k1_min=8)
    db, queries = clustered_db(14, 100, dim=1), probes(15, 3, dim=1)
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    before = bounded_and_exact_ids(index, queries)

    with pytest.raises(MemoryError):
        index.build(huge, n, 1)
    del huge
    assert index.built() is False
    assert index.num_vectors() == n
    for q in queries:
        for result in (index.search(q), index.search_exact(q)):
            assert (result.indices, result.k1, result.k3, result.bound_pairs) == ([], 0, 0, 0)

    index.build_numpy(db)
    assert index.built() is True
    assert bounded_and_exact_ids(index, queries) == before == ids_of_fresh_index(cfg, db, queries)


def test_build_with_negative_row_count_leaves_an_unbuilt_rebuildable_index():
    # A negative n passes the size check only with a negative dim (positive product).
    index = t.TavrinL2(make_config(dim=-1, stage1_dim=0))
    with pytest.raises(MemoryError):
        index.build(b"x", -1, -1)
    assert (index.built(), index.num_vectors()) == (False, -1)
    index.build(b"", 0, -1)
    assert (index.built(), index.num_vectors()) == (True, 0)


# --- threads -------------------------------------------------------------------------


@pytest.fixture
def fast_switching():
    """Hands the interpreter lock over as often as possible while a test runs."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_threads(targets) -> None:
    errors: list[BaseException] = []
    start = threading.Barrier(len(targets))

    def wrap(target):
        def body():
            try:
                start.wait()
                target()
            except BaseException as err:  # noqa: BLE001 - reported in the main thread
                errors.append(err)
        return body

    threads = [threading.Thread(target=wrap(target)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def test_threads_searching_one_index_get_the_single_threaded_answers(fast_switching):
    cfg = make_config(dim=DIM, k=8, k1_min=80)
    db, queries = clustered_db(16, 1500), probes(17, 24)
    index = t.TavrinL2(cfg)
    index.build_numpy(db)
    expected = bounded_and_exact_ids(index, queries)
    expected_batch = [index.search_batch(queries)[0], index.search_exact_batch(queries)[0]]

    def searcher(offset):
        def body():
            for round_ in range(4):
                order = np.roll(np.arange(len(queries)), offset + round_)
                for i in order:
                    assert bounded_and_exact_ids(index, [queries[i]]) == [expected[i]]
                ids = index.search_batch(queries)[0]
                exact_ids = index.search_exact_batch(queries)[0]
                assert np.array_equal(ids, expected_batch[0])
                assert np.array_equal(exact_ids, expected_batch[1])
        return body

    run_threads([searcher(offset) for offset in range(6)])


def test_threads_building_and_searching_their_own_indexes(fast_switching):
    setups = [(make_config(dim=DIM, seed=s, k=5, k1_min=20 + s, postfilter=s % 2 == 0),
               clustered_db(100 + s, 200 + 50 * s), probes(200 + s, 6)) for s in range(5)]
    expected = [ids_of_fresh_index(cfg, db, queries) for cfg, db, queries in setups]
    shared_cfg, shared_db, shared_queries = setups[0]
    shared = t.TavrinL2(shared_cfg)
    shared.build_numpy(shared_db)

    def builder(s):
        cfg, db, queries = setups[s]

        def body():
            index = t.TavrinL2(cfg)
            for round_ in range(5):
                # Rebuild from a new owner each round; the previous one is released.
                if round_ % 2:
                    index.build(db.tobytes(), len(db), DIM)
                else:
                    index.build_numpy(db.copy())
                assert bounded_and_exact_ids(index, queries) == expected[s]
                assert bounded_and_exact_ids(shared, shared_queries) == expected[0]
        return body

    run_threads([builder(s) for s in range(len(setups))])


# --- team sizes and a busy machine -----------------------------------------------------

# Prints every answer of both searches (single and batch) for a fixed database and
# queries, over configurations that take the heap and the full-sort paths of the
# exact search and both kinds of ranking of the bounded one.
PROBE = r"""
import json
import numpy as np
import _tavrin_l2 as t


def collect():
    rng = np.random.default_rng(2024)
    centres = rng.integers(0, 256, size=(20, 48))
    db = np.clip(centres[rng.integers(0, 20, size=6000)] + rng.integers(-12, 13, size=(6000, 48)),
                 0, 255).astype(np.uint8)
    queries = np.vstack([rng.normal(128, 70, size=(12, 48)), db[:4] + 0.5]).astype(np.float32)
    out = []
    for fields in (dict(k=10), dict(k=10, postfilter=False), dict(k=1500, k1_fraction=0.5),
                   dict(k=50, stage1_dim=8, k1_min=0, k1_fraction=0.01)):
        cfg = t.Config()
        cfg.dim = 48
        for name, value in fields.items():
            setattr(cfg, name, value)
        index = t.TavrinL2(cfg)
        index.build_numpy(db)
        for q in queries:
            r, e = index.search(q), index.search_exact(q)
            out.append([r.indices, r.k1, r.k3, r.bound_pairs, e.indices, e.k3, e.bound_pairs])
        ids, dists = index.search_batch(queries)
        exact_ids, exact_dists = index.search_exact_batch(queries)
        out.append([ids.tolist(), dists.tolist(), exact_ids.tolist(), exact_dists.tolist()])
    return out


if __name__ == "__main__":
    print(json.dumps(collect()))
"""


def probe_answers(threads: int) -> list:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_DYNAMIC="false")
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


@pytest.fixture
def busy_core():
    """A process spinning on one core for as long as the test runs."""
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    yield
    spinner.kill()
    spinner.wait()


def in_process_answers() -> list:
    namespace: dict = {"__name__": "probe"}
    exec(PROBE, namespace)  # noqa: S102 - the same probe, in this process's team
    return namespace["collect"]()


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_answers_do_not_depend_on_the_team_size(threads):
    assert probe_answers(threads) == in_process_answers()


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_answers_do_not_depend_on_a_busy_machine(threads, busy_core):
    assert probe_answers(threads) == in_process_answers()


@pytest.mark.skipif(os.environ.get("TAVRIN_L2_EXPECT_SANITIZER") != "1",
                    reason="only the sanitizer pass asks for it")
def test_sanitizer_runtime_is_really_loaded():
    # Without this the sanitizer pass could silently run against a plain build.
    assert UNDER_ASAN
    module = sys.modules["_tavrin_l2"].__file__
    with open("/proc/self/maps") as maps:
        mapped = maps.read()
    assert "libasan" in mapped and "libubsan" in mapped, module
