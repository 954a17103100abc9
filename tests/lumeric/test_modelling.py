"""The preprocessor that turns a table into classifier features and a target."""

import numpy as np
import pandas as pd
import pytest

from vantelo.lumeric.modelling import ModellingPreprocessor


@pytest.fixture
def df():
    return pd.DataFrame(
        {
            "num": [1.0, 2.0, np.nan, 5.0],
            "text": ["b", "a", None, "b"],
            "flag": [True, False, True, True],
            "when": pd.to_datetime(["2020-01-01", "2020-01-03", None, "2020-01-05"]),
            "label": ["no", "yes", "no", "yes"],
            3: pd.array([1, 2, 3, 4], dtype="Int64"),
        }
    )


def test_features_and_target(df):
    before = df.copy()
    out = ModellingPreprocessor(target="label").fit(df).transform(df)
    assert list(out.columns) == [
        "num",
        "text_a",
        "text_b",
        "text_nan",
        "flag_False",
        "flag_True",
        "when",
        3,
        "label",
    ]
    pd.testing.assert_index_equal(out.index, df.index)
    # Median-filled (2.0), then standardised.
    num = np.array([1.0, 2.0, 2.0, 5.0])
    assert np.allclose(out["num"], (num - num.mean()) / num.std())
    assert out[["text_a", "text_b", "text_nan"]].values.tolist() == [
        [0, 1, 0],
        [1, 0, 0],
        [0, 0, 1],
        [0, 1, 0],
    ]
    assert out["flag_True"].tolist() == [1, 0, 1, 1]
    days = np.array([0.0, 2.0, 2.0, 4.0])
    assert np.allclose(out["when"], (days - days.mean()) / days.std())
    assert out["label"].tolist() == [0, 1, 0, 1]
    assert all(out[c].dtype == "float64" for c in out.columns if c != "label")
    pd.testing.assert_frame_equal(df, before)


def test_labels_are_fixed_at_fit(df):
    prep = ModellingPreprocessor(target="label").fit(df)
    other = pd.DataFrame(
        {
            "num": [np.nan],
            "text": ["unseen"],
            "flag": [False],
            "when": pd.to_datetime(["2020-01-02"]),
            "label": ["yes"],
            3: [2],
        },
        index=[17],
    )
    out = prep.transform(other)
    assert list(out.columns) == list(prep.transform(df).columns)
    assert out.loc[17, ["text_a", "text_b", "text_nan"]].tolist() == [0, 0, 0]
    assert out.index.tolist() == [17]


def test_target_only_in_one_place_and_never_a_feature():
    df = pd.DataFrame({"y": ["a", "b"], "x": ["a", "b"], "x_a": [1.0, 2.0]})
    prep = ModellingPreprocessor(target="x_a").fit(df)
    out = prep.transform(df)
    assert list(out.columns).count("x_a") == 1
    assert out["x_a"].tolist() == [1.0, 2.0]
    assert prep.feature_labels == ["y_a", "y_b", "x_a_1", "x_b"]


@pytest.mark.parametrize(
    "target, expected",
    [
        ([0, 1, 1], [0, 1, 1]),
        ([True, False, True], [True, False, True]),
        (["z", "a", "z"], [1, 0, 1]),
    ],
)
def test_target_kept_or_coded(target, expected):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": target})
    out = ModellingPreprocessor(target="y").fit(df).transform(df)
    assert out["y"].tolist() == expected


def test_unseen_target_label_is_refused(df):
    prep = ModellingPreprocessor(target="label").fit(df)
    other = df.assign(label=["no", "maybe", "no", "no"])
    with pytest.raises(ValueError, match="maybe"):
        prep.transform(other)


def test_frame_without_target_gives_features_only(df):
    prep = ModellingPreprocessor(target="label").fit(df)
    out = prep.transform(df.drop(columns="label"))
    assert list(out.columns) == prep.feature_labels


def test_constant_column_does_not_divide_by_zero():
    df = pd.DataFrame({"x": [2.0, 2.0], "y": [0, 1]})
    out = ModellingPreprocessor(target="y").fit(df).transform(df)
    assert out["x"].tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda p, df: p.transform(df), ValueError, "not fitted"),
        (lambda p, df: p.fit(df.drop(columns="label")), ValueError, "label"),
        (lambda p, df: p.fit(df.iloc[:0]), ValueError, "without rows"),
        (lambda p, df: p.fit(df.values), TypeError, "df"),
        (lambda p, df: p.fit(df).transform(df.drop(columns="num")), ValueError, "num"),
    ],
)
def test_bad_use_is_refused(df, call, error, match):
    with pytest.raises(error, match=match):
        call(ModellingPreprocessor(target="label"), df)


@pytest.mark.parametrize("target", [None, 1, ["label"]])
def test_target_must_be_a_string(target):
    with pytest.raises(TypeError, match="target"):
        ModellingPreprocessor(target=target)


def test_failed_fit_keeps_the_previous_fit(df):
    prep = ModellingPreprocessor(target="label").fit(df)
    labels = prep.feature_labels
    with pytest.raises(ValueError):
        prep.fit(df.drop(columns="label"))
    assert prep.feature_labels == labels
