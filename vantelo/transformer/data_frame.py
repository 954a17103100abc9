"""The table transformer: a whole frame to the engine's columns and back.

:class:`DataFrameTransformer` holds one child transformer per column model of a table model and
runs them together: ``transform`` turns the table's columns into the columns the engine learns
on (numbers as 32-bit floats, categories as 64-bit class indices, 0 for a missing value),
``inverse_transform`` turns generated columns back into the table's columns, with the dtypes
the fitted frame had.

Chain of a column, chosen by :meth:`DataFrameTransformer.from_meta` from its model and meta
(first rule that applies):

==========================================  ===================================================
column                                      child transformer (engine columns)
==========================================  ===================================================
a group of columns learned whole: a         ``CategoricalTransformer`` over the joined rows
discrete model of a grouped string or       (``<group name>``): the group's columns are
of a company, whose joined rows split       joined ("|" between the values) before the
back into its columns                       children read them, and generated rows are split
                                            back into the columns, in their fitted dtypes
a meta the table splits into child          none: its columns pass through unchanged
columns (address, person, bank details,
a grouped string or company of many
categories, ...)
constant: one category                      ``DropConstantColumnTransformer`` learning the
                                            value at fit (none); with missing values it runs
                                            after a ``NanTransformer`` (``<name>_nan``)
no category at all (only missing values)    ``DropConstantColumnTransformer`` writing NaN
date (``Horlan``), business date            ``DateTransformer`` (``<name>`` and, unless
(``BusHorlan``), whatever its model         ``continuous_only_dates``, ``<name>_hour``,
                                            ``_dow``, ``_day``, ``_month``); after a
                                            ``NanTransformer`` when values are missing
boolean (``Bool``, ``IntegerBool``),        ``CategoricalTransformer`` over the model's (or
a discrete model, or a meta that is not     the meta's) categories, learned at fit when
``Affine``                                  unknown (``<name>``)
time span (``TimeDelta``) of a              ``NanTransformer`` when values are missing, then
continuous model                            ``TimeDeltaTransformer``, then the scaler
any other number of a continuous model      ``NanTransformer`` when values are missing, then
                                            ``SpikeTransformer`` (``<name>_spike``) when the
                                            column can hold values that fill a large share
                                            of it, then the scaler: ``StandardScaler``, or
                                            ``QuantileTransformer`` with ``quantile``
==========================================  ===================================================

"Values are missing" means the meta's missing share is above 0; the chain of a column of
several steps is a ``SequentialTransformer`` named after the column.

The child transformers touch disjoint groups of columns ("lanes": children that share a column
form one lane and run in their order), so the lanes run side by side on their own copies of
their columns, in up to ``max_workers`` threads (None: as many as there are lanes and cores;
1: one after the other). Lanes whose children may draw from numpy's global random state (a
scaler with noise, masks, transformers of the user) run one after the other in the calling
thread, so that a seeded run gives the same result for any worker count. The caller's frame is
never changed unless ``inplace`` is set, and never left half-changed: a failing step leaves it
as it was given.

``fit`` records the dtype of every column read, and for a column of numbers the resolution it
shows (the fewest decimals, up to twelve, that write all its values, or all but a stray one in
a hundred that needs more: a float artefact such as 54.013333333333335 among coordinates of 7
or 8 decimals) and its range;
``inverse_transform`` gives the rebuilt columns that dtype back where their values allow it, so
that generated columns come back in the form of the fitted ones:

- whole numbers (an integer dtype, an ``Integer`` meta, or no decimals shown) are rounded and
  clipped to the fitted range; missing values stay missing (an integer numpy dtype then gives
  way to float64, a nullable one keeps them);
- other numbers are rounded to the decimals the fitted column showed, in their own dtype;
- dates are parsed again for a date-time column (a zoned chain gives them back in its zone);
- texts of a ``string`` column come back as ``string``, categories of a categorical column as
  that categorical dtype, and a column of objects (True/False with missing values, say) as
  objects, missing values as None where the fitted column wrote them so.

``inverse_transform(transform(df))`` thus gives back ``df``: dates to the resolution of their
format, continuous numbers to 32-bit float precision or their decimals. A transformer stored
before the resolution of numbers was recorded rounds only by dtype and meta.

The chain of a column is built in :mod:`vantelo.transformer.column_chain`, the lanes run in
:mod:`vantelo.transformer.lanes`, dtypes are recorded and restored in
:mod:`vantelo.transformer.dtype_record`; this module holds the table transformer itself.
"""

