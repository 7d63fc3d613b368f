"""Vector and ground-truth files of the nearest-neighbour benchmark world.

``tavrin_l2.datasets`` re-exports every public name here, beside the synthetic
data of :mod:`tavrin_l2.synthetic`.

Formats (all fields little-endian, no magic number):

big-ann-benchmarks vectors, ``.u8bin`` / ``.i8bin`` / ``.fbin`` / ``.ibin``
    uint32 ``n``, uint32 ``d``, then ``n * d`` items row-major
    (uint8 / int8 / float32 / int32).

big-ann-benchmarks k-NN ground truth (any file name)
    uint32 ``nq``, uint32 ``k``, then all ``nq * k`` int32 neighbour ids
    (row-major), then all ``nq * k`` float32 distances.  Some published
    files stop after the ids; :func:`read_groundtruth` accepts those too.

big-ann-benchmarks range results (any file name)
    int32 ``nq``, int32 ``total``, int32 ``counts[nq]``, then all ``total``
    int32 ids, then all ``total`` float32 distances: query ``i`` owns the
    ``counts[i]`` entries after those of queries ``0 .. i-1``.  The readers
    and writers speak the compressed-row layout of the range searches
    instead (``lims``, ``nq + 1`` int64 offsets), which is the running sum
    of the counts.

TEXMEX ``.bvecs`` / ``.fvecs`` / ``.ivecs``
    one record per vector: int32 ``d``, then ``d`` components
    (uint8 / float32 / int32).

Readers memory-map the file read-only (``numpy.memmap``, mode ``'r'``) and
return views of it, so opening a billion-row file costs nothing until rows
are touched.  Everything they learn from a header is checked against the
file's real size before any mapping is made, so a damaged or hostile header
can never make them allocate or read beyond the file: such files raise
``ValueError`` naming the file and what is wrong with it.  A missing file
raises the usual ``FileNotFoundError``.

Writers validate the array first (a ``ValueError`` leaves the file system
untouched), write to a temporary file in the target's folder, ``fsync`` it
and move it over the target with ``os.replace``.  A reader therefore never
sees a half-written file, and overwriting a file that is currently mapped is
safe: existing maps keep the old contents.  :func:`atomic_write` is that
writer on its own, for any other file (the command line's plot and JSON).

An index can be built straight from a ``.u8bin`` file without a copy:
``read_bin`` returns a C-contiguous uint8 memmap, which ``build_numpy`` uses
as it is.  ``.bvecs`` rows are interleaved with their dimension fields, so
their view is not contiguous and ``build_numpy`` makes one packed copy.

int8 vectors (``.i8bin``, the output of many embedding models) are searched
exactly through a shift: adding 128 to every component of the rows and of the
queries leaves every difference, and so every squared L2 distance and every
neighbour, unchanged.  :func:`int8_to_uint8` does that for rows (and int8
queries), :func:`read_int8_as_uint8` for a file; float queries take ``+ 128``.
Handing int8 rows to ``build_numpy`` directly would wrap -1 to 255 (it warns).

Two ground-truth layouts are in use under the same header.  The compiled
module's ``read_bigann_groundtruth`` reads the interleaved per-record layout
(each record holds its ``k`` ids directly followed by its ``k`` distances).
Files produced by big-ann-benchmarks and by :func:`write_groundtruth` hold
all ids first and all distances after them; read those with
:func:`read_groundtruth`.  The two layouts have the same size, so neither
reader can tell them apart: use the reader that matches the file's origin.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

import numpy as np

from .aligned import aligned_empty

# The file-format API, which datasets re-exports; atomic_write is public too, but
# it serves other files (the command line's plot and JSON).
__all__ = [
    "BIN_SUFFIXES",
    "VECS_SUFFIXES",
    "read_bin",
    "write_bin",
    "read_groundtruth",
    "write_groundtruth",
    "read_range_results",
    "write_range_results",
    "range_results_writer",
    "read_vecs",
    "write_vecs",
    "read_vectors",
    "write_vectors",
    "int8_to_uint8",
    "read_int8_as_uint8",
]

#: Item type of each big-ann-benchmarks vector file, by suffix.
BIN_SUFFIXES = {
    ".u8bin": np.dtype("<u1"),
    ".i8bin": np.dtype("<i1"),
    ".fbin": np.dtype("<f4"),
    ".ibin": np.dtype("<i4"),
}

#: Component type of each TEXMEX vector file, by suffix.
VECS_SUFFIXES = {
    ".bvecs": np.dtype("<u1"),
    ".fvecs": np.dtype("<f4"),
    ".ivecs": np.dtype("<i4"),
}

_ALL_SUFFIXES = (*BIN_SUFFIXES, *VECS_SUFFIXES)
_HEADER = np.dtype([("n", "<u4"), ("d", "<u4")])
_U32_MAX = 2**32 - 1
INT32_MAX = 2**31 - 1
# Rows per chunk when writing or scanning, sized so a chunk stays a few MiB
# whatever the dimension.
_CHUNK_BYTES = 1 << 24


# --------------------------------------------------------------------------
# shared helpers


def _name(path) -> str:
    return os.fspath(path)


def _suffix(path) -> str:
    return Path(os.fspath(path)).suffix.lower()


def _bad(path, problem: str) -> ValueError:
    return ValueError(f"{_name(path)}: {problem}")


def _file_size(path) -> int:
    return os.stat(path).st_size


def _read_record(path, size: int, layout: np.dtype) -> np.void:
    """The header of a file of `size` bytes, as one record of `layout`."""
    if size < layout.itemsize:
        raise _bad(path, f"file is {size} bytes, shorter than the {layout.itemsize}-byte header")
    with open(path, "rb") as f:
        raw = f.read(layout.itemsize)
    if len(raw) < layout.itemsize:  # the file shrank under us
        raise _bad(path, "file is shorter than its header")
    return np.frombuffer(raw, dtype=layout)[0]


def _read_header(path, size: int) -> tuple[int, int]:
    header = _read_record(path, size, _HEADER)
    return int(header["n"]), int(header["d"])


def _check_range(path, total: int, start: int, count, what: str) -> int:
    start = int(start)
    if not 0 <= start <= total:
        raise _bad(path, f"start {start} is outside 0..{total} (the file holds {total} {what})")
    if count is None:
        return total - start
    count = int(count)
    if not 0 <= count <= total - start:
        raise _bad(
            path,
            f"count {count} from start {start} is outside the file's {total} {what}",
        )
    return count


def _memmap(path, dtype, offset: int, shape):
    # numpy refuses to map zero bytes of an otherwise valid file; an empty
    # selection needs no mapping anyway.
    if 0 in shape:
        return np.zeros(shape, dtype=dtype)
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape)


def _as_matrix(array, target: np.dtype, path, what: str = "array") -> np.ndarray:
    """``array`` as a 2-D array that can be stored as ``target`` without loss.

    Integer data is accepted for an integer target when every value fits;
    floating data is rounded to float32 for a float32 target (the formats have
    no wider float).  Everything else is refused rather than silently changed.
    """
    a = np.asarray(array)
    if a.ndim != 2:
        raise _bad(path, f"{what} must be 2-D (rows, dim), got shape {a.shape}")
    if a.dtype == target:
        return a
    src = a.dtype
    if np.can_cast(src, target, casting="safe"):
        return a
    if target.kind == "f" and src.kind == "f":
        return a
    if target.kind in "iu" and src.kind in "iub":
        if a.size:
            info = np.iinfo(target)
            lo, hi = int(a.min()), int(a.max())
            if lo < info.min or hi > info.max:
                raise _bad(
                    path,
                    f"{what} values {lo}..{hi} do not fit {target.name} ({info.min}..{info.max})",
                )
        return a
    raise _bad(path, f"{what} of dtype {src} cannot be stored as {target.name} without loss")


def _new_file_mode() -> int:
    """Permission bits an ordinary ``open(path, 'w')`` would give a new file."""
    umask = None
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    umask = int(line.split()[1], 8)
                    break
    if umask is None:
        # Not thread-safe, hence only the fallback.
        umask = os.umask(0o022)
        os.umask(umask)
    return 0o666 & ~umask


@contextlib.contextmanager
def atomic_write(path):
    """Yield a binary file that replaces ``path`` only once it is complete and on disk.

    The new file gets the permission bits a plain ``open(path, "w")`` would
    give it; if the block raises, ``path`` is left as it was.
    """
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, _new_file_mode())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    # Make the rename itself durable; not every platform can open a folder.
    with contextlib.suppress(OSError):
        dfd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)


def _write_rows(f, a: np.ndarray, target: np.dtype) -> None:
    """Write ``a`` row-major as ``target`` a chunk at a time, so a big or
    non-contiguous input never needs a full converted copy."""
    n, d = a.shape
    rows = max(1, _CHUNK_BYTES // max(1, d * target.itemsize))
    for lo in range(0, n, rows):
        chunk = np.ascontiguousarray(a[lo : lo + rows], dtype=target)
        f.write(chunk.reshape(-1).view(np.uint8))


# --------------------------------------------------------------------------
# big-ann-benchmarks vectors


def _bin_dtype(path, dtype) -> np.dtype:
    if dtype is None:
        suffix = _suffix(path)
        if suffix not in BIN_SUFFIXES:
            raise _bad(
                path,
                f"unknown suffix {suffix!r}; expected one of {', '.join(BIN_SUFFIXES)} or an explicit dtype",
            )
        return BIN_SUFFIXES[suffix]
    dt = np.dtype(dtype).newbyteorder("<")
    if dt not in BIN_SUFFIXES.values():
        raise _bad(path, f"dtype {np.dtype(dtype)} is not one of uint8, int8, float32, int32")
    return dt


def read_bin(path, dtype=None, start: int = 0, count: int | None = None) -> np.ndarray:
    """Map rows ``start .. start+count`` of a big-ann-benchmarks vector file.

    ``dtype`` defaults to the one the suffix names (``.u8bin`` uint8,
    ``.i8bin`` int8, ``.fbin`` float32, ``.ibin`` int32); pass it to read a
    file with another name.  ``count=None`` reads to the end.  Returns a
    read-only, C-contiguous ``numpy.memmap`` of shape ``(count, d)`` (a plain
    empty array when no rows are selected).
    """
    dt = _bin_dtype(path, dtype)
    size = _file_size(path)
    n, d = _read_header(path, size)
    body = size - _HEADER.itemsize
    expected = n * d * dt.itemsize
    if body != expected:
        hint = ""
        if dt.kind == "i" and dt.itemsize == 4 and body == 2 * expected:
            hint = "; it looks like a k-NN ground-truth file with distances, read it with read_groundtruth"
        raise _bad(
            path,
            f"header says {n} rows of {d} {dt.name} ({expected} bytes of data), "
            f"but the file holds {body} bytes after the header{hint}",
        )
    if d == 0 and n > 0:
        raise _bad(path, f"header says {n} rows of dimension 0")
    count = _check_range(path, n, start, count, "rows")
    return _memmap(path, dt, _HEADER.itemsize + int(start) * d * dt.itemsize, (count, d))


def write_bin(path, array, dtype=None) -> None:
    """Write a 2-D array as a big-ann-benchmarks vector file, atomically.

    The item type comes from the suffix (or ``dtype``).  Arrays of another
    dtype are converted only when no value changes (integers that fit, or
    floats to float32); anything else raises ``ValueError``.
    """
    dt = _bin_dtype(path, dtype)
    a = _as_matrix(array, dt, path)
    n, d = a.shape
    if n > _U32_MAX or d > _U32_MAX:
        raise _bad(path, f"shape {a.shape} does not fit the format's 32-bit counts")
    if d == 0 and n > 0:
        raise _bad(path, "rows of dimension 0 cannot be stored")
    header = np.array([(n, d)], dtype=_HEADER)
    with atomic_write(path) as f:
        f.write(header.tobytes())
        _write_rows(f, a, dt)


# --------------------------------------------------------------------------
# big-ann-benchmarks ground truth

_GT_IDS = np.dtype("<i4")
_GT_DISTS = np.dtype("<f4")


def read_groundtruth(path) -> tuple[np.ndarray, np.ndarray | None]:
    """Map a k-NN ground-truth file in the big-ann-benchmarks layout.

    Returns ``(ids, dists)``: ``(nq, k)`` int32 neighbour ids and ``(nq, k)``
    float32 distances, both read-only memmaps.  Files holding only the ids
    (header, then ``nq * k`` int32) give ``dists = None``.

    This is not the layout of the compiled module's ``read_bigann_groundtruth``,
    which expects each record's distances right after that record's ids; a
    file of that kind has the same size and would be misread here.
    """
    size = _file_size(path)
    nq, k = _read_header(path, size)
    body = size - _HEADER.itemsize
    ids_bytes = nq * k * _GT_IDS.itemsize
    full_bytes = ids_bytes + nq * k * _GT_DISTS.itemsize
    if body == full_bytes:
        has_dists = True
    elif body == ids_bytes:
        has_dists = False
    elif body < ids_bytes:
        raise _bad(
            path,
            f"truncated ground truth: header says {nq} queries x {k} neighbours "
            f"({ids_bytes} bytes of ids), but the file holds {body} bytes after the header",
        )
    elif body < full_bytes:
        raise _bad(
            path,
            f"truncated ground truth: {body - ids_bytes} of the {full_bytes - ids_bytes} "
            f"bytes of distances for {nq} queries x {k} neighbours are present",
        )
    else:
        raise _bad(
            path,
            f"header says {nq} queries x {k} neighbours ({full_bytes} bytes of ids and "
            f"distances), but the file holds {body} bytes after the header",
        )
    ids = _memmap(path, _GT_IDS, _HEADER.itemsize, (nq, k))
    dists = _memmap(path, _GT_DISTS, _HEADER.itemsize + ids_bytes, (nq, k)) if has_dists else None
    return ids, dists


def write_groundtruth(path, ids, dists) -> None:
    """Write k-NN ground truth in the big-ann-benchmarks layout, atomically.

    ``ids`` is ``(nq, k)`` of integers that fit int32 (int64 results from
    other libraries are fine); ``dists`` is the matching ``(nq, k)`` float
    array, or ``None`` to write an ids-only file.
    """
    ids_a = _as_matrix(ids, _GT_IDS, path, "ids")
    dists_a = None
    if dists is not None:
        dists_a = _as_matrix(dists, _GT_DISTS, path, "dists")
        if dists_a.shape != ids_a.shape:
            raise _bad(path, f"dists shape {dists_a.shape} differs from ids shape {ids_a.shape}")
    nq, k = ids_a.shape
    if nq > _U32_MAX or k > _U32_MAX:
        raise _bad(path, f"shape {ids_a.shape} does not fit the format's 32-bit counts")
    header = np.array([(nq, k)], dtype=_HEADER)
    with atomic_write(path) as f:
        f.write(header.tobytes())
        _write_rows(f, ids_a, _GT_IDS)
        if dists_a is not None:
            _write_rows(f, dists_a, _GT_DISTS)


# --------------------------------------------------------------------------
# big-ann-benchmarks range results

_RANGE_HEADER = np.dtype([("nq", "<i4"), ("total", "<i4")])
_RANGE_INT = np.dtype("<i4")


def read_range_results(path) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Read a range-search result file in the big-ann-benchmarks layout.

    Returns ``(lims, ids, dists)`` in the layout ``search_range_batch`` returns:
    query ``i``'s rows are ``ids[lims[i]:lims[i + 1]]`` with their distances at
    the same places.  ``lims`` is an int64 array of ``nq + 1`` offsets in memory
    (the running sum of the file's counts); ``ids`` (int32) and ``dists``
    (float32) are read-only memmaps of the file.
    """
    size = _file_size(path)
    header = _read_record(path, size, _RANGE_HEADER)
    nq, total = int(header["nq"]), int(header["total"])
    if nq < 0 or total < 0:
        raise _bad(path, f"header says {nq} queries and {total} results; neither may be negative")
    counts_end = _RANGE_HEADER.itemsize + 4 * nq
    expected = counts_end + 8 * total
    if size != expected:
        problem = "truncated range results" if size < expected else f"{size - expected} trailing bytes"
        raise _bad(
            path,
            f"{problem}: header says {nq} queries and {total} results ({expected} bytes in all), "
            f"but the file holds {size} bytes",
        )
    counts = _memmap(path, _RANGE_INT, _RANGE_HEADER.itemsize, (nq,))
    lims = np.zeros(nq + 1, dtype=np.int64)
    np.cumsum(counts, dtype=np.int64, out=lims[1:])
    negative = np.flatnonzero(counts < 0)
    if negative.size:
        i = int(negative[0])
        raise _bad(path, f"query {i} has a negative count, {int(counts[i])}")
    if lims[-1] != total:
        raise _bad(path, f"the counts add up to {int(lims[-1])} results, but the header says {total}")
    ids = _memmap(path, _RANGE_INT, counts_end, (total,))
    dists = _memmap(path, _GT_DISTS, counts_end + 4 * total, (total,))
    return lims, ids, dists


