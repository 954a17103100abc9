"""The kernel density estimate: fitting, sampling, probabilities, integrals, dictionary, plot."""

import pickle

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import seaborn as sns  # noqa: E402
from scipy import stats  # noqa: E402

from vantelo.metadata.base import Affine, Scale  # noqa: E402
from vantelo.metadata.exceptions import MetaNotExtractedError  # noqa: E402
from vantelo.metadata.value.continuous import Integer  # noqa: E402
from vantelo.metadata.value.horlan import Horlan, TimeDelta  # noqa: E402
from vantelo.metadata.value.numeric import Float  # noqa: E402
from vantelo.model.base import Model  # noqa: E402
from vantelo.model.exceptions import ModelNotFittedError  # noqa: E402
from vantelo.model.models.plumet import KernelDensityEstimate  # noqa: E402

RTOL = 1e-12
DAY_NS = 86_400 * 10**9


def fitted(meta_class, name, values):
    df = pd.DataFrame({name: values})
    meta = meta_class(name).extract(df)
    return KernelDensityEstimate(meta=meta).fit(df), df


@pytest.fixture
def price():
    """Integers 10 to 20 and one missing value: minimum 10, precision 1."""
    model, _ = fitted(Integer, "price", [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, None])
    return model


@pytest.fixture
def dates():
    values = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-04", "2020-01-08", None])
    model, _ = fitted(Horlan, "day", values)
    return model


@pytest.fixture
def floats():
    model, _ = fitted(Float, "x", [0.0, 1.5, 2.25, 4.0, 10.0])
    return model


def box(model, low, high):
    """The estimator's own box integral, in its coordinates."""
    return model._kernel.integrate_box_1d(low=low, high=high)


class TestCoordinates:
    @pytest.mark.parametrize(
        "model_name, dtype", [("price", "int64"), ("dates", "int64"), ("floats", "float64")]
    )
    def test_kernel_dtype(self, request, model_name, dtype):
        assert request.getfixturevalue(model_name).plumet_dtype == dtype

    def test_points_are_present_values_after_the_minimum(self, price, dates):
        assert price._kernel.dataset.tolist() == [list(range(11))]
        assert dates._kernel.dataset.dtype == np.int64
        assert dates._kernel.dataset.tolist() == [[0, DAY_NS, 3 * DAY_NS, 7 * DAY_NS]]

    def test_text_dates_are_read_with_the_meta_format(self):
        df = pd.DataFrame({"day": ["02/01/2020", "13/01/2020", None, "01/02/2020"]})
        meta = Horlan("day").extract(df)
        assert meta.date_format == "%d/%m/%Y"
        model = KernelDensityEstimate(meta=meta).fit(df)
        assert model._kernel.dataset.tolist() == [[0, 11 * DAY_NS, 30 * DAY_NS]]
        model.update_model(pd.DataFrame({"day": ["31/12/2019"]}))
        assert model._kernel.dataset.tolist() == [[2 * DAY_NS, 13 * DAY_NS, 32 * DAY_NS, 0]]

    def test_meta_without_minimum_shifts_by_zero(self):
        meta = Horlan("day", categories=[], unit_meta=TimeDelta("day'"))
        meta.unit_meta.categories = [np.timedelta64(1, "D").astype("m8[ns]")]
        model = KernelDensityEstimate(meta=meta)
        model.fit(pd.DataFrame({"day": pd.to_datetime(["1970-01-02", "1970-01-04"])}))
        assert model._kernel.dataset.tolist() == [[DAY_NS, 3 * DAY_NS]]

    def test_unit_dtype_none_and_not_text(self):
        meta = Affine("a", categories=[1.0, 2.0], unit_meta=Scale("a'"))
        model = KernelDensityEstimate(meta=meta)
        meta.unit_meta.dtype = None
        with pytest.raises(ValueError):
            _ = model.plumet_dtype
        with pytest.raises(ValueError):
            model.fit(pd.DataFrame({"a": [1.0, 2.0]}))
        meta.unit_meta.dtype = np.dtype("float64")
        with pytest.raises(TypeError, match="^Expected unicode, got Float64DType$"):
            _ = model.plumet_dtype

    def test_meta_never_extracted(self):
        model = KernelDensityEstimate(meta=Integer("price"))
        with pytest.raises(MetaNotExtractedError):
            _ = model.unit_meta
        with pytest.raises(MetaNotExtractedError):
            model.fit(pd.DataFrame({"price": [1, 2, 3]}))
        with pytest.raises(MetaNotExtractedError):
            model.update_model(pd.DataFrame({"price": [1, 2, 3]}))

    def test_frame_without_the_column(self, price):
        with pytest.raises(KeyError):
            price.fit(pd.DataFrame({"other": [1, 2]}))
        assert price._kernel.dataset.shape == (1, 11)


