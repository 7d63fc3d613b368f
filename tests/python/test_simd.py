"""The kernels' instruction-set level: reported by the library, selectable, and
without effect on any answer."""

from __future__ import annotations

import numpy as np
import pytest
import threadpoolctl

import tavrin_l2 as t


def test_levels_start_with_scalar_and_the_default_is_the_fastest():
    levels = t.simd_levels()
    assert levels[0] == "scalar"
    assert len(set(levels)) == len(levels)
    assert t.simd_level() in levels


def test_every_level_is_named_with_what_it_needs_and_whether_it_runs_here():
    support = t.simd_level_support()
    assert [level["name"] for level in support if level["runs_here"]] == t.simd_levels()
    assert support[0] == {"name": "scalar", "needs": "x86-64", "runs_here": True}
    assert all(level["needs"] for level in support)
    features = t.cpu_features()
    runs = {level["name"]: level["runs_here"] for level in support}
    assert runs["avx2"] == (features["avx2"] and features["popcnt"] and features["os_ymm_state"])


def test_unknown_level_is_refused_and_nothing_changes(restore_simd_level):
    before = t.simd_level()
    with pytest.raises(ValueError, match="avx9000"):
        t.set_simd_level("avx9000")
    assert t.simd_level() == before


def test_every_level_gives_the_same_answers(restore_simd_level, small_db, small_queries):
    # A byte-valued query takes the integer kernels, a fractional one the float ones.
    queries = np.vstack([small_queries, np.rint(small_queries).clip(0, 255)]).astype(np.float32)
    answers = {}
    for level in t.simd_levels():
        t.set_simd_level(level)
        assert t.simd_level() == level
        for threads in (1, 2, 3):
            with threadpoolctl.threadpool_limits(limits=threads, user_api="openmp"):
                cfg = t.Config()
                cfg.dim, cfg.k, cfg.k1_min = small_db.shape[1], 7, 40
                index = t.TavrinL2(cfg)
                index.build_numpy(small_db)
                answers[level, threads] = (
                    [index.search(q).indices for q in queries],
                    [index.search_exact(q).indices for q in queries],
                    *index.search_batch(queries),
                    *index.search_exact_batch(queries),
                )
    reference = answers["scalar", 1]
    for key, got in answers.items():
        assert got[0] == reference[0] and got[1] == reference[1], key
        for a, b in zip(got[2:], reference[2:], strict=True):
            assert a.tobytes() == b.tobytes(), key
