"""The tabular deep synthesizer: one table learned by a variational engine and column models.

:class:`TessaroSynthesizer` divides the column models of a table into two parts:

- *shallow* models, fitted and sampled column by column outside the engine: enumerations,
  formatted strings, bank details, people and addresses, and discrete columns with more
  categories than the square root of the row count;
- *deep* models, learned jointly by the engine (:class:`~vantelo.common.generative.
  TessaroEngine`): continuous columns, the other discrete columns (a grouped string or a
  company of few categories as its joined rows, which the table transformer splits back into
  the group's columns), and the hidden gender, country and postcode models through which
  people, companies that follow their country, and addresses join the joint distribution.

``learn`` fits the shallow models, fits the table transformer on the first call (later calls
transform with it, so that the category codes and scalings stay those the engine's weights
were learned on), and trains the engine on a shuffled, endlessly repeating stream of the
transformed rows. ``synthesize`` samples the engine, in batches when configured, under the
table's association rules, turns the result back into the table's columns and samples the
shallow models conditioned on it. A synthesizer can encode rows into its latent space,
reconstruct them deterministically, and be written to a model file and read back ready to
generate.
"""

from __future__ import annotations

import copy
import datetime
import logging
import os
import warnings
from collections.abc import Mapping
from dataclasses import asdict
from math import gcd, sqrt
from typing import IO, Any, Callable, Dict, List, Optional, Tuple, Type, TypeVar, Union

import numpy as np
import pandas as pd
from packaging.version import Version
from pandas.api.types import infer_dtype

from vantelo._lazy import LazyModule
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.common.synthesizer import Synthesizer
from vantelo.complex.stored_model import stored_variables
from vantelo.config import TessaroConfig, record_from_entries
from vantelo.metadata import DataFrameMeta, MetaNotExtractedError, ValueMeta
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import Association
from vantelo.model import ContinuousModel, DataFrameModel, DiscreteModel, Model
from vantelo.model.factory import ModelFactory
from vantelo.model.models import (
    AddressModel,
    BankModel,
    CompanyModel,
    CountryModel,
    Enumeration,
    FormattedStringModel,
    GenderModel,
    Histogram,
    PersonModel,
)
from vantelo.transformer import DataFrameTransformer
from vantelo.transformer.data_frame import (
    column_dtype_record,
    in_recorded_dtype,
    learns_group_whole,
)
from vantelo.util.typecheck import arg_type_error, check_arg, check_result, result_type_error

__all__ = ["TessaroSynthesizer", "IncompatibleSynthesizerVersion"]

logger = logging.getLogger(__name__)

# TensorFlow and the engine's modules are imported when an engine is built, so that importing
# the synthesizer (and with it the package's metadata, models and transformers) stays light.
tf = LazyModule("tensorflow")
keras = LazyModule("keras")

TessaroSynthesizerType = TypeVar("TessaroSynthesizerType", bound="TessaroSynthesizer")

# Training: steps per epoch, epochs of open-ended training, and the log the managers watch.
_STEPS_PER_EPOCH = 50
# Runs of at most this many steps take one step per call of the training function.
_SHORT_RUN_STEPS = 200
_OPEN_ENDED_EPOCHS = 400
_TOTAL_LOSS = "total_loss"

_UNFINISHED_WARNING = (
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to "
    "improve modelling performance."
)
_ASSOCIATION_WARNING = (
    "Association rules are requested for the following columns that are not learned by the "
    "deep engine: %s, associations are currently only supported for columns modelled by the "
    "deep engine. These will be ignored."
)


def _check_synthesis_batch_size(value: Any) -> None:
    """Refuse a synthesis batch size that is not None or a positive int.

    Raises:
        TypeError: when it is neither None nor exactly an int.
        ValueError: when it is 0 or negative.
    """
    check_arg("synthesis_batch_size", value, int, optional=True)
    if value is not None and value <= 0:
        raise ValueError(
            f"Given 'synthesis_batch_size' must be greater than zero or None, given '{value}'."
        )


# Kinds of object columns (pandas' ``infer_dtype``) that cannot hold containers; other kinds
# are scanned for dictionaries, lists, sets and arrays, which no column model can learn.
_PLAIN_KINDS = frozenset(
    {
        "empty",
        "string",
        "bytes",
        "integer",
        "floating",
        "mixed-integer-float",
        "decimal",
        "complex",
        "boolean",
        "datetime64",
        "datetime",
        "date",
        "timedelta64",
        "timedelta",
        "time",
        "period",
        "interval",
        "categorical",
    }
)
_CONTAINERS = (dict, list, set, np.ndarray)
_DATE_KINDS = frozenset({"datetime", "datetime64", "mixed"})


def _containers_in(sr: pd.Series) -> List[str]:
    """The names of the container types (dict, list, ...) that cells of ``sr`` hold."""
    if sr.dtype != object:
        return []
    if infer_dtype(sr, skipna=True) in _PLAIN_KINDS:
        return []
    found = {type(v).__name__ for v in sr if isinstance(v, _CONTAINERS)}
    return sorted(found)


def _time_zones_in(sr: pd.Series) -> List[str]:
    """The time zones of the date-times that a column of objects holds ("without a zone" for
    those without one); an empty list for a column of another kind."""
    if sr.dtype != object or infer_dtype(sr, skipna=True) not in _DATE_KINDS:
        return []
    zones = {
        "without a zone" if v.tzinfo is None else str(v.tzinfo)
        for v in sr
        if isinstance(v, datetime.datetime)
    }
    return sorted(zones)


def _container_message(name: str, containers: List[str], df_meta: DataFrameMeta) -> str:
    """What to say of a column ``name`` that holds values of the container types."""
    kinds = ", ".join(containers)
    for meta in df_meta.children:
        if meta.name != name and DataFrameMeta._unfolds(meta) and name in meta.keys():
            return (
                "Column '%s' (a part of the JSON column '%s') holds %s values, which cannot be "
                "learned; only objects of plain values are learned." % (name, meta.name, kinds)
            )
    return (
        "Column '%s' holds %s values, which cannot be learned; give them as texts (JSON texts "
        "of objects are learned leaf by leaf)." % (name, kinds)
    )


def _check_learnable_categories(df_meta: DataFrameMeta, df_model: DataFrameModel) -> None:
    """Refuse column models over categories that are containers (dictionaries, lists, ...):
    neither the models nor the engine can tell such values apart.

    Raises:
        ValueError: naming the first such column.
    """
    for name, model in df_model.items():
        try:
            categories = model.meta.categories
        except (MetaNotExtractedError, AttributeError, TypeError, ValueError):
            continue
        if categories is None:
            continue
        containers = sorted({type(c).__name__ for c in categories if isinstance(c, _CONTAINERS)})
        if containers:
            raise ValueError(_container_message(name, containers, df_meta))


def _bytes_text(size: float) -> str:
    """A byte count written with a binary unit ("3.6 TiB")."""
    units = ("B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB")
    for unit in units[:-1]:
        if size < 1024:
            return "%.1f %s" % (size, unit)
        size /= 1024
    return "%.1f %s" % (size, units[-1])


