"""The native statistics kernels against plain references: box integrals of Gaussian kernel
density estimates (the estimator's own) and the lagged windowed correlation (numpy's corrcoef)."""

import math
import warnings

import mpmath
import numpy as np
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from scipy import special, stats

from vantelo._native import stats as native

# Two evaluations of the same sum agree to this share of its value; where the sum is a
# difference of values near 1 the estimator itself only knows it to about a unit in the last
# place of 1, hence the absolute floor.
RTOL = 1e-12
ATOL = 1e-15


def reference(kde, low, high):
    """One call of the estimator's own box integral per element."""
    return np.array(
        [kde.integrate_box_1d(low=lo, high=hi) for lo, hi in zip(low, high, strict=True)]
    )


def integrate(kde, low, high):
    bandwidth = float(np.sqrt(kde.covariance).ravel()[0])
    return native.box_integrals(kde.dataset.ravel(), bandwidth, low, high, kde.weights)


@pytest.fixture(scope="module")
def normal_kde():
    rng = np.random.default_rng(7)
    return stats.gaussian_kde(rng.normal(50.0, 10.0, 400), bw_method="silverman")


@pytest.mark.parametrize(
    "low, high",
    [
        pytest.param(np.linspace(10, 90, 400)[:-1], np.linspace(10, 90, 400)[1:], id="bins"),
        pytest.param([50.0, 40.0, 60.0], [50.0, 60.0, 40.0], id="equal-and-reversed"),
        pytest.param([-np.inf, -np.inf, 55.0], [np.inf, 45.0, np.inf], id="infinite"),
        pytest.param([-100.0, -40.0, 150.0], [-90.0, -39.0, 160.0], id="far-tails"),
        pytest.param([49.99, 5.0, 94.0], [50.01, 5.5, 94.5], id="narrow"),
        pytest.param([12.5, 12.5, 80.0, 12.5], [14.0, 14.0, 81.0, 14.0], id="repeated"),
    ],
)
def test_matches_the_estimator(normal_kde, low, high):
    low = np.asarray(low, dtype=float)
    high = np.asarray(high, dtype=float)
    np.testing.assert_allclose(
        integrate(normal_kde, low, high), reference(normal_kde, low, high), rtol=RTOL, atol=ATOL
    )


def test_far_below_the_points_keeps_relative_accuracy(normal_kde):
    got = integrate(normal_kde, np.array([-60.0, -80.0]), np.array([-59.0, -79.0]))
    want = reference(normal_kde, [-60.0, -80.0], [-59.0, -79.0])
    assert (want > 0).all() and (want < 1e-50).all()
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=0)


def test_weighted_estimate():
    rng = np.random.default_rng(3)
    kde = stats.gaussian_kde(
        rng.exponential(5.0, 300), bw_method="silverman", weights=rng.uniform(0, 2, 300)
    )
    edges = np.linspace(-5, 40, 200)
    np.testing.assert_allclose(
        integrate(kde, edges[:-1], edges[1:]),
        reference(kde, edges[:-1], edges[1:]),
        rtol=RTOL,
        atol=ATOL,
    )


def test_large_offsets_as_nanosecond_dates():
    # Daily dates as nanoseconds after the first: large, evenly spaced integers.
    day = 86_400 * 10**9
    points = np.arange(0, 60 * day, day, dtype=np.int64)[np.r_[0:60, 5:20, 30:33]]
    kde = stats.gaussian_kde(points, bw_method="silverman")
    cells = points[:10].astype(float)
    low, high = cells - day / 2, cells + day / 2
    np.testing.assert_allclose(
        integrate(kde, low, high), reference(kde, low, high), rtol=RTOL, atol=ATOL
    )


def test_bins_in_a_batch_equal_bins_alone(normal_kde):
    edges = np.linspace(0, 100, 101)
    batch = integrate(normal_kde, edges[:-1], edges[1:])
    alone = [integrate(normal_kde, edges[i : i + 1], edges[i + 1 : i + 2])[0] for i in range(100)]
    assert batch.tolist() == alone
    assert math.isclose(batch.sum(), integrate(normal_kde, [0.0], [100.0])[0], rel_tol=1e-13)


