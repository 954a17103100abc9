"""Numbers written as text: the form a column writes them in, read and written in that form.

A column of texts such as "9885.96", "-12.50", "1,234.5", "0,75" or "1.5e-05" holds numbers. Its
*number form* is a plain dictionary, learned from its texts by :func:`number_form`:

- "decimal" and "thousands": the decimal separator ("." or ",") and the separator of groups of
  three digits ("" for none, ",", "." or " ");
- "decimals": the most decimals a value shows, and "fixed": whether every value shows exactly
  that many ("12.50" beside "3.00") rather than as many as it needs ("12.5" beside "3");
- "plus": whether positive values carry a "+";
- "bare_point": whether values below 1 are written without the 0 before the point (".5");
- "exponent": "" for plain decimals, or the exponent letter ("e" or "E") of a column that writes
  some values in scientific notation, whose values are then written with "digits" significant
  digits in the shorter of the two notations ("1.5e-05", "0.0123").

Texts that are no numbers in a form are refused: a text with white space around it, a whole
number with a leading zero ("02139", "007": a code, not a number), more than 15 significant
digits (a float does not hold them), or a text of something else. Texts that stand for a missing
value (:func:`is_missing_marker`: blanks and a few markers such as ".", "NA", "-") are no numbers
and no obstacle; they are counted apart.

:func:`parse_numbers` reads texts of a form as float64 numbers (NaN for anything else);
:func:`format_numbers` writes numbers in a form, so that the texts it writes parse back to the
numbers they show. :func:`checked_number_form` refuses a stored form no learning could have made.
"""

from __future__ import annotations

import math
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

__all__ = [
    "MAX_MARKER_LENGTH",
    "MISSING_MARKERS",
    "checked_marker",
    "checked_number_form",
    "format_numbers",
    "is_missing_marker",
    "number_form",
    "numbers_of_texts",
    "parse_numbers",
]

#: Texts that stand for a missing number (besides blanks), compared whole.
MISSING_MARKERS = frozenset(
    [".", "..", "-", "--", "?", "*", "NA", "N/A", "n/a", "na", "N.A.", "NaN", "nan", "NULL"]
    + ["null", "None", "none", "#N/A", "missing"]
)
#: The longest blank a form keeps as a marker.
MAX_MARKER_LENGTH = 20

# The most significant digits a float64 holds for every text that has them.
_MAX_DIGITS = 15
_MAX_DECIMALS = 15
# The largest magnitude that is written as a number (beyond, texts of digits are codes).
_MAX_MAGNITUDE = 1e300

# (decimal separator, thousands separator), tried in this order: a column fits the first one
# that reads all its texts, and the grouping a column shows is preferred to a decimal comma
# where "1,234" could be either.
_CANDIDATES: Tuple[Tuple[str, str], ...] = (
    (".", ""),
    (".", ","),
    (",", ""),
    (",", "."),
    (".", " "),
    (",", " "),
)
_FORM_KEYS = (
    "decimal",
    "thousands",
    "decimals",
    "fixed",
    "plus",
    "bare_point",
    "exponent",
    "digits",
)


def is_missing_marker(text: Any) -> bool:
    """Whether a text stands for a missing number: a blank (white space only, at most
    ``MAX_MARKER_LENGTH`` characters) or one of ``MISSING_MARKERS``."""
    if type(text) is not str:
        return False
    return (len(text) <= MAX_MARKER_LENGTH and not text.strip()) or text in MISSING_MARKERS


def checked_marker(text: Any) -> str:
    """``text`` when it is a missing-value marker a form may store.

    Raises:
        ValueError: it is not.
    """
    if not is_missing_marker(text):
        raise ValueError(
            "A stored marker of missing numbers must be a blank or one of %s."
            % (sorted(MISSING_MARKERS),)
        )
    return text  # type: ignore[no-any-return]


def _pattern(decimal: str, thousands: str) -> re.Pattern:
    """The whole-text pattern of a number in a form, with groups sign, integer digits,
    decimals and exponent."""
    d = re.escape(decimal)
    if thousands:
        whole = r"\d{1,3}(?:%s\d{3})*" % re.escape(thousands)
    else:
        whole = r"\d+"
    exponent = r"(?:([eE])[+-]?\d+)?" if (decimal, thousands) == (".", "") else r"()"
    return re.compile(r"([+-]?)(?:(%s)(?:%s(\d+))?|%s(\d+))%s" % (whole, d, d, exponent))


