import datetime
import math

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.node import Column, UnhappyFlowNode, Value


@pytest.mark.parametrize(
    "name, pd_text, sql_text",
    [
        ("age", "df['age']", '"age"'),
        ("it's", 'df["it\'s"]', '"it\'s"'),
        ('say "hi"', "df['say \"hi\"']", '"say ""hi"""'),
        (
            "NumberOfTime30-59DaysPastDueNotWorse",
            "df['NumberOfTime30-59DaysPastDueNotWorse']",
            '"NumberOfTime30-59DaysPastDueNotWorse"',
        ),
    ],
)
def test_column_texts(name, pd_text, sql_text):
    column = Column(name)
    assert column.column_name is name
    assert column.to_pd_str(df_name="df") == pd_text
    assert column.to_sql_str() == sql_text
    frame = pd.DataFrame({name: [1, 2]})
    assert eval(column.to_pd_str(df_name="df"), {"df": frame}).tolist() == [1, 2]


def test_column_name_must_be_a_string():
    with pytest.raises(
        TypeError, match=r"^Argument 'column_name' has incorrect type \(expected str, got int\)$"
    ):
        Column(1)
    with pytest.raises(TypeError, match="Argument 'df_name'"):
        Column("a").to_pd_str(df_name=None)


@pytest.mark.parametrize("leaf", [Column("a"), Value(1)])
def test_leaves_list_themselves_in_a_new_list(leaf):
    first = leaf.get_children()
    assert first == [leaf] and first[0] is leaf
    assert leaf.get_children() is not first


PARIS = pd.Timestamp("2020-01-02 03:04:05", tz="Europe/Paris")


@pytest.mark.parametrize(
    "value, pd_text, sql_text",
    [
        (5, "5", "5"),
        (-2.5, "-2.5", "-2.5"),
        (True, "True", "TRUE"),
        (np.bool_(False), "False", "FALSE"),
        (None, "None", "NULL"),
        ("it's", '"it\'s"', "'it''s'"),
        (math.nan, "float('nan')", "CAST('NaN' AS DOUBLE PRECISION)"),
        (math.inf, "float('inf')", "CAST('Infinity' AS DOUBLE PRECISION)"),
        (-math.inf, "-float('inf')", "CAST('-Infinity' AS DOUBLE PRECISION)"),
        (np.int64(3), "3", "3"),
        (np.float32(0.5), "0.5", "0.5"),
        (
            pd.Timestamp("2020-01-02 03:04:05"),
            "pd.Timestamp('2020-01-02T03:04:05')",
            "'2020-01-02 03:04:05'",
        ),
        (
            PARIS,
            "pd.Timestamp('2020-01-02T03:04:05+01:00', tz='Europe/Paris')",
            "'2020-01-02 03:04:05+01:00'",
        ),
    ],
    ids=repr,
)
def test_value_texts(value, pd_text, sql_text):
    leaf = Value(value)
    assert leaf.value is value
    assert leaf.to_pd_str(df_name="df") == pd_text
    assert leaf.to_sql_str() == sql_text
    back = eval(pd_text, {"pd": pd})
    assert (back != back and value != value) or (
        back == value and str(getattr(back, "tz", "")) == str(getattr(value, "tz", ""))
    )


@pytest.mark.parametrize("value", [[1], {"a": 1}, datetime.date(2020, 1, 1), object(), Column("a")])
def test_value_refuses_other_types(value):
    with pytest.raises(
        TypeError, match=r"^A rule Value holds a number, a string, a pd.Timestamp or None, given "
    ):
        Value(value)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Value(1), Value(1), True),
        (Value(1), Value(1.0), False),
        (Value(1), Value(True), False),
        (Value(1.0), Value(np.float64(1.0)), False),
        (Value(math.nan), Value(float("nan")), True),
        (Value(PARIS), Value(PARIS.tz_convert("UTC")), False),
        (Value("a"), Value("a"), True),
        (Column("a"), Column("a"), True),
        (Column("a"), Column("b"), False),
        (Column("a"), Value("a"), False),
        (UnhappyFlowNode(), UnhappyFlowNode(), True),
    ],
)
def test_leaves_compare_structurally(left, right, equal):
    assert (left == right) is equal and (left != right) is not equal
    if equal:
        assert hash(left) == hash(right)
        assert len({left, right}) == 1


def test_marker_is_a_rule_node():
    assert isinstance(UnhappyFlowNode(), GenericRule)
    assert Value(1) != 1 and Column("a") != "a"
