"""Inputs that look right and quietly search something else: each is told with a
UserWarning naming the likely cause and the fix, and look-alikes that are meant as
they are stay silent. One table, each trap with the warning it gives."""

from __future__ import annotations

import re
import warnings

import numpy as np
import pytest

from _support import make_index

N, DIM = 40, 8
ROWS = np.random.default_rng(3).integers(0, 256, (N, DIM), dtype=np.uint8)
QUERY = ROWS[17].astype(np.float32)


def built(rows=ROWS):
    index = make_index(dim=rows.shape[1], k=5, k1_min=10)
    index.build_numpy(rows)
    return index


def mask_of(dtype, n=N):
    mask = np.zeros(n, dtype=dtype)
    mask[10:20] = 1
    return mask


def search(method: str, allowed):
    index = built()
    return {
        "search": lambda: index.search(QUERY, allowed=allowed),
        "search_exact": lambda: index.search_exact(QUERY, allowed=allowed),
        "search_batch": lambda: index.search_batch(QUERY[None], allowed=allowed),
        "search_exact_batch": lambda: index.search_exact_batch(QUERY[None], allowed=allowed),
        "search_range": lambda: index.search_range(QUERY, 1e9, allowed=allowed),
        "search_range_batch": lambda: index.search_range_batch(QUERY[None], 1e9, allowed=allowed),
    }[method]()


INTEGER_MASK = r"int64 array of length 40, the index's row count, holds only 0s and 1s: it is taken as row ids.*" \
               r"pass a boolean array"

# name: (what the user does, the UserWarning it gives, or None when it is meant as it is)
CASES = {
    # A mask that lost its dtype: n integers of 0 and 1.
    **{f"int64 mask to {m}": (lambda m=m: search(m, mask_of(np.int64)), INTEGER_MASK)
       for m in ("search", "search_exact", "search_batch", "search_exact_batch", "search_range",
                 "search_range_batch")},
    "uint8 mask": (lambda: search("search", mask_of(np.uint8)), r"this uint8 array of length 40.*astype\(bool\)"),
    "list of 0s and 1s": (lambda: search("search", mask_of(np.int64).tolist()), r"array of length 40.*only 0s and 1s"),
    "all zeros": (lambda: search("search", np.zeros(N, np.int32)), r"int32 array of length 40.*only 0s and 1s"),
    # Float vectors cast to bytes: values in 0..1 become an index of zeros and ones.
    "float64 database in 0..1": (lambda: built(ROWS / 255.0), r"quantize_uint8\(rows\).*qmap\(queries\)"),
    "float32 embeddings": (lambda: built(np.random.default_rng(1).normal(0, 0.1, (N, DIM)).astype(np.float32)),
                           r"float32 database.*Vectors of another range \(float embeddings"),
    # Meant as they are: no warning.
    "bool mask": (lambda: search("search", mask_of(bool)), None),
    "ids with repeats": (lambda: search("search", [0, 1, 1, 0, 1]), None),
    "n ids, one of them 2": (lambda: search("search", np.r_[mask_of(np.int64)[:-1], 2]), None),
    "ids 0..n-1": (lambda: search("search", np.arange(N)), None),
    "0s and 1s one short of n": (lambda: search("search", mask_of(np.int64)[:-1]), None),
    "float database of whole bytes": (lambda: built(ROWS.astype(np.float64)), None),
}


@pytest.mark.parametrize("case", CASES)
def test_traps_warn_and_look_alikes_stay_silent(case):
    act, warning = CASES[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        act()
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1, messages
        assert re.search(warning, messages[0]), messages[0]


def test_an_integer_mask_keeps_meaning_row_ids():
    """numpy reads integer arrays as indices, and so does allowed=: the warning changes
    nothing about the answer, which comes from rows 0 and 1 alone."""
    index = built()
    with pytest.warns(UserWarning, match="pass a boolean array"):
        got = index.search_exact(QUERY, allowed=mask_of(np.int64)).indices
    assert sorted(got) == [0, 1]
    assert sorted(index.search_exact(QUERY, allowed=mask_of(bool)).indices) != [0, 1]


def test_an_index_of_two_rows_takes_0_and_1_as_ids_silently():
    # With n = 2, [0, 1] is as likely every row's id as a mask; either way it allows both rows.
    index = built(ROWS[:2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert sorted(index.search_exact(QUERY, allowed=np.array([0, 1])).indices) == [0, 1]


def test_the_warning_can_be_made_an_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="pass a boolean array"):
            search("search_batch", mask_of(np.int64))
