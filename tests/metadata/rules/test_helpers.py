import math

import pandas as pd
import pytest

from vantelo.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from vantelo.metadata.rules.helpers import is_consistent_rule
from vantelo.metadata.rules.logic import And, IsNull, Negate, Not, Or
from vantelo.metadata.rules.node import Column, Value

A, B = Column("a"), Column("b")
NEVER = And([IsNull(A), Not(IsNull(A))])


def v(*values):
    return [Value(x) for x in values]


@pytest.mark.parametrize(
    "rule",
    [
        A,
        GreaterThan(A, Value(1)),
        And([GreaterThan(A, Value(1)), LowerThan(A, Value(3))]),
        And([GreaterThan(A, Value(1)), LowerThan(A, Value(1.5))]),
        And([GreaterThan(A, Value(1), inclusive=True), LowerThan(A, Value(1), inclusive=True)]),
        And([LowerThan(Value(1), A), GreaterThan(Value(3), A)]),
        ValueRange(A, v(1, 1)),
        And([Equals(A, Value(1)), IsIn(A, v(1.0, 2))]),
        And([Equals(Value(2), A), ValueRange(A, v(0, 5))]),
        And([IsIn(A, v(1, 2)), IsIn(A, v(2, 3)), GreaterThan(A, Value(1))]),
        And([IsNull(A), GreaterThan(B, Value(1))]),
        And([IsNull(A), Not(IsNull(B))]),
        And([GreaterThan(A, Value("a")), LowerThan(A, Value("b"))]),
        And([GreaterThan(A, Value(1)), LowerThan(A, Value("b"))]),  # undecided
        And([GreaterThan(A, B), LowerThan(A, B)]),  # undecided
        And([GreaterThan(A, Value(math.nan)), LowerThan(A, Value(0))]),  # undecided
        IsIn(A, v(None)),
        IsNull(Negate(A)),
        GreaterThan(A, A, inclusive=True),
        Or([NEVER, A]),
        Not(NEVER),
        And([Or([NEVER, A]), B]),
    ],
    ids=repr,
)
def test_predicates_that_may_hold(rule):
    assert is_consistent_rule(rule) is True


@pytest.mark.parametrize(
    "rule",
    [
        NEVER,
        And([GreaterThan(A, Value(1)), Not(GreaterThan(A, Value(1)))]),
        And([Not(Equals(A, B)), B, Equals(A, B)]),
        And([GreaterThan(A, Value(5)), LowerThan(A, Value(3))]),
        And([GreaterThan(A, Value(1)), LowerThan(A, Value(1), inclusive=True)]),
        And([GreaterThan(A, Value(1), inclusive=True), LowerThan(A, Value(1))]),
        And([LowerThan(Value(5), A), GreaterThan(Value(3), A)]),
        ValueRange(A, v(5, 3)),
        ValueRange(A, v(5, 5), low_inclusive=False),
        And([ValueRange(A, v(0, 5)), ValueRange(A, v(6, 8))]),
        IsIn(A, []),
        IsIn(A, v(math.nan)),
        And([Equals(A, Value(1)), Equals(A, Value(2))]),
        And([Equals(A, Value(1)), IsIn(A, v(2, 3))]),
        And([IsIn(A, v(1, 2)), IsIn(A, v(3))]),
        And([IsIn(A, v(1, 5)), GreaterThan(A, Value(6))]),
        And([IsNull(A), GreaterThan(A, Value(1))]),
        And([IsNull(A), IsIn(A, v(1))]),
        GreaterThan(A, A),
        LowerThan(A, A),
        Or([NEVER, NEVER]),
        And([Or([NEVER, IsIn(A, [])]), B]),
        And(
            [
                GreaterThan(A, Value(pd.Timestamp("2021-01-01"))),
                LowerThan(A, Value(pd.Timestamp("2020-01-01"))),
            ]
        ),
    ],
    ids=repr,
)
def test_predicates_that_never_hold(rule):
    assert is_consistent_rule(rule) is False
