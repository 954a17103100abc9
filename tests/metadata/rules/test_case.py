import textwrap

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.rules.case import CaseWhen
from vantelo.metadata.rules.comparator import Equals, GreaterThan, IsIn
from vantelo.metadata.rules.function import Operation
from vantelo.metadata.rules.logic import And, IsNull, Not
from vantelo.metadata.rules.node import Column, Value

P, Q, R, S = Column("p"), Column("q"), Column("r"), Column("s")
x1, x2, xe, y1, ye, z = (Value(v) for v in (1, 2, 9, 10, 90, 100))
NEVER = And([IsNull(Column("n")), Not(IsNull(Column("n")))])  # can never hold

EMPTY_WHEN = "Given when predicate only contains non-consistent rules."


def op(name, *values):
    return Operation.from_func_name(name, list(values))


# --- Construction checks -------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, error, message",
    [
        (
            lambda: CaseWhen((P,), [x1]),
            TypeError,
            "Argument 'when' has incorrect type (expected list, got tuple)",
        ),
        (
            lambda: CaseWhen(None, None),
            TypeError,
            "Argument 'when' has incorrect type (expected list, got NoneType)",
        ),
        (
            lambda: CaseWhen([P], None),
            TypeError,
            "Argument 'then' has incorrect type (expected list, got NoneType)",
        ),
        (
            lambda: CaseWhen([P, 5], [x1, x2]),
            ValueError,
            "Argument when must be a list of GenericRules",
        ),
        (lambda: CaseWhen([P], ["x"]), ValueError, "Argument then must be a list of GenericRules"),
        (
            lambda: CaseWhen([P], [x1], else_value=5),
            ValueError,
            "Argument else_value must be None or GenericRules, given <class 'int'>",
        ),
        (
            lambda: CaseWhen([P], [x1], "z"),
            ValueError,
            "Argument else_value must be None or GenericRules, given <class 'str'>",
        ),
        (lambda: CaseWhen([P], []), ValueError, "Lengths of when and then must be equal"),
        (lambda: CaseWhen([], []), ValueError, "Can't create an empty CASE statement"),
        (lambda: CaseWhen.from_tuple([]), ValueError, "Can't create an empty CASE statement"),
        (
            lambda: CaseWhen.from_tuple(((P, x1),)),
            TypeError,
            "Argument 'case_item_list' has incorrect type (expected list, got tuple)",
        ),
    ],
)
def test_construction_refuses_bad_arguments(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert str(info.value) == message


def test_from_tuple_builds_the_class_it_is_called_on():
    class Sub(CaseWhen):
        pass

    rule = Sub.from_tuple([(P, x1), [Q, x2]], else_value=xe)
    assert type(rule) is Sub
    assert rule.when == [P, Q] and rule.then == [x1, x2] and rule.else_value is xe
    with pytest.raises(ValueError):
        CaseWhen.from_tuple([(P, x1, x2)])


def test_the_callers_lists_are_neither_kept_nor_changed():
    when, then = [P, NEVER], [x1, x2]
    rule = CaseWhen(when, then)
    assert when == [P, NEVER] and then == [x1, x2]
    assert rule.when == [P] and rule.then == [x1]
    plain = CaseWhen(when[:1], then[:1])
    assert plain.when is not when and plain.then is not then


# --- Normalisation -------------------------------------------------------------------------


def test_else_predicate_is_computed_on_first_read_and_kept():
    rule = CaseWhen([P, Q], [x1, x2])
    assert rule._else_pred is None
    first = rule.else_pred
    assert first == And([Not(P), Not(Q)])
    assert rule.else_pred is first
    assert CaseWhen([Not(P)], [x1]).else_pred is P


def test_case_in_then_is_merged():
    rule = CaseWhen([P], [CaseWhen([Q], [x1], else_value=x2)], else_value=z)
    assert rule.when == [And([P, Q]), And([P, Not(Q)])]
    assert rule.then == [x1, x2]
    assert rule.else_value is z
    assert rule._else_pred == Not(P)

    without_else = CaseWhen([P, R], [CaseWhen([Q, S], [x1, x2]), y1])
    assert without_else.when == [And([P, Q]), And([P, S]), R]
    assert without_else.then == [x1, x2, y1]
    assert without_else._else_pred == And([Not(P), Not(R)])


def test_case_as_else_is_merged():
    rule = CaseWhen([P], [x1], else_value=CaseWhen([R], [y1], else_value=z))
    assert rule.when == [P, R] and rule.then == [x1, y1]
    assert rule.else_value is z
    assert rule._else_pred == And([Not(P), Not(R)])
    no_else = CaseWhen([P], [x1], else_value=CaseWhen([R], [y1]))
    assert no_else.else_value is None and no_else._else_pred == And([Not(P), Not(R)])


def test_case_in_then_and_as_else():
    rule = CaseWhen([P], [CaseWhen([Q], [x1])], else_value=CaseWhen([R], [y1], else_value=z))
    assert rule.when == [And([P, Q]), R]
    assert rule._else_pred == And([Not(And([P, Q])), Not(R)])


def test_inconsistent_whens_are_dropped():
    rule = CaseWhen([IsNull(P)], [CaseWhen([Not(IsNull(P)), Q], [x1, x2])])
    assert rule.when == [And([IsNull(P), Q])] and rule.then == [x2]
    assert rule._else_pred == Not(IsNull(P))

    all_dropped = CaseWhen([NEVER, NEVER], [x1, x2], else_value=z)
    assert all_dropped.when == [] and all_dropped.then == [] and len(all_dropped) == 1
    for _ in range(2):
        with pytest.raises(ValueError, match=f"^{EMPTY_WHEN}$"):
            _ = all_dropped.else_pred
    assert all_dropped._else_pred is None
    with pytest.raises(ValueError, match=f"^{EMPTY_WHEN}$"):
        CaseWhen([NEVER], [CaseWhen([P], [x1])])


def test_nested_case_without_branches():
    empty = CaseWhen([NEVER], [x1])
    rule = CaseWhen([P, Q], [empty, x2])
    assert rule.when == [Q] and rule.then == [x2]
    with pytest.raises(ValueError, match=f"^{EMPTY_WHEN}$"):
        CaseWhen([P], [CaseWhen([NEVER], [x1], else_value=x2)])


def test_cases_as_when_and_repeats_stay():
    inner = CaseWhen([Q], [x1])
    rule = CaseWhen([inner, P, P], [x1, x2, x2])
    assert rule.when == [inner, P, P]


# --- Combination ---------------------------------------------------------------------------

LEFT = CaseWhen([P, Q], [x1, x2], else_value=xe)  # else predicate And([Not(P), Not(Q)])
RIGHT = CaseWhen([R], [y1], else_value=ye)  # else predicate Not(R)


def test_six_branch_combination():
    rule = LEFT.operation_case_when(RIGHT, "MUL")
    ae, be = [Not(P), Not(Q)], Not(R)
    assert rule.when == [
        And([P, R]),
        And([P, be]),
        And([Q, R]),
        And([Q, be]),
        And([*ae, R]),
        And([*ae, be]),
    ]
    assert rule.then == [
        op("MUL", x1, y1),
        op("MUL", x1, ye),
        op("MUL", x2, y1),
        op("MUL", x2, ye),
        op("MUL", xe, y1),
        op("MUL", xe, ye),
    ]
    assert rule.else_value is None and "ELSE" not in rule.to_sql_str()


def test_addition_is_the_sum_combination_in_operand_order():
    assert LEFT + RIGHT == LEFT.operation_case_when(RIGHT, operator="SUM")
    swapped = RIGHT + LEFT
    assert swapped.when[0] == And([R, P]) and swapped.then[0] == op("SUM", y1, x1)
    single = CaseWhen([P], [x1]) + CaseWhen([Q], [y1])
    assert single.when == [And([P, Q])] and single.then == [op("SUM", x1, y1)]
    assert single.else_value is None


def test_inconsistent_combined_branches_are_dropped():
    rule = CaseWhen([IsNull(P)], [x1]) + CaseWhen([Not(IsNull(P)), Q], [y1, ye])
    assert rule.when == [And([IsNull(P), Q])] and rule.then == [op("SUM", x1, ye)]


def test_combination_failures():
    with pytest.raises(TypeError, match="Argument 'operator'"):
        LEFT.operation_case_when(RIGHT, operator=1)
    with pytest.raises(ValueError, match="^Can't create an empty CASE statement$"):
        CaseWhen([NEVER], [x1]) + RIGHT
    with pytest.raises(ValueError, match=f"^{EMPTY_WHEN}$"):
        CaseWhen([NEVER], [x1], else_value=xe) + RIGHT
    rule = CaseWhen([P], [x1], else_value=xe)
    with pytest.raises(AttributeError):
        rule + P
    assert rule._else_pred == Not(P)  # its own lists were built first


def test_operation_with_other_rules():
    rule = CaseWhen([P, Q], [x1, x2])
    combined = rule.operation_other_rule([y1, S], "SUB")
    assert combined.when == rule.when and combined.when[0] is P
    assert combined.then == [op("SUB", x1, y1, S), op("SUB", x2, y1, S)]
    assert combined.else_value is None
    with_else = CaseWhen([P], [x1], else_value=xe)
    assert with_else.operation_other_rule([y1], "MAX").else_value == op("MAX", xe, y1)
    transposed = with_else.operation_other_rule_transposed(others=[y1], operation_name="DIV")
    assert transposed.then == [op("DIV", y1, x1)] and transposed.else_value == op("DIV", y1, xe)
    assert rule.operation_other_rule([], "SUM").then == [op("SUM", x1), op("SUM", x2)]


def test_operation_with_other_rules_failures():
    with pytest.raises(TypeError, match="Argument 'others'"):
        LEFT.operation_other_rule((y1,), "SUM")
    with pytest.raises(TypeError, match="Argument 'operation_name'"):
        LEFT.operation_other_rule_transposed([y1], None)
    for method in (LEFT.operation_other_rule, LEFT.operation_other_rule_transposed):
        with pytest.raises(AssertionError):
            method([y1, RIGHT], "SUM")
    with pytest.raises(ValueError, match="^Can't create an empty CASE statement$"):
        CaseWhen([NEVER], [x1], else_value=xe).operation_other_rule([y1], "SUM")
    with pytest.raises(ValueError, match="Unknown operation 'POW'"):
        LEFT.operation_other_rule([y1], "POW")


def test_assertions_hold_without_assert_statements(run_python):
    script = textwrap.dedent(
        """
        from vantelo.metadata.rules.case import CaseWhen
        from vantelo.metadata.rules.node import Column, Value
        rule = CaseWhen([Column("p")], [Value(1)])
        for call in (
            lambda: rule.operation_other_rule([rule], "SUM"),
            lambda: rule.operation_other_rule_transposed([rule], "SUM"),
            lambda: CaseWhen._expand_case_item_list([5], [rule]),
        ):
            try:
                call()
            except AssertionError as error:
                print(repr(str(error)))
        """
    )
    result = run_python(script, "-O")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["''", "''", "\"type(when_i) = <class 'int'>\""]


# --- Texts and protocol --------------------------------------------------------------------


def test_sql_layout():
    assert CaseWhen([P, Q], [x1, x2]).to_sql_str() == (
        'CASE\n\tWHEN "p" THEN 1\n\tWHEN "q" THEN 2\nEND'
    )
    rule = CaseWhen([GreaterThan(P, Value(0))], [Value("pos")], else_value=Value(None))
    assert rule.to_sql_str() == "CASE\n\tWHEN \"p\" > 0 THEN 'pos'\n\tELSE NULL\nEND"


def test_repr():
    assert (
        repr(CaseWhen([P], [x1]))
        == "CaseWhen(when=[Column('p')], then=[Value(1)], else_value=None)"
    )
    assert repr(CaseWhen([P, Q], [x1, x2], xe)).endswith(
        "then=[Value(1), Value(2)], else_value=Value(9))"
    )


def test_size_and_iteration():
    rule = CaseWhen([P, Q, R], [x1, x2, y1])
    with_else = CaseWhen([P, Q, R], [x1, x2, y1], else_value=xe)
    assert (len(rule), len(with_else)) == (3, 4)
    assert len(list(rule.to_list())) == 3 and len(list(with_else.to_list())) == 3
    pairs = list(with_else)
    assert len(pairs) == 4 and pairs[-1] == (with_else.else_pred, xe)
    assert list(rule) == [(P, x1), (Q, x2), (R, y1)]
    assert not CaseWhen([NEVER], [x1])  # no branches, no else: size 0


def test_children():
    else_value = op("SUM", S, x1)
    rule = CaseWhen([GreaterThan(P, Q), P], [x1, P], else_value=else_value)
    assert rule.get_children() == [P, Q, P, x1, P, else_value]


def test_equality():
    assert CaseWhen([P], [x1]) == CaseWhen([Column("p")], [Value(1)])
    assert CaseWhen([P], [x1], xe) != CaseWhen([P], [x1], ye)
    assert CaseWhen([P], [x1], xe) != CaseWhen([P], [x1])
    assert CaseWhen([P], [x1]) != CaseWhen([P], [Value(1.0)])
    assert CaseWhen([P], [x1]) != 5 and CaseWhen([P], [x1]) != P


def test_no_pandas_text_and_no_augmentation():
    with pytest.raises(NotImplementedError):
        LEFT.to_pd_str(df_name="df")
    with pytest.raises(TypeError, match="Argument 'df_name'"):
        LEFT.to_pd_str(df_name=3)
    assert LEFT.get_augment_func(inverse=False) == {}


# --- Filter --------------------------------------------------------------------------------


@pytest.fixture()
def frame():
    return pd.DataFrame({"p": [5, -1, 0, np.nan], "q": ["a", "b", "c", "d"]})


def test_filter_evaluates_branch_by_branch(frame):
    sign = CaseWhen([GreaterThan(P, Value(0)), GreaterThan(Value(0), P)], [Value(1), Value(-1)])
    assert GreaterThan(sign, Value(0)).filter(frame).index.tolist() == [0]
    # no ELSE value: a missing result, which no comparison keeps
    assert GreaterThan(sign, Value(-2)).filter(frame).index.tolist() == [0, 1]
    scaled = sign.operation_other_rule([Value(10)], "MUL")
    assert Equals(scaled, Value(-10)).filter(frame).index.tolist() == [1]
    labels = CaseWhen([GreaterThan(P, Value(0))], [Value("pos")], else_value=Value("other"))
    assert IsIn(labels, [Value("other")]).filter(frame).index.tolist() == [1, 2, 3]


def test_filter_of_a_boolean_case_and_of_a_non_boolean_when(frame):
    flags = CaseWhen([GreaterThan(P, Value(0))], [Value(True)], else_value=Value(False))
    assert flags.filter(frame).index.tolist() == [0]
    with pytest.raises(TypeError, match=r"Column\('q'\) gives values of dtype object"):
        CaseWhen([Column("q")], [Value(1)]).filter(frame)
