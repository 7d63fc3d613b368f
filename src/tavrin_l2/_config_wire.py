"""A Config's wire form: the tuple of its fields, in declaration order.

A Config does not pickle (the extension defines it so), yet every shard recipe
carries one to a worker: the recipe holds this tuple, and the worker makes the
Config back from it.
"""

from __future__ import annotations

from _tavrin_l2 import Config

FIELDS = ("dim", "stage1_dim", "seed", "k", "k1_fraction", "k1_min", "postfilter", "n_threads")


def to_wire(config: Config) -> tuple:
    return tuple(getattr(config, name) for name in FIELDS)


def from_wire(fields: tuple) -> Config:
    config = Config()
    for name, value in zip(FIELDS, fields, strict=True):
        setattr(config, name, value)
    return config
