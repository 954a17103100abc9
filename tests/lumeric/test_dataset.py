"""Which columns of a table meta count as categorical and which as continuous."""

import numpy as np
import pandas as pd
import pytest

from vantelo.lumeric.dataset import categorical_or_continuous_values
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.factory import MetaExtractor


@pytest.fixture
def df():
    n = 40
    rng = np.random.default_rng(0)
    return pd.DataFrame(
        {
            "id": np.repeat(["e1", "e2"], n // 2),
            "t": np.tile(pd.date_range("2021-01-01", periods=n // 2, freq="D"), 2),
            "count": rng.integers(0, 1000, n),
            "amount": rng.normal(size=n),
            "colour": rng.choice(["red", "green", "blue"], n),
            "flag": rng.random(n) > 0.5,
            "when": pd.date_range("2020-01-01", periods=n, freq="h"),
            "span": pd.to_timedelta(rng.integers(0, 100, n), unit="D"),
        }
    )


def names(metas):
    return [meta.name for meta in metas]


def test_families_by_meta_class(df):
    df_meta = MetaExtractor.extract(df)
    categorical, continuous = categorical_or_continuous_values(df_meta)
    assert names(categorical) == ["id", "colour", "flag"]
    assert names(continuous) == ["count", "amount"]


def test_entity_and_time_columns_are_neither(df):
    df_meta = MetaExtractor.extract(df)
    df_meta.id_index, df_meta.time_index = "id", "t"
    categorical, continuous = categorical_or_continuous_values(df_meta)
    assert "id" not in names(categorical) and "t" not in names(categorical + continuous)
    assert names(categorical) == ["colour", "flag"]


def test_metas_with_columns_of_their_own_are_neither(df):
    df_meta = MetaExtractor.extract(df[["colour", "amount"]])
    colour = df_meta["colour"]
    # A meta that splits into child columns (as addresses or persons do) gets no family.
    split = type(colour)("group", children=[type(colour)("part")])
    df_meta["group"] = split
    categorical, continuous = categorical_or_continuous_values(df_meta)
    assert names(categorical) == ["colour"] and names(continuous) == ["amount"]


def test_empty_meta_gives_two_empty_lists():
    assert categorical_or_continuous_values(DataFrameMeta("empty")) == ([], [])


@pytest.mark.parametrize("value", [None, {"a": 1}, pd.DataFrame()])
def test_only_a_table_meta_is_accepted(value):
    with pytest.raises(TypeError, match="df_meta"):
        categorical_or_continuous_values(value)
