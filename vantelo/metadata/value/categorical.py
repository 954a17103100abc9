"""Metas of categorical text columns: plain texts, texts that follow a pattern, and texts
joined from several columns."""

from typing import Any, Dict, List, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo._native.strings import join_parts, split_parts
from vantelo.metadata.base import Meta, Nominal, ValueMeta
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["String", "FormattedString", "GroupedString"]

FormattedStringType = TypeVar("FormattedStringType", bound="FormattedString")
GroupedStringType = TypeVar("GroupedStringType", bound="GroupedString")

# How a grouped string joins its label columns, and how it writes a missing label value.
_GROUP_SEPARATOR = "|"
_MISSING_LABEL = "<NA>"


def _counted(values: pd.Series) -> Optional[pd.Series]:
    """How many rows hold each present value (a series of int64 indexed by the values); None
    for values that cannot be counted (lists and other unhashable cells)."""
    try:
        counts = values.dropna().value_counts(sort=False)
        texts = np.asarray(counts.index, dtype=object)
        hash(tuple(texts))  # a list among the values is counted by its text: no count then
    except TypeError:
        return None
    counts.index = pd.Index(texts, dtype=object)
    return counts.astype(np.int64).rename(None)


class String(Nominal[str, ValueMeta]):
    """The meta of a text column: its categories are the column's distinct texts, sorted when
    they compare (first-appearance order otherwise), and its share of missing values.

    Values are kept as the column holds them (``dtype`` "object"): nothing is converted to text,
    so the categories of a text column are plain ``str`` values.

    Extraction also counts the rows of each text (:attr:`category_counts`), so that a model can
    tell the texts a table shows often from those that single out a row; the counts are not
    part of the meta's dictionary form.
    """

    dtype: str = "object"
    pd_dtype: str = "object"
    _category_counts: Optional[pd.Series] = None

    @property
    def category_counts(self) -> Optional[pd.Series]:
        """The rows that hold each text over the frames extracted and updated from: a new
        series of int64 indexed by the texts; None when they were not counted (a meta read
        from its dictionary form, or a column of unhashable values)."""
        counts = self._category_counts
        return None if counts is None else counts.copy()

    def extract(self, df: pd.DataFrame) -> "String":
        """Extract as :class:`Nominal` does, and count the rows of each text.

        Returns:
            The meta itself.
        """
        super().extract(df)
        self._category_counts = _counted(df[self.name])
        return self

    def update_meta(self, df: pd.DataFrame) -> "String":
        """Update as :class:`Nominal` does, and add the batch's rows to the counts (which stay
        unknown when they were not counted before).

        Returns:
            The meta itself.
        """
        counts = self._category_counts
        super().update_meta(df)
        if counts is not None and self._category_counts is counts:  # not extracted anew
            batch = _counted(df[self.name])
            self._category_counts = (
                None if batch is None else counts.add(batch, fill_value=0).astype(np.int64)
            )
        return self

    def _comparable_attributes(self) -> Dict[str, Any]:
        attributes = super()._comparable_attributes()
        attributes.pop("_category_counts", None)
        return attributes


