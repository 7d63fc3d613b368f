"""The measurement shared by `tavrin-l2 bench` and benchmarks/bench.py (tavrin_l2._bench)."""

from __future__ import annotations

import numpy as np
import pytest

from tavrin_l2 import datasets
from tavrin_l2._bench import measure, peers


@pytest.mark.parametrize(
    "rows, truth, k, recall, ndcg",
    [
        ([[1, 2, 3]], [[3, 2, 1]], 3, 1.0, 1.0),
        ([[3, 1, 2, 9]], [[1, 2, 3, 4]], 3, 1.0, 1.0),  # both cut to k before comparing
        ([[9, 1, 8]], [[1, 2, 3]], 3, 1 / 3, 0.6309297535714575 / (1 + 0.6309297535714575 + 0.5)),
        # A batch's -1 filler never matches the -1 of a missing neighbour in the truth.
        ([[1, 2, -1]], [[1, 2, -1]], 3, 2 / 3, (1 + 0.6309297535714575) / (1 + 0.6309297535714575 + 0.5)),
        ([[5, 6], [7, -1]], [[5, 6], [8, 9]], 2, 0.5, 0.5),  # the mean over queries
    ],
)
def test_quality_cuts_at_k_and_drops_padding(rows, truth, k, recall, ndcg):
    got = measure.quality(np.array(rows), np.array(truth), k)
    assert got == pytest.approx((recall, ndcg))


def test_quality_refuses_truth_for_a_different_number_of_queries():
    with pytest.raises(ValueError):
        measure.quality([[1, 2]], [[1, 2], [3, 4]], 2)


@pytest.mark.parametrize("own", [[1.0, 2.0, 3.0], [1.0, None, 3.0]])
def test_time_each_warms_up_repeats_and_keeps_the_last_pass(own):
    calls, ticks = [], []

    def search_one(q):
        calls.append(int(q[0]))
        return [int(q[0]), len(calls)], own[int(q[0])]

    queries = np.arange(3, dtype=np.float32)[:, None]
    ids, latency = measure.time_each(search_one, queries, warmup=2, repeat=2, tick=ticks.append)
    assert calls == [0, 1, 0, 1, 2, 0, 1, 2]  # two untimed calls, then two passes
    assert ids == [[0, 6], [1, 7], [2, 8]] and sum(ticks) == 6
    assert 0 <= latency.p50_ms <= latency.p99_ms
    if None in own:  # a figure some calls lack is no figure
        assert latency.own_p50_ms is None and latency.own_p99_ms is None
    else:
        assert (latency.own_p50_ms, latency.own_p99_ms) == pytest.approx((2.0, 2.98))


def test_index_memory_model_counts_codes_norms_basis_and_steps():
    assert measure.index_memory_bytes(1000, 128, 64) == 1000 * 64 + 1000 * 8 + 64 * 128 * 4 + 64 * 4


def _missing():
    raise ImportError("No module named 'nothere'")


def _broken():
    raise ValueError("boom")


@pytest.mark.parametrize(
    "job, reason", [(lambda: None, None), (_missing, "not installed"), (_broken, "ValueError: boom")]
)
def test_a_failing_peer_becomes_a_reason(job, reason):
    assert peers.attempt(job) == reason


# Every builder on a small database, when its library is installed: the ids come back
# as one row per query (even for a batch of one), and brute-force peers are exact.
BUILDERS = {
    "faiss-flat": ("faiss", lambda base, xb: peers.faiss_flat(xb, 1), True),
    "faiss-sq8": ("faiss", lambda base, xb: peers.faiss_sq8(xb, 1), False),
    "faiss-refine": ("faiss", lambda base, xb: peers.faiss_sq8_refine(xb, 1, (1, 4)), False),
    "faiss-ivf": ("faiss", lambda base, xb: peers.faiss_ivf(xb, 1, (1, 8)), False),
    "hnswlib": ("hnswlib", lambda base, xb: peers.hnswlib_hnsw(xb, 1, (16, 64)), False),
    "usearch-exact-u8": ("usearch", lambda base, xb: peers.usearch_exact(base, 1), True),
    "usearch-exact-f32": ("usearch", lambda base, xb: peers.usearch_exact(xb, 1), True),
    "usearch-hnsw": ("usearch", lambda base, xb: peers.usearch_hnsw(base, 1, (16, 64)), False),
}


@pytest.mark.parametrize("name", BUILDERS)
def test_peer_builders_answer_in_one_shape(name):
    module, build, exact = BUILDERS[name]
    pytest.importorskip(module)
    base = datasets.synthetic_sift(2000, 16, seed=1, n_clusters=16)
    queries = datasets.synthetic_queries(5, 16, seed=1, n_clusters=16, base_seed=1)
    xb = base.astype(np.float32)
    peer = build(base, xb)
    d = ((queries[:, None, :].astype(np.int64) - base[None].astype(np.int64)) ** 2).sum(-1)
    truth = np.argsort(d, axis=1, kind="stable")[:, :10]
    nearest = np.sort(d, axis=1)[:, :10]  # ties make the ids ambiguous, never the distances
    qs = queries.astype(peer.query_dtype)
    recalls = []
    for _, apply in peer.settings:
        apply()
        ids = np.asarray(peer.search(qs, 10))
        assert ids.shape == (5, 10)
        one, own = peer.search_one(10)(qs[0])
        assert own is None and list(np.asarray(one)) == list(ids[0])
        if exact:
            assert np.array_equal(np.sort(np.take_along_axis(d, ids.astype(np.int64), 1), axis=1), nearest)
        recalls.append(measure.quality(ids, truth, 10)[0])
    assert recalls[-1] > 0.5  # the widest setting finds most neighbours
