"""Tests of the histogram model: fitting, running-average updates, sampling, the dictionary form
and the bar plot."""

from typing import Any, Optional, Sequence, Tuple

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Affine, Nominal, Scale
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.categorical import GroupedString, String
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import Horlan
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.histogram import Histogram

matplotlib.use("Agg")


def string_histogram(values: Sequence[Any], categories: Optional[Sequence[Any]] = None):
    df = pd.DataFrame({"x": list(values)})
    meta = String("x", categories=categories).extract(df)
    return Histogram(meta=meta), df


def typed_nominal(dtype: str, categories: Sequence[Any]) -> Nominal:
    meta = Nominal("x", categories=list(categories), nan_freq=0.0, num_rows=3)
    meta.dtype = dtype
    return meta


def intervals(edges: Sequence[float]) -> list:
    return [pd.Interval(a, b, closed="left") for a, b in zip(edges[:-1], edges[1:], strict=False)]


class TestFit:
    def test_fresh_histogram_is_unfitted(self):
        hist, _ = string_histogram(["a", "b"])
        assert hist.probabilities == {}
        assert not hist.fitted
        with pytest.raises(ModelNotFittedError) as info:
            hist.sample(3)
        assert info.value.args == ()

    def test_shares_over_categories_in_category_order(self):
        hist, df = string_histogram(["a", "a", "b", None], categories=["a", "b", "c"])
        assert hist.fit(df) is hist
        assert list(hist.probabilities.items()) == [("a", 2 / 3), ("b", 1 / 3), ("c", 0.0)]
        assert all(type(v) is float for v in hist.probabilities.values())
        assert hist.fitted

    def test_values_outside_categories_are_not_counted(self):
        # Shares are taken among the counted values, so the table sums to 1 and can be drawn.
        hist, df = string_histogram(["a", "a", "b", "z", "z", "z"], categories=["a", "b", "c"])
        hist.fit(df)
        assert hist.probabilities == pytest.approx({"a": 2 / 3, "b": 1 / 3, "c": 0.0})
        assert sum(hist.probabilities.values()) == pytest.approx(1.0)
        assert set(hist.sample(50, produce_nans=False)["x"]) <= {"a", "b"}

    def test_no_categories_leave_the_model_unfitted(self):
        hist, df = string_histogram([None, None])
        hist.fit(df)
        assert hist.probabilities == {}
        with pytest.raises(ModelNotFittedError):
            hist.sample(1)

    def test_nothing_counted_gives_zero_shares(self):
        hist, df = string_histogram(["a"])
        hist.fit(pd.DataFrame({"x": [None, "q"]}))
        assert hist.probabilities == {"a": 0.0}

    def test_fit_replaces_the_table(self):
        hist, df = string_histogram(["a", "b"])
        hist.fit(df)
        old = hist.probabilities
        hist.fit(pd.DataFrame({"x": ["a"]}))
        assert old == {"a": 0.5, "b": 0.5}
        assert hist.probabilities == {"a": 1.0, "b": 0.0}

    def test_unextracted_meta_raises(self):
        hist = Histogram(meta=String("x"))
        with pytest.raises(MetaNotExtractedError):
            hist.fit(pd.DataFrame({"x": ["a"]}))

    def test_category_found_by_equality(self):
        # An integer category finds a counted float value.
        meta = typed_nominal("float64", [1, 2])
        hist = Histogram(meta=meta).fit(pd.DataFrame({"x": [1.0, 1.0, 2.0, np.nan]}))
        assert hist.probabilities == pytest.approx({1: 2 / 3, 2: 1 / 3})


