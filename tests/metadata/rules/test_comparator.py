import math
from collections import Counter, deque

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.base import GenericRule
from vantelo.metadata.rules.comparator import (
    ComparatorOneToMany,
    ComparatorOneToOne,
    Equals,
    GreaterThan,
    IsIn,
    LowerThan,
    ValueRange,
    add_random,
    random_between,
)
from vantelo.metadata.rules.function import Function, Operation
from vantelo.metadata.rules.logic import And, IsNull, Not, Or
from vantelo.metadata.rules.node import Column, Value

A, B = Column("a"), Column("b")


def draws(func, n=400, row=None, seed=11):
    np.random.seed(seed)
    return [func(row if row is not None else {}) for _ in range(n)]


def only_func(rule, inverse):
    augment = rule.get_augment_func(inverse=inverse)
    assert len(augment) == 1
    return next(iter(augment.items()))


class Leaf(GenericRule):
    """A leaf with fixed texts, as any rule node may be."""

    def __init__(self, pd_text="P", sql_text="S"):
        self.pd_text, self.sql_text = pd_text, sql_text
        super().__init__()

    def __repr__(self):
        return "Leaf"

    def to_pd_str(self, *, df_name):
        return f"{self.pd_text}@{df_name}"

    def to_sql_str(self):
        return self.sql_text

    def get_children(self):
        return [self]


class ConstantFunction(Function):
    """A function node that hands back whatever it is given to return, recording the calls."""

    def __init__(self, result):
        self.result = result
        self.calls = []
        super().__init__([Column("f")])

    def get_augment_func(self, inverse, value=None, **kwargs):
        self.calls.append((inverse, value, kwargs))
        return self.result


# --- Construction --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, error, message",
    [
        (
            lambda: Equals(5, B),
            ValueError,
            "Given values must be GenericRules, given v1=5 has type int.",
        ),
        (
            lambda: GreaterThan(A, "a"),
            ValueError,
            "Given values must be GenericRules, given v2=a has type str.",
        ),
        (
            lambda: LowerThan(None, 2.5),
            ValueError,
            "Given values must be GenericRules, given v1=None has type NoneType.",
        ),
        (
            lambda: IsIn(5, (Value(1),)),
            TypeError,
            "Argument 'v2' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: ValueRange(5, (Value(1), Value(2))),
            TypeError,
            "Argument 'v2' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: IsIn(A, [Value("x"), 3]),
            ValueError,
            "Given values of v2 must be List[GenericRule], given v2=[Value('x'), 3]",
        ),
        (
            lambda: ValueRange(A, [Value(1), Value(2), Value(3)]),
            ValueError,
            "ValueRange must be initialized with two values for v2, given 3",
        ),
        (
            lambda: ValueRange(A, [Value(1)]),
            ValueError,
            "ValueRange must be initialized with two values for v2, given 1",
        ),
        (
            lambda: ValueRange(A, []),
            ValueError,
            "ValueRange must be initialized with two values for v2, given 0",
        ),
        (
            lambda: ValueRange(A, [Value(1), 2, Value(3)]),
            ValueError,
            "Given values of v2 must be List[GenericRule], given v2=[Value(1), 2, Value(3)]",
        ),
    ],
)
def test_construction_refuses_bad_operands(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert str(info.value) == message


def test_one_to_many_base_shares_the_callers_list():
    v2 = [Value(1)]
    rule = IsIn(A, v2)
    assert rule.v2 is v2
    v2.append(B)
    assert repr(rule) == "IsIn(Column('a'), [Value(1), Column('b')])"
    assert rule.get_children() == [A, Value(1), B]
    assert repr(ComparatorOneToMany(A, [])) == "ComparatorOneToMany(Column('a'), [])"


def test_repr_names_the_concrete_class_and_not_the_flags():
    assert repr(GreaterThan(A, Value(1))) == "GreaterThan(Column('a'), Value(1))"
    assert repr(GreaterThan(A, Value(1), inclusive=True)) == repr(GreaterThan(A, Value(1)))
    assert repr(IsIn(A, [B, Value("c")])) == "IsIn(Column('a'), [Column('b'), Value('c')])"
    assert repr(ValueRange(A, [Value(0), Value(1)], low_inclusive=False)) == (
        "ValueRange(Column('a'), [Value(0), Value(1)])"
    )


def test_children_list_first_operand_then_the_others_with_repeats():
    assert Equals(A, A).get_children() == [A, A]
    assert IsIn(A, [Value(1), B]).get_children() == [A, Value(1), B]

    class DequeLeaf(Leaf):
        def get_children(self):
            return deque([self])

    with pytest.raises(TypeError, match=r"^Expected list, got deque$"):
        ComparatorOneToOne(DequeLeaf(), A).get_children()


# --- Texts ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rule, pd_text, sql_text",
    [
        (Equals(Leaf("L", "l"), Leaf("R", "r")), "(L@df == R@df)", "(l = r)"),
        (GreaterThan(Leaf("L", "l"), Leaf("R", "r")), "(L@df > R@df)", "l > r"),
        (GreaterThan(Leaf("L", "l"), Leaf("R", "r"), True), "(L@df >= R@df)", "l >= r"),
        (LowerThan(Leaf("L", "l"), Leaf("R", "r")), "(L@df < R@df)", "l < r"),
        (LowerThan(Leaf("L", "l"), Leaf("R", "r"), inclusive=True), "(L@df <= R@df)", "l <= r"),
        (
            IsIn(Leaf("A", "a"), [Leaf("1", "1"), Leaf("2", "2")]),
            "(A@df.apply(lambda x: x in [1@df, 2@df]))",
            "(a IN (1, 2))",
        ),
        (IsIn(Leaf("A", "a"), []), "(A@df.apply(lambda x: x in []))", "(a IN ())"),
        (
            Equals(A, Value("it's")),
            "(df['a'] == \"it's\")",
            "(\"a\" = 'it''s')",
        ),
    ],
)
def test_texts(rule, pd_text, sql_text):
    assert rule.to_pd_str(df_name="df") == pd_text
    assert rule.to_sql_str() == sql_text