@settings(max_examples=150, deadline=None)
@given(
    data=st.lists(
        st.floats(-1e6, 1e6, allow_nan=False, allow_infinity=False), min_size=2, max_size=60
    ),
    bounds=st.lists(
        st.tuples(
            st.floats(-2e6, 2e6, allow_nan=False),
            st.floats(-2e6, 2e6, allow_nan=False),
        ),
        min_size=1,
        max_size=20,
    ),
)
def test_matches_the_estimator_on_generated_data(data, bounds):
    points = np.array(data)
    assume(np.ptp(points) > 1e-3 * max(1.0, np.abs(points).max()))
    kde = stats.gaussian_kde(points, bw_method="silverman")
    low = np.array([b[0] for b in bounds])
    high = np.array([b[1] for b in bounds])
    np.testing.assert_allclose(
        integrate(kde, low, high), reference(kde, low, high), rtol=RTOL, atol=ATOL
    )


def test_normal_cdf_to_the_last_places():
    values = np.concatenate(
        [np.linspace(-37.4, 8.3, 301), -np.geomspace(1e-12, 30, 40), np.geomspace(1e-12, 8, 40)]
    )
    mpmath.mp.dps = 40
    exact = np.array([float(mpmath.ncdf(mpmath.mpf(float(v)))) for v in values])
    np.testing.assert_allclose(native.normal_cdf(values), exact, rtol=2e-15, atol=0)
    # The estimator's own function is itself off by up to some 1e-13 far down.
    np.testing.assert_allclose(native.normal_cdf(values), special.ndtr(values), rtol=5e-13)


def test_normal_cdf_edges_and_shape():
    values = np.array([[0.0, -0.0, 8.5, np.inf], [-38.0, -np.inf, np.nan, -37.6]])
    got = native.normal_cdf(values)
    assert got.shape == (2, 4)
    assert got[0].tolist() == [0.5, 0.5, 1.0, 1.0]
    assert got[1, 0] == 0.0 and got[1, 1] == 0.0 and np.isnan(got[1, 2]) and got[1, 3] > 0


def test_shapes_missing_and_default_weights():
    points = np.array([0.0, 1.0, 3.0])
    low = np.array([[-1.0, np.nan], [0.0, 2.0]])
    high = np.array([[1.0, 1.0], [np.nan, 5.0]])
    got = native.box_integrals(points, 0.7, low, high)
    assert got.shape == (2, 2)
    assert np.isnan(got[0, 1]) and np.isnan(got[1, 0])
    assert math.isclose(
        got[1, 1],
        native.box_integrals(points, 0.7, [2.0], [5.0], np.full(3, 1 / 3))[0],
        rel_tol=1e-15,
    )
    # Integers are taken as floats.
    assert native.box_integrals(np.array([0, 1, 3]), 0.7, [2], [5])[0] == got[1, 1]


@pytest.mark.parametrize(
    "points, bandwidth, weights, low, high, message",
    [
        ([], 1.0, None, [0.0], [1.0], "no data points"),
        ([1.0], 0.0, None, [0.0], [1.0], "bandwidth"),
        ([1.0], float("nan"), None, [0.0], [1.0], "bandwidth"),
        ([1.0], float("inf"), None, [0.0], [1.0], "bandwidth"),
        ([1.0, np.nan], 1.0, None, [0.0], [1.0], "not finite"),
        ([1.0, 2.0], 1.0, [0.5, -0.5], [0.0], [1.0], "weight"),
        ([1.0, 2.0], 1.0, [0.5], [0.0], [1.0], "same size"),
        ([[1.0, 2.0]], 1.0, None, [0.0], [1.0], "one-dimensional"),
        ([1.0], 1.0, None, [0.0, 1.0], [1.0], "same shape"),
    ],
)
def test_refuses_bad_input(points, bandwidth, weights, low, high, message):
    with pytest.raises(ValueError, match=message):
        native.box_integrals(np.array(points, dtype=float), bandwidth, low, high, weights)


# -- arguments that are not numbers ---------------------------------------------------------------

GOOD = {"points": [1.0, 2.0], "bandwidth": 1.0, "low": [0.0], "high": [1.0], "weights": None}


