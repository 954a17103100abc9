"""What the typo and whitespace masks share: how many rows change, refused shares, empty
frames, and the shared random generators left as found."""

import random

import numpy as np
import pandas as pd
import pytest

from vantelo.privacy.masking import TypoMask, WhitespaceMask

MASKS = pytest.mark.parametrize("mask_class", [TypoMask, WhitespaceMask])


def texts(n):
    return pd.DataFrame({"t": ["the quick fox %d" % i for i in range(n)], "k": np.arange(n)})


def changed(before, after):
    return int((before["t"] != after["t"]).sum())


@MASKS
@pytest.mark.parametrize(
    "rows, rate, expected",
    [(9, 0.1, 0), (10, 0.1, 1), (15, 0.1, 1), (100, 0.29, 28), (20, 1.0, 20), (20, 0, 0)],
)
def test_rows_changed_follow_the_truncated_share(mask_class, rows, rate, expected):
    df = texts(rows)
    out = mask_class("t", rate, seed=1).transform(df.copy())
    assert changed(df, out) == expected
    pd.testing.assert_series_equal(out["k"], df["k"])


@MASKS
@pytest.mark.parametrize("rows, rate", [(2, 1.5), (10, -0.1)])
def test_a_share_outside_the_rows_fails_in_the_draw(mask_class, rows, rate):
    df = texts(rows)
    before = df.copy()
    with pytest.raises(ValueError):
        mask_class("t", rate).transform(df)
    pd.testing.assert_frame_equal(df, before)


@MASKS
def test_an_empty_frame_is_returned_unchanged(mask_class):
    df = pd.DataFrame({"t": pd.Series([], dtype=object)})
    assert mask_class("t", 1.0).transform(df) is df
    assert df.empty


@MASKS
def test_random_and_numpy_states_are_left_as_found(mask_class):
    random.seed(123)
    np.random.seed(123)
    expected = (random.random(), np.random.random())
    random.seed(123)
    np.random.seed(123)
    mask_class("t", 1.0, seed=7).transform(texts(30))
    mask_class("t", 1.0).transform(texts(30))
    assert (random.random(), np.random.random()) == expected