class TestUpdate:
    def test_unfitted_update_is_a_fit(self):
        df = pd.DataFrame({"price": [3, 5, 9, 4]})
        a = KernelDensityEstimate(meta=Integer("price").extract(df)).update_model(df)
        b = KernelDensityEstimate(meta=Integer("price").extract(df)).fit(df)
        assert a._kernel.dataset.tolist() == b._kernel.dataset.tolist()
        assert a._kernel.covariance.tolist() == b._kernel.covariance.tolist()

    def test_new_minimum_moves_the_earlier_points(self, price):
        price.update_model(pd.DataFrame({"price": [7, None, 12]}))
        assert price.min == 7
        assert price._kernel.dataset.tolist() == [list(range(3, 14)) + [0, 5]]
        silverman = stats.gaussian_kde(price._kernel.dataset, bw_method="silverman")
        assert price._kernel.factor == silverman.factor

    def test_dates_keep_their_instants(self, dates):
        dates.update_model(pd.DataFrame({"day": pd.to_datetime(["2019-12-25"])}))
        shift = np.datetime64("2019-12-25", "ns")
        stored = dates._kernel.dataset.reshape(-1).astype("m8[ns]") + shift
        expected = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-04", "2020-01-08"])
        assert list(stored[:4]) == list(expected.to_numpy())
        assert stored[4] == shift


class TestSample:
    @pytest.mark.parametrize("n", [0, 1, 25])
    def test_rows_and_column(self, price, n):
        out = price.sample(n)
        assert list(out.columns) == ["price"] and len(out) == n
        assert out.index.tolist() == list(range(n))

    def test_integers_stay_integers(self, price):
        np.random.seed(0)
        out = price.sample(200, produce_nans=False)["price"]
        assert out.dtype == np.int64
        # Draws are truncated toward zero before the minimum is added, and are not clipped.
        np.random.seed(0)
        draws = price._kernel.resample(size=200).reshape(-1)
        assert out.tolist() == (draws.astype(np.int64) + 10).tolist()

    def test_dates_are_nanosecond_dates(self, dates):
        out = dates.sample(50, produce_nans=False)["day"]
        assert out.dtype == "datetime64[ns]"
        assert out.dt.nanosecond.any() or out.dt.microsecond.any()

    def test_missing_values(self):
        model, _ = fitted(Float, "x", [0.5, 1.0, None, 2.0, None, 4.0, 8.0, None])
        np.random.seed(1)
        assert model.sample(400, produce_nans=False)["x"].notna().all()
        np.random.seed(1)
        share = model.sample(4000)["x"].isna().mean()
        assert 0.3 < share < 0.45

    def test_conditions_change_nothing(self, price):
        np.random.seed(5)
        a = price.sample(30, produce_nans=False)
        np.random.seed(5)
        b = price.sample(30, produce_nans=False, conditions=pd.DataFrame({"price": [1]}))
        pd.testing.assert_frame_equal(a, b)

    @pytest.mark.parametrize(
        "n, type_name", [(True, "bool"), (np.int64(3), "int64"), (3.0, "float")]
    )
    def test_n_is_exactly_an_int(self, price, n, type_name):
        message = "Argument 'n' has incorrect type (expected int, got %s)" % type_name
        with pytest.raises(TypeError) as error:
            price.sample(n)
        assert str(error.value) == message

    def test_not_fitted(self):
        with pytest.raises(ModelNotFittedError) as error:
            KernelDensityEstimate(meta=Integer("price")).sample(3)
        assert error.value.args == ()


