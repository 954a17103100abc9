"""The meta of an address column whose values hold the parts of an address joined by "|"."""

from dataclasses import asdict
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from vantelo._native.strings import join_parts, split_parts
from vantelo.config import AddressLabels, record_from_entries
from vantelo.metadata.value.categorical import String
from vantelo.util.locale.locale import Provider, _validate_locales
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["Address"]

# Separator of the parts in an address text, taken literally.
_SEPARATOR = "|"
# How a missing part is written in an address text.
_MISSING_PART = "<NA>"
# Part texts that stand for a missing part (what pandas writes for its missing marker and for
# a missing float): both become pandas' missing marker in their part column, which joining
# writes "<NA>".
_MISSING_PART_VALUES = {_MISSING_PART: pd.NA, "nan": pd.NA}

_DEFAULT_LABELS = AddressLabels()


def _split_addresses(sr_collapsed_address: pd.Series, parts: int) -> List[np.ndarray]:
    """The address texts of a column split into ``parts`` part columns (object arrays).

    Every value is taken as pandas writes it as text; a text with fewer parts gets None in its
    trailing part columns and a missing value gets None in all of them, so that there are always
    ``parts`` columns, whatever the rows hold.
    """
    if sr_collapsed_address.dtype == object:
        values = sr_collapsed_address.to_numpy()
    else:
        values = sr_collapsed_address.astype(str).to_numpy(dtype=object)
    missing = sr_collapsed_address.isna().to_numpy()
    if missing.any():
        values = np.where(missing, None, values)
    return split_parts(values, parts, sep=_SEPARATOR, replace=_MISSING_PART_VALUES)


def _part_values(sr_part: pd.Series) -> np.ndarray:
    """The entries of a part column for joining (an object array): None marks an absent part;
    other entries are written as pandas writes them as text."""
    if sr_part.dtype == object:
        return sr_part.to_numpy()
    return sr_part.astype(str).to_numpy(dtype=object)