def _as_vector(array, target: np.dtype, path, what: str) -> np.ndarray:
    a = np.asarray(array)
    if a.ndim != 1:
        raise _bad(path, f"{what} must be 1-D, got shape {a.shape}")
    if a.size == 0:  # numpy gives [] the dtype float64; nothing in it can be lost
        return np.zeros(0, dtype=target)
    return _as_matrix(a[:, None], target, path, what)[:, 0]


def _write_items(f, a: np.ndarray, target: np.dtype) -> None:
    _write_rows(f, a[:, None], target)


class RangeResultsWriter:
    """Appends the answers of consecutive blocks of queries to a range result file.

    Made by :func:`range_results_writer`; see there.
    """

    def __init__(self, path, nq: int, f, dists_spill):
        self._path, self._nq, self._f, self._spill = path, nq, f, dists_spill
        self.queries = 0  #: queries written so far
        self.total = 0  #: results written so far
        self._ids_end = f.tell()

    def write(self, lims, ids, dists) -> None:
        """Append the answers of the next ``len(lims) - 1`` queries.

        ``lims`` holds the block's own offsets (``lims[0] == 0``,
        non-decreasing, ``lims[-1] == len(ids)``), as ``search_range_batch``
        returns them.  ``ids`` must fit int32; ``dists`` are stored as float32.
        Invalid arrays raise ``ValueError`` before anything of the block is written.
        """
        path = self._path
        lims_a = _as_vector(lims, np.dtype("<i8"), path, "lims")
        ids_a = _as_vector(ids, _RANGE_INT, path, "ids")
        dists_a = _as_vector(dists, _GT_DISTS, path, "dists")
        if len(lims_a) == 0:
            raise _bad(path, "lims must hold at least one offset (nq + 1 of them)")
        steps = np.diff(lims_a)
        if lims_a[0] != 0 or (steps.size and steps.min() < 0):
            raise _bad(path, "lims must start at 0 and never decrease")
        if lims_a[-1] != len(ids_a) or len(dists_a) != len(ids_a):
            raise _bad(
                path,
                f"lims end at {int(lims_a[-1])}, but there are {len(ids_a)} ids and {len(dists_a)} distances",
            )
        nq = len(lims_a) - 1
        if self.queries + nq > self._nq:
            raise _bad(path, f"{self.queries + nq} queries written, but the file was opened for {self._nq}")
        if self.total + len(ids_a) > INT32_MAX:
            raise _bad(
                path,
                f"more than {INT32_MAX} results in all, the most the format's int32 total can count",
            )
        f = self._f
        f.seek(_RANGE_HEADER.itemsize + 4 * self.queries)
        f.write(steps.astype(_RANGE_INT).tobytes())
        f.seek(self._ids_end)
        _write_items(f, ids_a, _RANGE_INT)
        self._ids_end = f.tell()
        _write_items(self._spill, dists_a, _GT_DISTS)
        self.queries += nq
        self.total += len(ids_a)

    def _finish(self) -> None:
        if self.queries != self._nq:
            raise _bad(self._path, f"only {self.queries} of the {self._nq} queries were written")
        f = self._f
        f.seek(self._ids_end)
        self._spill.seek(0)
        shutil.copyfileobj(self._spill, f, _CHUNK_BYTES)
        f.seek(0)
        f.write(np.array([(self._nq, self.total)], dtype=_RANGE_HEADER).tobytes())


