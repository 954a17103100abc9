"""The categorical columns of a training table coded once, and their pairs counted natively.

What the rules between the categories of two columns are found from (combinations the table
never shows, columns never equal): each column that a model draws among plain categories is
coded over them once (:func:`coded_columns`), and each pair of such columns that could hold a
rule is counted in one native pass over its codes (:func:`pair_tables`), giving the rows of
every pair of categories. Pairs that are kept together already (a learned association, a
column generated apart drawn given the other) are left out, and so are columns of too few
rows for a rule.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Hashable, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo._native.stats import category_pair_counts
from vantelo.complex._tessaro.link_counts import category_codes
from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.metadata import DataFrameMeta, MetaNotExtractedError
from vantelo.model import DiscreteModel
from vantelo.util.joined_groups import JoinedGroups

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# A pair of categories is only looked at when the columns' shares would give it this many rows
# of the table if the columns were unrelated (see the modules of the rules).
MIN_EXPECTED_ROWS = 20.0
# The most categories of a coded column (and so of a rule's column), and the most columns coded.
MAX_CATEGORIES = 1_000
_MAX_COLUMNS = 300
# The plain values that a stored category may be.
_PLAIN = (str, int, float, bool)
# The column of a rule between categories that a breaking row changes.
_SIDES = ("first", "second")


class Coded:
    """A column of the training frame coded over its model's categories (-1 missing, -2 a
    value no category is), with the rows of each code, and per category a number that the
    same value has in every coded column (``value_ids``)."""

    def __init__(
        self, name: Hashable, codes: np.ndarray, categories: List[Any], value_ids: np.ndarray
    ) -> None:
        self.name = name
        self.codes = codes
        self.categories = categories
        self.value_ids = value_ids
        self.size = len(categories)
        self.rows_per_code = np.bincount(codes[codes >= 0], minlength=self.size)
        self.present = int(self.rows_per_code.sum())


def plain_category(value: Any) -> Any:
    """A category as a plain Python value (numpy scalars unwrapped); None for one that a
    model file would not store as a plain value."""
    if isinstance(value, np.generic):
        value = value.item()
    if type(value) not in _PLAIN:
        return None
    if type(value) is float and not np.isfinite(value):
        return None
    return value


def checked_entry(entry: Any, keys: Tuple[str, ...], what: str, where: str) -> Dict[str, Any]:
    """A stored rule between categories (``what`` it is, ``where`` in the file) that is a
    dictionary of exactly ``keys``, naming the column it changes ("first" or "second").

    Raises:
        ValueError: it is not.
    """
    if type(entry) is not dict or set(entry) != set(keys):
        raise ValueError("The stored %s %s are no dictionary of a rule" % (what, where))
    if entry["changed"] not in _SIDES:
        raise ValueError("The stored %s %s change no column of theirs" % (what, where))
    return dict(entry)


def _drawn_categories(model: Any) -> Optional[List[Any]]:
    """The plain categories among which ``model`` draws its column, when it is a model whose
    column the rules between categories are learned for (see :func:`coded_columns`); None
    otherwise.

    Raises:
        MetaNotExtractedError, TypeError, ValueError, AttributeError: from the model's meta.
    """
    if not isinstance(model, DiscreteModel):
        return None
    if generates_new_values(model) or DataFrameMeta._unfolds(model.meta):
        return None
    plain = [plain_category(c) for c in list(model.categories)]
    if not 2 <= len(plain) <= MAX_CATEGORIES or any(p is None for p in plain):
        return None
    return plain


def column_categories(synth: Any) -> Dict[Hashable, List[Any]]:
    """Per column whose rules between categories can be learned, the plain categories its
    model draws among (the engine's model before a shallow one of the same name)."""
    found: Dict[Hashable, List[Any]] = {}
    models = list(synth._df_model_deep.items()) + list(synth._df_model_shallow.items())
    for name, model in models:
        if name in found:
            continue
        try:
            plain = _drawn_categories(model)
        except (MetaNotExtractedError, TypeError, ValueError, AttributeError):
            plain = None
        if plain is not None:
            found[name] = plain
    return found


def coded_columns(synth: Any, df_train: pd.DataFrame) -> Dict[Hashable, Coded]:
    """The table's columns that the engine or a histogram draws among at least two plain
    categories (texts, numbers, booleans; not values generated anew, bins or groups of
    columns), coded over those categories."""
    coded: Dict[Hashable, Coded] = {}
    numbers: Dict[Any, int] = {}
    models = list(synth._df_model_deep.items()) + list(synth._df_model_shallow.items())
    for name, model in models:
        if len(coded) >= _MAX_COLUMNS:
            break
        if name in coded or name not in df_train.columns:
            continue
        try:
            plain = _drawn_categories(model)
            if plain is None:
                continue
            codes = category_codes(df_train[name], plain)
            ids = np.asarray([numbers.setdefault(v, len(numbers)) for v in plain], dtype=np.int64)
            coded[name] = Coded(name, codes, plain, ids)
        except (MetaNotExtractedError, TypeError, ValueError, AttributeError) as error:
            logger.debug("Column %r is not coded for the rules of its categories: %s", name, error)
    return coded


def bound_groups(synth: Any) -> Dict[Hashable, int]:
    """Column name -> a number shared by the columns that generation keeps together: those of
    one association rule (the table meta's and the learned ones) and a column generated apart
    with the columns it is drawn given."""
    groups: List[List[Hashable]] = []
    rules = list(synth.df_meta.associations) + list(
        getattr(synth, "_learned_associations", None) or []
    )
    for rule in rules:
        groups.append(list(rule.associations) + list(rule.nan_associations))
    for link in getattr(synth, "_shallow_links", None) or []:
        groups.append([link.column] + list(link.given))
    joined = JoinedGroups()
    for group in groups:
        joined.join_all(group)
    numbers: Dict[Hashable, int] = {}
    return {name: numbers.setdefault(joined.root(name), len(numbers)) for name in joined.names}


def pair_tables(
    synth: Any, coded: Dict[Hashable, Coded]
) -> Iterator[Tuple[Coded, Coded, np.ndarray]]:
    """Each pair of coded columns (in column order) that could hold a rule, with the rows of
    each pair of their categories (a matrix of the first column's categories by the
    second's, rows where either is missing or no category left out)."""
    bound = bound_groups(synth)
    columns = list(coded.values())
    for i, a in enumerate(columns):
        if a.present == 0:
            continue
        for b in columns[i + 1 :]:
            if b.present == 0:
                continue
            group = bound.get(a.name)
            if group is not None and bound.get(b.name) == group:
                continue
            # Too few rows for any pair of categories to be expected in enough of them.
            if min(a.present, b.present) < MIN_EXPECTED_ROWS:
                continue
            yield a, b, category_pair_counts(a.codes, b.codes, a.size, b.size)
