"""Tests of the generated-text models: random strings from a pattern and sequential identifiers."""

import logging
import re

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import FormattedString, GroupedString, String
from vantelo.model.base import Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.string import FormattedStringModel, SequentialFormattedString

PATTERNS = [
    r"[A-Z]{3}-\d{4}",
    r"^ID\d+$",
    r"(GB|FR|DE)\d{2}[A-Z0-9]{4}",
    r"[a-z]+@example\.(com|org)",
    r"(?:ab|cd){2}x?",
    r"[^a-z]{4}",
    r"\w{2,5}\.\d",
    r"(\d)-\1",
]


def formatted_meta(pattern, values=("AB1", "AB2", None, "CD3"), nan_freq=None):
    meta = FormattedString("code", pattern=pattern, nan_freq=nan_freq)
    return meta.extract(pd.DataFrame({"code": list(values)}))


def string_meta(values=("a", "b", None, "c"), name="id", nan_freq=None):
    return String(name, nan_freq=nan_freq).extract(pd.DataFrame({name: list(values)}))


class TestFormattedStringModel:
    @pytest.mark.parametrize("pattern", PATTERNS)
    def test_every_sample_matches_the_whole_pattern(self, pattern):
        # eight rows: the smallest pattern here has exactly eight texts, and a call's are distinct
        out = FormattedStringModel(formatted_meta(pattern)).sample(8, produce_nans=False)
        assert list(out.columns) == ["code"] and len(out) == 8
        assert all(re.fullmatch(pattern, value) for value in out["code"])

    def test_a_calls_values_are_distinct_and_none_is_a_fitted_value(self, caplog):
        taken = pd.DataFrame({"code": ["N%d" % i for i in range(1, 10)] + ["N10", None]})
        model = FormattedStringModel(formatted_meta(r"N[0-9]{1,2}", taken["code"])).fit(taken)
        out = model.sample(80, produce_nans=False)["code"]  # 110 texts, 10 of them taken
        assert out.is_unique and not out.isin(set(taken["code"].dropna())).any()
        assert "may repeat" not in caplog.text
        # more than the pattern holds: drawn independently, with a log line saying so
        with caplog.at_level(logging.INFO, logger="vantelo.model.models.string"):
            out = model.sample(101, produce_nans=False)["code"]
        assert len(out) == 101 and not out.is_unique
        assert all(re.fullmatch(r"N[0-9]{1,2}", value) for value in out)
        assert caplog.text.count("may repeat") == 1

    @pytest.mark.parametrize(
        "pattern, fitted, n, nan_freq",
        [
            ("[A-C][12]", ["A1", "A2", "B1", "B2", "C1", "C2"], 3, 0.0),  # key, space all taken
            ("[A-C][12]", ["A1", "A1", "B2", "B2", "C1", "C1"], 40, 0.0),  # no key
            ("[AB]", ["A", "B", "A", "B"], 40, 0.0),
            ("[ab]", [None, None, None], 20, 1.0),  # every value missing
        ],
        ids=["key-space-taken", "repeated-codes", "two-letters", "all-missing"],
    )
    def test_a_small_space_draws_independently(self, pattern, fitted, n, nan_freq):
        df = pd.DataFrame({"code": fitted})
        model = FormattedStringModel(formatted_meta(pattern, fitted, nan_freq=nan_freq)).fit(df)
        np.random.seed(0)
        out = model.sample(n)["code"]
        assert len(out) == n
        if nan_freq == 1.0:
            assert out.isna().all()
            return
        assert all(re.fullmatch(pattern, value) for value in out)
        if len(set(fitted)) < len(fitted):  # no key: fitted values come back like any others
            assert out.isin(set(fitted)).any() and not out.is_unique

    def test_a_later_fit_keeps_the_earlier_frames_values_out(self):
        first = pd.DataFrame({"code": ["N%d" % i for i in range(0, 60)]})
        second = pd.DataFrame({"code": ["N%d" % i for i in range(60, 80)]})
        model = FormattedStringModel(formatted_meta(r"N[0-9]{1,2}", first["code"]))
        model.fit(first).fit(second)
        for fitted in (model, FormattedStringModel.from_dict(model.to_dict())):
            out = fitted.sample(20, produce_nans=False)["code"]
            assert not out.isin(set(first["code"]) | set(second["code"])).any()

    def test_a_stored_model_without_a_filter_refuses_its_metas_values(self):
        meta = formatted_meta(r"[AB][12]", ["A1", "A2", "B1"])
        d = FormattedStringModel(meta).to_dict()
        del d["filter"]  # as written before filters were kept
        out = FormattedStringModel.from_dict(d).sample(1, produce_nans=False)["code"]
        assert out.tolist() == ["B2"]

    def test_rows_are_drawn_independently(self):
        out = FormattedStringModel(formatted_meta(r"[A-Z]{8}")).sample(50, produce_nans=False)
        assert out["code"].nunique() > 40

    def test_no_pattern_is_not_fitted(self):
        model = FormattedStringModel(formatted_meta(None))
        message = "^FormattedStringModel doesn't have a pattern specified.$"
        with pytest.raises(ModelNotFittedError, match=message):
            _ = model.pattern
        with pytest.raises(ModelNotFittedError, match=message):
            model.sample(1)

    def test_zero_rows_need_no_pattern(self):
        out = FormattedStringModel(formatted_meta(None)).sample(0)
        assert list(out.columns) == ["code"] and len(out) == 0

    def test_pattern_that_is_not_a_str(self):
        meta = formatted_meta("a")
        meta.pattern = 5
        with pytest.raises(TypeError, match="^Expected unicode, got int$"):
            _ = FormattedStringModel(meta).pattern

    def test_unparseable_pattern_fails_at_generation(self):
        model = FormattedStringModel(formatted_meta("[a-"))
        with pytest.raises(re.error):
            model.sample(1)

    def test_categories_are_the_extracted_ones(self):
        model = FormattedStringModel(formatted_meta(r"\d"))
        assert model.categories == ["AB1", "AB2", "CD3"]
        with pytest.raises(MetaNotExtractedError):
            _ = FormattedStringModel(FormattedString("code", pattern="a")).categories

    def test_not_fitted_by_construction(self):
        model = FormattedStringModel(formatted_meta("a"))
        assert not model.fitted
        assert model.fit(pd.DataFrame({"code": ["a"]})) is model and model.fitted

    def test_round_trip(self):
        model = FormattedStringModel(formatted_meta(r"[A-Z]{2}\d"))
        d = model.to_dict()
        assert d["class_name"] == "FormattedStringModel"
        assert set(d) == {"class_name", "meta", "filter"} and d["filter"] is None
        for rebuilt in (FormattedStringModel.from_dict(d), Model.from_dict_with_class_name(d)):
            assert type(rebuilt) is FormattedStringModel and type(rebuilt.meta) is FormattedString
            assert rebuilt.pattern == r"[A-Z]{2}\d" and rebuilt.meta == model.meta


