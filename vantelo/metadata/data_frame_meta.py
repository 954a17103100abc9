"""The table meta: the metas of a table's columns and what the table as a whole carries.

A :class:`DataFrameMeta` is a mutable mapping from column name to column meta, in column order.
Besides the column metas it records the table's original column names (``columns``), its row
count, the names of the annotated column groups (``annotations``), the association rules that
bind its categories (``associations``) and, for tables of sequences, the names of the entity and
time columns (``id_index``, ``time_index``).

Table form and child form
-------------------------
A frame that holds the table's own columns is in *table form*. Some column metas stand for
several child columns: a JSON column for its leaves, an address column for its parts. In *child
form* each of those columns is replaced by its children's columns, which is what column models
and association rules read. :meth:`DataFrameMeta.convert_df_for_children` puts a frame into child
form, :meth:`DataFrameMeta.revert_df_from_children` turns child columns back into the table's
columns, and :meth:`DataFrameMeta.unfold` lends a frame in child form to a block and gives it back
exactly as it was.

Only column metas whose children replace them take part: a meta with children that is not an
:class:`~vantelo.metadata.base.Affine` meta. Dates and numbers keep their own column in child
form (a date meta's children are derived parts that serve its own extraction, not columns of
the table), and metas without children have nothing to unfold. An annotation given in its parts
(the table holds the part columns, not the joined column) is already in child form: when the
table meta knows its ``columns``, a meta whose own name is not among them is never joined.

Every reshaping either completes or leaves the frame as it found it: a hook that fails part-way
has the frame restored (the metas already converted are undone) before the error is raised.
"""

import copy as _copy
import importlib
import pkgutil
from collections.abc import MutableMapping
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Sequence

import pandas as pd

from vantelo.metadata.base import Affine, Meta
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["DataFrameMeta"]

_VALUE_META_PACKAGE = "vantelo.metadata.value"
_value_metas_loaded = False


def _load_value_metas() -> None:
    """Import every module of the value-meta package once, so that the meta registry knows all
    column meta classes when a stored table meta is read back."""
    global _value_metas_loaded
    if _value_metas_loaded:
        return
    package = importlib.import_module(_VALUE_META_PACKAGE)
    for module in pkgutil.iter_modules(package.__path__):
        importlib.import_module(_VALUE_META_PACKAGE + "." + module.name)
    _value_metas_loaded = True


def _as_columns(columns: Optional[Sequence[Any]]) -> Optional[pd.Index]:
    if columns is None:
        return None
    return pd.Index(list(columns), dtype=object)


def _values_of(sr: pd.Series) -> Any:
    """The values of a column for writing back under its own name, without index alignment
    and with its own dtype."""
    return sr.array


def _reorder(df: pd.DataFrame, order: Sequence[Any]) -> None:
    """Reorder the columns of ``df`` in place: the names of ``order`` that it holds first, in
    that order, then its other columns as they stand."""
    known = set(order)
    target = [c for c in order if c in df.columns]
    target += [c for c in df.columns if c not in known]
    if list(df.columns) == target:
        return
    for position, name in enumerate(target):
        if df.columns[position] != name:
            df.insert(position, name, df.pop(name))


