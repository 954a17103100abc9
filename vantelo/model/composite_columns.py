"""Which text columns hold composite texts: values that share one layout of fields.

"1887.05.12 - 1893.10.30  (Death)" (two dates and a reason) and "Kalomi.France.1960.1966.Dem"
(a name, a country, two years, a party) are composite texts: most values of the column cut into
the same fields and separators (:mod:`vantelo.model.models.text_layouts`). Learned as free text
they would come back as a bag of words, and as keys with random characters in place of their
years and words; the model factory gives them a ``CompositeTextModel`` instead, which generates
them field by field. A column is composite when, over its distinct values (an even selection of
at most 20,000):

- one layout holds at least ``LAYOUT_SHARE`` of them,
- that layout has at least three fields, one of them digits, and a separator that is not blank
  (".", " - ", "(": fields stand apart, as they do not in a sentence of words and numbers),
- and, for a column that would be a key, the layout carries meaning beyond a code's template:
  at least two digit fields, a field of words whose values that occur ``min_count`` times or
  more fill at least half the texts (a country, a party), and no "@". Keys such as
  "CUST-000123", "N123AB" or e-mail addresses stay keys.

Only columns that would be free text or a text key are looked at; repeating entity ids and
categories keep their models.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, List, Optional, Sequence, Tuple

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.model.key_columns import _looked_at
from vantelo.model.models.text_layouts import cut, layout_of

__all__ = ["LAYOUT_SHARE", "is_composite_text"]

#: The least share of a column's distinct values in its commonest layout.
LAYOUT_SHARE = 0.8
# The least share of the texts that the common values of a word field fill, for a key.
_COMMON_SHARE = 0.5
_MIN_FIELDS = 3
_MIN_KEY_DIGIT_FIELDS = 2

Layout = Tuple[Tuple[str, ...], Tuple[str, ...]]


def _texts(meta: Any) -> Optional[List[str]]:
    try:
        categories = meta.categories
    except (MetaNotExtractedError, AttributeError):
        return None
    if categories is None:
        return None
    return [text for text in _looked_at(list(categories)).tolist() if text]


def commonest_layout(texts: Sequence[str]) -> Optional[Tuple[Layout, float]]:
    """The commonest layout of ``texts`` and its share of them, or None when none has one."""
    layouts = Counter(layout_of(text) for text in texts)
    layouts.pop(None, None)
    if not layouts or not texts:
        return None
    layout, count = layouts.most_common(1)[0]
    return layout, count / len(texts)  # type: ignore[return-value]


def _carries_meaning(texts: Sequence[str], layout: Layout, min_count: int) -> bool:
    """Whether a key's layout has two digit fields and a word field of common values, and is
    no e-mail address."""
    kinds, separators = layout
    if kinds.count("D") < _MIN_KEY_DIGIT_FIELDS or any("@" in s for s in separators):
        return False  # a code's template, or e-mail addresses
    rows = [cut(text)[1] for text in texts if layout_of(text) == layout]  # type: ignore[index]
    for index, kind in enumerate(kinds):
        if kind != "W":
            continue
        counts = Counter(row[index] for row in rows)
        filled = sum(count for count in counts.values() if count >= min_count)
        if filled >= _COMMON_SHARE * len(rows):
            return True
    return False


def is_composite_text(meta: Any, config: ModelBuilderConfig, key: bool) -> bool:
    """Whether a text column that would be free text (``key`` false) or a key (``key`` true)
    holds composite texts (see the module description)."""
    texts = _texts(meta)
    if not texts:
        return False
    found = commonest_layout(texts)
    if found is None:
        return False
    layout, share = found
    kinds, separators = layout
    if share < LAYOUT_SHARE or len(kinds) < _MIN_FIELDS or "D" not in kinds:
        return False
    if not any(separator.strip() for separator in separators):
        return False
    return not key or _carries_meaning(texts, layout, config.min_value_count)