class TestColumnPreparation:
    @pytest.mark.parametrize("dtype", ["i8", "int64", "f8", "float64"])
    def test_numeric_meta_coerces_texts(self, dtype):
        meta = typed_nominal(dtype, [1, 2])
        hist = Histogram(meta=meta).fit(pd.DataFrame({"x": ["1", "x", "2", "2"]}))
        assert hist.probabilities == pytest.approx({1: 1 / 3, 2: 2 / 3})

    @pytest.mark.parametrize("dtype", ["M8[ns]", "datetime64[ns]"])
    def test_datetime_meta_parses_texts(self, dtype):
        days = [pd.Timestamp("2021-03-01"), pd.Timestamp("2021-03-02")]
        meta = typed_nominal(dtype, days)
        df = pd.DataFrame({"x": ["2021-03-01", "2021-03-01", "2021-03-02", "not a date"]})
        hist = Histogram(meta=meta).fit(df)
        assert list(hist.probabilities.values()) == pytest.approx([2 / 3, 1 / 3])

    def test_date_meta_parses_with_its_date_format(self):
        df = pd.DataFrame({"x": ["01/07/2021", "02/07/2021", "13/06/2021", "13/06/2021"]})
        meta = Horlan("x").extract(df)
        hist = Histogram(meta=meta).fit(df)
        assert hist.probabilities == pytest.approx(
            {
                pd.Timestamp("2021-06-13"): 0.5,
                pd.Timestamp("2021-07-01"): 0.25,
                pd.Timestamp("2021-07-02"): 0.25,
            }
        )

    def test_missing_times_under_integer_meta_are_not_counted(self):
        stamps = pd.Series(pd.to_datetime(["1970-01-01 00:00:00.000000001", None, None]))
        meta = typed_nominal("i8", [1])
        hist = Histogram(meta=meta).fit(pd.DataFrame({"x": stamps}))
        assert hist.probabilities == {1: 1.0}

    def test_caller_frame_is_not_changed(self):
        df = pd.DataFrame({"x": ["1", "x", "2"]})
        before = df.copy()
        Histogram(meta=typed_nominal("i8", [1, 2])).fit(df)
        pd.testing.assert_frame_equal(df, before)


class TestBinnedCounting:
    @pytest.mark.parametrize("as_index", [False, True])
    def test_values_counted_per_containing_bin(self, as_index):
        bins = intervals([0, 5, 10, 15])
        meta = typed_nominal("interval[int64]", bins)
        if as_index:
            meta.categories = pd.IntervalIndex(bins)
        hist = Histogram(meta=meta)
        # 5 lies in [5, 10); 15, the end of the last bin, lies in the last bin; 20 in none.
        hist.fit(pd.DataFrame({"x": [0, 4, 5, 15, 20, None]}))
        assert list(hist.probabilities.values()) == pytest.approx([0.5, 0.25, 0.25])

    def test_empty_bin_gets_zero(self):
        meta = typed_nominal("interval[int64]", intervals([0, 5, 10]))
        hist = Histogram(meta=meta).fit(pd.DataFrame({"x": [1, 2]}))
        assert list(hist.probabilities.values()) == [1.0, 0.0]

    def test_only_missing_values_give_zero_shares_not_nan(self):
        meta = typed_nominal("interval[int64]", intervals([0, 5, 10]))
        hist = Histogram(meta=meta).fit(pd.DataFrame({"x": [np.nan, np.nan]}))
        assert list(hist.probabilities.values()) == [0.0, 0.0]

    def test_mixed_categories_fail(self):
        meta = typed_nominal("object", [pd.Interval(0, 1, closed="left"), 3])
        with pytest.raises((TypeError, ValueError)):
            Histogram(meta=meta).fit(pd.DataFrame({"x": [0.5]}))


