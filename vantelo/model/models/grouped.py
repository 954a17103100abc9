"""The histogram of a grouped string: the joint distribution of several text columns.

A :class:`~vantelo.metadata.value.categorical.GroupedString` meta stands for several label
columns whose values are learned together: each row's label values joined with "|" make one
category. Inside a table meta's ``unfold`` (where table models fit) the joined column is replaced
by the label columns, and a table given in its parts never holds the joined column at all, so the
model of a grouped string works on the label columns: it joins them to count the joined texts,
and splits every sampled text back into the label columns.
"""

from __future__ import annotations

from typing import Optional, TypeVar

import pandas as pd

from vantelo.metadata.value.categorical import GroupedString
from vantelo.model.models.histogram import Histogram
from vantelo.util.typecheck import arg_type_error

__all__ = ["GroupedStringHistogram"]

GroupedStringHistogramType = TypeVar("GroupedStringHistogramType", bound="GroupedStringHistogram")


class GroupedStringHistogram(Histogram[str]):
    """A histogram over the joined texts of a grouped string that reads and writes its label
    columns.

    Fitting and updating accept a frame holding either the joined column or all the label
    columns (which are then joined, without changing the frame). Sampling draws joined texts
    and returns them split into the label columns, in label order; a sampled missing value is
    missing in every label column.

    Args:
        meta: the grouped-string meta.

    Raises:
        TypeError: when ``meta`` is not a ``GroupedString``.
    """

    def __init__(self, meta: GroupedString) -> None:
        if not isinstance(meta, GroupedString):
            raise arg_type_error("meta", GroupedString, meta)
        super().__init__(meta=meta)

    def _joined(self, df: pd.DataFrame) -> pd.DataFrame:
        """A frame holding the joined column: ``df`` itself when it has it, else a new frame of
        the label columns joined.

        Raises:
            KeyError: when ``df`` holds neither the joined column nor every label column.
        """
        if self.name in df.columns:
            return df
        meta: GroupedString = self._meta  # type: ignore[assignment]
        joined = meta.join(df)
        return joined.to_frame(name=self.name)

    def fit(self: GroupedStringHistogramType, df: pd.DataFrame) -> GroupedStringHistogramType:
        """Learn the probability of every joined text from ``df`` (joined or label columns).

        Returns:
            The model itself.
        """
        return super().fit(self._joined(df))

    def update_model(
        self: GroupedStringHistogramType, df: pd.DataFrame
    ) -> GroupedStringHistogramType:
        """Fold the further rows ``df`` (joined or label columns) into the table.

        Returns:
            The model itself.
        """
        return super().update_model(self._joined(df))

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` joined texts and split them into the label columns.

        Returns:
            A new frame of ``n`` rows with one column per label, in label order.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ModelNotFittedError: when the table is empty.
        """
        df = super().sample(n=n, produce_nans=produce_nans, conditions=conditions)
        self._meta.convert_df_for_children(df)
        return df
