import math
import re

import pandas as pd
import pytest

from vantelo.metadata.rules.comparator import ValueRange
from vantelo.metadata.rules.node import Column, Value
from vantelo.metadata.rules.parse import parse_date_interval, parse_float_interval


def edges(rule):
    return rule.v2[0].value, rule.v2[1].value, rule.low_inclusive, rule.high_inclusive


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[0.0, 50.0)", (0.0, 50.0, True, False)),
        ("[50.0, 100.0)", (50.0, 100.0, True, False)),
        ("(0, 10]", (0.0, 10.0, False, True)),
        ("[0.0,50.0)", (0.0, 50.0, True, False)),
        ("[ 0.0 , 50.0 ]", (0.0, 50.0, True, True)),
        ("  (1, 2)\n", (1.0, 2.0, False, False)),
        ("(-inf, 0.0]", (-math.inf, 0.0, False, True)),
        ("[2.5e-1, 1e3]", (0.25, 1000.0, True, True)),
        ("[1_000, 2_000)", (1000.0, 2000.0, True, False)),
        ("[5, 5]", (5.0, 5.0, True, True)),
    ],
)
def test_float_intervals(text, expected):
    rule = parse_float_interval("age", text)
    assert type(rule) is ValueRange
    assert rule.v1 == Column("age")
    assert type(rule.v2) is list and all(type(edge) is Value for edge in rule.v2)
    assert edges(rule) == expected
    assert all(type(edge.value) is float for edge in rule.v2)


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("[0.0 ,  50.0)", "[0.0 ,  50.0)"),
        ("  [0.0, 50.0  ", "[0.0, 50.0"),
        ("0.0, 50.0)", "0.0, 50.0)"),
        # The whole text must be one interval.
        ("[0.0, 50.0) trailing", "[0.0, 50.0) trailing"),
        ("[1, 2), [3, 4)", "[1, 2), [3, 4)"),
        ("", ""),
    ],
)
def test_texts_that_are_not_one_interval(text, quoted):
    with pytest.raises(ValueError) as info:
        parse_float_interval("a", text)
    assert str(info.value) == f"Can't match given string '{quoted}'"


@pytest.mark.parametrize(
    "text, message",
    [
        ("[a, b)", "could not convert string to float: 'a'"),
        ("[1.5,2.5,3.5)", "could not convert string to float: '1.5,2.5'"),
        ("[0.0, 50.0]]", "could not convert string to float: '50.0]'"),
    ],
)
def test_edges_that_are_not_numbers(text, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        parse_float_interval("a", text)


@pytest.mark.parametrize(
    "text", ["[50.0, 0.0)", "[1e3, 2.5e-1]", "(5, 5]", "[5, 5)", "(5, 5)", "[nan, 1]"]
)
def test_intervals_admitting_no_value_are_refused(text):
    with pytest.raises(ValueError) as info:
        parse_float_interval("a", text)
    assert str(info.value) == f"Interval '{text}' admits no value"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: parse_float_interval(1, "[0, 1]"), "col"),
        (lambda: parse_float_interval("a", None), "s"),
        (lambda: parse_date_interval("a", b"[2020-01-01, 2020-01-02]"), "s"),
        (lambda: parse_date_interval("a", "[2020-01-01, 2020-01-02]", date_fmt=None), "date_fmt"),
    ],
)
def test_arguments_must_be_strings(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call()


@pytest.mark.parametrize(
    "text, date_fmt, expected",
    [
        (
            "[2020-01-01, 2020-12-31)",
            "%Y-%m-%d",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-12-31"), True, False),
        ),
        (
            "(2020-1-1,2021-1-1]",
            "%Y-%m-%d",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), False, True),
        ),
        (
            "[2020-01-01 00:00:00, 2020-02-01 12:30:00)",
            "%Y-%m-%d %H:%M:%S",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-02-01 12:30"), True, False),
        ),
        (
            "[01.02.2020, 03.04.2020]",
            "%d.%m.%Y",
            (pd.Timestamp("2020-02-01"), pd.Timestamp("2020-04-03"), True, True),
        ),
        (
            "[2020 (01), 2021 (02))",
            "%Y (%m)",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2021-02-01"), True, False),
        ),
        (
            "[20%1, 21%1]",
            "%y%%%m",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), True, True),
        ),
        # Compact formats: the date parser splits each edge's digits into its directives.
        (
            "[20200102030405, 20211112131415]",
            "%Y%m%d%H%M%S",
            (pd.Timestamp("2020-01-02 03:04:05"), pd.Timestamp("2021-11-12 13:14:15"), True, True),
        ),
        (
            "(202001020304050000, 20211112131415999999)",
            "%Y%m%d%H%M%S%f",
            (
                pd.Timestamp("2020-01-02 03:04:05"),
                pd.Timestamp("2021-11-12 13:14:15.999999"),
                False,
                False,
            ),
        ),
        (
            "[2020011, 20200102)",
            "%Y%m%d",
            (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), True, False),
        ),
        (
            "[1234, 235959)",
            "%H%M%S",
            (pd.Timestamp("1900-01-01 12:03:04"), pd.Timestamp("1900-01-01 23:59:59"), True, False),
        ),
        (
            "[2001-2-3 4:5:6, 2001-02-03 04:05:07]",
            "%Y-%m-%d %H:%M:%S",
            (pd.Timestamp("2001-02-03 04:05:06"), pd.Timestamp("2001-02-03 04:05:07"), True, True),
        ),
    ],
)
def test_date_intervals(text, date_fmt, expected):
    rule = parse_date_interval("day", text, date_fmt=date_fmt)
    assert rule.v1 == Column("day")
    assert edges(rule) == expected
    assert rule.get_augment_func(inverse=False) == {}