class Address(String):
    """Describe values in a dataset containing address information."""

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[String]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        labels: AddressLabels = _DEFAULT_LABELS,
        locales: Optional[Union[str, List[str], Tuple[str, ...]]] = None,
    ) -> None:
        """The meta of the address column ``name``, with one ``String`` child per labelled part.

        Args:
            name: the address column's name.
            children: the part metas; None builds one ``String`` per column named in ``labels``.
            categories: the address texts' categories; None until extracted.
            nan_freq: the share of missing addresses; None until extracted.
            num_rows: the number of rows seen; None until extracted.
            labels: the columns of the address parts.
            locales: the locales the addresses follow: one locale or a list or tuple of them.

        Raises:
            TypeError: for ``nan_freq`` not None or exactly a float, ``num_rows`` not None or
                exactly an int, ``labels`` not a dataclass record, or a wrongly typed ``name``.
            ValueError: for locales together with a country label, locales of a wrong type or
                not supported for addresses, no label set, or ``name`` equal to a part column.
        """
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)

        self._params: Dict[str, str] = {
            field: column for field, column in asdict(labels).items() if column is not None
        }

        if locales is not None and labels.country is not None:
            raise ValueError(
                "Got both 'locales' argument, "
                + str(locales)
                + ", and country set in labels,\n"
                + " " * 16
                + str(labels.country)
                + ", Cannot set both 'locales' and 'country', as they are mutually\n"
                + " " * 16
                + "exclusive."
            )
        self.locales: Optional[Tuple[str, ...]] = self._format_and_validate_locales(locales)

        if not self._params:
            raise ValueError("At least one of labels must be given")
        if name in self._params.values():
            raise ValueError("Value of 'name' can't be equal to any other label.")

        if children is None:
            children = [
                String(column, num_rows=num_rows, nan_freq=nan_freq)
                for column in self._params.values()
            ]

        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    @property
    def params(self) -> Dict[str, str]:
        """The labels that name a column: label field name -> column name, in field order (the
        stored dictionary itself)."""
        return check_result(self._params, dict, optional=True)

    @property
    def labels(self) -> AddressLabels:
        """A new :class:`AddressLabels` record built from :attr:`params`."""
        return AddressLabels(**self.params)

    def extract(self, df: pd.DataFrame) -> "Address":
        """Extract the address column's categories and missing share and the part metas.

        The parts are extracted from a shallow copy of ``df``, so the caller's frame is never
        changed.

        Returns:
            The meta itself.
        """
        super().extract(df=df.copy(deep=False))
        return self

    def update_meta(self, df: pd.DataFrame) -> "Address":
        """Update the meta and the part metas with a further batch ``df``, worked on a shallow
        copy of ``df`` so that the caller's frame is never changed.

        Returns:
            The meta itself.
        """
        super().update_meta(df=df.copy(deep=False))
        return self

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the address column of ``df``, in place, by one column per part, in child
        order, at the address column's position.

        Part n of a text is what stands after the n-th "|" (the last part keeps the rest of the
        text). A part "<NA>" or "nan" is a missing value (pandas' NA); a text with fewer parts
        gets None in its trailing part columns and a missing address None in all of them.

        Raises:
            KeyError: (no message) when ``df`` has no address column; the frame is unchanged.
            ValueError: when a part column's name is already taken by another column; the frame
                is unchanged.
        """
        if self.name not in df.columns:
            raise KeyError()
        col_index = df.columns.get_loc(self.name)
        if not isinstance(col_index, (int, np.integer)):
            raise ValueError("cannot split %s: the frame holds it more than once" % (self.name,))
        sr_collapsed_address = df[self.name]
        child_names = list(self.keys())
        for child_name in child_names:
            if child_name != self.name and child_name in df.columns:
                raise ValueError("cannot insert %s, already exists" % (child_name,))

        parts = _split_addresses(sr_collapsed_address, len(child_names))

        df.drop(columns=self.name, inplace=True)
        inserted: List[str] = []
        try:
            for n, (child_name, values) in enumerate(zip(child_names, parts, strict=True)):
                df.insert(int(col_index) + n, child_name, values)
                inserted.append(child_name)
        except BaseException:
            # Put the frame back as it was before raising.
            df.drop(columns=inserted, inplace=True)
            df.insert(int(col_index), self.name, sr_collapsed_address)
            raise

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Replace the part columns of ``df``, in place, by the address column, at the position
        of the leftmost part column.

        The parts of a row are joined by "|": a missing part is written "<NA>" (a float NaN
        "nan"), trailing absent parts (None) are left out, and a row without any part is a
        missing address (None). This is the inverse of :meth:`convert_df_for_children`, except
        that a part "nan" comes back as "<NA>".

        Raises:
            KeyError: when a part column is missing; the frame is unchanged.
            ValueError: when the meta has no children, or the address column's name is taken by
                another column; the frame is unchanged.
        """
        child_names = list(self.keys())
        col_index = min(df.columns.get_loc(child_name) for child_name in child_names)
        if self.name in df.columns and self.name not in child_names:
            raise ValueError("cannot insert %s, already exists" % (self.name,))

        sr_collapsed_address = join_parts(
            [_part_values(df[child_name]) for child_name in child_names],
            sep=_SEPARATOR,
            na_rep=_MISSING_PART,
        )

        df.drop(columns=child_names, inplace=True)
        df.insert(int(col_index), self.name, sr_collapsed_address)

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`String` followed by "labels" (:attr:`params` itself) and
        "locales".

        Raises:
            TypeError: "Expected dict, got <type>" when the base gives a dict subclass.
        """
        d = super().to_dict()
        d.update({"labels": self.params})
        d.update({"locales": self.locales})
        return check_result(d, dict)

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "Address":
        """A new :class:`Address` from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, "labels" holds None, or a stored value
                has the wrong type.
            KeyError: when "name", "labels" or a child's "class_name" is absent.
            ValueError: when a child's class is not a ``String``, or the constructor refuses
                the stored values.
        """
        check_arg("d", d, dict)
        name = d["name"]
        locales = d.get("locales")
        params = d["labels"]
        if params is not None:
            params = dict(params)  # a new dictionary: ``d`` is left as it is
        labels = record_from_entries(AddressLabels, params)
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        meta_children = d.get("children")

        children: Optional[List[String]] = None
        if meta_children is not None:
            children = []
            for child in meta_children.values():
                class_name = child["class_name"]
                children.append(String.from_name_and_dict(class_name, child))

        return Address(
            name=name,
            children=children,
            labels=labels,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            locales=locales,
        )

    def _format_and_validate_locales(
        self, locales: Optional[Union[str, List[str], Tuple[str, ...]]]
    ) -> Optional[Tuple[str, ...]]:
        """Convert input locales, which can be string, of sequence of strings into a tuple of strings."""
        if locales is None:
            return None
        if isinstance(locales, str):
            _validate_locales([locales], provider_type=Provider.ADDRESS)
            return (locales,)
        if isinstance(locales, (list, tuple)):
            for locale in locales:
                if not isinstance(locale, str):
                    raise ValueError("Invalid type for locales: " + str(type(locales)))
            _validate_locales(locales, provider_type=Provider.ADDRESS)
            return locales if type(locales) is tuple else tuple(locales)
        raise ValueError("Invalid type for locales: " + str(type(locales)))