@pytest.mark.parametrize("weights", ["'abc'", "b'1'", "[object()]", "{}", "[[1.0], 2.0]"])
def test_weights_that_are_not_numbers_raise_instead_of_crashing(run_python, weights):
    result = run_python(
        "from vantelo._native.stats import box_integrals\n"
        "try:\n"
        f"    box_integrals([1.0, 2.0], 1.0, [0.0], [1.0], {weights})\n"
        "except TypeError as error:\n"
        "    print('TypeError:', error)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("TypeError: weights"), result.stdout


@pytest.mark.parametrize(
    "argument, value",
    [
        ("points", None),
        ("points", ["1", "2"]),
        ("points", np.array([1.0, 2.0], dtype=object)),
        ("bandwidth", None),
        ("bandwidth", True),
        ("bandwidth", "1.0"),
        ("bandwidth", [1.0]),
        ("low", None),
        ("low", "0"),
        ("low", [None]),
        ("low", [0j]),
        ("high", None),
        ("high", np.array(["2020-01-01"], dtype="M8[ns]")),
        ("weights", [None, 1.0]),
    ],
)
def test_box_integrals_refuses_what_is_not_a_number(argument, value):
    with pytest.raises(TypeError, match=argument):
        native.box_integrals(**{**GOOD, argument: value})


@pytest.mark.parametrize(
    "values", [None, "0.5", b"1", [None, 1.0], [1 + 2j], np.array([1], "m8[s]")]
)
def test_normal_cdf_refuses_what_is_not_a_number(values):
    with pytest.raises(TypeError, match="values"):
        native.normal_cdf(values)


@pytest.mark.parametrize(
    "argument, value",
    [
        ("points", np.array([1, 2], dtype=np.int32)),
        ("points", (1, 2.0)),
        ("bandwidth", 1),
        ("bandwidth", np.float32(1.0)),
        ("bandwidth", np.int64(1)),
        ("low", np.array([0], dtype=np.uint8)),
        ("high", np.array([1.0], dtype=np.float16)),
        ("weights", [1, 1]),
    ],
)
def test_box_integrals_takes_real_numbers_of_every_kind(argument, value):
    want = native.box_integrals(**GOOD)
    got = native.box_integrals(**{**GOOD, argument: value})
    if argument == "weights":
        want = 2 * want  # weights of 1 each instead of 1/2
    np.testing.assert_allclose(got.reshape(-1), want, rtol=1e-15)


# ------------------------------------------------------------------------------------------------
# The lagged windowed correlation of the time-series assessor


def reference_lagged_correlation(x, y, offsets, window):
    """The plain loop: numpy's corrcoef per window (NaN for a constant one), nan-mean per lag."""
    lags, samples = offsets.shape
    values = np.full((samples, lags), np.nan)
    for s in range(samples):
        for k in range(lags):
            o = offsets[k, s]
            a = np.asarray(x[o + k : o + k + window], dtype=float)
            b = np.asarray(y[o : o + window], dtype=float)
            if len(a) < 2 or np.all(a == a[0]) or np.all(b == b[0]):
                continue
            with np.errstate(invalid="ignore", divide="ignore"):
                values[s, k] = np.corrcoef(np.vstack([a, b]))[0, 1]
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanmean(values, axis=0)


def assert_same(got, want):
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got[~np.isnan(got)], want[~np.isnan(want)], rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "x, y, offsets, window",
    [
        pytest.param(np.arange(10.0), np.arange(10.0), [[0, 3, 5]], 4, id="self-lag-0"),
        pytest.param(np.arange(10.0), -np.arange(10.0), [[0, 1], [2, 3]], 5, id="mirrored"),
        pytest.param([1, 1, 1, 1, 2, 3, 1], [1, 1, 1, 1, 2, 3, 1], [[0, 3], [0, 0]], 3, id="flat"),
        pytest.param(
            [1.0, np.nan, 3.0, 2.0, 5.0, 1.0],
            [2.0, 1.0, 4.0, 3.0, 0.0, 1.0],
            [[0, 2], [1, 0]],
            3,
            id="nan-inside",
        ),
        pytest.param(
            [0.0, np.inf, 1.0, 2.0, 4.0], [1.0, 2.0, 0.0, 3.0, 1.0], [[0, 1]], 3, id="infinite"
        ),
        pytest.param(np.arange(6.0), np.arange(6.0), [[0, 1]], 1, id="window-of-one"),
        pytest.param(np.arange(6.0), np.arange(6.0), [[0, 1]], 0, id="empty-window"),
        pytest.param(np.arange(6.0), np.arange(3.0), np.empty((0, 4), dtype=int), 2, id="no-lags"),
        pytest.param(
            np.linspace(0, 1, 300) ** 2,
            np.sin(np.arange(300.0)),
            [[0, 100], [5, 10]],
            150,
            id="long-windows",
        ),
        pytest.param(
            [1e8, 1e8 + 1, 1e8 + 3, 1e8 - 2], [5e-9, 1e-9, 3e-9, 0.0], [[0]], 4, id="offset-scales"
        ),
    ],
)
def test_lagged_correlation_matches_the_loop(x, y, offsets, window):
    offsets = np.asarray(offsets, dtype=np.int64)
    got = native.lagged_correlation(x, y, offsets, window)
    assert_same(got, reference_lagged_correlation(x, y, offsets, window))