class TestProbability:
    def test_integer_cells_around_values(self, price):
        # Minimum 10: the cell of 11 runs from 0.5 to 1.5 in the estimator's coordinates.
        p11 = price.probability(11)
        assert type(p11) is float and 0.0 < p11 < 1.0
        assert p11 == pytest.approx(box(price, 0.5, 1.5), rel=RTOL)
        # 11.6 - 10 = 1.6 is truncated to 1.
        assert price.probability(11.6) == p11

    def test_cell_width_is_the_precision(self):
        model, _ = fitted(Integer, "n", [0, 5, 10, 15, 20, 30, 45])
        assert model.probability(5) == pytest.approx(box(model, 2.5, 7.5), rel=RTOL)

    def test_arrays_and_series(self, price):
        values = price.probability(np.array([11, 13, 12]))
        assert isinstance(values, np.ndarray)
        assert values.tolist() == [price.probability(v) for v in (11, 13, 12)]
        from_series = price.probability(pd.Series([11, 13]))
        assert type(from_series) is np.ndarray and from_series.tolist() == values[:2].tolist()
        assert price.probability(np.array([], dtype=np.int64)).shape == (0,)

    def test_densities_for_floats(self, floats):
        density = floats.probability(1.5)
        assert density.shape == (1,)
        assert density[0] == floats._kernel.evaluate(1.5)[0]
        narrow, _ = fitted(Float, "y", [0.0, 0.001, 0.0015, 0.003])
        assert narrow.probability(0.001)[0] > 1.0

    def test_daily_dates(self, dates):
        half_day = 43_200_000_000_000
        p = dates.probability(np.datetime64("2020-01-02"))
        assert p == pytest.approx(box(dates, DAY_NS - half_day, DAY_NS + half_day), rel=RTOL)
        assert dates.probability(pd.Timestamp("2020-01-02")) == p

    def test_missing_share(self):
        model, _ = fitted(Integer, "price", [10, 12, None, 15])
        assert model.probability(None) == 0.25
        with pytest.raises(ModelNotFittedError):
            KernelDensityEstimate(meta=Integer("price")).probability(None)

    def test_precision_unavailable(self):
        meta = Affine("a", categories=[1, 2], unit_meta=Integer("a'", categories=[0]))
        model = KernelDensityEstimate(meta=meta)
        model._kernel = stats.gaussian_kde([0, 1, 3])
        with pytest.raises(ValueError):
            model.probability(2)


class TestIntegrate:
    def test_integer_column_with_minimum_ten(self, price):
        whole = price.integrate(10, 20)
        assert whole == pytest.approx(box(price, 0, 10), rel=RTOL)
        assert 0.0 < whole < 1.0  # the tails reach past the observed range
        assert price.integrate(20, 10) == -whole
        assert price.integrate(15, 15) == 0.0
        # Bounds are truncated toward zero before the shift.
        assert price.integrate(2.7, 5.9) == price.integrate(2, 5)
        assert price.integrate(2, 5) == pytest.approx(box(price, -8, -5), rel=RTOL)
        assert price.integrate(12, 14) == pytest.approx(box(price, 2, 4), rel=RTOL)

    def test_float_bounds_stay(self, floats):
        assert floats.integrate(2.7, 5.9) == pytest.approx(box(floats, 2.7, 5.9), rel=RTOL)
        assert floats.integrate(2.7, 5.9) != floats.integrate(2, 5)

    def test_date_strings(self, dates):
        got = dates.integrate("2020-01-01", "2020-01-05")
        assert got == pytest.approx(box(dates, 0, 4 * DAY_NS), rel=RTOL)
        assert dates.integrate(pd.Timestamp("2020-01-01"), np.datetime64("2020-01-05")) == got

    def test_one_value_per_bound(self, price):
        with pytest.raises(ValueError):
            price.integrate(np.array([10, 11]), 12)

    def test_not_fitted(self):
        with pytest.raises(ModelNotFittedError):
            KernelDensityEstimate(meta=Integer("price")).integrate(1, 2)

    def test_intervals_give_what_integrate_gives(self, price, dates):
        edges = np.arange(8, 23)
        batch = price.integrate_intervals(edges[:-1], edges[1:])
        assert batch.tolist() == [
            price.integrate(a, b) for a, b in zip(edges[:-1], edges[1:], strict=True)
        ]
        days = ["2020-01-01", "2020-01-03", "2020-01-09"]
        assert dates.integrate_intervals(days[:-1], days[1:]).tolist() == [
            dates.integrate(a, b) for a, b in zip(days[:-1], days[1:], strict=True)
        ]
        with pytest.raises(ValueError, match="same length"):
            price.integrate_intervals([1, 2], [3])


