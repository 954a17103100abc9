"""Column writes from rule nodes."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules import Column, Expression, GreaterThan, Value
from vantelo.metadata.rules.function import Sum


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1, 2, 3], "b": [10.0, np.nan, 30.0]}, index=[5, 7, 9])


@pytest.mark.parametrize(
    "column, node, expected",
    [
        ("c", Sum([Column("a"), Column("b")]), [11.0, np.nan, 33.0]),
        ("a", Value(0), [0, 0, 0]),
        ("flag", GreaterThan(Column("a"), Value(1)), [False, True, True]),
        ("copy", Column("b"), [10.0, np.nan, 30.0]),
    ],
)
def test_apply_writes_the_node_value_into_a_new_frame(df, column, node, expected):
    before = df.copy()
    out = Expression(column, node).apply(df)
    assert out is not df
    pd.testing.assert_frame_equal(df, before)
    assert list(out.index) == [5, 7, 9]
    np.testing.assert_array_equal(out[column].to_numpy(), np.asarray(expected))
    assert [c for c in out.columns if c != column] == [c for c in df.columns if c != column]


def test_text_is_never_evaluated(df):
    out = Expression("a", Value("__import__('os').getcwd()")).apply(df)
    assert (out["a"] == "__import__('os').getcwd()").all()


def test_apply_on_an_empty_frame(df):
    out = Expression("a", Value(1)).apply(df.iloc[:0])
    assert len(out) == 0 and list(out.columns) == ["a", "b"]


@pytest.mark.parametrize("args", [(1, Value(1)), ("a", 1), ("a", "df['a'] + 1")])
def test_bad_arguments_are_type_errors(args):
    with pytest.raises(TypeError):
        Expression(*args)


def test_unknown_column_is_a_value_error(df):
    with pytest.raises(ValueError, match="zz"):
        Expression("c", Column("zz")).apply(df)
