"""Interval texts, such as the bin label "[0.0, 50.0)", and pandas intervals as range rules
over a column.

A square bracket keeps its edge in the range, a parenthesis leaves it out; a ``pd.Interval``
keeps the edges its ``closed`` names. The whole text (stripped of surrounding whitespace) must
be one interval, and the interval must admit a value.
"""

import datetime
import re
from typing import Any, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.rules.comparator import ValueRange
from vantelo.metadata.rules.node import Column, Value
from vantelo.util.typecheck import check_arg

__all__ = ["parse_float_interval", "parse_date_interval"]


def _match(pattern: "re.Pattern[str]", s: str) -> "re.Match[str]":
    stripped = s.strip()
    match = pattern.fullmatch(stripped)
    if match is None:
        raise ValueError(f"Can't match given string '{stripped}'")
    return match


def _range(col: str, match: "re.Match[str]", left: Any, right: Any) -> ValueRange:
    left_bracket, _, _, right_bracket = match.groups()
    return _edges_range(col, match.string, left, right, left_bracket == "[", right_bracket == "]")


def _edges_range(
    col: str, text: str, left: Any, right: Any, low_inclusive: bool, high_inclusive: bool
) -> ValueRange:
    empty = not (left < right or (left == right and low_inclusive and high_inclusive))
    if empty:
        raise ValueError(f"Interval '{text}' admits no value")
    return ValueRange(
        Column(col),
        [Value(left), Value(right)],
        low_inclusive=low_inclusive,
        high_inclusive=high_inclusive,
    )


def parse_float_interval(col: str, s: str) -> ValueRange:
    """The range over column ``col`` that the numeric interval text ``s`` names.

    The edges become floats: "(0, 10]" gives 0.0 (left out) and 10.0 (kept).

    Raises:
        TypeError: ``col`` or ``s`` is not exactly a string.
        ValueError: ``s`` is not one interval ("Can't match given string '...'"), an edge is no
            number, or the interval admits no value (low edge above the high one, equal edges
            with a side left out).
    """
    check_arg("col", col, str)
    check_arg("s", s, str)
    # One run of non-blanks per edge. The bin-label form "(\S+\.\S+|\S+)" names the same texts
    # and, the edges being prefixes of one another, the same first match (the longest low edge),
    # but its nested runs backtrack for seconds on long texts that do not match.
    pattern = re.compile(r"([\[\(])\s?(\S+)\s?,\s?(\S+)\s?([\]\)])")
    match = _match(pattern, s)
    left_s, right_s = match.group(2), match.group(3)
    left = float(left_s)
    right = float(right_s)
    return _range(col, match, left, right)


def _date_pattern(date_fmt: str) -> str:
    """``date_fmt`` as a pattern: each directive a run of digits, other characters literal.

    Directives that follow one another with nothing between them ("%Y%m%d") become one run of
    at least that many digits: the same texts as one run per directive, but without the
    backtracking over every split of a long digit run, which took seconds on a typo. The edge
    text goes whole to the date parser, so how the run splits into directives is its business.
    """
    parts = []
    position = 0
    adjacent = 0  # directives in the current run of digits

    def close_run() -> None:
        nonlocal adjacent
        if adjacent:
            parts.append("[0-9]+" if adjacent == 1 else "[0-9]{%d,}" % adjacent)
            adjacent = 0

    for directive in re.finditer(r"%(\w|%)", date_fmt):
        literal = date_fmt[position : directive.start()]
        if literal:
            close_run()
            parts.append(re.escape(literal))
        if directive.group(1) == "%":
            close_run()
            parts.append("%")
        else:
            adjacent += 1
        position = directive.end()
    close_run()
    parts.append(re.escape(date_fmt[position:]))
    return "".join(parts)


def parse_date_interval(col: str, s: str, date_fmt: str = "%Y-%m-%d") -> ValueRange:
    """The range over column ``col`` that the date interval text ``s`` names.

    Each edge is a run of digits per directive of ``date_fmt`` (so a month name does not
    match), parsed with ``pd.to_datetime(edge, format=date_fmt)``.

    Raises:
        TypeError: an argument is not exactly a string.
        ValueError: ``s`` is not one interval of such dates, an edge is no date of the format,
            or the interval admits no value.
    """
    check_arg("col", col, str)
    check_arg("s", s, str)
    check_arg("date_fmt", date_fmt, str)
    template = r"([\[\(])\s?({0})\s?,\s?({0})\s?([\]\)])"
    pattern = re.compile(template.format(_date_pattern(date_fmt)))
    match = _match(pattern, s)
    left_s, right_s = match.group(2), match.group(3)
    left = pd.to_datetime(left_s, format=date_fmt)
    right = pd.to_datetime(right_s, format=date_fmt)
    return _range(col, match, left, right)


def _is_real(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_)
    )


def _interval_sides(interval: pd.Interval) -> Tuple[bool, bool]:
    return interval.closed in ("left", "both"), interval.closed in ("right", "both")


def float_interval_range(col: str, interval: pd.Interval) -> ValueRange:
    """The range over column ``col`` that the numeric ``pd.Interval`` names (as the text
    ``str(interval)`` would): its edges as floats, kept as its ``closed`` says.

    Raises:
        TypeError: ``col`` is not exactly a string or ``interval`` not a ``pd.Interval``.
        ValueError: an edge is no real number (dates, say), or the interval admits no value.
    """
    check_arg("col", col, str)
    check_arg("interval", interval, pd.Interval)
    if not (_is_real(interval.left) and _is_real(interval.right)):
        raise ValueError(f"The edges of the bin '{interval}' must be numbers")
    low_inclusive, high_inclusive = _interval_sides(interval)
    left, right = float(interval.left), float(interval.right)
    return _edges_range(col, str(interval), left, right, low_inclusive, high_inclusive)


def date_interval_range(col: str, interval: pd.Interval) -> ValueRange:
    """The range over column ``col`` that the ``pd.Interval`` of dates names: its edges as
    ``pd.Timestamp`` (a ``datetime`` or ``np.datetime64`` edge is read as one), kept as its
    ``closed`` says.

    Raises:
        TypeError: ``col`` is not exactly a string or ``interval`` not a ``pd.Interval``.
        ValueError: an edge is no date (a number, say), or the interval admits no value.
    """
    check_arg("col", col, str)
    check_arg("interval", interval, pd.Interval)
    dates = (datetime.date, np.datetime64)
    if not (isinstance(interval.left, dates) and isinstance(interval.right, dates)):
        raise ValueError(f"The edges of the bin '{interval}' must be dates")
    low_inclusive, high_inclusive = _interval_sides(interval)
    left, right = pd.Timestamp(interval.left), pd.Timestamp(interval.right)
    return _edges_range(col, str(interval), left, right, low_inclusive, high_inclusive)