@pytest.mark.parametrize(
    "low_inclusive, high_inclusive, pd_text, sql_text",
    [
        (True, True, "((A@df <= C@df) & (C@df <= B@df))", "c BETWEEN a AND b"),
        (False, True, "((A@df < C@df) & (C@df <= B@df))", "(a < c AND c <= b)"),
        (True, False, "((A@df <= C@df) & (C@df < B@df))", "(a <= c AND c < b)"),
        (False, False, "((A@df < C@df) & (C@df < B@df))", "(a < c AND c < b)"),
        (1, 0, "((A@df <= C@df) & (C@df < B@df))", "(a <= c AND c < b)"),
    ],
)
def test_range_texts_per_flag_pair(low_inclusive, high_inclusive, pd_text, sql_text):
    rule = ValueRange(
        Leaf("C", "c"),
        [Leaf("A", "a"), Leaf("B", "b")],
        low_inclusive=low_inclusive,
        high_inclusive=high_inclusive,
    )
    assert rule.to_pd_str(df_name="df") == pd_text
    assert rule.to_sql_str() == sql_text


def test_texts_check_the_frame_name_first():
    class Exploding(Leaf):
        def to_pd_str(self, *, df_name):
            raise AssertionError("asked for its text")

    for rule in (
        Equals(Exploding(), A),
        GreaterThan(Exploding(), A),
        ValueRange(Exploding(), [A, B]),
        IsIn(Exploding(), [A]),
    ):
        with pytest.raises(TypeError, match="Argument 'df_name' has incorrect type"):
            rule.to_pd_str(df_name=b"df")


def test_range_refuses_an_inner_text_that_is_not_a_string():
    rule = ValueRange(A, [Value(0), Value(1)], low_inclusive=False)
    rule._rule = Leaf(pd_text=None)
    rule._rule.to_pd_str = lambda df_name: 5
    rule._rule.to_sql_str = lambda: None
    with pytest.raises(TypeError, match=r"^Expected unicode, got int$"):
        rule.to_pd_str(df_name="df")
    assert rule.to_sql_str() is None


# --- Random helpers ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected, kind",
    [
        (0, {0}, int),
        (0.0, {0}, int),
        (1, {0}, int),
        (-1, {0}, int),
        (True, {0}, int),
        (-7, set(range(7)), int),
        (4.0, set(range(4)), int),
        (np.int64(3), set(range(3)), int),
    ],
)
def test_add_random_of_integral_values(x, expected, kind):
    values = draws(lambda _: add_random(x))
    assert set(values) == expected
    assert all(type(v) is kind for v in values)