_PATTERNS = {candidate: _pattern(*candidate) for candidate in _CANDIDATES}


def _parts(texts: pd.Series, candidate: Tuple[str, str]) -> Optional[pd.DataFrame]:
    """The parts of every text in the form ``candidate`` (sign, integer digits, decimals after
    a whole part, decimals without one, exponent letter), or None when a text is no number in
    that form."""
    pattern = _PATTERNS[candidate].pattern
    if not bool(texts.str.fullmatch(pattern).all()):
        return None
    parts = texts.str.extract("^(?:%s)$" % pattern, expand=True)
    parts.columns = ["sign", "integer", "decimals", "bare", "exponent"]
    # A part the text lacks is an empty text.
    return parts.astype(object).where(parts.notna(), "")


def _uses(texts: pd.Series, candidate: Tuple[str, str]) -> bool:
    """Whether the column shows the separators of ``candidate`` that tell it apart from the
    plain form: a decimal comma, or the thousands separator."""
    decimal, thousands = candidate
    if thousands and not bool(texts.str.contains(thousands, regex=False).any()):
        return False
    if decimal == "," and not thousands and not bool(texts.str.contains(",", regex=False).any()):
        return False
    return True


def _significant_digits(digits: pd.Series) -> pd.Series:
    """The significant digits of texts of digits (integer and decimal digits together)."""
    stripped = digits.str.lstrip("0")
    return stripped.str.len().where(stripped.str.len() > 0, 1)


def number_form(texts: Sequence[Any]) -> Optional[Dict[str, Any]]:
    """The number form that every text of ``texts`` is written in (see the module), or None
    when a text is no number in any form, or the texts hold no number.

    Missing-value markers among ``texts`` are skipped; anything that is not a ``str`` makes the
    column no column of numbers written as text.
    """
    if any(type(text) is not str for text in texts):
        return None
    kept = [text for text in texts if not is_missing_marker(text)]
    if not kept:
        return None
    series = pd.Series(kept, dtype=object)
    for candidate in _CANDIDATES:
        if candidate != _CANDIDATES[0] and not _uses(series, candidate):
            continue
        parts = _parts(series, candidate)
        if parts is not None:
            return _form_of(series, parts, candidate)
    return None


def _form_of(
    texts: pd.Series, parts: pd.DataFrame, candidate: Tuple[str, str]
) -> Optional[Dict[str, Any]]:
    decimal, thousands = candidate
    integer = parts["integer"]
    if thousands:
        integer = integer.str.replace(thousands, "", regex=False)
    decimals = parts["decimals"].where(parts["decimals"] != "", parts["bare"])
    # A leading zero before another digit makes a code ("02139", "007.5").
    if bool((integer.str.len().gt(1) & integer.str.startswith("0")).any()):
        return None
    digits = _significant_digits(integer + decimals)
    if int(digits.max()) > _MAX_DIGITS or int(decimals.str.len().max()) > _MAX_DECIMALS:
        return None
    numbers = parse_numbers(texts, {"decimal": decimal, "thousands": thousands})
    if bool(np.isnan(numbers).any()) or float(np.abs(numbers).max()) > _MAX_MAGNITUDE:
        return None
    shown = decimals.str.len()
    exponent_letters = parts["exponent"]
    with_exponent = exponent_letters != ""
    positive = numbers > 0
    below_one = (np.abs(numbers) < 1) & (shown.to_numpy() > 0)
    bare = (parts["bare"] != "").to_numpy()
    signs = parts["sign"].to_numpy()
    return {
        "decimal": decimal,
        "thousands": thousands,
        "decimals": int(shown.max()),
        "fixed": bool(shown.nunique() == 1 and int(shown.iloc[0]) > 0),
        "plus": bool(positive.any() and (signs[positive] == "+").all()),
        "bare_point": bool(below_one.any() and bare[below_one].all()),
        "exponent": str(exponent_letters[with_exponent].iloc[0])
        if bool(with_exponent.any())
        else "",
        "digits": int(digits.max()),
    }


