"""Search past one machine: one database in shards on a Dask cluster.

::

    from dask.distributed import Client
    from tavrin_l2.distributed import ShardedIndex
    index = ShardedIndex(Client("tcp://scheduler:8786"), cfg, "base.u8bin", shards=8)
    ids, dists = index.search_batch(queries)
    lims, ids, dists = index.search_range_batch(queries, radius_sq, allowed=mask)

Every answer equals, bit for bit, what one ``TavrinL2`` built over the whole database
returns, for every ``Config``, every shard layout and every set of allowed rows;
rows are global and ties go to the smaller row. docs/distributed.md describes the protocol, the guarantee and what
happens when a worker dies.

Each shard lives in a Dask actor on one worker, built there from rows the worker
reads itself (a memory-mapped slice of a file every worker can read, or a block of a
dask array computed on the worker); no row ever travels through the client. Needs
the ``dask`` extra: ``pip install 'tavrin-l2[dask]'``.
"""

from __future__ import annotations

import copy
import functools
import os
import pickle
import threading
import time
import uuid
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Self

import numpy as np

try:
    from dask.sizeof import sizeof
    from distributed import CancelledError, Client, KilledWorker, get_worker, wait
    from distributed.comm import CommClosedError
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "tavrin_l2.distributed needs Dask's distributed scheduler: pip install 'tavrin-l2[dask]'"
    ) from exc

from _tavrin_l2 import Config

from ._sharding.coordinator import ShardedSearch
from ._sharding.messages import PROTOCOLS, Call
from ._sharding.placement import place_shards
from ._sharding.shard import SAMPLE_ROWS, Shard, ShardRecipe, StageOneGone, quantisation_steps
from ._sharding.sources import ChunkRows, FileRows, check_suffix, probe_file
from .formats import INT32_MAX

__all__ = ["PROTOCOLS", "ShardError", "ShardInfo", "ShardServer", "ShardedIndex"]

# How long a shard may take to answer "are you there" during recovery.
_PING_SECONDS = 10.0
# Worker states counted as live: a paused worker still serves its actors, a closing one
# is on its way out.
_SERVING = ("running", "paused")


# A call's arguments or answer holding at most this many array bytes travel pickled
# as one message; pickling copies the arrays, which for more costs more than it saves.
PACKED_BYTES = 1 << 20


def _small(value) -> bool:
    """Whether the arrays of a tuple (or a lone array) hold at most PACKED_BYTES."""
    items = value if isinstance(value, tuple) else (value,)
    return sum(v.nbytes for v in items if isinstance(v, np.ndarray)) <= PACKED_BYTES


class ShardError(RuntimeError):
    """A shard could not be built, or rebuilt after its worker was lost."""


class _Lost(Exception):
    """Shards whose worker stopped answering during a round."""

    def __init__(self, numbers: set[int]):
        super().__init__(sorted(numbers))
        self.numbers = numbers


def _worker_lost(exc: BaseException, actor_future=None) -> bool:
    """Whether an error means the worker holding (or building) a shard is gone.

    Such a shard is rebuilt on a live worker and the batch tried again; every other
    error is the caller's to see. ``actor_future`` is the Dask future of the shard's
    actor when the error came from a call to it: the scheduler marks it failed once
    its worker is gone.
    """
    if isinstance(exc, TimeoutError):
        return False  # slow is not gone: the batch's deadline decides
    if actor_future is not None and actor_future.status not in ("pending", "finished"):
        return True  # Dask's actor handle then refuses calls with a RuntimeError
    if isinstance(exc, OSError):
        # A closed or refused connection; a file error is the shard's own.
        return type(exc) is OSError or isinstance(exc, (ConnectionError, CommClosedError))
    # Cancelled with its worker, given up on after workers died under it, or a stage
    # two whose stage one went with an earlier actor of the shard.
    return isinstance(exc, (CancelledError, KilledWorker, StageOneGone))


