"""Exact ground truth of a base larger than memory, resumable, optionally on a Dask cluster.

The base (one file, or several whose rows are numbered through in order) is cut into
parts. Blocks of queries go through one after another; each block reads every part
once, memory-mapped, builds a throwaway index over it and asks it for the block's
exact answer. A part's answer is exact and carries the distances one index over the
whole base computes, since every distance is a computation on its row alone; within
a part ties already go to the smaller row. Merging the parts by (distance, global
row), in the index's own float order, therefore gives the whole index's answer bit
for bit, whatever the part boundaries.

Every finished block is written atomically into a state folder beside the output,
with a manifest of what the run was started on. The output is assembled from the
blocks once all are there, written atomically, and the folder removed: a run killed
at any point and started again with ``resume=True`` writes the same bytes.

On a cluster, each (part, block of queries) is a plain task: a pure function of a
file's row range, a query file's row range and k (or the radius), which the worker
reads itself. A task lost with its worker is run again by Dask; the client merges
each part's answer exactly once, by part number.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import zlib
from collections.abc import Callable, Iterator
from dataclasses import asdict, dataclass

import numpy as np

from _tavrin_l2 import Config, TavrinL2

from . import datasets, formats
from ._sharding.merge import merge_nearest as merge_pairs
from ._sharding.merge import merge_ranges
from ._sharding.messages import Pairs, Ranges
from .formats import INT32_MAX

#: Bytes of base rows in one part: the part's map, and its index beside it
#: (8 bytes a row), stay well under 2 GiB of resident memory.
PART_BYTES = 1 << 29
#: Queries in one block: each block reads the whole base once and is the unit of resume.
BLOCK_QUERIES = 1000
#: Queries per range search call within a block, and the most rows such a call's
#: merged answer may hold before it is split in halves (never below the base's rows,
#: so one query alone always fits).
RANGE_QUERIES = 64
RANGE_RESULTS = 1 << 24
#: A part searched by a block of at least BOUNDS_FROM_QUERIES queries gets bounds of
#: BOUNDS_DIM projected dimensions: rows far from every query are then never read,
#: while the answers stay the exact ones. Their build costs about as much as a scan
#: of the part for 80 queries (and below 32,768 rows the searches never use them).
BOUNDS_DIM = 32
BOUNDS_FROM_QUERIES = 512
BOUNDS_FROM_ROWS = 1 << 15
#: The most results a range file can count (its int32 total).
RANGE_TOTAL_MAX = INT32_MAX

#: Seconds to wait for a Dask scheduler to answer before giving up.
SCHEDULER_SECONDS = 30.0

STATE_SUFFIX = ".partial"
MANIFEST = "manifest.json"
STATE_VERSION = 1
# The fingerprint of a base file: its header and this many chunks spread over it.
SAMPLED_CHUNKS = 16
CHUNK_BYTES = 1 << 16


class GroundTruthError(Exception):
    """A failure the user can fix, told in one line."""


def _reached(stage: str, block: int | None, part: int | None = None) -> None:
    """Called at every point a run can be cut short; the tests stop runs here."""


# --------------------------------------------------------------------------- inputs


@dataclass(frozen=True)
class BaseFile:
    """One base file as the run found it: its rows and what identifies its bytes."""

    path: str  # absolute, so workers elsewhere find it
    rows: int
    dim: int
    dtype: str
    size: int
    fingerprint: int


@dataclass(frozen=True)
class QueryFile:
    path: str
    rows: int
    dim: int
    size: int
    crc32: int


@dataclass(frozen=True)
class Part:
    """Rows ``first .. first + count`` of one base file; ``start`` is the global row of the first."""

    path: str
    first: int
    count: int
    start: int


@dataclass(frozen=True)
class QueryRows:
    """Rows ``lo .. hi`` of the query file, read where the answer is computed."""

    path: str
    lo: int
    hi: int

    def open(self) -> np.ndarray:
        return read_queries(self.path, self.lo, self.hi - self.lo)


def read_queries(path: str, start: int = 0, count: int | None = None) -> np.ndarray:
    rows = datasets.read_vectors(path, start, count)
    return np.ascontiguousarray(rows, dtype=np.float32)


def file_fingerprint(path: str, size: int) -> int:
    """CRC-32 of the header and of SAMPLED_CHUNKS chunks spread evenly up to the end.

    Cheap on a file of any size, and it changes with a rewritten header or with data
    rewritten in a sampled place; the size catches a truncated or extended file.
    """
    crc = 0
    offsets = sorted({0, *(i * max(0, size - CHUNK_BYTES) // (SAMPLED_CHUNKS - 1)
                           for i in range(SAMPLED_CHUNKS))})
    with open(path, "rb") as f:
        for offset in offsets:
            f.seek(offset)
            crc = zlib.crc32(f.read(CHUNK_BYTES), crc)
    return crc


def file_crc32(path: str) -> int:
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            crc = zlib.crc32(chunk, crc)
    return crc


def describe_base(path, rows: int, dim: int, dtype) -> BaseFile:
    path = os.path.abspath(os.fspath(path))
    size = os.stat(path).st_size
    return BaseFile(path, int(rows), int(dim), np.dtype(dtype).name, size, file_fingerprint(path, size))


def describe_queries(path, rows: int, dim: int) -> QueryFile:
    path = os.path.abspath(os.fspath(path))
    return QueryFile(path, int(rows), int(dim), os.stat(path).st_size, file_crc32(path))


def check_bases(files: list[BaseFile]) -> None:
    """Refuses base files whose rows cannot be numbered through as one base."""
    first = files[0]
    for f in files[1:]:
        if f.dim != first.dim:
            raise GroundTruthError(f"base file {f.path} has dimension {f.dim}, but {first.path} "
                                   f"has {first.dim}")
        if f.dtype != first.dtype:
            raise GroundTruthError(f"base file {f.path} holds {f.dtype} values, but {first.path} "
                                   f"holds {first.dtype}")


def plan_parts(files: list[BaseFile], part_rows: int) -> list[Part]:
    """The base cut into parts of at most part_rows rows; no part spans two files."""
    parts, start = [], 0
    for f in files:
        for first in range(0, f.rows, part_rows):
            count = min(part_rows, f.rows - first)
            parts.append(Part(f.path, first, count, start + first))
        start += f.rows
    return parts


def default_part_rows(dim: int, dtype: str = "uint8") -> int:
    # Rows of a wider item type are converted a part at a time: the part's bytes as
    # stored are what its map and the conversion's temporaries cost.
    return max(1, PART_BYTES // max(1, dim * np.dtype(dtype).itemsize))


def read_part(part: Part) -> np.ndarray:
    """A part's rows as C-contiguous uint8: a view of a ``.u8bin`` file, else a checked copy."""
    rows = datasets.read_vectors(part.path, part.first, part.count)
    try:
        return formats.as_byte_rows(rows)
    except ValueError as e:
        raise GroundTruthError(f"cannot use base file {part.path}: {e}") from None