class TestDictionary:
    def test_layout_holds_plain_values(self, price):
        d = price.to_dict()
        assert set(d) == {"class_name", "meta", "kernel"}
        assert d["class_name"] == "KernelDensityEstimate"
        assert d["kernel"] == {
            "points": list(range(11)),
            "dtype": "int64",
            "bandwidth_factor": price._kernel.factor,
        }
        assert all(type(p) is int for p in d["kernel"]["points"])

    def test_unfitted(self):
        d = KernelDensityEstimate(meta=Integer("price")).to_dict()
        assert d["kernel"] is None
        model = KernelDensityEstimate.from_dict(d)
        assert model._kernel is None
        with pytest.raises(ModelNotFittedError):
            model.sample(2)

    @pytest.mark.parametrize("model_name", ["price", "dates", "floats"])
    def test_round_trip_behaves_alike(self, request, model_name):
        model = request.getfixturevalue(model_name)
        rebuilt = KernelDensityEstimate.from_dict(model.to_dict())
        assert type(rebuilt.meta) is type(model.meta)
        assert rebuilt.meta.dtype == model.meta.dtype
        assert rebuilt._kernel.dataset.dtype == model._kernel.dataset.dtype
        assert rebuilt._kernel.dataset.tolist() == model._kernel.dataset.tolist()
        assert rebuilt._kernel.covariance.tolist() == model._kernel.covariance.tolist()
        np.random.seed(11)
        a = model.sample(40)
        np.random.seed(11)
        b = rebuilt.sample(40)
        pd.testing.assert_frame_equal(a, b)
        low, high = model.min, model.max
        assert rebuilt.integrate(low, high) == model.integrate(low, high)
        rebuilt.update_model(pd.DataFrame({model.name: [model.max]}))
        assert rebuilt._kernel.dataset.shape[1] == model._kernel.dataset.shape[1] + 1

    def test_through_the_registry(self, dates):
        rebuilt = Model.from_dict_with_class_name(dates.to_dict())
        assert type(rebuilt) is KernelDensityEstimate and type(rebuilt.meta) is Horlan

    def test_weighted_estimator(self, floats):
        floats._kernel = stats.gaussian_kde([0.0, 1.0, 4.0], weights=[1.0, 2.0, 5.0])
        state = floats.get_weights()["kernel"]
        assert state["weights"] == pytest.approx([1 / 8, 2 / 8, 5 / 8])
        rebuilt = KernelDensityEstimate.from_dict(floats.to_dict())
        assert rebuilt._kernel.weights.tolist() == floats._kernel.weights.tolist()
        assert rebuilt.integrate(0.0, 2.0) == floats.integrate(0.0, 2.0)

    def test_serialised_estimators_are_never_loaded(self, price):
        ran = []

        class Payload:
            def __reduce__(self):
                return (ran.append, ("ran",))

        d = price.to_dict()
        d["kernel"] = pickle.dumps(Payload())
        with pytest.raises(ValueError, match="not loaded"):
            KernelDensityEstimate.from_dict(d)
        assert ran == []

    @pytest.mark.parametrize(
        "change, error",
        [
            ({"dtype": "object"}, ValueError),
            ({"dtype": 5}, TypeError),
            ({"points": "0123"}, TypeError),
            ({"points": ["a", "b"]}, ValueError),
            ({"bandwidth_factor": -1.0}, ValueError),
            ({"bandwidth_factor": True}, ValueError),
            ({"weights": [1.0]}, ValueError),
            ({"weights": [-1.0] * 11}, ValueError),
        ],
    )
    def test_malformed_kernel(self, price, change, error):
        d = price.to_dict()
        d["kernel"].update(change)
        with pytest.raises(error):
            KernelDensityEstimate.from_dict(d)

    def test_arguments(self, price):
        with pytest.raises(TypeError, match="expected dict, got list"):
            KernelDensityEstimate.from_dict([])
        with pytest.raises(KeyError):
            KernelDensityEstimate.from_dict({"kernel": None})
        d = price.to_dict()
        d["kernel"] = ["not", "a", "state"]
        with pytest.raises(TypeError):
            KernelDensityEstimate.from_dict(d)

    def test_meta_must_be_affine(self, price):
        d = price.to_dict()
        d["meta"]["class_name"] = "String"
        with pytest.raises(ValueError, match="not found"):
            KernelDensityEstimate.from_dict(d)