@pytest.mark.parametrize("x", [2.5, -2.5])
def test_add_random_of_fractions(x):
    values = draws(lambda _: add_random(x))
    assert all(type(v) is float and 0 <= v < 2.5 for v in values)
    assert math.isnan(add_random(math.nan))


@pytest.mark.parametrize(
    "start, end, expected",
    [(1, 2, {1}), (2.0, 5.0, {2, 3, 4}), (-3, 0, {-3, -2, -1})],
)
def test_random_between_integral_bounds(start, end, expected):
    values = draws(lambda _: random_between(start, end))
    assert set(values) == expected
    assert all(isinstance(v, int) for v in values)


@pytest.mark.parametrize("start, end", [(3, 3.5), (5.5, 1.5), (0.5, 2)])
def test_random_between_fraction_bounds(start, end):
    low, high = sorted((start, end))
    values = draws(lambda _: random_between(start, end))
    assert all(isinstance(v, float) and low <= v <= high for v in values)
    assert start in (low, high) and all(v != end for v in values)


@pytest.mark.parametrize("start, end", [(3, 3), (5, 1)])
def test_random_between_empty_integer_range(start, end):
    with pytest.raises(ValueError):
        random_between(start, end)


def test_random_helpers_refuse_non_numbers_and_repeat_when_seeded():
    with pytest.raises(TypeError):
        add_random("5")
    with pytest.raises(TypeError):
        random_between(None, 3)
    seq = lambda: [add_random(10), random_between(0, 100), add_random(2.5)]  # noqa: E731
    np.random.seed(3)
    first = seq()
    np.random.seed(3)
    assert seq() == first


# --- Ordering augmentation -----------------------------------------------------------------


@pytest.mark.parametrize(
    "rule, inverse, key, expected",
    [
        # v1 > 10 held needs more than 10: 11..20 (the threshold itself never).
        (GreaterThan(A, Value(10)), False, "a", set(range(11, 21))),
        (GreaterThan(A, Value(10)), True, "a", set(range(1, 11))),
        (GreaterThan(A, Value(10), inclusive=True), False, "a", set(range(10, 20))),
        (GreaterThan(A, Value(10), inclusive=True), True, "a", set(range(0, 10))),
        (GreaterThan(A, Value(-10)), False, "a", set(range(-9, 1))),
        (GreaterThan(A, Value(-10)), True, "a", set(range(-19, -9))),
        (GreaterThan(A, Value(0)), False, "a", {1}),
        (GreaterThan(A, Value(1)), False, "a", {2}),
        (GreaterThan(A, Value(-1)), False, "a", {0}),
        (GreaterThan(A, Value(0)), True, "a", {0}),
        (GreaterThan(A, Value(0), inclusive=True), True, "a", {-1}),
        (GreaterThan(Value(10), A), False, "a", set(range(0, 10))),
        (GreaterThan(Value(10), A), True, "a", set(range(10, 20))),
        (LowerThan(A, Value(10)), False, "a", set(range(0, 10))),
        (LowerThan(A, Value(10)), True, "a", set(range(10, 20))),
        (LowerThan(A, Value(10), inclusive=True), False, "a", set(range(1, 11))),
        (LowerThan(A, Value(10), inclusive=True), True, "a", set(range(11, 21))),
        (LowerThan(A, Value(0)), False, "a", {-1}),
        (LowerThan(Value(1), A), False, "a", {2}),
        (LowerThan(Value(-1), A, inclusive=True), True, "a", {-2}),
        # Infinite thresholds: any finite value is above minus infinity.
        (GreaterThan(A, Value(-math.inf)), False, "a", {0.0}),
        (LowerThan(A, Value(math.inf)), False, "a", {0.0}),
    ],
)
def test_ordering_against_whole_thresholds(rule, inverse, key, expected):
    name, func = only_func(rule, inverse)
    assert name == key
    assert set(draws(func)) == expected


@pytest.mark.parametrize(
    "rule, inverse, low, high",
    [
        (GreaterThan(A, Value(2.5)), False, 2.5, 5.0),
        (GreaterThan(A, Value(2.5)), True, 0.0, 2.5),
        (GreaterThan(A, Value(2.5), inclusive=True), True, 0.0, 2.5),
        (LowerThan(A, Value(-2.5)), False, -5.0, -2.5),
    ],
)
def test_ordering_against_fraction_thresholds(rule, inverse, low, high):
    _, func = only_func(rule, inverse)
    values = draws(func)
    assert all(type(v) is float and low <= v <= high for v in values)
    threshold = rule.v2.value
    if inverse == bool(rule.inclusive):  # must differ from the threshold
        assert threshold not in values