# --------------------------------------------------------------------------- one part


def part_index(rows: np.ndarray, k: int, queries: int = 0) -> TavrinL2:
    """The index a block of ``queries`` queries searches a part with."""
    cfg = Config()
    cfg.dim = rows.shape[1]
    cfg.k = max(1, k)
    # Exact answers need the projections only to leave far rows unread: for a few
    # queries the build would cost more than it saves.
    bounds = queries >= BOUNDS_FROM_QUERIES and rows.shape[0] >= BOUNDS_FROM_ROWS
    cfg.stage1_dim = min(BOUNDS_DIM, cfg.dim) if bounds else 0
    index = TavrinL2(cfg)
    index.build_numpy(rows)
    return index


def part_answer(part: Part, queries, kind: str, arg):
    """A part's exact answer for a block of queries, in global rows.

    kind "nearest" (arg k): Pairs of int64 rows and float32 distances, each
    (nq, min(k, rows)).
    kind "reach" (arg (k, reach)): the rows that may still enter each query's k
    nearest, as Ranges for merge_ranges: those within reach[q], and the k nearest
    for a query whose reach is NaN (see reached_rows).
    kind "within" (arg (radius, cap)): Ranges of int64 rows and float32 distances,
    incomplete_from at least 0 when the part alone holds more than cap rows within
    the radius of the block.
    """
    if isinstance(queries, QueryRows):
        try:
            queries = queries.open()
        except (OSError, ValueError) as e:
            raise GroundTruthError(f"cannot read query file {queries.path}: {_why(e, queries.path)}") from None
    try:
        rows = read_part(part)
    except (OSError, ValueError) as e:  # gone or cut short since the run began
        raise GroundTruthError(f"cannot read base file {part.path}: {_why(e, part.path)}") from None
    if kind == "nearest":
        k = min(int(arg), part.count)
        index = part_index(rows, k, len(queries))
        ids, dists = index.search_exact_batch(queries, k=k)
        return Pairs(ids.astype(np.int64) + part.start, dists)
    if kind == "reach":
        k, reach = arg
        k = min(int(k), part.count)
        return reached_rows(part_index(rows, k, len(queries)), queries, k, reach, part.start)
    radius, cap = arg
    index = part_index(rows, 1, len(queries))
    found = Ranges(*index._search_range_batch_with_cut(queries, radius, max_results=cap))
    return found._replace(rows=found.rows.astype(np.int64) + part.start)


