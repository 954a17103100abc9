"""The binned earth mover's distance and the count checks it relies on."""

import datetime

import numpy as np
import pandas as pd
import pytest
from scipy.stats import wasserstein_distance

from quellmark.metrics import EarthMoversDistanceBinned
from vantelo.common.check import SDKCheck


def centres(edges):
    edges = np.asarray(edges, dtype=float)
    return (edges[:-1] + edges[1:]) / 2


@pytest.mark.parametrize("seed", range(8))
def test_matches_scipy_on_random_histograms(seed):
    rng = np.random.default_rng(seed)
    n_bins = int(rng.integers(1, 60))
    edges = np.sort(rng.normal(0.0, 50.0, n_bins + 1))
    a = rng.integers(0, 20, n_bins)
    b = rng.integers(0, 20, n_bins)
    a[rng.random(n_bins) < 0.3] = 0  # empty bins on one side only
    a[0] += 1
    b[-1] += 1
    metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
    expected = wasserstein_distance(centres(edges), centres(edges), a, b)
    assert metric(a, b) == pytest.approx(expected, abs=1e-12, rel=1e-12)
    assert metric(pd.Series(a), pd.Series(b)) == metric(a, b)


def test_is_in_the_units_of_the_values():
    # All mass moves from the first bin's centre (0.5) to the last one's (9.5).
    metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=np.arange(11.0))
    assert metric(np.eye(10)[0] * 3, np.eye(10)[9]) == pytest.approx(9.0)
    assert metric([1, 2, 3] + [0] * 7, [2, 4, 6] + [0] * 7) == 0.0


@pytest.mark.parametrize("zero_side", ["first", "second", "both"])
def test_a_histogram_without_mass_gives_nan(zero_side):
    metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=[0.0, 1.0, 2.0])
    a = [0, 0] if zero_side in ("first", "both") else [1, 2]
    b = [0, 0] if zero_side in ("second", "both") else [1, 2]
    assert np.isnan(metric(a, b))


@pytest.mark.parametrize(
    "bad",
    [
        [1, 2],  # one bin short
        [1, 2, 3, 4],  # one bin too many
        [1, -1, 2],
        [1, np.nan, 2],
        [1, np.inf, 2],
        [[1, 2, 3]],
        np.array([True, False, True]),
        ["1", "2", "3"],
        np.array([1 + 1j, 0, 0]),
    ],
)
def test_refused_count_vectors_raise_value_error(bad):
    metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=[0.0, 1.0, 2.0, 3.0])
    with pytest.raises(ValueError):
        metric(bad, [1, 1, 1])
    with pytest.raises(ValueError):
        metric([1, 1, 1], bad)


@pytest.mark.parametrize("edges", [[1.0], [[0.0, 1.0]], [0.0, np.nan], [2.0, 1.0], ["a", "b"]])
def test_refused_edges_raise_value_error(edges):
    with pytest.raises(ValueError):
        EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)


def test_a_check_of_another_type_is_refused():
    with pytest.raises(TypeError, match="Argument 'check' has incorrect type"):
        EarthMoversDistanceBinned(check="strict", bin_edges=[0.0, 1.0])


def test_distances_of_many_rows_equal_each_call():
    rng = np.random.default_rng(3)
    edges = np.linspace(-3.0, 7.0, 31)
    rows = rng.integers(0, 4, (50, 30))
    rows[7] = 0
    reference = rng.integers(0, 9, 30)
    metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
    many = metric.distances(rows, reference)
    single = np.array([metric(row, reference) for row in rows])
    np.testing.assert_array_equal(many, single)
    assert np.isnan(many[7])
    with pytest.raises(ValueError):
        metric.distances(rows[:, :29], reference)
    with pytest.raises(ValueError):
        metric.distances(-rows, reference)


def test_the_metrics_package_loads_without_tensorflow(run_python):
    result = run_python(
        "import sys\n"
        "import quellmark.metrics\n"
        "import vantelo.privacy.brisquel.brisquel\n"
        "print('tensorflow' in sys.modules)\n"
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize(
    "series, kind",
    [
        (pd.Series([1, 2, 3]), "numeric"),
        (pd.Series([1.5, np.nan]), "numeric"),
        (pd.Series([1, None], dtype="Int64"), "numeric"),
        (pd.Series(np.array([1, 2], dtype=np.uint8)), "numeric"),
        (pd.Series([True, False]), "categorical"),
        (pd.Series(["a", "b", None]), "categorical"),
        (pd.Series(["a", "b"], dtype="category"), "categorical"),
        (pd.Series([1, 2], dtype="category"), "categorical"),
        (pd.Series(pd.to_datetime(["2020-01-01", None])), "datetime"),
        (pd.Series(pd.to_datetime(["2020-01-01"]).tz_localize("UTC")), "datetime"),
        (pd.Series([datetime.date(2020, 1, 1), None], dtype=object), "datetime"),
        (pd.Series([datetime.date(2020, 1, 1), "x"], dtype=object), "categorical"),
        (pd.Series([None, None], dtype=object), "categorical"),
    ],
)
def test_the_check_tells_column_kinds_apart(series, kind):
    check = SDKCheck()
    assert check.column_kind(series) == kind
    flags = {
        "numeric": check.is_numeric(series),
        "categorical": check.is_categorical(series),
        "datetime": check.is_datetime(series),
    }
    assert flags == {name: name == kind for name in flags}


def test_checked_counts_are_floats_and_the_input_is_kept():
    counts = pd.Series([3, 0, 2])
    checked = SDKCheck().check_counts(counts)
    assert checked.dtype == float and checked.tolist() == [3.0, 0.0, 2.0]
    assert counts.tolist() == [3, 0, 2]
    with pytest.raises(ValueError, match="must not be negative"):
        SDKCheck().check_counts([1, -2])
    with pytest.raises(ValueError, match="one-dimensional"):
        SDKCheck().check_counts(pd.DataFrame({"a": [1]}))
