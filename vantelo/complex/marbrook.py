"""The event synthesizer.

:class:`EventSynthesizer` learns tables of irregular events: every entity (one value of the
identifier column) owns a variable number of rows at irregular times, learned in time order
(each entity's rows sorted stably by time; the caller's frame is not changed). The time column is
replaced by two derived columns, the entity's start (the time column's name followed by "_0",
learned with the constant columns) and the gap to the entity's previous event (followed by
"_diff", learned with the event columns); generation rebuilds the time as the start plus the
running sum of the gaps, kept within what was learned: the first event on the start (as in
every table, unless the caller imposes a first gap), the start within the learned starts, each
later gap within the learned gaps (never negative, and present after an entity's first event),
the times within the table's time range, an entity that would run past its last time starting
earlier or, spanning more than the range, ending at a learned end with gaps shortened towards
the shortest learned gap but never below it (an entity of more events than fit at that gap runs
past the last time; see :mod:`vantelo.complex._event_times`), and on the resolution its times
show (whole days, hours, minutes or seconds). Sample columns of many values are learned as
k-means cluster codes (one :class:`~vantelo.common.generative.vorlind.Cluster` per column) and
mapped back to one of the values of their cluster when generating.
"""

from __future__ import annotations

import logging
import secrets
from typing import IO, TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vantelo._lazy import LazyModule
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.complex._event_times import (
    checked_time_bounds,
    clipped,
    fitted_steps,
    value_quantiles,
    value_range,
)
from vantelo.complex._sequence_files import read_cluster
from vantelo.complex._sequence_inputs import check_overwrite_frame
from vantelo.complex._windows import (
    cut_windows,
    entity_index,
    entity_layout,
    padded,
    whole_entities,
    window_length,
)
from vantelo.complex.rastolin import StateSpaceSynthesizer, check_steps
from vantelo.config import DeepStateConfig
from vantelo.model import DataFrameModel
from vantelo.transformer.child.date_format import round_to_resolution, shown_resolution
from vantelo.util.typecheck import arg_type_error, check_arg

if TYPE_CHECKING:
    from vantelo.common.generative.vorlind import Cluster
    from vantelo.metadata.rules import Association, Expression

__all__ = ["EventSynthesizer"]

logger = logging.getLogger(__name__)

tf = LazyModule("tensorflow")

_START_SUFFIX = "_0"
_GAP_SUFFIX = "_diff"


def _cluster_features(df: pd.DataFrame) -> List[Any]:
    """The columns of ``df`` of dtype float64 without a missing value, in column order."""
    return [
        name
        for name in df.columns
        if str(df[name].dtype) == "float64" and not bool(df[name].isna().any())
    ]


def _time_kind(sr: pd.Series) -> str:
    """ "datetime", "duration" or "number": the kind of the time column ``sr``, in which its
    gaps are kept.

    Raises:
        TypeError: ``sr`` holds neither date-times, durations nor numbers.
    """
    dtype = sr.dtype
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return "datetime"
    if pd.api.types.is_timedelta64_dtype(dtype):
        return "duration"
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype):
        raise TypeError(
            "The time column '%s' must hold date-times or numbers, got values of dtype %s"
            % (sr.name, dtype)
        )
    return "number"


def _starts_and_gaps(
    times: pd.Series, order: np.ndarray, offsets: np.ndarray, lengths: np.ndarray
) -> Tuple[pd.Series, pd.Series]:
    """Per entity of the grouped layout: its start (the least time, missing times skipped),
    and per row of the layout: the gap to the previous row of its entity (missing in the
    entity's first row).

    Both stay in the time column's kind: starts in its dtype, gaps as durations for date-times
    and durations, nullable integers for whole numbers, floats for other numbers.

    Raises:
        TypeError: the time column holds neither date-times, durations nor numbers.
    """
    kind = _time_kind(times)
    ordered = pd.Series(times.array.take(order), name=times.name)
    entity = np.repeat(np.arange(len(lengths)), lengths)
    starts = ordered.groupby(entity, sort=True).min().reset_index(drop=True)
    if kind == "number" and pd.api.types.is_integer_dtype(ordered.dtype):
        ordered = ordered.astype("Int64")
    gaps = ordered - ordered.shift(1)
    if len(offsets):
        gaps.iloc[offsets] = None
    return starts, gaps


