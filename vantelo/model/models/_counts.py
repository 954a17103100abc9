"""Counts of the column models: folding the counts of further rows into a fitted histogram's
probabilities, shared by the column models that learn their hidden histograms from batches
(gender, country, address, company), and the check of a count read from a model file (how often
identifiers or names repeat, and how many names do)."""

from __future__ import annotations

from typing import Any

import pandas as pd

from vantelo.model.models.histogram import Histogram
from vantelo.util.typecheck import shown_value


def _fold_counts(model: Histogram, df: pd.DataFrame) -> None:
    """Fold the counts of the model's column of ``df`` into its probabilities, weighting the
    table and the batch by their row counts. The model's meta must already count the rows of
    ``df``. A batch in which no value was counted changes nothing.

    Raises:
        AssertionError: when the meta's row count is unknown.
    """
    categories = model.categories
    shares, counted = model._count(df, categories)
    if counted == 0:
        return
    num_rows = model.num_rows
    if num_rows is None:
        raise AssertionError("The meta of %s holds no row count." % (model.name,))
    n_new = len(df)
    n_old = num_rows - n_new
    current = model._probabilities or {}
    model.probabilities = {
        category: (share * n_new + current.get(category, 0.0) * n_old) / num_rows
        for category, share in zip(categories, shares, strict=True)
    }


#: The largest count of rows that a model file may store (a column of more rows is not held in
#: memory): larger ones would overflow the integers that sampling draws with.
MAX_STORED_COUNT = 2**31


def checked_count(value: Any, what: str, lowest: int = 1) -> int:
    """``value`` when it is exactly an int from ``lowest`` to :data:`MAX_STORED_COUNT`.

    Raises:
        ValueError: naming ``what`` the count is.
    """
    if type(value) is not int or not lowest <= value <= MAX_STORED_COUNT:
        raise ValueError(
            "%s must be a whole number from %d to 2**31, got %s"
            % (what, lowest, shown_value(value))
        )
    return value
