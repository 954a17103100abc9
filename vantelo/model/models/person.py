"""The person model: consistent people (gender, title, names, e-mail, user name, password and
phone numbers) generated row by row for a group of person columns.

Every generated row first gets a hidden gender key ("F", "M", "NB" or "A", the keys of
:class:`GenderModel`) and a country (or, without a country column, a locale). The gender and
title columns are drawn among the values that the data holds for the row's key; names come
from the Faker generator of the row's country; e-mails and user names are built from the row's
names; passwords and phone numbers are random.

The hidden models learn what the data says: a :class:`GenderModel` the share of each gender
key in the gender (or title) column, a :class:`CountryModel` the share of each country. The
model dictionary stores their probabilities and the countries, never Faker objects: the
generators are rebuilt from the countries when a model is read back, so a model read from a
file samples at once.

The hidden models live in :mod:`vantelo.model.models.gender` and
:mod:`vantelo.model.models.country`, the generators of names, e-mails, user names, passwords and
phone numbers in :mod:`vantelo.model.models.person_values`.
"""

from __future__ import annotations

import logging
import random
from dataclasses import asdict
from typing import Any, Dict, List, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.config import PersonLabels, PersonModelConfig, record_from_entries
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.person import Person
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models._missing import _is_missing
from vantelo.model.models.country import CountryModel
from vantelo.model.models.gender import GenderModel
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.person_values import PersonValueGenerators
from vantelo.util.locale.locale import (
    Provider,
    get_country_to_provder_map,
    get_supported_country_codes,
    get_supported_country_names,
    valid_locales,
)
from vantelo.util.person import collections_from_mapping
from vantelo.util.typecheck import check_arg, check_result

__all__ = [
    "PersonModel",
    "all_supported_country_names",
    "all_supported_country_codes",
    "all_supported_locales",
]

logger = logging.getLogger(__name__)

PersonModelType = TypeVar("PersonModelType", bound="PersonModel")


def _positional(sr: pd.Series) -> pd.Series:
    """``sr`` labelled 0 to n-1, so that it lines up with a new frame by position."""
    if isinstance(sr.index, pd.RangeIndex) and sr.index.start == 0 and sr.index.step == 1:
        return sr
    return sr.reset_index(drop=True)


# ------------------------------------------------------------------------------------------------
# Person model
# ------------------------------------------------------------------------------------------------

_DEFAULT_CONFIG = PersonModelConfig()


def _config_dict(config: PersonModelConfig) -> Dict[str, Any]:
    """The configuration's fields as a new plain dictionary, values copied deeply."""
    return asdict(config)