def test_strict_order_made_to_hold_never_writes_the_threshold_even_for_a_zero_draw(monkeypatch):
    monkeypatch.setattr(np.random, "rand", lambda: 0.0)
    for threshold in (0, 1, -1, 10, 2.5, -2.5, 1e20):
        _, func = only_func(GreaterThan(A, Value(threshold)), False)
        assert func({}) > threshold
        _, func = only_func(GreaterThan(A, Value(threshold), inclusive=True), True)
        assert func({}) < threshold
        _, func = only_func(ValueRange(A, [Value(threshold), Value(threshold + 5)]), True)
        assert func({}) < threshold


def test_column_against_column_reads_the_row_at_each_call():
    name, func = only_func(GreaterThan(A, B), False)
    assert name == "a"
    assert set(draws(func, row={"b": 4})) == {5, 6, 7, 8}
    name, func = only_func(LowerThan(A, B), False)
    assert name == "b"
    assert set(draws(func, row={"a": 4})) == {5, 6, 7, 8}
    _, func = only_func(GreaterThan(A, B, inclusive=True), True)
    assert set(draws(func, row={"b": 0})) == {-1}
    with pytest.raises(TypeError):
        func({"b": "text"})
    with pytest.raises(KeyError):
        func({"c": 1})


@pytest.mark.parametrize(
    "rule",
    [
        GreaterThan(A, Value("10")),
        GreaterThan(A, Value(pd.Timestamp("2020-01-01"))),
        GreaterThan(A, Value(np.int64(5))),
        GreaterThan(A, Value(np.float32(5))),
        GreaterThan(Value(1), Value(2)),
        LowerThan(Value(1), Value(2)),
        GreaterThan(Value(1), ConstantFunction({"f": None})),
        LowerThan(ConstantFunction({"f": None}), Value(1)),
    ],
)
def test_ordering_shapes_without_augmentation(rule):
    assert rule.get_augment_func(inverse=False) == {}
    assert rule.get_augment_func(inverse=True, extra=1) == {}


def test_double_precision_numpy_constants_count_as_numbers():
    _, func = only_func(GreaterThan(A, Value(np.float64(10.0))), False)
    assert set(draws(func)) == set(range(11, 21))


def test_ordering_over_a_function_holds_and_fails_through_the_function():
    total = Operation.from_func_name("SUM", [A, Value(1)])
    for rule in (GreaterThan(total, Value(10)), LowerThan(Value(10), total)):
        name, func = only_func(rule, False)
        assert name == "a"
        assert all(a + 1 > 10 for a in draws(func))
        _, func = only_func(rule, True)
        assert all(a + 1 <= 10 for a in draws(func))
    _, func = only_func(GreaterThan(total, Value(10), inclusive=True), True)
    assert all(a + 1 < 10 for a in draws(func))
    smallest = Operation.from_func_name("MIN", [A, Value(5)])
    _, func = only_func(GreaterThan(smallest, Value(3)), False)
    # Targets above 5 are out of reach, so the function is asked for the nearest one, 4.
    assert set(draws(func)) == {4, 5}


def test_ordering_over_a_function_checks_its_result():
    assert GreaterThan(ConstantFunction(None), Value(1)).get_augment_func(inverse=False) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        GreaterThan(ConstantFunction([1]), Value(1)).get_augment_func(inverse=False)
    text_function = ConstantFunction({"f": lambda row: "x"})
    result = GreaterThan(text_function, Value("b")).get_augment_func(inverse=True, extra=1)
    assert result is text_function.result
    assert text_function.calls == [(True, "b", {})]


def test_lower_than_passes_its_inclusive_flag_on():
    _, func = only_func(LowerThan(A, Value(3), inclusive=True), False)
    assert set(draws(func)) == {1, 2, 3}
    _, func = only_func(LowerThan(A, Value(3)), False)
    assert set(draws(func)) == {0, 1, 2}


# --- Equality augmentation -----------------------------------------------------------------


@pytest.mark.parametrize("rule", [Equals(A, Value(5)), Equals(Value(5), A)])
def test_equals_constant(rule):
    name, func = only_func(rule, False)
    assert name == "a" and func({"a": 1}) == 5
    name, func = only_func(rule, True)
    assert name == "a" and func({}) == "NA"