@dataclass(frozen=True)
class ShardInfo:
    """Where a shard lives and what it holds."""

    number: int
    start: int  # first global row
    stop: int  # one past the last
    source: str  # the rows it was built from
    worker: str  # address of the worker that holds it
    build_seconds: float  # its native build, on its worker
    nbytes: int  # the memory Dask accounts for it


class ShardServer(Shard):
    """A Dask actor holding one shard: the shard's own methods answer the protocol.

    A subclass rather than a wrapper, so the calls of the protocol are declared once,
    on Shard; it adds only what an actor needs. Built on the worker from the recipe
    alone. The batch methods release the interpreter lock inside the native code, so
    the worker keeps answering its scheduler while a shard searches.
    """

    def info(self) -> tuple[int, str, float, int]:
        try:
            address = get_worker().address
        except ValueError:  # not on a worker: a test driving the actor in-process
            address = ""
        # What the worker's memory accounting counts for this actor.
        return self.recipe.checksum, address, self.build_seconds, sizeof(self)

    async def ping(self) -> bool:
        # A coroutine runs on the worker's event loop, so it answers even while the
        # actor's thread is busy with a long search.
        return True

    def packed(self, method: str, args):
        """A protocol call whose small arguments and answer each travel as one message.

        Dask serialises every argument and every array of an answer on its own, which
        costs more than a small batch's search. ``args`` is the pickled argument tuple
        (or the tuple itself); an answer of at most PACKED_BYTES array bytes comes back
        pickled, a larger one as it is, so that its arrays are never copied.
        """
        if isinstance(args, bytes):
            args = pickle.loads(args)
        answer = getattr(self, Call(method).value)(*args)
        return pickle.dumps(answer, protocol=5) if _small(answer) else answer


@dataclass
class _Placed:
    recipe: ShardRecipe
    future: object = None  # the actor's Dask future; holding it keeps the actor alive
    actor: object = None  # None: not built yet, or lost and not rebuilt yet
    worker: str = ""
    build_seconds: float = 0.0
    nbytes: int = 0


