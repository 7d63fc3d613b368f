"""Synthetic SIFT-like data: the one generator behind the demo, the command line
and the tests.

SIFT descriptors are histograms of gradient orientations: non-negative, mostly
small with a long tail, normalised to unit length, clipped at 0.2, renormalised
and scaled by 512 into bytes.  The generator follows that recipe on clustered
gamma-distributed histograms, which reproduces the value distribution of real
SIFT data (about a sixth zeros, median near 10, 99th percentile near 145, row
norms near 512) and keeps a neighbourhood structure of its own: among 200,000
points a point's nearest neighbour is about a quarter as far away as the average
point.

``tavrin_l2.datasets`` re-exports both generators.
"""

from __future__ import annotations

import functools
import math

import numpy as np

from .aligned import aligned_empty

__all__ = ["synthetic_sift", "synthetic_queries"]

# The arithmetic is float64 so that the rounding to bytes at the end does not
# depend on how a platform's numpy orders its float sums.

_GAMMA_SHAPE = 0.45  # small shape: many near-zero bins, long tail
_POINT_SPREAD = 0.3  # log-normal spread of each bin around its cluster centre
_BIN_NOISE = 0.05  # additive noise; pushes weak bins to exactly zero
_SIFT_CLIP = 0.2
_SIFT_SCALE = 512.0
_BLOCK_ROWS = 32768  # fixed, so the output never depends on memory tuning

# Stream keys: each purpose draws from its own seeded stream, and base rows,
# query rows and each block of them use separate streams, so any prefix of a
# larger request is identical to the smaller request.
_KEY_CENTRES, _KEY_BASE, _KEY_QUERIES = 0, 1, 2


def _rng(seed: int, *key: int) -> np.random.Generator:
    return np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=key)))


def _check_synth(n, dim, seed, n_clusters, what: str) -> tuple[int, int, int, int]:
    for name, value, low in ((what, n, 0), ("dim", dim, 1), ("n_clusters", n_clusters, 1)):
        if int(value) != value or value < low:
            raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    if int(seed) != seed or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
    return int(n), int(dim), int(seed), int(n_clusters)


def _centres(seed: int, dim: int, n_clusters: int) -> np.ndarray:
    rng = _rng(seed, _KEY_CENTRES)
    # Some bins (orientations) are busier than others in every descriptor.
    profile = rng.gamma(4.0, 0.25, size=dim)
    return rng.gamma(_GAMMA_SHAPE, 1.0, size=(n_clusters, dim)) * profile


def _normal_quantiles(levels: int) -> np.ndarray:
    """Midpoint quantiles of the standard normal distribution, by bisection on erf.

    Per-point noise is looked up in tables built from these instead of being
    drawn as normal deviates: one random byte per value is several times
    cheaper than a normal draw, and after the clustering and rounding that
    follow, 256 levels are indistinguishable from a continuous distribution.
    """
    out = np.empty(levels)
    for i in range(levels):
        p = (i + 0.5) / levels
        lo, hi = -10.0, 10.0
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            if 0.5 * (1.0 + math.erf(mid / math.sqrt(2.0))) < p:
                lo = mid
            else:
                hi = mid
        out[i] = 0.5 * (lo + hi)
    return out


@functools.lru_cache(maxsize=1)
def _noise_tables() -> tuple[np.ndarray, np.ndarray]:
    q = _normal_quantiles(256)
    return np.exp(_POINT_SPREAD * q), _BIN_NOISE * q


def _sift_rows(n: int, dim: int, seed: int, n_clusters: int, stream: int, centres_seed: int) -> np.ndarray:
    centres = _centres(centres_seed, dim, n_clusters)
    spread_table, noise_table = _noise_tables()
    # On a cache line, as an index reads its rows fastest (aligned.py).
    out = aligned_empty((n, dim), np.uint8)
    for b, lo in enumerate(range(0, n, _BLOCK_ROWS)):
        m = min(_BLOCK_ROWS, n - lo)
        which = _rng(seed, stream, b, 0).integers(0, n_clusters, size=m)
        noise = _rng(seed, stream, b, 1).integers(0, 256, size=(m, dim, 2), dtype=np.uint8)
        x = centres[which]
        x *= spread_table[noise[..., 0]]
        x += noise_table[noise[..., 1]]
        np.maximum(x, 0.0, out=x)
        norms = np.sqrt(np.einsum("ij,ij->i", x, x))[:, None]
        # An all-zero histogram stays zero instead of becoming NaN.
        np.divide(x, norms, out=x, where=norms > 0)
        np.minimum(x, _SIFT_CLIP, out=x)
        norms = np.sqrt(np.einsum("ij,ij->i", x, x))[:, None]
        np.divide(x, norms, out=x, where=norms > 0)
        x *= _SIFT_SCALE
        np.rint(x, out=x)
        np.minimum(x, 255.0, out=x)
        out[lo : lo + m] = x
    return out


def synthetic_sift(n: int, dim: int = 128, seed: int = 0, n_clusters: int = 4096) -> np.ndarray:
    """``n`` SIFT-like uint8 vectors of ``dim`` components, shape ``(n, dim)``.

    Points are drawn around ``n_clusters`` gamma-distributed centres and
    pushed through SIFT's normalise / clip at 0.2 / renormalise / scale by 512
    recipe, so values are non-negative, skewed to small numbers with many
    zeros and a tail up to 255, and rows have norm close to 512.

    The result depends only on the arguments (for a given numpy version): the
    same call always returns the same array, and ``synthetic_sift(m)`` equals
    the first ``m`` rows of ``synthetic_sift(n)`` for ``m < n``.  Rows are
    made in fixed-size blocks, so memory beyond the result stays a few tens
    of MiB and a million rows take a few seconds.
    """
    n, dim, seed, n_clusters = _check_synth(n, dim, seed, n_clusters, "n")
    return _sift_rows(n, dim, seed, n_clusters, _KEY_BASE, seed)


def synthetic_queries(nq: int, dim: int = 128, seed: int = 0, n_clusters: int = 4096, *,
                      base_seed: int = 0) -> np.ndarray:
    """``nq`` uint8 query vectors near the rows of ``synthetic_sift(n, dim, base_seed, n_clusters)``.

    ``base_seed`` ties the queries to a base: they come from the clusters of the
    base made with that seed (and the same ``dim`` and ``n_clusters``), as new
    points near its data, never copies of its rows. ``seed`` picks which queries
    are drawn from there: another ``seed`` gives other queries near the same base.
    A base made with ``seed=s`` is queried with ``base_seed=s``; with another
    ``base_seed`` the queries lie near none of its rows.

    ``synthetic_queries(nq, seed=s, base_seed=s)`` is what ``synthetic_queries(nq,
    seed=s)`` returned when the one seed chose both, so the default call
    (``seed=0``, ``base_seed=0``) is unchanged.
    """
    nq, dim, seed, n_clusters = _check_synth(nq, dim, seed, n_clusters, "nq")
    if int(base_seed) != base_seed or base_seed < 0:
        raise ValueError(f"base_seed must be a non-negative integer, got {base_seed!r}")
    return _sift_rows(nq, dim, seed, n_clusters, _KEY_QUERIES, int(base_seed))