from __future__ import annotations

import logging
import warnings
from typing import Any, Callable, Dict, Hashable, List, Optional, Union

import pandas as pd

from vantelo.config import MetaTransformerConfig
from vantelo.metadata.base import Meta
from vantelo.metadata.data_frame_meta import DataFrameMeta
from vantelo.metadata.value.bool import IntegerBool
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.continuous import Integer
from vantelo.model.wenmoor import DataFrameModel
from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.column_chain import (
    _checked_config,
    _group_columns,
    _group_parts,
    _learned_whole,
    _splits_into_children,
    column_transformer,
    reads_number_texts,
)
from vantelo.transformer.dtype_record import (
    _date_format_of,
    _dtype_record,
    _parsed_numbers,
    _restored,
    checked_dtype_record,
    generated_text_record,
)
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.transformer.lanes import _Lane, _lanes, _ordered, _run
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["DataFrameTransformer"]

logger = logging.getLogger(__name__)


def _check_frame(df: Any) -> pd.DataFrame:
    if not isinstance(df, pd.DataFrame):
        raise arg_type_error("df", pd.DataFrame, df)
    if not df.columns.is_unique:
        raise ValueError(
            "The frame's column names are not unique: %s"
            % sorted(set(df.columns[df.columns.duplicated()]), key=str)
        )
    return df


def _check_max_workers(max_workers: Any) -> Optional[int]:
    check_arg("max_workers", max_workers, int, optional=True)
    if max_workers is not None and max_workers < 1:
        raise ValueError("max_workers must be at least 1, got %d" % max_workers)
    return max_workers  # type: ignore[no-any-return]


def _write_back(df: pd.DataFrame, result: pd.DataFrame) -> pd.DataFrame:
    """Make ``df`` hold exactly the columns of ``result``, in place; put it back as it was when
    that fails."""
    saved = [(label, df[label]) for label in df.columns]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
            df.drop(columns=list(df.columns), inplace=True)
            for label in result.columns:
                df[label] = result[label]
    except BaseException:
        df.drop(columns=list(df.columns), inplace=True)
        for label, values in saved:
            df[label] = values
        raise
    return df


# -- the table transformer -------------------------------------------------------------------