@pytest.mark.parametrize("constant, marker", [("NA", "NA_"), ("NA_", "NA"), (5, "NA")])
def test_violation_marker_differs_from_the_constant(constant, marker):
    assert only_func(Equals(A, Value(constant)), True)[1]({}) == marker
    assert only_func(IsIn(A, [Value(constant)]), True)[1]({}) == marker
    assert only_func(IsIn(A, [Value("NA"), Value("NA_"), Value(1)]), True)[1]({}) == "NA__"


def test_equals_column_to_column():
    name, func = only_func(Equals(A, B), False)
    assert name == "a" and func({"b": 7}) == 7
    _, func = only_func(Equals(A, B), True)
    assert set(draws(func, row={"b": 10})) == set(range(10))
    assert all(0 <= v < 2.5 for v in draws(func, row={"b": 2.5}))
    assert set(draws(func, row={"b": 0})) == {1}
    assert set(draws(func, row={"b": 0.0})) == {1}


def test_equals_reads_the_constant_at_each_call():
    rule = Equals(A, Value(5))
    _, func = only_func(rule, False)
    rule.v2 = Value(6)
    assert func({}) == 6


def test_equals_other_shapes():
    assert Equals(Value(1), Value(1)).get_augment_func(inverse=True) == {}
    function = ConstantFunction({"f": lambda row: 1})
    assert Equals(function, Value(3)).get_augment_func(inverse=0, extra=2) is function.result
    assert function.calls == [(0, 3, {})]
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        Equals(ConstantFunction([]), Value(3)).get_augment_func(inverse=False)


# --- Range augmentation --------------------------------------------------------------------


@pytest.mark.parametrize(
    "edges, flags, expected",
    [
        ((0, 10), (True, True), set(range(10))),
        ((0, 10), (False, True), set(range(1, 10))),
        ((0, 10), (False, False), set(range(1, 10))),
        ((9, 10), (False, True), {10}),
        ((5, 5), (True, True), {5}),
        ((0.0, 50.0), (True, False), set(range(50))),
    ],
)
def test_range_draws_a_value_the_range_admits(edges, flags, expected):
    rule = ValueRange(A, [Value(edges[0]), Value(edges[1])], *flags)
    _, func = only_func(rule, False)
    assert set(draws(func, n=600)) == expected


@pytest.mark.parametrize(
    "edges, flags, low, high",
    [
        ((2.5, 7.5), (True, False), 2.5, 7.5),
        ((0, 1), (False, False), 0.0, 1.0),
        ((-math.inf, 0.0), (False, True), -math.inf, 0.0),
        ((1.0, math.inf), (False, False), 1.0, math.inf),
        ((-math.inf, math.inf), (False, False), -math.inf, math.inf),
    ],
)
def test_range_draws_inside_fraction_and_open_ranges(edges, flags, low, high):
    rule = ValueRange(A, [Value(edges[0]), Value(edges[1])], *flags)
    _, func = only_func(rule, False)
    for value in draws(func):
        assert low <= value <= high and math.isfinite(value)
        assert (value != low or flags[0]) and (value != high or flags[1])


@pytest.mark.parametrize(
    "edges, flags, expected",
    [
        # Below the low edge, equal to it only when that edge is left out.
        ((0, 10), (True, True), set(range(-1, -2, -1))),
        ((0, 10), (False, True), {0}),
        ((10, 20), (True, True), set(range(0, 10))),
        ((10, 20), (False, True), set(range(1, 11))),
        ((5, 5), (True, True), set(range(0, 5))),
        ((0.0, 50.0), (True, False), {-1}),
    ],
)
def test_inverted_range_lands_outside(edges, flags, expected):
    rule = ValueRange(A, [Value(edges[0]), Value(edges[1])], *flags)
    _, func = only_func(rule, True)
    assert set(draws(func, n=600)) == expected


def test_inverted_range_outside_fraction_and_open_ranges():
    _, func = only_func(ValueRange(A, [Value(2.5), Value(7.5)]), True)
    assert all(0 < v < 2.5 for v in draws(func))
    _, func = only_func(ValueRange(A, [Value(-math.inf), Value(0.0)]), True)
    assert all(v > 0 for v in draws(func))
    _, func = only_func(ValueRange(A, [Value(-math.inf), Value(0.0)], True, False), True)
    assert all(v >= 0 for v in draws(func))
    _, func = only_func(ValueRange(A, [Value(-math.inf), Value(math.inf)]), True)
    assert math.isnan(func({}))


