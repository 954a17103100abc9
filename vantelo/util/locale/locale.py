"""Locales of the fake-data generators: which locales each kind of generated data supports.

A locale is a Faker locale code such as "en_GB" or "de_DE". A locale supports a kind of data
(addresses, people, companies, bank details) when Faker ships that locale and has localised
data of that kind for it; for other locales Faker would silently fall back to its default data,
which is not what a caller who names a locale wants. Nothing here is downloaded: the answer
comes from the Faker package installed.
"""

import logging
from enum import Enum
from functools import cache
from typing import List, Sequence, Tuple, Union

from faker.config import AVAILABLE_LOCALES
from faker.utils.loading import find_available_locales

from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["Provider", "valid_locales"]

logger = logging.getLogger(__name__)


class Provider(Enum):
    """Kinds of generated data, each backed by the Faker provider module of that name."""

    ADDRESS = "address"
    BANK = "bank"
    COMPANY = "company"
    PERSON = "person"

    @property
    def module(self) -> str:
        """The dotted path of the Faker provider package of this kind."""
        return "faker.providers." + self.value


@cache
def _supported_locales(provider_type: Provider) -> Tuple[str, ...]:
    # Faker imports the provider's locale modules to list them: done once per kind.
    localised = set(find_available_locales([provider_type.module]))
    return tuple(locale for locale in AVAILABLE_LOCALES if locale in localised)


def valid_locales(provider_type: Provider) -> List[str]:
    """The locales with localised data of the kind ``provider_type``, sorted.

    Raises:
        TypeError: when ``provider_type`` is not a :class:`Provider`.
    """
    check_arg("provider_type", provider_type, Provider)
    return sorted(_supported_locales(provider_type))


def _validate_locales(
    locales: Union[List[str], Tuple[str, ...], Sequence[str]], provider_type: Provider
) -> None:
    """Check that every locale in ``locales`` supports the kind of data ``provider_type``.

    An empty sequence is valid. Returns nothing.

    Raises:
        TypeError: when ``locales`` is not a list or tuple of str, or ``provider_type`` is not a
            :class:`Provider`.
        ValueError: naming the locales that do not support the kind of data.
    """
    if not isinstance(locales, (list, tuple)):
        raise arg_type_error("locales", list, locales)
    check_arg("provider_type", provider_type, Provider)
    for locale in locales:
        if not isinstance(locale, str):
            raise arg_type_error("locale", str, locale)
    supported = _supported_locales(provider_type)
    unsupported = [locale for locale in locales if locale not in supported]
    if unsupported:
        raise ValueError(
            "Locales %s are not supported for %s data; supported locales: %s."
            % (
                ", ".join(repr(locale) for locale in dict.fromkeys(unsupported)),
                provider_type.value,
                ", ".join(sorted(supported)),
            )
        )
    logger.debug("Locales %s are valid for %s data", list(locales), provider_type.value)
