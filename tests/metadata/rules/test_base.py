import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules import (
    And,
    CaseWhen,
    Column,
    Equals,
    GenericRule,
    GreaterThan,
    IsIn,
    IsNull,
    LowerThan,
    Negate,
    Not,
    Or,
    Value,
    ValueRange,
    parse_float_interval,
)
from vantelo.metadata.rules import node as node_module
from vantelo.util.pendrick import get_pendrick

A, B = Column("a"), Column("b")


def evaluated(rule, frame):
    """The rows the printed pandas text selects (tests only)."""
    return frame[eval(rule.to_pd_str(df_name="df"), {"df": frame, "pd": pd, "np": np})]


# --- The base node -------------------------------------------------------------------------


def test_bare_node():
    rule = GenericRule()
    assert repr(rule) == "GenericRule()"
    assert rule.get_children() == [] and rule.get_children() is not rule.get_children()
    assert rule.get_augment_func(inverse=True) == {}
    with pytest.raises(TypeError, match="Argument 'df_name'"):
        rule.to_pd_str(df_name=1)
    with pytest.raises(NotImplementedError):
        rule.to_pd_str(df_name="df")
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()
    assert node_module.GenericRule is GenericRule


def test_the_constructor_keeps_fields_set_before_it():
    class Node(GenericRule):
        def __init__(self):
            self.field = 1
            super().__init__()

    assert Node().field == 1


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Not(IsNull(A)), Not(IsNull(Column("a"))), True),
        (Not(A), IsNull(A), False),
        (Equals(A, Value(1)), GreaterThan(A, Value(1)), False),
        (GreaterThan(A, Value(1)), GreaterThan(A, Value(1), inclusive=True), False),
        (GreaterThan(A, Value(1), inclusive=1), GreaterThan(A, Value(1), inclusive=True), False),
        (ValueRange(A, [Value(0), Value(1)]), ValueRange(A, [Value(0), Value(1)]), True),
        (ValueRange(A, [Value(0), Value(1)]), ValueRange(A, [Value(0), Value(1)], False), False),
        (IsIn(A, [Value(1), Value(2)]), IsIn(A, [Value(1), Value(2.0)]), False),
        (And([A, Or([B, Value(1)])]), And([A, Or([B, Value(1)])]), True),
        (And([A, B]), And([B, A]), False),
    ],
)
def test_nodes_compare_structurally(left, right, equal):
    assert (left == right) is equal
    if equal:
        assert hash(left) == hash(right)


# --- Filter --------------------------------------------------------------------------------


@pytest.fixture()
def frame():
    return pd.DataFrame(
        {
            "a": [1.0, np.nan, 3.0, 10.0, -2.0, 2.5, 0.0],
            "b": [1, 2, 3, 10, 0, 2, 7],
            "s": ["x", None, "NA", "y", np.nan, "x", "z"],
            "n": pd.array([1, None, 3, 4, 5, 1, None], dtype="Int64"),
            "f": [True, False, True, True, False, False, True],
            "d": pd.to_datetime(
                ["2020-01-01", None, "2021-06-01", "2019-12-31", None, "2020-05-05", "2022-01-01"]
            ),
        },
        index=[10, 4, 4, 7, 1, 0, 3],
    )


RULES = [
    Equals(A, B),
    Equals(Column("s"), Value("x")),
    Not(Equals(Column("s"), Value("x"))),
    GreaterThan(A, Value(2.5)),
    Not(GreaterThan(A, Value(2.5), inclusive=True)),
    LowerThan(Column("n"), Value(3)),
    Not(LowerThan(Column("n"), Value(3))),
    GreaterThan(Column("d"), Value(pd.Timestamp("2020-01-01"))),
    ValueRange(A, [Value(0), Value(3)], low_inclusive=False),
    Not(ValueRange(A, [Value(0.0), Value(3)])),
    ValueRange(Column("d"), [Value(pd.Timestamp("2020-01-01")), Value(pd.Timestamp("2021-01-01"))]),
    IsIn(Column("s"), [Value("x"), Value(None), Value("NA")]),
    IsIn(A, [Value(1), Value(np.nan), Value(True), Value("3.0")]),
    IsIn(Column("b"), [Value(i) for i in range(20)]),
    IsIn(Column("f"), [Value(1)]),
    Not(IsIn(Column("s"), [Value("y")])),
    IsNull(Column("s")),
    Not(IsNull(Column("n"))),
    Column("f"),
    Not(Column("f")),
    And([Column("f"), GreaterThan(Column("b"), Value(2))]),
    Or([IsNull(A), Equals(Column("s"), Value("z"))]),
    And([Or([IsNull(A), Column("f")]), Not(IsNull(Column("d")))]),
    Equals(Negate(A), Value(-3.0)),
    And(
        [
            ValueRange(A, [Value(0), Value(5)]),
            IsIn(Column("b"), [Value(i) for i in range(20)]),
            Not(IsNull(Column("s"))),
        ]
    ),
]


