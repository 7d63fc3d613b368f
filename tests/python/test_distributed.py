"""Sharded search: every layout answers, bit for bit, as one index over the whole database.

The cluster tests run on LocalCluster(n_workers=2, threads_per_worker=1, processes=True)
and skip when Dask is not installed; the rest drive the shards in this process.
"""

from __future__ import annotations

import functools
import itertools
import logging
import os
import pickle
import signal
import subprocess
import sys
import time
import warnings
from collections import Counter
from typing import NamedTuple

import numpy as np
import pytest

import _tavrin_l2 as t
from _support import make_config
from tavrin_l2 import datasets
from tavrin_l2._sharding import (
    certify,
    coordinator,
    intake,
    merge,
    messages,
    placement,
    shard,
    sources,
)

DIM = 16
BASE = {"dim": DIM, "stage1_dim": 4, "k": 10, "k1_fraction": 0.03, "k1_min": 50}


def base_config(**fields) -> t.Config:
    return make_config(**{**BASE, **fields})


def clustered_in_row_order(n: int, dim: int, seed: int) -> np.ndarray:
    """Rows of six clusters, each cluster's rows together, as files often come."""
    rng = np.random.default_rng(seed)
    centres = rng.integers(0, 200, size=(6, dim))
    labels = np.sort(rng.integers(0, 6, size=n))
    return (centres[labels] + rng.integers(0, 56, size=(n, dim))).astype(np.uint8)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Two databases as .u8bin files, and queries with ties and odd values."""
    folder = tmp_path_factory.mktemp("shards")
    small = clustered_in_row_order(3000, DIM, 1)
    # Twins across shard boundaries: equal bounds and distances that only the
    # smaller global row may win.
    small[1500] = small[1499]
    small[50] = small[49]
    small[2960] = small[40]
    large = clustered_in_row_order(130_000, 8, 2)
    out = {}
    for name, db in (("small", small), ("large", large)):
        path = folder / f"{name}.u8bin"
        datasets.write_bin(path, db)
        rng = np.random.default_rng(3)
        near = db[rng.integers(0, len(db), 8)].astype(np.float32)
        near += rng.normal(0, 3, near.shape).astype(np.float32)
        odd = np.vstack([db[[1499, 49, 40]].astype(np.float32), near[:2]])
        odd[3, 0] = np.nan  # every bound and distance NaN: rows order by index
        odd[4, 1] = np.inf
        out[name] = (db, str(path), np.vstack([near, odd]))
    return out


def assert_same(got, want):
    ids, values = got
    want_ids, want_values = want
    assert ids.dtype == np.int64 and ids.shape == want_ids.shape
    np.testing.assert_array_equal(ids, want_ids)
    np.testing.assert_array_equal(values.view(np.uint32), want_values.view(np.uint32))


def whole_index(db, **fields) -> t.TavrinL2:
    index = t.TavrinL2(base_config(**fields))
    index.build_numpy(db)
    return index


# --------------------------------------------------------------------------- in process


class InMemoryRows:
    def __init__(self, rows):
        self.rows = rows

    def open(self):
        return self.rows

    def describe(self):
        return f"{len(self.rows)} rows in memory"


class LocalShards(coordinator.ShardedSearch):
    """The coordinator's protocols with every shard in this process; ``answered`` holds
    every (call, shard, answer) since it was last cleared."""

    def __init__(self, db, sizes, protocol=messages.PROTOCOLS[0], **fields):
        cfg = base_config(**fields)
        self._config = cfg
        self._n = len(db)
        self._steps = shard.quantisation_steps(cfg, db)
        self.protocol = protocol
        bounds = np.cumsum([0, *sizes])
        self.shards = [
            shard.Shard(shard.ShardRecipe(i, int(a), int(b), InMemoryRows(db[a:b]), cfg,
                                          self._steps.tobytes()))
            for i, (a, b) in enumerate(itertools.pairwise(bounds))
        ]
        self.answered = []

    def _ranges(self):
        return [(sh.recipe.start, sh.recipe.stop) for sh in self.shards]

    def _call(self, method, args, deadline):
        answers = [getattr(self.shards[s], method)(*a) for s, a in args.items()]
        self.answered += [(method, s, a) for s, a in zip(args, answers, strict=True)]
        return answers

    def _run(self, protocol, *args):
        return protocol(*args, None)


class WithoutWalk:
    """A shard's index whose searches re-rank every candidate (the early stop switched
    off for each call): the same answers, without the walk's count points."""

    SEARCHES = ("answers_batch", "search_batch", "search_exact_batch", "search_range_batch")

    def __init__(self, index):
        self._index = index

    def __getattr__(self, name):
        method = getattr(self._index, name)
        return functools.partial(method, _walk=False) if name in self.SEARCHES else method


