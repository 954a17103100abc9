"""The postcode model: learned postcodes that keep their leading portion, the rest generated."""

import logging
import re
from dataclasses import asdict
from typing import Any, Dict, List, Optional

import pandas as pd
from faker import Faker

from vantelo.config import PostcodeModelConfig, record_from_entries
from vantelo.metadata.base.meta import Meta
from vantelo.metadata.value.categorical import GroupedString, String
from vantelo.model.models.histogram import Histogram
from vantelo.util.locale.locale import Provider, get_provider
from vantelo.util.postcode import (
    MISSING_PORTION,
    get_postcode_key_from_df,
    get_postcode_regex_from_locale,
)
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["PostcodeModel", "POSTCODE_USAGE_EXPLAINER"]

logger = logging.getLogger(__name__)

POSTCODE_USAGE_EXPLAINER = "\n".join(
    [
        "learn_postcodes is set to True. If learning postcodes, the following options are"
        " available:",
        " " * 12 + "* If the dataset contains multiple countries, set the country label to"
        " indicate the column containing the country.",
        " " * 12 + "* If the dataset contains a single country, set the locale to indicate the"
        " country.",
    ]
)

_DEFAULT_CONFIG = PostcodeModelConfig()


def _is_missing(value: Any) -> bool:
    """Whether one value is missing (None, NaN, NaT or pandas' NA)."""
    if value is None:
        return True
    if isinstance(value, str):
        return False
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