def test_lagged_correlation_is_clipped_and_exact_on_itself():
    x = np.random.default_rng(3).normal(size=60)
    offsets = np.random.default_rng(4).integers(0, 50, size=(1, 40))
    got = native.lagged_correlation(x, x, offsets, 7)
    assert got[0] == 1.0


@settings(max_examples=200, deadline=None)
@given(
    data=st.data(),
    n=st.integers(min_value=3, max_value=60),
    window=st.integers(min_value=2, max_value=12),
    samples=st.integers(min_value=1, max_value=8),
)
def test_lagged_correlation_on_generated_series(data, n, window, samples):
    assume(n > window + 1)
    # Values so small that their products underflow (-4e-239 beside zeros) have no correlation
    # that two orders of summing agree on: they are read as 0.
    numbers = st.one_of(
        st.integers(min_value=-5, max_value=5).map(float),
        st.floats(min_value=-1e3, max_value=1e3, allow_nan=False).map(
            lambda v: 0.0 if abs(v) < 1e-100 else v
        ),
    )
    x = np.array(data.draw(st.lists(numbers, min_size=n, max_size=n)))
    y = np.array(data.draw(st.lists(numbers, min_size=n, max_size=n)))
    lags = n - window - 1
    offsets = np.array(
        [
            data.draw(st.lists(st.integers(0, n - window - k), min_size=samples, max_size=samples))
            for k in range(lags)
        ],
        dtype=np.int64,
    ).reshape(lags, samples)
    got = native.lagged_correlation(x, y, offsets, window)
    assert_same(got, reference_lagged_correlation(x, y, offsets, window))


@pytest.mark.parametrize(
    "x, y, offsets, window, message",
    [
        (np.arange(10.0), np.arange(5.0), [[2]], 4, "outside the series"),
        (np.arange(10.0), np.arange(10.0), [[0], [7]], 3, "outside the series"),
        (np.arange(10.0), np.arange(10.0), [[-1]], 3, "outside the series"),
        (np.arange(10.0), np.arange(10.0), [[0]], -2, "window must not be negative"),
        (np.arange(10.0), np.arange(10.0), [0, 1], 2, "two-dimensional"),
        (np.ones((2, 5)), np.arange(10.0), [[0]], 2, "one-dimensional"),
    ],
)
def test_lagged_correlation_refuses_bad_input(x, y, offsets, window, message):
    with pytest.raises(ValueError, match=message):
        native.lagged_correlation(x, y, np.asarray(offsets), window)


@pytest.mark.parametrize(
    "argument, value",
    [("x", None), ("x", ["a", "b"]), ("offsets", [[0.5]]), ("window", 2.0), ("window", True)],
)
def test_lagged_correlation_refuses_what_is_not_a_number(argument, value):
    arguments = dict(x=np.arange(6.0), y=np.arange(6.0), offsets=np.zeros((1, 2), int), window=2)
    arguments[argument] = value
    with pytest.raises(TypeError, match=argument):
        native.lagged_correlation(**arguments)