class TestPlot:
    def teardown_method(self):
        plt.close("all")

    def test_new_figure_and_given_axes(self, floats):
        fig = floats.plot()
        assert tuple(fig.get_size_inches()) == (7.0, 4.0) and len(fig.axes) == 1
        other, ax = plt.subplots()
        figures = plt.get_fignums()
        assert floats.plot(ax) is other
        assert plt.get_fignums() == figures
        assert all(label.get_rotation() == 90 for label in ax.get_xticklabels())

    def test_default_grid_evaluates_densities(self, floats):
        fig = floats.plot()
        line = fig.axes[0].lines[0]
        grid = np.linspace(0, 10, 100)
        np.testing.assert_allclose(line.get_xdata(), grid)
        expected = floats._kernel.evaluate(grid).astype(np.float32)
        np.testing.assert_allclose(line.get_ydata(), expected, rtol=1e-6, atol=1e-7)
        assert fig.axes[0].get_xlabel() == "x" and fig.axes[0].get_ylabel() == "pdf"

    @pytest.mark.parametrize("num, expected", [(2, [0.0, 10.0]), (1, [0.0])])
    def test_grid_size(self, floats, num, expected):
        fig = floats.plot(None, num)
        assert sorted(set(fig.axes[0].lines[0].get_xdata())) == expected

    def test_integer_grid_repeats_after_truncation(self):
        model, _ = fitted(Integer, "n", [0, 1, 2, 4, 7, 9])
        captured = {}
        original = sns.lineplot

        def spy(**kwargs):
            captured.update(kwargs)
            return original(**kwargs)

        sns.lineplot, saved = spy, sns.lineplot
        try:
            model.plot()
        finally:
            sns.lineplot = saved
        grid = captured["data"]["n"]
        assert grid.dtype == np.int64
        counts = grid.value_counts()
        assert all(counts[v] == 11 for v in range(9)) and counts[9] == 1
        assert captured["data"]["pdf"].dtype == np.float32
        assert captured["data"]["pdf"].iloc[0] == np.float32(model.probability(0))

    def test_dates(self, dates):
        fig = dates.plot()
        assert len(fig.axes[0].lines[0].get_xdata()) == 100

    def test_no_range_or_not_extracted_before_any_figure(self):
        figures = plt.get_fignums()
        with pytest.raises(ValueError):
            KernelDensityEstimate(meta=Integer("n", categories=[])).plot()
        with pytest.raises(MetaNotExtractedError):
            KernelDensityEstimate(meta=Integer("n")).plot()
        assert plt.get_fignums() == figures

    def test_not_fitted_after_the_figure(self):
        df = pd.DataFrame({"n": [1, 2, 3]})
        model = KernelDensityEstimate(meta=Integer("n").extract(df))
        figures = len(plt.get_fignums())
        with pytest.raises(ModelNotFittedError):
            model.plot()
        assert len(plt.get_fignums()) == figures + 1

    def test_theme_keywords(self, floats):
        floats.plot(style="whitegrid")
        assert sns.axes_style()["axes.grid"] is True
        with pytest.raises(TypeError):
            floats.plot(no_such_theme_argument=1)
        sns.set_theme()