@pytest.mark.parametrize("rule", RULES, ids=repr)
def test_filter_equals_the_pandas_text(rule, frame):
    result = rule.filter(frame)
    pd.testing.assert_frame_equal(result, evaluated(rule, frame))


def test_filter_never_evaluates_printed_text(frame, monkeypatch):
    def refuse(self, df_name):
        raise AssertionError("printed text was asked for")

    for cls in (Column, Value):
        monkeypatch.setattr(cls, "to_pd_str", refuse)
    rule = And([GreaterThan(A, Value(2)), Not(IsNull(Column("s")))])
    assert rule.filter(frame)["a"].tolist() == [3.0, 10.0, 2.5]


def test_filter_keeps_columns_rows_order_and_the_callers_frame(frame):
    before = frame.copy()
    result = GreaterThan(Column("b"), Value(1)).filter(frame)
    assert list(result.columns) == list(frame.columns)
    assert result.index.tolist() == [4, 4, 7, 0, 3]
    assert result["b"].tolist() == [2, 3, 10, 2, 7]
    pd.testing.assert_frame_equal(frame, before)
    assert Equals(Value(1), Value(1)).filter(frame).shape == frame.shape
    assert Equals(Value(1), Value(2)).filter(frame).empty
    empty = frame.iloc[:0]
    pd.testing.assert_frame_equal(And([Column("f"), IsIn(A, [Value(1)])]).filter(empty), empty)


def test_filter_failures(frame):
    with pytest.raises(
        TypeError, match=r"^Argument 'df' has incorrect type \(expected DataFrame, got dict\)$"
    ):
        A.filter({"a": [1]})
    with pytest.raises(ValueError, match=r"^Column\('zz'\) is not a column of the given frame$"):
        GreaterThan(Column("zz"), Value(1)).filter(frame)
    with pytest.raises(
        TypeError, match=r"^Column\('a'\) gives values of dtype float64, not truth values$"
    ):
        A.filter(frame)
    with pytest.raises(TypeError, match=r"^GenericRule\(\) can't be evaluated over a data frame$"):
        Not(GenericRule()).filter(frame)
    with pytest.raises(TypeError, match="CaseWhen"):
        CaseWhen([Column("f")], [Value(1)]).filter(frame)


def test_quoted_names_print_valid_pandas_and_sql():
    name = 'it\'s "odd"'
    frame = pd.DataFrame({name: [1, 5, None], "plain": [1, 2, 3]})
    rule = And([GreaterThan(Column(name), Value(2)), IsIn(Column("plain"), [Value(2)])])
    pd.testing.assert_frame_equal(rule.filter(frame), evaluated(rule, frame))
    assert len(rule.filter(frame)) == 1
    assert rule.to_sql_str() == '("it\'s ""odd""" > 2 AND ("plain" IN (2)))'


# --- End to end on the example table ---------------------------------------------------------


def test_example_table_end_to_end():
    table = get_pendrick()
    rule = And(
        [
            parse_float_interval("age", "[30.0, 60.0)"),
            IsIn(Column("SeriousDlqin2yrs"), [Value(0)]),
            Not(IsNull(Column("NumberOfTime30-59DaysPastDueNotWorse"))),
        ]
    )
    assert rule.to_pd_str(df_name="df") == (
        "(((30.0 <= df['age']) & (df['age'] < 60.0)) & "
        "(df['SeriousDlqin2yrs'].apply(lambda x: x in [0])) & "
        "(~(df['NumberOfTime30-59DaysPastDueNotWorse'].isna())))"
    )
    assert rule.to_sql_str() == (
        '((30.0 <= "age" AND "age" < 60.0) AND ("SeriousDlqin2yrs" IN (0)) AND '
        'NOT "NumberOfTime30-59DaysPastDueNotWorse" IS NULL)'
    )
    kept = rule.filter(table)
    pd.testing.assert_frame_equal(kept, evaluated(rule, table))
    assert 0 < len(kept) < len(table)
    assert kept["age"].between(30, 59).all() and (kept["SeriousDlqin2yrs"] == 0).all()

    np.random.seed(0)
    for inverse, expected in ((False, len(table)), (True, 0)):
        augmented = table.copy()
        records = table.to_dict("records")
        for column, func in rule.get_augment_func(inverse=inverse).items():
            augmented[column] = [func(record) for record in records]
        assert len(rule.filter(augmented)) == expected


def test_the_package_exports_the_rule_nodes_beside_the_associations():
    import vantelo.metadata.rules as rules
    from vantelo.metadata.rules import association, case, comparator, logic, parse

    for module in (logic, case, comparator, parse):
        for name in module.__all__:
            assert getattr(rules, name) is getattr(module, name)
            assert name in rules.__all__
    assert rules.Association is association.Association
    assert {"Association", "AssociatedRuleOverlap"} <= set(rules.__all__)
