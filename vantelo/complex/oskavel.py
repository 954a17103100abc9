"""The regular time-series synthesizer.

:class:`QuennetSynthesizer` learns tables in which every entity owns a sequence of rows at
successive time steps: time-series columns, columns constant per entity and exogenous inputs,
the time column among them. The table is cut into windows of one length per entity (the
longest entity's row count, at most ``max_time_steps``): the first rows of every entity, or
``random_windows`` windows at random offsets; shorter entities are filled up with pad rows.
"""

from __future__ import annotations

import logging
from typing import IO, Any, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vantelo.common.sollack import ModelBinary
from vantelo.complex._windows import (
    check_window_memory,
    cut_windows,
    entity_index,
    entity_layout,
    whole_entities,
    window_length,
)
from vantelo.complex.rastolin import StateSpaceSynthesizer, check_steps
from vantelo.config import DeepStateConfig
from vantelo.metadata.rules import Association, Expression
from vantelo.model import DataFrameModel
from vantelo.util.typecheck import check_arg, result_type_error

__all__ = ["QuennetSynthesizer"]

logger = logging.getLogger(__name__)


class QuennetSynthesizer(StateSpaceSynthesizer):
    """Synthesizer for regular time-series data that uses the DeepStateSpaceModel.

    Args:
        df: the table of time-series data, one row per entity and time step; its columns in
            no role are left out, with a log line.
        id_idx: the column telling entities apart (at least nominal).
        time_idx: the column of the time steps (at least affine); an exogenous input, so
            generation must be given the time steps.
        event_cols: the time-series measurement columns.
        const_cols: the columns constant within each entity.
        exog_cols: exogenous columns, given both for training and for generation.
        config: the settings of the engine and of the windowing; None for the defaults.
        random_windows: training windows per entity at random offsets (from entities longer
            than the window); 0 takes one window from the start of each entity.
        associations: association rules of the table.

    Raises:
        TypeError: an argument not exactly of its type (``id_idx``, ``time_idx``, the column
            lists, ``random_windows``, ``associations``, in this order).
        ValueError: a negative ``random_windows``, or a table of fewer than two entities.
    """

    def __init__(
        self,
        df: pd.DataFrame,
        id_idx: str,
        time_idx: str,
        event_cols: Optional[List[str]] = None,
        const_cols: Optional[List[str]] = None,
        exog_cols: Optional[List[str]] = None,
        config: Optional[DeepStateConfig] = None,
        random_windows: int = 0,
        associations: Optional[List[Association]] = None,
    ) -> None:
        check_arg("id_idx", id_idx, str)
        check_arg("time_idx", time_idx, str)
        check_arg("event_cols", event_cols, list, optional=True)
        check_arg("const_cols", const_cols, list, optional=True)
        check_arg("exog_cols", exog_cols, list, optional=True)
        check_arg("random_windows", random_windows, int)
        check_arg("associations", associations, list, optional=True)
        if random_windows < 0:
            raise ValueError(
                "Given 'random_windows' must not be negative, given '%d'." % random_windows
            )
        check_window_memory(df, id_idx, config, random_windows)
        self.random_windows = random_windows
        self.columns = list(df.columns)
        super().__init__(
            df=df,
            id_idx=id_idx,
            time_idx=time_idx,
            event_cols=event_cols,
            const_cols=const_cols,
            exog_cols=exog_cols,
            sample_cols=None,
            config=config,
            associations=associations,
            continuous_only_time_idx=False,
        )

    # -- windows --------------------------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The entities' windows of ``df``, indexed by identifier and ``_step``.

        With ``pad``, every entity gives W windows (``random_windows`` when above 1, else 1) of
        L rows (the longest entity's row count, at most ``max_time_steps``), entities in
        ascending order of identifier, rows in table order; an entity shorter than L is
        followed by pad rows that carry its identifier and, with ``constant_fill``, the first
        present value of each constant column. Without ``pad`` every entity is kept whole.
        ``df`` is not changed.

        Raises:
            ValueError: when no row has an identifier.
            TypeError: when the window length is not an int.
        """
        uniques, order, offsets, lengths = entity_layout(df[self.id_idx])
        length = window_length(lengths, self.max_time_steps)
        if type(length) is not int:
            raise result_type_error(int, length)
        if not pad:
            entity, steps = whole_entities(order, offsets, lengths)
            result = df.take(order)
            result.index = entity_index(uniques, entity, steps, self.id_idx)
            return result

        windows = self.random_windows if self.random_windows > 1 else 1
        draws = None
        if self.random_windows != 0:
            # Starts 0 .. n - L of the entities longer than the window, drawn from numpy's
            # global generator; entities of at most L rows take no draw.
            highs = np.repeat(np.maximum(lengths - length, 0), windows)
            draws = np.zeros(len(highs), dtype=np.int64)
            long = highs > 0
            if long.any():
                draws[long] = np.random.randint(0, highs[long] + 1)
        fill_cols = [c for c in self.const_cols if c in df.columns] if self.constant_fill else []
        cut = cut_windows(df, order, offsets, lengths, length, windows, draws, fill_cols)
        result = pd.DataFrame(cut.gather(df, df.columns, self.id_idx))
        result.columns = df.columns
        result.index = entity_index(uniques, cut.entity, cut.steps, self.id_idx)
        return result

    # -- model split ----------------------------------------------------------------------------

    def _split_df_model(
        self, df_model: DataFrameModel
    ) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]:
        """The id, const, calventh and exogenous parts of ``df_model`` (the same column models);
        the time column is an exogenous input, after the declared exogenous columns."""
        parts = self._model_parts(df_model)
        df_model_id, df_model_const, df_model_calventh, df_model_exog = parts
        df_model_exog.update({self.time_idx: df_model[self.time_idx]})
        df_model_const.update({name: df_model[name] for name in self.const_cols})
        df_model_calventh.update({name: df_model[name] for name in self.event_cols})
        return df_model_id, df_model_const, df_model_calventh, df_model_exog

    # -- synthesis ------------------------------------------------------------------------------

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
    ) -> pd.DataFrame:
        """Generate the ``n`` time steps of one entity.

        Args:
            n: number of time steps to generate.
            produce_nans: whether the event columns may hold generated missing values.
            id: identifier of the entity; None generates a new random entity.
            df_const: the entity's constant values (one row); needed with ``id`` when the
                constant part has learned inputs.
            df_calventh: observed steps of the entity, warming the engine's state.
            df_exogenous: the exogenous columns and the time column of each of the ``n``
                steps, one row per step, read by position.
            expression_rules: rules applied to the finished frame, in order.
            df_overwrite: accepted and ignored.

        Raises:
            TypeError: ``n`` not exactly an int, ``expression_rules`` neither None nor a list.
            ValueError: ``n`` below 1, ``df_const`` missing where it is needed, or
                ``df_exogenous`` missing.
        """
        check_arg("n", n, int)
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_steps(n)
        max_workers = self._max_workers()
        engine = self._engine
        z_id = self._entity_code(id, df_const, max_workers)

        if df_exogenous is None:
            raise ValueError(
                "Regular QuennetSynthesis requires the column specified by `time_idx` to be "
                "passed in as an exogneous variable. Please provide this column and the "
                "exogenous variables used to train the model in `df_exogenous`."
            )
        df_x = self.df_transformer_exog.transform(df_exogenous, max_workers=max_workers)
        x_exog = self._unified(engine.df_value_exog, df_x)

        x_calventh = None
        if df_calventh is not None:
            df_t = self.df_transformer_calventh.transform(df_calventh, max_workers=max_workers)
            x_calventh = self._unified(engine.df_value_calventh, df_t)

        outputs = engine.synthesize(
            n=n,
            z_id=z_id,
            x_exog=x_exog,
            x_calventh=x_calventh,
            x_overwrite=None,
            mask=None,
            impute=False,
            association_rules=self.df_meta.associations,
            produce_nans=produce_nans,
        )

        df_synth, df_c_out = self._decoded(outputs, n, produce_nans, max_workers)
        if df_c_out is not None:
            df_c_rows = self._constant_rows(df_c_out, df_synth.index)
            for name in df_c_rows.columns:
                df_synth[name] = df_c_rows[name]

        # Exogenous rows belong to the generated steps by position, as the engine read them.
        df_exog_rows = self._exogenous_rows(df_exogenous, n, df_synth.index)
        for name in df_exog_rows.columns:
            df_synth[name] = df_exog_rows[name]

        for name in self.const_cols:
            if name in df_synth.columns and len(df_synth):
                first = df_synth[name].iloc[0]
                if not pd.isna(first):  # a constant missing in row 0 stays missing
                    df_synth[name] = df_synth[name].fillna(first)

        if self.df_meta.columns is None:
            raise AssertionError()
        if id is not None:
            df_synth[self.id_idx] = id
            df_synth = df_synth[list(self.columns)]
        else:
            df_synth = df_synth[[c for c in self.columns if c != self.id_idx]]

        for rule in expression_rules or []:
            df_synth = rule.apply(df_synth)
        return df_synth

    # -- model files ----------------------------------------------------------------------------

    _KIND = "a regular time-series synthesizer"

    @staticmethod
    def _from_dict(variables: Dict[str, Any]) -> QuennetSynthesizer:
        """A synthesizer rebuilt from its model dictionary, without running the constructor
        (see ``StateSpaceSynthesizer._rebuilt``).

        Raises:
            TypeError: ``variables`` not exactly a dict, or no configuration record stored.
            KeyError: an entry is missing.
        """
        return QuennetSynthesizer._rebuilt(variables)

    def export_model(
        self,
        fp: IO[bytes],
        title: str = "QuennetSynthesizer",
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
    def import_model(cls, fp: Union[str, IO[bytes]]) -> QuennetSynthesizer:
        """A regular time-series synthesizer read from a model file (a path or a binary
        stream), ready to generate.

        Raises:
            BinaryDeserializeException: the file is no model file, holds what a model file
                may not hold, or stores engine settings or weights that are refused. The
                version that wrote the file is not read: files of any version load.
            OSError: a path that cannot be opened.
        """
        return QuennetSynthesizer._imported(ModelBinary.from_file_or_path(fp).get_model_dict())