class _FrameState:
    """The column layout of a frame before it is reshaped, and copies of the columns that the
    reshaping takes away, so that the frame can be put back exactly."""

    def __init__(self, df: pd.DataFrame) -> None:
        self.order: List[Any] = list(df.columns)
        self._original = set(self.order)
        self.saved: Dict[Any, pd.Series] = {}
        # The metas whose hook ran on the frame, in the order they ran.
        self.reshaped: List[Meta] = []

    def keep(self, df: pd.DataFrame, names: Sequence[Any]) -> None:
        """Set aside the columns ``names`` (those the frame held at the start) before a hook may
        remove or replace them.

        Raises:
            ValueError: when the frame's column names are not unique.
        """
        if not df.columns.is_unique:
            raise ValueError(
                "The frame's column names are not unique: %s"
                % sorted(set(df.columns[df.columns.duplicated()]), key=str)
            )
        for name in names:
            if name in self._original and name in df.columns and name not in self.saved:
                self.saved[name] = df[name].copy()

    def restore(self, df: pd.DataFrame) -> None:
        """Give ``df`` back its columns: those added since are removed, those set aside are put
        back, and the columns stand in their first order."""
        extra = [c for c in df.columns if c not in self._original]
        if extra:
            df.drop(columns=extra, inplace=True)
        for name, sr in self.saved.items():
            df[name] = _values_of(sr)
        _reorder(df, self.order)

    def restore_after(self, error: BaseException, df: pd.DataFrame) -> None:
        """:meth:`restore` while ``error`` is being raised; a failure of the restore is attached
        to ``error`` as a note, so that the caller still sees the original error."""
        try:
            self.restore(df)
        except Exception as restore_error:
            if hasattr(error, "add_note"):
                error.add_note("Restoring the frame failed as well: %r" % (restore_error,))