@pytest.mark.parametrize(
    "text, date_fmt",
    [
        ("[2020-01-01 00:00:00, 2020-02-01 00:00:00)", "%Y-%m-%d"),
        ("[01 Jan 2020, 01 Feb 2020)", "%d %b %Y"),
        # A full stop of the format matches only a full stop.
        ("[01x02x2020, 03x04x2020)", "%d.%m.%Y"),
        ("[2020-01-01, 2020-02-01) and more", "%Y-%m-%d"),
    ],
)
def test_date_texts_that_do_not_match(text, date_fmt):
    with pytest.raises(ValueError) as info:
        parse_date_interval("day", text, date_fmt=date_fmt)
    assert str(info.value) == f"Can't match given string '{text}'"


# Texts with a typo or long garbage: refused at once with the no-match error. On compact
# formats one digit run per directive made the matcher try every split of the digits, which
# took from seconds to hours on such texts.
TYPO_TEXTS = [
    ("[20200101000000000000, 2020010200000000000x)", "%Y%m%d%H%M%S%f"),
    ("[20200101000000000000, 20200102000000000000x", "%Y%m%d%H%M%S%f"),
    ("[20200101000000, 20200102000000]]", "%Y%m%d%H%M%S"),
    ("[20200101120000, 2020O102120000)", "%Y%m%d%H%M%S"),
    ("[" + "0" * 150 + ", " + "0" * 150 + "x", "%Y%m%d%H%M"),
    ("[" + "1" * 200 + "x", "%H%M%S"),
    ("[" + "2020," * 60 + "x", "%Y%m%d"),
    ("[2020-01-01, 2020-01-0x)", "%Y-%m-%d"),
    ("[" + "2020-01-01 00:00:00," * 15 + "x", "%Y-%m-%d %H:%M:%S"),
]


@pytest.mark.parametrize("text, date_fmt", TYPO_TEXTS, ids=lambda x: x[:24])
def test_date_texts_with_typos_are_refused(text, date_fmt):
    with pytest.raises(ValueError) as info:
        parse_date_interval("day", text, date_fmt=date_fmt)
    assert str(info.value) == f"Can't match given string '{text}'"


@pytest.mark.parametrize(
    "text",
    [
        "[0.0, 50.0x",
        "[" + "1.1," * 80 + "x",
        "[" + "1.[,]" * 60 + "x",
        "[" + "." * 300,
        "[" + "1.5, " * 60 + "2.5",
    ],
    ids=lambda x: x[:16],
)
def test_numeric_texts_with_typos_are_refused(text):
    with pytest.raises(ValueError) as info:
        parse_float_interval("a", text)
    assert str(info.value) == f"Can't match given string '{text}'"


def test_date_edges_the_parser_refuses_and_empty_date_intervals():
    with pytest.raises(ValueError):
        parse_date_interval("day", "[2020-13-01, 2021-01-01)")
    with pytest.raises(
        ValueError, match=r"^Interval '\(2021-01-01, 2020-01-01\]' admits no value$"
    ):
        parse_date_interval("day", " (2021-01-01, 2020-01-01] ")


def test_numeric_ranges_augment_their_column():
    rule = parse_float_interval("age", "[0.0, 50.0)")
    assert list(rule.get_augment_func(inverse=False)) == ["age"]
    assert rule.to_pd_str(df_name="df") == "((0.0 <= df['age']) & (df['age'] < 50.0))"
    assert rule.to_sql_str() == '(0.0 <= "age" AND "age" < 50.0)'
    assert parse_float_interval("age", "[0, 1]").to_sql_str() == '"age" BETWEEN 0.0 AND 1.0'
