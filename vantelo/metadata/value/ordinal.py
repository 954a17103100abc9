"""Value meta of a column of strings with an order of their own.

The order comes from the data: the column must be an ordered categorical, and the meta's
categories are that categorical's categories in its order (including categories that never occur
in the column). Values compare by their position in that order.

Later batches merge into the stored order without ever reordering it: categories that are new
to the meta are placed where the batch's own order puts them (before the next category that the
batch shares with the meta, or at the end), and no category is ever listed twice. Values of a
batch that is not an ordered categorical and that the meta does not know yet go to the end, in
order of first appearance.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base.pellicor import Ordinal, ValueMeta
from vantelo.metadata.exceptions import ExtractionError, MetaNotExtractedError
from vantelo.util.typecheck import check_arg

__all__ = ["OrderedString"]

OrderedStringType = TypeVar("OrderedStringType", bound="OrderedString")


def _ordered_categories(column: pd.Series) -> Optional[List[Any]]:
    """The categories of an ordered categorical column, in its order; None for other columns."""
    if isinstance(column.dtype, pd.CategoricalDtype) and column.cat.ordered is True:
        return column.cat.categories.to_list()
    return None


class OrderedString(Ordinal[str]):
    """Meta of a column of strings whose order is taken from an ordered categorical.

    Args:
        name: the column's name.
        children: child metas, usually None.
        categories: the categories in their order, lowest first; used as given and never
            compared with the data. None until extracted.
        nan_freq: the share of missing values, None until extracted.
        num_rows: the number of rows seen, None until extracted.

    Raises:
        TypeError: ``name`` is not exactly a str, ``nan_freq`` not None or exactly a float,
            ``num_rows`` not None or exactly an int.
    """

    dtype: str = "object"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    def _known_categories(self) -> Optional[List[Any]]:
        try:
            return self.categories
        except MetaNotExtractedError:
            return None

    def extract(self: OrderedStringType, df: pd.DataFrame) -> OrderedStringType:
        """Take the order from the column's ordered categorical, unless categories are known.

        Raises:
            ExtractionError: no categories are known and the column is not an ordered
                categorical.
            KeyError: the frame has no column ``name`` (while something is still unset).
        """
        if self._known_categories() is None:
            categories = _ordered_categories(df[self.name])
            if categories is None:
                raise ExtractionError
            self.categories = categories
        super().extract(df=df)
        return self

    def update_meta(self: OrderedStringType, df: pd.DataFrame) -> OrderedStringType:
        """Fold a further batch in; the stored order is kept and new categories are placed.

        The categories of an ordered categorical batch are merged with
        :meth:`merge_ordered_categories`; values of the batch that still are not categories are
        appended in order of first appearance.

        Raises:
            MetaNotExtractedError: the meta has no categories yet.
            KeyError: the batch has no column ``name``.
            TypeError: the batch brings a category that is not exactly a str (nothing changes).
        """
        current = self.categories
        column = df[self.name]
        new_categories = _ordered_categories(column) or []
        merged = list(self.merge_ordered_categories(current, new_categories))
        known = set(merged)
        for value in np.array(column.dropna().unique(), dtype=self.dtype):
            if value not in known:
                merged.append(value)
                known.add(value)
        for category in merged[len(current) :]:
            check_arg("x", category, str)
        self.categories = merged
        super().update_meta(df=df)
        return self

    @staticmethod
    def merge_ordered_categories(
        ordered_cats1: Sequence[Any], ordered_cats2: Sequence[Any]
    ) -> Sequence[Any]:
        """Merge two ordered category lists into one that holds every category once.

        The first list's order is kept as it is. A category only in the second list is placed
        just before the next category (in the second list's order) that both lists hold, or at
        the end when none follows; categories placed before the same shared one keep the second
        list's order. When the lists order their shared categories alike, the result keeps both
        orders, with ties going to the first list: [a, b, c, d, f] and [n, b, e, d, q] give
        [a, n, b, c, e, d, f, q]. When they conflict, the first list's order wins, and the new
        categories still keep the second list's order among themselves (each goes no earlier
        than the one placed before it).

        Returns:
            ``ordered_cats2`` itself when ``ordered_cats1`` is empty, ``ordered_cats1`` itself
            when ``ordered_cats2`` is empty, else a new list.
        """
        if len(ordered_cats1) == 0:
            return ordered_cats2
        if len(ordered_cats2) == 0:
            return ordered_cats1

        merged_cats: List[Any] = list(dict.fromkeys(ordered_cats1))
        shared = set(merged_cats)
        placed = set(merged_cats)
        pending: List[Any] = []
        # New categories never go before ones placed earlier, so they keep the second order
        # even where the two orders conflict.
        placed_end = 0
        for cat in ordered_cats2:
            if cat in shared:
                if pending:
                    index = max(merged_cats.index(cat), placed_end)
                    merged_cats[index:index] = pending
                    placed_end = index + len(pending)
                    pending = []
            elif cat not in placed:
                pending.append(cat)
                placed.add(cat)
        merged_cats.extend(pending)
        return merged_cats

    def less_than(self, x: str, y: str) -> bool:
        """Whether ``x`` comes before ``y`` in the meta's order.

        Raises:
            TypeError: ``x`` or ``y`` is not exactly a str.
            ValueError: ``x`` or ``y`` is not a category.
        """
        check_arg("x", x, str)
        check_arg("y", y, str)
        categories = self.categories
        return categories.index(x) < categories.index(y)

    def sort(self, sr: Sequence[Any]) -> Sequence[Any]:
        """The items of ``sr`` in the meta's order (stable); ``sr`` itself when it is empty.

        Gives what the comparison sort over :meth:`less_than` gives, with one position lookup
        per item instead of one list search per comparison.

        Raises:
            TypeError: an item is not exactly a str.
            ValueError: an item is not a category.
        """
        if len(sr) == 0:
            return sr
        items = list(sr)
        if len(items) == 1:  # nothing to compare
            return items
        for item in items:
            check_arg("x", item, str)
        positions: Dict[str, int] = {}
        for position, category in enumerate(self.categories):
            positions.setdefault(category, position)
        for item in items:
            if item not in positions:
                raise ValueError("%r is not in list" % (item,))
        return sorted(items, key=positions.__getitem__)
