import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import Nominal
from vantelo.transformer import Transformer
from vantelo.transformer.child.nan import NanTransformer


@pytest.fixture
def df():
    return pd.DataFrame({"x": [1.0, np.nan, np.inf, -np.inf], "y": list("abcd")})


class TestConstruction:
    @pytest.mark.parametrize("name", [None, 1, ["x"]])
    def test_name_must_be_a_str(self, name):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str"):
            NanTransformer(name)

    def test_from_meta_repr_and_columns(self):
        t = NanTransformer.from_meta(Nominal("x"))
        assert type(t) is NanTransformer
        assert repr(t) == 'NanTransformer(name="x")'
        assert t.out_columns == ["x", "x_nan"]
        t.out_columns.append("z")
        assert t.out_columns == ["x", "x_nan"]

    def test_from_meta_takes_no_config(self):
        with pytest.raises(TypeError):
            NanTransformer.from_meta(Nominal("x"), config=None)

    def test_subclass_prints_its_name(self):
        class MyNan(NanTransformer):
            pass

        assert repr(MyNan("x")) == 'MyNan(name="x")'

    def test_works_without_fit(self, df):
        t = NanTransformer("x")
        assert t.transform(df) is df and not t.is_fitted()
        assert t.fit(df) is t and t.is_fitted()


class TestTransform:
    def test_indicator_worked_example(self, df):
        out = NanTransformer("x").transform(df, unused=1)
        assert out is df
        assert list(df.columns) == ["x", "y", "x_nan"]
        assert df["x"].iloc[0] == 1.0 and df["x"].iloc[1:].isna().all()
        assert df["x_nan"].tolist() == [1, 2, 2, 2] and df["x_nan"].dtype == np.int64

    def test_float32_keeps_its_dtype(self):
        df = pd.DataFrame({"x": np.array([1.0, np.inf, -np.inf], dtype=np.float32)})
        NanTransformer("x").transform(df)
        assert df["x"].dtype == np.float32
        assert df["x_nan"].tolist() == [1, 2, 2]

    def test_column_without_missing_values(self):
        df = pd.DataFrame({"x": [1, 2, 3]})
        t = NanTransformer("x")
        t.transform(df)
        assert df["x_nan"].tolist() == [1, 1, 1]
        t.inverse_transform(df)
        assert df.columns.tolist() == ["x"] and df["x"].tolist() == [1, 2, 3]

    def test_existing_indicator_is_overwritten_in_place(self):
        df = pd.DataFrame({"x_nan": [9, 9], "x": [np.nan, 2.0]})
        NanTransformer("x").transform(df)
        assert df.columns.tolist() == ["x_nan", "x"] and df["x_nan"].tolist() == [2, 1]

    def test_date_times(self):
        df = pd.DataFrame({"x": pd.to_datetime(["2020-01-01", None])})
        NanTransformer("x").transform(df)
        assert df["x_nan"].tolist() == [1, 2]

    def test_missing_column_leaves_the_frame(self, df):
        before = df.copy()
        with pytest.raises(KeyError):
            NanTransformer("zz").transform(df)
        pd.testing.assert_frame_equal(df, before)


class TestInverse:
    def test_missing_where_the_indicator_is_not_one(self):
        df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0], "x_nan": [1, 2, 0, 3, np.nan]})
        out = NanTransformer("x").inverse_transform(df)
        assert out is df and df.columns.tolist() == ["x"]
        assert df["x"].iloc[0] == 1.0 and df["x"].iloc[1:].isna().all()

    @pytest.mark.parametrize(
        "indicator",
        [
            pd.array([1, pd.NA, 2, 1], dtype="Int64"),
            pd.array([1.0, None, 2.0, 1.0], dtype="Float64"),
            pd.Series([1, None, 2, 1], dtype=object),
            pd.Series([1.0, np.nan, 2.0, 1.0], dtype="float32"),
        ],
        ids=["Int64", "Float64", "object", "float32"],
    )
    def test_a_missing_indicator_value_means_missing(self, indicator):
        # Generated indicators may come back in a nullable dtype with gaps of their own.
        df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "x_nan": indicator})
        out = NanTransformer("x").inverse_transform(df)
        assert out is df and df.columns.tolist() == ["x"]
        assert df["x"].isna().tolist() == [False, True, True, False]
        assert df["x"].iloc[[0, 3]].tolist() == [1.0, 4.0]

    @pytest.mark.parametrize(
        "call",
        [
            lambda t, d: t.inverse_transform(d, produce_nans=False),
            lambda t, d: t.inverse_transform(d, False),
        ],
    )
    def test_without_producing_nans_keeps_the_values(self, call):
        df = pd.DataFrame({"x": [1.0, 2.0], "x_nan": [1, 2]})
        call(NanTransformer("x"), df)
        assert df.columns.tolist() == ["x"] and df["x"].tolist() == [1.0, 2.0]

    def test_round_trip(self, df):
        t = NanTransformer("x")
        t.inverse_transform(t.transform(df))
        assert df.columns.tolist() == ["x", "y"]
        assert df["x"].iloc[0] == 1.0 and df["x"].iloc[1:].isna().all()

    def test_integer_column_gets_its_missing_values(self):
        df = pd.DataFrame({"x": [1, 2], "x_nan": [2, 1]})
        NanTransformer("x").inverse_transform(df)
        assert np.isnan(df["x"].iloc[0]) and df["x"].iloc[1] == 2

    @pytest.mark.parametrize("frame", [{"x": [1.0]}, {"x_nan": [2]}])
    def test_missing_columns_leave_the_frame(self, frame):
        df = pd.DataFrame(frame)
        before = df.copy()
        with pytest.raises(KeyError):
            NanTransformer("x").inverse_transform(df)
        pd.testing.assert_frame_equal(df, before)


def test_dictionary_round_trip():
    back = Transformer.from_dict(NanTransformer("x").fit(pd.DataFrame()).to_dict())
    assert type(back) is NanTransformer and back.name == "x" and back.is_fitted()
