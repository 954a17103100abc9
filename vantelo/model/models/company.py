"""The company model: company names, legal forms and full names, by locale or by country."""

import logging
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
from cleanco import basename
from faker import Faker

from vantelo.metadata.value.company import Company
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models._counts import _fold_counts
from vantelo.model.models.histogram import Histogram
from vantelo.util.locale.locale import (
    Provider,
    _validate_locales,
    get_country_to_provder_map,
    get_provider,
)
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["CompanyModel"]

logger = logging.getLogger(__name__)

_COUNTRY_MODE_NEEDS_CONDITIONS = (
    "Conditions dataframe is required for conditional generation.\n The 'country'\n"
    "            label has been supplied, therefore the model is expecting to generate company"
    " names\n            based on the country column in the conditions dataframe."
)
_LOCALE_MODE_NEEDS_N = (
    "Conditions dataframe is required for conditional generation. Either provide a\n"
    "                value for 'n' or a `conditions` dataframe."
)
_DEFAULT_LOCALES = ["en_US"]


class CompanyModel(DiscreteModel[Company, str]):
    """The model of a company column group (see :class:`Company`).

    In locale mode (the meta lists locales, or names neither locales nor a country column)
    every row's columns come from one generator picked at random among the locales. In country
    mode (no locales, a country column) each row's names follow the row's country, read from
    the ``conditions`` of :meth:`sample`; fitting prepares one generator per country seen, and
    the countries (never the generators) are kept in the model's dictionary, so a model
    rebuilt from it samples without being fitted again. In country mode the model also holds
    ``hidden_model_country``, a histogram of the country column, through which a synthesizer
    generates the countries that the names then follow (as it does for a person's country).

    Args:
        meta: the ``Company`` meta of the group.

    Raises:
        TypeError: when the meta's locales are not a list.
        ValueError: when a locale of the meta has no company data.
    """

    def __init__(self, meta: Company) -> None:
        super().__init__(meta=meta)
        self._conditional_generation = False
        self.country_provider_map: Dict[Any, Faker] = {}
        self._countries: List[Any] = []
        self.hidden_model_country: Optional[Histogram[Any]] = None
        if self.locales is None:
            self._conditional_generation = True
            country_meta = meta[meta.params["country"]]
            self.hidden_model_country = Histogram(meta=country_meta)  # type: ignore[arg-type]

    # -- sampling -----------------------------------------------------------------------------------

    def sample(
        self,
        n: Optional[int] = None,
        produce_nans: bool = True,
        conditions: Optional[pd.DataFrame] = None,
    ) -> pd.DataFrame:
        """Generate the group's columns.

        Args:
            n: the number of rows (locale mode); None takes the rows of ``conditions``.
            produce_nans: whether missing values are placed at the learned shares.
            conditions: the rows' countries under the country column (country mode).

        Returns:
            A new frame of the group's columns: in country mode with the conditions' index and
            their country values as given, else with the index 0 to n-1.

        Raises:
            TypeError: when ``n`` is neither None nor exactly an int.
            AssertionError: in country mode without ``conditions``; in locale mode without
                either ``n`` or ``conditions``.
        """
        check_arg("n", n, int, optional=True)
        if self._conditional_generation:
            if conditions is None:
                raise AssertionError(_COUNTRY_MODE_NEEDS_CONDITIONS)
            df = self._sample_conditional(conditions)
        else:
            if n is None:
                if conditions is None:
                    raise AssertionError(_LOCALE_MODE_NEEDS_N)
                n = len(conditions)
            df = self._sample(n)
        if produce_nans:
            df = self.add_nans_for_row(df)
            df = self.add_nans_for_children(df)
        self._meta.revert_df_from_children(df)
        return df

    def _sample(self, n: int) -> pd.DataFrame:
        """``n`` rows in locale mode, each row from one generator of the locales."""
        check_arg("n", n, int)
        locales = self.locales
        if locales is None:
            raise AssertionError()
        provider = get_provider(locales, provider_type=Provider.COMPANY)
        generators = provider.factories
        indices = self._rng.choice(len(generators), n)
        rows = [generators[int(i)] for i in indices]
        params = self._meta.params

        data: Dict[str, List[Any]] = {}
        if "name" in params:
            data[params["name"]] = [basename(generator.company()) for generator in rows]
        if "suffix" in params:
            data[params["suffix"]] = [generator.company_suffix() for generator in rows]
        if "country" in params:
            data[params["country"]] = [generator.current_country() for generator in rows]
        if "full_name" in params:
            if "name" in params or "suffix" in params:
                built = pd.DataFrame(data, index=pd.RangeIndex(n))
                data[params["full_name"]] = self._build_conditional_full_name(built, provider)
            else:
                data[params["full_name"]] = [generator.company() for generator in rows]
        if not data:
            return pd.DataFrame()
        return pd.DataFrame(data, index=pd.RangeIndex(n))

    def _own_columns(self) -> List[str]:
        """The columns whose values the model generates (in country mode, all but the
        country column, whose values come from the conditions)."""
        keys = list(self._meta.column_keys)
        if self._conditional_generation:
            country = self._meta.params.get("country")
            keys = [key for key in keys if key != country]
        return keys

    def _sample_conditional(self, conditions: pd.DataFrame) -> pd.DataFrame:
        """The group's columns for the rows of ``conditions``, by each row's country.

        A row whose country the model knows gets newly generated names; any other row keeps
        what ``conditions`` holds in that column, or a missing value. The country column is
        returned as given; ``conditions`` is not changed.

        Raises:
            ValueError: when ``conditions`` has no country column.
            ModelNotFittedError: when the model knows no country.
        """
        params = self._meta.params
        country_column = params["country"]
        if country_column not in conditions.columns:
            raise ValueError("Country column not found in the conditions dataframe.")
        work = conditions.copy()
        countries = work[country_column]
        # Missing countries match no key (the map never holds a missing value).
        match_countries = countries.where(countries.notna(), "")
        if not self.country_provider_map:
            raise ModelNotFittedError()

        result = pd.DataFrame(index=conditions.index)
        for column in self._meta.column_keys:
            if column == country_column:
                result[column] = countries.array
            elif column in work.columns:
                result[column] = work[column].to_numpy(dtype=object)
            else:
                result[column] = pd.Series(pd.NA, index=conditions.index, dtype=object)

        for country, provider in self.country_provider_map.items():
            matched = np.asarray(match_countries == country, dtype=bool)
            k = int(matched.sum())
            if k == 0:
                continue
            if "name" in params:
                names = [basename(provider.company()) for _ in range(k)]
                result.loc[matched, params["name"]] = names
            if "suffix" in params:
                suffixes = [provider.company_suffix() for _ in range(k)]
                result.loc[matched, params["suffix"]] = suffixes
            if "full_name" in params:
                if "name" in params or "suffix" in params:
                    full_names = self._build_conditional_full_name(result.loc[matched], provider)
                else:
                    full_names = [provider.company() for _ in range(k)]
                result.loc[matched, params["full_name"]] = full_names
        return result

    # -- missing values -----------------------------------------------------------------------------

    def add_nans_for_row(self, df: pd.DataFrame) -> pd.DataFrame:
        """Make whole rows of the group missing at the group's missing share, led by its first
        column; in place. In country mode the country column is left as given.

        Returns:
            ``df`` itself.
        """
        keys = self._own_columns()
        if not keys:
            return df
        start = keys[0]
        df[start] = self.add_nans(df[start], self.nan_freq)
        missing = np.asarray(df[start].isna(), dtype=bool)
        for key in keys[1:]:
            df[key] = np.where(missing, pd.NA, df[key].to_numpy(dtype=object))
        return df

    def add_nans_for_children(self, df: pd.DataFrame) -> pd.DataFrame:
        """Make further cells of each column missing, in place, so that each column's missing
        share reaches its learned one: with the group's share r and the column's share c, the
        rows not yet missing are blanked at (c - r) / (1 - r). In country mode the country
        column is left as given.

        Returns:
            ``df`` itself.
        """
        own = set(self._own_columns())
        group_freq = self.nan_freq or 0.0
        for child in self._meta.children:
            if child.name not in own:
                continue
            if group_freq >= 1.0:
                continue
            rate = (child.nan_freq - group_freq) / (1.0 - group_freq)
            if not rate > 0:
                continue
            column = df[child.name]
            present = np.flatnonzero(np.asarray(column.notna(), dtype=bool))
            if len(present) == 0:
                continue
            blanked = self.add_nans(column.iloc[present], min(rate, 1.0))
            newly = present[np.asarray(blanked.isna(), dtype=bool)]
            values = column.to_numpy(dtype=object, copy=True)
            values[newly] = np.nan
            df[child.name] = values
        return df

    def _build_conditional_full_name(
        self, conditional_df: pd.DataFrame, provider: Faker
    ) -> List[str]:
        """Full names for the rows of ``conditional_df``: each row's name, one blank and its
        suffix; a part that the group has no column for is drawn from ``provider``."""
        params = self._meta.params
        n = len(conditional_df)
        if "name" in params and "suffix" in params:
            names: Sequence[Any] = conditional_df[params["name"]].tolist()
            suffixes: Sequence[Any] = conditional_df[params["suffix"]].tolist()
        elif "name" in params:
            suffixes = [provider.company_suffix() for _ in range(n)]
            names = conditional_df[params["name"]].tolist()
        else:
            names = [basename(provider.company()) for _ in range(n)]
            suffixes = conditional_df[params["suffix"]].tolist()
        return [
            (name if type(name) is str else str(name))
            + " "
            + (suffix if type(suffix) is str else str(suffix))
            for name, suffix in zip(names, suffixes, strict=True)
        ]

    # -- fitting ------------------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> "CompanyModel":
        """Extract the meta from ``df`` and, in country mode, prepare a generator for every
        country of its country column.

        Returns:
            The model itself.
        """
        if self._conditional_generation:
            self.country_provider_map = self.get_country_provider_map(df)
            self._countries = list(self.country_provider_map)
        self._meta.extract(df)
        if self.hidden_model_country is not None:
            self.hidden_model_country.fit(df)
        self._fitted = True
        return self

    def update_model(self, df: pd.DataFrame) -> "CompanyModel":
        """Learn from the further rows ``df``: the meta (with the metas of the group's columns)
        is brought up to date; in country mode generators are prepared for the countries not
        seen before, and the country histogram takes in the new rows.

        Returns:
            The model itself.

        Raises:
            AssertionError: in country mode, when ``df`` has no country column; nothing is
                changed then.
        """
        added: Dict[Any, Faker] = {}
        if self._conditional_generation:
            batch = df
            country_column = self._meta.params.get("country")
            if country_column in df.columns and self.country_provider_map:
                known = list(self.country_provider_map)
                batch = df.loc[~df[country_column].isin(known)]
            added = self.get_country_provider_map(batch)
        super().update_model(df)
        if added:
            self.country_provider_map = {**self.country_provider_map, **added}
            self._countries = list(self.country_provider_map)
        hidden = self.hidden_model_country
        if hidden is not None:
            if hidden._probabilities:
                # The country meta is a column meta of the group: it counts the rows already.
                _fold_counts(hidden, df)
            else:
                hidden.fit(df)
        return self

    @property
    def categories(self) -> Any:
        """The meta's categories."""
        return self._meta.categories

    @property
    def locales(self) -> Optional[List[str]]:
        """The meta's locales (validated for company data on every read); None in country mode;
        ["en_US"] when the meta names neither locales nor a country column.

        Raises:
            TypeError: "Expected list, got <type>" when the meta's locales are not a list.
            ValueError: when a locale has no company data.
        """
        locales = self._meta.locales
        if locales is not None:
            _validate_locales(locales, provider_type=Provider.COMPANY)
            return check_result(locales, list)  # type: ignore[no-any-return]
        if "country" in self._meta.params:
            return None
        return list(_DEFAULT_LOCALES)

    def get_country_provider_map(self, df: pd.DataFrame) -> Dict[Any, Faker]:
        """A new dictionary from each country of the frame's country column (in order of first
        appearance) to a generator for its locales. Missing values and values that name no
        country with a Faker locale get no entry (the latter are reported in a warning).

        Raises:
            AssertionError: when the meta has no country label or ``df`` no country column.
        """
        params = self._meta.params
        if "country" not in params:
            raise AssertionError(
                "'country' label not found in the metadata. Cannot generate conditional "
                "company names."
            )
        country_column = params["country"]
        if country_column not in df.columns:
            raise AssertionError(
                str(country_column) + " column not found in the dataframe. Cannot generate "
                "conditional company names."
            )
        countries = list(pd.unique(df[country_column]))
        return get_country_to_provder_map(countries, Provider.COMPANY)

    # -- dictionary form ----------------------------------------------------------------------------

    def get_weights(self) -> Dict[str, Any]:
        """{"countries": the countries seen by the latest fit (country mode), a new list}."""
        return {"countries": list(self._countries)}

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "CompanyModel":
        """A model rebuilt from its dictionary; in country mode its generators are rebuilt from
        the stored countries, so it samples without a new fit.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when ``d`` has no "meta".
        """
        model = super().from_dict(d)
        countries = d.get("countries")
        if model._conditional_generation and countries:
            model._countries = list(countries)
            model.country_provider_map = get_country_to_provder_map(
                model._countries, Provider.COMPANY
            )
        return model  # type: ignore[return-value]