class TestSequentialFormattedString:
    def test_length_three_pads_and_never_cuts(self):
        model = SequentialFormattedString(string_meta(), length=3)
        values = model.sample(1002, produce_nans=False)["id"].tolist()
        assert values[:3] == ["000", "001", "002"]
        assert values[998:] == ["998", "999", "1000", "1001"]

    def test_prefix_four_digits_suffix(self):
        model = SequentialFormattedString(string_meta(), length=4, prefix="ID-", suffix="-X")
        values = model.sample(3, produce_nans=False)["id"].tolist()
        assert values == ["ID-0000-X", "ID-0001-X", "ID-0002-X"]

    @pytest.mark.parametrize(
        "kwargs, expected",
        [
            ({}, ["0", "1", "10", "11"]),
            ({"length": 0}, ["0", "1", "10", "11"]),
            ({"length": 1, "prefix": "", "suffix": ""}, ["0", "1", "10", "11"]),
            ({"prefix": "u"}, ["u0", "u1", "u10", "u11"]),
        ],
        ids=["default-length", "length-0", "empty-affixes", "prefix-only"],
    )
    def test_no_padding(self, kwargs, expected):
        values = SequentialFormattedString(string_meta(), **kwargs).sample(12, produce_nans=False)
        assert [values["id"][i] for i in (0, 1, 10, 11)] == expected

    def test_every_call_numbers_from_zero(self):
        model = SequentialFormattedString(string_meta(), length=2)
        pd.testing.assert_frame_equal(
            model.sample(5, produce_nans=False), model.sample(5, produce_nans=False)
        )

    def test_zero_and_negative_rows(self):
        model = SequentialFormattedString(string_meta(nan_freq=0.5), length=2)
        for n in (0, -2):
            out = model.sample(n)
            assert list(out.columns) == ["id"] and len(out) == 0

    def test_fitted_once_the_meta_knows_its_missing_share(self):
        assert SequentialFormattedString(string_meta()).fitted
        with pytest.raises(MetaNotExtractedError):
            SequentialFormattedString(String("id"))

    @pytest.mark.parametrize(
        "kwargs, name",
        [
            ({"length": 3.0}, "length"),
            ({"length": True}, "length"),
            ({"length": np.int64(3)}, "length"),
            ({"prefix": 1}, "prefix"),
            ({"suffix": b"x"}, "suffix"),
        ],
    )
    def test_settings_have_exact_types(self, kwargs, name):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
            SequentialFormattedString(string_meta(), **kwargs)

    def test_categories_are_the_extracted_ones(self):
        assert SequentialFormattedString(string_meta(), length=1).categories == ["a", "b", "c"]

    def test_round_trip(self):
        model = SequentialFormattedString(string_meta(), length=4, prefix="P", suffix=None)
        d = model.to_dict()
        assert (d["length"], d["prefix"], d["suffix"]) == (4, "P", None)
        for rebuilt in (SequentialFormattedString.from_dict(d), Model.from_dict_with_class_name(d)):
            assert type(rebuilt) is SequentialFormattedString and rebuilt.fitted
            assert (rebuilt.length, rebuilt.prefix, rebuilt.suffix) == (4, "P", None)
            assert rebuilt.meta == model.meta
            pd.testing.assert_frame_equal(
                rebuilt.sample(3, produce_nans=False), model.sample(3, produce_nans=False)
            )

    def test_dictionary_with_only_a_meta_samples_unpadded(self):
        rebuilt = SequentialFormattedString.from_dict({"meta": string_meta().to_dict()})
        assert (rebuilt.length, rebuilt.prefix, rebuilt.suffix) == (None, None, None)
        assert rebuilt.sample(3, produce_nans=False)["id"].tolist() == ["0", "1", "2"]

    def test_meta_subclass_comes_back_as_its_own_class(self):
        meta = GroupedString("g", labels=["a", "b"]).extract(
            pd.DataFrame({"a": ["x", None], "b": ["y", "z"]})
        )
        rebuilt = SequentialFormattedString.from_dict(
            SequentialFormattedString(meta, length=2).to_dict()
        )
        assert type(rebuilt.meta) is GroupedString and rebuilt.meta.labels == ["a", "b"]