class PostcodeModel(Histogram[str]):
    """A histogram of postcodes whose samples keep their leading portion and get the rest from
    a freshly generated postcode of their locale or country.

    For "EC2A 4DP", level 0 gives postcodes such as "EC1 6LR" or "EC9D 5GB" (the area "EC"
    stays), level 1 such as "EC2A 6LR" or "EC2A 5GB" (the district "EC2A" stays), level 2
    the postcode unchanged.

    Args:
        meta: the ``String`` meta of the postcode column, or a ``GroupedString`` meta of which
            the postcode column is one label.
        postcode_label: the postcode column.
        full_address_label: a column of whole addresses, searched for postcodes when a frame
            has no postcode column.
        country_label: the column of the rows' countries; when set, each row's postcode
            follows its country.
        locale: the locale of every row when there is no country column.
        country_to_provider_map: country -> Faker generator, for the rows of each country.
        config: the model's settings; its ``postcode_level`` is read once, here.

    Raises:
        TypeError: for a label, locale or map of the wrong type.
        AttributeError: when neither a locale nor a country label is given.
        NotImplementedError: for a level other than 0, 1 or 2.
    """

    def __init__(
        self,
        meta: String,
        postcode_label: str,
        full_address_label: Optional[str] = None,
        country_label: Optional[str] = None,
        locale: Optional[str] = None,
        country_to_provider_map: Optional[Dict[str, Faker]] = None,
        config: PostcodeModelConfig = _DEFAULT_CONFIG,
    ) -> None:
        check_arg("postcode_label", postcode_label, str)
        check_arg("full_address_label", full_address_label, str, optional=True)
        check_arg("country_label", country_label, str, optional=True)
        check_arg("locale", locale, str, optional=True)
        check_arg("country_to_provider_map", country_to_provider_map, dict, optional=True)
        super().__init__(meta)
        self.postcode_label = postcode_label
        self.full_address_label = full_address_label
        self.country_label = country_label
        self.config = config
        self.postcode_level = config.postcode_level
        self.locale = locale
        if not self.locale and not self.country_label:
            raise AttributeError(
                "Cannot learn postcodes without a locale or country_label, either set locale"
                " or country_label or set learn_postcodes to False.\n" + POSTCODE_USAGE_EXPLAINER
            )
        if self.postcode_level not in (0, 1, 2):
            raise NotImplementedError(
                "postcode_level should be in range 0-2 inclusive. Got " + str(self.postcode_level)
            )
        self._country_to_provider_map = country_to_provider_map

    @property
    def country_to_provider_map(self) -> Optional[Dict[str, Faker]]:
        """Country -> Faker generator (the stored dictionary itself), or None.

        Raises:
            TypeError: "Expected dict, got <type>" when something else is stored.
        """
        return check_result(self._country_to_provider_map, dict, optional=True)  # type: ignore[no-any-return]

    @country_to_provider_map.setter
    def country_to_provider_map(self, country_to_provider_map: Optional[Dict[str, Faker]]) -> None:
        check_arg("country_to_provider_map", country_to_provider_map, dict, optional=True)
        self._country_to_provider_map = country_to_provider_map

    # -- sampling -----------------------------------------------------------------------------------

    def sample(  # type: ignore[override]
        self,
        n: Optional[int] = None,
        produce_nans: bool = True,
        conditions: Optional[pd.DataFrame] = None,
    ) -> pd.DataFrame:
        """Postcodes drawn by their learned shares (``n``), or taken from ``conditions``, each
        fuzzed below level 2.

        Given ``conditions``, their postcode column is used (and, by country, their country
        column, which is not returned); ``n`` and ``produce_nans`` are then ignored.

        Returns:
            A new frame: the postcode column, with the index of ``conditions`` or 0 to n-1 (a
            grouped meta's label columns when drawn).

        Raises:
            TypeError: when ``n`` is neither None nor exactly an int.
            ValueError: "Supply one of `n` or `conditions`".
            ModelNotFittedError: when drawing from an unfitted model.
            KeyError: when ``conditions`` has no postcode column.
        """
        check_arg("n", n, int, optional=True)
        carried: List[str] = []
        if conditions is not None:
            columns = [self.postcode_label]
            if (
                self.country_label
                and self.country_label != self.postcode_label
                and self.country_label in conditions.columns
            ):
                columns.append(self.country_label)
                carried.append(self.country_label)
            df = conditions.loc[:, columns].copy()
        elif n is not None:
            df = super().sample(n, produce_nans=produce_nans)
            if isinstance(self.meta, GroupedString):
                self.meta.convert_df_for_children(df)
        else:
            raise ValueError("Supply one of `n` or `conditions`")

        if self.postcode_level < 2:
            fuzzed = self._fuzz_postcode(df)
            df[self.postcode_label] = fuzzed.to_numpy(dtype=object)
        if carried:
            df = df.drop(columns=carried)
        return df

    def _fuzz_postcode(self, df: pd.DataFrame) -> pd.Series:
        """One fuzzed postcode (or ``NA``) per row of ``df``, in row order."""
        postcode_portions = get_postcode_key_from_df(
            df=df,
            postcode_label=self.postcode_label,
            country_label=self.country_label,
            locale=self.locale,
            full_address_label=self.full_address_label,
            postcode_level=self.postcode_level,
        )
        if self.country_label is None:
            return self._add_fuzzed_portion(postcode_portions)
        return self._add_fuzzed_portion_with_country(postcode_portions)

    def _add_fuzzed_portion(self, postcode_portions: pd.DataFrame) -> pd.Series:
        """Fuzz every row with one generator and pattern of the model's locale."""
        if self.locale is None:
            raise AssertionError("single locale must be set if country_label is not set")
        results: List[Any] = []
        provider = Faker(self.locale)
        postcode_regex = re.compile(get_postcode_regex_from_locale(self.locale))
        for portion in postcode_portions[self.postcode_label]:
            if portion == MISSING_PORTION:
                results.append(pd.NA)
            else:
                results.append(self._combine_postcode(portion, provider.postcode(), postcode_regex))
        return pd.Series(results, dtype=object)

    def _add_fuzzed_portion_with_country(self, postcode_portion_df: pd.DataFrame) -> pd.Series:
        """Fuzz every row with the generator and pattern of its country. A row without a
        country, or whose country has no generator, gets ``NA``."""
        if self.country_label is None:
            raise AssertionError("country_label must be set to use fuzz based on country")
        providers = self.country_to_provider_map
        if providers is None:
            raise AssertionError(
                "country_to_provider_map must be set\n" + " " * 12 + "to use fuzz based on country"
            )
        results: List[Any] = []
        unknown: List[Any] = []
        portions = postcode_portion_df[self.postcode_label].tolist()
        countries = postcode_portion_df[self.country_label].tolist()
        for portion, country in zip(portions, countries, strict=True):
            if portion == MISSING_PORTION or _is_missing(country):
                results.append(pd.NA)
                continue
            provider = providers.get(country)
            if provider is None:
                if country not in unknown:
                    unknown.append(country)
                results.append(pd.NA)
                continue
            postcode_regex = re.compile(get_postcode_regex_from_locale(provider._locales[0]))
            results.append(self._combine_postcode(portion, provider.postcode(), postcode_regex))
        if unknown:
            logger.warning(
                "No postcode generator for the countries %s; their postcodes are left missing.",
                ", ".join(repr(country) for country in unknown),
            )
        return pd.Series(results, dtype=object)

    def _combine_postcode(
        self, postcode_portion: str, new_postcode: str, postcode_regex: "re.Pattern[str]"
    ) -> str:
        """The retained portion followed by the portions of ``new_postcode`` after the level.

        Raises:
            TypeError: when ``postcode_portion`` or ``new_postcode`` is not exactly a str.
            AssertionError: when ``new_postcode`` does not match ``postcode_regex``.
        """
        check_arg("postcode_portion", postcode_portion, str)
        check_arg("new_postcode", new_postcode, str)
        match = postcode_regex.match(new_postcode)
        if match is None:
            raise AssertionError(
                "Generated postcode "
                + new_postcode
                + " does not match regex "
                + str(postcode_regex)
            )
        portions = [group for group in match.groups() if group is not None]
        return postcode_portion + "".join(portions[self.postcode_level + 1 :])

    # -- dictionary form ----------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, object]:
        """The histogram's dictionary with the model's settings. The provider map is stored as
        country -> list of locales, never as generator objects.

        Raises:
            TypeError: "Expected dict, got <type>" when the result is not a plain dict.
        """
        d = super().to_dict()
        d["postcode_label"] = self.postcode_label
        d["full_address_label"] = self.full_address_label
        d["country_label"] = self.country_label
        d["locale"] = self.locale
        providers = self.country_to_provider_map
        d["country_to_provider_map"] = (
            None
            if providers is None
            else {country: list(provider._locales) for country, provider in providers.items()}
        )
        d["config"] = asdict(self.config)
        return check_result(d, dict)  # type: ignore[no-any-return]

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> "PostcodeModel":
        """A model rebuilt from :meth:`to_dict`'s dictionary, generators rebuilt from the stored
        locales (a stored generator object is taken as it is).

        Raises:
            TypeError: when ``d`` is not exactly a dict, or "config" is None.
            KeyError: for a missing "meta", meta "class_name" or setting.
            ValueError: for a meta class that is not loaded.
            AssertionError: when the meta is not a ``String`` or ``GroupedString``.
        """
        check_arg("d", d, dict)
        meta_dict = d["meta"]
        class_name = meta_dict["class_name"]  # type: ignore[index]
        meta = Meta.from_name_and_dict(class_name=class_name, d=meta_dict)  # type: ignore[arg-type]
        if not isinstance(meta, (String, GroupedString)):
            raise AssertionError(
                "Got meta of type " + str(type(meta)) + ", this should be a String or GroupedString"
            )
        config_dict = d.get("config", {})
        if config_dict is not None and type(config_dict) is not dict:
            config_dict = dict(config_dict)  # type: ignore[call-overload]
        postcode_label = d["postcode_label"]
        full_address_label = d["full_address_label"]
        country_label = d["country_label"]
        locale = d["locale"]
        stored_map = d["country_to_provider_map"]
        config = record_from_entries(PostcodeModelConfig, config_dict)
        model = cls(
            meta=meta,
            postcode_label=postcode_label,  # type: ignore[arg-type]
            full_address_label=full_address_label,  # type: ignore[arg-type]
            country_label=country_label,  # type: ignore[arg-type]
            locale=locale,  # type: ignore[arg-type]
            country_to_provider_map=_providers_from_dict(stored_map),
            config=config,
        )
        model._probabilities = d.get("probabilities")  # type: ignore[assignment]
        return model


def _providers_from_dict(stored: Any) -> Optional[Dict[Any, Faker]]:
    """The provider map from its stored form: country -> locales (or a generator, kept)."""
    if stored is None or type(stored) is not dict:
        return stored  # type: ignore[no-any-return]
    providers: Dict[Any, Faker] = {}
    for country, value in stored.items():
        if isinstance(value, Faker):
            providers[country] = value
        else:
            providers[country] = get_provider(value, provider_type=Provider.ADDRESS)
    return providers
