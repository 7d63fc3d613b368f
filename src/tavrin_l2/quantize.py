"""Float vectors (embeddings, say) as the uint8 rows an index stores.

An index holds bytes. Float rows reach it through an affine map, fitted to the rows,
that stretches their range onto 0..255; the rounded images are the rows, and the
queries go through the same map unrounded (they are float32 in every search). The
index then answers for the quantised rows: its distances are those between a mapped
query and the rounded rows, not the original float distances.

A **global** map (one offset and one scale for every component) multiplies every
squared distance by the same factor, so before rounding it keeps the ranking of the
neighbours exactly; rounding moves each component by at most half a step. A map
**per dimension** stretches each component by its own factor, which spends the 256
levels better on narrow components but weighs them more: it searches another metric,
a weighted L2, whose neighbours may differ from the float ones however fine the steps.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .aligned import aligned_empty

__all__ = ["AffineMap", "quantize_uint8"]

_LEVELS = 255.0
_BLOCK_ROWS = 1 << 16


@dataclass(frozen=True)
class AffineMap:
    """``x -> (x - offset) * scale``, component by component: the map
    :func:`quantize_uint8` fitted.

    Called on queries (``qmap(queries)``) it returns them as float32 in the space of
    the stored rows, unrounded; :meth:`rows` rounds and clips more rows into bytes
    the same way the fitted ones were.
    """

    offset: np.ndarray  # float64, one per component
    scale: np.ndarray  # float64, one per component; all equal for a global map
    per_dimension: bool

    @property
    def dim(self) -> int:
        return len(self.scale)

    @property
    def distance_scale(self) -> float | None:
        """The factor between squared distances: about ``distance_scale * d`` in the
        index for a float squared distance ``d`` (exactly, but for the rounding of the
        rows). Divide the index's distances by it to read them in the float units,
        multiply a float radius by it for ``search_range``. None for a map per dimension,
        which has no one factor."""
        return None if self.per_dimension else float(self.scale[0]) ** 2

    def __call__(self, x) -> np.ndarray:
        return self._mapped(x, "queries").astype(np.float32)

    def rows(self, x) -> np.ndarray:
        """More rows as uint8 (rounded, clipped into 0..255), on a cache line: rows added
        later must go through the map of the rows already built, not a new fit."""
        a = self._checked(x, "rows")
        out = aligned_empty(a.shape, np.uint8)
        flat, into = a.reshape(-1, self.dim), out.reshape(-1, self.dim)
        # In blocks, so the float64 arithmetic of a large array costs a block's memory.
        for lo in range(0, len(flat), _BLOCK_ROWS):
            mapped = self._map(flat[lo:lo + _BLOCK_ROWS])
            np.clip(np.rint(mapped), 0.0, _LEVELS, out=mapped)
            into[lo:lo + _BLOCK_ROWS] = mapped
        return out

    def _mapped(self, x, what: str) -> np.ndarray:
        return self._map(self._checked(x, what))

    def _map(self, a: np.ndarray) -> np.ndarray:
        return (a.astype(np.float64) - self.offset) * self.scale

    def _checked(self, x, what: str) -> np.ndarray:
        a = _numeric(x, what)
        if a.ndim not in (1, 2) or a.shape[-1] != self.dim:
            raise ValueError(f"{what} must have {self.dim} components (the fitted rows'), got shape {a.shape}")
        return a


def _numeric(x, what: str) -> np.ndarray:
    a = np.asarray(x)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be real numbers, not an array of dtype {a.dtype}")
    return a


def quantize_uint8(rows, *, per_dimension: bool = False) -> tuple[np.ndarray, AffineMap]:
    """``(uint8_rows, qmap)``: ``rows`` stretched onto 0..255 and rounded, and the map
    that did it, for the queries.

    ``rows`` is a 2-D array of real numbers (float32 embeddings, say), all finite.
    With ``per_dimension=False`` (the default) one offset and one scale take the
    smallest value of the whole array to 0 and the largest to 255, which keeps the
    ranking of neighbours but for the rounding; with ``per_dimension=True`` each
    component's own range is stretched onto 0..255, which changes the metric (see the
    module's notes). A component (or an array) whose values are all equal maps to 0.

    ``index.build_numpy(uint8_rows)``, then search with ``qmap(queries)``. The
    distances the index returns are those of the quantised vectors; for a global map
    ``qmap.distance_scale`` converts them back approximately. The rows come on a cache
    line, as the searches read them fastest.
    """
    a = _numeric(rows, "rows")
    if a.ndim != 2 or a.shape[0] == 0 or a.shape[1] == 0:
        raise ValueError(f"rows must be a 2-D array with at least one row and one column, got shape {a.shape}")
    low, high = (a.min(axis=0), a.max(axis=0)) if per_dimension else (a.min(), a.max())
    # NaN and the infinities show in the extremes, so only a failure counts them.
    if not (np.isfinite(low).all() and np.isfinite(high).all()):
        bad = int(np.count_nonzero(~np.isfinite(a)))
        raise ValueError(f"rows hold {bad} values that are NaN or infinite; no map takes them into 0..255")
    low = np.broadcast_to(np.asarray(low, np.float64), a.shape[1]).copy()
    high = np.broadcast_to(np.asarray(high, np.float64), a.shape[1]).copy()
    span = high - low
    # An equal value everywhere adds the same to every distance: any scale ranks alike.
    scale = np.divide(_LEVELS, span, out=np.ones_like(span), where=span > 0)
    qmap = AffineMap(offset=low, scale=scale, per_dimension=per_dimension)
    return qmap.rows(a), qmap
