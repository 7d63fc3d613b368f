"""Whole-system checks: siftA against its ground truth, and the demo command."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

import _tavrin_l2 as t

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def sift_a_index(sift_a):
    """Two indexes over siftA: default config (k = 10), and k = 100 for the exact runs."""
    base, queries, gt = sift_a
    bounded = t.TavrinL2(t.Config())
    cfg = t.Config()
    cfg.k = gt.shape[1]
    exact = t.TavrinL2(cfg)
    assert bounded.build_numpy(base) == exact.build_numpy(base) == len(base)
    return bounded, exact, queries.astype(np.float32), gt


def test_sift_a_exact_search_reproduces_ground_truth(sift_a_index):
    _, exact, queries, gt = sift_a_index
    mismatched = [
        i for i, q in enumerate(queries) if exact.search_exact(q).indices != gt[i].tolist()
    ]
    assert mismatched == []


def test_sift_a_default_bounded_search_recall_at_10(sift_a_index):
    bounded, _, queries, gt = sift_a_index
    recall = [
        t.recall_at_k(bounded.search(q).indices, gt[i, :10].tolist(), 10)
        for i, q in enumerate(queries)
    ]
    assert np.mean(recall) >= 0.99


def test_demo_prints_its_table(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-m", "tavrin_l2.demo", "--rows", "5000", "--queries", "20"],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    for text in ["recall", "mean latency", "build", "flat index, exact", "partitioned, nprobe",
                 "certified nearest (k = 1)", "certified search read"]:
        assert text in proc.stdout
