"""Texts that a column of categories shows too rarely to give them back.

A text column learned as categories draws its values among the table's own texts. A text that
the table shows in fewer than ``min_value_count`` rows may single out the row that holds it (a
note, a name, a rare answer), so a synthesizer never gives it back, as it never gives back a
person's name of the table: :func:`kept_text_models` replaces the histogram of such a column
by one over the texts seen at least that often, built on a copy of the column's meta that
holds only those, so that neither the engine nor a model file holds the others. The rows of
the rare texts are learned as rows of the kept texts, drawn by their shares
(:func:`with_rare_texts_redrawn`): the column's missing share stays the table's. Where the
kept texts hold fewer than half of the column's present rows, what is left is too little for
a column of categories: it is learned as free text instead (a
:class:`~vantelo.model.models.text.TextModel`: the common texts at their share, new texts of
the common words for the rest), or, where every text is one word and none is kept (zip
codes, references), as codes generated anew in their form (an
:class:`~vantelo.model.models.identifier.IdentifierModel`).

The rows of each text are counted when the meta is extracted
(:attr:`~vantelo.metadata.value.categorical.String.category_counts`); a meta without counts
(read from its dictionary form) keeps all its texts. The model factory itself chooses
histograms of all the texts, as a table model of the column's own values; the tabular
synthesizer applies this rule to the factory's choice.
"""

from __future__ import annotations

import copy
import logging
from typing import AbstractSet, Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import FormattedString, String
from vantelo.model.base import Model
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.text import TextModel

__all__ = ["kept_text_models", "kept_texts", "text_category_model", "with_rare_texts_redrawn"]

logger = logging.getLogger(__name__)

# The least share of a column's present rows that its kept texts must hold for it to stay a
# column of categories.
_MIN_KEPT_SHARE = 0.5


def kept_texts(meta: Any, min_count: int) -> Optional[List[Any]]:
    """The categories of a text meta that its table shows in at least ``min_count`` rows, in
    the meta's order; None when the rows were not counted or the meta holds no categories."""
    rows = _rows_of(meta)
    if rows is None:
        return None
    categories, counts = rows
    return [c for c, count in zip(categories, counts, strict=True) if count >= min_count]


def _rows_of(meta: Any) -> Optional[Tuple[List[Any], np.ndarray]]:
    """The categories of a text meta and the rows of each (0 for one not counted); None
    when the rows were not counted or the meta holds no categories."""
    counts = getattr(meta, "category_counts", None)
    if counts is None:
        return None
    try:
        categories = meta.categories
        index = pd.Index(categories, dtype=object, tupleize_cols=False)
        rows = counts.reindex(index, fill_value=0).to_numpy(dtype=np.int64)
    except (MetaNotExtractedError, TypeError, ValueError):
        return None  # no categories, or categories that cannot be looked up
    return categories, rows


def text_category_model(meta: String, min_count: int) -> Optional[Model]:
    """The model of a plain text column learned as categories (see the module), when some of
    its texts are seen fewer than ``min_count`` times: a histogram over a copy of its meta
    holding the texts seen that often when they hold at least half of the present rows, else
    a text model. None when every text may come back (or the rows were not counted)."""
    found = _rows_of(meta)
    if found is None:
        return None
    categories, rows = found
    often = rows >= min_count
    if often.all():
        return None
    kept = [c for c, keep in zip(categories, often, strict=True) if keep]
    present = int(rows.sum())
    held = int(rows[often].sum())
    rare = len(categories) - len(kept)
    if held < _MIN_KEPT_SHARE * present:
        logger.debug(
            "Column %r: %d of its texts are seen fewer than %d times, in %d of %d rows; "
            "learned as free text",
            meta.name,
            rare,
            min_count,
            present - held,
            present,
        )
        if not kept and _single_words(categories):
            # Codes (zip codes, references), none common, have no words to write texts of: new
            # codes in their form, as keys are generated.
            return IdentifierModel(meta=meta, min_count=min_count)
        return TextModel(meta=meta, min_count=min_count)
    logger.debug(
        "Column %r: %d of its texts are seen fewer than %d times and never given back; their "
        "%d rows are learned as rows of the other texts",
        meta.name,
        rare,
        min_count,
        present - held,
    )
    return Histogram(meta=_kept_copy(meta, kept))


