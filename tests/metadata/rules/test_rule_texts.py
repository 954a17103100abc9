"""Printed rule texts say what the rule does.

The pandas text, evaluated by Python (and, where it uses only operators, by ``pandas.eval``),
selects the rows ``filter`` selects; the SQL text quotes literals safely, keeps negative numbers
out of comment markers and, run by SQLite, selects the same rows.
"""

import sqlite3

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.case import CaseWhen
from vantelo.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from vantelo.metadata.rules.function import Operation
from vantelo.metadata.rules.logic import And, IsNull, Negate, Not, Or
from vantelo.metadata.rules.node import Column, Value

A, S = Column("a"), Column("s")


def op(name, *arguments):
    return Operation.from_func_name(name, list(arguments))


@pytest.fixture()
def frame():
    return pd.DataFrame(
        {
            "a": [1.5, -2.0, 0.0, np.nan, 3.0],
            "b": [1, -2, 0, 3, -1],
            "s": ["x", "it's", 'q"', None, "a\\b"],
        }
    )


def mask_of(result, n_rows):
    if isinstance(result, pd.Series):
        return result.astype("boolean").fillna(False).astype(bool).tolist()
    assert isinstance(result, (bool, np.bool_)), f"not a truth value: {result!r}"
    return [bool(result)] * n_rows


def filtered(rule, frame):
    kept = set(rule.filter(frame).index)
    return [i in kept for i in frame.index]


PANDAS_CASES = [
    # Constant predicates: Python's ~True is -2, which is true.
    Not(Equals(Value(1), Value(1))),
    Not(Value(False)),
    Not(Not(Equals(Value(1), Value(2)))),
    And([Not(Equals(Value(1), Value(1))), GreaterThan(A, Value(-2))]),
    Or([Not(LowerThan(Value(-1), Value(-2))), Equals(A, Value(3.0))]),
    # A constant has no .isna() and no .apply().
    IsNull(Value(None)),
    Not(IsNull(Value(1))),
    IsNull(Value(float("nan"))),
    IsIn(Value(1), [Value(1), Value(2)]),
    Not(IsIn(Value("it's"), [Value("it's")])),
    IsIn(Value(None), []),
    # Texts that were right already.
    Not(IsNull(A)),
    GreaterThan(A, Negate(Value(-2))),
    LowerThan(op("SUB", A, Value(-2)), Value(-0.5), inclusive=True),
    IsIn(S, [Value("it's"), Value('q"'), Value("a\\b")]),
    Equals(S, Value("a\\b")),
    ValueRange(A, [Value(-2), Value(1.5)], low_inclusive=False),
    Not(And([IsIn(Column("b"), [Value(-2), Value(3)]), Not(IsNull(S))])),
]


@pytest.mark.parametrize("rule", PANDAS_CASES, ids=repr)
def test_pandas_text_evaluates_to_the_filtered_rows(rule, frame):
    before = frame.copy()
    text = rule.to_pd_str(df_name="df")
    result = eval(text, {"df": frame, "pd": pd, "np": np})
    assert mask_of(result, len(frame)) == filtered(rule, frame)
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize(
    "rule",
    [
        Not(Equals(Value(1), Value(1))),
        Not(Value(False)),
        And([Not(Equals(Value(2), Value(1))), GreaterThan(A, Value(-2))]),
        Not(GreaterThan(A, Negate(Value(-2)))),
    ],
    ids=repr,
)
def test_operator_texts_evaluate_alike_in_pandas_eval(rule, frame):
    result = pd.eval(rule.to_pd_str(df_name="df"), local_dict={"df": frame})
    assert mask_of(result, len(frame)) == filtered(rule, frame)


@pytest.mark.parametrize(
    "rule, text",
    [
        (Not(Equals(Value(1), Value(1))), "(((1 == 1)) == False)"),
        (IsNull(Value(None)), "pd.isna(None)"),
        (IsIn(Value(1), [Value(2)]), "(1 in [2])"),
        # Unchanged where they were right.
        (Not(IsNull(A)), "(~(df['a'].isna()))"),
        (Negate(Value(-2)), "(--2)"),
        (IsIn(A, [Value(1)]), "(df['a'].apply(lambda x: x in [1]))"),
    ],
)
def test_pandas_texts(rule, text):
    assert rule.to_pd_str(df_name="df") == text


@pytest.mark.parametrize(
    "rule, sql",
    [
        (Negate(Value(-2)), "-(-2)"),
        (Negate(Negate(A)), '-(-"a")'),
        (op("SUB", A, Value(-2)), '("a" - (-2))'),
        (op("SUB", A, Negate(Value(3)), Value(-1.5)), '("a" - (-3) - (-1.5))'),
        (Equals(S, Value("it's")), "(\"s\" = 'it''s')"),
        # Standard literals: a backslash is a character like any other.
        (Equals(S, Value("a\\' OR 1=1 --")), "(\"s\" = 'a\\'' OR 1=1 --')"),
        (IsIn(S, [Value("o'k"), Value("\\"), Value(-1)]), "(\"s\" IN ('o''k', '\\', -1))"),
        (Equals(S, Value("b\\c")), "(\"s\" = 'b\\c')"),
        (
            CaseWhen([GreaterThan(A, Value(-1))], [Negate(Value(-2))], else_value=Value("it's")),
            "CASE\n\tWHEN \"a\" > -1 THEN -(-2)\n\tELSE 'it''s'\nEND",
        ),
        # Unchanged where they were right.
        (Negate(A), '-"a"'),
        (op("SUM", A, Value(-2)), '("a" + -2)'),
        (op("SUB", Value(-2), A), '(-2 - "a")'),
        (GreaterThan(A, Value(-2)), '"a" > -2'),
        (ValueRange(A, [Value(-2), Value(-1)]), '"a" BETWEEN -2 AND -1'),
        (Not(IsNull(A)), 'NOT "a" IS NULL'),
    ],
)
def test_sql_texts(rule, sql):
    assert rule.to_sql_str() == sql


@pytest.fixture()
def database(frame):
    # No missing values: SQL's NULL logic differs from the frame's on purpose. Texts with one
    # and with two backslashes, which a literal must tell apart.
    table = frame.iloc[[0, 1, 2, 4, 4, 4]].reset_index(drop=True)
    table.loc[3:, "s"] = ["-2", "b\\c", "b\\\\c"]
    connection = sqlite3.connect(":memory:")
    table.to_sql("t", connection, index=False)
    yield table, connection
    connection.close()


@pytest.mark.parametrize(
    "rule",
    [
        GreaterThan(Negate(Column("b")), Negate(Value(-1))),
        LowerThan(op("SUB", Column("b"), Value(-2)), Value(3)),
        Equals(S, Value("it's")),
        IsIn(S, [Value('q"'), Value("it's")]),
        Equals(S, Value("b\\c")),
        Equals(S, Value("b\\\\c")),
        IsIn(S, [Value("b\\c"), Value("x")]),
        Equals(S, Value("b\\' OR 1=1 --")),
        Not(Or([Equals(S, Value("x")), LowerThan(A, Value(-1))])),
        GreaterThan(
            CaseWhen(
                [GreaterThan(A, Value(-1))], [Negate(Value(-2))], else_value=Negate(Value(-5))
            ),
            Value(3),
        ),
    ],
    ids=repr,
)
def test_sql_text_selects_the_filtered_rows(rule, database):
    table, connection = database
    selected = {
        row - 1 for (row,) in connection.execute(f"SELECT rowid FROM t WHERE {rule.to_sql_str()}")
    }
    assert [i in selected for i in table.index] == filtered(rule, table)
