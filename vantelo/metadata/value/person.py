"""The meta of a group of columns that together describe people."""

from dataclasses import fields
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, TypeVar, Union

import pandas as pd

from vantelo.config import PersonLabels
from vantelo.metadata.base import Meta, ValueMeta
from vantelo.metadata.value.categorical import String
from vantelo.util.locale.locale import Provider, _validate_locales
from vantelo.util.typecheck import arg_type_error, check_arg, check_result

__all__ = ["Person"]

PersonType = TypeVar("PersonType", bound="Person")

_DEFAULT_LABELS = PersonLabels()


def _label_columns(labels: PersonLabels) -> Dict[str, str]:
    """Label field -> column name for the labels that name a column, in field order.

    Raises:
        TypeError: when a label is neither None nor a text.
    """
    params: Dict[str, str] = {}
    for field in fields(labels):
        column = getattr(labels, field.name)
        if column is None:
            continue
        if not isinstance(column, str):
            raise arg_type_error(field.name, str, column)
        if column != "":
            params[field.name] = column
    return params


class Person(String):
    """Describe a group of columns that hold the attributes of a person.

    ``labels`` tells which column holds which attribute (gender, title, names, e-mail, user
    name, password, phone numbers, country); the meta has one :class:`String` child per
    labelled column. The table holds the labelled columns themselves: the person has no column
    of its own, so its ``categories`` are an empty list once extracted, and its ``nan_freq`` is
    the share of rows in which every labelled column is missing.

    Without a country column the people follow ``locales`` (Faker locale codes such as
    "en_GB"); with one, each row follows its country, so the two cannot both be set.

    Args:
        name: the name of the group; it must differ from every labelled column.
        children: the metas of the labelled columns; None builds one ``String`` per column.
        categories: stored as given; None until extracted.
        nan_freq: the share of rows without any person value; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        labels: the columns of the attributes.
        locales: one locale, or a list or tuple of locales, with person data.

    Raises:
        TypeError: for ``labels`` that are not a :class:`PersonLabels` record, a label that is
            not a text, or a wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
        ValueError: for locales together with a country label, locales of a wrong type or
            without person data, no label set, two labels naming one column, ``name`` equal to
            a labelled column, or children not named after the labelled columns.
    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        labels: PersonLabels = _DEFAULT_LABELS,
        locales: Optional[Union[str, List[str], Tuple[str, ...]]] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        check_arg("labels", labels, PersonLabels)
        self._params: Dict[str, str] = _label_columns(labels)

        if locales is not None and self._params.get("country") is not None:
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
        columns = list(self._params.values())
        if len(set(columns)) != len(columns):
            raise ValueError("Each label must name its own column, got " + str(self._params))
        if name in columns:
            raise ValueError("Value of 'name' can't be equal to any other label.")

        if children is None:
            children = [String(column) for column in columns]
        else:
            children = list(children)
            for child in children:
                if not isinstance(child, Meta):
                    raise arg_type_error("children", Meta, child)
            if sorted(child.name for child in children) != sorted(columns):
                raise ValueError(
                    "The children of %s must be named after its label columns %s, got %s"
                    % (name, columns, [child.name for child in children])
                )

        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    @property
    def params(self) -> Dict[str, str]:
        """The labels that name a column: label field -> column name, in field order (the
        stored dictionary itself)."""
        return check_result(self._params, dict, optional=True)  # type: ignore[no-any-return]

    @property
    def labels(self) -> PersonLabels:
        """A new :class:`PersonLabels` record built from :attr:`params`; a label that names no
        column is None."""
        return PersonLabels(**self.params)

    @property
    def columns(self) -> List[str]:
        """A new list of the labelled columns, in the field order of :class:`PersonLabels`."""
        return list(self._params.values())

    # -- extraction -------------------------------------------------------------------------------

    def _missing_rows(self, df: pd.DataFrame) -> int:
        """The number of rows of ``df`` in which every labelled column is missing."""
        return int(df[self.columns].isna().all(axis=1).sum())

    def extract(self: PersonType, df: pd.DataFrame) -> PersonType:
        """Extract the metas of the labelled columns of ``df`` and the person's own share of
        missing rows; ``df`` is not changed.

        Returns:
            The meta itself.

        Raises:
            KeyError: when ``df`` lacks a labelled column.
        """
        work = df.copy(deep=False)
        missing = self._missing_rows(work)
        Meta.extract(self, work)
        if self._categories is None:
            self._categories = []
        if self._nan_freq is None:
            self._nan_freq = missing / len(work) if len(work) > 0 else 0.0
        return self

    def update_meta(self: PersonType, df: pd.DataFrame) -> PersonType:
        """Update the metas of the labelled columns with a further batch ``df``, add its rows
        to ``num_rows`` and fold its missing rows into ``nan_freq``; ``df`` is not changed. A
        meta that was never extracted is extracted from the batch.

        Returns:
            The meta itself.

        Raises:
            KeyError: when ``df`` lacks a labelled column; nothing is changed then.
        """
        if self._nan_freq is None or self.num_rows is None:
            return self.extract(df)
        work = df.copy(deep=False)
        missing = self._missing_rows(work)
        prev_rows = self.num_rows
        prev_missing = self._nan_freq * prev_rows
        Meta.update_meta(self, work)
        total = prev_rows + len(work)
        self._nan_freq = (prev_missing + missing) / total if total > 0 else self._nan_freq
        return self

    # -- dictionary form --------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`String` followed by "labels" (a new dictionary of
        :attr:`params`) and "locales".

        Raises:
            TypeError: "Expected dict, got <type>" when the base gives a dict subclass.
        """
        d = super().to_dict()
        d["labels"] = dict(self._params)
        d["locales"] = self.locales
        return check_result(d, dict)  # type: ignore[no-any-return]

    @classmethod
    def from_dict(cls: Type[PersonType], d: Dict[str, Any]) -> PersonType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when "name" or "labels" is absent, or a child has no "class_name".
            ValueError: when the constructor refuses the stored values.
        """
        check_arg("d", d, dict)
        params = d["labels"]
        labels = PersonLabels(**(dict(params) if params is not None else {}))
        return cls(
            name=d["name"],
            children=ValueMeta.children_from_dict(d),
            categories=d.get("categories"),
            nan_freq=d.get("nan_freq"),
            num_rows=d.get("num_rows"),
            labels=labels,
            locales=d.get("locales"),
        )

    def _format_and_validate_locales(
        self, locales: Optional[Union[str, List[str], Tuple[str, ...]]]
    ) -> Optional[Tuple[str, ...]]:
        """Convert input locales, which can be string, of sequence of strings into a tuple of
        strings, and check that each has person data."""
        if locales is None:
            return None
        if isinstance(locales, str):
            _validate_locales([locales], provider_type=Provider.PERSON)
            return (str(locales),)
        if isinstance(locales, (list, tuple)):
            for locale in locales:
                if not isinstance(locale, str):
                    raise ValueError("Invalid type for locales: " + str(type(locales)))
            _validate_locales(locales, provider_type=Provider.PERSON)
            return tuple(str(locale) for locale in locales)
        raise ValueError("Invalid type for locales: " + str(type(locales)))

    def __repr__(self) -> str:
        return "<Nominal[%s]: %s(name=%s, labels=%s)>" % (
            self.dtype,
            type(self).__name__,
            self.name,
            self._params,
        )