class FormattedString(String):
    """The meta of a text column whose values follow a regular expression, ``pattern``
    (identifiers such as "ABC-1234"): a :class:`String` that also carries the pattern, so that
    models can generate new values of the same shape.

    The pattern is given by whoever builds the meta; extraction learns the categories and the
    share of missing values as for any text column and leaves the pattern as it is.

    Args:
        name: the column's name.
        children: child metas.
        categories: the categories, stored as given; None until extracted.
        nan_freq: the share of missing cells; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        pattern: the regular expression the values match as a whole, or None when unknown.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``, or a ``pattern``
            that is neither None nor exactly a str.
    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        pattern: Optional[str] = None,
    ) -> None:
        check_arg("pattern", pattern, str, optional=True)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )
        self.pattern: Optional[str] = pattern

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`String` followed by "pattern" (None when unknown)."""
        d = super().to_dict()
        d["pattern"] = self.pattern
        return d

    @classmethod
    def from_dict(cls: Type[FormattedStringType], d: Dict[str, Any]) -> FormattedStringType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`; a missing
        "pattern" reads as None.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name".
        """
        check_arg("d", d, dict)
        return cls(
            name=d["name"],
            children=ValueMeta.children_from_dict(d),
            categories=d.get("categories"),
            nan_freq=d.get("nan_freq"),
            num_rows=d.get("num_rows"),
            pattern=d.get("pattern"),
        )

    def __repr__(self) -> str:
        return "<Nominal[%s]: %s(name=%s, pattern=%r)>" % (
            self.dtype,
            type(self).__name__,
            self.name,
            self.pattern,
        )


def _object_column(values: Sequence[Any]) -> np.ndarray:
    column = np.empty(len(values), dtype=object)
    column[:] = list(values)
    return column


class GroupedString(String):
    """The meta of several text columns learned together as one column.

    Each row's values of the label columns (``labels``, in order) are joined with "|" into one
    text of the meta's own column ``name``; a missing value is written "<NA>", and a row whose
    label values are all missing is a missing value of the joined column. A model of the joined
    column (a histogram) thus learns which combinations occur together; its samples are split
    back into the label columns by :meth:`convert_df_for_children`, where every "<NA>" part
    becomes a missing value again.

    The meta has one :class:`String` child per label column. A frame holds either the joined
    column (table form) or the label columns (child form); :meth:`extract` and
    :meth:`update_meta` accept both and never change the caller's frame.

    Args:
        name: the joined column's name; it must differ from every label.
        children: the metas of the label columns; None builds one :class:`String` per label.
        categories: the joined texts' categories; None until extracted.
        nan_freq: the share of rows missing in every label column; None until extracted.
        num_rows: the number of rows seen; None until extracted.
        labels: the names of the label columns, a list or tuple of texts, in joining order;
            None takes the names of ``children``.

    Raises:
        TypeError: for a wrongly typed ``name``, ``nan_freq`` or ``num_rows``, ``labels`` that
            are not a list or tuple of texts, or children that are not metas.
        ValueError: without labels, for repeated labels, a label equal to ``name``, or children
            whose names are not the labels.
    """

    separator: str = _GROUP_SEPARATOR
    missing_text: str = _MISSING_LABEL

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[ValueMeta]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
        labels: Optional[Sequence[str]] = None,
    ) -> None:
        check_arg("name", name, str)
        if children is not None:
            children = list(children)
            for child in children:
                if not isinstance(child, Meta):
                    raise arg_type_error("children", Meta, child)
        if labels is None:
            labels = [child.name for child in children] if children is not None else []
        elif type(labels) is not list and type(labels) is not tuple:
            raise arg_type_error("labels", list, labels)
        labels = list(labels)
        for label in labels:
            check_arg("labels", label, str)
        if len(labels) == 0:
            raise ValueError("At least one label must be given")
        if len(set(labels)) != len(labels):
            raise ValueError("Labels must not repeat, got " + str(labels))
        if name in labels:
            raise ValueError("Value of 'name' can't be equal to any other label.")
        if children is None:
            children = [String(label) for label in labels]
        elif [child.name for child in children] != labels:
            raise ValueError(
                "The children of %s must be named after its labels %s, got %s"
                % (name, labels, [child.name for child in children])
            )
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )
        self._labels: List[str] = labels

    @property
    def labels(self) -> List[str]:
        """A new list of the label columns' names, in joining order."""
        return list(self._labels)

    # -- table form and child form ------------------------------------------------------------

    def join(self, df: pd.DataFrame) -> pd.Series:
        """The joined texts of the label columns of ``df``: a new series with the frame's index,
        named after the meta; ``df`` is not changed.

        A label value that is itself the text "<NA>" cannot be told from a missing one and is
        split back as missing.

        Raises:
            KeyError: when a label column is missing.
            ValueError: when a label value contains "|", which could not be split back.
        """
        missing_columns = [label for label in self._labels if label not in df.columns]
        if missing_columns:
            raise KeyError(missing_columns[0])
        parts = []
        all_missing = np.ones(len(df), dtype=bool)
        for label in self._labels:
            column = df[label]
            isna = np.asarray(column.isna(), dtype=bool)
            all_missing &= isna
            # As pandas writes each value as text: a float32 0.1 is "0.1", not its float64 form.
            texts = column.astype(str).to_numpy(dtype=object, copy=True)
            present = ~isna
            for text in texts[present]:
                if self.separator in text:
                    raise ValueError(
                        "Column '%s' holds %r, which contains the separator %r of %s."
                        % (label, text, self.separator, self.name)
                    )
            texts[isna] = self.missing_text
            parts.append(texts.tolist())
        joined = _object_column(join_parts(parts, sep=self.separator, na_rep=self.missing_text))
        joined[all_missing] = None
        return pd.Series(joined, index=df.index, name=self.name, dtype=object)

    def split(self, sr: pd.Series) -> List[np.ndarray]:
        """The values of a joined column split into one object array per label column.

        The n-th part of a text is what stands after its n-th "|" (the last part keeps the rest
        of the text); a part "<NA>", a part that a shorter text lacks and every part of a
        missing value are None. Values that are not texts are split as pandas writes them as
        text (``astype(str)``).
        """
        isna = np.asarray(sr.isna(), dtype=bool)
        texts = sr.astype(str).to_numpy(dtype=object, copy=True)
        texts[isna] = None
        columns = split_parts(
            texts.tolist(),
            len(self._labels),
            sep=self.separator,
            replace={self.missing_text: None},
        )
        return [_object_column(column) for column in columns]

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the joined column of ``df``, in place, by the label columns (in label order,
        at the joined column's position); see :meth:`split`.

        Raises:
            KeyError: when ``df`` has no joined column; the frame is unchanged.
            ValueError: when the joined column occurs twice or a label column exists already;
                the frame is unchanged.
        """
        if self.name not in df.columns:
            raise KeyError(self.name)
        position = df.columns.get_loc(self.name)
        if not isinstance(position, (int, np.integer)):
            raise ValueError("cannot split %s: the frame holds it more than once" % (self.name,))
        for label in self._labels:
            if label in df.columns:
                raise ValueError("cannot insert %s, already exists" % (label,))
        joined = df[self.name]
        parts = self.split(joined)
        df.drop(columns=self.name, inplace=True)
        inserted: List[str] = []
        try:
            for offset, (label, values) in enumerate(zip(self._labels, parts, strict=True)):
                df.insert(int(position) + offset, label, values)
                inserted.append(label)
        except BaseException:
            df.drop(columns=inserted, inplace=True)
            df.insert(int(position), self.name, joined)
            raise

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Replace the label columns of ``df``, in place, by the joined column, at the position
        of the leftmost label column; see :meth:`join`.

        Raises:
            KeyError: when a label column is missing; the frame is unchanged.
            ValueError: when the joined column's name is taken or a label value contains "|";
                the frame is unchanged.
        """
        if self.name in df.columns:
            raise ValueError("cannot insert %s, already exists" % (self.name,))
        joined = self.join(df)
        position = min(int(df.columns.get_loc(label)) for label in self._labels)
        df.drop(columns=self._labels, inplace=True)
        df.insert(position, self.name, joined.to_numpy(dtype=object))

    def _table_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """A frame holding the joined column, without changing ``df``: a shallow copy of ``df``,
        with the label columns joined when ``df`` holds those instead of the joined column."""
        work = df.copy(deep=False)
        if self.name not in work.columns and all(label in work.columns for label in self._labels):
            self.revert_df_from_children(work)
        return work

    # -- extraction -----------------------------------------------------------------------------

    def extract(self, df: pd.DataFrame) -> "GroupedString":
        """Extract the joined texts' categories and missing share, and the label metas, from a
        frame in table or child form; ``df`` is not changed.

        Returns:
            The meta itself.
        """
        super().extract(self._table_form(df))
        return self

    def update_meta(self, df: pd.DataFrame) -> "GroupedString":
        """Update the meta and the label metas with a further batch in table or child form;
        ``df`` is not changed.

        Returns:
            The meta itself.
        """
        super().update_meta(self._table_form(df))
        return self

    # -- dictionary form ------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The dictionary of :class:`String` followed by "labels" (a new list)."""
        d = super().to_dict()
        d["labels"] = list(self._labels)
        return d

    @classmethod
    def from_dict(cls: Type[GroupedStringType], d: Dict[str, Any]) -> GroupedStringType:
        """A new meta of this class from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name" or "labels".
            ValueError: when the stored labels and children do not agree.
        """
        check_arg("d", d, dict)
        labels = d["labels"]
        return cls(
            name=d["name"],
            children=ValueMeta.children_from_dict(d),
            categories=d.get("categories"),
            nan_freq=d.get("nan_freq"),
            num_rows=d.get("num_rows"),
            labels=list(labels) if type(labels) is tuple else labels,
        )

    def __repr__(self) -> str:
        return "<Nominal[%s]: %s(name=%s, labels=%s)>" % (
            self.dtype,
            type(self).__name__,
            self.name,
            self._labels,
        )
