import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import MetaNotExtractedError, Nominal
from vantelo.transformer import Transformer
from vantelo.transformer.child.hasklin import DropColumnTransformer, DropConstantColumnTransformer
from vantelo.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerNotFitError,
)


@pytest.fixture
def df():
    return pd.DataFrame({"a": [5, 5, 5], "b": [1.0, 2.0, 3.0]})


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
class TestBothDropTransformers:
    def test_transform_returns_a_new_frame_and_leaves_the_given_one(self, cls, df):
        before = df.copy()
        out = cls("a").transform(df, extra=True)
        assert out is not df and list(out.columns) == ["b"]
        pd.testing.assert_frame_equal(df, before)

    def test_missing_column_is_ignored(self, cls, df):
        out = cls("zz").transform(df)
        assert out is not df
        pd.testing.assert_frame_equal(out, df)

    def test_out_columns_is_a_new_empty_list(self, cls):
        t = cls("a")
        t.out_columns.append("x")
        assert t.out_columns == []

    @pytest.mark.parametrize("name", [None, 1, b"a"])
    def test_name_must_be_a_str(self, cls, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str"):
            cls(name)


class TestDropColumnTransformer:
    def test_fit_marks_fitted_without_reading(self):
        t = DropColumnTransformer("a")
        assert t.fit(pd.DataFrame()) is t and t.is_fitted()

    def test_inverse_is_refused_and_leaves_the_frame(self, df):
        before = df.copy()
        with pytest.raises(NonInvertibleTransformError) as info:
            DropColumnTransformer("a").inverse_transform(df)
        assert str(info.value) == "DropColumnTransformer(name=a) is not invertible."
        pd.testing.assert_frame_equal(df, before)

    def test_repr_and_from_meta_are_the_bases(self):
        t = DropColumnTransformer.from_meta(Nominal("a"))
        assert type(t) is DropColumnTransformer
        assert repr(t) == "DropColumnTransformer(name=a)"


class TestDropConstantFit:
    @pytest.mark.parametrize("values", [[5, 5, 5], [5, np.nan, 5]])
    def test_learns_the_one_value(self, values):
        t = DropConstantColumnTransformer("a")
        assert t.fit(pd.DataFrame({"a": values})) is t
        assert t._constant_value == 5 and t.is_fitted()

    @pytest.mark.parametrize("values", [[1, 2], [], [np.nan, np.nan]])
    def test_not_exactly_one_value_fails(self, values):
        t = DropConstantColumnTransformer("a")
        with pytest.raises(FittingError):
            t.fit(pd.DataFrame({"a": pd.Series(values, dtype=float)}))
        assert t._constant_value is None and not t.is_fitted()

    def test_a_column_that_is_not_constant_fails_as_a_value_error(self):
        with pytest.raises(ValueError):
            DropConstantColumnTransformer("a").fit(pd.DataFrame({"a": [1, 2]}))

    def test_missing_column_without_constant(self):
        with pytest.raises(KeyError):
            DropConstantColumnTransformer("a").fit(pd.DataFrame({"b": [1]}))

    @pytest.mark.parametrize("frame", [pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"b": [1]})])
    def test_known_constant_is_kept_without_reading(self, frame):
        t = DropConstantColumnTransformer("a", constant_value=5).fit(frame)
        assert t._constant_value == 5
        out = t.inverse_transform(pd.DataFrame({"b": [0, 0]}))
        assert out["a"].tolist() == [5, 5]

    def test_later_fit_keeps_the_learned_constant(self):
        t = DropConstantColumnTransformer("a").fit(pd.DataFrame({"a": [5, 5]}))
        t.fit(pd.DataFrame({"a": [7, 8]}))
        assert t._constant_value == 5


class TestDropConstantInverse:
    def test_adds_the_column_at_the_end(self, df):
        t = DropConstantColumnTransformer("a").fit(df)
        dropped = t.transform(df)
        out = t.inverse_transform(dropped)
        assert out is dropped
        assert list(out.columns) == ["b", "a"] and out["a"].tolist() == [5, 5, 5]

    def test_overwrites_the_column_in_place(self, df):
        t = DropConstantColumnTransformer("a", constant_value=7)
        df.loc[1, "a"] = 1
        out = t.inverse_transform(df)
        assert out is df
        assert list(df.columns) == ["a", "b"] and df["a"].tolist() == [7, 7, 7]

    def test_writes_the_constant_also_where_it_was_missing(self):
        frame = pd.DataFrame({"a": [5, np.nan, 5]})
        t = DropConstantColumnTransformer("a").fit(frame)
        assert t.inverse_transform(frame)["a"].tolist() == [5, 5, 5]

    def test_unfitted_without_constant(self, df):
        t = DropConstantColumnTransformer("a")
        with pytest.raises(TransformerNotFitError) as info:
            t.inverse_transform(df)
        assert (
            str(info.value) == "DropConstantColumnTransformer(name=a, constant_value=None) "
            "has not been fit."
        )
        with pytest.raises(FittingError):
            t.fit(pd.DataFrame({"a": [1, 2]}))
        with pytest.raises(TransformerNotFitError):
            t.inverse_transform(df)

    def test_transform_works_before_fit(self, df):
        assert list(DropConstantColumnTransformer("a").transform(df).columns) == ["b"]


class TestDropConstantMetaAndForm:
    @pytest.mark.parametrize("categories, expected", [([7], 7), (["x"], "x"), ([1, 2], None)])
    def test_from_meta(self, categories, expected):
        t = DropConstantColumnTransformer.from_meta(Nominal("a", categories=categories))
        assert type(t) is DropConstantColumnTransformer and t.name == "a"
        assert t._constant_value == expected

    def test_from_meta_without_categories_gives_nan(self):
        t = DropConstantColumnTransformer.from_meta(Nominal("a", categories=[]))
        assert np.isnan(t._constant_value)
        assert repr(t) == "DropConstantColumnTransformer(name=a, constant_value=nan)"

    def test_from_meta_decides_at_fit_with_several_categories(self):
        t = DropConstantColumnTransformer.from_meta(Nominal("a", categories=[1, 2]))
        t.fit(pd.DataFrame({"a": [2, 2]}))
        assert t._constant_value == 2

    def test_from_meta_not_extracted(self):
        with pytest.raises(MetaNotExtractedError):
            DropConstantColumnTransformer.from_meta(Nominal("a"))

    def test_from_meta_takes_no_config(self):
        with pytest.raises(TypeError):
            DropConstantColumnTransformer.from_meta(Nominal("a", categories=[1]), config=None)

    @pytest.mark.parametrize(
        "constant, text",
        [(5, "5"), ("text", "text"), (None, "None"), (2.5, "2.5")],
    )
    def test_repr(self, constant, text):
        t = DropConstantColumnTransformer("a", constant_value=constant)
        assert repr(t) == "DropConstantColumnTransformer(name=a, constant_value=%s)" % text

    def test_dictionary_round_trip(self, df):
        t = DropConstantColumnTransformer("a").fit(df)
        back = Transformer.from_dict(t.to_dict())
        assert type(back) is DropConstantColumnTransformer and back.is_fitted()
        assert back.inverse_transform(pd.DataFrame({"b": [0]}))["a"].tolist() == [5]
        dropped = Transformer.from_dict(DropColumnTransformer("b").to_dict())
        assert type(dropped) is DropColumnTransformer and dropped.name == "b"
