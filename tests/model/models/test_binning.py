"""Tests of the binning of affine columns into interval histograms."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Affine, Scale
from vantelo.metadata.exceptions import ExtractionError, MetaNotExtractedError
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import Horlan
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.plumet import KernelDensityEstimate


def float_meta(values, name="x"):
    """An extracted float column meta (a ``Scale`` of dtype float64)."""
    unit = Scale(name + "'")
    unit.dtype = "float64"
    meta = Scale(name, unit_meta=unit)
    meta.dtype = "float64"
    return meta.extract(pd.DataFrame({name: values}))


def left_bins(edges):
    return [pd.Interval(a, b, closed="left") for a, b in zip(edges[:-1], edges[1:], strict=False)]


def bins_of(hist):
    return [(b.left, b.right) for b in hist.categories]


@pytest.fixture
def float_0_100():
    # 0 to 100 in steps of 0.5: precision 0.5
    values = list(np.arange(0.0, 100.5, 0.5))
    return float_meta(values), pd.DataFrame({"x": values})


class TestWideRange:
    def test_twenty_left_closed_bins_of_float_0_100(self, float_0_100):
        meta, _ = float_0_100
        hist = Histogram.bin_affine_meta(meta)
        assert hist.categories == left_bins(list(np.arange(0.0, 105.0, 5.0)))
        assert len(hist.categories) == 20
        assert all(b.closed == "left" for b in hist.categories)
        assert hist.dtype == "interval[float64]"

    def test_maximum_is_counted_in_the_last_bin(self, float_0_100):
        meta, df = float_0_100
        hist = Histogram.bin_affine_meta(meta).fit(df)
        shares = list(hist.probabilities.values())
        assert sum(shares) == pytest.approx(1.0)
        # 10 values per bin, and the maximum 100.0 as an eleventh in the last one
        assert shares[-1] == pytest.approx(11 / 201)
        assert shares[0] == pytest.approx(10 / 201)

    def test_max_bins(self, float_0_100):
        meta, _ = float_0_100
        assert len(Histogram.bin_affine_meta(meta, max_bins=4).categories) == 4
        assert bins_of(Histogram.bin_affine_meta(meta, 4))[-1] == (75.0, 100.0)

    def test_integer_ends(self):
        meta = Integer("i").extract(pd.DataFrame({"i": list(range(0, 101))}))
        hist = Histogram.bin_affine_meta(meta)
        assert hist.dtype == "interval[int64]"
        assert bins_of(hist)[:2] == [(0, 5), (5, 10)] and bins_of(hist)[-1] == (95, 100)
        hist.fit(pd.DataFrame({"i": list(range(0, 101))}))
        assert sum(hist.probabilities.values()) == pytest.approx(1.0)


class TestPrecisionSteps:
    def test_integers_1_to_5_get_one_bin_each(self):
        df = pd.DataFrame({"i": [1, 2, 3, 4, 5]})
        hist = Histogram.bin_affine_meta(Integer("i").extract(df))
        assert bins_of(hist) == [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)]
        hist.fit(df)
        assert list(hist.probabilities.values()) == pytest.approx([0.2] * 5)

    def test_range_of_exactly_max_bins_steps_holds_its_maximum(self):
        # 20 / 20 == 1 is not greater than the precision: unit bins, one per value 0..20
        df = pd.DataFrame({"i": list(range(21))})
        hist = Histogram.bin_affine_meta(Integer("i").extract(df))
        assert bins_of(hist)[0] == (0, 1) and bins_of(hist)[-1] == (20, 21)
        assert len(hist.categories) == 21
        assert sum(hist.fit(df).probabilities.values()) == pytest.approx(1.0)

    def test_range_not_a_whole_number_of_steps(self):
        values = [0.0, 0.3, 0.6, 0.7, 0.75]  # precision 0.05, range 0.75 = 15 steps
        hist = Histogram.bin_affine_meta(float_meta(values))
        assert len(hist.categories) == 16
        assert hist.categories[0].left == 0.0
        assert hist.categories[-1].right > 0.75
        hist.fit(pd.DataFrame({"x": values}))
        assert sum(hist.probabilities.values()) == pytest.approx(1.0)

    def test_constant_column_gets_one_bin(self):
        df = pd.DataFrame({"i": [7, 7, 7]})
        meta = Integer("i").extract(df)
        meta.unit_meta.categories = None  # no gaps: the class precision 1 holds
        hist = Histogram.bin_affine_meta(meta)
        assert bins_of(hist) == [(7, 8)]
        assert hist.fit(df).probabilities == {pd.Interval(7, 8, closed="left"): 1.0}


class TestConstantColumn:
    """A constant column has no gap above zero, so no bin width: its histogram has no bins."""

    @pytest.mark.parametrize(
        "meta_of, values",
        [
            (lambda df: Integer("c").extract(df), [7, 7, 7]),
            (lambda df: Integer("c").extract(df), [7]),
            (lambda df: float_meta(df["c"].tolist(), "c"), [2.5, 2.5, None]),
            (lambda df: Horlan("c").extract(df), pd.to_datetime(["2021-05-01"] * 3)),
        ],
        ids=["integers", "one-row", "floats", "dates"],
    )
    def test_no_bins_and_an_empty_table(self, meta_of, values):
        df = pd.DataFrame({"c": values})
        meta = meta_of(df)
        hist = Histogram.bin_affine_meta(meta)
        assert type(hist) is Histogram and hist.categories == []
        assert isinstance(hist.meta._categories, pd.IntervalIndex)
        assert hist.meta._categories.closed == "left"
        assert hist.probabilities == {}
        assert hist.fit(df).probabilities == {}
        with pytest.raises(ModelNotFittedError):
            hist.sample(3)

    def test_a_fitted_estimate_gives_an_empty_table_too(self):
        meta = Integer("c").extract(pd.DataFrame({"c": [4, 4]}))
        kde = KernelDensityEstimate(meta=meta)
        kde._kernel = object()  # stands for a fitted estimator: no bin asks it for a mass
        assert Histogram.bin_affine_meta(kde).probabilities == {}

    def test_a_column_with_values_but_no_positive_gap_is_named(self):
        meta = Integer("c", categories=[1, 5], unit_meta=Integer("u", categories=[0]))
        with pytest.raises(ValueError, match="^Cannot bin column 'c': .*no positive gap"):
            Histogram.bin_affine_meta(meta)


class TestDates:
    @staticmethod
    def dates(days):
        df = pd.DataFrame({"d": pd.date_range("2021-01-01", periods=days, freq="D")})
        return Horlan("d").extract(df), df

    def test_daily_steps(self):
        meta, df = self.dates(10)
        hist = Histogram.bin_affine_meta(meta)
        assert len(hist.categories) == 10
        assert hist.categories[0] == pd.Interval(
            pd.Timestamp("2021-01-01"), pd.Timestamp("2021-01-02"), closed="left"
        )
        assert hist.dtype == "interval[datetime64[ns]]"
        assert list(hist.fit(df).probabilities.values()) == pytest.approx([0.1] * 10)

    def test_wide_range(self):
        meta, df = self.dates(61)
        hist = Histogram.bin_affine_meta(meta)
        assert len(hist.categories) == 20
        assert hist.categories[0].left == pd.Timestamp("2021-01-01")
        assert hist.categories[-1].right == pd.Timestamp("2021-03-02")
        assert sum(hist.fit(df).probabilities.values()) == pytest.approx(1.0)

    def test_m8_dtype_text(self):
        meta, _ = self.dates(61)
        meta.dtype = np.dtype("M8[ns]")
        assert Histogram.bin_affine_meta(meta).dtype == "interval[M8[ns]]"


class TestResult:
    def test_meta_copies_name_share_and_rows(self):
        values = [1.0, 2.0, None, 4.0]
        meta = float_meta(values)
        hist = Histogram.bin_affine_meta(meta)
        assert type(hist) is Histogram
        assert hist.name == "x" and hist.num_rows == 4 and hist.nan_freq == 0.25
        assert isinstance(hist.meta._categories, pd.IntervalIndex)
        assert hist.meta.dtype == "interval[float64]"
        assert hist.bin_width is None

    def test_unfitted_until_fit(self):
        hist = Histogram.bin_affine_meta(float_meta([0.0, 1.0, 2.0]))
        assert hist.probabilities == {}
        with pytest.raises(ModelNotFittedError):
            hist.sample(3)
        out = hist.fit(pd.DataFrame({"x": [0.0, 1.0, 2.0]})).sample(6, produce_nans=False)
        assert all(isinstance(v, pd.Interval) for v in out["x"])

    def test_given_meta_is_not_changed(self, float_0_100):
        meta, _ = float_0_100
        before = meta.to_dict()
        Histogram.bin_affine_meta(meta)
        assert meta.to_dict() == before
        assert meta.dtype == "float64"

    def test_called_on_a_subclass_gives_a_plain_histogram(self, float_0_100):
        class CountryLikeHistogram(Histogram):
            pass

        assert type(CountryLikeHistogram.bin_affine_meta(float_0_100[0])) is Histogram

    def test_dictionary_round_trip_keeps_bins_and_dtype(self, float_0_100):
        meta, df = float_0_100
        hist = Histogram.bin_affine_meta(meta).fit(df)
        back = Histogram.from_dict(hist.to_dict())
        assert back.categories == hist.categories
        assert back.probabilities == hist.probabilities
        assert back.dtype == "interval[float64]"
        np.random.seed(4)
        first = hist.sample(10)
        np.random.seed(4)
        pd.testing.assert_frame_equal(first, back.sample(10))


class TestWithDensityEstimate:
    def test_bin_masses_sum_to_one(self):
        np.random.seed(0)
        values = list(np.round(np.random.normal(50.0, 10.0, size=300), 1))
        meta = float_meta(values)
        kde = KernelDensityEstimate(meta=meta).fit(pd.DataFrame({"x": values}))
        hist = Histogram.bin_affine_meta(kde)
        shares = list(hist.probabilities.values())
        assert list(hist.probabilities.keys()) == hist.categories
        assert len(shares) == 20
        assert sum(shares) == pytest.approx(1.0)
        # the middle of a normal sample carries more mass than its edges
        assert shares[10] > shares[0] and shares[10] > shares[-1]
        assert hist.name == "x" and hist.num_rows == 300

    def test_masses_of_precision_steps_sum_to_one(self):
        values = [0, 1, 1, 2, 2, 2, 3, 3, 4]
        meta = Integer("i").extract(pd.DataFrame({"i": values}))
        kde = KernelDensityEstimate(meta=meta).fit(pd.DataFrame({"i": values}))
        hist = Histogram.bin_affine_meta(kde)
        assert bins_of(hist) == [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)]
        assert sum(hist.probabilities.values()) == pytest.approx(1.0)

    def test_unfitted_estimate_gives_an_empty_table(self, float_0_100):
        kde = KernelDensityEstimate(meta=float_0_100[0])
        hist = Histogram.bin_affine_meta(kde)
        assert len(hist.categories) == 20
        assert hist.probabilities == {}


class TestFailures:
    @pytest.mark.parametrize(
        "max_bins, type_name", [(True, "bool"), (20.0, "float"), (None, "NoneType")]
    )
    def test_max_bins_must_be_an_int(self, max_bins, type_name):
        with pytest.raises(TypeError) as info:
            Histogram.bin_affine_meta(Affine("x"), max_bins=max_bins)
        assert str(info.value) == (
            "Argument 'max_bins' has incorrect type (expected int, got %s)" % type_name
        )

    def test_no_categories(self):
        meta = float_meta([None, None])
        with pytest.raises(ExtractionError) as info:
            Histogram.bin_affine_meta(meta)
        assert str(info.value) == "Meta doesn't have both max and min defined."
        with pytest.raises(ExtractionError, match="both max and min"):
            Histogram.bin_affine_meta(KernelDensityEstimate(meta=meta))

    def test_unextracted_meta(self):
        with pytest.raises(MetaNotExtractedError):
            Histogram.bin_affine_meta(Affine("x"))
