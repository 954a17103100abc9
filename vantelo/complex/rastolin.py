"""The common base of the state-space sequence synthesizers.

:class:`StateSpaceSynthesizer` receives its whole training table at construction. The subclass
cuts the table into windows of one length per entity (``preprocess_df``) and divides the model
tree into four parts (``_split_df_model``): the entity identifier (id), the columns constant per
entity (const), the time-series columns (calventh) and the exogenous inputs (exog). Each part
gets its engine values and its table transformer; the four values drive a
:class:`~vantelo.common.generative.vorlind.DeepStateSpaceModel`.

``learn`` fits the column models and the transformers on the first call (later calls continue
the training with them), sets the loss weights of the categorical time-series values from the
data, and trains the engine on an endless, batched stream of the windows. Pad rows (where an
entity is shorter than the window) go with every window as a weight of 0 per step, so that the
engine learns from the table's rows alone.
"""

from __future__ import annotations

import copy
import logging
from dataclasses import asdict
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo._lazy import LazyModule
from vantelo.common.generative.vorlind_reading import checked_settings
from vantelo.common.synthesizer import Synthesizer
from vantelo.complex._sequence_files import check_produced_columns, read_sequence_variables
from vantelo.complex._sequence_inputs import (
    check_constant_columns,
    check_identifiers,
    check_sample_roles,
    columns_in_no_role,
)
from vantelo.complex._stored_sequences import stored_sequence_variables
from vantelo.complex._windows import entity_layout, real_rows, unpadded, widened_by_padding
from vantelo.config import DeepStateConfig
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.factory import MetaExtractor
from vantelo.model import DataFrameModel
from vantelo.model.factory import ModelFactory
from vantelo.transformer import DataFrameTransformer
from vantelo.util.typecheck import check_arg, unpack_exactly

if TYPE_CHECKING:
    from vantelo.common.values import DataFrameValue
    from vantelo.metadata.rules import Association, Expression

__all__ = ["StateSpaceSynthesizer"]

logger = logging.getLogger(__name__)

tf = LazyModule("tensorflow")

_NAME = "statespace_synthesizer"
_STEP = "_step"
_TOTAL_LOSS = "total_loss"

SynthesizerType = TypeVar("SynthesizerType", bound="StateSpaceSynthesizer")


def _own_list(value: Optional[List[Any]]) -> List[Any]:
    """A non-empty list itself, otherwise a new empty list."""
    return value if value else []


def _without(df: pd.DataFrame, names: List[Any]) -> pd.DataFrame:
    """``df`` without the columns ``names`` (those it holds); ``df`` itself when none."""
    dropped = [name for name in names if name in df.columns]
    return df.drop(columns=dropped) if dropped else df


def _numeric(sr: pd.Series) -> np.ndarray:
    """The values of a transformed column as a plain numpy array (nullable columns as floats)."""
    values = sr.to_numpy()
    if values.dtype == object or isinstance(sr.dtype, pd.api.extensions.ExtensionDtype):
        values = sr.to_numpy(dtype=np.float64, na_value=np.nan)
    return values


