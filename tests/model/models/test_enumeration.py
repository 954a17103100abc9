"""Tests of the enumeration model: arithmetic sequences from a column's minimum and precision, or
from a fixed start and step."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.base import Affine
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.continuous import Integer
from vantelo.metadata.value.horlan import Horlan
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.enumeration import Enumeration


def extracted(meta_class, values, name="x"):
    return meta_class(name).extract(pd.DataFrame({name: values}))


class TestDefaultsFromTheMeta:
    @pytest.mark.parametrize("meta_class", [Affine, Integer])
    def test_start_is_the_minimum_and_step_the_smallest_gap(self, meta_class):
        # Gaps 2, 1 and 4: the smallest is 1.
        model = Enumeration(extracted(meta_class, [3, 5, 6, 10]))
        assert model.sample(4)["x"].tolist() == [3, 4, 5, 6]

    @pytest.mark.parametrize("meta_class", [Affine, Integer])
    def test_repeated_value_does_not_make_the_step_zero(self, meta_class):
        meta = extracted(meta_class, [10, 3, 5, 5, 6, 10])
        assert 0 in meta.unit_meta.categories
        model = Enumeration(meta)
        assert model.diff == 1
        assert model.sample(4)["x"].tolist() == [3, 4, 5, 6]

    def test_integers_give_an_integer_column(self):
        out = Enumeration(extracted(Integer, [3, 5, 6])).sample(3)
        assert out["x"].dtype == np.int64

    def test_constant_integer_column_counts_in_ones(self):
        model = Enumeration(extracted(Integer, [7, 7, 7]))
        assert model.sample(3)["x"].tolist() == [7, 8, 9]

    @pytest.mark.parametrize("values", [[7.5, 7.5], [7.5]], ids=["repeated", "single"])
    def test_column_without_positive_gap_and_default_has_no_step(self, values):
        model = Enumeration(extracted(Affine, values))
        with pytest.raises(ValueError, match=r"Enumeration \(x\) has no step"):
            model.sample(2)

    def test_dates_step_by_their_smallest_gap(self):
        dates = pd.to_datetime(["2021-03-01", "2021-03-03", "2021-03-03", "2021-03-10"])
        out = Enumeration(extracted(Horlan, dates, name="d")).sample(3)
        assert out["d"].tolist() == list(pd.to_datetime(["2021-03-01", "2021-03-03", "2021-03-05"]))


class TestFixedStartAndStep:
    def test_counts_down_without_an_extracted_meta(self):
        model = Enumeration(Affine("x"), start=10, step=-2)
        assert model.sample(3)["x"].tolist() == [10, 8, 6]

    @pytest.mark.parametrize(
        "start, step, n",
        [(0.0, 0.1, 3), (1, 0.1, 3), (1.0, 0.1, 12), (0.5, 0.25, 7)],
    )
    def test_float_step_gives_exactly_n_values(self, start, step, n):
        values = Enumeration(Affine("x"), start=start, step=step).sample(n)["x"]
        assert len(values) == n and values.dtype == np.float64
        np.testing.assert_allclose(values, [start + k * step for k in range(n)])

    def test_fixed_start_with_default_step(self):
        model = Enumeration(extracted(Affine, [1, 3, 9]), start=100)
        assert model.sample(3)["x"].tolist() == [100, 102, 104]

    def test_min_follows_start_and_max_stays_the_meta_maximum(self):
        model = Enumeration(extracted(Affine, [1, 3, 9]), start=5, step=10)
        assert model.min == 5 and model.max == 9
        assert model.sample(3)["x"].tolist() == [5, 15, 25]

    @pytest.mark.parametrize("step", [0, 0.0, pd.Timedelta(0)])
    def test_zero_step_is_refused(self, step):
        start = pd.Timestamp("2020-01-01") if isinstance(step, pd.Timedelta) else 1
        with pytest.raises(ValueError, match="steps of zero"):
            Enumeration(Affine("x"), start=start, step=step).sample(2)

    @pytest.mark.parametrize(
        "start, step",
        [
            (pd.Timestamp("2020-01-01"), pd.Timedelta(hours=12)),
            (np.datetime64("2020-01-01T00:00:00"), np.timedelta64(12, "h")),
        ],
    )
    def test_date_start_with_time_step(self, start, step):
        out = Enumeration(Affine("d"), start=start, step=step).sample(3)
        expected = pd.to_datetime(["2020-01-01 00:00", "2020-01-01 12:00", "2020-01-02 00:00"])
        assert out["d"].tolist() == list(expected)

    def test_time_zone_of_the_start_is_kept(self):
        start = pd.Timestamp("2020-01-01", tz="Europe/London")
        out = Enumeration(Affine("d"), start=start, step=pd.Timedelta(days=1)).sample(2)
        assert out["d"].tolist() == [start, start + pd.Timedelta(days=1)]


class TestRangeOfTheColumn:
    DAYS_TO_2262 = (pd.Timestamp.max - pd.Timestamp("2020-01-01")).days + 1

    @pytest.mark.parametrize(
        "start, step, room",
        [
            (pd.Timestamp("2020-01-01"), pd.Timedelta(days=1), DAYS_TO_2262),
            # Midnight in Paris is 23:00 in UTC, in which the range ends: a day more fits.
            (pd.Timestamp("2020-01-01", tz="Europe/Paris"), pd.Timedelta(days=1), DAYS_TO_2262 + 1),
            (np.datetime64("2020-01-01"), np.timedelta64(1, "D"), DAYS_TO_2262),
            (pd.Timestamp("1700-01-01"), -pd.Timedelta(days=365), 23),
            (np.int64(2**62), np.int64(2**60), 4),
            (-(2**62), -(2**61), 3),
        ],
        ids=["daily", "zoned", "numpy dates", "backwards", "int64", "int64 down"],
    )
    def test_rows_past_the_range_are_refused_with_the_range(self, start, step, room):
        model = Enumeration(Affine("d"), start=start, step=step)
        assert len(model.sample(room)) == room
        with pytest.raises(
            ValueError,
            match=r"^Enumeration \(d\) cannot generate %d rows: "
            r".* leaves the range .* after %d rows" % (room + 1, room),
        ):
            model.sample(room + 1)

    def test_message_gives_the_dates_of_the_range(self):
        model = Enumeration(
            Affine("d"), start=pd.Timestamp("2020-01-01"), step=pd.Timedelta(1, "D")
        )
        with pytest.raises(ValueError, match="1677-09-21 .* to 2262-04-11 "):
            model.sample(89_000)

    def test_last_values_are_exact_at_the_end_of_int64(self):
        top = np.iinfo(np.int64).max
        out = Enumeration(Affine("x"), start=top - 2, step=1).sample(3)["x"]
        assert out.tolist() == [top - 2, top - 1, top]


class TestSampleInterface:
    @pytest.mark.parametrize("n", [0, -3])
    def test_no_rows(self, n):
        out = Enumeration(Affine("x"), start=1, step=1).sample(n)
        assert list(out.columns) == ["x"] and len(out) == 0

    def test_frame_has_a_default_index(self):
        out = Enumeration(Affine("x"), start=1, step=1).sample(4)
        assert list(out.index) == [0, 1, 2, 3]

    @pytest.mark.parametrize("n", [True, 3.0, np.int64(3), None, "3"])
    def test_n_must_be_an_int(self, n):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            Enumeration(Affine("x"), start=1, step=1).sample(n)

    def test_nans_and_conditions_are_ignored(self):
        meta = Affine("x", categories=[1, 2, 3], nan_freq=0.5)
        meta.extract(pd.DataFrame({"x": [1, 2, 3]}))
        conditions = pd.DataFrame({"other": range(10)})
        out = Enumeration(meta).sample(4, produce_nans=True, conditions=conditions)
        assert out["x"].tolist() == [1, 2, 3, 4]

    @pytest.mark.parametrize(
        "kwargs", [{}, {"start": 1}, {"step": 1}], ids=["neither", "start-only", "step-only"]
    )
    def test_unextracted_meta_is_not_fitted(self, kwargs):
        model = Enumeration(Affine("price"), **kwargs)
        with pytest.raises(ModelNotFittedError, match=r"^Model \(price\) not fitted$") as info:
            model.sample(2)
        assert isinstance(info.value.__context__, MetaNotExtractedError)

    def test_fit_returns_the_model_and_marks_it_fitted(self):
        model = Enumeration(Affine("x"), start=1, step=1)
        assert model.fit(pd.DataFrame({"x": [5, 6]})) is model and model.fitted
        assert model.start == 1 and model.step == 1


class TestDictionaryForm:
    def test_dictionary_layout(self):
        d = Enumeration(extracted(Affine, [1, 2]), start=3, step=2).to_dict()
        assert d["class_name"] == "Enumeration"
        assert d["start"] == 3 and d["step"] == 2 and d["meta"]["class_name"] == "Affine"

    @pytest.mark.parametrize(
        "meta_class, values",
        [
            (Integer, [3, 5, 5, 6]),
            (Affine, [3.0, 3.5, 5.0]),
            (Horlan, pd.to_datetime(["2021-01-01", "2021-01-04", "2021-01-05"])),
        ],
    )
    def test_meta_comes_back_as_its_own_class(self, meta_class, values):
        model = Enumeration(extracted(meta_class, values))
        rebuilt = Model.from_dict_with_class_name(model.to_dict())
        assert type(rebuilt) is Enumeration and type(rebuilt.meta) is meta_class
        assert rebuilt.meta.dtype == model.meta.dtype
        pd.testing.assert_frame_equal(rebuilt.sample(5), model.sample(5))

    def test_fixed_settings_survive(self):
        model = Enumeration(Affine("x"), start=10, step=-2)
        rebuilt = Enumeration.from_dict(model.to_dict())
        assert rebuilt.start == 10 and rebuilt.step == -2
        assert rebuilt.sample(3)["x"].tolist() == [10, 8, 6]

    def test_missing_settings_read_as_none(self):
        meta = extracted(Affine, [1, 4])
        rebuilt = Enumeration.from_dict({"meta": meta.to_dict()})
        assert rebuilt.start is None and rebuilt.step is None
        assert rebuilt.sample(2)["x"].tolist() == [1, 4]

    def test_unknown_meta_class_falls_back_to_affine(self):
        d = Enumeration(extracted(Affine, [1, 2])).to_dict()
        d["meta"]["class_name"] = "NoSuchMeta"
        rebuilt = Enumeration.from_dict(d)
        assert type(rebuilt.meta) is Affine and rebuilt.sample(2)["x"].tolist() == [1, 2]

    def test_needs_a_dict_with_a_meta(self):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            Enumeration.from_dict([("meta", {})])
        with pytest.raises(KeyError, match="meta"):
            Enumeration.from_dict({"start": 1})