class EventSynthesizer(StateSpaceSynthesizer):
    """A Synthesizer for irregular time-series/event based data, utilising the
    DeepStateSpaceModel.

    Args:
        df: the data frame of events; one row per event, in any order: each entity's rows
            are learned in time order (a stable sort by ``time_idx``; ``df`` is not changed).
        id_idx: the column that tells the separate entities apart; at least a nominal type.
        time_idx: the column of the event time (date-times or numbers); generation rebuilds it
            from the entity's start and the gaps between its events.
        event_cols: columns holding the event data.
        const_cols: columns holding properties that are constant for each entity.
        exog_cols: columns of exogenous variables; all of them must be supplied both for
            training and for generation.
        sample_cols: columns learned as cluster codes instead of as themselves; generation
            maps each code back to one of the values of its cluster. Each must also be an
            event, constant or exogenous column, or the identifier (columns in no role at all
            are left out, with a log line).
        config: the settings of the synthesizer and its engine; None for the defaults.
        associations: association rules of the table.

    Raises:
        TypeError: ``id_idx`` or ``time_idx`` not exactly a str, a column list or
            ``associations`` neither None nor exactly a list (tested in this order).
        KeyError: a named column is missing from ``df``.
        ValueError: a sample column has no other role.
    """

    def __init__(
        self,
        df: pd.DataFrame,
        id_idx: str,
        time_idx: str,
        event_cols: Optional[List[str]] = None,
        const_cols: Optional[List[str]] = None,
        exog_cols: Optional[List[str]] = None,
        sample_cols: Optional[List[str]] = None,
        config: Optional[DeepStateConfig] = None,
        associations: Optional[List[Association]] = None,
    ) -> None:
        check_arg("id_idx", id_idx, str)
        check_arg("time_idx", time_idx, str)
        check_arg("event_cols", event_cols, list, optional=True)
        check_arg("const_cols", const_cols, list, optional=True)
        check_arg("exog_cols", exog_cols, list, optional=True)
        check_arg("sample_cols", sample_cols, list, optional=True)
        check_arg("associations", associations, list, optional=True)
        super().__init__(
            df=df,
            id_idx=id_idx,
            time_idx=time_idx,
            event_cols=event_cols,
            const_cols=const_cols,
            exog_cols=exog_cols,
            sample_cols=sample_cols,
            config=config,
            associations=associations,
        )
        self.time_bounds = self._learned_time_bounds(df)

    # -- derived time columns -------------------------------------------------------------------

    @property
    def _start_col(self) -> str:
        return self.time_idx + _START_SUFFIX

    @property
    def _gap_col(self) -> str:
        return self.time_idx + _GAP_SUFFIX

    # -- preprocessing --------------------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The entities' event windows of ``df``, indexed by identifier and ``_step``.

        Each entity's rows are taken in time order: a stable sort by the time column (rows
        of equal times keep their table order, rows of a missing time come last), so that
        gaps are never negative. The time column is replaced by the start column (the
        entity's least time, in every row) and the gap column (each row's time minus the
        previous row's, missing in the entity's first row), appended in this order after the
        other columns. With ``pad``
        every entity is cut or extended to W rows (the longest entity's row count, at most
        ``max_time_steps``): its first rows in time order, then pad rows that carry its
        identifier and, with ``constant_fill``, the first present value of each constant
        column and the start. Without ``pad`` every entity is kept whole. Entities come in
        ascending order of identifier; sample columns hold their cluster codes, the clusters
        being (re)built and fitted on all of ``df``. ``df`` is not changed.

        Raises:
            KeyError: a named column is missing from ``df``.
            TypeError: the time column holds neither date-times nor numbers.
            ValueError: no row has an identifier.
        """
        if self.sample_cols:
            from vantelo.common.generative.vorlind import Cluster

            features = _cluster_features(df)
            new_clusters = {
                name: Cluster(name, features, codes=self.config.codes) for name in self.sample_cols
            }
            self.clusters.update(new_clusters)
        for cluster in self.clusters.values():
            cluster.fit(df)

        _time_kind(df[self.time_idx])
        # Each entity's rows in time order (stable: rows of equal times keep their order,
        # missing times last), so that no gap is negative; a new frame, ``df`` is not changed.
        df = df.sort_values(self.time_idx, kind="stable", na_position="last")
        times = df[self.time_idx]
        uniques, order, offsets, lengths = entity_layout(df[self.id_idx])
        starts, gaps = _starts_and_gaps(times, order, offsets, lengths)
        length = window_length(lengths, self.max_time_steps)
        columns_out = [c for c in df.columns if c != self.time_idx]
        start_col, gap_col = self._start_col, self._gap_col

        if not pad:
            entity, steps = whole_entities(order, offsets, lengths)
            result = df[columns_out].take(order).reset_index(drop=True)
            result[start_col] = starts.take(entity).reset_index(drop=True)
            result[gap_col] = gaps.reset_index(drop=True)
            result.index = entity_index(uniques, entity, steps, self.id_idx)
            return self._apply_clusters(result)

        extended = bool((lengths < length).any())
        fill_cols = list(self.const_cols) if self.constant_fill and extended else []
        cut = cut_windows(df, order, offsets, lengths, length, fill_cols=fill_cols)
        columns = cut.gather(df, columns_out, self.id_idx)
        # Positions in the grouped layout (-1: pad row).
        pad_rows = cut.pad_rows
        layout = np.where(pad_rows, -1, cut.positions)
        entity = cut.entity
        # The start is the same in every row of an entity: pad rows repeat it with
        # ``constant_fill`` (its first present value), else they leave it missing.
        if not extended:
            columns[start_col] = starts.take(entity)
            columns[gap_col] = gaps.take(layout)
        else:
            start_rows = entity if self.constant_fill else np.where(pad_rows, -1, entity)
            columns[start_col] = padded(starts, start_rows)
            columns[gap_col] = padded(gaps, layout)
        result = pd.DataFrame({key: sr.reset_index(drop=True) for key, sr in columns.items()})
        result.columns = pd.Index(columns_out + [start_col, gap_col])
        result.index = entity_index(uniques, entity, cut.steps, self.id_idx)
        return self._apply_clusters(result)

    def _learned_time_bounds(self, df: pd.DataFrame) -> Dict[str, Any]:
        """What generated times are kept within: the range of the table's times ("time",
        rows with an identifier), of the starts and of the gaps of the training frame
        ("start", "gap"), each [least, greatest] or None (see
        :func:`~vantelo.complex._event_times.value_range`), the quantiles of the entities'
        starts and ends ("start_quantiles", "end_quantiles", see
        :func:`~vantelo.complex._event_times.value_quantiles`), and the resolution in
        nanoseconds that the times show ("resolution"; None for numbers)."""
        times = df[self.time_idx]
        frame = self.df_processed
        identified = df[self.id_idx].notna().to_numpy()
        per_entity = times[identified].groupby(df[self.id_idx][identified], sort=False)
        return {
            "time": value_range(times[identified]),
            "start": value_range(frame[self._start_col]),
            "gap": value_range(frame[self._gap_col]),
            "start_quantiles": value_quantiles(per_entity.min()),
            "end_quantiles": value_quantiles(per_entity.max()),
            "resolution": shown_resolution(times),
        }

    def _apply_clusters(self, frame: pd.DataFrame) -> pd.DataFrame:
        for cluster in self.clusters.values():
            frame = cluster.transform(frame)
        return frame

    # -- model split ----------------------------------------------------------------------------

    def _split_df_model(
        self, df_model: DataFrameModel
    ) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]:
        """The id, const, calventh and exogenous parts of ``df_model`` (the same column models):
        the start column last in the constant part, the gap column last in the time-series
        part, the time column in no part.

        Raises:
            KeyError: a named or derived column is not in ``df_model``.
        """
        parts = self._model_parts(df_model)
        df_model_id, df_model_const, df_model_calventh, df_model_exog = parts
        df_model_const.update({name: df_model[name] for name in self.const_cols})
        df_model_calventh.update({name: df_model[name] for name in self.event_cols})
        df_model_const.update({self._start_col: df_model[self._start_col]})
        df_model_calventh.update({self._gap_col: df_model[self._gap_col]})
        return df_model_id, df_model_const, df_model_calventh, df_model_exog

    # -- synthesis ------------------------------------------------------------------------------

    def _overwrite_writers(self) -> List[Tuple[str, int, List[Any]]]:
        """(name, width, input columns of the transformer children that write it) of every
        value of the time-series output encoding, in flat order. A child value (missing
        indicator, date part) that no transformer child names is written with its parent."""
        writers: Dict[Any, List[Any]] = {}
        for child in self.df_transformer_calventh:
            for column in child.out_columns:
                writers.setdefault(column, []).append(child)
        inputs: Dict[str, List[List[Any]]] = {}
        for name, value in self._engine.df_value_calventh.items():
            own = [list(child.in_columns) for child in writers.get(name, [])]
            inputs[name] = own
            for member in getattr(value, "child_values", None) or []:
                named = writers.get(member.name)
                inputs[member.name] = [list(c.in_columns) for c in named] if named else own
        return [
            (name, width, inputs.get(name, []))
            for name, width in self._engine.df_value_calventh.output_sizes()
        ]

    def _overwrite_mask(self, supplied_labels: set) -> List[bool]:
        """One flag per unit of the time-series output encoding, in flat order: True where the
        unit is imposed. A transformer child is imposed when all its input columns were
        supplied; a value counts as supplied when every transformer child that writes it is
        (a value no child writes counts as supplied)."""
        mask: List[bool] = []
        for _, width, inputs in self._overwrite_writers():
            supplied = all(all(c in supplied_labels for c in columns) for columns in inputs)
            mask.extend([supplied] * width)
        return mask

    def _unset_missing(self, x_overwrite: Any, df_overwrite: pd.DataFrame) -> Any:
        """``x_overwrite`` with every unit set to NaN whose value is written from a missing
        cell of ``df_overwrite``: the engine then generates it (with ``impute``) or keeps it
        missing (without). A missing category or a missing indicator is otherwise encoded as
        a value of its own."""
        values = np.array(x_overwrite, dtype=np.float32)
        rows = len(values)
        start = 0
        for _, width, inputs in self._overwrite_writers():
            missing = np.zeros(rows, dtype=bool)
            for columns in inputs:
                for column in columns:
                    if column in df_overwrite.columns:
                        missing |= df_overwrite[column].isna().to_numpy()[:rows]
            values[missing, start : start + width] = np.nan
            start += width
        return tf.constant(values)

    def _first_gap(self, df_synth: pd.DataFrame, imposed: bool) -> pd.DataFrame:
        """``df_synth`` (not changed) with the gap before its first event as the table's
        first gaps were learned: the training frame has none there (an entity's start is its
        least time and its events are learned in time order, so every first event lies on
        its start), and a missing gap counts as 0. Whatever the engine draws for that step
        gives way to that 0, neither dropped into nor clipped to the gaps between events; a
        first gap ``imposed`` by the caller stays as the engine gave it back (at least 0), so
        that the first event lies at the start plus it."""
        if not len(df_synth):
            return df_synth
        gaps = df_synth[self._gap_col].copy()
        zero = pd.Timedelta(0) if pd.api.types.is_timedelta64_dtype(gaps.dtype) else 0
        lead = gaps.iloc[0]
        gaps.iloc[0] = max(lead, zero) if imposed and not pd.isna(lead) else zero
        return df_synth.assign(**{self._gap_col: gaps})

    def _bounded_steps(self, df_synth: pd.DataFrame) -> pd.DataFrame:
        """``df_synth`` (not changed) with the start clipped to the learned starts and the
        gaps after the first event to the learned gaps (never below 0), all rounded to the
        resolution of the table's times, then fitted into the table's time range (an entity
        that would run past the last time starts earlier or, when it spans more than the
        range, gets shorter gaps, see :func:`~vantelo.complex._event_times.fitted_steps`); as
        it is without stored bounds (a model file written before they were kept). The gap
        before the first event (see :meth:`_first_gap`) is no gap between events: it is
        neither clipped to their range nor changed by the fitting."""
        bounds = getattr(self, "time_bounds", None)
        if not bounds:
            return df_synth
        start = clipped(df_synth[self._start_col], bounds.get("start"))
        gap_range = bounds.get("gap")
        if gap_range is not None:
            gap_range = [max(gap_range[0], 0), max(gap_range[1], 0)]
        gaps = clipped(df_synth[self._gap_col], gap_range)
        unit = bounds.get("resolution")
        if unit is not None:
            start = round_to_resolution(start, unit)
            gaps = round_to_resolution(gaps, unit)
        if len(gaps):
            lead = df_synth[self._gap_col].iloc[[0]]
            gaps = gaps.copy()
            gaps.iloc[0] = (lead if unit is None else round_to_resolution(lead, unit)).iloc[0]
        fitted = fitted_steps(start.iloc[0], gaps, bounds) if len(start) else None
        if fitted is not None:
            first, gaps = fitted
            start = start.copy()
            start.iloc[0] = first
            if unit is not None:
                start = round_to_resolution(start, unit)
        return df_synth.assign(**{self._start_col: start, self._gap_col: gaps})

    def _present_gaps(self, data: Dict[str, Any], imposed: Optional[np.ndarray]) -> Dict[str, Any]:
        """The engine's ``data`` with a present gap at every step after the first: only an
        entity's first event has no previous one, so a missing gap later would only stack
        two events on one time. A gap learned with a missing-value indicator is taken as
        generated; a gap learned as categories draws, in place of the missing class, one of
        them at its learned share (numpy's global generator). Steps flagged ``imposed`` (a
        gap imposed missing) stay as they are."""
        indicator = self._gap_col + "_nan"
        if indicator in data:
            name, missing_code = indicator, 2
        else:
            name, missing_code = self._gap_col, 0
        if name not in data:
            return data
        codes = np.array(data[name])
        later = codes.reshape(-1)[1:]
        absent = later == missing_code
        if imposed is not None:
            absent &= ~imposed[1 : len(later) + 1]
        if not absent.any():
            return data
        if missing_code == 2:
            later[absent] = 1
        else:
            try:
                value = self._engine.df_value_calventh[name]
            except (AttributeError, KeyError):
                return data
            if not getattr(value, "learn_missing", False):
                return data
            shares = np.asarray(value.frequencies.numpy(), dtype=np.float64)[1:]
            total = shares.sum()
            shares = shares / total if total > 0 else np.full(len(shares), 1.0 / len(shares))
            later[absent] = np.random.choice(len(shares), size=int(absent.sum()), p=shares) + 1
        return {**data, name: codes}

    def _rebuild_time(self, df_synth: pd.DataFrame) -> pd.Series:
        """The time of every step: the start of row 0 plus the running sum of the gaps (a
        missing gap counts as 0), in the kind of the gaps: date-times for durations (the start
        read as a date-time), numbers otherwise (whole numbers stay whole)."""
        gaps = df_synth[self._gap_col]
        start = df_synth[self._start_col].iloc[0] if len(df_synth) else None
        if pd.api.types.is_timedelta64_dtype(gaps.dtype):
            steps = gaps.fillna(pd.Timedelta(0)).cumsum()
            if isinstance(start, (pd.Timedelta, np.timedelta64)):
                return steps + start  # a time column of durations
            return steps + pd.to_datetime(start)
        if not pd.api.types.is_numeric_dtype(gaps.dtype):
            gaps = pd.to_numeric(gaps, errors="coerce")
        if pd.isna(start):
            return gaps.fillna(0).cumsum() + np.nan
        steps = gaps.fillna(0).cumsum()
        if pd.api.types.is_integer_dtype(steps.dtype) and float(start).is_integer():
            # Whole-number times: the start came back as a float only because it is held in
            # row 0 of a frame of missing values.
            return (steps + int(start)).astype(np.int64)
        return steps + start

    def synthesize(  # type: ignore[override]
        self,
        n: int,
        produce_nans: bool = True,
        id: Any = None,
        df_const: Optional[pd.DataFrame] = None,
        df_calventh: Optional[pd.DataFrame] = None,
        df_exogenous: Optional[pd.DataFrame] = None,
        expression_rules: Optional[List[Expression]] = None,
        df_overwrite: Optional[pd.DataFrame] = None,
        impute: bool = False,
    ) -> pd.DataFrame:
        """Generate the ``n`` events of one entity.

        Args:
            n: number of events (steps) to generate.
            produce_nans: whether the event columns may hold generated missing values;
                missing values imposed through ``df_overwrite`` (without ``impute``) stay.
            id: identifier of the entity; None lets the engine draw a new entity, and the
                output then has no identifier column.
            df_const: the entity's constant values (one row, the start column among them);
                needed with ``id`` when the constant part has learned inputs.
            df_calventh: accepted for the common signature; not read.
            df_exogenous: the exogenous columns of the ``n`` steps, one row per step, read by
                position.
            expression_rules: rules applied to the finished frame, in order.
            df_overwrite: values imposed on the event columns, one row per step; a transformer
                child is imposed only when all its input columns are given. Not changed.
            impute: with ``df_overwrite``, generate the imposed positions whose value is
                missing instead of imposing the missing value.

        Raises:
            TypeError: ``n`` not exactly an int, ``expression_rules`` neither None nor a list.
            KeyError: ``id`` of a sample identifier column that was not seen in training.
            ValueError: ``n`` below 1, ``df_const`` missing where it is needed,
                ``df_exogenous`` missing for a model with exogenous columns, sample columns
                without their clusters, or a ``df_overwrite`` of other than ``n`` rows, with
                a column that is no event column or a category the column never showed.
        """
        check_arg("n", n, int)
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_steps(n)
        if df_overwrite is not None:
            check_overwrite_frame(df_overwrite, n, self.df_transformer_calventh)
        max_workers = self._max_workers()
        engine = self._engine
        clusters = getattr(self, "clusters", None) or {}
        missing_clusters = [name for name in self.sample_cols if name not in clusters]
        if missing_clusters:
            raise ValueError(
                "The clusters of the sample columns %s are not available: this synthesizer "
                "cannot map their codes back to values" % missing_clusters
            )

        id_value = id
        if id is not None and self.id_idx in self.sample_cols:
            id_value = clusters[self.id_idx].custmap[id]
        z_id = self._entity_code(id_value, df_const, max_workers)

        if df_exogenous is not None:
            df_x = self.df_transformer_exog.transform(df_exogenous, max_workers=max_workers)
            x_exog = self._unified(engine.df_value_exog, df_x)
        elif self.exog_cols != []:
            raise ValueError(
                "Exogenous variables used to train the model must also be provided during "
                "synthesis."
            )
        else:
            x_exog = None

        x_overwrite = None
        bc_mask = None
        if df_overwrite is not None:
            supplied_labels = set(df_overwrite.columns)
            # A copy: the caller's frame is never changed.
            df_ow = df_overwrite.copy()
            for name in self.df_transformer_calventh.in_columns:
                if name not in supplied_labels:
                    df_ow[name] = np.nan
            df_ow = self.df_transformer_calventh.transform(df_ow, max_workers=max_workers)
            x_overwrite = engine.df_value_calventh.pass_inputs_to_y(dict(df_ow))
            if impute or not produce_nans:
                # Missing imposed values as unknown units: generated with ``impute``, else
                # kept missing, which a missing class forced in would not be without
                # ``produce_nans`` (the decoding draws no missing class then).
                x_overwrite = self._unset_missing(x_overwrite, df_overwrite.reset_index(drop=True))
            bc_mask = tf.constant(self._overwrite_mask(supplied_labels), dtype=tf.bool)

        data = engine.synthesize(
            n=n,
            z_id=z_id,
            x_exog=x_exog,
            x_calventh=None,
            x_overwrite=x_overwrite,
            association_rules=self.df_meta.associations,
            produce_nans=produce_nans,
            mask=bc_mask,
            impute=impute,
        )

        imposed = None
        if df_overwrite is not None and self._gap_col in df_overwrite.columns and not impute:
            imposed = df_overwrite[self._gap_col].isna().to_numpy()
        df_synth, df_c_out = self._decoded(
            self._present_gaps(data, imposed), n, produce_nans, max_workers
        )
        if df_c_out is not None:
            df_c_rows = self._constant_rows(df_c_out, df_synth.index)
            df_synth = df_synth.assign(**{str(c): df_c_rows[c] for c in df_c_rows.columns})

        if df_exogenous is not None:
            # Exogenous rows belong to the steps by position, as the engine read them.
            df_exog_rows = self._exogenous_rows(df_exogenous, n, df_synth.index)
            df_synth = df_synth.assign(**{str(c): df_exog_rows[c] for c in df_exog_rows.columns})

        first_imposed = (
            df_overwrite is not None
            and self._gap_col in df_overwrite.columns
            and len(df_overwrite) > 0
            and not pd.isna(df_overwrite[self._gap_col].iloc[0])
        )
        df_synth = self._bounded_steps(self._first_gap(df_synth, first_imposed))
        df_output = df_synth.copy()
        # Inside the table's time range, except an entity of more events than fit into it.
        df_output[self.time_idx] = self._rebuild_time(df_synth)
        df_output = df_output.drop(columns=[self._start_col, self._gap_col])
        for name in self.const_cols:
            first = df_synth[name].iloc[0] if len(df_synth) else None
            if not pd.isna(first):
                df_output[name] = df_output[name].fillna(first)

        if self.df_meta.columns is None:
            raise AssertionError()

        entity_seed = id if id is not None else secrets.token_hex(16)
        for name in self.sample_cols:
            if name == self.id_idx:
                continue
            cluster = clusters[name]
            if name in self.const_cols:
                df_output[name] = [cluster.sample(x, seed=entity_seed) for x in df_output[name]]
            else:
                df_output[name] = [cluster.sample(x) for x in df_output[name]]

        if id is None:
            df_output = df_output[[c for c in self.columns if c != self.id_idx]]
        else:
            df_output[self.id_idx] = [id] * len(df_output)
            df_output = df_output[list(self.columns)]

        for rule in expression_rules or []:
            df_output = rule.apply(df_output)
        return df_output

    # -- model files ----------------------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The sequence model dictionary, followed, when there are sample columns, by
        "clusters": each fitted cluster as plain data."""
        variables = super()._get_variables()
        if self.sample_cols:
            variables["clusters"] = {
                name: _cluster_to_dict(cluster) for name, cluster in self.clusters.items()
            }
        bounds = getattr(self, "time_bounds", None)
        if bounds is not None:
            variables["time_bounds"] = dict(bounds)
        return variables

    _KIND = "an event synthesizer"
    # Besides the sequence entries: the clusters and the time bounds.
    _OPTIONAL_KEYS = frozenset(("clusters", "time_bounds"))

    def _rebuilt_columns(self) -> List[str]:
        """The time column, rebuilt from the start and gap columns."""
        return [self.time_idx]

    @staticmethod
    def _from_dict(variables: Dict[str, Any]) -> EventSynthesizer:
        """A synthesizer rebuilt from its model dictionary, without running the constructor
        (see ``StateSpaceSynthesizer._rebuilt``), with the clusters when they were stored.

        Raises:
            TypeError: ``variables`` not exactly a dict, or no configuration record stored.
            KeyError: an entry is missing, or the model tree lacks a column of the split.
        """
        return EventSynthesizer._rebuilt(variables)

    def _restore_entries(self, variables: Dict[str, Any]) -> None:
        """Restore the clusters (one for each sample column) and the time bounds, when the
        model dictionary holds them.

        Raises:
            TypeError: "clusters" not exactly a dict.
            BinaryDeserializeException: a cluster that no fit writes, or clusters that are
                not those of the sample columns.
            ValueError: time bounds that a fit cannot have learned.
        """
        self.clusters = {}
        stored = variables.get("clusters")
        if stored is not None:
            if type(stored) is not dict:
                raise arg_type_error("clusters", dict, stored)
            self.clusters = {
                name: _cluster_from_dict(name, d, self.config.codes) for name, d in stored.items()
            }
        if sorted(map(str, self.clusters)) != sorted(map(str, self.sample_cols)):
            raise BinaryDeserializeException(
                "The model file's clusters %s are not those of its sample columns %s"
                % (sorted(map(str, self.clusters)), sorted(map(str, self.sample_cols)))
            )
        bounds = variables.get("time_bounds")
        # A model file written before the bounds were kept: times are rebuilt unbounded.
        self.time_bounds = None if bounds is None else checked_time_bounds(bounds)

    def export_model(
        self,
        fp: IO[bytes],
        title: str = "EventSynthesizer",
        description: Optional[str] = None,
        author: Optional[str] = None,
    ) -> None:
        """Write the synthesizer to the binary stream ``fp`` as a model file titled ``title``.

        Raises:
            TypeError: ``title`` not exactly a str, ``description`` or ``author`` neither None
                nor exactly a str; nothing is written.
        """
        super().export_model(fp, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp: Union[str, IO[bytes]]) -> EventSynthesizer:
        """An event synthesizer read from a model file (a path or a binary stream), ready to
        generate.

        Raises:
            BinaryDeserializeException: the file is no model file, holds what a model file
                may not hold, stores engine settings or weights that are refused, entries an
                event synthesizer does not write, or time bounds that are not finite 64-bit
                ranges on a whole second, minute, hour or day. The version that wrote the
                file is not read: files of any version load.
            OSError: a path that cannot be opened.
        """
        variables = ModelBinary.from_file_or_path(fp).get_model_dict()
        return EventSynthesizer._imported(variables)