def _single_words(texts: List[Any]) -> bool:
    """Whether ``texts`` hold a text of one word and, beside blanks, nothing else."""
    words = [text for text in texts if text != ""]
    return bool(words) and all(
        type(text) is str and not any(c.isspace() for c in text) for text in words
    )


def _kept_copy(meta: String, kept: List[Any]) -> String:
    """A copy of ``meta`` holding only the categories ``kept``."""
    new = copy.copy(meta)
    new.categories = list(kept)
    return new


def kept_text_models(
    df_model: Any, keep: AbstractSet[Any], min_count: int
) -> List[Tuple[Any, str]]:
    """Replace, in the table model ``df_model``, the histogram of every plain text column
    (but those named in ``keep``: models the caller chose) by the model of
    :func:`text_category_model`; the table model's meta then holds the new model's meta.
    Returns the columns changed, each with the kind of its new model.

    Only the table's own columns are looked at (not the leaves of a column split into
    several)."""
    changed: List[Tuple[Any, str]] = []
    table_meta = df_model.meta
    for name, model in list(df_model.items()):
        if name in keep or name not in table_meta or not _draws_kept_texts(model):
            continue
        meta = model.meta
        if meta is not table_meta[name] or getattr(meta, "pattern", None) is not None:
            continue
        new = text_category_model(meta, min_count)
        if new is not None:
            df_model[name] = new
            changed.append((name, type(new).__name__))
    return changed


def _draws_kept_texts(model: Any) -> bool:
    """Whether ``model`` is a histogram of plain categories of a text column (whose meta may
    hold fewer texts than the table)."""
    return type(model) is Histogram and type(model.meta) in (String, FormattedString)


def with_rare_texts_redrawn(
    df_model: Any, df: pd.DataFrame, partners: Optional[Dict[Any, List[Any]]] = None
) -> pd.DataFrame:
    """``df`` with the texts that the histograms of text columns in ``df_model`` do not hold
    (see the module) replaced by texts they hold, drawn by the shares those have in ``df``
    (numpy's global random state): a new frame sharing the other columns, or ``df`` itself
    when no such text is present. A row takes the text of another row holding a kept one, and
    with it that row's cells of the text's ``partners`` (text column -> the columns that go
    with it, such as the codes a label determines). Missing values stay missing; a column
    holding none of its model's texts is left as it is."""
    partners = partners or {}
    # A histogram of partners holds the values that go with a kept text only: a row of another
    # value takes another row's too, where its text column is not there to take it.
    bound = {column for columns in partners.values() for column in columns}
    work: Optional[pd.DataFrame] = None
    for name, model in df_model.items():
        if name not in df.columns or not (
            _draws_kept_texts(model) or (name in bound and type(model) is Histogram)
        ):
            continue
        try:
            categories = model.categories
        except MetaNotExtractedError:
            continue
        column = df[name] if work is None else work[name]
        try:
            known = column.isin(categories).to_numpy()
        except TypeError:
            continue
        rare = column.notna().to_numpy() & ~known
        if not rare.any() or not known.any():
            continue
        # A row holding a kept text, for each rare row: the kept texts by their shares.
        donors = np.flatnonzero(known)[np.random.randint(0, int(known.sum()), int(rare.sum()))]
        if work is None:
            work = df.copy(deep=False)
        for taken in [name] + [c for c in partners.get(name, []) if c in df.columns]:
            values = work[taken].to_numpy(dtype=object, copy=True)
            values[rare] = values[donors]
            work[taken] = pd.Series(values, index=df.index, name=taken).astype(df[taken].dtype)
    return df if work is None else work