@pytest.mark.parametrize(
    "edges, flags",
    [
        ((5, 5), (False, True)),
        ((5, 5), (True, False)),
        ((6, 5), (True, True)),
        ((1.5, 0.5), (1, 1)),
    ],
)
def test_range_admitting_no_value_cannot_be_made_to_hold(edges, flags):
    rule = ValueRange(A, [Value(edges[0]), Value(edges[1])], *flags)
    with pytest.raises(ValueError, match=r"^ValueRange\(Column\('a'\), .*admits no value"):
        rule.get_augment_func(inverse=False)
    _, func = only_func(rule, True)
    assert rule.filter(pd.DataFrame({"a": [func({}) for _ in range(20)]})).empty


def test_range_reads_its_edges_at_each_call():
    rule = ValueRange(A, [Value(0), Value(10)])
    _, func = only_func(rule, False)
    rule.v2[1] = Value(1)
    assert set(draws(func)) == {0}
    rule.v2[0] = Value(3)
    with pytest.raises(ValueError, match="admits no value"):
        func({})


@pytest.mark.parametrize(
    "rule",
    [
        ValueRange(A, [Value(pd.Timestamp("2020-01-01")), Value(pd.Timestamp("2021-01-01"))]),
        ValueRange(A, [B, Value(1)]),
        ValueRange(A, [Value(0), Value(np.int64(1))]),
        ValueRange(Value(1), [Value(0), Value(2)]),
    ],
)
def test_range_shapes_without_augmentation(rule):
    assert rule.get_augment_func(inverse=False) == {}
    assert rule.get_augment_func(inverse=True) == {}


# --- Membership augmentation ---------------------------------------------------------------


def test_isin_returns_the_constants_themselves():
    _, func = only_func(IsIn(A, [Value(1), Value("a"), Value(2.5), B]), False)
    values = draws(func, n=300)
    assert set(map(repr, values)) == {"1", "'a'", "2.5"}
    assert {type(v) for v in values} == {int, str, float}


def test_isin_draws_uniformly_over_the_listed_constants():
    _, func = only_func(IsIn(A, [Value(1), Value(1), Value(2)]), False)
    counts = Counter(draws(func, n=3000))
    assert set(counts) == {1, 2}
    assert 0.6 < counts[1] / 3000 < 0.73


def test_isin_callable_keeps_the_constants_it_was_built_with():
    v2 = [Value(1)]
    rule = IsIn(A, v2)
    _, func = only_func(rule, False)
    v2.append(Value(2))
    assert set(draws(func)) == {1}
    _, func = only_func(rule, False)
    assert set(draws(func)) == {1, 2}


@pytest.mark.parametrize(
    "rule", [IsIn(A, []), IsIn(A, [B]), IsIn(Value(1), [Value(1)]), IsIn(And([A]), [Value(1)])]
)
def test_isin_shapes_without_augmentation(rule):
    assert rule.get_augment_func(inverse=False) == {}
    assert rule.get_augment_func(inverse=True) == {}


def test_membership_draws_repeat_when_seeded():
    _, func = only_func(IsIn(A, [Value(i) for i in range(10)]), False)
    assert draws(func, seed=5) == draws(func, seed=5)


# --- Augment, then filter ------------------------------------------------------------------

THRESHOLDS = [0, 1, -1, 2.5, -10, 10]


def _ordering_rules():
    for cls in (GreaterThan, LowerThan):
        for inclusive in (False, True):
            yield cls(Column("b"), Column("c"), inclusive=inclusive)
            for threshold in THRESHOLDS:
                yield cls(A, Value(threshold), inclusive=inclusive)
                yield cls(Value(threshold), A, inclusive=inclusive)