class PersonModel(PersonValueGenerators, DiscreteModel[Person, str]):
    """The model of a group of person columns.

    The gender and title columns keep the values of the data, drawn by the hidden gender
    model; every other column is generated row by row from the row's gender key and country.
    The names, e-mails, user names, passwords and phone numbers come from
    :class:`~vantelo.model.models.person_values.PersonValueGenerators`.

    Args:
        meta: the ``Person`` meta of the group.
        config: the model's settings; by default one record shared by all models.

    Raises:
        KeyError: when a label names a column the meta has no child for.
        TypeError: when the patterns of the applying gender case are not texts.
    """

    def __init__(self, meta: Person, config: PersonModelConfig = _DEFAULT_CONFIG) -> None:
        super().__init__(meta=meta)
        self.config = config
        self._country_to_provider_map: Dict[str, Any] = {}
        self.hidden_model_gender: Optional[Histogram[Any]] = None
        self.hidden_model_country: Optional[CountryModel] = None

        labels = self.labels
        if labels.gender:
            self.hidden_model_gender = GenderModel(
                meta=meta[labels.gender],
                regex_female=config.gender_female_regex,
                regex_male=config.gender_male_regex,
                regex_non_binary=config.gender_non_binary_regex,
            )
        elif labels.title:
            self.hidden_model_gender = GenderModel(
                meta=meta[labels.title],
                regex_female=config.title_female_regex,
                regex_male=config.title_male_regex,
                regex_non_binary=config.title_non_binary_regex,
            )
        else:
            nan_freq = getattr(meta, "_nan_freq", None)
            gender_meta = String(
                str(self.name) + "_gender",
                categories=config.genders,
                nan_freq=float(nan_freq) if nan_freq else 0.0,
            )
            uniform: Histogram[Any] = Histogram(meta=gender_meta)
            uniform._probabilities = {
                gender: 1.0 / len(config.genders) for gender in config.genders
            }
            self.hidden_model_gender = uniform

        if labels.country:
            self.hidden_model_country = CountryModel(meta[labels.country])
        else:
            self.hidden_model_country = None

        self.mobile_number_format = config.mobile_number_format
        self.home_number_format = config.home_number_format
        self.work_number_format = config.work_number_format
        self.dict_cache_size = config.dict_cache_size
        self.pwd_length = config.pwd_length

    # -- properties -------------------------------------------------------------------------------

    @property
    def categories(self) -> List[str]:
        """A new list of the meta's categories.

        Raises:
            ModelNotFittedError: when the meta holds none.
        """
        categories = getattr(self._meta, "_categories", None)
        if categories is None:
            raise ModelNotFittedError()
        return list(categories)

    @property
    def default_locale(self) -> str:
        """The locale of rows that have no country of their own: "en_GB"."""
        return "en_GB"

    @property
    def locales(self) -> List[str]:
        """A new list of the meta's locales; the default locale alone when it has none."""
        locales = self._meta.locales
        if locales is None:
            return [self.default_locale]
        return list(locales)

    @property
    def country_to_provider_map(self) -> Dict[str, Any]:
        """Country or locale -> Faker generator (the stored dictionary itself).

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            TypeError: "Expected dict, got <type>" when something else is stored.
        """
        stored = check_result(self._country_to_provider_map, dict, optional=True)
        if not stored:
            raise ModelNotFittedError("Country model not fitted.")
        return stored  # type: ignore[no-any-return]

    @country_to_provider_map.setter
    def country_to_provider_map(self, value: Dict[str, Any]) -> None:
        check_arg("value", value, dict)
        self._country_to_provider_map = value

    @property
    def labels(self) -> PersonLabels:
        """The meta's labels."""
        return self._meta.labels

    @property
    def params(self) -> Optional[Dict[str, str]]:
        """The meta's labelled columns: label field -> column name.

        Raises:
            TypeError: "Expected dict, got <type>" when the meta holds something else.
        """
        return check_result(self._meta.params, dict, optional=True)  # type: ignore[no-any-return]

    # -- learning ---------------------------------------------------------------------------------

    def fit(self: PersonModelType, df: pd.DataFrame) -> PersonModelType:
        """Fit the hidden gender model (when it is a :class:`GenderModel`) and the hidden
        country model, and take over the country model's generators.

        Returns:
            The model itself.
        """
        super().fit(df=df)
        with self._meta.unfold(df=df):
            if isinstance(self.hidden_model_gender, GenderModel):
                self.hidden_model_gender.fit(df)
            if isinstance(self.hidden_model_country, CountryModel):
                self.hidden_model_country.fit(df)
                self.country_to_provider_map = self.hidden_model_country.country_to_provider_map
        return self

    def update_model(self: PersonModelType, df: pd.DataFrame) -> PersonModelType:
        """Learn from the further rows ``df``: the person meta (with the metas of its columns)
        is brought up to date once, then the hidden models fold in the new rows.

        Returns:
            The model itself.
        """
        super().update_model(df)
        with self._meta.unfold(df=df):
            gender = self.hidden_model_gender
            if isinstance(gender, GenderModel):
                if gender._probabilities:
                    gender._fold_in(df)
                else:
                    gender.fit(df)
            country = self.hidden_model_country
            if isinstance(country, CountryModel):
                if country._probabilities:
                    country._fold_in(df)
                else:
                    country.fit(df)
                self.country_to_provider_map = country.country_to_provider_map
        return self

    # -- sampling ---------------------------------------------------------------------------------

    def sample(  # type: ignore[override]
        self,
        n: Optional[int] = None,
        produce_nans: bool = True,
        conditions: Optional[pd.DataFrame] = None,
    ) -> pd.DataFrame:
        """Generate people: one row per person, one column per labelled column.

        Each row's gender key comes from the gender column of ``conditions`` when it has one,
        else from the hidden gender model; its country from the country column of
        ``conditions`` when it has one, else from the hidden country model; without a country
        label each row gets one of the model's locales.

        Args:
            n: the number of rows; ignored when ``conditions`` is given.
            produce_nans: whether the hidden models produce missing genders and countries, and
                rows without a gender are blanked.
            conditions: a frame of given gender and/or country values, one row per person.

        Raises:
            TypeError: when ``n`` is neither None nor exactly an int.
            ValueError: "One of 'n' or 'conditions' must be given."; "Got country label but no
                country conditions or country model."
            ModelNotFittedError: when a hidden model or the country generators are needed but
                not fitted.
        """
        check_arg("n", n, int, optional=True)
        if n is None and conditions is None:
            raise ValueError("One of 'n' or 'conditions' must be given.")
        num_rows = len(conditions) if conditions is not None else n
        labels = self.labels
        config = self.config

        if conditions is not None and labels.gender and labels.gender in conditions.columns:
            given = conditions[labels.gender]
            missing = given.isna().to_numpy()
            keys = self.map_to_gender_keys(
                given.astype(str),
                mapping={
                    GenderModel.key_male: config.gender_male_regex,
                    GenderModel.key_female: config.gender_female_regex,
                    GenderModel.key_non_binary: config.gender_non_binary_regex,
                },
            )
            gender_conditions = _positional(keys).mask(missing, pd.NA)
        elif self.hidden_model_gender is not None:
            hidden = self.hidden_model_gender
            gender_conditions = hidden.sample(num_rows, produce_nans=produce_nans)[hidden.name]
        else:
            drawn = self._rng.choice([GenderModel.key_male, GenderModel.key_female], num_rows)
            gender_conditions = pd.Series([str(key) for key in drawn], dtype=object)

        country_conditions: Optional[pd.Series]
        if labels.country:
            if conditions is not None and labels.country in conditions.columns:
                country_conditions = conditions[labels.country]
            elif self.hidden_model_country is not None:
                country_conditions = self.hidden_model_country.sample(
                    num_rows, produce_nans=produce_nans
                )[labels.country]
            else:
                country_conditions = None
        else:
            locales = self.locales
            self.country_to_provider_map = get_country_to_provder_map(locales, Provider.PERSON)
            drawn = self._rng.choice(locales, num_rows) if num_rows > 0 else []
            country_conditions = pd.Series([str(locale) for locale in drawn], dtype=object)

        df = self._sample_conditional(
            num_rows=num_rows,
            gender_conditions=gender_conditions,
            country_conditions=country_conditions,
            produce_nans=produce_nans,
        )
        self._meta.revert_df_from_children(df)
        return df

    def _provider_keys(self, country_conditions: Optional[pd.Series], num_rows: int) -> pd.Series:
        """The key of the generator for each row: the row's country when the generators' map
        holds it, else the default locale (a missing country, or one without generator).

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
        """
        provider_map = self.country_to_provider_map
        if country_conditions is None:
            values: List[Any] = [None] * num_rows
        else:
            values = country_conditions.tolist()
        keys: List[str] = []
        fallback: List[Any] = []
        for value in values:
            if isinstance(value, str) and value in provider_map:
                keys.append(str(value))
            else:
                keys.append(self.default_locale)
                fallback.append(value)
        if fallback:
            unknown = sorted({repr(v) for v in fallback if not _is_missing(v)})
            if unknown:
                logger.debug(
                    "Countries without a generator (%s) get names of %s",
                    ", ".join(unknown),
                    self.default_locale,
                )
            if self.default_locale not in provider_map:
                # A new dictionary: the country model's own map stays as it is.
                extended = dict(provider_map)
                extended.update(get_country_to_provder_map([self.default_locale], Provider.PERSON))
                self.country_to_provider_map = extended
        return pd.Series(keys, dtype=object)

    def _sample_conditional(
        self,
        num_rows: int,
        gender_conditions: pd.Series,
        country_conditions: Optional[pd.Series],
        produce_nans: bool = True,
    ) -> pd.DataFrame:
        """Build the person columns of ``num_rows`` rows from the rows' gender keys and
        countries (both taken by position).

        Raises:
            TypeError: when ``num_rows`` is not exactly an int.
            ValueError: "Got country label but no country conditions or country model."
        """
        check_arg("num_rows", num_rows, int)
        labels = self.labels
        config = self.config
        gender_conditions = _positional(gender_conditions)
        if country_conditions is not None:
            country_conditions = _positional(country_conditions)
        df = pd.DataFrame(index=pd.RangeIndex(num_rows))

        if labels.gender is not None:
            mapping = {
                GenderModel.key_female: config.gender_female_regex,
                GenderModel.key_male: config.gender_male_regex,
                GenderModel.key_non_binary: config.gender_non_binary_regex,
            }
            collections = collections_from_mapping(
                seq=self._meta[labels.gender].categories,
                mapping=mapping,
                ambiguous_key=GenderModel.key_ambiguous,
            )
            df[labels.gender] = self.generate_values_from_collections(
                conditions=gender_conditions, collections=collections
            )

        if labels.title is not None:
            mapping = {
                GenderModel.key_female: config.title_female_regex,
                GenderModel.key_male: config.title_male_regex,
                GenderModel.key_non_binary: config.title_non_binary_regex,
            }
            collections = collections_from_mapping(
                seq=self._meta[labels.title].categories,
                mapping=mapping,
                ambiguous_key=GenderModel.key_ambiguous,
            )
            titles = self.generate_values_from_collections(
                conditions=gender_conditions, collections=collections
            )
            df[labels.title] = self._resolve_titles(
                titles, gender_conditions, collections, list(mapping.keys())
            )

        if labels.country is not None:
            if country_conditions is None:
                raise ValueError("Got country label but no country conditions or country model.")
            df[labels.country] = country_conditions

        provider_keys = self._provider_keys(country_conditions, num_rows)
        firstnames = self.generate_first_names(
            gender_conditions=gender_conditions, country_conditions=provider_keys
        )
        lastnames = self.generate_last_names(
            firstnames=firstnames, country_conditions=provider_keys
        )

        if labels.firstname is not None:
            df[labels.firstname] = firstnames
        if labels.lastname is not None:
            df[labels.lastname] = lastnames
        if labels.fullname is not None:
            df[labels.fullname] = firstnames.astype("string").str.cat(lastnames, sep=" ")
        if labels.email is not None:
            df[labels.email] = self.generate_emails(
                firstnames=firstnames, lastnames=lastnames, country_condtions=provider_keys
            )
        if labels.username is not None:
            df[labels.username] = self.generate_usernames(
                firstnames=firstnames, lastnames=lastnames
            )
        if labels.password is not None:
            df[labels.password] = self.generate_passwords(firstnames=firstnames)
        isna = firstnames.isna()
        if labels.mobile_number is not None:
            df[labels.mobile_number] = self.generate_phone_numbers(
                isna=isna, number_format=self.mobile_number_format
            )
        if labels.home_number is not None:
            df[labels.home_number] = self.generate_phone_numbers(
                isna=isna, number_format=self.home_number_format
            )
        if labels.work_number is not None:
            df[labels.work_number] = self.generate_phone_numbers(
                isna=isna, number_format=self.work_number_format
            )

        if produce_nans:
            columns = list(self._meta.params.values())
            blank = gender_conditions.isna().to_numpy()
            if blank.any():
                for column in columns:
                    df[column] = df[column].mask(blank, pd.NA)
        return df

    @staticmethod
    def _resolve_titles(
        titles: pd.Series,
        gender_conditions: pd.Series,
        collections: Dict[str, List[Any]],
        keys: List[str],
    ) -> pd.Series:
        """The titles as texts, missing ones kept missing. A row whose gender key is ambiguous
        while no title is ambiguous gets the title of a gender drawn with equal chances among
        the genders that have titles (the interpreter's random generator)."""
        resolved = titles.astype(object).copy()
        if len(collections.get(GenderModel.key_ambiguous, [])) == 0:
            candidates = [key for key in keys if len(collections.get(key, [])) > 0]
            if candidates:
                ambiguous = (gender_conditions.astype(str) == GenderModel.key_ambiguous).to_numpy()
                for position in np.flatnonzero(ambiguous):
                    key = random.choice(candidates)
                    resolved.iloc[position] = PersonModel.generate_from_collections(
                        key, collections=collections
                    )
        return resolved.map(lambda v: pd.NA if _is_missing(v) else str(v))

    # -- gender and title values -----------------------------------------------------------------

    def map_to_gender_keys(self, conditions: pd.Series, mapping: Dict[str, str]) -> pd.Series:
        """The gender key of each value of ``conditions``, by the patterns of ``mapping``.

        Values are grouped as :func:`~vantelo.util.person.collections_from_mapping` groups
        them (a value that several patterns match, or none, is "A"); of two groups holding a
        value, the first decides.

        Returns:
            A new series with the index of ``conditions``, one key per value; missing where the
            value is missing or lies in no group.

        Raises:
            TypeError: when ``mapping`` is not exactly a dict.
        """
        check_arg("mapping", mapping, dict)
        values = conditions.tolist()
        collections = collections_from_mapping(values, mapping, GenderModel.key_ambiguous)
        lookup: Dict[Any, str] = {}
        for key, members in collections.items():
            for member in members:
                lookup.setdefault(member, key)
        keys: List[Any] = []
        for value in values:
            if _is_missing(value):
                keys.append(pd.NA)
                continue
            try:
                keys.append(lookup.get(value, pd.NA))
            except TypeError:
                keys.append(pd.NA)
        return pd.Series(keys, index=conditions.index, dtype=object)

    def generate_values_from_collections(
        self, conditions: pd.Series, collections: Dict[str, List[Any]]
    ) -> pd.Series:
        """For each gender key of ``conditions`` (taken as text), a value drawn uniformly from
        its collection (numpy's global random state); missing where the key has no values.

        Returns:
            A new series with the index of ``conditions``.

        Raises:
            TypeError: when ``collections`` is not exactly a dict.
        """
        check_arg("collections", collections, dict)
        texts = conditions.astype(str)
        values = [self.generate_from_collections(key, collections=collections) for key in texts]
        return pd.Series(values, index=conditions.index, dtype=object)

    @staticmethod
    def generate_from_collections(key: Any, collections: Dict[str, List[Any]]) -> Any:
        """A value drawn uniformly from the collection of ``key`` (as text), with numpy's
        global random state; pandas' NA when the key has none.

        Raises:
            TypeError: when ``collections`` is not exactly a dict.
        """
        check_arg("collections", collections, dict)
        text = key if isinstance(key, str) else str(key)
        values = collections.get(text, [])
        if len(values) == 0:
            return pd.NA
        return values[int(np.random.choice(len(values)))]

    # -- dictionary form ------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The model's dictionary: the base entries ("class_name", "meta"), "config" (the
        configuration's fields), "hidden_model_gender" and, with a country column,
        "hidden_model_country". No generator is stored.

        Raises:
            TypeError: "Expected dict, got <type>" when the base gives something else.
        """
        d = check_result(super().to_dict(), dict, optional=True)
        if d is None:
            d = {}
        d.update({"config": _config_dict(self.config)})
        if self.hidden_model_gender is not None:
            d.update({"hidden_model_gender": self.hidden_model_gender.to_dict()})
        if self.hidden_model_country is not None:
            d.update({"hidden_model_country": self.hidden_model_country.to_dict()})
        return d  # type: ignore[no-any-return]

    @classmethod
    def from_dict(cls: Type[PersonModelType], d: Dict[str, Any]) -> PersonModelType:
        """Rebuild a model of this class from its dictionary. The hidden models come back as
        the kinds the labels give, with their stored probabilities, and the country generators
        are rebuilt from the stored countries, so the model samples without being refitted.

        Raises:
            TypeError: when ``d`` is not exactly a dict; "argument after ** must be a mapping,
                not NoneType" when "config" is None; for unknown configuration fields.
            KeyError: when "meta" is absent.
        """
        check_arg("d", d, dict)
        meta = Person.from_dict(d["meta"])
        config_entries = d.get("config", {})
        if config_entries is not None and type(config_entries) is not dict:
            config_entries = dict(config_entries)
        config = record_from_entries(PersonModelConfig, config_entries)
        model = cls(meta=meta, config=config)

        if "hidden_model_gender" in d:
            if isinstance(model.hidden_model_gender, GenderModel):
                model.hidden_model_gender = GenderModel.from_dict(d["hidden_model_gender"])
            else:
                model.hidden_model_gender = Histogram.from_dict(d["hidden_model_gender"])
        if "hidden_model_country" in d:
            model.hidden_model_country = CountryModel.from_dict(d["hidden_model_country"])
            provider_map = getattr(model.hidden_model_country, "country_to_provider_map", None)
            if provider_map:
                model.country_to_provider_map = provider_map
        return model


# ------------------------------------------------------------------------------------------------
# Supported countries and locales
# ------------------------------------------------------------------------------------------------


def all_supported_country_names() -> Dict[str, List[str]]:
    """Country name -> the locales in which people of that country can be generated.

    Raises:
        TypeError: "Expected dict, got <type>" when the locale utility gives something else.
    """
    return check_result(get_supported_country_names(Provider.PERSON), dict, optional=True)  # type: ignore[no-any-return]


def all_supported_country_codes() -> Dict[str, List[str]]:
    """Country code -> the locales in which people of that country can be generated.

    Raises:
        TypeError: "Expected dict, got <type>" when the locale utility gives something else.
    """
    return check_result(get_supported_country_codes(Provider.PERSON), dict, optional=True)  # type: ignore[no-any-return]


def all_supported_locales() -> List[str]:
    """The locales in which people can be generated.

    Raises:
        TypeError: "Expected list, got <type>" when the locale utility gives something else.
    """
    return check_result(valid_locales(Provider.PERSON), list, optional=True)  # type: ignore[no-any-return]