@pytest.mark.parametrize(
    "make",
    [
        lambda nan_freq: FormattedStringModel(formatted_meta(r"\d{5}", nan_freq=nan_freq)),
        lambda nan_freq: SequentialFormattedString(string_meta(nan_freq=nan_freq), length=3),
    ],
    ids=["formatted", "sequential"],
)
class TestMissingValuesAndArguments:
    def test_every_row_missing_at_share_one(self, make):
        out = make(1.0).sample(20)
        assert out.iloc[:, 0].isna().all()

    @pytest.mark.parametrize("nan_freq", [0.0, None])
    def test_no_missing_value_without_a_share(self, make, nan_freq):
        model = make(0.5)
        model.meta.nan_freq = nan_freq
        assert model.sample(50).iloc[:, 0].notna().all()

    def test_produce_nans_false_draws_nothing(self, make):
        model = make(1.0)
        np.random.seed(3)
        out = model.sample(20, produce_nans=False)
        after = np.random.random()
        np.random.seed(3)
        assert out.iloc[:, 0].notna().all() and np.random.random() == after

    def test_missing_share_is_about_right(self, make):
        np.random.seed(0)
        share = make(0.3).sample(2000).iloc[:, 0].isna().mean()
        assert 0.25 < share < 0.35

    def test_conditions_change_nothing(self, make):
        model = make(0.0)
        out = model.sample(4, conditions=pd.DataFrame({"x": range(9)}))
        assert len(out) == 4 and list(out.index) == [0, 1, 2, 3]

    @pytest.mark.parametrize("n", [3.0, np.int64(3), True, None])
    def test_n_must_be_an_int(self, make, n):
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            make(0.0).sample(n)

    def test_meta_without_categories_is_not_fitted(self, make):
        class NoCategories:
            categories = None

        model = make(0.0)
        model._meta = NoCategories()
        with pytest.raises(ModelNotFittedError) as info:
            _ = model.categories
        assert info.value.args == ()
