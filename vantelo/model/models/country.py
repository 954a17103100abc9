"""The hidden country model of the person model: a histogram over a country column that keeps
the countries it saw and a Faker generator for each country it can resolve."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Type, TypeVar

import pandas as pd

from vantelo.metadata.base import Nominal
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models._counts import _fold_counts
from vantelo.model.models._missing import _is_missing
from vantelo.model.models.histogram import Histogram
from vantelo.util.locale.locale import Provider, get_country_to_provder_map
from vantelo.util.typecheck import check_arg

__all__ = ["CountryModel"]

CountryModelType = TypeVar("CountryModelType", bound="CountryModel")


class CountryModel(Histogram[str]):
    """A model for countries.

    A histogram over the values of a person's country column (names, codes or locales, as the
    column holds them) that also keeps the countries it saw and a Faker generator for each
    country it can resolve.

    Args:
        meta: the meta of the country column.
    """

    def __init__(self, meta: Nominal[str, Any]) -> None:
        super().__init__(meta=meta)

    @property
    def categories(self) -> Sequence[str]:  # type: ignore[override]
        """The categories of the meta, as it gives them.

        Raises:
            ModelNotFittedError: when the meta gives None.
            MetaNotExtractedError: while a nominal meta holds no categories.
        """
        categories = self._meta.categories
        if categories is None:
            raise ModelNotFittedError()
        return categories  # type: ignore[no-any-return]

    def _set_countries(self, countries: List[Any]) -> None:
        """Store ``countries`` and a new map from each of them that resolves to a generator.
        Missing values are kept in the list but never resolved."""
        present = [country for country in countries if not _is_missing(country)]
        provider_map = get_country_to_provder_map(present, Provider.PERSON)
        self.countries = countries
        self.country_to_provider_map = provider_map

    def fit(self: CountryModelType, df: pd.DataFrame) -> CountryModelType:
        """Record the countries of ``df``'s column in order of first appearance with a
        generator for each, then learn their shares as a histogram.

        Returns:
            The model itself.

        Raises:
            KeyError: when ``df`` lacks the country column; nothing is changed then.
        """
        column = df[self.name]
        self._set_countries(pd.unique(column).tolist())
        Histogram.fit(self, df)
        return self

    def _add_countries(self, df: pd.DataFrame) -> None:
        """Append the countries of ``df`` not seen yet, with their generators."""
        known = getattr(self, "countries", None)
        if known is None:
            self._set_countries(pd.unique(df[self.name]).tolist())
            return
        new = [
            country
            for country in pd.unique(df[self.name]).tolist()
            if not any(_same_country(country, seen) for seen in known)
        ]
        if not new:
            return
        present = [country for country in new if not _is_missing(country)]
        provider_map = dict(getattr(self, "country_to_provider_map", {}))
        provider_map.update(get_country_to_provder_map(present, Provider.PERSON))
        self.countries = list(known) + new
        self.country_to_provider_map = provider_map

    def update_model(self: CountryModelType, df: pd.DataFrame) -> CountryModelType:
        """Fold the countries of the further rows ``df`` into the histogram and add a generator
        for each new country.

        Returns:
            The model itself.
        """
        Histogram.update_model(self, df)
        self._add_countries(df)
        return self

    def _fold_in(self, df: pd.DataFrame) -> None:
        """Fold ``df``'s countries into the probabilities (the meta already counts its rows)
        and add a generator for each new country."""
        _fold_counts(self, df)
        self._add_countries(df)

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` countries by their learned shares, with missing values at the column's
        share when ``produce_nans``; ``conditions`` is not used.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ModelNotFittedError: before fitting.
        """
        check_arg("n", n, int)
        return super().sample(n, produce_nans, conditions)

    def to_dict(self) -> Dict[str, Any]:
        """The histogram's dictionary with "countries": the countries seen, missing values
        left out (the generators are rebuilt from them)."""
        d = super().to_dict()
        countries = getattr(self, "countries", None)
        if countries is not None:
            d["countries"] = [country for country in countries if not _is_missing(country)]
        return d

    @classmethod
    def from_dict(cls: Type[CountryModelType], d: Dict[str, Any]) -> CountryModelType:
        """Rebuild a model of this class from its dictionary, with a generator for every stored
        country (for a dictionary without "countries", for every country of the stored
        probabilities).

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is absent.
        """
        model = super().from_dict(d)
        countries = d.get("countries")
        if countries is None and model._probabilities:
            countries = list(model._probabilities.keys())
        if countries is not None:
            model._set_countries(list(countries))
        return model  # type: ignore[return-value]


def _same_country(a: Any, b: Any) -> bool:
    """Whether two country values are the same (two missing values are)."""
    if _is_missing(a) or _is_missing(b):
        return _is_missing(a) and _is_missing(b)
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False
