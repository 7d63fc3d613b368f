"""Arrays whose first byte starts on a cache line.

An index reads its rows where they lie (``build_numpy`` borrows the array). A row of
128 bytes that starts on a 64-byte cache line spans two lines; one that does not
spans three, and the hardware, which fetches lines in pairs, then reads twice the
bytes for it. Searches that read rows out of order (a filtered search over a share
of the rows, the re-rank of a walk) go up to twice as fast on a base larger than the
caches when its rows start on lines. numpy puts a large array 16 bytes past a line,
and ``read_bin`` maps a file whose 8-byte header puts every row 8 bytes past one.
"""

from __future__ import annotations

import numpy as np

__all__ = ["in_memory", "aligned_empty"]

#: Bytes in a cache line of the machines the kernels are tuned for.
CACHE_LINE = 64


def aligned_empty(shape, dtype=np.uint8) -> np.ndarray:
    """An uninitialised C-contiguous array of ``shape`` whose first byte starts on a
    cache line (its rows do too when their width in bytes is a multiple of 64)."""
    dtype = np.dtype(dtype)
    shape = tuple(int(s) for s in np.atleast_1d(shape))
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    raw = np.empty(nbytes + CACHE_LINE, dtype=np.uint8)
    skip = -raw.ctypes.data % CACHE_LINE
    return raw[skip:skip + nbytes].view(dtype).reshape(shape)


def in_memory(rows) -> np.ndarray:
    """A copy of ``rows`` in memory, C-contiguous, starting on a cache line: a base read
    with ``read_bin`` (a map of its file) becomes one whose rows an index gathers fastest."""
    a = np.asarray(rows)
    out = aligned_empty(a.shape, a.dtype)
    out[...] = a
    return out