def _memory_limit() -> Optional[int]:
    """The bytes of memory this process may use: the machine's physical memory, or the
    control group's limit when it is lower; None when neither can be read."""
    limits = []
    try:
        limits.append(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
    except (AttributeError, OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as fp:
            text = fp.read().strip()
        if text.isdigit():
            limits.append(int(text))
    except OSError:
        pass
    limits = [limit for limit in limits if limit > 0]
    return min(limits) if limits else None


def _plain_optimizer_or_private(config: TessaroConfig, private: bool) -> Any:
    """A new optimizer of the configuration: the private one under differential privacy."""
    from vantelo.common.optimizers import Optimizers

    if private:
        optimizer_class = Optimizers.optimizer_privacy(config.optimizer)
        return optimizer_class(
            name="optimizer",
            learning_rate=config.learning_rate,
            noise_multiplier=config.noise_multiplier,
            num_microbatches=config.num_microbatches,
            l2_norm_clip=config.l2_norm_clip,
        )
    optimizer_class = Optimizers.optimizer(config.optimizer)
    return optimizer_class(
        name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients
    )


def _group_column_dtypes(df_model: DataFrameModel, df: pd.DataFrame) -> Dict[Any, Dict[str, Any]]:
    """Column -> dtype record, in ``df``, of the columns of the models of ``df_model`` that
    describe groups of columns (their own column, when the table holds it, and their columns)."""
    records: Dict[Any, Dict[str, Any]] = {}
    for model in df_model.children:
        meta = model.meta
        if not DataFrameMeta._unfolds(meta):
            continue
        for name in [model.name] + list(meta.keys()):
            if name in df.columns and name not in records:
                records[name] = column_dtype_record(df[name])
    return records


def _generates_new_values(model: Model) -> bool:
    """Whether a column model generates its values anew (identifiers, free text) rather than
    drawing the column's own."""
    return bool(getattr(type(model), "generates_new_values", False))


def _writable(tensor: Any) -> np.ndarray:
    """A tensor's values as a numpy array that may be written to."""
    values = tensor.numpy() if hasattr(tensor, "numpy") else np.asarray(tensor)
    return values if values.flags.writeable else values.copy()


def _joined(df_deep: pd.DataFrame, df_shallow: pd.DataFrame, columns: Any) -> pd.DataFrame:
    """The frame of ``columns``, in order, from the shallow frame where it holds a column, else
    from the deep frame; both hold the same rows. The columns are taken without copying.

    Raises:
        KeyError: for a name that neither frame holds.
    """
    if not df_deep.index.equals(df_shallow.index):
        df_deep, df_shallow = df_deep.align(df_shallow, join="outer", axis=0)
    shallow = set(df_shallow.columns)
    picked = {}
    for name in columns:
        picked[name] = df_shallow[name] if name in shallow else df_deep[name]
    return pd.DataFrame(picked, index=df_deep.index, columns=list(columns), copy=False)


def _frame_of_outputs(outputs: Mapping[str, Any], num_rows: int) -> pd.DataFrame:
    """A frame of engine outputs: one column per name, rows labelled 0 to ``num_rows`` - 1.

    The arrays are taken as they are (no copy into consolidated blocks)."""
    columns = {name: _writable(tensor) for name, tensor in outputs.items()}
    return pd.DataFrame(columns, index=pd.RangeIndex(num_rows), copy=False)


# Functional links between deep categorical columns that learning binds by default: a column
# that determines another (city -> state, a label -> its code) is only taken for one when its
# categories are each seen often enough that the link is no accident of a small table.
_MIN_ROWS_PER_DETERMINING_CATEGORY = 10
_MAX_LINKED_COLUMNS = 4
_MAX_LINK_CELLS = 1_000_000


def _determines(codes_a: np.ndarray, codes_b: np.ndarray) -> bool:
    """Whether every class of ``codes_a`` occurs with exactly one class of ``codes_b``."""
    pairs = np.unique(np.stack([codes_a, codes_b], axis=1), axis=0)
    return len(pairs) == len(np.unique(codes_a))


def _functional_groups(df_pre: pd.DataFrame, names: List[str]) -> List[List[str]]:
    """Groups of the columns ``names`` of the transformed frame joined by functional links
    (one column's class always giving the other's), in column order; singletons left out."""
    codes = {name: df_pre[name].to_numpy(dtype=np.int64) for name in names}
    num_rows = len(df_pre)
    parent = {name: name for name in names}

    def root(name: str) -> str:
        while parent[name] != name:
            name = parent[name]
        return name

    counts = {name: len(np.unique(codes[name])) for name in names}
    for i, a in enumerate(names):
        for b in names[i + 1 :]:
            if counts[a] < 2 or counts[b] < 2 or root(a) == root(b):
                continue
            linked = False
            for x, y in ((a, b), (b, a)):
                if num_rows >= _MIN_ROWS_PER_DETERMINING_CATEGORY * counts[x] and _determines(
                    codes[x], codes[y]
                ):
                    linked = True
            if linked:
                parent[root(b)] = root(a)
    groups: Dict[str, List[str]] = {}
    for name in names:
        groups.setdefault(root(name), []).append(name)
    return [group for group in groups.values() if len(group) > 1]


class TessaroSynthesizer(Synthesizer):
    """Learns one table of independent rows and generates new rows like them.

    Args:
        df_meta: the extracted meta of the table (kept, not copied).
        config: the settings; None builds a default :class:`~vantelo.config.TessaroConfig`.
            Kept, not copied: with differential privacy on, its ``clip_gradients`` is set to
            None.
        type_overrides: column models replacing the default model of the column of the same
            name (kept, not copied).

    Raises:
        TypeError: ``type_overrides`` is neither None nor exactly a list, or the configured
            ``synthesis_batch_size`` is neither None nor exactly an int.
        ValueError: the configured ``synthesis_batch_size`` is 0 or negative.

    Examples:
        >>> df_meta = MetaExtractor.extract(df)
        >>> synth = TessaroSynthesizer(df_meta=df_meta)
        >>> synth.learn(df, num_iterations=1000)
        >>> df_synth = synth.synthesize(num_rows=len(df))
    """

    _MIN_COMPATIBLE_VERSION = Version("2.8")

    def __init__(
        self,
        df_meta: DataFrameMeta,
        config: Optional[TessaroConfig] = None,
        type_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]] = None,
    ) -> None:
        check_arg("type_overrides", type_overrides, list, optional=True)
        super().__init__(name="synthesizer")
        if config is None:
            config = TessaroConfig()
        # Checked before anything of the caller's record changes.
        _check_synthesis_batch_size(config.synthesis_batch_size)
        self.config = config
        self.type_overrides = type_overrides
        if config.stennick:
            self._stennick = True
            self.config.clip_gradients = None
            self._privacy_config = config.privacy_config
        else:
            self._stennick = False
            self._privacy_config = None
        self._init_engine(df_meta, type_overrides)
        # Rules binding functionally linked columns, found by the first ``learn``.
        self._learned_associations: List[Association] = []
        self._losses: Dict[str, tf.Tensor] = {}
        self._steps_per_epoch: Optional[int] = None

    def __repr__(self) -> str:
        return f"TessaroSynthesizer(df_meta={self._df_meta}, type_overrides={self.type_overrides})"

    @property
    def epsilon(self) -> Optional[float]:
        """The privacy budget spent so far, or None (differential privacy off, or not trained).

        Raises:
            TypeError: "Expected float, got ..." when the engine holds another kind of value.
        """
        if self._stennick and hasattr(self._engine, "epsilon"):
            value = self._engine.epsilon
            if value is not None and type(value) is not float:
                raise result_type_error("float", value)
            return value
        return None

    def _init_engine(
        self,
        df_meta: DataFrameMeta,
        type_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]] = None,
    ) -> None:
        """(Re)build the column models, their split, the engine values, the transformer, the
        networks, the optimizer and the engine from ``df_meta``.

        Learned state is dropped; the record of private training steps (and the spent budget)
        carries over to the new engine, as the data has been seen all the same.

        Raises:
            TypeError: ``type_overrides`` is neither None nor exactly a list, or ``df_meta`` is
                not a table meta.
            ValueError: ``df_meta`` was extracted from a table without rows, or from a column
                holding dictionaries, lists, sets or arrays (other than JSON texts).
        """
        check_arg("type_overrides", type_overrides, list, optional=True)
        if not isinstance(df_meta, DataFrameMeta):
            raise arg_type_error("df_meta", DataFrameMeta, df_meta)
        if df_meta.num_rows == 0:
            raise ValueError(
                "The table meta '%s' was extracted from a table without rows; a synthesizer "
                "learns from a table of at least one row." % (df_meta.name,)
            )
        from vantelo.common.generative import TessaroEngine
        from vantelo.common.module import module_registry
        from vantelo.common.values import ValueExtractor

        config = self.config
        factory = ModelFactory(config=config.model_builder_config)
        df_model = factory(df_meta, type_overrides=type_overrides)
        _check_learnable_categories(df_meta, df_model)
        self.df_meta = df_meta
        self._df_model = df_model
        self._df_model_shallow, self._df_model_deep = self._split_df_model(self._df_model)
        # Column -> dtype record of the columns that the shallow groups of columns generate, as
        # the training frame held them (see ``_shallow_fit``).
        self._shallow_dtypes: Dict[Any, Dict[str, Any]] = {}
        df_value = ValueExtractor.extract(
            df_model=self._df_model_deep, config=config.value_factory_config
        )
        self._df_transformer = DataFrameTransformer.from_meta(
            self._df_model_deep, config=config.meta_transformer_config
        )

        num_layers = config.num_layers
        network_kwargs: Dict[str, Any] = {
            "name": "encoder",
            "input_size": config.capacity,
            "depths": config.residual_depths,
            "layer_sizes": [config.capacity] * num_layers if num_layers else None,
            "output_size": None if num_layers else config.capacity,
            "activation": config.activation,
            "batch_norm": config.batch_norm,
        }
        network_kwargs = {k: v for k, v in network_kwargs.items() if v is not None}
        encoder = module_registry[config.network](**network_kwargs)
        network_kwargs["name"] = "decoder"
        network_kwargs["input_size"] = config.latent_size
        decoder = module_registry[config.network](**network_kwargs)

        self.optimizer = _plain_optimizer_or_private(config, self._stennick)

        previous = getattr(self, "_engine", None)
        self._engine = TessaroEngine(
            name="vae",
            df_value=df_value,
            encoder=encoder,
            decoder=decoder,
            beta=config.beta,
            weight_decay=config.weight_decay,
        )
        if previous is not None:
            self._engine.privacy_history.extend(
                dict(segment) for segment in previous.privacy_history
            )
            if hasattr(previous, "epsilon"):
                self._engine.epsilon = previous.epsilon

    # -- engine feed ----------------------------------------------------------------------------

    def _get_data_feed_dict(self, df: pd.DataFrame) -> Dict[str, tf.Tensor]:
        """The engine's feed dictionary of a transformed frame: value name -> [rows, 1] tensor
        of the value's dtype, in the order of the engine's values (each followed by its child
        values).

        Raises:
            KeyError: a value's column is not in ``df``.
        """

        def column(name: str, dtype: Any) -> tf.Tensor:
            return tf.expand_dims(tf.constant(df[name].to_numpy(), dtype=dtype), axis=1)

        feed: Dict[str, tf.Tensor] = {}
        for value in self._engine.df_value.values():
            feed.update({value.name: column(value.name, value.dtype)})
            if hasattr(value, "child_values"):
                children = {
                    child.name: column(child.name, child.dtype) for child in value.child_values
                }
                feed.update(children)
        return feed

    def _get_losses(self, data: Optional[Dict[str, tf.Tensor]] = None) -> Dict[str, tf.Tensor]:
        """The engine's losses of the feed dictionary ``data``; without data, the synthesizer's
        own (empty) losses dictionary.

        Raises:
            TypeError: ``data`` is not exactly a dict (or None), or the losses are not a dict.
        """
        check_arg("data", data, dict, optional=True)
        if data is not None:
            losses = self._engine.ml_full.compute_loss(data)
        else:
            losses = self._losses
        return check_result(losses, dict, optional=True)

    # -- shallow and deep models ----------------------------------------------------------------

    @staticmethod
    def _split_df_model(df_model: DataFrameModel) -> Tuple[DataFrameModel, DataFrameModel]:
        """Divide the column models into the shallow table model (sampled on their own) and the
        deep table model (learned by the engine).

        A discrete model of a group of columns (a grouped string, a company) of few categories
        is deep unless its joined rows cannot be split back into its columns (a value holding
        "|"); a company that is shallow and follows each row's country adds its histogram of
        countries to the deep part, so that the engine generates the countries.

        Raises:
            AssertionError: the table model's row count is unset or 0.
        """
        df_model_shallow = DataFrameModel(DataFrameMeta(name="shallow_models"))
        df_model_deep = DataFrameModel(DataFrameMeta(name="deep_models"))
        shallow: List[Model] = []
        deep: List[Model] = []

        num_rows = df_model.num_rows
        if not num_rows:
            raise AssertionError()
        max_categories = sqrt(num_rows)

        for _, model in df_model.items():
            if isinstance(model, Enumeration) or _generates_new_values(model):
                # Keys and free text are generated anew, apart from the rest of the row.
                shallow.append(model)
            elif isinstance(model, ContinuousModel):
                deep.append(model)
            elif isinstance(model, (BankModel, FormattedStringModel)):
                shallow.append(model)
            elif isinstance(model, PersonModel):
                if isinstance(model.hidden_model_gender, GenderModel):
                    deep.append(model.hidden_model_gender)
                if isinstance(model.hidden_model_country, CountryModel):
                    deep.append(model.hidden_model_country)
                shallow.append(model)
            elif isinstance(model, AddressModel):
                shallow.append(model)
                try:
                    postcode_model = model.postcode_model
                    if postcode_model and len(postcode_model.categories) > 0:
                        deep.append(postcode_model)
                except MetaNotExtractedError:
                    pass
            elif isinstance(model, DiscreteModel):
                if getattr(model.meta, "learn_as_categories", False):
                    # Codes the rest of the row depends on (a parent's cluster): learned with
                    # the row, whatever their number.
                    deep.append(model)
                elif len(model.categories) <= max_categories and (
                    not DataFrameMeta._unfolds(model.meta) or learns_group_whole(model)
                ):
                    # A group of columns (a grouped string, a company) is learned as the
                    # joined rows, which the table transformer splits back into its columns.
                    deep.append(model)
                else:
                    shallow.append(model)
                    # A company that follows each row's country: the engine generates the
                    # countries, with the rest of the row.
                    hidden_country = getattr(model, "hidden_model_country", None)
                    if isinstance(model, CompanyModel) and isinstance(hidden_country, Histogram):
                        deep.append(hidden_country)

        annotations = df_model.meta.annotations
        columns = df_model.meta.columns
        for part, models in ((df_model_shallow, shallow), (df_model_deep, deep)):
            for model in models:
                part[model.name] = model
            part.meta.annotations = [m.name for m in models if m.name in annotations]
            # The parts know the table's columns, so that joining child columns back follows
            # the table (a group the table holds in its parts is not joined).
            part.meta.columns = None if columns is None else list(columns)
        return df_model_shallow, df_model_deep

    # -- learning -------------------------------------------------------------------------------

    def _has_nothing_to_learn(self) -> bool:
        # An engine without inputs has nothing to learn even when deep models remain: those
        # are constants, which the table transformer holds and writes back.
        return self._engine.df_value.learned_input_size() == 0

    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: Optional[int] = None,
        callbacks: Optional[List[keras.callbacks.Callback]] = None,
        verbose: int = 1,
    ) -> None:
        """Train on ``df_train``: fit the shallow models, transform the table and train the
        engine, for ``num_iterations`` steps (rounded up to whole epochs of 50 steps) or, without
        a count, until the loss stops improving (at most 20000 steps).

        Calls may be repeated: each continues training the same engine with the same optimizer.
        The table transformer is fitted on the first call only. ``df_train`` is not changed.

        Args:
            df_train: the training frame, with the table's columns.
            num_iterations: training steps; None for open-ended training.
            callbacks: further Keras training callbacks, run before the synthesizer's own; the
                list itself is not changed.
            verbose: 0 silent, 1 epoch summaries, 2 step summaries; a negative level silences
                the synthesizer's callbacks and lets Keras's fit report at its absolute value.

        Raises:
            TypeError: ``num_iterations`` or ``callbacks`` of the wrong type, ``verbose`` not
                exactly an int, or ``df_train`` not a data frame; nothing is fitted then.
            ValueError: a negative ``num_iterations``, or a frame that cannot be learned: no
                rows, columns of the table missing, cells holding dictionaries or lists (other
                than JSON texts), date-times of several time zones in one column; nothing is
                fitted then.
            PrivacyBudgetExhaustedError: under differential privacy, when the budget was spent
                by earlier training.
        """
        check_arg("num_iterations", num_iterations, int, optional=True)
        check_arg("callbacks", callbacks, list, optional=True)
        check_arg("verbose", verbose, int)
        if num_iterations is not None and num_iterations < 0:
            raise ValueError(
                f"Given 'num_iterations' must not be negative, given '{num_iterations}'."
            )
        self._check_private_learning(df_train)
        first_learn = not self._df_transformer.is_fitted()
        df_train_pre = self.preprocess_df(df_train)
        if first_learn:
            self._log_independent_columns()
            self._learned_associations = self._find_links(df_train, df_train_pre)
        dataset = self.create_tf_dataset(df_train_pre)
        if dataset is None:
            return
        self._steps_per_epoch = _STEPS_PER_EPOCH
        epochs = None
        if num_iterations is not None:
            epochs = self._calculate_epochs_from_iterations(
                num_iterations=num_iterations, steps_per_epoch=_STEPS_PER_EPOCH
            )
        self.fit_engine(
            dataset,
            epochs=epochs,
            steps_per_epoch=_STEPS_PER_EPOCH,
            callbacks=callbacks,
            verbose=verbose,
            data_size=len(df_train_pre),
        )
        self._calibrate(df_train_pre)

    def _check_private_learning(self, df_train: Any) -> None:
        """Under differential privacy, refuse what the privacy budget would not cover, before
        anything is fitted, and log which statistics of the table stay outside it.

        ε covers the engine's private training steps only. A shallow column model that draws
        the column's own values (a histogram of many categories, an enumeration counting from
        the column's minimum) would hand real values out untouched, so such columns are
        refused; models that generate their values (people, addresses, bank details,
        companies, formatted strings, sequential identifiers) are kept. The batches hold
        distinct rows, so a batch larger than the frame is refused, and so is a budget that one
        step would already exceed. A frame of another type or without rows is
        left to the frame checks of learning.

        Raises:
            ValueError: a column whose model samples real values; a batch size larger than the
                frame's rows; a budget smaller than the cost of one step (the message gives that
                cost); the privacy accountant is not installed.
            PrivacyBudgetExhaustedError: earlier training left no room for another step.
        """
        if not self._stennick:
            return
        if not isinstance(df_train, pd.DataFrame) or len(df_train) == 0:
            return
        from vantelo.common import DifferentialPrivacyCallback
        from vantelo.model.models import CompanyModel, Histogram, SequentialFormattedString

        generated = (
            PersonModel,
            AddressModel,
            BankModel,
            CompanyModel,
            FormattedStringModel,
            SequentialFormattedString,
        )
        refused = []
        for name, model in self._df_model_shallow.items():
            if _generates_new_values(model):
                continue  # new identifiers and texts, in forms learned outside the budget
            if isinstance(model, Enumeration):
                if model.start is None or model.step is None:
                    refused.append(
                        "%r (an enumeration counting from the column's smallest value in its "
                        "smallest step)" % (name,)
                    )
            elif isinstance(model, Histogram):
                try:
                    count = "%d categories" % len(model.categories)
                except (MetaNotExtractedError, ValueError, TypeError):
                    count = "categories"
                refused.append(
                    "%r (%s, drawn from the column's own values at their shares)" % (name, count)
                )
            elif not isinstance(model, generated):
                refused.append(
                    "%r (%s, sampled from the column's own values)" % (name, type(model).__name__)
                )
        if refused:
            raise ValueError(
                "Under differential privacy no column may be generated from its own values, "
                "which the private training does not cover: %s. Drop these columns from the "
                "frame and the table meta, or annotate them as kinds whose values are generated "
                "(the Person, Address, Bank, Company or FormattedString annotations of "
                "vantelo.metadata.value), or give an enumeration a fixed start and step."
                % "; ".join(refused)
            )

        num_rows = len(df_train)
        if not self._has_nothing_to_learn():
            batch_size = self.config.batch_size
            if batch_size > num_rows:
                raise ValueError(
                    "Under differential privacy a batch holds distinct rows: the batch size %d "
                    "is larger than the %d rows of the frame; set the configuration's "
                    "batch_size to at most %d." % (batch_size, num_rows, num_rows)
                )
            privacy = self._privacy_config
            callback = DifferentialPrivacyCallback(
                epsilon=privacy.epsilon,
                noise_multiplier=privacy.noise_multiplier,
                delta=privacy.delta,
                batch_size=batch_size,
                data_size=num_rows,
                verbose=0,
                history=self._engine.privacy_history,
                sampling="without_replacement",
            )
            # fit_engine runs single steps when the budget ends training: one must fit.
            callback.check_budget(1, optimizer=self.optimizer)

        # What the table transformer and the shallow models take from the raw table.
        kinds = {
            "CategoricalTransformer": "category lists",
            "DateCategoricalTransformer": "calendar categories",
            "QuantileTransformer": "quantiles",
            "StandardScaler": "means and scales",
            "SpikeTransformer": "spike values",
            "DropConstantColumnTransformer": "constant values",
            "DateToNumericTransformer": "earliest dates",
            "BusDateToNumericTransformer": "earliest dates",
        }
        outside: Dict[str, List[str]] = {}

        def collect(transformer: Any) -> None:
            kind = kinds.get(type(transformer).__name__)
            if kind is not None:
                names = outside.setdefault(kind, [])
                if transformer.name not in names:
                    names.append(transformer.name)
            for child in getattr(transformer, "transformers", None) or []:
                collect(child)

        collect(self._df_transformer)
        parts = [
            "%s of %s" % (kind, ", ".join(map(repr, names))) for kind, names in outside.items()
        ]
        parts.append("the value ranges and decimals of the numeric columns")
        forms = [
            name for name, model in self._df_model_shallow.items() if _generates_new_values(model)
        ]
        if forms:
            parts.append(
                "the forms of the identifiers and the common texts and words of the free text "
                "of %s" % ", ".join(map(repr, forms))
            )
        shallow = list(self._df_model_shallow.keys())
        if shallow:
            parts.append(
                "the missing-value shares (and gender, title and country values) of the "
                "generated columns %s" % ", ".join(map(repr, shallow))
            )
        logger.warning(
            "Differentially private training: epsilon covers the engine's training steps only. "
            "These statistics are taken from the raw table outside them and stored with the "
            "model: the table meta (categories, ranges, missing shares); %s.",
            "; ".join(parts),
        )

    def _calibrate(self, df_pre: pd.DataFrame) -> None:
        """Match the category shares and the marginals of the numbers generated from the prior
        to the learned ones (see ``TessaroEngine.calibrate_categories`` and
        ``calibrate_continuous``; ``df_pre`` is the transformed training frame). Not under
        differential privacy: they are statistics of the whole table that the private
        training does not cover."""
        if self._stennick:
            logger.info(
                "Differentially private training: generated category shares are not "
                "calibrated to the table's shares."
            )
            return
        rules = list(self.df_meta.associations) + list(self._learned_associations)
        calibrated = self._engine.calibrate_categories(association_rules=rules)
        logger.debug("Calibrated the generated shares of %s", calibrated)
        learned = {
            name: df_pre[name].to_numpy(dtype=np.float64, na_value=np.nan)
            for name in df_pre.columns
            if df_pre[name].dtype.kind == "f"
        }
        mapped = self._engine.calibrate_continuous(learned, association_rules=rules)
        logger.debug("Mapped the generated marginals of %s", mapped)

    def _log_independent_columns(self) -> None:
        """Say which columns are generated by their own model, apart from the joint engine."""
        max_categories = sqrt(self._df_model.num_rows or 0)
        reasons = []
        for name, model in self._df_model_shallow.items():
            if isinstance(model, Enumeration):
                why = "an enumeration of regular steps"
            elif _generates_new_values(model):
                why = "new values generated by %s" % type(model).__name__
            elif isinstance(model, DiscreteModel) and not isinstance(
                model, (PersonModel, AddressModel, BankModel, FormattedStringModel)
            ):
                why = "%d categories, more than the square root of the %d rows (%d)" % (
                    len(model.categories),
                    self._df_model.num_rows,
                    int(max_categories),
                )
            else:
                why = "modelled by %s" % type(model).__name__
            reasons.append("%r (%s)" % (name, why))
        if reasons:
            logger.info("Generated independently of the other columns: %s", "; ".join(reasons))

    def _find_links(self, df_train: pd.DataFrame, df_pre: pd.DataFrame) -> List[Association]:
        """Association rules for the groups of deep categorical columns without missing values
        that the table links functionally (each class of one always with the same class of
        another), so that generated rows keep those links exactly. Columns in a rule of the
        table meta, and all columns under differential privacy (the rule's mask is a statistic
        of the table), are left alone."""
        if self._stennick:
            return []
        from vantelo.common.values import CategoricalValue

        bound = {
            name
            for rule in self.df_meta.associations
            for name in list(rule.associations) + list(rule.nan_associations)
        }
        names = []
        for value in self._engine.df_value.values():
            if not isinstance(value, CategoricalValue) or value.name in bound:
                continue
            if value.learn_missing or value.name not in df_pre.columns:
                continue
            if value.name not in self.df_meta or value.name not in df_train.columns:
                continue
            names.append(value.name)
        rules = []
        for group in _functional_groups(df_pre, names):
            group = group[:_MAX_LINKED_COLUMNS]
            cells = 1
            for name in group:
                cells *= self._engine.df_value[name].num_categories
            if cells > _MAX_LINK_CELLS:
                continue
            try:
                rule = Association(associations=list(group)).extract(df_train, self.df_meta)
            except (KeyError, ValueError, TypeError, MetaNotExtractedError) as error:
                logger.debug("Columns %s are not bound: %s", group, error)
                continue
            rules.append(rule)
        if rules:
            logger.info(
                "Columns linked functionally, generated together: %s",
                "; ".join(", ".join(repr(n) for n in rule.associations) for rule in rules),
            )
        return rules

    def preprocess_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        """Fit the shallow models, transform ``df_train`` for the engine and compile the engine;
        returns the transformed frame (``df_train`` is not changed).

        Raises:
            TypeError, ValueError: for a frame the synthesizer cannot learn (see
                :meth:`_checked_training_frame`); nothing is fitted then.
        """
        df_train = self._checked_training_frame(df_train)
        self._shallow_fit(df_train)
        df_train_pre = self._fit_transform_df(df_train)
        self._build_engine(df_train_pre)
        return df_train_pre

    def _split_metas(self, df: pd.DataFrame) -> List[Any]:
        """The table's column metas whose joined column ``df`` holds but whose leaves are
        modelled one by one (a JSON column's leaves), or learned by the engine (the postcodes
        of an address): learning reads their leaf columns."""
        df_meta = self.df_meta
        columns = df_meta.columns
        deep = self._df_model_deep
        return [
            meta
            for meta in df_meta.children
            if DataFrameMeta._unfolds(meta)
            and meta.name in df.columns
            and (meta.name not in self._df_model or any(key in deep for key in meta.keys()))
            and (columns is None or meta.name in columns)
        ]

    def _child_form(self, df: pd.DataFrame) -> pd.DataFrame:
        """``df`` itself, or a new frame in which the joined columns whose leaves are modelled
        one by one are split into their leaf columns (``df`` is not changed).

        Raises:
            ValueError: a joined column cannot be split (a JSON column holding a text that is
                no JSON object, say).
        """
        metas = self._split_metas(df)
        if not metas:
            return df
        work = df.copy(deep=False)
        for meta in metas:
            try:
                meta.convert_df_for_children(work)
            except (KeyError, TypeError, ValueError) as error:
                raise ValueError(
                    "Column '%s' cannot be split into the columns %s that are learned: %s"
                    % (meta.name, list(meta.keys()), error)
                ) from error
        return work

    def _checked_training_frame(self, df_train: Any) -> pd.DataFrame:
        """``df_train`` ready to be learned: checked, and with the joined columns whose leaves
        are modelled one by one split up (a new frame then; ``df_train`` is not changed).

        Raises:
            TypeError: ``df_train`` is not a data frame.
            ValueError: it has no rows; it lacks columns the synthesizer learns, or holds one
                twice; a column holds dictionaries, lists, sets or arrays (JSON must be given as
                texts); a column of date-times mixes time zones.
        """
        if not isinstance(df_train, pd.DataFrame):
            raise arg_type_error("df_train", pd.DataFrame, df_train)
        if len(df_train) == 0:
            raise ValueError("Given 'df_train' has no rows; learning needs at least one row.")
        df_meta = self.df_meta
        columns = list(df_meta.columns) if df_meta.columns is not None else []
        present = set(df_train.columns)
        missing = []
        for name in columns:
            if name in present:
                continue
            meta = df_meta.get(name) if type(name) is str else None
            if meta is not None and DataFrameMeta._unfolds(meta):
                if all(key in present for key in meta.keys()):
                    continue  # given as its leaf columns
            missing.append(name)
        if missing:
            raise ValueError(
                "Given 'df_train' lacks the columns %s that the synthesizer learns (it has %s)."
                % (missing, list(df_train.columns)[:20])
            )
        learned = set(columns)
        repeated = df_train.columns[df_train.columns.duplicated()]
        repeated = sorted({str(name) for name in repeated if name in learned})
        if repeated:
            raise ValueError("Given 'df_train' holds the columns %s more than once." % repeated)

        split = {meta.name for meta in self._split_metas(df_train)}
        for name in columns:
            if name not in present:
                continue
            column = df_train[name]
            containers = _containers_in(column)
            if containers and name in split:
                raise ValueError(
                    "Column '%s' holds %s values; a JSON column is learned from JSON texts "
                    "(write the values with json.dumps)." % (name, ", ".join(containers))
                )
            if containers:
                raise ValueError(_container_message(name, containers, df_meta))
            zones = _time_zones_in(column)
            if len(zones) > 1:
                raise ValueError(
                    "Column '%s' holds date-times of several time zones (%s); convert them to "
                    "one zone first, e.g. with pd.to_datetime(df['%s'], utc=True)."
                    % (name, ", ".join(zones), name)
                )

        df_child = self._child_form(df_train)
        for meta in self._split_metas(df_train):
            for key in meta.keys():
                containers = _containers_in(df_child[key])
                if containers:
                    raise ValueError(_container_message(key, containers, df_meta))
        return df_child

    def create_tf_dataset(
        self,
        df_train_pre: pd.DataFrame,
        shuffle_buffer: Optional[int] = None,
        prefetch_buffer_size: int = 2,
    ) -> Optional[tf.data.Dataset]:
        """An endless, shuffled dataset of batches of the transformed frame's rows (column name
        -> [batch_size, 1]); None when the engine has nothing to learn.

        Under differential privacy every batch is a fresh, uniformly drawn set of
        ``batch_size`` distinct rows (no row twice in a batch, each batch drawn independently
        of the others), the sampling the privacy accounting assumes; the shuffle buffer is not
        used then.

        Args:
            df_train_pre: the transformed frame.
            shuffle_buffer: rows in the shuffle buffer; None for all rows, capped by the
                configured ``buffer_size``.
            prefetch_buffer_size: batches prepared ahead of the training step.

        Raises:
            TypeError: an argument of the wrong type, or "Expected int, got ..." for a default
                buffer that is no integer.
            ValueError: under differential privacy, a batch size larger than the frame's rows.
        """
        check_arg("shuffle_buffer", shuffle_buffer, int, optional=True)
        check_arg("prefetch_buffer_size", prefetch_buffer_size, int)
        if self._has_nothing_to_learn():
            return None
        num_rows = len(df_train_pre)
        cap = self.config.buffer_size if self.config.buffer_size is not None else num_rows
        default_buffer = num_rows if num_rows < cap else cap
        if shuffle_buffer is None:
            shuffle_buffer = check_result(default_buffer, int)
        batch_size = self.config.batch_size
        if self._stennick:
            if batch_size > num_rows:
                raise ValueError(
                    "Under differential privacy a batch holds distinct rows: the batch size %d "
                    "is larger than the %d rows of the frame; set the configuration's "
                    "batch_size to at most %d." % (batch_size, num_rows, num_rows)
                )
            with tf.name_scope("dataset"):
                columns = {
                    name: tf.convert_to_tensor(df_train_pre[name].to_numpy())
                    for name in df_train_pre.columns
                }
                row_ids = tf.range(num_rows, dtype=tf.int64)

                def draw(seed: tf.Tensor) -> Dict[str, tf.Tensor]:
                    rows = tf.random.experimental.stateless_shuffle(row_ids, seed=seed)
                    rows = rows[:batch_size]
                    return {
                        name: tf.expand_dims(tf.gather(column, rows), axis=1)
                        for name, column in columns.items()
                    }

                # One pair of fresh random seeds per step, each giving its own subset.
                dataset = tf.data.Dataset.random().batch(2)
                dataset = dataset.map(draw, num_parallel_calls=tf.data.AUTOTUNE)
                dataset = dataset.prefetch(prefetch_buffer_size)
            return dataset
        with tf.name_scope("dataset"):
            columns = {name: df_train_pre[name].to_numpy() for name in df_train_pre.columns}
            dataset = tf.data.Dataset.from_tensor_slices(columns)
            dataset = dataset.shuffle(shuffle_buffer).repeat()
            # Whole batches at once, each column then given its trailing axis: the same
            # [batch_size, 1] tensors as batching single rows, without per-row work.
            dataset = dataset.batch(batch_size, drop_remainder=True)
            dataset = dataset.map(
                lambda batch: {name: tf.expand_dims(t, axis=1) for name, t in batch.items()},
                num_parallel_calls=tf.data.AUTOTUNE,
            )
            dataset = dataset.prefetch(prefetch_buffer_size)
        return dataset

    def fit_engine(
        self,
        data: tf.data.Dataset,
        epochs: Optional[int] = None,
        steps_per_epoch: int = _STEPS_PER_EPOCH,
        callbacks: Optional[List[keras.callbacks.Callback]] = None,
        verbose: int = 1,
        data_size: Optional[int] = None,
    ) -> None:
        """Train the engine on ``data`` for ``epochs`` epochs of ``steps_per_epoch`` steps (None:
        up to 400 epochs, until the learning manager ends training).

        Args:
            data: the dataset of :meth:`create_tf_dataset`.
            epochs: epochs to train; None for open-ended training.
            steps_per_epoch: steps of one epoch.
            callbacks: the caller's callbacks, run first; the list itself is not changed.
            verbose: the verbosity level of :meth:`learn`.
            data_size: rows of the training frame, for the privacy accounting; None takes the
                table meta's row count.

        Under differential privacy no step is taken that would make the spent ε exceed the
        budget: when the budget ends the fit, each call of the engine's training function runs
        a divisor of the steps that fit (one step, often), so that training stops right after
        the last of them.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: under differential privacy, a budget that one step already exceeds.
            PrivacyBudgetExhaustedError: under differential privacy, when earlier training
                left no room for another step.
        """
        check_arg("epochs", epochs, int, optional=True)
        check_arg("steps_per_epoch", steps_per_epoch, int)
        check_arg("callbacks", callbacks, list, optional=True)
        check_arg("verbose", verbose, int)
        check_arg("data_size", data_size, int, optional=True)
        if self._has_nothing_to_learn():
            return
        if verbose < 0:
            engine_verbose, callback_verbose = -verbose, 0
        else:
            engine_verbose, callback_verbose = 0, verbose
        num_iterations = None if epochs is None else epochs * steps_per_epoch
        # A copy: the caller's list is not extended with this call's callbacks.
        fit_callbacks = list(callbacks) if callbacks is not None else []
        created = self.create_callbacks(
            num_iterations=num_iterations, verbose=callback_verbose, data_size=data_size
        )
        fit_callbacks.extend(created)
        planned_steps = None if epochs is None else epochs * steps_per_epoch
        if epochs is None:
            epochs = _OPEN_ENDED_EPOCHS
        self._steps_per_execution_for(steps_per_epoch, planned_steps)
        if self._stennick and getattr(self._engine, "steps_per_execution", 1) > 1:
            from vantelo.common import DifferentialPrivacyCallback

            planned = epochs * steps_per_epoch
            for privacy in created:
                if isinstance(privacy, DifferentialPrivacyCallback):
                    fits = privacy.steps_within_budget(planned, optimizer=self.optimizer)
                    steps = gcd(int(self._engine.steps_per_execution), fits) if fits else 1
                    if fits < planned and steps != self._engine.steps_per_execution:
                        # The budget ends this fit: calls of a divisor of the steps that fit,
                        # so that training stops right after the last of them, not a call
                        # earlier.
                        self._engine.steps_per_execution = steps
                        self._engine.train_function = None
        steps_before = int(self.optimizer.iterations.numpy())
        self._engine.fit(
            data,
            steps_per_epoch=steps_per_epoch,
            epochs=epochs,
            callbacks=fit_callbacks,
            verbose=engine_verbose,
        )
        steps_taken = int(self.optimizer.iterations.numpy()) - steps_before
        if num_iterations is None and steps_taken == steps_per_epoch * epochs:
            warnings.warn(_UNFINISHED_WARNING)

    def _steps_per_execution_for(
        self, steps_per_epoch: int, planned_steps: Optional[int] = None
    ) -> None:
        """Run as many steps per call of the training function as the configuration asks,
        but a divisor of the epoch's steps: Keras runs whole calls, so an epoch would
        otherwise take more steps than it is given. A short run (``planned_steps`` at most
        ``_SHORT_RUN_STEPS``) takes one step per call: the multi-step function is traced
        twice, which costs more than a few hundred single calls save."""
        engine = self._engine
        wanted = max(1, int(getattr(self.config, "steps_per_execution", 1) or 1))
        if planned_steps is not None and planned_steps <= _SHORT_RUN_STEPS:
            wanted = 1
        steps = gcd(wanted, steps_per_epoch) if steps_per_epoch > 0 else 1
        if getattr(engine, "steps_per_execution", 1) != steps:
            engine.steps_per_execution = steps
            # The traced training function holds the old count.
            engine.train_function = None

    def create_callbacks(
        self,
        num_iterations: Optional[int],
        verbose: int = 1,
        data_size: Optional[int] = None,
    ) -> List[keras.callbacks.Callback]:
        """A new list of the synthesizer's training callbacks: the privacy callback under
        differential privacy (accounting for batches of distinct rows drawn afresh for every
        step, as :meth:`create_tf_dataset` draws them), then a simple manager for
        ``num_iterations`` steps, or, without a count, the learning manager and a learning-rate
        reducer.

        Args:
            num_iterations: the steps of the coming fit, or None.
            verbose: the callbacks' verbosity level.
            data_size: rows of the training frame, for the privacy accounting; None takes the
                table meta's row count.

        Raises:
            TypeError: an argument of the wrong type.
        """
        check_arg("num_iterations", num_iterations, int, optional=True)
        check_arg("verbose", verbose, int)
        check_arg("data_size", data_size, int, optional=True)
        from vantelo.common import DifferentialPrivacyCallback
        from vantelo.common.learning_manager import LearningManager, SimpleManager

        callbacks: List[keras.callbacks.Callback] = []
        if self._stennick:
            privacy = self._privacy_config
            callbacks.append(
                DifferentialPrivacyCallback(
                    epsilon=privacy.epsilon,
                    noise_multiplier=privacy.noise_multiplier,
                    delta=privacy.delta,
                    batch_size=self.config.batch_size,
                    data_size=data_size if data_size is not None else self.df_meta.num_rows,
                    verbose=verbose,
                    # The engine's record of every private step so far: the budget spent
                    # accumulates over all training calls and is stored with the engine.
                    history=self._engine.privacy_history,
                    # As create_tf_dataset draws the private batches.
                    sampling="without_replacement",
                )
            )
        if num_iterations is not None:
            callbacks.append(SimpleManager(_TOTAL_LOSS, steps=num_iterations, verbose=verbose))
        else:
            callbacks.append(LearningManager(_TOTAL_LOSS, 1e-4, patience=10, verbose=verbose))
            callbacks.append(
                keras.callbacks.ReduceLROnPlateau(_TOTAL_LOSS, factor=0.5, patience=5, mode="min")
            )
        return callbacks

    def _shallow_fit(self, df_train: pd.DataFrame) -> None:
        """Extract the table meta if it is not yet extracted, and fit the shallow models (on the
        leaf columns of a JSON column)."""
        if self.df_meta.num_rows is None:
            self.df_meta.extract(df_train)
        df_child = self._child_form(df_train)
        self._df_model_shallow.fit(df=df_child)
        self._shallow_dtypes = _group_column_dtypes(self._df_model_shallow, df_child)

    def _fit_transform_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        """The transformed frame of ``df_train`` (the engine's columns only, in order).

        The transformer is fitted when it is not fitted yet (the first ``learn``); later calls
        transform with it, so that the engine's learned weights keep meaning the same codes and
        scalings.
        """
        df_train = self._child_form(df_train)
        if not self._df_transformer.is_fitted():
            self._df_transformer.fit(df_train)
        df_train_pre = self._df_transformer.transform(df_train)
        return df_train_pre.loc[:, list(self._df_transformer.out_columns)]

    def _build_engine(self, df_train_pre: pd.DataFrame) -> None:
        """Compile the engine with the synthesizer's optimizer (unless it already is, with the
        same ``jit_compile``) and set its categorical values' training frequencies."""
        if self._has_nothing_to_learn():
            return
        engine = self._engine
        jit_compile = self.config.jit_compile
        # Compiling again with the same optimizer and setting would change nothing but throw
        # away the traced training step (seconds of work on every further call).
        if not (
            getattr(engine, "compiled", False)
            and getattr(engine, "optimizer", None) is self.optimizer
            and getattr(engine, "_vantelo_jit_compile", None) == jit_compile
        ):
            engine.compile(
                optimizer=self.optimizer,
                jit_compile=jit_compile,
                steps_per_execution=self.config.steps_per_execution,
            )
            object.__setattr__(engine, "_vantelo_jit_compile", jit_compile)
        from vantelo.common.values import CategoricalValue

        # Every categorical value, child values (missing-value indicators, date parts) too: the
        # shares are what generation is calibrated to after learning.
        categorical = [
            value
            for value in self._engine.df_value.flat_values()
            if isinstance(value, CategoricalValue)
        ]
        with tf.name_scope("categorical_frequencies"):
            for value in categorical:
                frequencies = (
                    df_train_pre[value.name]
                    .value_counts(normalize=True, dropna=True)
                    .reindex(range(value.num_categories_with_nan), fill_value=0.0)
                )
                value.frequencies.assign([float(f) for f in frequencies.to_numpy()])

    # -- synthesis ------------------------------------------------------------------------------

    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """Generate ``num_rows`` new rows, with the table meta's columns in its order.

        Args:
            num_rows: the number of rows, greater than zero.
            produce_nans: whether the generated columns may hold missing values.
            progress_callback: called with the progress in percent: 0 first, 98 once the engine
                has generated (or once per full batch, ending at 98), 100 at the end.

        Raises:
            TypeError: ``num_rows`` is not exactly an int.
            ValueError: ``num_rows`` is 0 or negative, or the configured
                ``synthesis_batch_size`` is 0 or negative.
            AssociatedRuleOverlap: a column occurs in more than one association rule.
            ValueError: the rows would plainly not fit in the memory of the machine.
        """
        check_arg("num_rows", num_rows, int)
        if progress_callback is not None:
            progress_callback(0)
        if num_rows <= 0:
            raise ValueError(f"Given 'num_rows' must be greater than zero, given '{num_rows}'.")
        batch_size = self.config.synthesis_batch_size
        _check_synthesis_batch_size(batch_size)

        association_rules = self.df_meta.associations
        learned = self._learned_associations
        if learned:
            association_rules = list(association_rules) + list(learned)
        if association_rules:
            Association._validate_association_rules(association_rules)

        columns = self.df_meta.columns
        if columns is None:
            raise AssertionError()
        if len(columns) == 0:
            return pd.DataFrame(index=pd.RangeIndex(num_rows))
        self._check_fits_in_memory(num_rows, batch_size, len(columns))

        df_value = self._engine.df_value
        if df_value.learned_output_size() > 0:
            if batch_size is None or batch_size > num_rows:
                outputs = self._synthesize_once(num_rows, association_rules, produce_nans)
                if progress_callback is not None:
                    progress_callback(98)
            else:
                outputs = self._synthesize_batches(
                    num_rows, batch_size, association_rules, progress_callback, produce_nans
                )
            df_deep = _frame_of_outputs(outputs, num_rows)
            del outputs
            df_deep = self._df_transformer.inverse_transform(
                df_deep, produce_nans=produce_nans, inplace=True
            )
        else:
            df_deep = pd.DataFrame(index=pd.RangeIndex(num_rows))
            if len(self._df_model_deep) > 0 and len(self._df_transformer.transformers) > 0:
                # Deep columns without engine outputs are constants: the transformer writes
                # them back.
                df_deep = self._df_transformer.inverse_transform(
                    df_deep, produce_nans=produce_nans, inplace=True
                )

        df_sampled = self._df_model_shallow.sample(
            n=num_rows, produce_nans=produce_nans, conditions=df_deep
        )
        df_sampled = self._in_learned_dtypes(df_sampled)
        df_sampled = self._with_joined_columns(df_deep, df_sampled, columns)
        df_synth = _joined(df_deep, df_sampled, columns)
        if progress_callback is not None:
            progress_callback(100)
        return df_synth

    def _check_fits_in_memory(
        self, num_rows: int, batch_size: Optional[int], num_columns: int
    ) -> None:
        """Refuse a row count whose result plainly cannot be held: a rough, low estimate of the
        bytes of the engine's outputs and of the frames built from them (and of the working
        memory of a single engine call when it is not batched), against the memory of the
        machine.

        Raises:
            ValueError: the estimate exceeds the memory of the machine.
        """
        limit = _memory_limit()
        if limit is None:
            return
        config = self.config
        output_size = self._engine.df_value.learned_output_size()
        num_outputs = len(self._df_transformer.out_columns) if output_size > 0 else 0
        per_row = 8 * (num_outputs + 2 * num_columns)
        batched = batch_size is not None and batch_size <= num_rows
        if output_size > 0 and not batched:
            widths = config.capacity * max(config.num_layers or 1, 1)
            per_row += 4 * 2 * (config.latent_size + widths + output_size)
        needed = num_rows * per_row
        if needed <= limit:
            return
        advice = "ask for fewer rows at a time"
        if output_size > 0 and not batched:
            advice += " or set the configuration's synthesis_batch_size"
        raise ValueError(
            "Generating %d rows needs at least %s of memory, more than the %s this machine "
            "has; %s." % (num_rows, _bytes_text(needed), _bytes_text(limit), advice)
        )

    def _in_learned_dtypes(self, df_sampled: pd.DataFrame) -> pd.DataFrame:
        """``df_sampled`` with the columns that the shallow groups of columns (people,
        companies, bank details, addresses, grouped strings) generate in the dtypes, and with
        the missing-value markers, of the training frame; changed in place and returned."""
        for name, record in getattr(self, "_shallow_dtypes", {}).items():
            if name in df_sampled.columns:
                restored = in_recorded_dtype(df_sampled[name], record)
                if restored is not df_sampled[name]:
                    df_sampled[name] = restored
        return df_sampled

    def _with_joined_columns(
        self, df_deep: pd.DataFrame, df_sampled: pd.DataFrame, columns: Any
    ) -> pd.DataFrame:
        """``df_sampled`` with the table's joined columns whose leaves were generated one by one
        (a JSON column's leaves, some by the engine, some by the shallow models) joined up."""
        produced = set(df_deep.columns) | set(df_sampled.columns)
        joined = {}
        for name in columns:
            if name in produced or type(name) is not str:
                continue
            meta = self.df_meta.get(name)
            if meta is None or not DataFrameMeta._unfolds(meta):
                continue
            keys = list(meta.keys())
            if not keys or not all(key in produced for key in keys):
                continue
            parts = pd.DataFrame(
                {
                    key: df_sampled[key] if key in df_sampled.columns else df_deep[key]
                    for key in keys
                },
                index=df_deep.index,
            )
            meta.revert_df_from_children(parts)
            joined[name] = parts[name]
        if not joined:
            return df_sampled
        return pd.concat([df_sampled, pd.DataFrame(joined, index=df_sampled.index)], axis=1)

    def _synthesize_once(
        self, num_rows: int, association_rules: List[Association], produce_nans: bool = True
    ) -> Dict[str, Any]:
        """One engine call for ``num_rows`` rows, with the rules that bind an engine value."""
        df_value = self._engine.df_value
        engine_rules: List[Association] = []
        for rule in association_rules:
            if any(name in df_value for name in rule.associations) and not any(
                rule is r for r in engine_rules
            ):
                engine_rules.append(rule)
        if len(engine_rules) != len(association_rules):
            left_out = [
                name
                for rule in association_rules
                if not any(rule is r for r in engine_rules)
                for name in rule.associations
            ]
            logger.warning(_ASSOCIATION_WARNING, left_out)
        return self._engine.synthesize(
            tf.constant(num_rows, dtype=tf.int64),
            association_rules=engine_rules,
            produce_nans=produce_nans,
        )

    def _synthesize_batches(
        self,
        num_rows: int,
        batch_size: int,
        association_rules: List[Association],
        progress_callback: Optional[Callable[[int], None]],
        produce_nans: bool = True,
    ) -> Dict[str, np.ndarray]:
        """Engine calls of at most ``batch_size`` rows (the remainder first), their outputs
        written one after the other into one array per output name."""
        joined: Optional[Dict[str, np.ndarray]] = None
        filled = 0

        def add(outputs: Any) -> None:
            nonlocal joined, filled
            if joined is None:
                if not isinstance(outputs, Mapping):
                    raise AssertionError()
                joined = {}
                for name, tensor in outputs.items():
                    values = np.asarray(tensor)
                    joined[name] = np.empty((num_rows,) + values.shape[1:], dtype=values.dtype)
            rows = 0
            for name, tensor in outputs.items():
                values = np.asarray(tensor)
                rows = len(values)
                joined[name][filled : filled + rows] = values
            filled += rows

        remainder = num_rows % batch_size
        if remainder > 0:
            add(
                self._engine.synthesize(
                    tf.constant(remainder, dtype=tf.int64),
                    association_rules=association_rules,
                    produce_nans=produce_nans,
                )
            )
        n_batches = num_rows // batch_size
        for k in range(n_batches):
            add(
                self._engine.synthesize(
                    tf.constant(batch_size, dtype=tf.int64),
                    association_rules=association_rules,
                    produce_nans=produce_nans,
                )
            )
            if progress_callback is not None:
                progress_callback(round((k + 1) * 98 / n_batches))
        if joined is None:
            raise AssertionError()
        return joined

    # -- encoding -------------------------------------------------------------------------------

    def _encode(self, df_encode: pd.DataFrame) -> pd.DataFrame:
        """The latent codes of the rows of ``df_encode``: the means m_0 ... and standard
        deviations s_0 ... of the engine's latent distribution, rows labelled 0 to n - 1.
        ``df_encode`` is not changed."""
        df = self._child_form(df_encode).copy()
        df_t = self._df_transformer.transform(df=df, inplace=True)
        feed = self._get_data_feed_dict(df_t)
        means, stddevs = self._engine.encode(xs=feed)
        means = np.asarray(means)
        stddevs = np.asarray(stddevs)
        latent = means.shape[-1]
        codes = np.concatenate([means, stddevs], axis=-1).reshape(means.shape[0], 2 * latent)
        names = ["m_%d" % i for i in range(latent)] + ["s_%d" % i for i in range(latent)]
        return pd.DataFrame.from_records(codes, columns=names)

    def _encode_deterministic(
        self, df_encode: pd.DataFrame, produce_nans: bool = False
    ) -> pd.DataFrame:
        """Reconstruct the rows of ``df_encode``: the deep models' columns decoded from each
        row's latent mean, the other columns kept (their missing cells filled from the shallow
        models unless ``produce_nans``). Returns the table meta's columns on a copy of
        ``df_encode``'s index; ``df_encode`` is not changed."""
        df_child = self._child_form(df_encode).reset_index(drop=True)
        df = df_child.copy()
        df_t = self._df_transformer.transform(df=df)
        feed = self._get_data_feed_dict(df_t)
        outputs = self._engine(feed, deterministic=True, produce_nans=produce_nans)
        num_rows = len(df)
        df_deep = _frame_of_outputs(outputs, num_rows)
        df_deep = self._df_transformer.inverse_transform(
            df_deep, produce_nans=produce_nans, inplace=True
        )
        independent = df_child.loc[:, [c for c in df_child.columns if c not in df_deep]]
        if not produce_nans:
            df_sampled = self._df_model_shallow.sample(
                n=len(df_deep), produce_nans=False, conditions=df_deep
            )
            df_sampled = df_sampled.loc[:, list(independent.columns)]
            independent = independent.mask(independent.isna(), df_sampled)
        result = pd.concat([df_deep, independent], axis=1)
        # A JSON column learned as its leaves comes back as the texts it was given as.
        result = self._with_joined_columns(df_deep, result, self.df_meta.columns)
        result = result.loc[:, list(self.df_meta.columns)]
        result.index = df_encode.index.copy()
        return result

    # -- variables, diagnostics, model files ----------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The variables dictionary: the base's "name" and "global_step", then "config",
        "type_overrides" (the models' dictionaries), "stennick", "privacy_config", "epsilon",
        "df_meta", "df_model", "df_model_shallow", "df_model_deep", "df_transformer",
        "engine", "learned_associations" and "shallow_dtypes" (the dtype records of the columns
        that the shallow groups of columns generate). The metas are in the form a model file
        stores (see :mod:`vantelo.complex.stored_model`); the synthesizer's own are unchanged."""
        variables = super()._get_variables()
        type_overrides = self.type_overrides
        variables.update(
            {
                "config": asdict(self.config),
                # Stored as dictionaries: a model file holds plain data only.
                "type_overrides": (
                    None if type_overrides is None else [m.to_dict() for m in type_overrides]
                ),
                "stennick": self._stennick,
                "privacy_config": self._privacy_config,
                "epsilon": self.epsilon,
                "df_meta": self.df_meta.to_dict(),
                "df_model": self._df_model.to_dict(),
                "df_model_shallow": self._df_model_shallow.to_dict(),
                "df_model_deep": self._df_model_deep.to_dict(),
                "df_transformer": self._df_transformer.to_dict(),
                "engine": self._engine.to_dict(),
                "learned_associations": [rule.to_dict() for rule in self._learned_associations],
                "shallow_dtypes": [
                    [name, dict(record)]
                    for name, record in getattr(self, "_shallow_dtypes", {}).items()
                ],
            }
        )
        # The model, not the table: metas keep a bounded sample of values, none when generated.
        models = self._df_model_shallow.items()
        generated = {n for n, m in models if getattr(type(m), "generates_new_values", False)}
        return stored_variables(variables, generated)

    def _set_variables(self, variables: Dict[str, Any]) -> None:
        """Restore the name check and the global step from ``variables``.

        Raises:
            TypeError: ``variables`` is not exactly a dict.
            KeyError, AssertionError: from the base.
        """
        check_arg("variables", variables, dict)
        super()._set_variables(variables)

    def diagnostics(self) -> Dict[str, Dict[str, Any]]:
        """Column name -> the column model's diagnostics, with "is_deep" telling whether the
        engine learns the column; shallow columns first."""
        result: Dict[str, Dict[str, Any]] = {}
        for name, entry in self._df_model_shallow.diagnostics().items():
            result[name] = {**entry, "is_deep": False}
        for name, entry in self._df_model_deep.diagnostics().items():
            result[name] = {**entry, "is_deep": True}
        return result

    def export_model(
        self,
        fp: IO[bytes],
        title: str = "TessaroSynthesizer",
        description: Optional[str] = None,
        author: Optional[str] = None,
    ) -> None:
        """Write the synthesizer to the binary stream ``fp`` as a model file.

        Raises:
            TypeError: ``title`` not exactly a str, or ``description`` or ``author`` neither a
                str nor None; nothing is written.
        """
        check_arg("title", title, str)
        check_arg("description", description, str, optional=True)
        check_arg("author", author, str, optional=True)
        super().export_model(fp, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp: Union[str, IO[bytes]]) -> TessaroSynthesizer:
        """A synthesizer read from a model file (a path or a binary stream), ready to generate.

        Raises:
            IncompatibleSynthesizerVersion: the model was written by a version older than 2.8,
                or carries no version.
            BinaryDeserializeException: the file cannot be read or holds anything a model file
                may not hold, its version is no version text, or it does not hold a working
                tabular synthesizer (another synthesizer's variables, a missing or broken
                part); the error that made the import fail is its argument and its cause.
            TypeError, OSError: ``fp`` is a text stream, or a path that cannot be opened.
        """
        binary = ModelBinary.from_file_or_path(fp)
        d = binary.get_model_dict()
        try:
            TessaroSynthesizer.check_model_dict_compatibility(d)
            name = d.get("name")
            if type(name) is not str or name != "synthesizer":
                raise ValueError(
                    "The model file holds the variables of %.100r, not of a TessaroSynthesizer"
                    % (name,)
                )
        except IncompatibleSynthesizerVersion:
            raise
        except Exception as error:
            raise BinaryDeserializeException(error) from error
        # A failed rebuild leaves TensorFlow's default summary step as it was.
        step = tf.summary.experimental.get_step()
        try:
            return TessaroSynthesizer._from_dict(d)
        except Exception as error:
            tf.summary.experimental.set_step(step)
            raise BinaryDeserializeException(error) from error

    @classmethod
    def check_model_dict_compatibility(cls, d: Dict[str, Any]) -> None:
        """Refuse a variables dictionary written by a version older than the minimum.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            IncompatibleSynthesizerVersion: the version is missing, None or too old.
        """
        check_arg("d", d, dict)
        version = d.get("version")
        if version is None or Version(version) < cls._MIN_COMPATIBLE_VERSION:
            raise IncompatibleSynthesizerVersion(
                "Attemped to load model with version: "
                + str(version)
                + ". Required: >= "
                + str(cls._MIN_COMPATIBLE_VERSION)
            )

    @staticmethod
    def _from_dict(variables: Dict[str, Any]) -> TessaroSynthesizer:
        """Rebuild a synthesizer from its variables dictionary without running its constructor.

        Raises:
            TypeError: ``variables`` is not exactly a dict, "config" is not a mapping,
                "stennick" is not a bool, or "type_overrides" is neither None nor a list of
                models or their dictionaries.
            KeyError: a required entry is missing.
        """
        check_arg("variables", variables, dict)
        synth = TessaroSynthesizer.__new__(TessaroSynthesizer)
        Synthesizer.__init__(synth, name="synthesizer")
        synth._losses = {}
        synth._steps_per_epoch = None
        if "config" in variables:
            synth.config = record_from_entries(TessaroConfig, copy.copy(variables["config"]))
        else:
            synth.config = TessaroConfig()
        synth.df_meta = DataFrameMeta.from_dict(variables["df_meta"])
        synth.type_overrides = _rebuilt_models(variables.get("type_overrides"))
        synth._stennick = variables.get("stennick", False)
        check_arg("stennick", synth._stennick, bool)
        synth._privacy_config = variables.get("privacy_config")
        synth._df_model = DataFrameModel.from_dict(variables["df_model"])
        synth._df_model_shallow = DataFrameModel.from_dict(variables["df_model_shallow"])
        synth._df_model_deep = DataFrameModel.from_dict(variables["df_model_deep"])
        synth._df_transformer = DataFrameTransformer.from_dict(variables["df_transformer"])
        from vantelo.common.generative import TessaroEngine

        synth._engine = TessaroEngine.from_dict(variables["engine"])
        synth._engine.epsilon = variables.get("epsilon")
        synth._learned_associations = [
            Association.from_dict(rule) for rule in variables.get("learned_associations") or []
        ]
        synth._shallow_dtypes = {
            name: dict(record) for name, record in variables.get("shallow_dtypes") or []
        }
        synth._set_variables(variables)
        synth.optimizer = _plain_optimizer_or_private(synth.config, synth._stennick)
        return synth

    @classmethod
    def from_df(
        cls: Type[TessaroSynthesizerType],
        df: pd.DataFrame,
        config: Optional[TessaroConfig] = None,
        annotations: Optional[List[ValueMeta]] = None,
        model_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]] = None,
    ) -> TessaroSynthesizerType:
        """A new synthesizer of this class for the table ``df`` (its meta extracted first).

        Raises:
            TypeError: ``annotations`` or ``model_overrides`` neither None nor exactly a list.
        """
        check_arg("annotations", annotations, list, optional=True)
        check_arg("model_overrides", model_overrides, list, optional=True)
        df_meta = MetaExtractor.extract(df, annotations=annotations)
        return cls(df_meta=df_meta, config=config, type_overrides=model_overrides)

    @staticmethod
    def _calculate_epochs_from_iterations(
        num_iterations: int, steps_per_epoch: int = _STEPS_PER_EPOCH
    ) -> int:
        """The fewest whole epochs of ``steps_per_epoch`` steps that cover ``num_iterations``.

        Raises:
            TypeError: an argument is not exactly an int.
        """
        check_arg("num_iterations", num_iterations, int)
        check_arg("steps_per_epoch", steps_per_epoch, int)
        return (num_iterations + steps_per_epoch - 1) // steps_per_epoch

    @property
    def n_training_epochs(self) -> Optional[int]:
        """Whole epochs trained so far with the current optimizer, or None before training."""
        if self._steps_per_epoch is None:
            return None
        iterations = int(self._engine.optimizer.iterations.numpy())
        return int(iterations * 1.0 / self._steps_per_epoch)

    fit = learn
    sample = synthesize


def _rebuilt_models(stored: Any) -> Optional[List[Model]]:
    """Stored type overrides as column models: dictionaries are rebuilt, models kept.

    Raises:
        TypeError: ``stored`` is neither None nor a list, or holds something else.
    """
    if stored is None:
        return None
    check_arg("type_overrides", stored, list)
    models: List[Model] = []
    for entry in stored:
        if isinstance(entry, dict):
            models.append(Model.from_dict_with_class_name(entry))
        elif isinstance(entry, Model):
            models.append(entry)
        else:
            raise TypeError(
                "A stored type override is neither a column model nor its dictionary: %.200s"
                % type(entry).__name__
            )
    return models


class IncompatibleSynthesizerVersion(ValueError):
    """A stored model was written by a version older than the oldest one that can be read."""