def _other_rules():
    for threshold in THRESHOLDS:
        yield Equals(A, Value(threshold))
        yield Equals(Value(threshold), A)
    yield Equals(Column("b"), Column("c"))
    for edges, flags in [
        ((0, 10), (True, True)),
        ((0, 10), (False, True)),
        ((2.5, 7.5), (True, False)),
        ((5, 5), (True, True)),
        ((-math.inf, 0.0), (False, True)),
    ]:
        yield ValueRange(A, [Value(edges[0]), Value(edges[1])], *flags)
    yield IsIn(A, [Value(1), Value("x"), Value(2.5), Value(True)])
    yield IsIn(A, [Value(pd.Timestamp("2020-01-01")), Value(-3)])
    yield And([GreaterThan(A, Value(2.5)), Not(IsNull(Column("b"))), IsIn(Column("d"), [Value(3)])])
    yield Or([LowerThan(A, Value(-1)), Equals(Column("b"), Value(3))])
    yield Not(And([GreaterThan(A, Value(1)), ValueRange(Column("b"), [Value(0), Value(5)])]))
    yield Not(Or([IsNull(A), IsIn(Column("d"), [Value("p"), Value("q")])]))
    yield And([Or([Equals(A, Value(1)), Not(IsNull(Column("b")))]), Not(Not(IsNull(Column("d"))))])


RULES = [*_ordering_rules(), *_other_rules()]


@pytest.fixture(scope="module")
def complete_rows():
    rng = np.random.default_rng(1)
    return pd.DataFrame(
        {
            "a": rng.integers(-20, 20, 1000),
            "b": rng.integers(-3, 4, 1000),  # zeros included
            "c": np.round(rng.normal(0, 5, 1000), 2),
            "d": rng.integers(0, 5, 1000),
        }
    )


def augmented(rule, rows, inverse):
    frame = rows.copy()
    records = rows.to_dict("records")
    for key, func in rule.get_augment_func(inverse=inverse).items():
        frame[key] = [func(record) for record in records]
    return frame


@pytest.mark.parametrize("rule", RULES, ids=repr)
def test_augmented_rows_satisfy_or_violate_the_rule(rule, complete_rows):
    np.random.seed(20)
    held = augmented(rule, complete_rows, inverse=False)
    assert len(rule.filter(held)) == len(complete_rows)
    violated = augmented(rule, complete_rows, inverse=True)
    assert rule.filter(violated).empty


@pytest.mark.parametrize("rule", RULES[::7], ids=repr)
def test_seeded_augmentation_repeats(rule, complete_rows):
    np.random.seed(4)
    first = augmented(rule, complete_rows, inverse=False)
    np.random.seed(4)
    pd.testing.assert_frame_equal(first, augmented(rule, complete_rows, inverse=False))


# --- Filter --------------------------------------------------------------------------------


@pytest.fixture()
def frame_with_gaps():
    return pd.DataFrame(
        {
            "a": [1.0, np.nan, 3.0, 10.0, -2.0, 2.5],
            "b": [1.0, 2.0, np.nan, 10.0, 0.0, 2.5],
            "s": ["x", None, "NA", "y", np.nan, "x"],
            "n": pd.array([1, None, 3, 4, 5, 1], dtype="Int64"),
            "d": pd.to_datetime(
                ["2020-01-01", None, "2021-06-01", "2019-12-31", None, "2020-05-05"]
            ),
        }
    )


@pytest.mark.parametrize(
    "rule, rows",
    [
        (Equals(A, B), [0, 3, 5]),
        (GreaterThan(A, Value(2.5)), [2, 3]),
        (GreaterThan(A, Value(2.5), inclusive=True), [2, 3, 5]),
        (LowerThan(Column("n"), Value(3)), [0, 5]),
        (ValueRange(A, [Value(1), Value(3)], low_inclusive=False), [2, 5]),
        (IsIn(Column("s"), [Value("x"), Value(None)]), [0, 1, 5]),
        (IsIn(Column("n"), [Value(1), Value(4)]), [0, 3, 5]),
        (IsIn(A, [B]), [0, 3, 5]),
        (IsIn(A, [Value(np.nan), Value(10)]), [3]),
        (IsIn(Column("d"), [Value(pd.Timestamp("2020-01-01")), Value("2020-05-05")]), [0]),
        (
            GreaterThan(Column("d"), Value(pd.Timestamp("2020-01-01"))),
            [2, 5],
        ),
    ],
)
def test_filter_selects_the_rows(rule, rows, frame_with_gaps):
    assert rule.filter(frame_with_gaps).index.tolist() == rows


def test_filter_names_a_comparison_that_cannot_be_evaluated(frame_with_gaps):
    with pytest.raises(TypeError, match=r"GreaterThan\(Column\('s'\), Value\(1\)\)"):
        GreaterThan(Column("s"), Value(1)).filter(frame_with_gaps)
    with pytest.raises(TypeError, match=r"Value\(1\) gives int, not truth values"):
        Value(1).filter(frame_with_gaps)
