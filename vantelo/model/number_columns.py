"""Which text columns hold numbers written as text, read from their extracted metas.

A text column whose present values are all numbers in one form ("9885.96", "-3.50",
"1,234.5"; see :mod:`vantelo.util.number_texts`), blanks and markers of missing values such as
"." aside, is learned as a number and written back in its form: drawn as categories, every value
would be a training value, and taken for a key its digits would be random. It stays what it
was in three cases:

- the texts are codes: whole numbers with leading zeros ("02139", "007") are no numbers;
- the column is plainly categorical: few distinct numbers that repeat (at most
  ``max_num_categories`` of them, with at least ``min_rows_per_category`` present rows each on
  average), such as codes "1", "2", "3": they stay categories, as a number column of few values
  would be drawn among its values;
- the column holds whole numbers under a key's name ("id", "customer_no"), or counts its rows
  from 0 or 1 under a name of row numbers ("X", "rownames"): ids written as digits stay keys
  (or repeating entity ids) and are generated as new identifiers.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

import numpy as np

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.model.key_columns import looks_like_key_name, names_row_numbers
from vantelo.util.number_texts import is_missing_marker, number_form, parse_numbers

__all__ = ["number_text_form"]


def _categories(meta: Any) -> Optional[List[Any]]:
    try:
        categories = meta.categories
    except (MetaNotExtractedError, AttributeError):
        return None
    return None if categories is None else list(categories)


def _present_rows(meta: Any) -> Optional[float]:
    try:
        num_rows, nan_freq = meta.num_rows, meta.nan_freq
    except (MetaNotExtractedError, AttributeError):
        return None
    if num_rows is None or nan_freq is None:
        return None
    return float(num_rows) * (1.0 - float(nan_freq))


def number_text_form(meta: Any, config: ModelBuilderConfig) -> Optional[Dict[str, Any]]:
    """The number form of a text column that is learned as numbers written as text (see the
    module description), or None for a column that is not."""
    categories = _categories(meta)
    present = _present_rows(meta)
    if categories is None or present is None or present <= 0:
        return None
    texts = [text for text in categories if not is_missing_marker(text)]
    form = number_form(texts)
    if form is None:
        return None
    numbers = np.unique(parse_numbers(texts, form))
    distinct = len(numbers)
    if distinct < 2:
        return None
    if distinct <= config.max_num_categories and distinct * config.min_rows_per_category <= present:
        return None  # a few codes that repeat: categories
    whole = form["decimals"] == 0 and not form["exponent"]
    if whole and looks_like_key_name(meta.name):
        return None  # ids written as digits: a key
    if whole and names_row_numbers(meta.name) and _counts_rows(numbers, present):
        return None  # row numbers written as digits: a key
    return form


def _counts_rows(numbers: np.ndarray, present: float) -> bool:
    """Whether the distinct sorted ``numbers`` count the present rows from 0 or 1."""
    return (
        len(numbers) >= present
        and float(numbers[0]) in (0.0, 1.0)
        and bool(np.all(np.diff(numbers) == 1.0))
    )