class DataFrameMeta(Meta[Meta], MutableMapping):  # type: ignore[misc]
    """The meta of a whole table: a mutable mapping from column name to column meta.

    Args:
        name: the table meta's name.
        children: the column metas, keyed by their names in the given order.
        num_rows: the number of rows seen; None until extracted.
        annotations: names of the column metas that the user built as annotations (column groups
            such as addresses or persons); None for none.
        associations: the table's association rules; None for none.
        columns: the table's own column names, in order; None until extracted.
        id_index: the name of the entity identifier column of a table of sequences.
        time_index: the name of the time column of a table of sequences.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``num_rows`` not None or exactly an int,
            ``annotations`` or ``associations`` not None or exactly a list, or ``id_index`` or
            ``time_index`` not None or exactly a str.
    """

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[Meta]] = None,
        num_rows: Optional[int] = None,
        annotations: Optional[List[str]] = None,
        associations: Optional[list] = None,
        columns: Optional[Sequence[Any]] = None,
        id_index: Optional[str] = None,
        time_index: Optional[str] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("num_rows", num_rows, int, optional=True)
        check_arg("annotations", annotations, list, optional=True)
        check_arg("associations", associations, list, optional=True)
        check_arg("id_index", id_index, str, optional=True)
        check_arg("time_index", time_index, str, optional=True)
        super().__init__(name=name, children=children, num_rows=num_rows)
        self.annotations: List[str] = annotations if annotations is not None else []
        self.associations: list = associations if associations is not None else []
        self._columns: Optional[pd.Index] = _as_columns(columns)
        self.id_index = id_index
        self.time_index = time_index

    # ----------------------------------------------------------------------------------------
    # Mapping and attributes
    # ----------------------------------------------------------------------------------------

    def __setitem__(self, k: str, v: Meta) -> None:
        check_arg("k", k, str)
        if not isinstance(v, Meta):
            raise arg_type_error("v", Meta, v)
        self._children[k] = v

    def __delitem__(self, k: str) -> None:
        check_arg("k", k, str)
        del self._children[k]

    @property
    def columns(self) -> Optional[pd.Index]:
        """The table's own column names in order (an index), or None while unknown. Assigning a
        sequence of names stores them as an index."""
        return self._columns

    @columns.setter
    def columns(self, columns: Optional[Sequence[Any]]) -> None:
        self._columns = _as_columns(columns)

    @property
    def original_columns(self) -> Optional[pd.Index]:
        """Another name for :attr:`columns`."""
        return self._columns

    @original_columns.setter
    def original_columns(self, columns: Optional[Sequence[Any]]) -> None:
        self._columns = _as_columns(columns)

    def copy(self) -> "DataFrameMeta":
        """A new table meta with the same name, attributes and column metas.

        The mapping and every list, dictionary or set attribute are new containers, so setting
        or deleting a column, writing ``num_rows`` or changing ``annotations`` or
        ``associations`` on the copy leaves this meta unchanged. The column metas and rules
        themselves are shared, not copied.
        """
        new = _copy.copy(self)
        for key, value in list(vars(new).items()):
            if isinstance(value, (list, dict, set)):
                setattr(new, key, _copy.copy(value))
        return new

    def set_indices(self, df: pd.DataFrame) -> pd.DataFrame:
        """A frame like ``df`` whose row index is made of the entity column (``id_index``) and
        then the time column (``time_index``), both taken out of the columns.

        Raises:
            ValueError: when neither index name is set.
            KeyError: when ``df`` lacks one of the columns.
        """
        names = [name for name in (self.id_index, self.time_index) if name is not None]
        if not names:
            raise ValueError(
                "Table meta '%s' has neither 'id_index' nor 'time_index' set." % (self.name,)
            )
        return df.set_index(names)

    def _comparable_attributes(self) -> Dict[str, Any]:
        attributes = super()._comparable_attributes()
        if self._columns is not None:
            attributes["_columns"] = list(self._columns)
        attributes["associations"] = [
            rule.to_dict() if hasattr(rule, "to_dict") else rule for rule in self.associations
        ]
        return attributes

    # ----------------------------------------------------------------------------------------
    # Table form and child form
    # ----------------------------------------------------------------------------------------

    @staticmethod
    def _unfolds(meta: Meta) -> bool:
        """Whether the child form replaces the meta's column by its children's columns."""
        return len(meta) > 0 and not isinstance(meta, Affine)

    def _joined_in_table(self, meta: Meta) -> bool:
        """Whether the table form holds the meta's own column (rather than its children's)."""
        return self._columns is None or meta.name in self._columns

    def _convert(self, df: pd.DataFrame) -> _FrameState:
        state = _FrameState(df)
        try:
            for meta in self.children:
                if self._unfolds(meta) and meta.name in df.columns:
                    state.keep(df, [meta.name] + list(meta.keys()))
                    meta.convert_df_for_children(df)
                    state.reshaped.append(meta)
        except BaseException as error:
            state.restore_after(error, df)
            raise
        return state

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Put ``df`` into child form in place: every column meta whose children replace it
        (see the module description) converts its column, in column order.

        Columns that the frame does not hold are skipped (the frame may already hold their
        children's columns). When a conversion fails, the frame is restored before the error is
        raised.
        """
        self._convert(df)

    def _revert(self, df: pd.DataFrame, metas: Sequence[Meta]) -> None:
        """Join the child columns of ``metas`` back, in the given order; restore ``df`` when a
        join fails."""
        state = _FrameState(df)
        try:
            for meta in metas:
                state.keep(df, list(meta.keys()))
                meta.revert_df_from_children(df)
        except BaseException as error:
            state.restore_after(error, df)
            raise

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Turn child columns of ``df`` back into the table's columns, in place, in reverse column
        order.

        A column meta is joined when the frame holds none of its own column and some of its
        children's columns (all of them, or the meta's own error is raised), and when the table
        form holds its joined column. When a join fails, the frame is restored before the error is
        raised.
        """
        metas = []
        for meta in reversed(self.children):
            if not self._unfolds(meta) or not self._joined_in_table(meta):
                continue
            if meta.name in df.columns:
                continue
            if any(name in df.columns for name in meta.keys()):
                metas.append(meta)
        self._revert(df, metas)

    @contextmanager
    def unfold(self, df: pd.DataFrame) -> Iterator[pd.DataFrame]:
        """Context in which ``df`` itself is in child form.

        On entry the frame is converted (:meth:`convert_df_for_children`). When the block ends
        normally, the column metas that converted join their columns back; in any case the frame
        is then given back exactly as it was lent: the same columns in the same order, with the
        values and dtypes it had. Columns the block added are removed; changes the block made to
        child columns are not kept.
        """
        state = self._convert(df)
        try:
            yield df
        except BaseException as error:
            state.restore_after(error, df)
            raise
        try:
            self._revert(df, state.reshaped[::-1])
        finally:
            state.restore(df)

    # ----------------------------------------------------------------------------------------
    # Extraction
    # ----------------------------------------------------------------------------------------

    def _in_child_form(self, meta: Meta, df: pd.DataFrame) -> bool:
        """Whether ``df`` holds the meta's children's columns instead of its own column."""
        return (
            meta.name not in df.columns
            and self._unfolds(meta)
            and all(name in df.columns for name in meta.keys())
        )

    def _frame_for(self, meta: Meta, work: pd.DataFrame) -> pd.DataFrame:
        """The frame from which a column meta learns: ``work`` itself, or, for a meta given in its
        parts, a private frame of its part columns joined into its own column."""
        if not self._in_child_form(meta, work):
            return work
        private = work.loc[:, list(meta.keys())]
        meta.revert_df_from_children(private)
        return private if meta.name in private.columns else work

    def _described_columns(self, df: pd.DataFrame) -> pd.Index:
        """The columns of ``df`` that a column meta describes, in the frame's order."""
        described = set()
        for meta in self.children:
            if self._in_child_form(meta, df):
                described.update(meta.keys())
            else:
                described.add(meta.name)
        return pd.Index([c for c in df.columns if c in described], dtype=object)

    def extract(self, df: pd.DataFrame) -> "DataFrameMeta":
        """Extract every column meta from ``df``, then the association rules not yet extracted.

        Each column meta learns from the table form of its column (a meta given in its parts
        from its parts joined). ``num_rows`` becomes the frame's row count and, when unknown,
        ``columns`` the frame's columns that the metas describe. ``df`` is not changed.

        Returns:
            The meta itself.
        """
        work = df.copy(deep=False)
        for meta in self.children:
            meta.extract(self._frame_for(meta, work))
        self.num_rows = len(df)
        if self._columns is None:
            self._columns = self._described_columns(df)
        for rule in self.associations:
            rule.extract(work, self)
        return self

    def update_meta(self, df: pd.DataFrame) -> "DataFrameMeta":
        """Update every column meta with a further batch ``df`` and add its rows to
        ``num_rows``. ``df`` is not changed.

        Returns:
            The meta itself.
        """
        work = df.copy(deep=False)
        for meta in self.children:
            meta.update_meta(self._frame_for(meta, work))
        self.num_rows = len(df) if self.num_rows is None else self.num_rows + len(df)
        if self._columns is None:
            self._columns = self._described_columns(df)
        return self

    # ----------------------------------------------------------------------------------------
    # Dictionary form
    # ----------------------------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The table meta as a plain dictionary: "name", "class_name", "num_rows", "children"
        (each column meta's dictionary under its key, or None without columns), "annotations",
        "associations" (each rule's dictionary), "columns" (a list, or None), "id_index" and
        "time_index"."""
        return {
            "name": self.name,
            "class_name": type(self).__name__,
            "num_rows": self.num_rows,
            "children": {k: meta.to_dict() for k, meta in self.items()} if len(self) else None,
            "annotations": list(self.annotations),
            "associations": [rule.to_dict() for rule in self.associations],
            "columns": list(self._columns) if self._columns is not None else None,
            "id_index": self.id_index,
            "time_index": self.time_index,
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DataFrameMeta":
        """A new table meta from a dictionary written by :meth:`to_dict`: the column metas in
        their stored order (each rebuilt as the class its dictionary names), the rules, the
        column names and the other attributes.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or a stored value has the wrong type.
            KeyError: when ``d`` has no "name", or a column meta's dictionary no "class_name".
            ValueError: when a column meta's class is unknown.
        """
        from vantelo.metadata.rules.association import Association

        check_arg("d", d, dict)
        _load_value_metas()
        annotations = d.get("annotations")
        associations = d.get("associations")
        meta = cls(
            name=d["name"],
            num_rows=d.get("num_rows"),
            annotations=list(annotations) if annotations is not None else None,
            associations=(
                [Association.from_dict(rule) for rule in associations]
                if associations is not None
                else None
            ),
            columns=d.get("columns"),
            id_index=d.get("id_index"),
            time_index=d.get("time_index"),
        )
        for key, child in (d.get("children") or {}).items():
            meta[key] = Meta.from_name_and_dict(child["class_name"], child)
        return meta
