"""Shards of one database, and what makes their answers the whole index's.

One job a module, and none needs Dask (``tavrin_l2.distributed`` moves these pieces
around a cluster; the tests drive them in one process as well):

- ``messages``: the names of the calls a coordinator sends and of every answer a
  shard returns;
- ``sources``: where a shard's rows come from (a file's rows, a dask array's block);
- ``shard``: one shard's index, built from its recipe, answering the calls;
- ``intake``: the arguments of a search, checked once on the client with one index's
  own checks, and each shard's share of the allowed rows;
- ``merge``: (value, row) pairs of many parts merged in the index's pair order (the
  ground truth merges its parts with them too);
- ``certify``: the answers protocol's proof that merged answers are one index's;
- ``coordinator``: the client's side of every search, whatever carries the calls;
- ``placement``: which worker holds which shard.
"""
