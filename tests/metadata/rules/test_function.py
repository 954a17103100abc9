import math

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.comparator import Equals, GreaterThan
from vantelo.metadata.rules.function import Function, Operation
from vantelo.metadata.rules.node import Column, Value

A, B = Column("a"), Column("b")


def op(name, *arguments):
    return Operation.from_func_name(name, list(arguments))


@pytest.mark.parametrize(
    "name, pd_text, sql_text",
    [
        ("SUM", "(df['a'] + 2 + df['b'])", '("a" + 2 + "b")'),
        ("SUB", "(df['a'] - 2 - df['b'])", '("a" - 2 - "b")'),
        ("MUL", "(df['a'] * 2 * df['b'])", '("a" * 2 * "b")'),
        ("DIV", "(df['a'] / 2 / df['b'])", '("a" / 2 / "b")'),
        ("MIN", "np.minimum(np.minimum(df['a'], 2), df['b'])", 'LEAST("a", 2, "b")'),
        ("MAX", "np.maximum(np.maximum(df['a'], 2), df['b'])", 'GREATEST("a", 2, "b")'),
    ],
)
def test_operation_texts(name, pd_text, sql_text):
    node = op(name, A, Value(2), B)
    assert isinstance(node, Operation) and node.func_name == name
    assert node.to_pd_str(df_name="df") == pd_text
    assert node.to_sql_str() == sql_text
    assert node.get_children() == [A, Value(2), B]
    assert op(name, A).to_sql_str() == '("a")'


@pytest.fixture()
def frame():
    return pd.DataFrame({"a": [1.0, np.nan, 4.0, -3.0, 6.0], "b": [2.0, 1.0, np.nan, 0.5, 3.0]})


@pytest.mark.parametrize("name", ["SUM", "SUB", "MUL", "DIV", "MIN", "MAX"])
def test_operations_filter_as_their_pandas_text(name, frame):
    rule = GreaterThan(op(name, A, Value(2), B), Value(1))
    expected = frame[eval(rule.to_pd_str(df_name="df"), {"df": frame, "np": np, "pd": pd})]
    pd.testing.assert_frame_equal(rule.filter(frame), expected)


@pytest.mark.parametrize(
    "build, error, message",
    [
        (
            lambda: op("POW", A),
            ValueError,
            "Unknown operation 'POW', known are DIV, MAX, MIN, MUL, SUB, SUM",
        ),
        (lambda: op("sum", A), ValueError, "Unknown operation 'sum'"),
        (
            lambda: Operation.from_func_name(1, [A]),
            TypeError,
            "Argument 'func_name' has incorrect type",
        ),
        (
            lambda: Operation.from_func_name("SUM", (A,)),
            TypeError,
            "Argument 'arguments' has incorrect type",
        ),
        (lambda: op("SUM"), ValueError, "Sum needs at least one argument"),
        (
            lambda: op("SUM", A, 3),
            ValueError,
            r"Arguments of Sum must be GenericRules, given \[Column\('a'\), 3\]",
        ),
    ],
)
def test_operation_construction_failures(build, error, message):
    with pytest.raises(error, match=message):
        build()


def held(rule, target):
    augment = rule.get_augment_func(inverse=False, value=target)
    assert list(augment) == ["a"]
    return augment["a"]({})


@pytest.mark.parametrize(
    "node, target, solution",
    [
        (op("SUM", A, Value(2)), 10, 8),
        (op("SUM", Value(3), A, Value(4)), -1, -8),
        (op("SUB", A, Value(3)), 4, 7),
        (op("SUB", Value(10), A, Value(2)), 3, 5),
        (op("MUL", A, Value(4)), 12, 3),
        (op("MUL", A, Value(4)), 10, 2.5),
        (op("DIV", A, Value(4)), 2.5, 10.0),
        (op("DIV", Value(12), A), 3, 4),
        (op("DIV", Value(12), A, Value(2)), 3, 2),
        (op("MIN", A, Value(5)), 3, 3),
        (op("MAX", A, Value(5)), 7, 7),
        (op("MIN", A), 4, 4),
        (op("SUM", A, Value(0.1)), 0.3, None),
    ],
)
def test_solving_for_the_column(node, target, solution, frame):
    value = held(node, target)
    if solution is not None:
        assert value == solution and type(value) is type(solution)
    for inverse in (False, True):
        augment = node.get_augment_func(inverse=inverse, value=target)
        rows = pd.DataFrame({"a": [augment["a"]({})]})
        kept = Equals(node, Value(target)).filter(rows)
        assert len(kept) == (0 if inverse else 1)


@pytest.mark.parametrize(
    "node, target",
    [
        (op("MUL", A, Value(0)), 5),
        (op("MIN", A, Value(5)), 7),
        (op("MAX", A, Value(5)), 2),
        (op("DIV", A, Value(0)), 1),
        (op("DIV", Value(3), A), 0),
        (op("SUM", A, B), 1),
        (op("SUM", A, A), 1),
        (op("SUM", Value(1), Value(2)), 3),
        (op("SUM", A, Value("x")), 1),
        (op("SUM", A, Value(math.nan)), 1),
        (op("SUM", A, Value(1)), "x"),
        (op("SUM", A, Value(1)), None),
        (op("SUM", A, Value(1)), math.inf),
        (op("SUB", Value(1.1), A), 0.2),  # no float gives 0.2 exactly
    ],
)
def test_equations_without_a_solution(node, target):
    assert node.get_augment_func(inverse=False, value=target) == {}


@pytest.mark.parametrize(
    "node, solution", [(op("MUL", A, Value(0)), 0), (op("DIV", Value(0), A), 1)]
)
def test_equations_that_hold_for_every_value(node, solution):
    assert held(node, 0) == solution
    assert node.get_augment_func(inverse=True, value=0) == {}
    broken = node.get_augment_func(inverse=True, value=5)["a"]({})
    assert Equals(node, Value(5)).filter(pd.DataFrame({"a": [broken]})).empty


def test_solution_reads_the_operands_at_each_call():
    node = op("SUM", A, Value(2))
    func = node.get_augment_func(inverse=False, value=10)["a"]
    node.arguments[1] = Value(5)
    assert func({}) == 5
    node.arguments[1] = B
    with pytest.raises(ValueError, match="can no longer be solved"):
        func({})


def test_plain_function_node():
    node = Function([A, Value(1)])
    assert repr(node) == "Function([Column('a'), Value(1)])"
    assert node.get_augment_func(inverse=False, value=1) == {}
    assert node.arguments == [A, Value(1)]
    with pytest.raises(TypeError, match="can't be evaluated"):
        GreaterThan(node, Value(0)).filter(pd.DataFrame({"a": [1]}))
