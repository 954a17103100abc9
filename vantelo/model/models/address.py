"""The address model: the parts of an address (flat, house, street, ... postcode, country)
generated together, row by row, by Faker in the row's locale or country."""

import logging
from dataclasses import asdict
from typing import Any, Callable, Dict, List, Optional

import numpy as np
import pandas as pd
from faker import Faker
from faker.generator import Generator

from vantelo.config import AddressModelConfig, PostcodeModelConfig
from vantelo.metadata.base.meta import Meta
from vantelo.metadata.value.address import Address
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models._counts import _fold_counts
from vantelo.model.models.postcode import PostcodeModel
from vantelo.util.locale.locale import Provider, get_country_to_provder_map, get_provider
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["AddressModel"]

logger = logging.getLogger(__name__)

_DEFAULT_CONFIG = AddressModelConfig()

# Faker operations that make each part, tried in order; the first one the row's generator
# offers is used.
_PART_OPERATIONS: Dict[str, List[str]] = {
    "flat": ["secondary_address"],
    "house_number": ["building_number"],
    "street": ["street_name"],
    "district": ["district", "neighborhood", "city"],
    "city": ["city"],
    "county": ["county", "administrative_unit", "state", "region", "province", "city"],
    "postcode": ["postcode"],
}
_HOUSE_NAME_ENDINGS = ("House", "Lodge", "Cottage", "Court", "Villa")


def _is_missing(value: Any) -> bool:
    if value is None:
        return True
    if isinstance(value, str):
        return False
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _operation(generator: Generator, part: str) -> Optional[Callable[[], str]]:
    """The generator's operation for an address part, or None when it offers none."""
    for name in _PART_OPERATIONS.get(part, []):
        operation = getattr(generator, name, None)
        if operation is not None:
            return operation  # type: ignore[no-any-return]
    return None


