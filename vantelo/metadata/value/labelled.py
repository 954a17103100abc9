"""The base of the metas of a group of columns in which each column plays a named role (the
name, legal form and country of a company; the bank code, sort code and account of a bank
account).

A group is given in its columns: the table holds one column per labelled role, and that is the
group's table form too, so that models of the group generate those columns and nothing joins
them. For what the group learns as a whole, each row's values are joined with "|" (a missing
value written "<NA>"); a row whose every value is missing is a missing row of the group. The
joined texts give the group's categories, the share of wholly missing rows its ``nan_freq``.
"""

from dataclasses import asdict, fields
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base import Meta
from vantelo.metadata.value.categorical import String
from vantelo.util.typecheck import arg_type_error, check_arg, check_result

__all__ = ["LabelledGroup"]

LabelledGroupType = TypeVar("LabelledGroupType", bound="LabelledGroup")

_SEPARATOR = "|"
_MISSING_TEXT = "<NA>"


class LabelledGroup(String):
    """The meta of a group of columns, each named by a field of a labels record.

    Subclasses set :attr:`labels_class` (a dataclass whose fields are the roles, each holding a
    column name or None).

    Args:
        name: the group's name; it must differ from every column of the group.
        children: the metas of the group's columns; None builds one ``String`` per column.
        categories: the joined rows' categories; None until extracted.
        nan_freq: the share of rows whose every column is missing; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        labels: the labels record; None takes a record without any column.

    Raises:
        TypeError: for ``labels`` of another class, a column name that is not a str, or a
            wrongly typed ``name``, ``nan_freq`` or ``num_rows``.
        ValueError: when no label names a column, two labels name the same column, ``name`` is
            one of the columns, or the children are not the group's columns.
    """

    labels_class: ClassVar[type]

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[String]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        labels: Any = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        if labels is None:
            labels = self.labels_class()
        if type(labels) is not self.labels_class:
            raise arg_type_error("labels", self.labels_class, labels)
        params: Dict[str, str] = {}
        for field, column in asdict(labels).items():
            if column is None or column == "":
                continue
            check_arg(field, column, str)
            params[field] = column
        if not params:
            raise ValueError("At least one of labels must be given")
        columns = list(params.values())
        if len(set(columns)) != len(columns):
            raise ValueError("Labels must name different columns, got " + str(params))
        if name in columns:
            raise ValueError("Value of 'name' can't be equal to any other label.")
        if children is None:
            children = [String(column, nan_freq=nan_freq, num_rows=num_rows) for column in columns]
        else:
            children = list(children)
            for child in children:
                if not isinstance(child, Meta):
                    raise arg_type_error("children", Meta, child)
            if sorted(child.name for child in children) != sorted(columns):
                raise ValueError(
                    "The children of %s must be its columns %s, got %s"
                    % (name, columns, [child.name for child in children])
                )
            by_name = {child.name: child for child in children}
            children = [by_name[column] for column in columns]
        self._params = params
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    # -- the group's columns ----------------------------------------------------------------------

    @property
    def params(self) -> Dict[str, str]:
        """The labels that name a column: field name -> column name, in field order (the stored
        dictionary itself)."""
        return check_result(self._params, dict, optional=True)  # type: ignore[no-any-return]

    @property
    def labels(self) -> Any:
        """A new labels record built from :attr:`params`."""
        return self.labels_class(**self.params)

    @property
    def column_keys(self) -> List[str]:
        """A new list of the group's column names, in field order."""
        return list(self._params.values())

    def join(self, df: pd.DataFrame) -> pd.Series:
        """Each row's values of the group's columns joined with "|" ("<NA>" for a missing
        value), None for a row whose every value is missing: a new series with ``df``'s index,
        named after the meta. ``df`` is not changed.

        Raises:
            KeyError: when ``df`` lacks a column of the group.
        """
        missing_columns = [column for column in self.column_keys if column not in df.columns]
        if missing_columns:
            raise KeyError(missing_columns[0])
        texts = []
        all_missing = np.ones(len(df), dtype=bool)
        for column in self.column_keys:
            values = df[column]
            isna = np.asarray(values.isna(), dtype=bool)
            all_missing &= isna
            as_text = values.astype(object).to_numpy(dtype=object, copy=True)
            as_text[~isna] = [v if type(v) is str else str(v) for v in as_text[~isna]]
            as_text[isna] = _MISSING_TEXT
            texts.append(as_text)
        joined = np.empty(len(df), dtype=object)
        joined[:] = [_SEPARATOR.join(parts) for parts in zip(*texts, strict=True)]
        joined[all_missing] = None
        return pd.Series(joined, index=df.index, name=self.name, dtype=object)

    def _group_frame(self, df: pd.DataFrame) -> pd.DataFrame:
        """A private frame of the group's columns and their joined column."""
        frame = df.loc[:, self.column_keys].copy(deep=False)
        frame[self.name] = self.join(df)
        return frame

    # -- extraction ---------------------------------------------------------------------------------

    def extract(self: LabelledGroupType, df: pd.DataFrame) -> LabelledGroupType:
        """Extract the group's categories and share of wholly missing rows from the joined
        rows, and every column's meta from its column. ``df`` is not changed.

        Returns:
            The meta itself.

        Raises:
            KeyError: when ``df`` lacks a column of the group.
        """
        super().extract(self._group_frame(df))
        return self

    def update_meta(self: LabelledGroupType, df: pd.DataFrame) -> LabelledGroupType:
        """Update the meta and the column metas with a further batch; ``df`` is not changed.

        Returns:
            The meta itself.
        """
        super().update_meta(self._group_frame(df))
        return self

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Nothing to do: a group's table form is its columns."""

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Nothing to do: a group's table form is its columns."""

    # -- dictionary form ----------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`String` followed by "labels" (a new dictionary of
        :attr:`params`)."""
        d = super().to_dict()
        d["labels"] = dict(self._params)
        return d

    @classmethod
    def _labels_from_dict(cls, d: Dict[str, Any]) -> Any:
        params = d.get("labels") or {}
        known = {field.name for field in fields(cls.labels_class)}
        return cls.labels_class(**{k: v for k, v in dict(params).items() if k in known})

    @classmethod
    def from_dict(cls: Type[LabelledGroupType], d: Dict[str, Any]) -> LabelledGroupType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name".
            ValueError: when the stored labels name no column.
        """
        check_arg("d", d, dict)
        return cls(
            name=d["name"],
            children=String.children_from_dict(d),  # type: ignore[arg-type]
            categories=d.get("categories"),
            nan_freq=d.get("nan_freq"),
            num_rows=d.get("num_rows"),
            labels=cls._labels_from_dict(d),
        )

    def __repr__(self) -> str:
        return "<Nominal[%s]: %s(name=%s, labels=%s)>" % (
            self.dtype,
            type(self).__name__,
            self.name,
            self._params,
        )
