import logging
import math

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan
from vantelo.metadata.rules.logic import (
    And,
    IsNull,
    LogicComparator,
    LogicOperator,
    Negate,
    Not,
    Or,
)
from vantelo.metadata.rules.node import Column, UnhappyFlowNode, Value

A, B, C = Column("a"), Column("b"), Column("c")


class Stub(GenericRule):
    """A rule node with fixed texts and a recorded, fixed augmentation."""

    def __init__(self, name, augment=None, children=None, truth=True):
        self.name = name
        self.augment = {} if augment is None else augment
        self.children = children
        self.truth = truth
        self.calls = []
        super().__init__()

    def __repr__(self):
        return self.name

    def __bool__(self):
        return self.truth

    def to_pd_str(self, *, df_name):  # keyword only: parents must pass it by name
        return f"{self.name}[{df_name}]"

    def to_sql_str(self):
        return self.name.lower()

    def get_children(self):
        return [self] if self.children is None else self.children

    def get_augment_func(self, inverse, **kwargs):
        self.calls.append((inverse, kwargs))
        return self.augment


# --- Unary nodes ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "node, pd_text, sql_text",
    [
        (Not(Stub("X")), "(~X[df])", "NOT x"),
        (IsNull(Stub("X")), "(X[df].isna())", "x IS NULL"),
        (Negate(Stub("X")), "(-X[df])", "-x"),
        (Not(IsNull(Stub("X"))), "(~(X[df].isna()))", "NOT x IS NULL"),
        (Not(IsNull(A)), "(~(df['a'].isna()))", 'NOT "a" IS NULL'),
    ],
)
def test_unary_texts(node, pd_text, sql_text):
    assert node.to_pd_str(df_name="df") == pd_text
    assert node.to_sql_str() == sql_text


def test_unary_repr_embeds_the_childs_text_form():
    assert repr(Not(IsNull(Stub("t")))) == "Not(IsNull(t))"
    assert repr(Negate(A)) == "Negate(Column('a'))"

    class Sub(Not):
        pass

    assert repr(Sub(Stub("t"))) == "Sub(t)"


@pytest.mark.parametrize("node", [Not(Stub("X")), IsNull(Stub("X")), Negate(Stub("X"))])
def test_unary_frame_name_must_be_a_string(node):
    node.argument.to_pd_str = None  # would fail if asked
    with pytest.raises(TypeError, match=r"Argument 'df_name' has incorrect type .*got int\)"):
        node.to_pd_str(df_name=1)


def test_unary_children_are_the_childs_own_list():
    child = Stub("x", children=[A, B])
    for node in (Not(child), IsNull(child), Negate(child), LogicOperator(child)):
        assert node.get_children() is child.children
    leaf = Stub("leaf")
    assert Not(leaf).get_children() == [leaf]
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        Not(Stub("x", children=(A,))).get_children()


def test_double_negation_is_removed_one_level():
    x = Stub("x")
    assert Not.init_check_double_neg(Not(x)) is x
    negated = Not.init_check_double_neg(x)
    assert type(negated) is Not and negated.argument is x
    inner = Not(x)
    assert Not.init_check_double_neg(Not(inner)) is inner


def test_not_flips_inverse_and_passes_keywords_on():
    result = {"a": lambda row: 1}
    x = Stub("x", augment=result)
    assert Not(x).get_augment_func(inverse=False, k=3) is result
    assert x.calls == [(True, {"k": 3})]
    Not(Not(x)).get_augment_func(inverse=True)
    assert x.calls[-1] == (True, {})
    Not(x).get_augment_func(inverse=None)
    assert x.calls[-1] == (True, {})


def test_not_checks_the_childs_result():
    x = Stub("x")
    x.augment = None
    assert Not(x).get_augment_func(inverse=False) is None
    x.augment = [1]
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        Not(x).get_augment_func(inverse=False)


def test_is_null_nulls_or_fills_the_first_column():
    name, func = next(iter(IsNull(A).get_augment_func(inverse=False, extra=1).items()))
    assert name == "a" and math.isnan(func({"a": 5}))
    name, func = next(iter(IsNull(A).get_augment_func(inverse=True).items()))
    np.random.seed(0)
    values = [func({}) for _ in range(2000)]
    assert set(values) == set(range(100))