@contextlib.contextmanager
def range_results_writer(path, nq: int):
    """Write a range result file for ``nq`` queries a block at a time, atomically.

    Yields a writer whose ``write(lims, ids, dists)`` appends the answers of the
    next queries, so results far larger than memory can be written as they are
    found.  When the block ends, every one of the ``nq`` queries must have been
    written; then the file replaces ``path`` (see :func:`atomic_write`).  If the
    block raises, or too few queries were written (``ValueError``), ``path`` is
    left as it was.  The distances wait in an unnamed temporary file in the
    target's folder until the ids are all written.
    """
    nq = int(nq)
    if not 0 <= nq <= INT32_MAX:
        raise _bad(path, f"{nq} queries do not fit the format's int32 count")
    folder = os.path.dirname(os.path.abspath(os.fspath(path)))
    with atomic_write(path) as f, tempfile.TemporaryFile(dir=folder) as spill:
        # The header and the counts are filled in as they become known.
        f.seek(_RANGE_HEADER.itemsize + 4 * nq)
        writer = RangeResultsWriter(path, nq, f, spill)
        yield writer
        writer._finish()


def write_range_results(path, lims, ids, dists) -> None:
    """Write range-search results in the big-ann-benchmarks layout, atomically.

    Takes what ``search_range_batch`` returns: ``lims`` (``nq + 1`` offsets from
    0), ``ids`` (integers that fit int32) and ``dists`` (stored as float32).
    """
    nq = max(0, len(np.asarray(lims)) - 1) if np.ndim(lims) == 1 else 0
    with range_results_writer(path, nq) as out:
        out.write(lims, ids, dists)


