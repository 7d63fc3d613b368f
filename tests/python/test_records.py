"""Config and SearchResult as seen from Python."""

from __future__ import annotations

import copy
import pickle

import numpy as np
import pytest

import _tavrin_l2 as t

DEFAULTS = {
    "dim": 128,
    "stage1_dim": 64,
    "seed": 42,
    "k": 10,
    "k1_fraction": 0.05,
    "k1_min": 100,
    "postfilter": True,
    "n_threads": 0,
}
INT_FIELDS = [name for name, value in DEFAULTS.items() if type(value) is int]


def test_config_defaults():
    cfg = t.Config()
    assert {name: getattr(cfg, name) for name in DEFAULTS} == DEFAULTS
    for name, value in DEFAULTS.items():
        assert type(getattr(cfg, name)) is type(value), name


@pytest.mark.parametrize("args, kwargs", [((128,), {}), ((), {"dim": 128})])
def test_config_has_no_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        t.Config(*args, **kwargs)


@pytest.mark.parametrize(
    "field, value, stored",
    [
        *[(name, 7, 7) for name in INT_FIELDS],
        *[(name, -(2**31), -(2**31)) for name in INT_FIELDS],
        *[(name, 2**31 - 1, 2**31 - 1) for name in INT_FIELDS],
        ("k", np.int32(5), 5),
        ("stage1_dim", 65, 65),  # nothing is validated on assignment
        ("k1_fraction", 1, 1.0),
        ("k1_fraction", 0.25, 0.25),
        ("k1_fraction", -3.5, -3.5),
        ("postfilter", False, False),
        ("postfilter", None, False),
        ("postfilter", 0, False),
        ("postfilter", 2, True),
        ("postfilter", 0.0, False),
        ("postfilter", np.bool_(False), False),
        ("postfilter", np.bool_(True), True),
    ],
)
def test_config_assignment_stores_value(field, value, stored):
    cfg = t.Config()
    setattr(cfg, field, value)
    got = getattr(cfg, field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize(
    "field, value",
    [
        *[(name, 2.5) for name in INT_FIELDS],
        *[(name, 2**31) for name in INT_FIELDS],
        *[(name, -(2**31) - 1) for name in INT_FIELDS],
        *[(name, "3") for name in DEFAULTS],
        ("k", 3.0),  # whole-valued floats are refused too: no truncation
        ("seed", np.float64(1.0)),
        ("k1_min", None),
        ("k1_fraction", None),
    ],
)
def test_config_refused_assignment_raises_type_error_and_keeps_field(field, value):
    cfg = t.Config()
    with pytest.raises(TypeError):
        setattr(cfg, field, value)
    assert getattr(cfg, field) == DEFAULTS[field]


def test_configs_are_independent_values():
    a, b = t.Config(), t.Config()
    a.k = 3
    assert b.k == 10


def config_fields() -> list[str]:
    """Every field of Config in declaration order, read off the class itself, so that a
    field added later is among them."""
    return [name for name, member in vars(t.Config).items()
            if isinstance(member, property) and not name.startswith("_")]


def unlike_defaults() -> t.Config:
    """A Config whose every field differs from its default and from every other field,
    so that a field dropped, defaulted or swapped with another shows."""
    cfg = t.Config()
    for i, name in enumerate(config_fields()):
        default = getattr(cfg, name)
        if isinstance(default, bool):
            value = not default
        elif isinstance(default, int):
            value = default + 1000 * (i + 1)
        else:
            value = default / 3 + i
        setattr(cfg, name, value)
    return cfg


def fields_of(cfg: t.Config) -> list:
    return [(name, type(getattr(cfg, name)), getattr(cfg, name)) for name in config_fields()]


def test_config_fields_are_the_documented_ones_in_declaration_order():
    assert config_fields() == list(DEFAULTS)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_config_field_survives_pickling(protocol):
    cfg = unlike_defaults()
    again = pickle.loads(pickle.dumps(cfg, protocol=protocol))
    assert type(again) is t.Config
    assert fields_of(again) == fields_of(cfg)
    assert fields_of(again) != fields_of(t.Config())
    # A value of its own: changing the copy leaves the original as it was.
    again.k += 1
    assert cfg.k != again.k


@pytest.mark.parametrize("copy_of", [copy.copy, copy.deepcopy])
def test_a_config_copies_as_a_value(copy_of):
    cfg = unlike_defaults()
    again = copy_of(cfg)
    assert again is not cfg and fields_of(again) == fields_of(cfg)


def test_a_config_pickles_as_its_field_tuple_and_refuses_another_count():
    state = t.Config().__getstate__()
    assert state == tuple(DEFAULTS.values())
    for other in (state[:-1], (*state, 0)):
        blank = t.Config.__new__(t.Config)  # what unpickling makes before the state
        with pytest.raises(ValueError, match=f"holds {len(state)} fields, not {len(other)}"):
            blank.__setstate__(other)


def test_config_repr_shows_every_field_in_order():
    assert repr(t.Config()) == ("Config(dim=128, stage1_dim=64, seed=42, k=10, k1_fraction=0.05, "
                                "k1_min=100, postfilter=True, n_threads=0)")
    cfg = unlike_defaults()
    cfg.k1_fraction = 0.1 + 0.2  # shown as Python writes it, every digit that tells it apart
    shown = ", ".join(f"{name}={getattr(cfg, name)!r}" for name in config_fields())
    assert repr(cfg) == f"Config({shown})"


def test_search_result_is_not_constructible():
    with pytest.raises(TypeError):
        t.SearchResult()


RESULT_FIELDS = ["indices", "k1", "k3", "latency_ms", "bound_pairs", "bound_violations"]


@pytest.fixture
def result(small_index, small_queries):
    return small_index.search(small_queries[0])


@pytest.mark.parametrize("field", RESULT_FIELDS)
def test_search_result_fields_are_read_only(result, field):
    before = getattr(result, field)
    with pytest.raises(AttributeError):
        setattr(result, field, before)
    assert getattr(result, field) == before


def test_search_result_field_types(result):
    assert type(result.indices) is list and all(type(i) is int for i in result.indices)
    for name in ["k1", "k3", "bound_pairs", "bound_violations"]:
        assert type(getattr(result, name)) is int, name
    assert type(result.latency_ms) is float


def test_search_result_indices_is_a_fresh_list_each_access(result):
    first = result.indices
    first.append(-1)
    first[0] = -7
    assert result.indices is not first
    assert -1 not in result.indices and -7 not in result.indices