def test_is_null_warns_about_leaves_that_are_not_columns(caplog):
    caplog.set_level(logging.WARNING, logger="vantelo.metadata.rules")
    node = IsNull(Stub("x", children=[Value(5), B, C]))
    assert list(node.get_augment_func(inverse=True)) == ["b"]
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vantelo.metadata.rules", logging.WARNING, "Unable to generate null for Value(5)")
    ]
    caplog.clear()
    assert IsNull(Value(None)).get_augment_func(inverse=False) == {}
    assert [r.getMessage() for r in caplog.records] == ["Unable to generate null for Value(None)"]


def test_bare_operator_and_negate_have_no_augmentation():
    assert Negate(A).get_augment_func(inverse=False) == {}
    assert LogicOperator(A).get_augment_func(inverse=True) == {}


# --- Conjunction and disjunction: construction ---------------------------------------------


@pytest.mark.parametrize(
    "arguments",
    [[], [None], [UnhappyFlowNode(), None, UnhappyFlowNode()], iter([])],
)
@pytest.mark.parametrize("kind", [And, Or])
def test_empty_argument_lists_are_refused(kind, arguments):
    with pytest.raises(ValueError, match=r"^Given empty list of arguments$"):
        kind(arguments)


X, Y, Z = Stub("x"), Stub("y"), Stub("z")


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: And([X, And([Y, Z])]), [X, Y, Z]),
        (lambda: And([X, Or([Y, Z])]), [X, Or([Y, Z])]),
        (lambda: Or([Or([X, Y]), Z]), [X, Y, Z]),
        (lambda: Or([X, And([Y, Z])]), [X, And([Y, Z])]),
        (lambda: And([X, X, Y]), [X, Y]),
        (lambda: And([X, And([X, Y])]), [X, Y]),
        (lambda: And([Y, None, UnhappyFlowNode(), X]), [Y, X]),
        (lambda: And((X, Y)), [X, Y]),
        (lambda: And(Or([X, Y])), [X, Y]),
        (
            lambda: And([GreaterThan(A, Value(1)), GreaterThan(A, Value(1))]),
            [GreaterThan(A, Value(1))],
        ),
        (
            lambda: And([Equals(A, Value(1)), Equals(A, Value(1.0))]),
            [Equals(A, Value(1)), Equals(A, Value(1.0))],
        ),
    ],
)
def test_arguments_are_spliced_and_repeats_dropped(build, expected):
    node = build()
    assert type(node.arguments) is list
    assert node.arguments == expected
    assert list(node) == expected


def test_the_node_owns_a_new_list():
    given = [X, Y]
    node = And(given)
    assert node.arguments is not given and given == [X, Y]


def test_the_base_constructor_wants_exactly_a_list():
    node = And([X])
    with pytest.raises(TypeError, match=r"expected list, got tuple"):
        LogicComparator.__init__(node, arguments=(X, Y))
    with pytest.raises(TypeError):
        LogicComparator([X])  # abstract
    assert LogicComparator.clean_args([None, X, UnhappyFlowNode()]) == [X]


# --- Conjunction and disjunction: texts ----------------------------------------------------


def test_joined_texts():
    assert And([X]).to_sql_str() == "(x)"
    assert And([X, Y]).to_pd_str(df_name="t") == "(x[t] & y[t])"
    assert Or([X, Y]).to_pd_str(df_name="t") == "(x[t] | y[t])"
    assert And([X, Y, Z]).to_sql_str() == "(x AND y AND z)"
    assert Or([X, Y]).to_sql_str() == "(x OR y)"
    assert repr(Or([X, And([Y, Z])])) == "Or([x, And([y, z])])"
    with pytest.raises(TypeError, match="Argument 'df_name'"):
        And([X]).to_pd_str(df_name=None)


def test_false_arguments_are_left_out_of_the_texts_only():
    hidden = Stub("h", augment={"h": lambda row: 0}, truth=False)
    node = And([X, hidden])
    assert node.to_pd_str(df_name="t") == "(x[t])"
    assert node.to_sql_str() == "(x)"
    assert repr(node) == "And([x, h])"
    assert node.get_children() == [X, hidden]
    assert list(node.get_augment_func(inverse=False)) == ["h"]
    assert Or([hidden]).to_sql_str() == "()"