def fitted_ab(n_rows: int = 100):
    """A histogram {a: 0.5, b: 0.5} fitted on ``n_rows`` rows."""
    hist, df = string_histogram(["a", "b"] * (n_rows // 2))
    return hist.fit(df)


class TestUpdate:
    def test_running_average_by_row_counts(self):
        hist = fitted_ab(100)
        assert hist.update_model(pd.DataFrame({"x": ["a"] * 100})) is hist
        assert hist.num_rows == 200
        assert hist.probabilities == pytest.approx({"a": 0.75, "b": 0.25})

    def test_category_added_by_the_update(self):
        hist = fitted_ab(100)
        hist.update_model(pd.DataFrame({"x": ["c"] * 50 + ["a"] * 50}))
        assert hist.categories == ["a", "b", "c"]
        expected = {"a": (0.5 * 100 + 0.5 * 100) / 200, "b": 0.25, "c": 0.5 * 100 / 200}
        assert hist.probabilities == pytest.approx(expected)
        assert sum(hist.probabilities.values()) == pytest.approx(1.0)

    @pytest.mark.parametrize(
        "batch", [[], [None, None]], ids=["empty frame", "only missing values"]
    )
    def test_update_counting_nothing_keeps_the_table(self, batch):
        hist = fitted_ab(100)
        hist.update_model(pd.DataFrame({"x": pd.Series(batch, dtype=object)}))
        assert hist.probabilities == {"a": 0.5, "b": 0.5}
        assert hist.num_rows == 100 + len(batch)

    def test_update_of_unfitted_model_fits(self):
        hist, _ = string_histogram(["a", "b"])
        batch = pd.DataFrame({"x": ["a", "a", "b"]})
        hist.update_model(batch)
        assert hist.probabilities == pytest.approx({"a": 2 / 3, "b": 1 / 3})

    def test_update_gives_a_new_table(self):
        hist = fitted_ab(10)
        old = hist.probabilities
        hist.update_model(pd.DataFrame({"x": ["b"] * 10}))
        assert old == {"a": 0.5, "b": 0.5}
        assert hist.probabilities is not old

    def test_binned_update_counts_into_the_bins(self):
        bins = intervals([0, 5, 10])
        meta = Nominal("x", categories=pd.IntervalIndex(bins), nan_freq=0.0, num_rows=4)
        meta.dtype = "interval[int64]"
        hist = Histogram(meta=meta)
        hist.probabilities = {bins[0]: 0.5, bins[1]: 0.5}
        hist.update_model(pd.DataFrame({"x": [1, 2, 3, None]}))
        assert hist.categories == bins
        assert hist.num_rows == 8
        assert meta.nan_freq == pytest.approx(1 / 8)
        # new shares over counted values: [1.0, 0.0], weighted 4 new rows against 4 old rows
        assert list(hist.probabilities.values()) == pytest.approx([0.75, 0.25])

    def test_binned_update_counting_nothing_keeps_the_table(self):
        bins = intervals([0, 5, 10])
        meta = Nominal("x", categories=bins, nan_freq=0.0, num_rows=4)
        meta.dtype = "interval[int64]"
        hist = Histogram(meta=meta)
        hist.probabilities = {bins[0]: 0.5, bins[1]: 0.5}
        hist.update_model(pd.DataFrame({"x": pd.Series([], dtype="float64")}))
        assert hist.probabilities == {bins[0]: 0.5, bins[1]: 0.5}


class TestSample:
    def test_draws_keys_without_missing_values(self):
        hist = fitted_ab(10)
        out = hist.sample(5, produce_nans=False)
        assert list(out.columns) == ["x"]
        assert list(out.index) == [0, 1, 2, 3, 4]
        assert set(out["x"]) <= {"a", "b"}

    def test_zero_rows(self):
        out = fitted_ab(10).sample(0)
        assert list(out.columns) == ["x"]
        assert len(out) == 0

    def test_draw_follows_the_probabilities(self):
        hist, df = string_histogram(["a"] * 9 + ["b"])
        hist.fit(df)
        np.random.seed(3)
        out = hist.sample(4000, produce_nans=False)
        assert (out["x"] == "a").mean() == pytest.approx(0.9, abs=0.03)

    def test_same_seed_same_draws(self):
        hist = fitted_ab(10)
        np.random.seed(11)
        first = hist.sample(20)
        np.random.seed(11)
        pd.testing.assert_frame_equal(first, hist.sample(20))

    def test_table_is_renormalised_before_drawing(self):
        hist = fitted_ab(10)
        hist.probabilities = {"a": 0.1, "b": 0.3}
        np.random.seed(5)
        out = hist.sample(4000, produce_nans=False)
        assert (out["x"] == "b").mean() == pytest.approx(0.75, abs=0.03)

    @pytest.mark.parametrize("table", [{"a": 0.0, "b": 0.0}, {"a": np.nan, "b": 0.5}])
    def test_table_without_mass_is_refused(self, table):
        hist = fitted_ab(10)
        hist.probabilities = table
        with pytest.raises(ValueError, match=r"Histogram \(x\) has no probability mass"):
            hist.sample(3)

    @pytest.mark.parametrize(
        "n, type_name", [(True, "bool"), (3.0, "float"), (np.int64(3), "int64"), (None, "NoneType")]
    )
    def test_n_must_be_an_int(self, n, type_name):
        with pytest.raises(TypeError) as info:
            fitted_ab(10).sample(n)
        assert str(info.value) == (
            "Argument 'n' has incorrect type (expected int, got %s)" % type_name
        )

    def test_keyword_arguments_and_conditions_ignored(self):
        out = fitted_ab(10).sample(n=3, produce_nans=False, conditions=pd.DataFrame({"y": [1]}))
        assert len(out) == 3

    def test_missing_values_at_the_meta_share(self):
        hist, df = string_histogram(["a", None, "b", None])
        hist.fit(df)
        np.random.seed(0)
        out = hist.sample(4000)
        assert out["x"].isna().mean() == pytest.approx(0.5, abs=0.03)
        assert not hist.sample(200, produce_nans=False)["x"].isna().any()

    def test_numeric_categories_keep_a_numeric_column(self):
        meta = Integer("x").extract(pd.DataFrame({"x": [1, 2, 2]}))
        out = Histogram(meta=meta).fit(pd.DataFrame({"x": [1, 2, 2]})).sample(5, False)
        assert out["x"].dtype == np.int64

    @pytest.mark.parametrize(
        "labels, text",
        [(["p"], "<NA>"), (["p", "q"], "<NA>|<NA>"), (["p", "q", "r"], "<NA>|<NA>|<NA>")],
    )
    def test_grouped_string_writes_missing_as_na_texts(self, labels, text):
        meta = GroupedString("x", categories=["u|v"], nan_freq=1.0, num_rows=2, labels=labels)
        hist = Histogram(meta=meta)
        hist.probabilities = {"u|v": 1.0}
        assert list(hist.sample(4)["x"]) == [text] * 4
        assert list(hist.sample(4, produce_nans=False)["x"]) == ["u|v"] * 4


class TestProbability:
    def test_values_and_missing(self):
        hist, df = string_histogram(["a", None, "b", "b"])
        hist.fit(df)
        assert hist.probability("b") == pytest.approx(2 / 3)
        assert type(hist.probability("b")) is float
        assert hist.probability("zz") == 0.0
        assert hist.probability(None) == 0.25

    def test_none_without_missing_share_is_looked_up(self):
        hist = Histogram(meta=Nominal("x", categories=["a"]))
        hist.probabilities = {"a": 1.0}
        assert hist.probability(None) == 0.0

    def test_bins_answer_for_the_interval_only(self):
        bins = intervals([0, 5, 10])
        hist = Histogram(meta=typed_nominal("interval[int64]", bins))
        hist.fit(pd.DataFrame({"x": [1, 6, 7]}))
        assert hist.probability(bins[1]) == pytest.approx(2 / 3)
        assert hist.probability(6) == 0.0


class TestTableAndTypes:
    def test_setter_and_reader_share_the_dictionary(self):
        hist = fitted_ab(10)
        table = {"a": 1.0, "b": 0.0}
        hist.probabilities = table
        assert hist.probabilities is table
        assert hist.get_weights()["probabilities"] is table
        hist.get_weights()["probabilities"]["b"] = 0.5
        assert hist.probabilities["b"] == 0.5

    def test_setter_wants_exactly_a_dict(self):
        class Table(dict):
            pass

        with pytest.raises(TypeError) as info:
            fitted_ab(10).probabilities = Table(a=1.0)
        assert str(info.value) == ("Argument 'probs' has incorrect type (expected dict, got Table)")

    def test_reader_checks_the_stored_table(self):
        hist = fitted_ab(10)
        hist._probabilities = [("a", 1.0)]
        with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
            _ = hist.probabilities

    def test_dtype_is_the_meta_dtype_text(self):
        hist = Histogram(meta=typed_nominal("interval[float64]", intervals([0.0, 1.0])))
        assert hist.dtype == "interval[float64]"
        assert Histogram(meta=String("x", categories=["a"])).dtype == "object"

    def test_dtype_must_be_a_text(self):
        meta = typed_nominal("object", ["a"])
        meta.dtype = 5
        with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
            _ = Histogram(meta=meta).dtype


def affine_meta(categories, precision, dtype="float64"):
    unit = Scale("x'", categories=[precision], nan_freq=0.0)
    unit.dtype = dtype
    meta = Affine("x", categories=list(categories), nan_freq=0.0, num_rows=3, unit_meta=unit)
    meta.dtype = dtype
    return meta


class TestBinWidth:
    @pytest.mark.parametrize(
        "categories, precision, expected",
        [
            ([3.0], 1.0, None),
            ([0.0, 0.5, 1.0], 1.0, 1.0),
            ([0.0, 1.0, 2.0], 1.0, None),
            ([0.0, 2.0, 4.0], 1.0, None),
        ],
    )
    def test_cases(self, categories, precision, expected):
        hist = Histogram(meta=affine_meta(categories, precision))
        assert hist.bin_width == expected

    def test_width_makes_the_dtype_an_interval_text(self):
        hist = Histogram(meta=affine_meta([0.0, 0.5, 1.0], 1.0))
        assert hist.dtype == "interval[float64]"

    def test_not_affine_or_empty_is_none(self):
        assert Histogram(meta=Nominal("x", categories=[0.0, 0.5, 1.0])).bin_width is None
        assert Histogram(meta=affine_meta([], 1.0)).bin_width is None

    def test_time_deltas(self):
        days = list(np.array(["2021-01-01T00", "2021-01-01T12", "2021-01-02T00"], "M8[ns]"))
        meta = affine_meta(days, np.timedelta64(1, "D").astype("m8[ns]"), "datetime64[ns]")
        meta.unit_meta.dtype = "timedelta64[ns]"
        assert Histogram(meta=meta).bin_width == np.timedelta64(1, "D")


class TestDictionary:
    def test_round_trip_keeps_class_table_and_meta(self):
        hist = fitted_ab(10)
        d = hist.to_dict()
        assert d["class_name"] == "Histogram"
        assert d["probabilities"] is hist.probabilities
        back = Histogram.from_dict(d)
        assert type(back) is Histogram
        assert type(back.meta) is String
        assert back.probabilities is d["probabilities"]
        assert back.categories == ["a", "b"]
        assert back.nan_freq == hist.nan_freq and back.num_rows == hist.num_rows

    def test_dispatch_by_class_name(self):
        back = Model.from_dict_with_class_name(fitted_ab(10).to_dict())
        assert type(back) is Histogram
        assert back.probabilities == {"a": 0.5, "b": 0.5}

    def test_meta_keeps_its_class_and_dtype(self):
        df = pd.DataFrame({"x": [1, 2, 2]})
        hist = Histogram(meta=Integer("x").extract(df)).fit(df)
        back = Histogram.from_dict(hist.to_dict())
        assert type(back.meta) is Integer
        assert back.dtype == "int64"
        np.random.seed(2)
        first = hist.sample(5, produce_nans=False)
        np.random.seed(2)
        pd.testing.assert_frame_equal(first, back.sample(5, produce_nans=False))

    def test_date_meta_keeps_its_dtype(self):
        df = pd.DataFrame({"x": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-03"])})
        hist = Histogram(meta=Horlan("x").extract(df)).fit(df)
        back = Histogram.from_dict(hist.to_dict())
        assert type(back.meta) is Horlan
        assert back.dtype == hist.dtype != "object"
        assert back.probabilities == hist.probabilities

    def test_interval_dtype_text_survives(self):
        bins = intervals([0.0, 1.0, 2.0])
        hist = Histogram(meta=typed_nominal("interval[float64]", bins))
        hist.fit(pd.DataFrame({"x": [0.5]}))
        back = Histogram.from_dict(hist.to_dict())
        assert back.dtype == "interval[float64]"
        assert back.categories == bins
        # a dictionary without the text gets the interval dtype of the bins' ends
        d = hist.to_dict()
        del d["meta"]["dtype"]
        assert Histogram.from_dict(d).dtype == "interval[float64]"

    def test_grouped_string_keeps_its_na_texts(self):
        meta = GroupedString("x", categories=["u|v"], nan_freq=1.0, num_rows=2, labels=["p", "q"])
        hist = Histogram(meta=meta)
        hist.probabilities = {"u|v": 1.0}
        back = Histogram.from_dict(hist.to_dict())
        assert type(back.meta) is GroupedString
        assert back.meta.labels == ["p", "q"]
        assert list(back.sample(3)["x"]) == ["<NA>|<NA>"] * 3

    def test_subclass_gets_itself(self):
        class SubHistogramForTests(Histogram):
            pass

        back = SubHistogramForTests.from_dict(fitted_ab(10).to_dict())
        assert type(back) is SubHistogramForTests

    def test_without_probabilities_is_unfitted(self):
        d = fitted_ab(10).to_dict()
        del d["probabilities"]
        back = Histogram.from_dict(d)
        assert back.probabilities is None
        with pytest.raises(ModelNotFittedError):
            back.sample(1)

    def test_meta_without_class_name_is_a_nominal(self):
        d = fitted_ab(10).to_dict()
        del d["meta"]["class_name"]
        assert type(Histogram.from_dict(d).meta) is Nominal

    def test_refusals(self):
        with pytest.raises(TypeError, match="expected dict, got list"):
            Histogram.from_dict([("meta", {})])
        with pytest.raises(KeyError, match="meta"):
            Histogram.from_dict({"probabilities": {}})
        with pytest.raises(KeyError, match="name"):
            Histogram.from_dict({"meta": {"class_name": "String"}})


class TestPlot:
    @pytest.fixture(autouse=True)
    def restore_plot_state(self):
        with matplotlib.rc_context():
            yield
        plt.close("all")

    @staticmethod
    def abc_histogram():
        hist = Histogram(meta=String("x", categories=["a", "b", "c"], nan_freq=0.0))
        hist.probabilities = {"a": 0.5, "b": 0.3, "c": 0.2}
        return hist

    def test_new_figure_with_one_bar_per_category(self):
        fig = self.abc_histogram().plot()
        assert tuple(fig.get_size_inches()) == (7, 4)
        (ax,) = fig.axes
        heights = [patch.get_height() for patch in ax.patches]
        assert heights == pytest.approx([0.5, 0.3, 0.2])
        labels = ax.get_xticklabels()
        assert [label.get_text() for label in labels] == ["a", "b", "c"]
        assert all(label.get_rotation() == 90 for label in labels)
        assert ax.get_xlabel() == "x" and ax.get_ylabel() == "probability"

    def test_draws_into_given_axes(self):
        fig, ax = plt.subplots()
        before = plt.get_fignums()
        assert self.abc_histogram().plot(ax) is fig
        assert plt.get_fignums() == before
        assert len(ax.patches) == 3

    def test_unfitted_histogram_draws_zero_bars(self):
        hist = Histogram(meta=String("x", categories=["a", "b"], nan_freq=0.0))
        (ax,) = hist.plot().axes
        assert [patch.get_height() for patch in ax.patches] == [0.0, 0.0]

    def test_bins_are_drawn(self):
        bins = intervals([0, 5, 10])
        hist = Histogram(meta=typed_nominal("interval[int64]", bins))
        hist.fit(pd.DataFrame({"x": [1, 6, 7, 8]}))
        (ax,) = hist.plot().axes
        assert [patch.get_height() for patch in ax.patches] == pytest.approx([0.25, 0.75])
        assert [label.get_text() for label in ax.get_xticklabels()] == ["[0, 5)", "[5, 10)"]

    def test_theme_keywords_reach_seaborn(self):
        self.abc_histogram().plot(style="whitegrid")
        assert matplotlib.rcParams["axes.grid"] is True
        with pytest.raises(TypeError):
            self.abc_histogram().plot(no_such_theme_option=1)


# -- drawn values in the dtype of the fitted column ----------------------------------------------


_IN_DTYPE_COLUMNS = {
    "string": pd.array(["a", "b", None, "b"] * 25, dtype="string"),
    "category": pd.Categorical(["a", "b", None, "b"] * 25, categories=["c", "b", "a"]),
    "objects": pd.Series([True, False, True, False] * 25, dtype=object),
    "nullable": pd.array([3, 5, None, 8] * 25, dtype="Int64"),
    "zoned dates": pd.Series(
        pd.to_datetime(["2021-03-27 10:00", "2021-03-29 11:30", None, "2021-10-31 02:30"] * 25)
    ).dt.tz_localize("Europe/Berlin", ambiguous=True),
}


def fitted_on(values: Any) -> Tuple[Histogram, pd.DataFrame]:
    df = pd.DataFrame({"x": values})
    meta = MetaExtractor.extract(df)["x"]
    return Histogram(meta=meta).fit(df), df


class TestSampleInTheFittedDtype:
    @pytest.mark.parametrize("produce_nans", [True, False])
    @pytest.mark.parametrize("values", _IN_DTYPE_COLUMNS.values(), ids=_IN_DTYPE_COLUMNS.keys())
    def test_drawn_values_keep_the_dtype_of_the_column(self, values, produce_nans):
        hist, df = fitted_on(values)
        np.random.seed(1)
        out = hist.sample(300, produce_nans=produce_nans)["x"]
        assert out.dtype == df["x"].dtype
        assert set(out.dropna()) == set(df["x"].dropna())
        assert out.isna().any() == (produce_nans and df["x"].isna().any())

    def test_objects_stay_python_truth_values(self):
        hist, _ = fitted_on(_IN_DTYPE_COLUMNS["objects"])
        assert {type(v) for v in hist.sample(50)["x"]} == {bool}

    def test_the_dtype_is_stored_and_a_histogram_stored_without_it_draws_as_before(self):
        hist, df = fitted_on(_IN_DTYPE_COLUMNS["category"])
        d = hist.to_dict()
        assert d["column_dtype"] == {
            "dtype": "category",
            "categories": ["c", "b", "a"],
            "ordered": False,
        }
        back = Histogram.from_dict(d)
        np.random.seed(2)
        first = hist.sample(40)
        np.random.seed(2)
        pd.testing.assert_frame_equal(back.sample(40), first)
        del d["column_dtype"]
        assert Histogram.from_dict(d).sample(40)["x"].dtype == object

    def test_bins_are_drawn_as_bins(self):
        bins = intervals([0.0, 1.0, 2.0])
        hist = Histogram(meta=typed_nominal("interval[float64]", bins))
        hist.fit(pd.DataFrame({"x": [0.5, 1.5, 0.25]}))
        assert set(hist.sample(20, produce_nans=False)["x"]) <= set(bins)