# --------------------------------------------------------------------------- merges


def merge_nearest(a: Pairs | None, b: Pairs, k: int) -> Pairs:
    """The k best (distance, global row) pairs of every query over two answers.

    Order is the index's pair order, as the sharded index merges it: distance as the
    index orders floats, then the smaller row. Rows are unique across answers, so the
    order is total and the result does not depend on which answer came first.
    """
    b = Pairs(*b)  # a part's answer, or any (rows, distances) pair of arrays
    if a is None:
        return Pairs(b.rows[:, :k], b.values[:, :k])
    return merge_pairs([Pairs(*a), b], k, k)


def reach_of(best: Pairs | None, k: int) -> np.ndarray | None:
    """Per query, the k-th distance of the answer so far, or NaN where it is not finite.

    A row of a later part farther than it is farther than k rows already found, so it
    cannot enter the answer, whatever its row. None while the answers hold fewer than k
    rows (merge_nearest pads them with row -1).
    """
    if best is None or best.values.shape[1] < k or (best.rows[:, k - 1] < 0).any():
        return None
    reach = best.values[:, k - 1].astype(np.float32)
    reach[~np.isfinite(reach)] = np.nan
    return reach


def reached_rows(index: TavrinL2, queries: np.ndarray, k: int, reach: np.ndarray, start: int
                 ) -> list[Ranges]:
    """The rows of a part's index (first global row ``start``) that may enter the queries'
    k nearest: every row within reach[q] of query q, and the k nearest of a query whose
    reach is NaN. Two answers, as merge_ranges takes them.

    A part holding more than RANGE_RESULTS rows within the reach of the queries answers
    every one of them with its k nearest instead.
    """
    nq = len(queries)
    near = np.flatnonzero(~np.isnan(reach))
    lims = np.zeros(nq + 1, dtype=np.int64)
    ids, dists = np.zeros(0, np.int64), np.zeros(0, np.float32)
    if len(near):
        near_lims, ids, dists, incomplete_from = index._search_range_batch_with_cut(
            queries[near], reach[near], max_results=RANGE_RESULTS)
        if incomplete_from >= 0:
            near = near[:0]
            ids, dists = ids[:0], dists[:0]
        else:
            counts = np.zeros(nq, dtype=np.int64)
            counts[near] = np.diff(near_lims)
            np.cumsum(counts, out=lims[1:])
    rest = np.setdiff1d(np.arange(nq), near)
    rest_lims = np.zeros(nq + 1, dtype=np.int64)
    rest_ids, rest_dists = np.zeros(0, np.int64), np.zeros(0, np.float32)
    if len(rest):
        rest_ids, rest_dists = index.search_exact_batch(queries[rest], k=k)
        counts = np.zeros(nq, dtype=np.int64)
        counts[rest] = k
        np.cumsum(counts, out=rest_lims[1:])
    return [Ranges(lims, ids.astype(np.int64) + start, dists),
            Ranges(rest_lims, rest_ids.astype(np.int64).ravel() + start, rest_dists.ravel())]


def merge_reached(best: Pairs, found: list[Ranges], k: int) -> Pairs:
    """The k best pairs of every query over the answer so far (k a query, as reach_of
    needs) and the rows a later part found within its reach (reached_rows), in the
    pair order of merge_nearest."""
    nq, width = best.rows.shape
    held = Ranges(np.arange(nq + 1, dtype=np.int64) * width, best.rows.ravel(),
                  best.values.ravel())
    answers = [held, *found]
    merged = merge_ranges(answers, [0] * len(answers), nq, None)
    at = merged.lims[:-1, None] + np.arange(k)
    return Pairs(merged.rows[at], merged.distances[at])


