"""Configuration records of the package: plain dataclasses, one per component they configure.

Records hold settings only. Every field has a default, so a record can be built with no
arguments or with any subset of its fields as keywords, and it converts to a plain dictionary
with ``dataclasses.asdict`` and back by keyword arguments.
"""

from dataclasses import dataclass
from typing import Optional

__all__ = ["AddressLabels"]


@dataclass(frozen=True)
class AddressLabels:
    """The column that holds each part of an address, or None for a part the table lacks.

    The field order is the order in which the parts are written in an address text ("|"
    between neighbouring parts) and the order of the part columns: from the dwelling outwards.

    Args:
        flat: flat, apartment or unit.
        house_name: name of the building.
        house_number: number of the building in its street.
        street: street name.
        district: district or neighbourhood within the town.
        city: town or city.
        county: county, state or province.
        postcode: postal code.
        country: country name or code.
    """

    flat: Optional[str] = None
    house_name: Optional[str] = None
    house_number: Optional[str] = None
    street: Optional[str] = None
    district: Optional[str] = None
    city: Optional[str] = None
    county: Optional[str] = None
    postcode: Optional[str] = None
    country: Optional[str] = None