class DataFrameTransformer(SequentialTransformer):
    """Transforms a whole frame with one child transformer per column (or column group).

    Args:
        meta: the table meta of the columns; it tells which columns a table splits into child
            columns and the table's column order. Kept as given.
        transformers: the children, in order; children that share a column run one after the
            other in this order.
        name: the transformer's name; the meta's name when None.

    Raises:
        TypeError: when ``meta`` is not a ``DataFrameMeta``, ``transformers`` not exactly a list
            of transformers or ``name`` neither None nor exactly a str.
    """

    def __init__(
        self,
        meta: DataFrameMeta,
        transformers: Optional[List[Transformer]] = None,
        name: Optional[str] = None,
    ) -> None:
        if not isinstance(meta, DataFrameMeta):
            raise arg_type_error("meta", DataFrameMeta, meta)
        check_arg("name", name, str, optional=True)
        super().__init__(meta.name if name is None else name, transformers=transformers)
        self.meta = meta
        # Column -> description of its dtype (and the form of its numbers) in the frame last
        # fitted.
        self._dtypes: Dict[Hashable, Dict[str, Any]] = {}
        # The transformers this one is the sum of: fitting the sum fits them too.
        self._parts: List[DataFrameTransformer] = []

    # -- building ---------------------------------------------------------------------------

    @classmethod
    def from_meta(  # type: ignore[override]
        cls,
        meta: Union[DataFrameModel, DataFrameMeta],
        config: Union[MetaTransformerConfig, Dict[str, Any], None] = None,
    ) -> DataFrameTransformer:
        """An unfitted transformer with one child per column model, chosen for the column's
        kind (see the module description).

        Args:
            meta: the table model; a table meta is given the package's default models first.
            config: the settings; None for the defaults, a stored dictionary of the record is
                accepted as well. The record is read here and not kept.

        Raises:
            TypeError: for a ``meta`` that is neither a table model nor a table meta, or
                settings of the wrong kind.
        """
        settings = _checked_config(config)
        if isinstance(meta, DataFrameMeta):
            from vantelo.model.factory import ModelFactory

            meta = ModelFactory()(meta)
        if not isinstance(meta, DataFrameModel):
            raise arg_type_error("meta", DataFrameModel, meta)
        children: List[Transformer] = []
        for model in meta.children:
            child = column_transformer(model, settings)
            if child is None:
                logger.debug("Column %r (%s) passes through", model.name, type(model).__name__)
                continue
            logger.debug("Column %r (%s): %r", model.name, type(model).__name__, child)
            children.append(child)
        return cls(meta=meta.meta, transformers=children)

    def __add__(self, other: Any) -> DataFrameTransformer:
        """One transformer over the children of this one followed by those of ``other`` (the
        same objects): fitting the sum fits both."""
        if not isinstance(other, DataFrameTransformer):
            return NotImplemented
        a, b = self.meta, other.meta
        children = list(a.values()) + [m for k, m in b.items() if k not in a]
        columns = None
        if a.columns is not None and b.columns is not None:
            columns = list(dict.fromkeys(list(a.columns) + list(b.columns)))
        meta = DataFrameMeta(
            name=a.name,
            children=children,
            num_rows=a.num_rows if a.num_rows is not None else b.num_rows,
            annotations=list(dict.fromkeys(a.annotations + b.annotations)),
            associations=list(a.associations)
            + [r for r in b.associations if r not in a.associations],
            columns=columns,
            id_index=a.id_index if a.id_index is not None else b.id_index,
            time_index=a.time_index if a.time_index is not None else b.time_index,
        )
        total = DataFrameTransformer(
            meta=meta, transformers=self.transformers + other.transformers, name=self.name
        )
        total._dtypes = {**other._dtypes, **self._dtypes}
        total._fitted = self._fitted and other._fitted
        total._parts = [self, other]
        return total

    # -- columns ----------------------------------------------------------------------------

    @property
    def out_columns(self) -> List[Any]:
        """The columns ``transform`` produces, in order: each child's, in child order (a column
        that a later child reads and does not write again is left out)."""
        columns: List[Any] = []
        for child in self.transformers:
            child_in = set(child.in_columns)
            child_out = list(child.out_columns)
            kept = set(child_out)
            columns = [c for c in columns if c not in child_in or c in kept]
            columns.extend(c for c in child_out if c not in columns)
        return columns

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame, max_workers: Optional[int] = None) -> DataFrameTransformer:
        """Fit every child on ``df`` (children of one lane each on the frame as the ones before
        it transformed it); ``df`` is not changed. Returns the transformer.

        Args:
            df: a frame with the columns the children read.
            max_workers: the most threads to use; None lets the lanes and cores decide.

        Raises:
            TypeError, ValueError: for a non-frame, repeated column names or a bad worker
                count; errors of the children pass unchanged.
        """
        self._fit_lanes(df, max_workers, transform=False)
        return self

    def fit_transform(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """Fit every child and transform ``df`` in one pass; returns the transformed frame (see
        :meth:`transform`)."""
        check_arg("inplace", inplace, bool)
        result = self._fit_lanes(df, max_workers, transform=True, **kwargs)
        return _write_back(df, result) if inplace else result

    def transform(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """The engine's columns of ``df``: ``out_columns`` first, in order, then the columns no
        child touches, on the row labels of ``df``.

        Args:
            df: a frame with the columns the children read (a column the table splits into
                child columns may be given joined).
            inplace: change ``df`` itself into the result (and return it); otherwise ``df``
                is left as it is.
            max_workers: the most threads to use; None lets the lanes and cores decide.
            kwargs: passed to every child's ``transform``.

        Raises:
            TransformerNotFitError: before ``fit``.
            TypeError, ValueError: for a non-frame, repeated column names or a bad argument;
                errors of the children pass unchanged. ``df`` is then unchanged.
        """
        check_arg("inplace", inplace, bool)
        self._require_fitted()
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        source = self._child_form(df)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(source, lane)
                for _, child in lane.children:
                    frame = child.transform(frame, **kwargs)
                return frame

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        result = self._assemble(source, lanes, results, self.out_columns)
        return _write_back(df, result) if inplace else result

    def inverse_transform(
        self,
        df: pd.DataFrame,
        produce_nans: bool = True,
        inplace: bool = False,
        max_workers: Optional[int] = None,
        **kwargs: Any,
    ) -> pd.DataFrame:
        """The table's columns rebuilt from the engine's columns of ``df``, on its row labels.

        Each lane runs its children's inverses in reverse order; the rebuilt columns get the
        dtypes of the fitted frame back where their values allow it (whole numbers rounded for
        an integer column, dates parsed for a date-time column), child columns are joined into
        their table column when all of them are there, and the table's columns come first, in
        the table's order.

        Args:
            df: a frame of engine columns (``out_columns``).
            produce_nans: whether the rebuilt columns may hold missing values; passed to every
                child.
            inplace: change ``df`` itself into the result (and return it); otherwise ``df``
                is left as it is.
            max_workers: the most threads to use; None lets the lanes and cores decide.
            kwargs: passed to every child's ``inverse_transform``.

        Raises:
            TransformerNotFitError: before ``fit``.
            TypeError, ValueError: for a non-frame, repeated column names or a bad argument;
                errors of the children pass unchanged. ``df`` is then unchanged.
        """
        check_arg("inplace", inplace, bool)
        self._require_fitted()
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(df, lane)
                for _, child in reversed(lane.children):
                    frame = child.inverse_transform(frame, produce_nans=produce_nans, **kwargs)
                return self._restore_dtypes(frame, lane)

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        result = self._assemble(df, lanes, results, self.in_columns)
        result = self._table_form(result)
        return _write_back(df, result) if inplace else result

    # -- helpers ----------------------------------------------------------------------------

    def _require_fitted(self) -> None:
        if not self._fitted:
            raise TransformerNotFitError(
                "%s(name=%s) has not been fit." % (type(self).__name__, self.name)
            )

    def _fit_lanes(
        self, df: pd.DataFrame, max_workers: Any, transform: bool, **kwargs: Any
    ) -> pd.DataFrame:
        """Fit the lanes on ``df``; with ``transform``, also return the transformed frame."""
        _check_frame(df)
        workers = _check_max_workers(max_workers)
        source = self._child_form(df)
        lanes = _lanes(self.transformers)

        def job(lane: _Lane) -> Callable[[], pd.DataFrame]:
            def run() -> pd.DataFrame:
                frame = self._lane_frame(source, lane)
                last = len(lane.children) - 1
                for i, (_, child) in enumerate(lane.children):
                    child.fit(frame)
                    if transform or i < last:
                        frame = child.transform(frame, **kwargs)
                return frame

            return run

        results = _run([job(lane) for lane in lanes], _ordered(lanes), workers)
        # Columns whose texts are written anew: their dtype without the fitted texts.
        new_texts = {
            column
            for child in self.transformers
            if reads_number_texts(child)
            for column in child.in_columns
        }
        dtypes = {
            column: (generated_text_record if column in new_texts else _dtype_record)(
                source[column]
            )
            for column in list(self.in_columns) + self._group_part_columns()
            if column in source.columns
        }
        self._fitted_with(dtypes)
        if not transform:
            return df
        return self._assemble(source, lanes, results, self.out_columns)

    def _fitted_with(self, dtypes: Dict[Hashable, Dict[str, Any]]) -> None:
        """Record a completed fit, in this transformer and the ones it is the sum of."""
        columns = set(self.in_columns) | set(self._group_part_columns())
        self._dtypes = {c: record for c, record in dtypes.items() if c in columns}
        self._fitted = True
        for part in self._parts:
            part._fitted_with(dtypes)

    @staticmethod
    def _lane_frame(df: pd.DataFrame, lane: _Lane) -> pd.DataFrame:
        """A copy of the columns of ``df`` that the lane touches, on the row labels of ``df``."""
        return df.loc[:, [c for c in df.columns if c in lane.columns]].copy()

    @staticmethod
    def _assemble(
        df: pd.DataFrame, lanes: List[_Lane], results: List[pd.DataFrame], first: List[Any]
    ) -> pd.DataFrame:
        """One frame of the lanes' results and the untouched columns of ``df``: the columns of
        ``first`` first, in that order, then the others as they come."""
        pieces: Dict[Hashable, pd.Series] = {}
        for result in results:
            for label in result.columns:
                pieces[label] = result[label]
        touched = set()
        for lane in lanes:
            touched.update(lane.columns)
        for label in df.columns:
            if label not in touched and label not in pieces:
                pieces[label] = df[label]
        order = [c for c in first if c in pieces]
        chosen = set(order)
        order.extend(c for c in pieces if c not in chosen)
        if not order:
            return pd.DataFrame(index=df.index)
        return pd.concat([pieces[c] for c in order], axis=1, copy=True)

    def _needed_splits(self, df: pd.DataFrame) -> List[Meta]:
        """The metas whose joined column ``df`` holds while a child reads their child columns."""
        read = set(self.in_columns)
        return [
            meta
            for meta in self.meta.children
            if _splits_into_children(meta)
            and meta.name in df.columns
            and meta.name not in read
            and any(key in read for key in meta.keys())
        ]

    def _whole_groups(self) -> List[Meta]:
        """The metas of the groups of columns that a child learns whole, as the joined
        column named after the group (see :func:`vantelo.transformer.column_chain.learns_group_whole`)."""
        read = set(self.in_columns)
        return [meta for meta in self.meta.children if _learned_whole(meta) and meta.name in read]

    def _group_part_columns(self) -> List[Any]:
        """The columns of the groups learned whole."""
        return [column for meta in self._whole_groups() for column in _group_columns(meta)]

    def _needed_joins(self, df: pd.DataFrame) -> List[Meta]:
        """The groups learned whole that ``df`` holds in their columns instead of joined."""
        return [
            meta
            for meta in self._whole_groups()
            if meta.name not in df.columns
            and all(column in df.columns for column in _group_columns(meta))
        ]

    def _child_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` itself, or a new frame in which the joined columns that children read in
        their child form are split up, and the groups learned whole that ``df`` holds in their
        columns are joined (their columns kept)."""
        metas = self._needed_splits(df)
        joins = self._needed_joins(df)
        if not metas and not joins:
            return df
        work = df.copy()
        for meta in metas:
            meta.convert_df_for_children(work)
        for meta in joins:
            work[meta.name] = meta.join(work)  # type: ignore[attr-defined]
        return work

    def _split_groups(self, df: pd.DataFrame) -> None:
        """Split the joined columns of the groups learned whole that the table holds in their
        columns, in place: each joined column is replaced by the group's columns (in the dtypes
        of the fitted frame), which replace any columns of those names."""
        columns = self.meta.columns
        for meta in self._whole_groups():
            if meta.name not in df.columns:
                continue
            if isinstance(meta, GroupedString) and (columns is None or meta.name in columns):
                continue  # the table holds the joined column
            keys = _group_columns(meta)
            # The columns rebuilt from the group's engine column take the place of any copies
            # that passed through.
            df.drop(columns=[key for key in keys if key in df.columns], inplace=True)
            position = int(df.columns.get_loc(meta.name))
            parts = _group_parts(meta, df[meta.name])
            df.drop(columns=meta.name, inplace=True)
            for offset, (key, values) in enumerate(zip(keys, parts, strict=True)):
                column = pd.Series(values, index=df.index, name=key, dtype=object)
                record = self._dtypes.get(key)
                if record is not None:
                    column = _restored(_parsed_numbers(column, record), record, False, None)
                df.insert(position + offset, key, column)

    def _table_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """Join child columns into their table column where all of them are there, and put the
        table's columns first, in the table's order (``df`` is a frame of our own)."""
        columns = self.meta.columns
        self._split_groups(df)
        for meta in reversed(self.meta.children):
            if _learned_whole(meta) and meta.name in set(self.in_columns):
                continue
            if not _splits_into_children(meta) or meta.name in df.columns:
                continue
            if columns is not None and meta.name not in columns:
                continue  # the table holds this group in its parts
            keys = list(meta.keys())
            if keys and all(key in df.columns for key in keys):
                meta.revert_df_from_children(df)
        if columns is not None:
            known = [c for c in columns if c in df.columns]
            if known and known != list(df.columns[: len(known)]):
                df = df.loc[:, known + [c for c in df.columns if c not in set(known)]]
        return df

    def _restore_dtypes(self, frame: pd.DataFrame, lane: _Lane) -> pd.DataFrame:
        """Give the rebuilt columns of a lane the dtypes of the fitted frame back."""
        for _, child in lane.children:
            date_format = _date_format_of(child)
            for column in child.in_columns:
                record = self._dtypes.get(column)
                if record is None or column not in frame.columns:
                    continue
                meta = self.meta.get(column) if isinstance(column, str) else None
                round_numbers = isinstance(meta, (Integer, IntegerBool))
                current = frame[column]
                restored = _restored(current, record, round_numbers, date_format)
                if restored is not current:
                    frame[column] = restored
        return frame

    # -- dictionary form --------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "meta" (the table meta's dictionary), "transformers" (the
        children's dictionaries), "fitted" and "state" (the fitted dtypes and forms of numbers)."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "meta": self.meta.to_dict(),
            "transformers": [child.to_dict() for child in self.transformers],
            "fitted": self._fitted,
            "state": self._state(),
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> DataFrameTransformer:  # type: ignore[override]
        """Rebuild the transformer, its meta and its children from :meth:`to_dict`'s dictionary.

        Raises:
            TypeError: when ``d``, "meta" or "transformers" has the wrong type.
            KeyError: when "name" is missing.
            ValueError: when a class named in the dictionary is not loaded.
        """
        check_arg("d", d, dict)
        class_name = d.get("__class__", cls.__name__)
        check_arg("__class__", class_name, str)
        if class_name != cls.__name__:
            return cls.get_transformer_class(class_name).from_dict(d)  # type: ignore
        name = d["name"]
        meta_dict = d.get("meta")
        if meta_dict is None:
            meta = DataFrameMeta(name=name)
        else:
            check_arg("meta", meta_dict, dict)
            meta = DataFrameMeta.from_dict(meta_dict)
        child_dicts = d.get("transformers", [])
        check_arg("transformers", child_dicts, list)
        children = [Transformer.from_dict(child) for child in child_dicts]
        transformer = cls(meta=meta, transformers=children, name=name)
        transformer._load_state(d.get("state") or {})
        transformer._fitted = bool(d.get("fitted", False))
        return transformer

    def _state(self) -> Dict[str, Any]:
        return {"dtypes": [[column, dict(record)] for column, record in self._dtypes.items()]}

    def _load_state(self, state: Dict[str, Any]) -> None:
        check_arg("state", state, dict)
        entries = state.get("dtypes", [])
        check_arg("dtypes", entries, list)
        self._dtypes = {
            column: checked_dtype_record(record, "column %.100r" % (column,))
            for column, record in entries
        }