def test_children_keep_repeats():
    assert And([GreaterThan(A, Value(1)), LowerThan(A, B)]).get_children() == [
        A,
        Value(1),
        A,
        B,
    ]


# --- Conjunction and disjunction: augmentation ---------------------------------------------


def returns(value):
    return lambda row: value


def test_union_of_dictionaries_when_columns_are_distinct():
    x = Stub("x", augment={"a": returns(1)})
    y = Stub("y", augment={"b": returns(2), "c": returns(3)})
    merged = Or([x, y]).get_augment_func(inverse=True, ignored=5)
    assert list(merged) == ["a", "b", "c"]
    assert x.calls == [(True, {})] and y.calls == [(True, {})]


def test_none_from_an_argument_counts_as_empty():
    x = Stub("x")
    x.augment = None
    y = Stub("y", augment={"b": returns(2)})
    assert list(And([x, y]).get_augment_func(inverse=False)) == ["b"]
    z = Stub("z", augment={"b": returns(3)})
    merged = And([y, x, z]).get_augment_func(inverse=False)
    assert merged["b"]({}) == 3


@pytest.mark.parametrize("order", [1, -1])
def test_a_plain_rule_wins_over_a_not_null_test(order):
    arguments = [Not(IsNull(A)), GreaterThan(A, Value(5))][::order]
    np.random.seed(0)
    merged = And(arguments).get_augment_func(inverse=False)
    assert list(merged) == ["a"]
    assert all(merged["a"]({}) > 5 for _ in range(50))


def test_precedence_passes():
    plain_1 = Stub("p1", augment={"a": returns("plain 1")})
    plain_2 = Stub("p2", augment={"a": returns("plain 2")})
    negation = Not(Stub("n", augment={"a": returns("negation")}))
    not_null = Not(IsNull(A))
    merged = And([plain_1, plain_2, negation, not_null]).get_augment_func(inverse=False)
    assert merged["a"]({}) == "plain 2"
    # every argument is asked twice once a column repeats
    assert len(plain_1.calls) == 2 and len(negation.argument.calls) == 2
    merged = And([negation, not_null]).get_augment_func(inverse=False)
    assert merged["a"]({}) == "negation"


def test_or_of_two_comparisons_on_one_column_takes_the_later():
    merged = Or([Equals(A, Value(1)), Equals(A, Value(2))]).get_augment_func(inverse=False)
    assert merged["a"]({}) == 2


# --- Filter --------------------------------------------------------------------------------


@pytest.fixture()
def frame():
    return pd.DataFrame(
        {
            "a": [1.0, np.nan, 3.0, 4.0],
            "flag": pd.array([True, None, False, True], dtype="boolean"),
            "plain": [True, False, True, False],
            "word": ["x", "y", None, "x"],
        }
    )


@pytest.mark.parametrize(
    "rule",
    [
        Not(IsNull(A)),
        Not(GreaterThan(A, Value(2))),
        And([Column("flag"), Not(IsNull(Column("word")))]),
        Or([Column("flag"), GreaterThan(A, Value(3))]),
        Not(Column("flag")),
        Or([Not(Column("plain")), IsIn(Column("word"), [Value("y")])]),
        GreaterThan(Negate(A), Value(-3.5)),
        And([Not(And([Column("plain"), Column("flag")])), Not(IsNull(A))]),
    ],
    ids=repr,
)
def test_filter_follows_the_pandas_text(rule, frame):
    expected = frame[eval(rule.to_pd_str(df_name="df"), {"df": frame, "pd": pd, "np": np})]
    pd.testing.assert_frame_equal(rule.filter(frame), expected)


def test_filter_refuses_logic_over_values_that_are_not_truth_values(frame):
    with pytest.raises(
        TypeError,
        match=r"^Column\('a'\) gives values of dtype float64, not truth values in Not\(Column\('a'\)\)$",
    ):
        Not(A).filter(frame)
    with pytest.raises(TypeError, match=r"Column\('word'\) gives .* in And"):
        And([Column("plain"), Column("word")]).filter(frame)
