"""The meta of the columns that describe companies: name, legal form, country, full name."""

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from vantelo.config import CompanyLabels
from vantelo.metadata.value.categorical import String
from vantelo.metadata.value.labelled import LabelledGroup
from vantelo.util.locale.locale import Provider, _validate_locales
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["Company"]


class Company(LabelledGroup):
    """The meta of a group of company columns, each named by a field of :class:`CompanyLabels`
    ("name", "suffix", "country", "full_name").

    Generated companies follow ``locales`` when given; without locales but with a country
    column, each row's company follows that row's country; with neither, the locale "en_US".

    Args:
        name: the group's name; it must differ from every column of the group.
        children: the metas of the group's columns; None builds one ``String`` per column.
        categories: the joined rows' categories; None until extracted.
        nan_freq: the share of rows whose every column is missing; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        labels: the columns of the company parts.
        locales: the locales of the generated companies: one locale, or a list or tuple of
            them, each with company data of its own; stored as a list.

    Raises:
        TypeError: for wrongly typed arguments (see :class:`LabelledGroup`), or locales that
            are neither a str nor a list or tuple of str.
        ValueError: for locales without company data, and as :class:`LabelledGroup` does.
    """

    labels_class = CompanyLabels

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[String]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        labels: Optional[CompanyLabels] = None,
        locales: Optional[Union[str, List[str], Tuple[str, ...]]] = None,
    ) -> None:
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
            labels=labels,
        )
        self.locales: Optional[List[str]] = self._checked_locales(locales)

    @staticmethod
    def _checked_locales(locales: Any) -> Optional[List[str]]:
        if locales is None:
            return None
        if isinstance(locales, str):
            locales = [locales]
        elif type(locales) is not list and type(locales) is not tuple:
            raise arg_type_error("locales", list, locales)
        for locale in locales:
            check_arg("locales", locale, str)
        _validate_locales(list(locales), provider_type=Provider.COMPANY)
        return list(locales)

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`LabelledGroup` followed by "locales" (a new list, or
        None)."""
        d = super().to_dict()
        d["locales"] = list(self.locales) if self.locales is not None else None
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "Company":
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name".
            ValueError: when the stored labels name no column or the locales are not
                supported.
        """
        check_arg("d", d, dict)
        return cls(
            name=d["name"],
            children=String.children_from_dict(d),  # type: ignore[arg-type]
            categories=d.get("categories"),
            nan_freq=d.get("nan_freq"),
            num_rows=d.get("num_rows"),
            labels=cls._labels_from_dict(d),
            locales=d.get("locales"),
        )
