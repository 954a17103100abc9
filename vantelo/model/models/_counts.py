"""Folding the counts of further rows into a fitted histogram's probabilities, shared by the
column models that learn their hidden histograms from batches (gender, country, address,
company)."""

from __future__ import annotations

import pandas as pd

from vantelo.model.models.histogram import Histogram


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