def merge_within(answers: list[Ranges], nq: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every part's range answer as one: each query's rows in (distance, global row) order."""
    merged = merge_ranges(answers, [0] * len(answers), nq, None)
    return merged.lims, merged.rows, merged.distances


# --------------------------------------------------------------------------- where parts run


class LocalParts:
    """Parts answered in this process, one after another: one part's rows mapped at a time."""

    def answers(self, parts: list[Part], queries: np.ndarray, query_rows: QueryRows, kind: str,
                arg) -> Iterator[tuple[int, object]]:
        for number, part in enumerate(parts):
            yield number, part_answer(part, queries, kind, arg)

    def nearest(self, parts: list[Part], queries: np.ndarray, query_rows: QueryRows, k: int
                ) -> Iterator[tuple[int, tuple[np.ndarray, np.ndarray]]]:
        """The block's k nearest over the parts so far, after each part. Once a query has k,
        a later part is asked only for its rows within the k-th distance: through the
        bounds, a part whose rows all lie farther is left almost unread."""
        best = None
        for number, part in enumerate(parts):
            reach = reach_of(best, k)
            if reach is None:
                best = merge_nearest(best, part_answer(part, queries, "nearest", k), k)
            else:
                best = merge_reached(best, part_answer(part, queries, "reach", (k, reach)), k)
            yield number, best

    def close(self) -> None:
        pass


class DaskParts:
    """Parts answered as plain tasks on a Dask cluster; the workers read the files themselves."""

    def __init__(self, address: str):
        try:
            from distributed import Client
        except ImportError:
            raise GroundTruthError("--scheduler needs Dask's distributed scheduler: "
                                   "pip install 'tavrin-l2[dask]'") from None
        try:
            self._client = Client(address, timeout=SCHEDULER_SECONDS)
        except (OSError, TimeoutError) as e:
            raise GroundTruthError(f"cannot reach the Dask scheduler at {address}: {e}") from None

    def answers(self, parts, queries, query_rows, kind, arg):
        from distributed import as_completed

        futures = {self._client.submit(part_answer, part, query_rows, kind, arg, pure=False): number
                   for number, part in enumerate(parts)}
        seen: set[int] = set()
        try:
            for future in as_completed(list(futures)):
                number = futures[future]
                if number in seen:  # never merge a part twice
                    continue
                # result() waits for a rerun when the worker holding it was lost meanwhile.
                answer = future.result()
                seen.add(number)
                yield number, answer
        finally:
            for future in futures:
                if future.status != "finished":
                    future.cancel()

    def nearest(self, parts, queries, query_rows, k):
        """The block's k nearest over the parts that have answered, after each one."""
        best = None
        for number, answer in self.answers(parts, queries, query_rows, "nearest", k):
            best = merge_nearest(best, answer, k)
            yield number, best

    def close(self) -> None:
        self._client.close()


# --------------------------------------------------------------------------- the run


@dataclass(frozen=True)
class Job:
    bases: list[BaseFile]
    queries: QueryFile
    k: int | None  # the k nearest, or
    radius: float | None  # every row within this squared distance
    block_queries: int

    @property
    def rows(self) -> int:
        return sum(b.rows for b in self.bases)

    def blocks(self) -> list[tuple[int, int]]:
        nq, size = self.queries.rows, self.block_queries
        return [(lo, min(nq, lo + size)) for lo in range(0, nq, size)]

    def manifest(self) -> dict:
        return {
            "version": STATE_VERSION,
            "bases": [asdict(b) for b in self.bases],
            "queries": asdict(self.queries),
            "k": self.k,
            # The radius as hex, so that it compares and survives JSON bit for bit.
            "radius": None if self.radius is None else float(self.radius).hex(),
            "block_queries": self.block_queries,
        }


def _differences(recorded: dict, now: dict) -> str | None:
    """What makes ``now`` another run than the one ``recorded`` began, in words; None if nothing."""
    if recorded.get("version") != STATE_VERSION:
        return f"it was written by another version of this command (state version {recorded.get('version')})"
    if [b["path"] for b in recorded["bases"]] != [b["path"] for b in now["bases"]]:
        return "the base files differ: " + ", ".join(b["path"] for b in recorded["bases"]) + " then"
    for was, base in zip(recorded["bases"], now["bases"], strict=True):
        if was["size"] != base["size"]:
            return f"base file {base['path']} is {base['size']:,} bytes, it was {was['size']:,}"
        if was != base:
            return f"base file {base['path']} changed since the run began (its sampled CRC-32 differs)"
    was, q = recorded["queries"], now["queries"]
    if was["path"] != q["path"]:
        return f"the query file was {was['path']}"
    if was != q:
        return f"query file {q['path']} changed since the run began (its size or CRC-32 differs)"
    if recorded["k"] != now["k"] or recorded["radius"] != now["radius"]:
        def what(m):
            return f"k = {m['k']}" if m["k"] is not None else f"radius {float.fromhex(m['radius']):g}"
        return f"it computes {what(recorded)}, this run {what(now)}"
    if recorded["block_queries"] != now["block_queries"]:
        return f"it used blocks of {recorded['block_queries']} queries, this run {now['block_queries']}"
    return None


class State:
    """The folder beside the output that holds a run's manifest and its finished blocks."""

    def __init__(self, out: str, what: str):
        self.out, self.what = out, what  # what: the kind of file out is, for messages
        self.path = out + STATE_SUFFIX

    def exists(self) -> bool:
        return os.path.exists(os.path.join(self.path, MANIFEST))

    def manifest(self) -> dict:
        try:
            with open(os.path.join(self.path, MANIFEST)) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise GroundTruthError(f"cannot read the state of the unfinished run in {self.path}: {e}") from None

    def start(self, manifest: dict) -> None:
        try:
            # Not its parents: a missing output folder is the user's to make.
            os.mkdir(self.path)
        except FileExistsError:
            pass  # a folder without a manifest: a run that got no further
        except OSError as e:
            raise GroundTruthError(f"cannot write {self.what} {self.out}: {_why(e)}") from None
        try:
            with formats.atomic_write(os.path.join(self.path, MANIFEST)) as f:
                f.write(json.dumps(manifest, indent=1).encode())
        except OSError as e:
            raise GroundTruthError(f"cannot write the state of the run in {self.path}: {_why(e)}") from None

    def block(self, number: int) -> str:
        return os.path.join(self.path, f"block-{number:06d}.bin")

    def done(self, number: int) -> bool:
        return os.path.exists(self.block(number))

    @contextlib.contextmanager
    def writing(self):
        try:
            yield
        except OSError as e:
            raise GroundTruthError(f"cannot write the state of the run in {self.path}: {_why(e)}") from None

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)