class ShardedIndex(ShardedSearch):
    """One database in contiguous shards, one ``TavrinL2`` per shard, on a Dask cluster.

    ``data`` is the path of a big-ann-benchmarks ``.u8bin`` file that every worker can
    read (split into ``shards`` contiguous parts: a count, default one per worker, or
    a list of row counts), a list of such files (one shard each, rows numbered through
    the files in order), or a 2-D uint8 dask array (one shard per block of rows, or
    rechunked to ``shards``). Relative paths are made absolute on the client.

    ``timeout`` (seconds, None for no limit) bounds every search batch and the build;
    ``retries`` is how many times a batch is retried after a worker was lost and its
    shards rebuilt; ``protocol`` chooses how the bounded search asks its shards
    (PROTOCOLS: "answers", the default, "two-round" or "one-round").
    All three may be set again on the object.

    Construction raises FileNotFoundError or ValueError naming the file when a worker
    cannot read it or its rows are not uint8 of the config's dim, and ShardError when a
    shard cannot be built.
    """

    def __init__(self, client: Client, config: Config, data, shards=None, *,
                 timeout: float | None = None, retries: int = 2, protocol: str = PROTOCOLS[0]):
        started = time.perf_counter()
        if not isinstance(config, Config):
            raise TypeError("config must be a tavrin_l2.Config")
        self._client = client
        # A copy: later changes to the caller's config do not reach the shards.
        self._config = copy.copy(config)
        self.timeout = timeout
        self.retries = retries
        self.protocol = protocol
        self._lock = threading.Lock()
        self._closed = False
        self._placed: list[_Placed] = []
        self._workers: list[str] = []  # the live workers the shards were last placed over
        self._gone: set[str] = set()  # workers found lost that the scheduler still lists
        deadline = self._deadline()

        self._wait_for_a_worker(deadline)
        layout = self._layout(data, shards)
        self._n = layout[-1][1]
        steps = self._submit(_steps_part, self._config, _sample_sources(layout, data))
        self._await([steps], deadline, "fixing the quantisation steps")
        self._steps = np.asarray(_answer(steps.result()), dtype=np.float32)
        self._placed = [_Placed(ShardRecipe(i, start, stop, source, self._config,
                                            self._steps.tobytes()))
                        for i, (start, stop, source) in enumerate(layout)]
        try:
            self._settle(deadline)
        except BaseException as exc:
            self._drop(self._placed)
            if isinstance(exc, _Lost):
                raise ShardError(f"{self._placed[min(exc.numbers)].recipe.describe()}: its worker "
                                 "was lost during the build") from None
            raise
        self._build_seconds = time.perf_counter() - started

    # ----------------------------------------------------------------- properties

    @property
    def timeout(self) -> float | None:
        return self._timeout

    @timeout.setter
    def timeout(self, value: float | None) -> None:
        if value is not None and not float(value) > 0:
            raise ValueError("timeout must be a positive number of seconds, or None")
        self._timeout = None if value is None else float(value)

    @property
    def retries(self) -> int:
        return self._retries

    @retries.setter
    def retries(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError("retries must be an int of at least 0")
        self._retries = value

    def built(self) -> bool:
        return not self._closed

    def build_seconds(self) -> float:
        """Wall clock of the construction: checks, steps and every shard's build."""
        return self._build_seconds

    def num_shards(self) -> int:
        return len(self._placed)

    def shards(self) -> list[ShardInfo]:
        return [ShardInfo(p.recipe.number, p.recipe.start, p.recipe.stop,
                          p.recipe.source.describe(), p.worker, p.build_seconds, p.nbytes)
                for p in self._placed]

    def close(self) -> None:
        """Releases every shard; the index answers nothing afterwards."""
        self._closed = True
        self._drop(self._placed)

    def _drop(self, placed: list[_Placed]) -> None:
        # The actor handles hold futures of their own, so releasing ours would leave
        # the actors alive: cancelling makes the scheduler forget them.
        futures = [p.future for p in placed if p.future is not None]
        if futures:
            self._client.cancel(futures, force=True)
        for p in placed:
            p.future = p.actor = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ----------------------------------------------------------------- rounds and faults

    def _ranges(self) -> list[tuple[int, int]]:
        return [(p.recipe.start, p.recipe.stop) for p in self._placed]

    def _deadline(self) -> float | None:
        return None if self.timeout is None else time.monotonic() + float(self.timeout)

    @staticmethod
    def _left(deadline: float | None) -> float | None:
        if deadline is None:
            return None
        return max(0.0, deadline - time.monotonic())

    def _run(self, protocol, *args):
        # Searches are pure and deterministic, so a retried batch gives the same bits.
        deadline = self._deadline()
        lost = None
        for attempt in range(self.retries + 1):
            try:
                with self._lock:
                    self._settle(deadline, self._unanswered(deadline) if attempt else set())
                return protocol(*args, deadline)
            except _Lost as exc:
                lost = exc
        names = ", ".join(self._placed[s].recipe.describe() for s in sorted(lost.numbers))
        raise ShardError(f"{names}: worker lost and the batch failed {self.retries + 1} "
                         "time(s); no partial answer is returned")

    def _call(self, method: str, args: dict[int, tuple], deadline) -> list:
        """Calls the method on every shard at once; answers in shard order."""
        return self._collect(method, self._start(method, args), deadline)

    def _start(self, method: str, args: dict[int, tuple]) -> dict[int, object]:
        pending = {}
        for s, a in args.items():
            placed = self._placed[s]
            pending[s] = None  # lost: no actor (an earlier rebuild failed), or refused
            if placed.actor is not None:
                try:
                    pending[s] = placed.actor.packed(
                        str(method), pickle.dumps(a, protocol=5) if _small(a) else a)
                except Exception as exc:
                    if not _worker_lost(exc, placed.future):
                        raise
        return pending

    def _collect(self, method: str, pending: dict[int, object], deadline) -> list:
        answers, lost, failure = {}, set(), None
        for s, call in pending.items():
            if call is None:
                lost.add(s)
                continue
            try:
                answers[s] = call.result(timeout=self._left(deadline))
                if isinstance(answers[s], bytes):
                    answers[s] = pickle.loads(answers[s])
            except TimeoutError:
                raise TimeoutError(
                    f"{self._placed[s].recipe.describe()} did not answer {method} within "
                    f"{self.timeout} s (worker {self._placed[s].worker})") from None
            except Exception as exc:
                if _worker_lost(exc, self._placed[s].future):
                    lost.add(s)  # looked at again before the retry
                else:
                    exc.add_note(f"raised by {self._placed[s].recipe.describe()}")
                    failure = failure or exc
        if lost:
            raise _Lost(lost)
        if failure is not None:
            raise failure
        return [answers[s] for s in pending]

    def _unanswered(self, deadline) -> set[int]:
        """The shards whose actor does not answer a ping: their worker is taken for lost."""
        pings, dead = {}, set()
        for s, placed in enumerate(self._placed):
            if placed.actor is None:
                dead.add(s)
                continue
            try:
                pings[s] = placed.actor.ping()
            except Exception as exc:
                if not _worker_lost(exc, placed.future):
                    raise
                dead.add(s)
        left = self._left(deadline)
        if left is not None and left <= 0:
            # No time to tell lost shards from slow ones: leave them all as they are.
            raise TimeoutError(f"a worker was lost and the batch did not finish within "
                               f"{self.timeout} s")
        ping_deadline = time.monotonic() + (
            _PING_SECONDS if left is None else min(_PING_SECONDS, left))
        for s, call in pings.items():
            try:
                call.result(timeout=self._left(ping_deadline))
            except TimeoutError:
                dead.add(s)  # silent for the whole ping: as good as gone for this batch
            except Exception as exc:
                if not _worker_lost(exc, self._placed[s].future):
                    raise
                dead.add(s)
        return dead

    # ----------------------------------------------------------------- placement

    def _settle(self, deadline, lost: set[int] = frozenset()) -> None:
        """Puts every shard where ``place_shards`` says, over the workers alive now.

        Builds the shards at construction; before every batch, rebuilds the lost ones
        and, when the workers changed since the last placement (one came back or
        joined), moves shards onto the newcomers until the load is even. A shard moves
        by being built again from its recipe on its new worker before its old actor
        goes, so every answer keeps its bits; one that cannot move stays where it is.
        """
        listed = self._listed_workers()
        self._gone = (self._gone | {self._placed[s].worker for s in lost}) & set(listed)
        live = [w for w in listed if w not in self._gone]
        holders = [None if s in lost or p.actor is None else p.worker
                   for s, p in enumerate(self._placed)]
        homeless = [s for s, w in enumerate(holders) if w is None]
        if not homeless and (live == self._workers or not live):
            return
        if not live:
            live = self._wait_for_live(deadline)
        self._workers = live
        targets = place_shards(holders, live)
        moving = [s for s, (was, to) in enumerate(zip(holders, targets, strict=True)) if was != to]
        self._drop([self._placed[s] for s in homeless])
        built = self._build([self._placed[s].recipe for s in moving],
                            [targets[s] for s in moving], deadline)
        failed = None
        for s, outcome in zip(moving, built, strict=True):
            if isinstance(outcome, _Placed):
                self._drop([self._placed[s]])
                self._placed[s] = outcome
            elif holders[s] is None and failed is None:
                failed = s, outcome
        if failed is not None:
            s, exc = failed
            if _worker_lost(exc):
                raise _Lost({s})
            recipe = self._placed[s].recipe
            verb = "built" if recipe.checksum is None else "rebuilt on a live worker"
            raise ShardError(f"{recipe.describe()} could not be {verb}: "
                             f"{type(exc).__name__}: {exc}") from exc

    def _build(self, recipes: list[ShardRecipe], workers: list[str], deadline
               ) -> list[_Placed | BaseException]:
        """Each recipe's shard built in an actor on its worker, or the error that stopped it."""
        futures = [self._submit(ShardServer, recipe, worker=w, actor=True,
                                key=f"tavrin-l2-shard-{recipe.number}-{uuid.uuid4().hex}")
                   for recipe, w in zip(recipes, workers, strict=True)]
        what = f"building {len(futures)} shard(s)"
        self._await(futures, deadline, what)
        built: list[_Placed | BaseException] = []
        for recipe, future in zip(recipes, futures, strict=True):
            try:
                if future.status != "finished":
                    raise future.exception()  # raises CancelledError itself when cancelled
                checksum, address, seconds, nbytes = future.result().info().result(
                    timeout=self._left(deadline))
            except TimeoutError:
                self._client.cancel(futures, force=True)
                raise TimeoutError(f"{what} did not finish within {self.timeout} s") from None
            except Exception as exc:
                self._client.cancel([future], force=True)
                built.append(exc)
                continue
            built.append(_Placed(recipe.with_checksum(checksum), future, future.result(),
                                 address, seconds, nbytes))
        return built

    def _submit(self, fn, *args, worker: str | None = None, **options):
        """Every task the index sends, on ``worker`` when it names one: preferred, not
        forced, so a worker that left since does not strand the task."""
        if worker is not None:
            options.update(workers=[worker], allow_other_workers=True)
        return self._client.submit(fn, *args, pure=False, **options)

    def _listed_workers(self) -> list[str]:
        workers = self._client.scheduler_info()["workers"]
        return sorted(a for a, w in workers.items() if w.get("status", "running") in _SERVING)

    def _wait_for_live(self, deadline) -> list[str]:
        while True:
            live = [w for w in self._listed_workers() if w not in self._gone]
            if live:
                return live
            left = self._left(deadline)
            if left is not None and left <= 0:
                raise ShardError("no live worker left to rebuild the lost shards on")
            time.sleep(0.1)

    def _wait_for_a_worker(self, deadline) -> None:
        if not self._client.scheduler_info()["workers"]:
            self._client.wait_for_workers(1, timeout=self._left(deadline))

    def _await(self, futures, deadline, what: str) -> None:
        try:
            wait(futures, timeout=self._left(deadline))
        except TimeoutError:
            self._client.cancel(futures, force=True)
            raise TimeoutError(f"{what} did not finish within {self.timeout} s") from None

    # ----------------------------------------------------------------- layout

    def _layout(self, data, shards) -> list[tuple[int, int, object]]:
        """(first global row, stop, source) of every shard."""
        if isinstance(data, (str, os.PathLike)):
            path = os.path.abspath(os.fspath(data))
            n = self._probe(path)
            sizes = _shard_sizes(n, shards, default=len(self._client.scheduler_info()["workers"]))
            layout, first = [], 0
            for size in sizes:
                layout.append((first, first + size, FileRows(path, first, size)))
                first += size
            return layout
        if isinstance(data, Sequence) and data and all(
                isinstance(p, (str, os.PathLike)) for p in data):
            if shards is not None:
                raise ValueError("with a list of files each file is one shard; leave shards unset")
            layout, first = [], 0
            for p in data:
                path = os.path.abspath(os.fspath(p))
                n = self._probe(path)
                if n == 0:
                    raise ValueError(f"{path}: holds no rows")
                _check_shard_size(n)
                layout.append((first, first + n, FileRows(path, 0, n)))
                first += n
            return layout
        if _is_dask_array(data):
            return _array_layout(data, shards, self._config.dim)
        raise TypeError("data must be a file path, a list of file paths or a 2-D uint8 dask array")

    def _probe(self, path: str) -> int:
        """Rows of the file, as every worker sees it."""
        check_suffix(path)  # the name alone: refused before any worker opens the file
        seen = self._client.run(_probe_part, path, self._config.dim, on_error="return")
        for worker, answer in sorted(seen.items()):
            if isinstance(answer, (FileNotFoundError, ValueError)):
                raise type(answer)(f"{answer} (on worker {worker})") from None
            if isinstance(answer, BaseException):
                raise OSError(f"{path}: cannot be read on worker {worker}: {answer!r}") from answer
        counts = set(seen.values())
        if len(counts) > 1:
            raise ValueError(f"{path}: the workers see files of different sizes "
                             f"({sorted(counts)} rows)")
        n = counts.pop()
        if n == 0:
            raise ValueError(f"{path}: holds no rows")
        return n


def _check_shard_size(rows: int) -> None:
    if rows > INT32_MAX:
        raise ValueError(f"a shard of {rows} rows is more than one index holds (2**31 - 1); "
                         "use more shards")


def _shard_sizes(n: int, shards, default: int) -> list[int]:
    if shards is None:
        shards = max(1, default)
    if isinstance(shards, (int, np.integer)) and not isinstance(shards, bool):
        count = int(shards)
        if not 1 <= count <= n:
            raise ValueError(f"shards must be between 1 and the {n} rows, not {count}")
        sizes = [n // count + (1 if i < n % count else 0) for i in range(count)]
    else:
        sizes = [int(s) for s in shards]
        if not sizes or min(sizes) < 1 or sum(sizes) != n:
            raise ValueError(f"shard sizes must be positive and add up to the {n} rows")
    for size in sizes:
        _check_shard_size(size)
    return sizes


def _is_dask_array(data) -> bool:
    try:
        import dask.array as da
    except ImportError:  # pragma: no cover - dask.array needs only numpy, which we have
        return False
    return isinstance(data, da.Array)


def _array_layout(data, shards, dim: int) -> list[tuple[int, int, object]]:
    if data.ndim != 2 or data.dtype != np.uint8:
        raise ValueError(f"the dask array is {data.dtype} of {data.ndim} dimensions; "
                         "rows must be a 2-D uint8 array")
    n, d = data.shape
    if np.isnan(n) or np.isnan(d):
        raise ValueError("the dask array's shape is unknown; call compute_chunk_sizes() first")
    if d != dim:
        raise ValueError(f"the dask array's rows have {d} components, the config's dim is {dim}")
    if n == 0:
        raise ValueError("the dask array holds no rows")
    sizes = list(data.chunks[0]) if shards is None else _shard_sizes(n, shards, default=1)
    for size in sizes:
        _check_shard_size(size)
    if tuple(sizes) != data.chunks[0] or len(data.chunks[1]) != 1:
        data = data.rechunk({0: tuple(sizes), 1: -1})
    blocks = data.to_delayed(optimize_graph=True)[:, 0]
    layout, first = [], 0
    for i, (size, block) in enumerate(zip(sizes, blocks, strict=True)):
        if size == 0:
            raise ValueError(f"block {i} of the dask array holds no rows")
        layout.append((first, first + size, ChunkRows(block, i, size)))
        first += size
    return layout


def _sample_sources(layout, data) -> list:
    """Sources of the first SAMPLE_ROWS rows, which fix the quantisation steps."""
    if _is_dask_array(data):
        # Only those rows, whatever the size of the first blocks.
        first = data[: min(SAMPLE_ROWS, data.shape[0])].rechunk({0: -1, 1: -1})
        return [ChunkRows(first.to_delayed(optimize_graph=True)[0, 0], None, first.shape[0])]
    sources = []
    for start, stop, source in layout:
        if start >= SAMPLE_ROWS:
            break
        count = min(stop, SAMPLE_ROWS) - start
        sources.append(FileRows(source.path, source.first, count))
    return sources


# --------------------------------------------------------------------------- worker side
# Dask logs, with its traceback, every error a task or client.run raises on a worker,
# before the client sees it. The errors of these functions are the caller's input
# (a missing file, rows of another dim): they come back as the answer, said once.


def _errors_as_values(part):
    @functools.wraps(part)
    def run(*args):
        try:
            return part(*args)
        except Exception as exc:  # noqa: BLE001 - handed back whole, raised by _answer
            return exc

    return run


def _answer(answer):
    """A worker-side function's answer, its error raised here on the client."""
    if isinstance(answer, BaseException):
        raise answer
    return answer


@_errors_as_values
def _probe_part(path: str, dim: int) -> int:
    return probe_file(path, dim)


@_errors_as_values
def _steps_part(config: Config, sources: list) -> np.ndarray:
    # Only the steps travel back.
    parts = [source.open() for source in sources]
    return quantisation_steps(config, np.concatenate(parts) if len(parts) > 1 else parts[0])
