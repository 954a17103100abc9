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
"""

from __future__ import annotations

import logging
import random
import re
import string
import unicodedata
from dataclasses import asdict
from typing import Any, Dict, List, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.config import PersonLabels, PersonModelConfig, record_from_entries
from vantelo.metadata.base import Nominal
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.person import Person
from vantelo.model.base import DiscreteModel, Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.histogram import Histogram
from vantelo.util.locale.locale import (
    Provider,
    get_country_to_provder_map,
    get_supported_country_codes,
    get_supported_country_names,
    valid_locales,
)
from vantelo.util.person import collections_from_mapping
from vantelo.util.typecheck import check_arg, check_arity, check_result, result_type_error

__all__ = [
    "GenderModel",
    "CountryModel",
    "PersonModel",
    "all_supported_country_names",
    "all_supported_country_codes",
    "all_supported_locales",
]

logger = logging.getLogger(__name__)

GenderModelType = TypeVar("GenderModelType", bound="GenderModel")
CountryModelType = TypeVar("CountryModelType", bound="CountryModel")
PersonModelType = TypeVar("PersonModelType", bound="PersonModel")

# Separators between the first and the last name of a user name.
_USERNAME_SEPARATORS = ["", ".", "-", "_"]
# How many times user names that collide get a further random number before the remaining
# collisions are settled by counting.
_MAX_DEDUPLICATION_PASSES = 20
# The characters of a password.
_PASSWORD_ALPHABET = string.ascii_letters + string.digits

# Letters without a compatibility decomposition that have a common ASCII spelling.
_ASCII_SPELLINGS = str.maketrans(
    {
        "ß": "ss",
        "ẞ": "SS",
        "æ": "ae",
        "Æ": "AE",
        "œ": "oe",
        "Œ": "OE",
        "ø": "o",
        "Ø": "O",
        "đ": "d",
        "Đ": "D",
        "ð": "d",
        "Ð": "D",
        "þ": "th",
        "Þ": "Th",
        "ł": "l",
        "Ł": "L",
        "ı": "i",
        "ħ": "h",
        "Ħ": "H",
        "ə": "e",
        "Ə": "E",
    }
)
# What a name keeps in the local part of an e-mail address: ASCII letters and digits, "-", "'"
# and "_", and spaces (which the user name drops). Dots are left out: next to the separator
# "." they would make an empty atom.
_LOCAL_PART_CHARACTERS = frozenset(string.ascii_letters + string.digits + "-'_ ")

# Pieces of the e-mail pattern: a domain label, and a decimal number from 0 to 255.
_DASH_WORD = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
_IP_NUMBER = "(2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9])"
_EMAIL_PATTERN = re.compile(
    r"(?:[\w!#$%&'*+/=?^`{|}~-]+(?:\.[\w!#$%&'*+/=?^`{|}~-]+)*|"
    + '"'
    + r"(?:[^\0\s"
    + '"'
    + r"\\]|\\[^\0\n\r])*"
    + '"'
    + r")@(?:(?:"
    + _DASH_WORD
    + r"\.)+"
    + _DASH_WORD
    + r"|\[(?:(?:"
    + _IP_NUMBER
    + r")\.){3}(?:"
    + _IP_NUMBER
    + r"|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\])"
)


def _is_missing(value: Any) -> bool:
    """Whether a single value is missing (None, NaN, NaT or pandas' NA)."""
    if value is None or isinstance(value, str):
        return value is None
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(missing) if np.ndim(missing) == 0 else False


def _local_part_name(name: Any) -> Any:
    """``name`` as it is spelled in the local part of an e-mail address: its ASCII
    transliteration (the compatibility decomposition of each character, without what has no
    ASCII form, such as accents and typographic apostrophes), keeping only the characters of
    ``_LOCAL_PART_CHARACTERS``. A name written in a script without ASCII transliteration keeps
    its own letters (with their marks), digits, "-", "_" and spaces instead, so that it is not
    lost. Missing names stay missing.
    """
    if _is_missing(name):
        return name
    text = name if isinstance(name, str) else str(name)
    decomposed = unicodedata.normalize("NFKD", text.translate(_ASCII_SPELLINGS))
    ascii_name = "".join(c for c in decomposed if c in _LOCAL_PART_CHARACTERS)
    if any(c.isalnum() for c in ascii_name):
        return ascii_name
    composed = unicodedata.normalize("NFC", text)
    return "".join(c for c in composed if c in "-_ " or unicodedata.category(c)[0] in "LMN")


def _positional(sr: pd.Series) -> pd.Series:
    """``sr`` labelled 0 to n-1, so that it lines up with a new frame by position."""
    if isinstance(sr.index, pd.RangeIndex) and sr.index.start == 0 and sr.index.step == 1:
        return sr
    return sr.reset_index(drop=True)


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


# ------------------------------------------------------------------------------------------------
# Gender model
# ------------------------------------------------------------------------------------------------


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


# ------------------------------------------------------------------------------------------------
# Country model
# ------------------------------------------------------------------------------------------------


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


# ------------------------------------------------------------------------------------------------
# Person model
# ------------------------------------------------------------------------------------------------

_DEFAULT_CONFIG = PersonModelConfig()


def _config_dict(config: PersonModelConfig) -> Dict[str, Any]:
    """The configuration's fields as a new plain dictionary, values copied deeply."""
    return asdict(config)


class PersonModel(DiscreteModel[Person, str]):
    """The model of a group of person columns.

    The gender and title columns keep the values of the data, drawn by the hidden gender
    model; every other column is generated row by row from the row's gender key and country.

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

    # -- names -----------------------------------------------------------------------------------

    def generate_first_names(
        self, gender_conditions: pd.Series, country_conditions: pd.Series
    ) -> pd.Series:
        """One first name for each pair of gender key and country, taken by position.

        Returns:
            A new series labelled 0 to n-1, n the length of the shorter series.
        """
        names = [
            self.generate_random_first_name(gender, country)
            for gender, country in zip(
                gender_conditions.tolist(), country_conditions.tolist(), strict=False
            )
        ]
        return pd.Series(names, dtype=object)

    def generate_random_first_name(self, gender: Any, country: str) -> Optional[str]:
        """A first name from the generator of ``country``: female for "F", male for "M", of
        either kind for "NB", "A" and a missing key.

        Raises:
            TypeError: when ``country`` is not exactly a str.
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for ``country``.
            ValueError: "Unrecognised gender: <gender>" for any other key.
        """
        check_arg("country", country, str)
        provider = self.country_to_provider_map[country]
        if (
            _is_missing(gender)
            or gender == GenderModel.key_non_binary
            or gender == GenderModel.key_ambiguous
        ):
            name = provider.first_name()
        elif gender == GenderModel.key_male:
            name = provider.first_name_male()
        elif gender == GenderModel.key_female:
            name = provider.first_name_female()
        else:
            raise ValueError(f"Unrecognised gender: {gender}")
        if name is not None and type(name) is not str:
            raise result_type_error("unicode", name)
        return name  # type: ignore[no-any-return]

    def generate_last_names(
        self, firstnames: pd.Series, country_conditions: pd.Series
    ) -> pd.Series:
        """One last name per country, from its generator; missing where the first name is.

        Returns:
            A new series labelled 0 to n-1, n the number of countries.

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for a country, or ``firstnames`` lacks a
                label 0 to n-1.
        """
        names = [
            self.country_to_provider_map[country].last_name()
            for country in country_conditions.tolist()
        ]
        lastnames = pd.Series(data=names, dtype=object)
        missing = firstnames.isna()
        lastnames.loc[missing[missing].index] = pd.NA
        return lastnames

    # -- e-mails and user names -----------------------------------------------------------------

    @staticmethod
    def generate_usernames(firstnames: pd.Series, lastnames: pd.Series) -> pd.Series:
        """Unique lower-case user names: first name, a random separator ("", ".", "-" or "_"),
        last name and, for about half of them, a number from 0 to 100; without spaces.

        Names that collide get a further random number until all are unique. A row without a
        first or last name has no user name.

        Returns:
            A new series of dtype "string" with the index of ``firstnames``.
        """
        names = firstnames.astype(object).copy()
        present = firstnames.notna().to_numpy()
        if present.any():
            separators = np.random.choice(_USERNAME_SEPARATORS, size=int(present.sum()))
            names[present] = [
                (first if isinstance(first, str) else str(first)) + str(separator)
                for first, separator in zip(names[present].tolist(), separators, strict=True)
            ]
        names = names.astype("string").str.cat(others=lastnames.astype("string"))
        numbered = names.astype(object)
        for position in np.flatnonzero(names.notna().to_numpy()):
            number = random.randint(0, 100)
            with_number = random.randint(0, 1)
            if with_number == 1:
                numbered.iloc[position] = numbered.iloc[position] + str(number)
        names = numbered.astype("string").str.replace(" ", "", regex=False).str.lower()
        return _deduplicated(names)

    def generate_emails(
        self, firstnames: pd.Series, lastnames: pd.Series, country_condtions: pd.Series
    ) -> pd.Series:
        """One e-mail per row: a new user name, "@" and a domain of the row's country.

        The user name is made from the names spelled in ASCII (accents and punctuation such
        as typographic apostrophes dropped); names in a script without an ASCII spelling keep
        their own letters. Addresses of English-language generators are checked with
        :meth:`check_email`.

        Returns:
            A new series of dtype "string" with the index of ``firstnames``; missing where the
            user name is.

        Raises:
            ModelNotFittedError: "Country model not fitted." while the map is empty.
            KeyError: when the map holds no generator for a country.
            AssertionError: when a generated address is not well formed.
        """
        providers = [self.country_to_provider_map[c] for c in country_condtions.tolist()]
        domains = [provider.domain_name() for provider in providers]
        usernames = self.generate_usernames(
            firstnames.map(_local_part_name), lastnames.map(_local_part_name)
        )
        emails = usernames.str.cat(others=domains, sep="@")
        for email, provider in zip(emails.tolist(), providers, strict=True):
            if _is_missing(email):
                continue
            if not self.check_email(email, locales=self._provider_locales(provider)):
                raise AssertionError("Generated e-mail %r is not well formed." % (email,))
        return emails

    def _provider_locales(self, provider: Any) -> List[str]:
        """The locales of a generator, the default locale when it tells none."""
        locales = getattr(provider, "locales", None)
        if isinstance(locales, (list, tuple)) and all(isinstance(x, str) for x in locales):
            return [str(locale) for locale in locales]
        return [self.default_locale]

    @staticmethod
    def check_email(s: str, locales: List[str] = ["en"]) -> bool:  # noqa: B006
        """Whether ``s`` starts with a well-formed e-mail address. Only English-language
        locales are checked: when some entry of ``locales`` does not contain "en", any text
        passes.

        Raises:
            TypeError: when ``s`` is not exactly a str or ``locales`` not exactly a list.
        """
        check_arg("s", s, str)
        check_arg("locales", locales, list)
        if any("en" not in locale for locale in locales):
            return True
        return _EMAIL_PATTERN.match(s) is not None

    # -- passwords and phone numbers ------------------------------------------------------------

    def generate_passwords(self, firstnames: pd.Series) -> pd.Series:
        """One random password per row of ``firstnames``, its length within ``pwd_length``.

        Returns:
            A new series of dtype "string" labelled 0 to n-1.

        Raises:
            TypeError: "generate_password() takes at most 2 positional arguments (<k> given)"
                when ``pwd_length`` has more than two entries.
        """
        passwords = []
        for _ in range(len(firstnames)):
            lengths = tuple(self.pwd_length)
            check_arity("generate_password", len(lengths), 0, 2)
            passwords.append(self.generate_password(*lengths))
        return pd.Series(passwords, dtype="string")

    @staticmethod
    def generate_password(pwd_length_min: int = 8, pwd_length_max: int = 16) -> str:
        """A random password of letters and digits, its length drawn from ``pwd_length_min``
        to ``pwd_length_max`` (both included) with the interpreter's random generator.

        Raises:
            TypeError: when a length is not exactly an int.
            ValueError: when ``pwd_length_min`` is greater than ``pwd_length_max``.
        """
        check_arg("pwd_length_min", pwd_length_min, int)
        check_arg("pwd_length_max", pwd_length_max, int)
        length = random.randint(pwd_length_min, pwd_length_max)
        return "".join(random.choice(_PASSWORD_ALPHABET) for _ in range(length))

    @staticmethod
    def generate_phone_numbers(
        isna: Sequence[bool], number_format: str = "07xxxxxxxx"
    ) -> pd.Series:
        """A phone number per entry of ``isna``: ``number_format`` with every "x" replaced by a
        random digit (the interpreter's random generator); pandas' NA where ``isna`` is true.

        Returns:
            A new series labelled 0 to n-1.

        Raises:
            TypeError: when ``number_format`` is not exactly a str.
        """
        check_arg("number_format", number_format, str)
        numbers = [
            pd.NA if missing else re.sub("x", lambda _: str(random.randint(0, 9)), number_format)
            for missing in isna
        ]
        return pd.Series(numbers, dtype=object)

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


def _deduplicated(names: pd.Series) -> pd.Series:
    """``names`` (dtype "string") with every repeated name made unique: each pass appends a
    random number from 0 to 100 to every occurrence of a repeated name; names still repeated
    after the last pass get the smallest count that makes them unique."""
    result = names.copy()
    for _ in range(_MAX_DEDUPLICATION_PASSES):
        present = result.dropna()
        if present.nunique() == len(present):
            return result
        counts = present.value_counts()
        repeated = set(counts[counts > 1].index)
        for label in present.index[present.isin(repeated)]:
            result.at[label] = result.at[label] + str(random.randint(0, 100))
    present = result.dropna()
    if present.nunique() == len(present):
        return result
    taken = set(present.tolist())
    seen: set = set()
    for label, name in present.items():
        if name in seen:
            count = 1
            while name + str(count) in taken:
                count += 1
            name = name + str(count)
            taken.add(name)
            result.at[label] = name
        seen.add(name)
    return result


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
