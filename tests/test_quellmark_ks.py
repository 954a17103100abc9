"""The Kolmogorov-Smirnov distance between two columns."""

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from quellmark.metrics import KolmogorovSmirnovDistanceTest
from vantelo.common.check import SDKCheck


@pytest.fixture
def ks():
    return KolmogorovSmirnovDistanceTest(check=SDKCheck())


@pytest.mark.parametrize("seed", range(4))
def test_matches_scipy(ks, seed):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=int(rng.integers(5, 200)))
    b = rng.normal(0.3, 1.2, size=int(rng.integers(5, 200)))
    expected = ks_2samp(a, b)
    assert ks(pd.Series(a), pd.Series(b)) == pytest.approx(expected.statistic)
    assert ks.test(pd.Series(a), pd.Series(b)) == pytest.approx(
        (expected.statistic, expected.pvalue)
    )


def test_missing_values_are_dropped(ks):
    a = pd.Series([1.0, np.nan, 2.0, 3.0])
    b = pd.Series([2.0, 3.0, 4.0, None])
    assert ks(a, b) == pytest.approx(ks_2samp([1, 2, 3], [2, 3, 4]).statistic)


@pytest.mark.parametrize(
    "a, b, expected",
    [([1, 2, 3], [1, 2, 3], 0.0), ([1, 2], [5, 6], 1.0), (pd.array([1, 2], "Int64"), [5, 6], 1.0)],
)
def test_known_distances(ks, a, b, expected):
    assert ks(pd.Series(a), pd.Series(b)) == expected


def test_dates_compare_in_time_order(ks):
    a = pd.Series(pd.date_range("2020-01-01", periods=10, tz="UTC"))
    b = pd.Series(pd.date_range("2020-01-06", periods=10, tz="UTC"))
    assert ks(a, b) == pytest.approx(0.5)


def test_no_values_gives_nan(ks):
    assert np.isnan(ks(pd.Series([np.nan]), pd.Series([1.0])))


@pytest.mark.parametrize(
    "a, b",
    [
        (pd.Series(["a", "b"]), pd.Series(["a"])),
        (pd.Series([1.0, 2.0]), pd.Series(pd.date_range("2020", periods=2))),
        (pd.Series([True, False]), pd.Series([1.0])),
    ],
)
def test_unordered_or_mixed_columns_are_refused(ks, a, b):
    with pytest.raises(ValueError):
        ks(a, b)


def test_arguments_are_checked(ks):
    with pytest.raises(TypeError, match="sr_a"):
        ks([1.0, 2.0], pd.Series([1.0]))
    with pytest.raises(TypeError, match="check"):
        KolmogorovSmirnovDistanceTest(check="check")
    assert isinstance(KolmogorovSmirnovDistanceTest().check, SDKCheck)
