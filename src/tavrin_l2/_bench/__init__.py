"""Measurement shared by ``tavrin-l2 bench`` (cli.py) and benchmarks/bench.py.

``measure``
    timing of single calls and of whole batches, recall and nDCG, the index's
    memory model, the OpenMP thread count.
``peers``
    other libraries' indexes (FAISS, hnswlib, USearch), each built one way, so
    both tools compare against the same configurations.
``sweeps``
    the index kinds a report sweeps, each over its own parameter (k1 for the
    bounded search): what the table's rows and the plot's lines are made of.
``report``
    what the command line shows and writes: the environment line, the table and
    the JSON.
``plot``
    the recall-against-latency plot: a line per swept kind, the peers marked.

Private: the names here may change with the tools that use them.
"""
