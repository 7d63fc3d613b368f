"""Other libraries' indexes, each built one way, so that the command line and
benchmarks/bench.py compare against the same configurations.

A builder imports its library when called: a library that is not installed
raises ImportError, which :func:`attempt` reports as "not installed". Every
builder takes the database as float32 rows (``xb``), or as its uint8 rows where
the library stores bytes, and returns a :class:`Peer`: the built index, how to
search it, and the settings to sweep.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .measure import median_seconds

# HNSW as hnswlib's own examples build it; USearch's HNSW gets the same shape.
HNSW_M = 16
HNSW_EF_CONSTRUCTION = 200
HNSW_SEED = 100
HNSW_ADD_CHUNK = 10_000  # rows per add call, so a progress bar can move


@dataclass
class Peer:
    """A built index of another library.

    ``search(queries, k)`` takes a 2-D array of queries (already of
    ``query_dtype``) and returns their (nq, k) ids, best first. Each setting is a
    label and a function that puts the index into it; an index without settings
    has one, unnamed.
    """

    library: str
    method: str
    build_seconds: float | None  # None: nothing is built ahead of the searches
    memory_bytes: int | None
    search: Callable[[np.ndarray, int], np.ndarray]
    settings: Sequence[tuple[str, Callable[[], None]]] = (("", lambda: None),)
    query_dtype: type = np.float32

    @property
    def name(self) -> str:
        return f"{self.library} {self.method}"

    def search_one(self, k: int):
        """One query at a time, as the measurement wants it: (ids, no own figure)."""
        return lambda q: (self.search(q[None], k)[0], None)


def attempt(job: Callable[[], object]) -> str | None:
    """Run one peer's job; the reason it could not finish, or None when it did.

    A peer's failure must not cost the run its own figures, so anything it
    raises is turned into a reason.
    """
    try:
        job()
    except ImportError:
        return "not installed"
    except Exception as e:  # reported as the reason, never swallowed silently
        return f"{type(e).__name__}: {e}"
    return None


# --------------------------------------------------------------------------- FAISS


def _faiss(threads: int):
    import faiss

    faiss.omp_set_num_threads(threads)
    return faiss


def faiss_flat(xb: np.ndarray, threads: int) -> Peer:
    """Brute force in float32: FAISS IndexFlatL2."""
    faiss = _faiss(threads)
    index = faiss.IndexFlatL2(xb.shape[1])
    build, _ = median_seconds(lambda: index.add(xb))
    return Peer("faiss", "IndexFlatL2", build, xb.shape[0] * xb.shape[1] * 4,
                lambda qs, k: index.search(qs, k)[1])


def _sq8(faiss, dim: int):
    return faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit_direct, faiss.METRIC_L2)


def faiss_sq8(xb: np.ndarray, threads: int) -> Peer:
    """Bytes stored as they are, distances computed on them: SQ8-direct."""
    faiss = _faiss(threads)
    index = _sq8(faiss, xb.shape[1])
    build, _ = median_seconds(lambda: (index.train(xb[:1000]), index.add(xb)))
    return Peer("faiss", "SQ8-direct", build, xb.shape[0] * xb.shape[1], lambda qs, k: index.search(qs, k)[1])


def faiss_sq8_refine(xb: np.ndarray, threads: int, k_factors: Sequence[int]) -> Peer:
    """SQ8-direct candidates re-ranked by exact float distances (IndexRefineFlat)."""
    faiss = _faiss(threads)
    index = faiss.IndexRefineFlat(_sq8(faiss, xb.shape[1]))
    build, _ = median_seconds(lambda: (index.train(xb[:1000]), index.add(xb)))
    settings = [(f"k_factor {f}", lambda f=f: setattr(index, "k_factor", f)) for f in k_factors]
    return Peer("faiss", "SQ8-direct + IndexRefineFlat", build, xb.shape[0] * xb.shape[1] * 5,
                lambda qs, k: index.search(qs, k)[1], settings)


def faiss_ivf(xb: np.ndarray, threads: int, nprobes: Sequence[int]) -> Peer:
    """Inverted lists over k-means cells, nlist = 4 sqrt(n), trained on 50 rows a cell."""
    faiss = _faiss(threads)
    n, dim = xb.shape
    nlist = int(round(4 * np.sqrt(n)))
    quantizer = faiss.IndexFlatL2(dim)
    index = faiss.IndexIVFFlat(quantizer, dim, nlist)
    sample = xb[np.random.default_rng(3).choice(n, min(n, 50 * nlist), replace=False)]
    build, _ = median_seconds(lambda: (index.train(sample), index.add(xb)))
    settings = [(f"nlist {nlist}, nprobe {p}", lambda p=p: setattr(index, "nprobe", p))
                for p in nprobes if p <= nlist]
    return Peer("faiss", "IndexIVFFlat", build, n * (dim * 4 + 8) + nlist * dim * 4,
                lambda qs, k: index.search(qs, k)[1], settings)


def faiss_ivf_sq8_refine(xb: np.ndarray, threads: int, nlist: int, nprobes: Sequence[int],
                         k_factor: int = 4) -> Peer:
    """Inverted lists of SQ8-direct codes, their candidates re-ranked by exact float
    distances (IndexRefineFlat, k_factor candidates a neighbour), over nlist k-means
    cells trained on 50 rows a cell."""
    faiss = _faiss(threads)
    n, dim = xb.shape
    quantizer = faiss.IndexFlatL2(dim)
    ivf = faiss.IndexIVFScalarQuantizer(quantizer, dim, nlist, faiss.ScalarQuantizer.QT_8bit_direct)
    ivf.by_residual = False  # the codes are the bytes themselves, as SQ8-direct stores them
    index = faiss.IndexRefineFlat(ivf)
    index.k_factor = k_factor
    sample = xb[np.random.default_rng(3).choice(n, min(n, 50 * nlist), replace=False)]
    build, _ = median_seconds(lambda: (index.train(sample), index.add(xb)))
    settings = [(f"nlist {nlist}, nprobe {p}, k_factor {k_factor}",
                 lambda p=p: setattr(ivf, "nprobe", p))
                for p in nprobes if p <= nlist]
    return Peer("faiss", "IVF-SQ8 + IndexRefineFlat", build, n * (dim + 8) + n * dim * 4 + nlist * dim * 4,
                lambda qs, k: index.search(qs, k)[1], settings)


# --------------------------------------------------------------------------- hnswlib


def hnswlib_hnsw(xb: np.ndarray, threads: int, efs: Sequence[int],
                 tick: Callable[[int], object] | None = None) -> Peer:
    """hnswlib's HNSW (M, ef_construction above), swept over the search-time ef."""
    import hnswlib

    n, dim = xb.shape
    index = hnswlib.Index(space="l2", dim=dim)  # hnswlib's "l2" is the squared distance
    index.init_index(max_elements=n, M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION, random_seed=HNSW_SEED)
    index.set_num_threads(threads)

    def add_all():
        for lo in range(0, n, HNSW_ADD_CHUNK):
            hi = min(n, lo + HNSW_ADD_CHUNK)
            index.add_items(xb[lo:hi], np.arange(lo, hi))
            if tick is not None:
                tick(1)

    build, _ = median_seconds(add_all)
    settings = [(f"M {HNSW_M}, efC {HNSW_EF_CONSTRUCTION}, ef {ef}", lambda ef=ef: index.set_ef(ef)) for ef in efs]
    return Peer("hnswlib", "HNSW", build, index.index_file_size(), lambda qs, k: index.knn_query(qs, k=k)[0],
                settings)