def _why(e: Exception, path: str | None = None) -> str:
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    text = str(e)
    # The file readers start their messages with the file's name, which the caller names too.
    return text.removeprefix(f"{path}: ") if path is not None else text


Progress = Callable[[int], None]


def run(job: Job, out, *, resume: bool = False, part_rows: int | None = None, executor=None,
        progress: Progress = lambda amount: None, resumed: Progress = lambda amount: None,
        note: Callable[[str], None] = lambda text: None) -> None:
    """Compute job's ground truth into ``out``, through the state folder beside it.

    ``progress`` is told the rows times queries of every answer as it is merged;
    ``resumed``, once before any, those of the blocks an earlier run finished.
    With ``resume`` a state folder of the same job is continued (one of another job
    is refused); without it, an existing state folder is refused, so that no finished
    work is thrown away unasked. ``note`` is told when a resume finds no state and
    starts from the beginning.
    """
    out = os.fspath(out)
    state = State(out, "ground-truth file" if job.k is not None else "range results file")
    manifest = job.manifest()
    if state.exists():
        if not resume:
            raise GroundTruthError(f"{state.path} holds an unfinished run: add --resume to finish it, or "
                                   "remove that folder to start over")
        why = _differences(state.manifest(), manifest)
        if why is not None:
            raise GroundTruthError(f"cannot resume the run in {state.path}: {why}; remove that folder "
                                   "to start over")
    else:
        if resume:  # a wrong --out or a finished run: either way, not the work asked for
            note(f"nothing to resume; starting (no unfinished run in {state.path})")
        state.start(manifest)
    _reached("started", None)
    parts = plan_parts(job.bases, part_rows or default_part_rows(job.queries.dim, job.bases[0].dtype))
    executor = executor or LocalParts()
    try:
        queries = read_queries(job.queries.path)
    except (OSError, ValueError) as e:
        raise GroundTruthError(f"cannot read query file {job.queries.path}: {_why(e, job.queries.path)}") from None
    resumed(sum((hi - lo) * job.rows for b, (lo, hi) in enumerate(job.blocks()) if state.done(b)))
    written = 0  # range results in the finished blocks before the current one
    for number, (lo, hi) in enumerate(job.blocks()):
        if state.done(number):
            if job.radius is not None:
                written += _range_total(state.block(number))
            continue
        rows = QueryRows(job.queries.path, lo, hi)
        if job.k is not None:
            _nearest_block(job, state, number, parts, queries[lo:hi], rows, executor, progress)
        else:
            written += _range_block(job, state, number, parts, queries, rows, written, executor, progress)
        _reached("block", number)
    _assemble(job, state, out)
    _reached("assembled", None)
    state.remove()