def parse_numbers(texts: Any, form: Dict[str, Any]) -> np.ndarray:
    """The numbers of ``texts`` (a sequence or series of values) as a float64 array: NaN for a
    missing value, a marker or any text that is no number in ``form``'s separators."""
    values = texts.to_numpy(dtype=object) if isinstance(texts, pd.Series) else texts
    series = pd.Series(np.asarray(values, dtype=object), dtype=object)
    is_text = series.map(lambda value: type(value) is str).to_numpy(dtype=bool)
    result = np.full(len(series), np.nan, dtype=np.float64)
    if not is_text.any():
        return result
    candidate = (form["decimal"], form["thousands"])
    pattern = _PATTERNS.get(candidate)
    if pattern is None:
        return result
    text = series[is_text].astype(str)
    readable = text.str.fullmatch(pattern.pattern).to_numpy(dtype=bool)
    plain = text[readable]
    if candidate[1]:
        plain = plain.str.replace(candidate[1], "", regex=False)
    if candidate[0] == ",":
        plain = plain.str.replace(",", ".", regex=False)
    values = pd.to_numeric(plain, errors="coerce").to_numpy(dtype=np.float64)
    positions = np.flatnonzero(is_text)[readable]
    result[positions] = values
    return result


def numbers_of_texts(values: Any) -> np.ndarray:
    """The numbers that a column of texts writes, read in the form its distinct texts share
    (plain decimals when they share none): float64, NaN for anything that is no number."""
    series = values if isinstance(values, pd.Series) else pd.Series(values, dtype=object)
    distinct = {
        text
        for text in series[series.notna()].tolist()
        if type(text) is str and not is_missing_marker(text)
    }
    form = number_form(sorted(distinct)) or {"decimal": ".", "thousands": ""}
    return parse_numbers(series, form)


def _grouped(integer: str, thousands: str) -> str:
    """Digits with ``thousands`` between groups of three, from the right."""
    if not thousands or len(integer) <= 3:
        return integer
    head = len(integer) % 3 or 3
    groups = [integer[:head]] + [integer[i : i + 3] for i in range(head, len(integer), 3)]
    return thousands.join(groups)


def _written(value: float, form: Dict[str, Any]) -> str:
    decimals = form["decimals"]
    if form["exponent"]:
        text = "%.*g" % (max(form["digits"], 1), value)
        text = text.replace("e", form["exponent"]) if "e" in text else text
        if form["plus"] and value > 0:
            text = "+" + text
        return text
    text = "%.*f" % (decimals, abs(value))
    if decimals and not form["fixed"]:
        text = text.rstrip("0").rstrip(".")
    integer, _, fraction = text.partition(".")
    if form["bare_point"] and integer == "0" and fraction:
        integer = ""
    text = _grouped(integer, form["thousands"])
    if fraction:
        text += form["decimal"] + fraction
    if value < 0:
        return "-" + text
    if form["plus"] and value > 0:
        return "+" + text
    return text


def format_numbers(values: Any, form: Dict[str, Any]) -> List[Optional[str]]:
    """``values`` written as texts of ``form`` (rounded to its decimals); None for a value that
    is missing or not finite."""
    numbers = np.asarray(values, dtype=np.float64)
    if not form["exponent"]:
        numbers = np.round(numbers, form["decimals"]) + 0.0
    return [
        _written(float(value), form) if math.isfinite(value) else None for value in numbers.tolist()
    ]


def checked_number_form(form: Any) -> Dict[str, Any]:
    """A stored number form, when it is one that :func:`number_form` can learn.

    Raises:
        TypeError: ``form`` or an entry has the wrong type.
        ValueError: an entry is unknown, missing or out of range.
    """
    if type(form) is not dict:
        raise TypeError("A stored number form must be a dict, got %.200s" % type(form).__name__)
    if sorted(form) != sorted(_FORM_KEYS):
        raise ValueError(
            "A stored number form holds the entries %s, not %s"
            % (sorted(_FORM_KEYS), sorted(str(key) for key in form))
        )
    if (form["decimal"], form["thousands"]) not in _CANDIDATES:
        raise ValueError(
            "A stored number form has unknown separators %r"
            % ((form["decimal"], form["thousands"]),)
        )
    for key in ("fixed", "plus", "bare_point"):
        if type(form[key]) is not bool:
            raise TypeError("The stored %s of a number form must be a bool" % key)
    for key, most in (("decimals", _MAX_DECIMALS), ("digits", _MAX_DIGITS)):
        value = form[key]
        if type(value) is not int:
            raise TypeError("The stored %s of a number form must be an int" % key)
        if not 0 <= value <= most:
            raise ValueError("The stored %s of a number form must lie in [0, %d]" % (key, most))
    if form["exponent"] not in ("", "e", "E"):
        raise ValueError("The stored exponent of a number form must be '', 'e' or 'E'")
    if form["exponent"] and form["thousands"]:
        raise ValueError("A stored number form with an exponent has no thousands separator")
    return form