# --------------------------------------------------------------------------- USearch
# Without an explicit dtype USearch does not read numpy uint8 as bytes, so it is
# passed on every call. For a batch of one query it answers as for a single query,
# with 1-D keys, hence the reshape.


def _keys(matches, nq: int) -> np.ndarray:
    return np.asarray(matches.keys).reshape(nq, -1)


def usearch_exact(rows: np.ndarray, threads: int) -> Peer:
    """USearch's brute force over the rows as they are given (uint8 or float32)."""
    from usearch.index import search

    dtype = "u8" if rows.dtype == np.uint8 else "f32"
    return Peer("usearch", "exact", None, None,
                lambda qs, k: _keys(search(rows, qs, k, "l2sq", exact=True, threads=threads, dtype=dtype), len(qs)),
                ((f"{dtype} data", lambda: None),), query_dtype=rows.dtype.type)


def usearch_hnsw(base: np.ndarray, threads: int, efs: Sequence[int]) -> Peer:
    """USearch's HNSW storing the uint8 rows; it rounds float queries, so it takes bytes."""
    from usearch.index import Index

    n, dim = base.shape
    index = Index(ndim=dim, metric="l2sq", dtype="u8", connectivity=HNSW_M, expansion_add=HNSW_EF_CONSTRUCTION)
    build, _ = median_seconds(lambda: index.add(np.arange(n), base, threads=threads, dtype="u8"))
    settings = [(f"u8, M {HNSW_M}, efC {HNSW_EF_CONSTRUCTION}, ef {ef}",
                 lambda ef=ef: setattr(index, "expansion_search", ef)) for ef in efs]
    return Peer("usearch", "HNSW", build, index.memory_usage,
                lambda qs, k: _keys(index.search(qs, k, threads=threads, dtype="u8"), len(qs)), settings, np.uint8)
