"""Ordering rules over functions and integer columns: drawn values clear the threshold.

Every value an augmentation callable returns must make the rule hold (or, inverted, fail) under
``filter``, be an integer when the column holds integers, and the random helpers refuse text
with the type error of a number-only operation.
"""

import re

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.comparator import (
    Equals,
    GreaterThan,
    LowerThan,
    add_random,
    random_between,
)
from vantelo.metadata.rules.function import Operation
from vantelo.metadata.rules.node import Column, Value

X, Y = Column("x"), Column("y")


def op(name, *arguments):
    return Operation.from_func_name(name, list(arguments))


@pytest.fixture()
def rows():
    """A frame with a float and an integer column, and one row of each as callables get it."""
    frame = pd.DataFrame({"f": [1.5, -2.25], "i": [7, -3]})
    return frame, frame[["f"]].iloc[0], frame[["i"]].iloc[0]


# (text of the rule, the rule over a column leaf c, dtype of the column)
ORDERING_CASES = [
    (
        "Sum(4,c,2) > 0.5",
        lambda c: GreaterThan(op("SUM", Value(4), c, Value(2)), Value(0.5)),
        "float",
    ),
    ("Mul(c,3) < 0.1", lambda c: LowerThan(op("MUL", c, Value(3)), Value(0.1)), "float"),
    ("Sub(c,0.3) > 0.1", lambda c: GreaterThan(op("SUB", c, Value(0.3)), Value(0.1)), "float"),
    (
        "Sub(1,c) <= -0.25",
        lambda c: LowerThan(op("SUB", Value(1), c), Value(-0.25), inclusive=True),
        "float",
    ),
    (
        "Div(c,4) >= 0.3",
        lambda c: GreaterThan(op("DIV", c, Value(4)), Value(0.3), inclusive=True),
        "float",
    ),
    ("0.7 > Sum(c,0.1)", lambda c: GreaterThan(Value(0.7), op("SUM", c, Value(0.1))), "float"),
    ("1e-3 < Mul(c,-7.5)", lambda c: LowerThan(Value(1e-3), op("MUL", c, Value(-7.5))), "float"),
    ("Sum(c,2) > 0.5", lambda c: GreaterThan(op("SUM", c, Value(2)), Value(0.5)), "int"),
    ("Mul(c,3) < 0.1", lambda c: LowerThan(op("MUL", c, Value(3)), Value(0.1)), "int"),
    ("Mul(c,-3) > 0.5", lambda c: GreaterThan(op("MUL", c, Value(-3)), Value(0.5)), "int"),
    (
        "Sub(c,1) >= 2.5",
        lambda c: GreaterThan(op("SUB", c, Value(1)), Value(2.5), inclusive=True),
        "int",
    ),
    ("Sub(10,c) < -0.5", lambda c: LowerThan(op("SUB", Value(10), c), Value(-0.5)), "int"),
    ("c > 0.5", lambda c: GreaterThan(c, Value(0.5)), "int"),
    ("c < -2.5", lambda c: LowerThan(c, Value(-2.5)), "int"),
    ("2.5 >= c", lambda c: GreaterThan(Value(2.5), c, inclusive=True), "int"),
]


@pytest.mark.parametrize(
    "build, dtype",
    [case[1:] for case in ORDERING_CASES],
    ids=[f"{case[0]} ({case[2]})" for case in ORDERING_CASES],
)
@pytest.mark.parametrize("inverse", [False, True], ids=["held", "inverted"])
def test_drawn_values_clear_the_threshold(build, dtype, inverse, rows):
    frame, float_row, int_row = rows
    column = "f" if dtype == "float" else "i"
    rule = build(Column(column))
    before = frame.copy()
    funcs = rule.get_augment_func(inverse=inverse)
    assert list(funcs) == [column]
    np.random.seed(3)
    row = float_row if dtype == "float" else int_row
    values = [funcs[column](row) for _ in range(200)]
    if dtype == "int":
        assert all(isinstance(v, (int, np.integer)) for v in values)
    else:
        assert len(set(values)) > 1  # drawn, not one fixed answer
    drawn = pd.DataFrame({column: pd.Series(values, dtype=dtype)})
    assert len(rule.filter(drawn)) == (0 if inverse else len(values))
    pd.testing.assert_frame_equal(frame, before)


def test_a_column_against_a_column_keeps_the_integers_of_the_row():
    funcs = GreaterThan(X, Y).get_augment_func(inverse=False)
    np.random.seed(1)
    values = [funcs["x"]({"x": 1, "y": 2.5}) for _ in range(50)]
    assert all(type(v) is int and v > 2.5 for v in values)
    # A float in the row leaves the drawn number as it is.
    assert any(type(funcs["x"]({"x": 1.0, "y": 2.5})) is float for _ in range(20))