class ProportionalK1(LocalShards):
    """Wrong on purpose: each shard keeps a share of k1 in proportion to its rows."""

    def __init__(self, db, sizes, **fields):
        super().__init__(db, sizes, protocol="two-round", **fields)

    def _two_rounds(self, q, shares, k1, m, k, deadline):
        firsts = [sh.stage_one(q, -(-k1 * len(sh._rows) // self._n)) for sh in self.shards]
        counts = [np.full(len(q), b.shape[1], np.int32) for _, b in firsts]
        return merge.merge_nearest(
            [sh.stage_two(tok, c, m) for sh, (tok, _), c in zip(self.shards, firsts, counts,
                                                                  strict=True)], m, k)


class DistanceOnlyMerge(LocalShards):
    """Wrong on purpose: merges by distance alone, shards in the order they answered."""

    def _nearest(self, q, shares, m, k, deadline):
        parts = [sh.exact(q, m) for sh in reversed(self.shards)]
        ids = np.concatenate([p[0] for p in parts], axis=1)
        dists = np.concatenate([p[1] for p in parts], axis=1)
        order = np.argsort(np.where(ids >= 0, dists, np.inf), axis=1, kind="stable")[:, :k]
        return np.take_along_axis(ids, order, 1), np.take_along_axis(dists, order, 1)


class UncertifiedAnswers(LocalShards):
    """Wrong on purpose: takes the shards' answers without checking that they lie among
    the whole database's k1 candidates."""

    def _answers(self, q, shares, k1, m, k, deadline):
        answers = self._call(messages.Call.ANSWERS, {s: (q, k1, m, a) for s, a in shares.items()},
                             deadline)
        return certify.certified_nearest(answers, k1, m, k)[:2]


class FloorlessAnswers(LocalShards):
    """Wrong on purpose: asks each shard for its share of k1 only, and takes the answers
    without the floors' proof that the shares held every shard's candidates."""

    def _answers(self, q, shares, k1, m, k, deadline):
        ranges = self._ranges()
        asked = {s: max(m, -(-k1 * (ranges[s][1] - ranges[s][0]) // self._n)) for s in shares}
        answers = self._call(messages.Call.ANSWERS,
                             {s: (q, asked[s], m, a) for s, a in shares.items()}, deadline)
        return certify.certified_nearest(answers, k1, m, k)[:2]


class K1OfEveryRow(LocalShards):
    """Wrong on purpose: k1 from every row of the database, not from the allowed ones."""

    def _shares(self, allowed):
        return self._n, super()._shares(allowed)[1]


A_THIRD = np.random.default_rng(7).random(3000) < 1 / 3


@pytest.mark.parametrize(
    "wrong, search, sizes, allowed",
    [(ProportionalK1, "search_batch", [1500, 1500], None),
     (DistanceOnlyMerge, "search_exact_batch", [1500, 1500], None),
     (K1OfEveryRow, "search_batch", [1500, 1500], A_THIRD),
     (UncertifiedAnswers, "search_batch", [700, 800, 1500], None),
     (FloorlessAnswers, "search_batch", [1500, 1500], None)],
    ids=["proportional-k1", "distance-only-merge", "k1-of-every-row", "uncertified-answers",
         "floorless-answers"],
)
def test_negative_controls_fail_where_the_protocol_holds(data, wrong, search, sizes, allowed):
    db, _, q = data["small"]
    want = getattr(whole_index(db), search)(q, allowed=allowed)
    assert_same(getattr(LocalShards(db, sizes), search)(q, allowed=allowed), want)
    got = getattr(wrong(db, sizes), search)(q, allowed=allowed)
    assert (got[0] != want[0]).any(), "the control should lose or misorder neighbours"


@pytest.mark.parametrize(
    "k1, m, rows, total, want",
    [(50_000, 10, 500_000, 1_000_000, 25_560),  # the share and 5 deviations of it
     (1_000, 10, 100_000, 200_000, 580),
     (100, 10, 1, 3, 57),
     (10, 10, 1, 2, 10),  # never past k1
     (1_000, 10, 0, 200_000, 10),  # no allowed row: m, and the floors say the rest
     (1_000, 10, 200_000, 200_000, 1_000)],  # one shard holds every candidate
)
def test_shards_select_their_share_of_k1_and_its_spread(k1, m, rows, total, want):
    assert coordinator.shard_candidates(k1, m, rows, total) == want


@pytest.mark.parametrize("walk", [True, False], ids=["walk", "no-walk"])
@pytest.mark.parametrize("order", ["clustered", "shuffled"])
def test_answers_ask_for_candidates_only_where_the_count_fails(data, walk, order):
    # Bounds over every dimension are tight: most shards' answers certify themselves.
    # Each shard first selects only its share of k1: with the rows in cluster order a
    # query's candidates lie in one shard, which the floors show, and the shards
    # answer again from all their candidates; shuffled, the shares hold them.
    # Without the walk no count point is given, and every query takes the candidates.
    db, _, q = data["small"]
    if order == "shuffled":
        db = db[np.random.default_rng(5).permutation(len(db))]
    fields = {"stage1_dim": DIM, "k1_fraction": 0.05}
    want = whole_index(db, **fields).search_batch(q)
    index = LocalShards(db, [1000, 1200, 800], **fields)
    if not walk:
        for sh in index.shards:
            sh._index = WithoutWalk(sh._index)
    assert_same(index.search_batch(q), want)
    asked = Counter(method for method, _, _ in index.answered)
    if not walk:
        assert index.answer_retries == index.candidate_rounds == len(q)
        return
    # NaN and infinite queries are among those the counts cannot certify.
    assert asked[messages.Call.STAGE_ONE] == asked[messages.Call.STAGE_TWO] == 3
    assert 0 < index.candidate_rounds < len(q) // 2
    if order == "clustered":
        assert asked[messages.Call.ANSWERS] == 6 and index.answer_retries > len(q) // 2
    else:
        assert index.answer_retries < len(q) // 2


def test_answers_past_the_candidates_edge_are_placed_by_the_counts(data, monkeypatch):
    # Where G reaches past the k1 candidates, the rows the counts place in or out of
    # them decide, in pair order, up to the first full answer's last row; over these
    # layouts many queries are settled that way, and every answer is one index's.
    db, _, q = data["small"]
    placed = []
    classify = certify._classified_nearest
    monkeypatch.setattr(certify, "_classified_nearest",
                        lambda *a: placed.append(classify(*a)) or placed[-1])
    for fraction in (0.02, 0.05, 0.1):
        for sizes in ([1500, 1500], [700, 800, 1500], [1000, 1200, 800]):
            for rows in (db, db[np.random.default_rng(5).permutation(len(db))]):
                want = whole_index(rows, k1_fraction=fraction).search_batch(q)
                assert_same(LocalShards(rows, sizes, k1_fraction=fraction).search_batch(q), want)
    assert sum(p is not None for p in placed) > 10


def tight_clusters(rng) -> np.ndarray:
    """70,000 rows in 3,500 clusters of 20, each row within 3 of its centre."""
    centres = rng.integers(4, 250, size=(3500, DIM))
    return np.clip(np.repeat(centres, 20, axis=0) + rng.integers(-3, 4, size=(70_000, DIM)),
                   0, 255).astype(np.uint8)


@pytest.mark.parametrize("order", ["clustered", "shuffled"])
def test_shards_answer_close_neighbours_from_all_their_rows(order):
    # Tight clusters of 20 rows. Neighbours this close are found through the bounds:
    # a shard's answer is then the nearest of all its rows, which a floor of +inf
    # says. Shuffled, every shard answers so and no query is asked again; in cluster
    # order a shard far from a query's cluster may not, and the floors decide as
    # before. Twins across the boundary tie.
    rng = np.random.default_rng(11)
    db = tight_clusters(rng)
    if order == "shuffled":
        db = db[rng.permutation(len(db))]
    db[35_000] = db[34_999]
    q = db[rng.integers(0, len(db), 40)].astype(np.float32)
    q[::2] += 0.5
    q[0] = db[34_999]
    fields = {"stage1_dim": DIM, "k1_fraction": 0.05}
    want = whole_index(db, **fields).search_batch(q)
    index = LocalShards(db, [35_000, 35_000], **fields)
    assert_same(index.search_batch(q), want)
    if order == "shuffled":
        floors = [a.floors for method, _, a in index.answered if method == messages.Call.ANSWERS]
        assert len(floors) == 2 and all((f == np.inf).all() for f in floors)
        assert index.answer_retries == index.candidate_rounds == 0


def test_shards_are_spared_the_bounds_after_a_batch_that_missed():
    # Loose bounds (4 of 16 dimensions) and queries far from every row: the shards'
    # answers miss the bounds, and the coordinator asks the next batches without
    # them, counting down, even for queries near rows, some of which the bounds would
    # answer. Every answer is one index's all the while.
    rng = np.random.default_rng(12)
    db = tight_clusters(rng)[rng.permutation(70_000)]
    far = rng.integers(0, 256, size=(40, DIM)).astype(np.float32)
    near = db[rng.integers(0, len(db), 40)].astype(np.float32) + np.float32(0.5)
    fields = {"stage1_dim": 4, "k1_fraction": 0.05}
    index = LocalShards(db, [35_000, 35_000], **fields)
    # A batch too small to share a pass never tries the bounds, and says nothing.
    assert_same(index.search_batch(far[:4]), whole_index(db, **fields).search_batch(far[:4]))
    assert index._past_the_bounds == 0
    through_the_bounds = []
    for batch, q in enumerate([far, near, near]):
        index.answered = []
        assert_same(index.search_batch(q), whole_index(db, **fields).search_batch(q))
        assert index._past_the_bounds == coordinator.BATCHES_PAST_THE_BOUNDS - batch
        through_the_bounds.append(sum(int((a.floors == np.inf).sum()) for method, _, a
                                      in index.answered if method == messages.Call.ANSWERS))
    assert through_the_bounds == [0, 0, 0]
    fresh = LocalShards(db, [35_000, 35_000], **fields)
    fresh.search_batch(near)
    assert any((a.floors == np.inf).any() for method, _, a in fresh.answered
               if method == messages.Call.ANSWERS)


ANSWER_FIELDS = [
    # field, dtype, shape with m = 10 nearest (None: one column per point)
    ("rows", np.int32, "nq, m"), ("distances", np.float32, "nq, m"), ("bounds", np.float32, "nq, m"),
    ("point_bounds", np.float32, None), ("point_counts", np.int32, None),
    ("lower_bounds", np.float32, None), ("lower_counts", np.int32, None),
    ("floors", np.float32, "nq"),
]


def test_shard_answers_name_the_arrays_answers_batch_returns(data):
    # The binding returns its arrays in a fixed order and the shard names them at once:
    # each name must hold what answers_batch documents. A row's bound is at most its
    # distance, and an unused point holds NaN beside 2**31 - 1 (count points) or 0
    # (lower points); the NaN query has no point at all.
    db, _, q = data["small"]
    answer = messages.ShardAnswer._make(whole_index(db).answers_batch(q, 200, 10))
    assert list(answer._fields) == [name for name, _, _ in ANSWER_FIELDS]
    shapes = {"nq, m": (len(q), 10), "nq": (len(q),)}
    for name, dtype, shape in ANSWER_FIELDS:
        value = getattr(answer, name)
        assert value.dtype == dtype, name
        assert value.shape == (shapes[shape] if shape else (len(q), value.shape[1])), name
    found = (answer.rows >= 0) & np.isfinite(answer.distances)
    assert found.any() and (answer.bounds[found] <= answer.distances[found]).all()
    for bounds, counts, unused in [(answer.point_bounds, answer.point_counts, 2**31 - 1),
                                   (answer.lower_bounds, answer.lower_counts, 0)]:
        assert bounds.shape == counts.shape and np.isnan(bounds).any()
        assert (counts[np.isnan(bounds)] == unused).all() and (counts[~np.isnan(bounds)] != unused).any()


def test_allowed_ids_stay_a_short_list_and_a_mask_is_read_where_it_lies():
    # The client checks allowed= with the index's own conversion, except a list of ids
    # it accepts: a few rows of a database too large for a mask of every row stay a few.
    assert intake.allowed_rows([7, 3, 7], 2**40).tolist() == [3, 7]
    mask = np.zeros(3000, bool)
    mask[::3] = True
    rows = intake.allowed_rows(mask, 3000)
    assert rows.dtype == np.bool_ and np.shares_memory(rows, mask)


def test_shard_pickles_as_its_recipe_and_counts_no_mapped_rows(data):
    db, path, q = data["large"]
    recipe = shard.ShardRecipe(1, 40_000, 90_000, sources.FileRows(path, 40_000, 50_000),
                               base_config(dim=8),
                               shard.quantisation_steps(base_config(dim=8), db).tobytes())
    mapped = shard.Shard(recipe)
    in_memory = shard.Shard(shard.ShardRecipe(
        1, 40_000, 90_000, InMemoryRows(np.array(db[40_000:90_000])), recipe.config,
        recipe.steps))
    blob = pickle.dumps(mapped)
    assert len(blob) < 2048  # the rows are 400 kB, the index arrays more
    again = pickle.loads(blob)
    assert_same(again.exact(q, 10), mapped.exact(q, 10))
    assert again.recipe.checksum == mapped.recipe.checksum
    assert in_memory.__sizeof__() - mapped.__sizeof__() == 50_000 * 8


@pytest.mark.parametrize("n, fraction, k1_min", [
    (10_019, 0.05, 100), (1_999, 0.05, 100), (50, 0.05, 100), (1000, float("nan"), 7),
    (1000, 1e12, 5), (1000, -3.0, -8), (1000, 0.0, 0)])
def test_k1_comes_from_the_whole_database_as_the_index_derives_it(n, fraction, k1_min):
    cfg = base_config(k1_fraction=fraction, k1_min=k1_min)
    index = t.TavrinL2(cfg)
    index.build_numpy(np.zeros((n, DIM), np.uint8))
    assert coordinator.candidate_count(n, fraction, k1_min) == index.search(np.zeros(DIM)).k1


def test_the_merges_apply_the_index_own_k1_rule_and_pair_order():
    # The very functions of the extension: no second copy of either rule to drift.
    assert coordinator.candidate_count is t._candidate_count
    assert merge.orderable_keys is certify.orderable_keys is t._orderable_keys


PLACEMENTS = [
    # case, each shard's worker now (None: none), live workers, each shard's worker after
    ("first build is round robin", [None] * 5, ["b", "a"], ["a", "b", "a", "b", "a"]),
    ("an even load stays", ["a", "b", "a", "b"], ["a", "b"], ["a", "b", "a", "b"]),
    ("lost shards go to the survivor", ["a", None, "a", None], ["a"], ["a"] * 4),
    ("a worker joins", ["a"] * 4, ["a", "b"], ["a", "a", "b", "b"]),
    ("one move evens three workers", ["a", "a", "a", "b", "b"], ["a", "b", "c"],
     ["a", "a", "c", "b", "b"]),
    ("a worker no longer live", ["x", "a"], ["a", "b"], ["b", "a"]),
    ("fewer shards than workers", ["b", None], ["a", "b", "c"], ["b", "a"]),
]


@pytest.mark.parametrize("case, holders, workers, targets", PLACEMENTS,
                         ids=[row[0] for row in PLACEMENTS])
def test_placement_evens_the_load_with_the_fewest_moves(case, holders, workers, targets):
    assert placement.place_shards(holders, workers) == targets


def test_package_works_without_dask():
    # Blocking the imports stands in for an environment without the extra.
    code = (
        "import sys; sys.modules['dask'] = sys.modules['distributed'] = None\n"
        "import numpy as np, tavrin_l2\n"
        "i = tavrin_l2.TavrinL2(tavrin_l2.Config()); i.build_numpy(np.zeros((5, 128), np.uint8))\n"
        "try:\n    import tavrin_l2.distributed\nexcept ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'tavrin-l2[dask]'" in out.stdout


# --------------------------------------------------------------------------- on a cluster


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed", reason="Dask is not installed")
    with (distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=":0") as local,
          distributed.Client(local) as client):
        yield client


@pytest.fixture
def client(cluster):
    cluster.wait_for_workers(2, timeout=180)  # a test may have killed one
    return cluster


def sharded(client, source, shards=None, **options):
    from tavrin_l2.distributed import ShardedIndex

    fields = options.pop("fields", {})
    return ShardedIndex(client, base_config(**fields), source, shards, **options)


def file_backed_dask_array(path, sizes, dim):
    """A dask array whose blocks each read their rows from the file on a worker."""
    import dask
    import dask.array as da

    bounds = np.cumsum([0, *sizes])
    read = dask.delayed(lambda a, b: datasets.read_bin(path, np.uint8, a, b - a), pure=True)
    return da.concatenate([
        da.from_delayed(read(int(a), int(b)), shape=(int(b - a), dim), dtype=np.uint8)
        for a, b in itertools.pairwise(bounds)])


def split_files(db, path, sizes):
    paths, first = [], 0
    for i, size in enumerate(sizes):
        part = f"{path}.part{i}.u8bin"
        datasets.write_bin(part, db[first:first + size])
        paths.append(part)
        first += size
    return paths


LAYOUTS = [
    # name, database, source kind, shards, config fields
    ("even", "small", "file", 2, {}),
    ("skewed", "small", "file", [100, 2800, 100], {}),
    ("one-shard", "small", "file", 1, {}),
    ("shard-smaller-than-k1", "small", "file", [60, 1440, 1500], {"k1_min": 150,
                                                                   "k1_fraction": 0.0}),
    ("twins-across-boundary", "small", "file", [1500, 1500], {"stage1_dim": 16}),
    ("k-above-shard-rows", "small", "file", [40, 2920, 40], {"k": 60}),
    ("every-row-a-candidate", "small", "file", [700, 2300], {"k1_min": 5000}),
    ("sample-spans-shards", "large", "file", [40_000, 40_000, 50_000],
     {"dim": 8, "stage1_dim": 8, "k1_fraction": 0.001}),
    ("list-of-files", "small", "files", [1000, 1999, 1], {}),
    ("dask-blocks", "small", "dask", None, {}),
    ("dask-rechunked", "small", "dask", [1499, 2, 1499], {}),
    ("dask-sample-spans-blocks", "large", "dask", None,
     {"dim": 8, "stage1_dim": 8, "k1_fraction": 0.001}),
]
# Blocks of the dask arrays the cases above start from.
BLOCKS = {"small": [500, 2000, 500], "large": [60_000, 60_000, 10_000]}


@pytest.mark.parametrize("name, which, kind, shards, fields", LAYOUTS,
                         ids=[case[0] for case in LAYOUTS])
def test_every_layout_answers_as_one_index(client, data, name, which, kind, shards, fields):
    db, path, q = data[which]
    dim = db.shape[1]
    if kind == "files":
        source, shards = split_files(db, path, shards), None
    elif kind == "dask":
        source = file_backed_dask_array(path, BLOCKS[which], dim)
    else:
        source = path
    whole = whole_index(db, **fields)
    with sharded(client, source, shards, fields=fields) as index:
        np.testing.assert_array_equal(index.steps(), whole.steps())
        for protocol in messages.PROTOCOLS:
            index.protocol = protocol
            assert_same(index.search_batch(q), whole.search_batch(q))
        assert_same(index.search_exact_batch(q), whole.search_exact_batch(q))
        assert_same(index.search_exact_batch(q, k=3), whole.search_exact_batch(q, 3))
    fields = {**fields, "postfilter": False}
    with sharded(client, source, shards, fields=fields) as index:
        assert_same(index.search_batch(q), whole_index(db, **fields).search_batch(q))


def kill_worker(client, address):
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)


def wait_for_two_workers_without(client, gone):
    client.wait_for_workers(2, timeout=180)  # a nanny restarts its worker slowly on a busy host
    for _ in range(600):  # the scheduler may list the killed worker a little longer
        if gone not in client.scheduler_info()["workers"]:
            return
        time.sleep(0.1)
    raise AssertionError(f"the scheduler still lists {gone}")


def loads(index) -> list[int]:
    return sorted(Counter(s.worker for s in index.shards()).values())


@pytest.mark.parametrize("packed_bytes", [-1, 4096], ids=["never-packed", "packed-when-small"])
def test_calls_answer_alike_packed_or_not(client, data, monkeypatch, packed_bytes):
    # Small arguments and answers travel pickled as one message, large ones as they
    # are; here nothing is packed, or only some calls are, on the client and workers.
    import tavrin_l2.distributed as shards_on_dask

    db, path, q = data["small"]
    whole = whole_index(db)
    index = sharded(client, path, 2)
    usual = shards_on_dask.PACKED_BYTES
    monkeypatch.setattr(shards_on_dask, "PACKED_BYTES", packed_bytes)
    try:
        # The module travels by name, so each worker sets its own.
        client.run(setattr, shards_on_dask, "PACKED_BYTES", packed_bytes)
        assert set(client.run(getattr, shards_on_dask, "PACKED_BYTES").values()) == {packed_bytes}
        for protocol in messages.PROTOCOLS:
            index.protocol = protocol
            assert_same(index.search_batch(q), whole.search_batch(q))
        assert_same(index.search_exact_batch(q), whole.search_exact_batch(q))
        assert_same_range(index.search_range_batch(q, np.inf), whole.search_range_batch(q, np.inf))
    finally:
        client.run(setattr, shards_on_dask, "PACKED_BYTES", usual)
        index.close()


LOST_OR_NOT = [
    # error (module, name, arguments), the actor future's status, whether it means lost
    (("distributed.comm", "CommClosedError", ("in <TCP>: Stream is closed",)), "finished", True),
    (("builtins", "OSError", ("Unable to contact Actor's worker",)), "finished", True),
    (("builtins", "ConnectionRefusedError", ()), "finished", True),
    (("distributed", "CancelledError", ()), None, True),
    (("distributed", "KilledWorker", ("task", "worker", 3)), None, True),
    (("tavrin_l2._sharding.shard", "StageOneGone", ("no stage one",)), "finished", True),
    (("builtins", "RuntimeError", ("Worker holding Actor was lost.  Status: error",)), "error", True),
    (("builtins", "TimeoutError", ()), "error", False),
    (("builtins", "FileNotFoundError", ("base.u8bin: no such file",)), None, False),
    (("tavrin_l2._sharding.shard", "ShardDataChanged", ("rows differ",)), None, False),
    (("builtins", "RuntimeError", ("search called while a build of this index is running",)),
     "finished", False),
    (("builtins", "MemoryError", ()), "finished", False),
]


@pytest.mark.parametrize("error, status, lost", LOST_OR_NOT,
                         ids=[f"{row[0][1]}-{row[1]}" for row in LOST_OR_NOT])
def test_one_rule_tells_a_lost_worker_from_a_shard_own_error(error, status, lost):
    import importlib
    from types import SimpleNamespace

    pytest.importorskip("distributed", reason="Dask is not installed")
    from tavrin_l2.distributed import _worker_lost

    module, name, args = error
    exc = getattr(importlib.import_module(module), name)(*args)
    future = None if status is None else SimpleNamespace(status=status)
    assert _worker_lost(exc, future) is lost


@pytest.mark.parametrize("protocol, method", [
    ("answers", "answers"), ("answers", "stage_one"), ("two-round", "stage_one"),
    ("two-round", "stage_two"), ("one-round", "one_round"),
    (None, "exact"), (None, "within")])
def test_a_worker_killed_during_a_round_changes_no_answer(client, data, protocol, method):
    from tavrin_l2.distributed import ShardedIndex

    db, path, q = data["small"]

    class KillDuringRound(ShardedIndex):
        victim = None

        def _start(self, called, args):
            # Killed as the round begins, so the round meets the dead worker whatever
            # the timing (a small shard would otherwise answer before the kill lands).
            if called == method and self.victim is None:
                self.victim = self._placed[0].worker
                kill_worker(self._client, self.victim)
            return super()._start(called, args)

    index = KillDuringRound(client, base_config(), path, [1200, 1800], timeout=120)
    if method == "within":
        # The allowed rows and the cap go again, whole, to the rebuilt shard: 1000 rows
        # of query 0 and half of query 1's are kept.
        allowed = np.arange(0, len(db), 3)
        with pytest.warns(UserWarning, match="from query 1 on") as said:
            got = index.search_range_batch(q, np.inf, allowed=allowed, max_results=1500)
        with pytest.warns(UserWarning) as want_said:
            want = whole_index(db).search_range_batch(q, np.inf, allowed=allowed, max_results=1500)
        assert_same_range(got, want)
        assert [str(w.message) for w in said] == [str(w.message) for w in want_said]
    else:
        if protocol is None:
            got, want = index.search_exact_batch(q), whole_index(db).search_exact_batch(q)
        else:
            index.protocol = protocol
            got, want = index.search_batch(q), whole_index(db).search_batch(q)
        assert_same(got, want)
    assert index.victim is not None
    assert index.shards()[0].worker != index.victim
    index.close()


def test_shards_spread_again_over_a_killed_worker_once_it_restarts(data):
    # A cluster of its own: a worker that comes back late cannot hold up the others.
    distributed = pytest.importorskip("distributed", reason="Dask is not installed")
    db, path, q = data["small"]
    want, exact = whole_index(db).search_batch(q), whole_index(db).search_exact_batch(q)
    with (distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=":0") as local,
          distributed.Client(local) as client,
          sharded(client, path, 4, timeout=120) as index):
        assert loads(index) == [2, 2]
        victim = index.shards()[0].worker
        kill_worker(client, victim)
        assert_same(index.search_batch(q), want)
        wait_for_two_workers_without(client, victim)
        assert_same(index.search_batch(q), want)
        assert loads(index) == [2, 2]
        assert victim not in {s.worker for s in index.shards()}
        assert_same(index.search_exact_batch(q), exact)


def test_shards_move_onto_a_worker_that_joins_unless_they_cannot_be_rebuilt(data, tmp_path):
    distributed = pytest.importorskip("distributed", reason="Dask is not installed")
    db, path, q = data["small"]
    want = whole_index(db).search_batch(q)
    doomed = tmp_path / "doomed.u8bin"
    datasets.write_bin(doomed, db)
    with (distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                   dashboard_address=":0") as local,
          distributed.Client(local) as client,
          sharded(client, path, 4) as movable, sharded(client, str(doomed), 4) as stuck):
        (first,) = {s.worker for s in movable.shards()}
        os.remove(doomed)  # its shards keep their mapped rows, and cannot be built again
        local.scale(2)
        client.wait_for_workers(2, timeout=60)
        assert_same(movable.search_batch(q), want)
        assert loads(movable) == [2, 2]
        assert Counter(s.worker for s in movable.shards())[first] == 2
        assert_same(stuck.search_batch(q), want)
        assert {s.worker for s in stuck.shards()} == {first}


@pytest.mark.parametrize("damage", ["deleted", "rewritten"])
def test_a_shard_that_cannot_be_rebuilt_names_itself(client, data, tmp_path, damage):
    from tavrin_l2.distributed import ShardError

    db, _, q = data["small"]
    path = tmp_path / "base.u8bin"
    datasets.write_bin(path, db)
    index = sharded(client, str(path), [1500, 1500], timeout=120)
    if damage == "deleted":
        os.remove(path)
    else:
        datasets.write_bin(path, db[::-1])
    kill_worker(client, index.shards()[1].worker)
    with pytest.raises(ShardError, match=r"shard 1 \(rows 1500\.\.3000, rows 1500\.\.3000 of "
                                         r".*base\.u8bin\) could not be rebuilt"):
        index.search_batch(q)


def test_timeouts_are_settable(client, data):
    db, path, q = data["small"]
    index = sharded(client, path, 2)
    index.timeout = 1e-9
    with pytest.raises(TimeoutError, match="did not answer"):
        index.search_exact_batch(q)
    index.timeout = None
    assert_same(index.search_exact_batch(q), whole_index(db).search_exact_batch(q))


class Raw(NamedTuple):
    """A file written byte by byte (no header: the file does not exist)."""

    name: str
    header: tuple[int, int] | None = None
    body_bytes: int = 0


BAD_INPUTS = [
    # case, source (a Raw file, or a form of the small database), shards, options,
    # error, message
    ("missing", Raw("nope.u8bin"), None, {}, FileNotFoundError, r"nope\.u8bin: no such file"),
    ("other-dim", Raw("d8.u8bin", (10, 8), 80), None, {}, ValueError,
     r"d8\.u8bin: rows have 8 components, the config's dim is 16"),
    ("float-suffix", Raw("v.fbin", (10, DIM), 4 * 10 * DIM), None, {}, ValueError,
     r"v\.fbin: holds float32 vectors"),
    ("float-body", Raw("f.u8bin", (10, DIM), 4 * 10 * DIM), None, {}, ValueError,
     r"f\.u8bin: header says 10 rows"),
    ("bad-sizes", "path", [1000, 1000], {}, ValueError, "add up to the 3000 rows"),
    ("zero-shards", "path", 0, {}, ValueError, "shards must be between 1 and the 3000 rows"),
    ("files-with-shards", "[path]", 2, {}, ValueError, "each file is one shard"),
    ("numpy-array", "rows", None, {}, TypeError, "file path, a list of file paths or"),
    ("float-dask-array", "float dask array", None, {}, ValueError, "float32"),
    ("bad-protocol", "path", None, {"protocol": "three-round"}, ValueError,
     "protocol must be one of"),
]


def bad_source(source, db, path, tmp_path):
    import dask.array as da

    if isinstance(source, Raw):
        target = tmp_path / source.name
        if source.header is not None:
            target.write_bytes(np.array(source.header, "<u4").tobytes() + bytes(source.body_bytes))
        return str(target)
    return {"path": path, "[path]": [path], "rows": db,
            "float dask array": da.zeros((10, DIM), dtype=np.float32)}[source]


def worker_failures_since(client, seen: dict[str, int]) -> list[str]:
    """Failed runs or tasks the workers logged since they had ``seen`` log lines."""
    return [message for worker, lines in client.get_worker_logs().items()  # newest first
            for _, message in lines[:len(lines) - seen.get(worker, 0)] if "Failed" in message]


@pytest.mark.parametrize("case, source, shards, options, error, message", BAD_INPUTS,
                         ids=[row[0] for row in BAD_INPUTS])
def test_bad_inputs_fail_at_construction_naming_the_file_and_nothing_else(
        client, data, tmp_path, caplog, case, source, shards, options, error, message):
    db, path, _ = data["small"]
    source = bad_source(source, db, path, tmp_path)
    seen = {worker: len(lines) for worker, lines in client.get_worker_logs().items()}
    with caplog.at_level(logging.WARNING), pytest.raises(error, match=message):
        sharded(client, source, shards, **options)
    # The error above is all the caller sees: no worker logs a failure with a traceback.
    assert worker_failures_since(client, seen) == []
    assert [r.getMessage() for r in caplog.records if "Failed" in r.getMessage()] == []


def test_bad_queries_are_refused_as_by_one_index(client, data):
    _, path, q = data["small"]
    index = sharded(client, path, 2)
    with pytest.raises(RuntimeError, match="query must be float32 of length dim"):
        index.search_batch(q[:, :-1])
    with pytest.raises(TypeError, match="k must be an int"):
        index.search_batch(q, k=2.5)
    ids, dists = index.search_batch(q[:0])
    assert ids.shape == dists.shape == (0, 10)
    assert index.search_exact_batch(q, k=0)[0].shape == (len(q), 0)


def test_dask_accounts_the_shards_without_their_mapped_rows_and_close_frees_them(client, data):
    import gc
    import time

    def accounted(dask_scheduler):
        return sum(ws.nbytes for ws in dask_scheduler.workers.values())

    def settled(want):
        for _ in range(100):
            if client.run_on_scheduler(accounted) == want:
                return True
            time.sleep(0.05)
        return False

    db, path, _ = data["small"]
    gc.collect()  # indexes other tests left behind release their shards
    time.sleep(0.5)
    before = client.run_on_scheduler(accounted)
    index = sharded(client, path, 2)
    held = sum(s.nbytes for s in index.shards())
    assert settled(before + held)
    # codes and norms, 12 bytes a row here: less than the 16-byte rows, which are mapped
    assert held < db.nbytes
    index.close()
    assert settled(before)


# --------------------------------------------------------------------------- range and allowed
# Every case runs twice: on shards in this process, and on the cluster. The oracle
# is one TavrinL2 over the whole database, asked the same question.

RESTRICTED_LAYOUTS = {
    # name: shard sizes, config fields
    "halves": ([1500, 1500], {}),  # twins 1499 | 1500 on either side of the boundary
    "skewed": ([100, 2800, 100], {}),  # outer shards smaller than k1
    "halves, bounds only": ([1500, 1500], {"postfilter": False}),
}


def allowed_rows(name: str, n: int):
    rng = np.random.default_rng(7)
    if name == "a third, as a mask":  # every shard gets a mask of its rows
        return A_THIRD
    if name == "every 7th, unordered and repeated":  # every shard gets ids of its rows
        rows = np.arange(0, n, 7)
        return [int(r) for r in np.concatenate([rng.permutation(rows), rows[::5]])]
    if name == "middle rows only":  # the skewed layout's outer shards have none
        return np.arange(100, n - 100, 2)
    twins = [2960, 40, 1500, 1499, 50, 49]
    if name == "twins":
        return twins
    if name == "all but the twins, as a mask":  # a deny list
        mask = np.ones(n, bool)
        mask[twins] = False
        return mask
    return {"none given": None, "empty list": [], "empty mask": np.zeros(n, bool),
            "one row": [1500], "every row, as a mask": np.ones(n, bool)}[name]


def radii(name: str, whole: t.TavrinL2, q: np.ndarray):
    """A radius exactly at a row's distance keeps that row: the cases aim at such rows."""
    if name in ("zero", "inf"):
        return {"zero": 0.0, "inf": np.inf}[name]
    d = whole.search_exact_batch(q, 5 * len(q))[1]
    if name == "40th distance of query 0":
        return float(d[0, 39])
    assert name == "each query's (5i+1)th distance"
    return np.nan_to_num(d[np.arange(len(q)), 5 * np.arange(len(q))], nan=0.0)


def cap(name, lims):
    """max_results from the whole index's answer without a cap."""
    return {None: None, 0: 0, "half of query 1": int(lims[1] + (lims[2] - lims[1]) // 2),
            "end of query 0": int(lims[1]), "all": int(lims[-1])}[name]


RESTRICTED = [
    # case, layout, search, radius (range only), allowed, max_results, first incomplete query
    ("range, one radius", "halves", "range", "40th distance of query 0", "none given", None, None),
    ("range, a radius per query", "skewed", "range", "each query's (5i+1)th distance", "none given",
     None, None),
    ("range, radius zero: twins across a boundary, the rest empty", "halves", "range", "zero",
     "none given", None, None),
    ("range, every row", "skewed", "range", "inf", "none given", None, None),
    ("range, a third allowed", "halves", "range", "each query's (5i+1)th distance",
     "a third, as a mask", None, None),
    ("range, ids allowed", "skewed", "range", "inf", "every 7th, unordered and repeated", None, None),
    ("range, outer shards allow nothing", "skewed", "range", "each query's (5i+1)th distance",
     "middle rows only", None, None),
    ("range, twins allowed", "halves", "range", "inf", "twins", None, None),
    ("range, nothing allowed", "halves", "range", "inf", "empty list", None, None),
    ("range, all but the twins", "halves", "range", "zero", "all but the twins, as a mask", None, None),
    ("range, cut inside query 1", "halves", "range", "each query's (5i+1)th distance", "none given",
     "half of query 1", 1),
    ("range, every shard past the cap", "skewed", "range", "inf", "none given", "half of query 1", 1),
    ("range, cut at the end of query 0", "halves", "range", "inf", "a third, as a mask",
     "end of query 0", 1),
    ("range, a cap of zero", "halves", "range", "each query's (5i+1)th distance", "none given", 0, 0),
    ("range, a cap never reached", "skewed", "range", "inf", "middle rows only", "all", None),
    ("bounded, a third allowed", "halves", "search_batch", None, "a third, as a mask", None, None),
    ("bounded, ids allowed", "skewed", "search_batch", None, "every 7th, unordered and repeated",
     None, None),
    ("bounded, outer shards allow nothing", "skewed", "search_batch", None, "middle rows only",
     None, None),
    ("bounded, one row", "halves", "search_batch", None, "one row", None, None),
    ("bounded, twins allowed", "halves", "search_batch", None, "twins", None, None),
    ("bounded, nothing allowed", "skewed", "search_batch", None, "empty mask", None, None),
    ("bounded, all but the twins", "skewed", "search_batch", None, "all but the twins, as a mask",
     None, None),
    ("bounded, every row as a mask", "halves", "search_batch", None, "every row, as a mask", None,
     None),
    ("bounds only, a third allowed", "halves, bounds only", "search_batch", None,
     "a third, as a mask", None, None),
    ("bounds only, outer shards allow nothing", "halves, bounds only", "search_batch", None,
     "middle rows only", None, None),
    ("exact, ids allowed", "skewed", "search_exact_batch", None, "every 7th, unordered and repeated",
     None, None),
    ("exact, twins allowed", "halves", "search_exact_batch", None, "twins", None, None),
    ("exact, nothing allowed", "halves", "search_exact_batch", None, "empty list", None, None),
]


def built_once(make):
    """A layout's sharded index, built on first use and kept for the module."""
    built = {}

    def get(layout):
        if layout not in built:
            sizes, fields = RESTRICTED_LAYOUTS[layout]
            built[layout] = make(sizes, fields)
        return built[layout]

    return get, built


@pytest.fixture(scope="module")
def in_process(data):
    db = data["small"][0]
    get, _ = built_once(lambda sizes, fields: LocalShards(db, sizes, **fields))
    return get


@pytest.fixture(scope="module")
def on_cluster(cluster, data):
    path = data["small"][1]

    def make(sizes, fields):
        cluster.wait_for_workers(2, timeout=180)  # a test may have killed one
        return sharded(cluster, path, sizes, fields=fields)

    get, built = built_once(make)
    yield get
    for index in built.values():
        index.close()


@pytest.fixture(params=["process", "cluster"])
def restricted(request):
    """Sharded indexes of RESTRICTED_LAYOUTS, in this process or on the cluster."""
    return request.getfixturevalue({"process": "in_process", "cluster": "on_cluster"}[request.param])


def range_answer(index, q, radius, allowed, max_results, incomplete):
    """The answer, and the warnings it gave: the one a cap should give, and no other."""
    if incomplete is None:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return index.search_range_batch(q, radius, allowed=allowed, max_results=max_results), []
    with pytest.warns(UserWarning, match=f"the answers from query {incomplete} on are incomplete") as seen:
        answer = index.search_range_batch(q, radius, allowed=allowed, max_results=max_results)
    return answer, [str(w.message) for w in seen]


def assert_same_range(got, want):
    (lims, ids, dists), (want_lims, want_ids, want_dists) = got, want
    assert lims.dtype == np.int64 and ids.dtype == np.int64
    np.testing.assert_array_equal(lims, want_lims)
    np.testing.assert_array_equal(ids, want_ids)
    assert dists.dtype == np.float32 and dists.tobytes() == want_dists.tobytes()


@pytest.mark.parametrize("case, layout, search, radius, allowed, max_results, incomplete", RESTRICTED,
                         ids=[row[0] for row in RESTRICTED])
def test_range_and_allowed_answer_as_one_index(restricted, data, case, layout, search, radius, allowed,
                                               max_results, incomplete):
    db, _, q = data["small"]
    index = restricted(layout)
    whole = whole_index(db, **RESTRICTED_LAYOUTS[layout][1])
    allowed = allowed_rows(allowed, len(db))
    if search == "range":
        radius = radii(radius, whole, q)
        lims = whole.search_range_batch(q, radius, allowed=allowed)[0]
        max_results = cap(max_results, lims)
        index.answered = []
        got, said = range_answer(index, q, radius, allowed, max_results, incomplete)
        want, want_said = range_answer(whole, q, radius, allowed, max_results, incomplete)
        assert_same_range(got, want)
        assert said == want_said
        if max_results is not None and isinstance(index, LocalShards):
            # Each shard stops one row past the cap: memory follows the cap, not the radius.
            assert all(len(answer[1]) <= max_results + 1 for _, _, answer in index.answered)
        return
    for protocol in messages.PROTOCOLS if search == "search_batch" else [index.protocol]:
        index.protocol = protocol
        for k in (None, 3):
            assert_same(getattr(index, search)(q, k, allowed=allowed),
                        getattr(whole, search)(q, k, allowed=allowed))


BAD_RESTRICTED = [
    # case, search, arguments
    ("mask of another length", "search_batch", {"allowed": np.ones(2999, bool)}),
    ("two-dimensional mask", "search_exact_batch", {"allowed": np.ones((2, 1500), bool)}),
    ("float ids", "search_exact_batch", {"allowed": [1.0, 2.0]}),
    ("text ids", "search_range_batch", {"radius_sq": 1.0, "allowed": ["a"]}),
    ("id past the rows", "search_batch", {"allowed": [5, 3000]}),
    ("negative id", "search_range_batch", {"radius_sq": 1.0, "allowed": [-1]}),
    ("negative radius", "search_range_batch", {"radius_sq": -1.0}),
    ("NaN radius", "search_range_batch", {"radius_sq": float("nan")}),
    ("one NaN among the radii", "search_range_batch", {"radius_sq": [1.0] * 12 + [float("nan")]}),
    ("radii of another count", "search_range_batch", {"radius_sq": [1.0, 2.0]}),
    ("radius of text", "search_range_batch", {"radius_sq": "far"}),
    ("negative max_results", "search_range_batch", {"radius_sq": 1.0, "max_results": -1}),
    ("radius checked before the mask", "search_range_batch",
     {"radius_sq": -1.0, "allowed": np.ones(3, bool)}),
]


@pytest.mark.parametrize("case, search, arguments", BAD_RESTRICTED, ids=[row[0] for row in BAD_RESTRICTED])
def test_bad_radius_or_allowed_fails_as_on_one_index_before_any_shard_is_asked(
        restricted, data, monkeypatch, case, search, arguments):
    db, _, q = data["small"]
    index = restricted("halves")

    def asked(*args):
        raise AssertionError("a shard was asked")

    monkeypatch.setattr(index, "_run", asked)
    with pytest.raises(Exception) as want:
        getattr(whole_index(db), search)(q, **arguments)
    with pytest.raises(want.type) as got:
        getattr(index, search)(q, **arguments)
    assert str(got.value) == str(want.value)