# --------------------------------------------------------------------------
# TEXMEX vectors


def _vecs_dtype(path) -> np.dtype:
    suffix = _suffix(path)
    if suffix not in VECS_SUFFIXES:
        raise _bad(path, f"unknown suffix {suffix!r}; expected one of {', '.join(VECS_SUFFIXES)}")
    return VECS_SUFFIXES[suffix]


def read_vecs(path, start: int = 0, count: int | None = None) -> np.ndarray:
    """Map records ``start .. start+count`` of a ``.bvecs`` / ``.fvecs`` / ``.ivecs`` file.

    Returns an ``(count, d)`` view into a read-only structured memmap.  Each
    row sits between two dimension fields, so the view is *not* C-contiguous
    (row stride ``4 + d * itemsize``); use ``numpy.ascontiguousarray`` for a
    packed copy.  Every selected record's dimension field is checked against
    the first record's.
    """
    dt = _vecs_dtype(path)
    size = _file_size(path)
    if size < 4:
        raise _bad(path, f"file is {size} bytes, shorter than one record's 4-byte dimension field")
    with open(path, "rb") as f:
        raw = f.read(4)
    if len(raw) < 4:
        raise _bad(path, "file is shorter than one record's dimension field")
    d = int(np.frombuffer(raw, dtype="<i4")[0])
    if d <= 0:
        raise _bad(path, f"first record has dimension {d}; it must be positive")
    record = 4 + d * dt.itemsize
    if size % record:
        raise _bad(
            path,
            f"file size {size} is not a whole number of {record}-byte records "
            f"(dimension {d} from the first record)",
        )
    n = size // record
    count = _check_range(path, n, start, count, "records")
    rec_dt = np.dtype([("d", "<i4"), ("v", dt, (d,))])
    recs = _memmap(path, rec_dt, int(start) * record, (count,))
    # Vectorised, but a chunk at a time so a huge file needs no huge mask.
    rows = max(1, _CHUNK_BYTES // record)
    for lo in range(0, count, rows):
        dims = recs["d"][lo : lo + rows]
        bad = np.flatnonzero(dims != d)
        if bad.size:
            i = int(bad[0])
            raise _bad(
                path,
                f"record {int(start) + lo + i} has dimension {int(dims[i])}, but the first record has {d}",
            )
    return recs["v"]


def write_vecs(path, array) -> None:
    """Write a 2-D array as a ``.bvecs`` / ``.fvecs`` / ``.ivecs`` file, atomically.

    The format keeps the dimension only inside records, so at least one row
    and one column are required.  Conversion rules are those of ``write_bin``.
    """
    dt = _vecs_dtype(path)
    a = _as_matrix(array, dt, path)
    n, d = a.shape
    if n == 0 or d == 0:
        raise _bad(path, f"shape {a.shape}: the format needs at least one row of dimension >= 1")
    if d > INT32_MAX:
        raise _bad(path, f"dimension {d} does not fit the format's int32 field")
    rec_dt = np.dtype([("d", "<i4"), ("v", dt, (d,))])
    rows = max(1, _CHUNK_BYTES // rec_dt.itemsize)
    with atomic_write(path) as f:
        for lo in range(0, n, rows):
            chunk = a[lo : lo + rows]
            recs = np.empty(len(chunk), dtype=rec_dt)
            recs["d"] = d
            recs["v"] = chunk
            f.write(recs.view(np.uint8))


# --------------------------------------------------------------------------
# any vector file


def read_vectors(path, start: int = 0, count: int | None = None) -> np.ndarray:
    """Map rows of any supported vector file, chosen by its suffix.

    See :func:`read_bin` and :func:`read_vecs`; ``.bvecs``-family results are
    non-contiguous views.
    """
    suffix = _suffix(path)
    if suffix in BIN_SUFFIXES:
        return read_bin(path, start=start, count=count)
    if suffix in VECS_SUFFIXES:
        return read_vecs(path, start=start, count=count)
    raise _bad(path, f"unknown suffix {suffix!r}; expected one of {', '.join(_ALL_SUFFIXES)}")


def write_vectors(path, array) -> None:
    """Write a 2-D array in the vector format its suffix names, atomically."""
    suffix = _suffix(path)
    if suffix in BIN_SUFFIXES:
        write_bin(path, array)
    elif suffix in VECS_SUFFIXES:
        write_vecs(path, array)
    else:
        raise _bad(path, f"unknown suffix {suffix!r}; expected one of {', '.join(_ALL_SUFFIXES)}")


# --------------------------------------------------------------------------
# int8 vectors


def as_byte_rows(rows: np.ndarray) -> np.ndarray:
    """2-D rows as C-contiguous uint8: the array itself when it is uint8 (copied only
    when not contiguous), else a copy checked a few MiB at a time.

    Rows of another type are accepted when every value is a whole number 0..255, so
    that nothing is silently wrapped by a cast; any other value raises ``ValueError``
    saying so.
    """
    if rows.dtype == np.uint8:
        return rows if rows.flags.c_contiguous else np.ascontiguousarray(rows)
    out = np.empty(rows.shape, dtype=np.uint8)
    step = max(1, (1 << 22) // max(1, rows.shape[1]))
    for lo in range(0, len(rows), step):
        chunk = np.asarray(rows[lo : lo + step])
        ok = chunk.min() >= 0 and chunk.max() <= 255
        if ok and chunk.dtype.kind == "f":
            ok = bool(np.all(chunk == np.rint(chunk)))
        if not ok:
            raise ValueError(f"its {rows.dtype} values are not all whole numbers 0..255, and the "
                             "index stores uint8 vectors")
        out[lo : lo + step] = chunk
    return out


def int8_to_uint8(array) -> np.ndarray:
    """int8 rows shifted by +128 into uint8: -128 becomes 0, 0 becomes 128, 127 becomes 255.

    Every squared L2 distance between two shifted vectors equals the one between
    the originals, so an index built from ``int8_to_uint8(rows)`` finds the same
    neighbours at the same distances, provided the queries are shifted too:
    ``int8_to_uint8(queries)`` for int8 queries, ``queries + 128`` for float
    ones.  Returns a new C-contiguous uint8 array starting on a cache line,
    which ``build_numpy`` uses without a further copy.  Anything but an int8
    array raises ``TypeError``: shifting data that is not int8 would change its
    distances.
    """
    a = np.asarray(array)
    if a.dtype != np.int8:
        raise TypeError(f"int8_to_uint8 takes an int8 array, got {a.dtype}")
    out = aligned_empty(a.shape, np.uint8)
    # Two's complement: flipping the top bit of an int8 adds 128 to its value.
    np.bitwise_xor(a.view(np.uint8), np.uint8(0x80), out=out)
    return out


def read_int8_as_uint8(path, start: int = 0, count: int | None = None) -> np.ndarray:
    """Rows ``start .. start+count`` of an int8 big-ann-benchmarks file, shifted by +128.

    ``read_bin`` of an ``.i8bin`` file (or of a file with an unknown suffix, read
    as int8) through :func:`int8_to_uint8`: a C-contiguous uint8 array in memory,
    ready for ``build_numpy``.  Shift the queries by +128 as well.  A file whose
    suffix names another item type raises ``ValueError``.
    """
    if _suffix(path) in BIN_SUFFIXES and BIN_SUFFIXES[_suffix(path)] != np.int8:
        raise _bad(path, f"a {_suffix(path)} file does not hold int8 vectors; read it with read_bin")
    return int8_to_uint8(read_bin(path, dtype=np.int8, start=start, count=count))