def _cluster_to_dict(cluster: Cluster) -> Dict[str, Any]:
    """A fitted cluster as plain data (lists, dicts, an array)."""
    return {
        "idx": cluster.idx,
        "features": list(cluster.features),
        "codes": cluster.codes,
        "book": None if cluster.book is None else np.asarray(cluster.book),
        "catmap": None
        if cluster.catmap is None
        else {int(code): list(values) for code, values in cluster.catmap.items()},
        "custmap": None
        if cluster.custmap is None
        else {value: int(code) for value, code in cluster.custmap.items()},
    }


def _cluster_from_dict(name: str, d: Any, most_codes: int) -> Cluster:
    """The cluster of column ``name`` stored by :func:`_cluster_to_dict`, with at most
    ``most_codes`` codes (see :func:`~vantelo.complex._sequence_files.read_cluster`).

    Raises:
        BinaryDeserializeException: not the fitted cluster of that column.
    """
    from vantelo.common.generative.vorlind import Cluster

    d = read_cluster(name, d, most_codes)
    cluster = Cluster(d["idx"], d["features"], codes=d["codes"])
    cluster.book = d["book"]
    cluster.catmap = d["catmap"]
    cluster.custmap = d["custmap"]
    cluster._fitted = d["custmap"] is not None
    return cluster
