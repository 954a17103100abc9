"""The hidden gender model of the person model: a histogram over the gender keys ("F", "M",
"NB", "A") of the values of a gender or title column."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base import Nominal
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.model.base import Model
from vantelo.model.models._counts import _fold_counts
from vantelo.model.models.histogram import Histogram
from vantelo.util.person import collections_from_mapping
from vantelo.util.typecheck import check_arg

__all__ = ["GenderModel"]

GenderModelType = TypeVar("GenderModelType", bound="GenderModel")


class GenderModel(Histogram[str]):
    """The hidden gender model of a gender or title column: a histogram over gender keys.

    The values of the column (its meta's categories) are sorted by three patterns into the
    keys "F" (female), "M" (male) and "NB" (non-binary); a value that several patterns match,
    or none ("Dr", "Prof"), is ambiguous, "A". Fitting counts the keys of the column's rows.
    The default patterns are titles, each optionally followed by a full stop ("Mr", "mrs.").

    Args:
        meta: the meta of the gender or title column.
        regex_female: the pattern of the female values.
        regex_male: the pattern of the male values.
        regex_non_binary: the pattern of the non-binary values.

    Raises:
        TypeError: when a pattern is not exactly a str.
    """

    key_female = "F"
    key_male = "M"
    key_non_binary = "NB"
    key_ambiguous = "A"

    def __init__(
        self,
        meta: Nominal[str, Any],
        regex_female: str = r"^(mrs|ms)\.?$",
        regex_male: str = r"^(mr)\.?$",
        regex_non_binary: str = r"^(ind|mx|per)\.?$",
    ) -> None:
        check_arg("regex_female", regex_female, str)
        check_arg("regex_male", regex_male, str)
        check_arg("regex_non_binary", regex_non_binary, str)
        super().__init__(meta=meta)
        self.regex_female: Optional[str] = regex_female
        self.regex_male: Optional[str] = regex_male
        self.regex_non_binary: Optional[str] = regex_non_binary

    @property
    def collections(self) -> Dict[str, List[Any]]:
        """Gender key -> the column values of that key, for the keys that have any.

        Raises:
            MetaNotExtractedError: while the meta holds no categories.
        """
        mapping = {
            self.key_female: self.regex_female,
            self.key_male: self.regex_male,
            self.key_non_binary: self.regex_non_binary,
        }
        collections = collections_from_mapping(self._meta.categories, mapping, self.key_ambiguous)
        return {key: values for key, values in collections.items() if len(values) > 0}

    @property
    def categories(self) -> List[str]:  # type: ignore[override]
        """The gender keys that some value of the column has, in the order of
        :attr:`collections`.

        Raises:
            MetaNotExtractedError: while the meta holds no categories.
        """
        return list(self.collections.keys())

    def _value_map(self, df: pd.DataFrame) -> Dict[str, str]:
        """Text of a column value -> its gender key; the meta is extracted from ``df`` when it
        holds no categories yet."""
        try:
            collections = self.collections
        except MetaNotExtractedError:
            self._meta.extract(df)
            collections = self.collections
        value_map: Dict[str, str] = {}
        for key, values in collections.items():
            for value in values:
                value_map[value if isinstance(value, str) else str(value)] = key
        return value_map

    def _keyed_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new one-column frame holding the gender key of each row of ``df``'s column;
        missing values and values that are no category of the meta are missing."""
        value_map = self._value_map(df)
        column = df[self.name]
        missing = column.isna().to_numpy()
        keys = np.empty(len(column), dtype=object)
        for i, (value, is_missing) in enumerate(zip(column.tolist(), missing, strict=True)):
            if is_missing:
                keys[i] = np.nan
            else:
                keys[i] = value_map.get(value if isinstance(value, str) else str(value), np.nan)
        return pd.DataFrame({self.name: keys}, index=df.index)

    def fit(self: GenderModelType, df: pd.DataFrame) -> GenderModelType:
        """Learn the share of each gender key among the rows of ``df`` whose value has one.

        Values are looked up by their text form, so numeric codes match as well as texts. The
        meta is extracted from ``df`` first when it was not; ``df`` is not changed.

        Returns:
            The model itself.
        """
        keyed = self._keyed_frame(df)
        return Histogram.fit(self, keyed)

    def update_model(self: GenderModelType, df: pd.DataFrame) -> GenderModelType:
        """Fold the gender keys of the further rows ``df`` into the probabilities, weighting
        old and new by their row counts (the meta is brought up to date first). An unfitted
        model is fitted on ``df`` instead.

        Returns:
            The model itself.
        """
        Model.update_model(self, df)
        if not self._probabilities:
            return self.fit(df)
        self._fold_in(df)
        return self

    def _fold_in(self, df: pd.DataFrame) -> None:
        """Fold the keys of ``df``'s rows into the probabilities; the meta already counts
        them."""
        _fold_counts(self, self._keyed_frame(df))

    @classmethod
    def from_dict(cls: Type[GenderModelType], d: Dict[str, Any]) -> GenderModelType:
        """Rebuild a model of this class from its dictionary: the meta as a ``String``, the
        probabilities and the three patterns (None when absent).

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is absent.
        """
        check_arg("d", d, dict)
        meta = String.from_dict(d["meta"])
        model = cls(meta=meta)
        model._probabilities = d.get("probabilities")
        model.regex_female = d.get("regex_female")
        model.regex_male = d.get("regex_male")
        model.regex_non_binary = d.get("regex_non_binary")
        return model