class StateSpaceSynthesizer(Synthesizer):
    """Base class for QuennetSynthesizer and EventSynthesizer: sequence synthesizers that learn
    each entity's rows with a deep state-space model.

    Args:
        df: the training table, one row per entity and step. Its columns in no role (none of
            the identifier, time, event, constant, exogenous and sample columns) are left out,
            with a log line: neither learned nor generated.
        id_idx: the column telling entities apart (at least nominal).
        time_idx: the column of the time steps (at least affine).
        event_cols: the time-series (event) columns.
        const_cols: the columns constant per entity.
        exog_cols: the exogenous columns.
        sample_cols: further columns kept for the subclass.
        config: the settings; None for the defaults. The synthesizer works on its own deep copy
            (the caller's record is never changed); the engine and the model file share it.
        continuous_only_time_idx: False sets the time column's row count to the mean number of
            training rows per entity before its model is built.
        associations: association rules that generation respects.

    Raises:
        TypeError: ``id_idx`` or ``time_idx`` not exactly a str, a column list or
            ``associations`` neither None nor exactly a list (tested in this order).
        KeyError: ``df`` has no column ``id_idx``.
        ValueError: ``df`` holds fewer than two entities (no row, or only one identifier
            value, in ``id_idx``), a constant column holds more than one value in an
            entity, or a sample column has no role that generates it.
        TypeError: the identifier column holds values of several types.
        NotImplementedError: for this class itself, which has no windowing of its own.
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
        continuous_only_time_idx: bool = True,
        associations: Optional[List[Association]] = None,
    ) -> None:
        check_arg("id_idx", id_idx, str)
        check_arg("time_idx", time_idx, str)
        check_arg("event_cols", event_cols, list, optional=True)
        check_arg("const_cols", const_cols, list, optional=True)
        check_arg("exog_cols", exog_cols, list, optional=True)
        check_arg("sample_cols", sample_cols, list, optional=True)
        check_arg("associations", associations, list, optional=True)
        _check_entities(df, id_idx)
        check_identifiers(df, id_idx)
        check_constant_columns(df, id_idx, const_cols or [])
        producing = [*(event_cols or []), *(const_cols or []), *(exog_cols or [])]
        check_sample_roles(sample_cols or [], id_idx, producing)
        unused = columns_in_no_role(
            df.columns, [id_idx, time_idx, *producing, *(sample_cols or [])]
        )
        if unused:
            logger.warning(
                "Columns %s have no role (identifier, time, event, constant, exogenous or "
                "sample column): they are left out, neither learned nor generated",
                unused,
            )
        super().__init__(name=_NAME)
        # A copy: the engine set-up switches two flags of the sub-records on, which must not
        # reach the caller's record (and through it later synthesizers).
        config = copy.deepcopy(config) if config else DeepStateConfig()
        # The columns generation gives back, in table order; stored as a list: model files
        # hold plain containers only.
        left_out = set(unused)
        self.columns = [name for name in df.columns if name not in left_out]
        self.id_idx = id_idx
        self.time_idx = time_idx
        self.const_cols = _own_list(const_cols)
        self.event_cols = _own_list(event_cols)
        self.exog_cols = _own_list(exog_cols)
        self.sample_cols = _own_list(sample_cols)
        self.associations = _own_list(associations)
        self.config = config
        self.bs = config.batch_size
        self.max_time_steps = config.max_time_steps
        self.constant_fill = config.constant_fill
        self.clusters: Dict[str, Any] = {}
        # The subclass windows the whole table (its clusters may read any column); the
        # columns in no role are then left out of what is learned.
        self.df_processed = _without(self.preprocess_df(df, pad=True), unused)
        # The table's own dtypes of the columns that pad rows widen (whole numbers, booleans),
        # given back to the fitted transformers so that generated columns come in them.
        produced = [c for c in self.columns if c != id_idx and c not in self.sample_cols]
        self._unpadded_dtypes = widened_by_padding(df, produced)
        # Each entity's row count in the table: a window's steps from it on are pad rows.
        uniques, _, _, lengths = entity_layout(df[id_idx])
        self._entity_rows = (uniques, lengths)
        self.continuous_only_time_idx = continuous_only_time_idx
        self._init_engine()

    # -- hooks of the subclasses ----------------------------------------------------------------

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        """The training frame of ``df``: each entity's windows, indexed by entity and step."""
        raise NotImplementedError

    def _split_df_model(
        self, df_model: DataFrameModel
    ) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]:
        """The id, const, calventh and exog parts of the model tree ``df_model``."""
        raise NotImplementedError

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
        """Generate the ``n`` steps of one entity.

        Raises:
            TypeError: ``n`` not exactly an int, ``expression_rules`` neither None nor a list.
        """
        check_arg("n", n, int)
        check_arg("expression_rules", expression_rules, list, optional=True)
        check_steps(n)
        raise NotImplementedError

    # -- helpers of the subclasses --------------------------------------------------------------

    def _model_parts(
        self, df_model: DataFrameModel
    ) -> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]:
        """The four parts "id", "const", "calventh" and "exogenous" of a split, holding the
        identifier's model and the declared exogenous columns' models of ``df_model``; the
        subclass's split adds the rest.

        Raises:
            KeyError: a named column is not in ``df_model``.
        """
        df_model_id = DataFrameModel(DataFrameMeta(name="id"))
        df_model_const = DataFrameModel(DataFrameMeta(name="const"))
        df_model_calventh = DataFrameModel(DataFrameMeta(name="calventh"))
        df_model_exog = DataFrameModel(DataFrameMeta(name="exogenous"))
        df_model_id.update({self.id_idx: df_model[self.id_idx]})
        df_model_exog.update({name: df_model[name] for name in self.exog_cols})
        return df_model_id, df_model_const, df_model_calventh, df_model_exog

    @staticmethod
    def _unified(df_value: DataFrameValue, df: pd.DataFrame) -> Any:
        """The engine input of the values ``df_value`` from the transformed frame ``df``; None
        when the values take no input (their columns were all constant in the table), as
        the engine then reads none."""
        if df_value.learned_input_size() == 0:
            return None
        return df_value.unify_inputs({c: df[c].to_numpy() for c in df})

    @staticmethod
    def _constant_rows(df_const: pd.DataFrame, index: pd.Index) -> pd.DataFrame:
        """The one row of an entity's constants ``df_const`` repeated on every row of
        ``index``, each column in its own dtype (whole numbers stay whole, categories stay
        categories; a missing constant is missing on every row)."""
        rows = df_const.iloc[np.zeros(len(index), dtype=np.int64)]
        rows.index = index
        return rows

    @staticmethod
    def _exogenous_rows(df_exogenous: pd.DataFrame, n: int, index: pd.Index) -> pd.DataFrame:
        """The first ``n`` rows of ``df_exogenous`` by position (missing beyond its end),
        labelled ``index``: the rows the engine read for the ``n`` generated steps."""
        rows = df_exogenous.iloc[:n].reset_index(drop=True).reindex(pd.RangeIndex(n))
        rows.index = index
        return rows

    def _entity_code(
        self, id_value: Any, df_const: Optional[pd.DataFrame], max_workers: Optional[int]
    ) -> Any:
        """The engine's code of one entity: a new random entity for an ``id_value`` of None,
        else a draw from the identity encoder's Gaussian of the entity ``id_value`` (with its
        constant values ``df_const`` when the constant part has learned inputs).

        Raises:
            ValueError: ``df_const`` is None where the constant part needs it.
        """
        engine = self._engine
        if id_value is None:
            return engine.sample_id(bs=1)
        df_id = self.df_transformer_id.transform(pd.DataFrame({self.id_idx: [id_value]}))
        x_id = self._unified(engine.df_value_id, df_id)
        if engine.df_value_const.learned_input_size() == 0:
            x_encoder = x_id
        else:
            if df_const is None:
                names = [model.name for model in self.df_model_const.children]
                raise ValueError(
                    "df_const is None but df_value_const.learned_input_size != 0. Ensure "
                    "that df_const is supplied with the column names " + str(names)
                )
            df_c = self.df_transformer_const.transform(df_const, max_workers=max_workers)
            x_encoder = tf.concat([x_id, self._unified(engine.df_value_const, df_c)], axis=-1)
        mean, std = engine.id_encoder(tf.expand_dims(x_encoder, axis=1))
        # One draw per latent dimension.
        noise = tf.random.normal(shape=tf.shape(mean), dtype=tf.float32)
        return mean + std * noise

    def _decoded(
        self, outputs: Dict[str, Any], n: int, produce_nans: bool, max_workers: Optional[int]
    ) -> Tuple[pd.DataFrame, Optional[pd.DataFrame]]:
        """The engine's ``outputs`` decoded: the ``n`` steps of the time-series columns, and
        the constant part's columns in one row labelled 0 (missing indicators, child values,
        included), None when the constant part has no value."""

        def column(name: str) -> np.ndarray:
            return np.asarray(outputs[name]).reshape(-1)

        df_events = pd.DataFrame(
            {name: column(name) for name in self.df_transformer_calventh.out_columns},
            index=pd.RangeIndex(n),
        )
        df_steps = self.df_transformer_calventh.inverse_transform(
            df_events, produce_nans=produce_nans, max_workers=max_workers
        )
        const_names = [value.name for value in self._engine.df_value_const.flat_values()]
        const_transformer = getattr(self, "df_transformer_const", None)
        if not const_names and (const_transformer is None or not const_transformer.in_columns):
            return df_steps, None
        # A constant part whose columns are all constant in the table (every entity starting
        # at time 0) has no engine value: its transformer gives the constants back.
        df_const = pd.DataFrame(
            {name: column(name) for name in const_names}, index=pd.RangeIndex(1)
        )
        return df_steps, const_transformer.inverse_transform(df_const, max_workers=max_workers)

    # -- engine set-up --------------------------------------------------------------------------

    def _init_engine(self) -> None:
        """Build the table meta, the model tree and its four parts, their engine values and
        transformers, and the (unbuilt) engine."""
        from vantelo.common.generative.vorlind import DeepStateSpaceModel
        from vantelo.common.values import ValueExtractor

        config = self.config
        self.df_meta = MetaExtractor().extract(self.df_processed, associations=self.associations)
        self._no_missing_outcome()
        if not self.continuous_only_time_idx:
            entities = len(self.df_meta[self.id_idx].categories)
            self.df_meta[self.time_idx].num_rows = len(self.df_processed) // entities
        factory = ModelFactory(config=config.model_builder_config)
        self.df_model = factory(self.df_meta)
        parts = unpack_exactly(self._split_df_model(self.df_model), 4)
        self.df_model_id, self.df_model_const, self.df_model_calventh, self.df_model_exog = parts

        value_config = config.value_factory_config
        df_value_id = ValueExtractor.extract(df_model=self.df_model_id, config=value_config)
        df_value_const = ValueExtractor.extract(df_model=self.df_model_const, config=value_config)
        value_config.dates_as_continuous = True
        df_value_calventh = ValueExtractor.extract(
            df_model=self.df_model_calventh, config=value_config
        )
        df_value_exog = ValueExtractor.extract(df_model=self.df_model_exog, config=value_config)

        transformer_config = config.meta_transformer_config
        self.df_transformer_id = DataFrameTransformer.from_meta(
            self.df_model_id, config=transformer_config
        )
        self.df_transformer_const = DataFrameTransformer.from_meta(
            self.df_model_const, config=transformer_config
        )
        transformer_config.continuous_only_dates = True
        self.df_transformer_calventh = DataFrameTransformer.from_meta(
            self.df_model_calventh, config=transformer_config
        )
        self.df_transformer_exog = DataFrameTransformer.from_meta(
            self.df_model_exog, config=transformer_config
        )
        self.df_transformer = (
            self.df_transformer_id
            + self.df_transformer_const
            + self.df_transformer_calventh
            + self.df_transformer_exog
        )
        self._engine = DeepStateSpaceModel(
            df_value_id=df_value_id,
            df_value_const=df_value_const,
            df_value_calventh=df_value_calventh,
            df_value_exog=df_value_exog,
            engine_config=config,
        )

    def _no_missing_outcome(self) -> None:
        """Mark every generated column that the table never leaves empty as never missing
        (a missing share of 0 in its meta, counted over the table's rows), as the tabular
        synthesizer learns it: its models and transformers then have no missing outcome at
        all. Pad rows are no rows of the table: the share is read from the table's rows
        alone. The identifier and the
        exogenous columns are not generated and keep the share of the training frame."""
        real = self._real_rows()
        kept = {self.id_idx, self.time_idx, *self.exog_cols}
        for name in list(self.df_meta):
            if name in kept or name not in self.df_processed.columns:
                continue
            meta = self.df_meta[name]
            try:
                share = meta.nan_freq
            except (AttributeError, MetaNotExtractedError):
                continue
            if share > 0 and not self.df_processed[name][real].isna().any():
                # The rows counted are then the table's rows too, so that the present
                # values counted (rows x (1 - share)) stay what they were.
                meta.nan_freq = 0.0
                meta.num_rows = int(real.sum())

    # -- training -------------------------------------------------------------------------------

    def _max_workers(self) -> Optional[int]:
        return 1 if self.config.low_memory else None

    def _window_length(self) -> int:
        """The rows per window of the training frame (its steps run 0 .. L - 1)."""
        steps = self.df_processed.index.get_level_values(_STEP)
        return int(steps.max()) + 1

    def _training_frame(self) -> pd.DataFrame:
        """The transformed training frame: the models and transformers are fitted on the first
        call only, so that a further ``learn`` continues on the codes and scalings the engine's
        weights were learned with. ``df_processed`` itself is never changed."""
        max_workers = self._max_workers()
        if not getattr(self, "_fitted_on_training_frame", False):
            self.df_model.fit(self.df_processed)
            df_train = self.df_transformer.fit_transform(
                self.df_processed, max_workers=max_workers, inplace=False
            )
            parts = (
                self.df_transformer_calventh,
                self.df_transformer_const,
                self.df_transformer_id,
                self.df_transformer_exog,
            )
            for part in parts:
                part._fitted = True
            unpadded((self.df_transformer, *parts), getattr(self, "_unpadded_dtypes", None) or {})
            self._fitted_on_training_frame = True
            return df_train
        return self.df_transformer.transform(self.df_processed, max_workers=max_workers)

    def _real_rows(self) -> np.ndarray:
        """Per row of the training frame: True for a row of the table, False for a pad row."""
        entity_rows = getattr(self, "_entity_rows", None)
        if entity_rows is None:
            return np.ones(len(self.df_processed), dtype=bool)
        return real_rows(self.df_processed.index, *entity_rows)

    def _assign_frequencies(
        self, df_train: pd.DataFrame, real: Optional[np.ndarray] = None
    ) -> None:
        """Weight the loss of each categorical time-series value by its codes' shares among
        the rows flagged ``real`` (all rows when None): pad rows are no events."""
        from vantelo.common.values import CategoricalValue

        rows = df_train if real is None else df_train[real]
        for value in self._engine.df_value_calventh.values():
            if not isinstance(value, CategoricalValue):
                continue
            shares = rows[value.name].value_counts(normalize=True)
            shares = shares.reindex(pd.RangeIndex(value.num_categories_with_nan))
            value.frequencies.assign(shares.fillna(0).values.tolist())

    def _training_arrays(
        self, df_train: pd.DataFrame, window_length: int, real: Optional[np.ndarray] = None
    ) -> Dict[str, Any]:
        """Column name -> array over the windows: (windows, L) for the time-series and exogenous
        columns, (windows, 1) holding the window's first row for the id and const columns.
        Columns that no part produces (passed-through columns) take no part. With ``real``
        (one flag per row), the engine's step-weight entry holds 1.0 at the table's rows and
        0.0 at pad rows, (windows, L).

        Raises:
            ValueError: the rows are not a whole number of windows, or a column bears the name
                of the step-weight entry.
        """
        if len(df_train) % window_length:
            raise ValueError(
                "The training frame has %d rows, not a whole number of windows of %d rows"
                % (len(df_train), window_length)
            )
        weight_key = self._engine.STEP_WEIGHTS
        if real is not None and weight_key in df_train.columns:
            raise ValueError(
                "Column '%s' has the name the engine reserves for its step weights; rename it"
                % weight_key
            )
        stepped = set(self.df_transformer_calventh.out_columns) | set(
            self.df_transformer_exog.out_columns
        )
        per_entity = set(self.df_transformer_id.out_columns) | set(
            self.df_transformer_const.out_columns
        )
        arrays: Dict[str, Any] = {}
        pad = None if real is None else ~np.asarray(real, dtype=bool)
        for name in df_train.columns:
            if name in stepped:
                values = _numeric(df_train[name])
                if pad is not None and values.dtype.kind == "f":
                    # A column that is never missing has no indicator to carry a pad row's
                    # missing value: the pad row reads 0 (weight 0, it teaches nothing).
                    values = np.where(pad & np.isnan(values), 0.0, values).astype(values.dtype)
                arrays[name] = values.reshape(-1, window_length)
            elif name in per_entity:
                # A window's first row is always a row of the entity (pad rows only follow),
                # so it holds the entity's own value.
                arrays[name] = _numeric(df_train[name]).reshape(-1, window_length)[:, :1]
        if real is not None:
            arrays[weight_key] = np.asarray(real, dtype=np.float32).reshape(-1, window_length)
        return arrays

    def learn(self, epochs: int = 10, steps_per_epoch: int = 1000) -> Any:
        """Train the model on a dataset.

        Args:
            epochs: Number of epochs to train for.
            steps_per_epoch: Number of steps per epoch.

        Returns:
            The engine's training history.

        Raises:
            TypeError: ``epochs`` or ``steps_per_epoch`` not exactly an int.
            ValueError: for a synthesizer read from a model file, which holds no training frame.
        """
        check_arg("epochs", epochs, int)
        check_arg("steps_per_epoch", steps_per_epoch, int)
        if getattr(self, "df_processed", None) is None or not hasattr(self, "df_transformer"):
            raise ValueError(
                "This synthesizer holds no training table (it was read from a model file); "
                "build a new synthesizer on the table to train."
            )
        from vantelo.common.learning_manager import SimpleManager

        df_train = self._training_frame()
        real = self._real_rows()
        self._assign_frequencies(df_train, real)
        num_entities = df_train[self.id_idx].nunique()
        if self.bs >= num_entities:
            buffer_size = 1
        else:
            buffer_size = num_entities if self.config.shuffle else 1
        window_length = self._window_length()
        arrays = self._training_arrays(df_train, window_length, real)
        dataset = (
            tf.data.Dataset.from_tensor_slices(arrays)
            .repeat()
            .shuffle(buffer_size)
            .batch(self.bs)
            .prefetch(2)
        )
        if not getattr(self._engine, "built", False):
            self._engine.build([self.bs, self.max_time_steps, None])
            self._engine.compile(self._engine.optimizer)
        manager = SimpleManager(_TOTAL_LOSS, steps=steps_per_epoch * epochs, verbose=1)
        return self._engine.fit(
            dataset,
            epochs=epochs,
            steps_per_epoch=steps_per_epoch,
            verbose=0,
            callbacks=[manager],
        )

    # -- variables ------------------------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The model dictionary: the base's "name" and "global_step", then the column roles,
        "columns", "config" (the record itself), the table meta, the model tree, the four part
        transformers and the engine, in the form a model file stores (see
        :mod:`vantelo.complex._sequence_files`); the synthesizer's own are unchanged."""
        variables = super()._get_variables()
        entries = {
            "id_idx": self.id_idx,
            "time_idx": self.time_idx,
            "event_cols": self.event_cols or None,
            "const_cols": self.const_cols or None,
            "exog_cols": self.exog_cols or None,
            "sample_cols": self.sample_cols or None,
            "columns": self.columns,
            "config": self.config,
        }
        entries["df_meta"] = self.df_meta.to_dict()
        entries["df_model"] = self.df_model.to_dict()
        entries["df_transformer_id"] = self.df_transformer_id.to_dict()
        entries["df_transformer_calventh"] = self.df_transformer_calventh.to_dict()
        entries["df_transformer_const"] = self.df_transformer_const.to_dict()
        entries["df_transformer_exog"] = self.df_transformer_exog.to_dict()
        entries["engine"] = self._engine.to_dict()
        variables.update(entries)
        # The model, not the table: compacted metas, no training identifier, no data points.
        return stored_sequence_variables(variables, self.id_idx, self.df_transformer_id)

    def _set_variables(self, variables: Dict[str, Any]) -> None:
        """Restore the base entries ("name" checked, "global_step") from ``variables``.

        Raises:
            TypeError: ``variables`` not exactly a dict.
        """
        check_arg("variables", variables, dict)
        super()._set_variables(variables)

    @classmethod
    def _rebuilt(cls: Type[SynthesizerType], variables: Dict[str, Any]) -> SynthesizerType:
        """A synthesizer of class ``cls`` rebuilt from its model dictionary without running
        the constructor: only the base state is initialised, then the stored entries are
        restored in the order of the model dictionary (the part models split right after the
        model tree), then what the subclass stores besides (``_restore_entries``), then the
        base entries (``_set_variables``).

        Raises:
            TypeError: ``variables`` not exactly a dict, or no configuration record stored.
            KeyError: an entry is missing, or the model tree lacks a column of the split.
        """
        check_arg("variables", variables, dict)
        from vantelo.common.generative.vorlind import DeepStateSpaceModel

        synth = cls.__new__(cls)
        Synthesizer.__init__(synth, name=_NAME)
        stored_config = variables.get("config")
        if stored_config is None:
            asdict(stored_config)  # the type error of a missing record
        synth.config = checked_settings(stored_config, "config")
        synth.id_idx = variables["id_idx"]
        synth.time_idx = variables["time_idx"]
        synth.event_cols = variables["event_cols"] or []
        synth.const_cols = variables["const_cols"] or []
        synth.exog_cols = variables["exog_cols"] or []
        synth.sample_cols = variables["sample_cols"] or []
        synth.columns = variables["columns"]
        synth.df_meta = DataFrameMeta.from_dict(variables["df_meta"])
        synth.df_model = DataFrameModel.from_dict(variables["df_model"])
        (
            synth.df_model_id,
            synth.df_model_const,
            synth.df_model_calventh,
            synth.df_model_exog,
        ) = synth._split_df_model(synth.df_model)
        synth.df_transformer_id = DataFrameTransformer.from_dict(variables["df_transformer_id"])
        synth.df_transformer_const = DataFrameTransformer.from_dict(
            variables["df_transformer_const"]
        )
        synth.df_transformer_calventh = DataFrameTransformer.from_dict(
            variables["df_transformer_calventh"]
        )
        synth.df_transformer_exog = DataFrameTransformer.from_dict(variables["df_transformer_exog"])
        synth._engine = DeepStateSpaceModel.from_dict(variables["engine"])
        synth._restore_entries(variables)
        synth._set_variables(variables)
        check_produced_columns(synth.columns, list(synth.df_meta), synth._rebuilt_columns())
        # A file written before columns in no role were left out names them (with their
        # metas) too; nothing generates them.
        roles = [synth.id_idx, synth.time_idx, *synth.event_cols, *synth.const_cols]
        unused = columns_in_no_role(synth.columns, roles + synth.exog_cols + synth.sample_cols)
        if unused:
            left_out = set(unused)
            synth.columns = [name for name in synth.columns if name not in left_out]
        return synth

    def _rebuilt_columns(self) -> List[str]:
        """The stored columns that generation rebuilds from others (no table meta of their
        own); none here."""
        return []

    def _restore_entries(self, variables: Dict[str, Any]) -> None:
        """Restore the entries a subclass adds to the model dictionary; none here."""

    #: What the synthesizer is, in the messages of its model files.
    _KIND = "a sequence synthesizer"
    #: The entries the subclass may store besides the sequence entries.
    _OPTIONAL_KEYS: frozenset = frozenset()

    @classmethod
    def _imported(cls: Type[SynthesizerType], variables: Dict[str, Any]) -> SynthesizerType:
        """The synthesizer of a model file's dictionary ``variables`` (``_from_dict`` of
        ``cls``), its entries checked first. Its "version" is not read: a file of any package
        version, or of none, is read; its settings and engine weights are checked as they are
        rebuilt.

        Raises:
            BinaryDeserializeException: an entry is missing, unknown or of the wrong form,
                the stored settings, values or engine weights are refused, or the rebuild
                fails.
        """
        return read_sequence_variables(variables, cls._KIND, cls._OPTIONAL_KEYS, cls._from_dict)


def check_steps(n: int) -> None:
    """Refuse a number of steps to generate below 1, as the tabular synthesizer refuses
    a row count below 1.

    Raises:
        ValueError: ``n`` is below 1.
    """
    if n < 1:
        raise ValueError("Given 'n' must be greater than zero, given '%d'." % n)


def _check_entities(df: pd.DataFrame, id_idx: str) -> None:
    """Refuse a training table of fewer than two entities: the entity code is learned from
    what tells entities apart.

    Raises:
        KeyError: ``df`` has no column ``id_idx``.
        ValueError: no row or only one identifier value in ``id_idx``.
    """
    count = df[id_idx].nunique(dropna=True)
    if count == 0:
        raise ValueError(
            "The table has no entity: no row has a value in the identifier column '%s'" % id_idx
        )
    if count == 1:
        raise ValueError(
            "The table has one entity only (the identifier column '%s' holds one value); a "
            "sequence synthesizer learns from two entities or more" % id_idx
        )