def _nearest_block(job, state, number, parts, queries, rows, executor, progress) -> None:
    best = None
    for p, so_far in executor.nearest(parts, queries, rows, job.k):
        best = so_far
        progress(len(queries) * parts[p].count)
        _reached("part", number, p)
    with state.writing():
        formats.write_groundtruth(state.block(number), best.rows, best.values)


def _range_block(job, state, number, parts, queries, rows, written, executor, progress) -> int:
    """Writes a block's range answer a few queries at a time; returns its row count."""
    cap = max(RANGE_RESULTS, job.rows)
    lo, size = rows.lo, RANGE_QUERIES
    with state.writing(), formats.range_results_writer(state.block(number), rows.hi - rows.lo) as out:
        while lo < rows.hi:
            size = min(size, rows.hi - lo)
            answers, total, cut = {}, 0, False
            asked = executor.answers(parts, queries[lo:lo + size], QueryRows(rows.path, lo, lo + size),
                                     "within", (job.radius, cap))
            with contextlib.closing(asked):
                for p, found in asked:
                    answers[p] = found
                    total += len(found.rows)
                    if found.incomplete_from >= 0 or total > cap:
                        cut = True
                        break
                    _reached("part", number, p)
            if cut:
                if size == 1:  # not for a base of at most cap rows
                    raise GroundTruthError(f"query {lo} has more than {cap} rows within squared "
                                           f"distance {job.radius:g}")
                size //= 2
                continue
            if written + out.total + total > RANGE_TOTAL_MAX:
                raise GroundTruthError(f"more than {RANGE_TOTAL_MAX:,} base vectors lie within squared "
                                       f"distance {job.radius:g} of the queries, the most the range "
                                       "layout can count")
            out.write(*merge_within([answers[p] for p in sorted(answers)], size))
            progress(size * job.rows)
            lo += size
            size = min(RANGE_QUERIES, 2 * size)
        return out.total


def _range_total(path: str) -> int:
    try:
        return int(formats.read_range_results(path)[0][-1])
    except ValueError as e:
        raise _damaged(path, e) from None


def _damaged(path: str, e: Exception) -> GroundTruthError:
    return GroundTruthError(f"the saved block {path} is damaged ({_why(e, path)}); remove "
                            f"{os.path.dirname(path)} to start over")


def _assemble(job: Job, state: State, out: str) -> None:
    """The output from the finished blocks, written atomically; the blocks stay until it is."""
    blocks = [state.block(b) for b in range(len(job.blocks()))]
    for path, (lo, hi) in zip(blocks, job.blocks(), strict=True):
        try:
            saved = (formats.read_groundtruth(path)[0].shape if job.k is not None
                     else (len(formats.read_range_results(path)[0]) - 1, job.k))
        except ValueError as e:
            raise _damaged(path, e) from None
        if saved != (hi - lo, job.k):
            raise _damaged(path, ValueError(f"it holds {saved[0]} queries x {saved[1]}, not "
                                            f"{hi - lo} x {job.k}"))
    try:
        if job.k is not None:
            with formats.atomic_write(out) as f:
                f.write(np.array([job.queries.rows, job.k], dtype="<u4").tobytes())
                for which in (0, 1):  # every block's ids, then every block's distances
                    for path in blocks:
                        f.write(np.ascontiguousarray(formats.read_groundtruth(path)[which]).tobytes())
        else:
            with formats.range_results_writer(out, job.queries.rows) as f:
                for path in blocks:
                    f.write(*formats.read_range_results(path))
    except OSError as e:
        raise GroundTruthError(f"cannot write {state.what} {out}: {_why(e)}") from None