class AddressModel(DiscreteModel[Address, str]):
    """The model of an address column (see :class:`Address`), generating all parts of a row
    from one Faker generator: of one of the meta's locales, of the row's country when the
    address has a country part, or of ``config.address_locale`` otherwise.

    Countries come from the ``conditions`` of :meth:`sample` when these hold the country
    column, else they are drawn by their learned shares. With ``config.learn_postcodes`` the
    postcodes are learned by :attr:`postcode_model` and, when the ``conditions`` hold the
    postcode column, taken from there and fuzzed; otherwise they are generated. Missing values
    are placed at the learned shares: whole addresses first, then single parts.

    Samples are in child form (one column per part); the table model joins them into the
    address column where the table holds one.

    Args:
        meta: the ``Address`` meta.
        config: the model's settings.
    """

    def __init__(self, meta: Address, config: AddressModelConfig = _DEFAULT_CONFIG) -> None:
        super().__init__(meta=meta)
        self.config = config
        self._countries: List[Any] = []
        self._country_probabilities: Dict[Any, float] = {}
        self._country_to_provider_map: Dict[Any, Faker] = {}
        self._nan_freqs: Dict[str, float] = {}
        self._row_nan_freq = 0.0
        self.postcode_model: Optional[PostcodeModel] = None
        params = meta.params
        if config.learn_postcodes and "postcode" in params:
            postcode_column = params["postcode"]
            country_column = params.get("country")
            self.postcode_model = PostcodeModel(
                meta=meta[postcode_column],  # type: ignore[arg-type]
                postcode_label=postcode_column,
                country_label=country_column,
                locale=None if country_column else self.locales[0],  # type: ignore[index]
                config=PostcodeModelConfig(postcode_level=config.postcode_level),
            )

    # -- what the model describes ---------------------------------------------------------------

    @property
    def params(self) -> Dict[str, str]:
        """The meta's part -> column mapping."""
        return check_result(self._meta.params, dict)  # type: ignore[no-any-return]

    @property
    def locales(self) -> Optional[List[str]]:
        """The locales of the addresses: the meta's, else None with a country part, else
        ``config.address_locale`` alone."""
        if self._meta.locales is not None:
            return list(self._meta.locales)
        if "country" in self.params:
            return None
        return [self.config.address_locale]

    @property
    def country_to_provider_map(self) -> Dict[Any, Faker]:
        """Country -> Faker generator for the countries learned (the stored dictionary)."""
        return self._country_to_provider_map

    # -- fitting ----------------------------------------------------------------------------------

    def _parts_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` with the part columns: ``df`` itself, or a converted shallow copy when it
        holds the joined address column instead."""
        columns = list(self.params.values())
        if all(column in df.columns for column in columns):
            return df
        if self.name in df.columns:
            parts = df.copy(deep=False)
            self._meta.convert_df_for_children(parts)
            return parts
        missing = [column for column in columns if column not in df.columns]
        raise KeyError(missing[0])

    def fit(self, df: pd.DataFrame) -> "AddressModel":
        """Learn the missing shares, the countries (with a country part) and the postcodes
        (with a postcode model) from ``df`` (in child form, or holding the address column).

        Returns:
            The model itself.

        Raises:
            KeyError: when ``df`` holds neither the part columns nor the address column.
        """
        parts = self._parts_frame(df)
        super().fit(parts)
        columns = list(self.params.values())
        num_rows = len(parts)
        if num_rows > 0:
            missing = parts[columns].isna()
            self._nan_freqs = {column: float(missing[column].mean()) for column in columns}
            self._row_nan_freq = float(missing.all(axis=1).mean())
        else:
            self._nan_freqs = {column: 0.0 for column in columns}
            self._row_nan_freq = 0.0
        country_column = self.params.get("country")
        if country_column is not None:
            countries = parts[country_column]
            counts = countries[countries.notna()].value_counts(sort=False)
            total = float(counts.sum())
            self._country_probabilities = {
                country: float(count) / total for country, count in counts.items()
            }
            self._countries = list(self._country_probabilities)
            self._country_to_provider_map = get_country_to_provder_map(
                self._countries, Provider.ADDRESS
            )
        if self.postcode_model is not None:
            if country_column is not None:
                self.postcode_model.country_to_provider_map = self._country_to_provider_map
            self.postcode_model.fit(parts)
        return self

    def _address_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        """A frame holding the address column: ``df`` itself, or a new frame of the part columns
        joined into it (``df`` is not changed).

        Raises:
            KeyError: when ``df`` holds neither the address column nor every part column.
        """
        if self.name in df.columns:
            return df
        columns = list(self._meta.keys())
        missing = [column for column in columns if column not in df.columns]
        if missing:
            raise KeyError(missing[0])
        joined = pd.DataFrame({column: df[column] for column in columns}, index=df.index)
        self._meta.revert_df_from_children(joined)
        return joined

    def update_model(self, df: pd.DataFrame) -> "AddressModel":
        """Learn from the further rows ``df`` (in child form, or holding the address column).

        The address meta (with its part metas) is brought up to date once; then the missing
        shares, the countries' shares (with generators for countries not seen before) and the
        postcode model's probabilities take in the new rows, old and new weighted by their row
        counts. A model that has learned nothing yet is fitted on ``df`` instead.

        Returns:
            The model itself.

        Raises:
            KeyError: when ``df`` holds neither the part columns nor the address column;
                nothing is changed then.
        """
        parts = self._parts_frame(df)
        table = self._address_frame(df)
        previous_rows = self.num_rows if self._fitted and self._nan_freqs else None
        self._meta.update_meta(table)
        if not previous_rows:
            return self.fit(parts)
        self._fitted = True
        columns = list(self.params.values())
        n_new = len(parts)
        total = previous_rows + n_new
        if n_new == 0:
            return self
        missing = parts[columns].isna()
        old_nan_freqs = dict(self._nan_freqs)
        self._nan_freqs = {
            column: (old_nan_freqs.get(column, 0.0) * previous_rows + float(missing[column].sum()))
            / total
            for column in columns
        }
        self._row_nan_freq = (
            self._row_nan_freq * previous_rows + float(missing.all(axis=1).sum())
        ) / total

        country_column = self.params.get("country")
        if country_column is not None:
            countries = parts[country_column]
            counts = countries[countries.notna()].value_counts(sort=False)
            old_present = previous_rows * (1.0 - old_nan_freqs.get(country_column, 0.0))
            weights = {
                country: share * old_present
                for country, share in self._country_probabilities.items()
            }
            for country, count in counts.items():
                weights[country] = weights.get(country, 0.0) + float(count)
            weight_sum = float(sum(weights.values()))
            if weight_sum > 0:
                self._country_probabilities = {
                    country: weight / weight_sum for country, weight in weights.items()
                }
            new_countries = [c for c in self._country_probabilities if c not in self._countries]
            self._countries = list(self._country_probabilities)
            if new_countries:
                provider_map = dict(self._country_to_provider_map)
                provider_map.update(get_country_to_provder_map(new_countries, Provider.ADDRESS))
                self._country_to_provider_map = provider_map
        postcode_model = self.postcode_model
        if postcode_model is not None:
            if country_column is not None:
                postcode_model.country_to_provider_map = self._country_to_provider_map
            if postcode_model._probabilities:
                # The postcode meta is a part meta of the address: it counts the rows already.
                _fold_counts(postcode_model, parts)
                postcode_model._fitted = True
            else:
                postcode_model.fit(parts)
        return self

    # -- sampling -------------------------------------------------------------------------------

    def _row_countries(self, n: int, conditions: Optional[pd.DataFrame]) -> Optional[np.ndarray]:
        """Each row's country (as given in ``conditions``, else drawn), or None without a
        country part."""
        country_column = self.params.get("country")
        if country_column is None:
            return None
        if conditions is not None and country_column in conditions.columns:
            return conditions[country_column].to_numpy(dtype=object)
        if not self._country_probabilities:
            raise ModelNotFittedError()
        keys = np.empty(len(self._country_probabilities), dtype=object)
        keys[:] = list(self._country_probabilities)
        weights = np.asarray(list(self._country_probabilities.values()), dtype=np.float64)
        return keys[np.random.choice(len(keys), size=n, p=weights / weights.sum())]

    def _row_generators(self, n: int, countries: Optional[np.ndarray]) -> List[Generator]:
        """One Faker generator per row: of the row's country, or of the model's locales."""
        if countries is None:
            provider = get_provider(self.locales, provider_type=Provider.ADDRESS)  # type: ignore[arg-type]
            generators = provider.factories
            return [generators[int(i)] for i in self._rng.choice(len(generators), n)]
        fallback = get_provider(self.config.address_locale, provider_type=Provider.ADDRESS)
        rows = []
        for country in countries:
            provider = None if _is_missing(country) else self._country_to_provider_map.get(country)
            generators = (provider or fallback).factories
            rows.append(generators[int(self._rng.integers(len(generators)))])
        return rows

    def _generate_part(self, part: str, generators: List[Generator]) -> List[Any]:
        values: List[Any] = []
        for generator in generators:
            if part == "house_name":
                ending = _HOUSE_NAME_ENDINGS[int(self._rng.integers(len(_HOUSE_NAME_ENDINGS)))]
                values.append(generator.last_name() + " " + ending)
                continue
            operation = _operation(generator, part)
            if operation is None:  # a flat without a localised form: its number
                values.append(str(generator.random_int(1, 99)))
            else:
                values.append(operation())
        return values

    def _postcodes(
        self, n: int, conditions: Optional[pd.DataFrame], countries: Optional[np.ndarray]
    ) -> Optional[np.ndarray]:
        """The postcodes of the postcode model (fuzzed), or None when they are generated."""
        model = self.postcode_model
        if model is None:
            return None
        column = model.postcode_label
        if conditions is not None and column in conditions.columns:
            given = pd.DataFrame({column: conditions[column].to_numpy(dtype=object)})
            if countries is not None:
                given[model.country_label] = countries
            return model.sample(conditions=given)[column].to_numpy(dtype=object)
        if countries is None and model.fitted:
            return model.sample(n, produce_nans=False)[column].to_numpy(dtype=object)
        return None

    def sample(
        self,
        n: Optional[int] = None,
        produce_nans: bool = True,
        conditions: Optional[pd.DataFrame] = None,
    ) -> pd.DataFrame:
        """Generate ``n`` addresses, one column per part.

        Args:
            n: the number of rows; None takes the rows of ``conditions``.
            produce_nans: whether missing values are placed at the learned shares.
            conditions: rows whose country (and, with a postcode model, postcode) columns the
                addresses follow; their values are returned as given.

        Returns:
            A new frame with the index 0 to n-1 and the part columns in the meta's order.

        Raises:
            TypeError: when ``n`` is neither None nor exactly an int.
            ValueError: when neither ``n`` nor ``conditions`` is given.
            ModelNotFittedError: with a country part, when countries must be drawn before the
                model was fitted.
        """
        check_arg("n", n, int, optional=True)
        if n is None:
            if conditions is None:
                raise ValueError("One of 'n' or 'conditions' must not be None.")
            n = len(conditions)
        params = self.params
        countries = self._row_countries(n, conditions)
        generators = self._row_generators(n, countries)
        postcodes = self._postcodes(n, conditions, countries)

        data: Dict[str, Any] = {}
        given: List[str] = []
        for part, column in params.items():
            if part == "country" and countries is not None:
                data[column] = countries
                if conditions is not None and column in conditions.columns:
                    given.append(column)
            elif part == "postcode" and postcodes is not None:
                data[column] = postcodes
                if conditions is not None and column in conditions.columns:
                    given.append(column)
            else:
                values = np.empty(n, dtype=object)
                values[:] = self._generate_part(part, generators)
                data[column] = values
        df = pd.DataFrame(data, index=pd.RangeIndex(n))
        df = df[[name for name in self._meta.keys() if name in df.columns]]
        if produce_nans:
            self._add_nans(
                df, [column for column in df.columns if column not in given], given=given
            )
        return df

    def _add_nans(
        self, df: pd.DataFrame, columns: List[str], given: Optional[List[str]] = None
    ) -> None:
        """Blank whole rows at the learned share of addresses without any part, then further
        cells of each column so that its share reaches the column's learned one.

        When some parts are ``given`` (taken from the conditions), a whole address is missing
        only where those parts are missing too: its rows are drawn among those, each with the
        learned chance that an address whose given parts are missing is missing as a whole.
        Where the given parts were only ever missing with the whole address, every such row is
        blanked: a generated address never shows a missing postcode that the table never had."""
        if not columns or len(df) == 0:
            return
        r = self._row_nan_freq
        if r > 0:
            if given:
                candidates = np.asarray(df[given].isna().all(axis=1), dtype=bool)
                # The learned share of addresses whose given parts are all missing is at most
                # the smallest of their missing shares.
                learned = min(self._nan_freqs.get(column, r) for column in given)
                p = min(r / learned, 1.0) if learned > 0 else 0.0
                rows = candidates & np.random.binomial(1, p, size=len(df)).astype(bool)
            else:
                rows = np.random.binomial(1, r, size=len(df)).astype(bool)
            # Every part of a missing address is None (a given part is missing there already).
            for column in list(columns) + list(given or []):
                values = df[column].to_numpy(dtype=object, copy=True)
                values[rows] = None
                df[column] = values
        if r >= 1.0:
            return
        for column in columns:
            rate = (self._nan_freqs.get(column, 0.0) - r) / (1.0 - r)
            if not rate > 0:
                continue
            values = df[column].to_numpy(dtype=object, copy=True)
            present = np.flatnonzero(~pd.isna(values))
            blank = np.random.binomial(1, min(rate, 1.0), size=len(present)).astype(bool)
            values[present[blank]] = None
            df[column] = values

    # -- dictionary form --------------------------------------------------------------------------

    def get_weights(self) -> Dict[str, Any]:
        """What the model learned: missing shares, countries and their shares, and the postcode
        model's probabilities (never Faker objects)."""
        return {
            "nan_freqs": dict(self._nan_freqs),
            "row_nan_freq": self._row_nan_freq,
            "country_probabilities": dict(self._country_probabilities),
            "postcode_probabilities": (
                self.postcode_model._probabilities if self.postcode_model is not None else None
            ),
        }

    def to_dict(self) -> Dict[str, Any]:
        """The model base's dictionary, with the configuration as a plain dictionary."""
        d = super().to_dict()
        d["config"] = asdict(self.config)
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "AddressModel":
        """A model rebuilt from :meth:`to_dict`'s dictionary; its generators are rebuilt from
        the stored countries, so it samples without a new fit.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is missing.
        """
        check_arg("d", d, dict)
        meta_dict = d["meta"]
        meta = Meta.from_name_and_dict(meta_dict["class_name"], meta_dict)
        config = AddressModelConfig(**(d.get("config") or {}))
        model = cls(meta=meta, config=config)  # type: ignore[arg-type]
        model._nan_freqs = dict(d.get("nan_freqs") or {})
        model._row_nan_freq = float(d.get("row_nan_freq") or 0.0)
        model._country_probabilities = dict(d.get("country_probabilities") or {})
        model._countries = list(model._country_probabilities)
        if model._countries:
            model._country_to_provider_map = get_country_to_provder_map(
                model._countries, Provider.ADDRESS
            )
        if model.postcode_model is not None:
            model.postcode_model._probabilities = d.get("postcode_probabilities") or {}
            if model.params.get("country") is not None:
                model.postcode_model.country_to_provider_map = model._country_to_provider_map
        model._fitted = bool(d.get("nan_freqs"))
        return model
