"""Recall of float vectors searched through datasets.quantize_uint8, against float ground truth.

The base and queries are float32 files (.fbin, .fvecs): make_text_embeddings.py makes
real sentence embeddings that any machine can make again. The ground truth is the
exact k nearest rows of each query in float64 over the float rows. Each route then
builds an index of uint8 rows and searches it with the queries it maps:

- global: one offset and scale for every component (quantize_uint8's default);
- per dimension: each component's own range onto 0..255;
- cast: the rows handed to build_numpy as they are (numpy's unsafe cast), the trap
  that the build's warning points away from.

For each route it prints recall@k of the exact search (what quantisation alone
costs) and of the bounded search at the default configuration, averaged over the
queries, and how often the nearest row is the float nearest (recall@1).

    python benchmarks/bench_quantize.py --base /tmp/emb/base.fbin --queries /tmp/emb/queries.fbin
"""

from __future__ import annotations

import argparse
import warnings

import numpy as np


def float_truth(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    b = base.astype(np.float64)
    norms = (b**2).sum(1)
    out = np.empty((len(queries), k), np.int64)
    for lo in range(0, len(queries), 256):
        q = queries[lo:lo + 256].astype(np.float64)
        d = norms[None, :] - 2 * q @ b.T  # + |q|^2, the same for every row of a query
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d, part, 1), axis=1, kind="stable")
        out[lo:lo + 256] = np.take_along_axis(part, order, 1)
    return out


def recall(ids: np.ndarray, truth: np.ndarray, k: int) -> float:
    return float(np.mean([len(set(a[:k].tolist()) & set(t[:k].tolist())) / k for a, t in zip(ids, truth,
                                                                                           strict=True)]))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--base", required=True)
    p.add_argument("--queries", required=True)
    p.add_argument("--k", type=int, default=10)
    args = p.parse_args()

    import tavrin_l2
    from tavrin_l2 import datasets

    base = np.asarray(datasets.read_vectors(args.base), np.float32)
    queries = np.asarray(datasets.read_vectors(args.queries), np.float32)
    k = args.k
    truth = float_truth(base, queries, k)
    print(f"{len(base):,} x {base.shape[1]} float32 rows, {len(queries):,} queries, k = {k}; values "
          f"{base.min():.3f} .. {base.max():.3f}")
    print(f"{'route':<16}{'exact recall@' + str(k):>18}{'exact recall@1':>16}{'bounded recall@' + str(k):>20}")
    for route in ("global", "per dimension", "cast"):
        cfg = tavrin_l2.Config()
        cfg.dim, cfg.k = base.shape[1], k
        index = tavrin_l2.TavrinL2(cfg)
        if route == "cast":
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                index.build_numpy(base)
            q = queries
        else:
            rows, qmap = datasets.quantize_uint8(base, per_dimension=route == "per dimension")
            index.build_numpy(rows)
            q = qmap(queries)
        exact, _ = index.search_exact_batch(q, k=k)
        bounded, _ = index.search_batch(q, k=k)
        print(f"{route:<16}{recall(exact, truth, k):>18.4f}{recall(exact, truth[:, :1], 1):>16.4f}"
              f"{recall(bounded, truth, k):>20.4f}")


if __name__ == "__main__":
    main()
