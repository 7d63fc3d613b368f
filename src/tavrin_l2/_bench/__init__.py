"""Measurement shared by ``tavrin-l2 bench`` (cli.py) and benchmarks/bench.py.

``measure``
    timing of single calls and of whole batches, recall and nDCG, the index's
    memory model, the OpenMP thread count.
``peers``
    other libraries' indexes (FAISS, hnswlib, USearch), each built one way, so
    both tools compare against the same configurations.
``report``
    what the command line shows and writes: the environment line, the table,
    the recall-against-latency plot and the JSON.

Private: the names here may change with the tools that use them.
"""