def test_an_operation_that_cannot_reach_the_side_gives_no_callable():
    smallest = op("MIN", X, Value(5))
    assert LowerThan(Value(7), smallest).get_augment_func(inverse=False) == {}
    funcs = GreaterThan(smallest, Value(4.5)).get_augment_func(inverse=False)
    np.random.seed(0)
    assert all(4.5 < funcs["x"]({}) <= 5 for _ in range(50))


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "rule, inverse, goal",
    [
        (GreaterThan(X, Value(INF)), False, "hold"),
        (LowerThan(X, Value(-INF)), False, "hold"),
        (GreaterThan(Value(-INF), X), False, "hold"),
        (LowerThan(Value(INF), X), False, "hold"),
        (GreaterThan(X, Y), False, "hold"),  # the row's y is infinite
        (GreaterThan(X, Value(-INF), inclusive=True), True, "fail"),
        (LowerThan(X, Value(INF), inclusive=True), True, "fail"),
    ],
    ids=repr,
)
def test_a_threshold_no_value_can_clear_is_refused(rule, inverse, goal):
    # An infinite threshold used to come back as the value, so the rule did not hold as asked.
    (func,) = rule.get_augment_func(inverse=inverse).values()
    with pytest.raises(ValueError, match=f"^{re.escape(repr(rule))} .*can't be made to {goal}$"):
        func({"x": 1.0, "y": INF})


@pytest.mark.parametrize(
    "rule, inverse",
    [
        (GreaterThan(X, Value(INF), inclusive=True), False),
        (GreaterThan(X, Value(INF)), True),
        (GreaterThan(X, Value(-INF)), False),
        (GreaterThan(X, Value(-INF)), True),
        (LowerThan(X, Value(INF)), False),
        (LowerThan(X, Value(INF)), True),
        (GreaterThan(X, Value(NAN)), True),
    ],
    ids=repr,
)
def test_infinite_thresholds_a_value_can_clear_give_it(rule, inverse):
    value = rule.get_augment_func(inverse=inverse)["x"]({"x": 1.0})
    assert len(rule.filter(pd.DataFrame({"x": [value]}))) == (0 if inverse else 1)


# (rule, the row it reads): every ordering of a column against a not-a-number operand.
NAN_OPERANDS = [
    (GreaterThan(X, Y), {"y": NAN}),
    (GreaterThan(X, Y, inclusive=True), {"x": 3, "y": np.float64("nan")}),
    (LowerThan(Y, X), {"y": np.nan}),
    (LowerThan(Y, X, inclusive=True), {"x": 1.0, "y": np.float32("nan")}),
    (GreaterThan(X, Value(NAN)), {}),
    (GreaterThan(X, Value(NAN), inclusive=True), {"x": 7}),
    (GreaterThan(Value(np.nan), X), {}),
    (LowerThan(X, Value(NAN)), {"x": 2}),
    (LowerThan(Value(NAN), X, inclusive=True), {}),
]


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("rule, row", NAN_OPERANDS, ids=lambda case: repr(case))
def test_a_nan_operand_gives_nan_which_filter_drops(rule, row, inverse):
    # Made to hold, these raised "... admits no value, so it can't be made to hold".
    (func,) = rule.get_augment_func(inverse=inverse).values()
    value = func(row)
    assert isinstance(value, (float, np.floating)) and np.isnan(value)
    frame = pd.DataFrame({"x": [value], "y": [row.get("y", 0.0)]})
    if any(isinstance(v, Value) for v in (rule.v1, rule.v2)):
        frame = frame[["x"]]
    assert rule.filter(frame).empty


TEXTS = ["Paris", "50%", "%s", "%d%%", "", np.str_("7%")]


@pytest.mark.parametrize("text", TEXTS)
def test_random_helpers_refuse_text(text):
    message = r"^unsupported operand type\(s\) for %: 'str(_)?' and 'int'$"
    with pytest.raises(TypeError, match=message):
        add_random(text)
    with pytest.raises(TypeError, match=message):
        random_between(text, 5)
    with pytest.raises(TypeError, match=message):
        random_between(1, text)


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize(
    "rule, inverse",
    [(Equals(X, Y), True), (GreaterThan(X, Y), False), (LowerThan(Y, X, inclusive=True), True)],
    ids=repr,
)
def test_callables_reading_text_from_the_row_raise_the_type_error(rule, inverse, text):
    funcs = rule.get_augment_func(inverse=inverse)
    with pytest.raises(TypeError, match="unsupported operand type"):
        funcs["x"]({"y": text})
