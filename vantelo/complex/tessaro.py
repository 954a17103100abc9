"""The tabular deep synthesizer: one table learned by a variational engine and column models.

:class:`TessaroSynthesizer` divides the column models of a table into two parts:

- *shallow* models, fitted and sampled column by column outside the engine: enumerations,
  formatted strings, bank details, people and addresses, and discrete columns with more
  categories than the square root of the row count (but counters, learned as numbers);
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
shallow models conditioned on it, keeping the rules between columns that the first ``learn``
found (orders, pairs of categories never seen, columns never equal) and those of its entities
(the rows of a generated entity id agree on what the table's entities never vary, and show a
year or visit number once). A synthesizer can encode rows into its latent space, reconstruct them
deterministically, and be written to a model file and read back ready to generate. Each job
of the synthesizer (the split of its column models, building the engine, the checks of its
frames, privacy, links and the other rules between columns, calibration, training, synthesis in
batches, reading model files) lives in its own module of :mod:`vantelo.complex._tessaro`,
which the synthesizer's methods call.
"""

from __future__ import annotations

import logging
from dataclasses import asdict
from os import PathLike
from typing import IO, Any, Callable, Dict, List, Optional, Tuple, Type, TypeVar, Union

import numpy as np
import pandas as pd
from packaging.version import Version

from vantelo._lazy import LazyModule
from vantelo.common.synthesizer import Synthesizer
from vantelo.complex._tessaro import (
    calibration,
    column_join,
    engine_setup,
    frame_checks,
    generated_rows,
    link_search,
    links,
    model_reading,
    model_split,
    number_columns,
    one_hot_groups,
    privacy,
    synthesis_batches,
    table_rules,
    training,
)
from vantelo.complex._tessaro.model_reading import IncompatibleSynthesizerVersion
from vantelo.complex.stored_model import stored_variables
from vantelo.config import TessaroConfig
from vantelo.metadata import DataFrameMeta, ValueMeta
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.rules import Association
from vantelo.model import ContinuousModel, DataFrameModel, DiscreteModel
from vantelo.model.rare_texts import with_rare_texts_redrawn
from vantelo.util.typecheck import check_arg, check_result, result_type_error

__all__ = ["TessaroSynthesizer", "IncompatibleSynthesizerVersion"]

logger = logging.getLogger(__name__)

# TensorFlow and the engine's modules are imported when an engine is built, so that importing
# the synthesizer (and with it the package's metadata, models and transformers) stays light.
tf = LazyModule("tensorflow")
keras = LazyModule("keras")

TessaroSynthesizerType = TypeVar("TessaroSynthesizerType", bound="TessaroSynthesizer")

# Steps of one training epoch.
_STEPS_PER_EPOCH = 50


class TessaroSynthesizer(Synthesizer):
    """Learns one table of independent rows and generates new rows like them.

    Args:
        df_meta: the extracted meta of the table (kept, not copied).
        config: the settings; None builds a default :class:`~vantelo.config.TessaroConfig`.
            Kept, not copied: with differential privacy on, its ``clip_gradients`` is set to
            None.
        type_overrides: a list of column models, each replacing the default model of the
            column of its name (kept, not copied); build each on the column's meta, such as
            ``[Histogram(df_meta["code"])]``.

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
        synthesis_batches.check_synthesis_batch_size(config.synthesis_batch_size)
        self.config = config
        self.type_overrides = type_overrides
        if config.stennick:
            self._stennick = True
            self.config.clip_gradients = None
            self._privacy_config = config.privacy_config
        else:
            self._stennick = False
            self._privacy_config = None
        self._one_hot_groups: List[Dict[str, Any]] = []  # learned as one category each
        self._init_engine(df_meta, type_overrides)
        # Functional links found by the first ``learn``: engine rules, draws of shallow columns.
        self._learned_associations: List[Association] = []
        self._shallow_links: List[links.ShallowLink] = []
        self._engine_links: List[links.ShallowLink] = []
        # Orders, pairs of categories never seen, columns never equal (see ``table_rules``).
        table_rules.forget(self)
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
        networks, the optimizer and the engine from ``df_meta`` (see
        :func:`engine_setup.init_engine`)."""
        engine_setup.init_engine(self, df_meta, type_overrides)

    # -- engine feed ----------------------------------------------------------------------------

    def _get_data_feed_dict(self, df: pd.DataFrame) -> Dict[str, tf.Tensor]:
        """The engine's feed dictionary of a transformed frame (see
        :func:`engine_setup.data_feed_dict`)."""
        return engine_setup.data_feed_dict(self, df)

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
        deep table model (learned by the engine); see :func:`model_split.split_df_model`.

        Raises:
            AssertionError: the table model's row count is unset or 0.
        """
        return model_split.split_df_model(df_model)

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
            self._shallow_links = link_search.find_shallow_links(self, df_train)
            self._log_independent_columns()
            self._learned_associations = self._find_links(df_train, df_train_pre)
            table_rules.learn(self, df_train)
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
        anything is fitted, and log which statistics of the table stay outside it (see
        :func:`privacy.check_private_learning`)."""
        privacy.check_private_learning(self, df_train)

    def _calibrate(self, df_pre: pd.DataFrame) -> None:
        """Match the generated category shares and marginals to the learned ones (see
        :func:`calibration.calibrate`)."""
        calibration.calibrate(self, df_pre)

    def _log_independent_columns(self) -> None:
        """Say which columns are generated by their own model, apart from the joint engine."""
        links.log_independent_columns(self)

    def _find_links(self, df_train: pd.DataFrame, df_pre: pd.DataFrame) -> List[Association]:
        """Association rules for the groups of deep categorical columns that the table links
        functionally; the table's counts of each linked pair are kept beside them (see
        :func:`link_search.find_engine_links`)."""
        rules, self._engine_links = link_search.find_engine_links(self, df_train, df_pre)
        return rules

    def preprocess_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        """Fit the shallow models, transform ``df_train`` for the engine and compile the engine;
        returns the transformed frame (``df_train`` is not changed). Whole-number codes are
        first taken for categories (see :func:`number_columns.learn_codes_as_categories`).

        Raises:
            TypeError, ValueError: for a frame the synthesizer cannot learn (see
                :meth:`_checked_training_frame`); nothing is fitted then.
        """
        df_train = self._checked_training_frame(df_train)
        df_train = one_hot_groups.prepared(self, df_train)  # may rebuild models and engine
        number_columns.learn_codes_as_categories(self, df_train)  # keeps the groups found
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
        are modelled one by one split up (see :func:`frame_checks.checked_training_frame`)."""
        return frame_checks.checked_training_frame(self, df_train)

    def create_tf_dataset(
        self,
        df_train_pre: pd.DataFrame,
        shuffle_buffer: Optional[int] = None,
        prefetch_buffer_size: int = 2,
    ) -> Optional[tf.data.Dataset]:
        """An endless, shuffled dataset of batches of the transformed frame's rows, packed
        (``PackedRows``: the engine columns as one float and one integer matrix of
        ``batch_size`` rows); None when the engine has nothing to learn.

        Under differential privacy every batch is a fresh, uniformly drawn set of
        ``batch_size`` distinct rows (no row twice in a batch, each batch drawn independently
        of the others), the sampling the privacy accounting assumes; the shuffle buffer is not
        used then.

        Args:
            df_train_pre: the transformed frame.
            shuffle_buffer: row indices in the shuffle buffer; None for all rows, capped by
                the configured ``buffer_size``.
            prefetch_buffer_size: batches prepared ahead of the training step.

        Raises:
            TypeError: an argument of the wrong type, or "Expected int, got ..." for a default
                buffer that is no integer.
            ValueError: under differential privacy, a batch size larger than the frame's rows.
        """
        return training.tf_dataset(self, df_train_pre, shuffle_buffer, prefetch_buffer_size)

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
        training.fit_engine(self, data, epochs, steps_per_epoch, callbacks, verbose, data_size)

    def _steps_per_execution_for(
        self, steps_per_epoch: int, planned_steps: Optional[int] = None
    ) -> None:
        """Set the steps per call of the training function (see
        :func:`training.steps_per_execution_for`)."""
        training.steps_per_execution_for(self, steps_per_epoch, planned_steps)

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
        return training.training_callbacks(self, num_iterations, verbose, data_size)

    def _shallow_fit(self, df_train: pd.DataFrame) -> None:
        """Extract the table meta if it is not yet extracted, and fit the shallow models (on the
        leaf columns of a JSON column)."""
        if self.df_meta.num_rows is None:
            self.df_meta.extract(df_train)
        df_child = self._child_form(df_train)
        self._df_model_shallow.fit(df=df_child)
        self._shallow_dtypes = frame_checks.group_column_dtypes(self._df_model_shallow, df_child)
        self._shallow_dtypes.update(
            frame_checks.date_enumeration_dtypes(self._df_model_shallow, df_child)
        )

    def _fit_transform_df(self, df_train: pd.DataFrame) -> pd.DataFrame:
        """The transformed frame of ``df_train`` (the engine's columns only, in order).

        The transformer is fitted when it is not fitted yet (the first ``learn``); later calls
        transform with it, so that the engine's learned weights keep meaning the same codes and
        scalings.
        """
        # The rows of texts too rare to come back are learned as rows of the kept texts.
        df_train = with_rare_texts_redrawn(
            self._df_model_deep,
            self._child_form(df_train),
            getattr(self, "_label_codes", None),
        )
        if not self._df_transformer.is_fitted():
            self._df_transformer.fit(df_train)
        df_train_pre = self._df_transformer.transform(df_train)
        return df_train_pre.loc[:, list(self._df_transformer.out_columns)]

    def _build_engine(self, df_train_pre: pd.DataFrame) -> None:
        """Compile the engine and set its categorical values' training frequencies (see
        :func:`engine_setup.build_engine`)."""
        engine_setup.build_engine(self, df_train_pre)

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
        synthesis_batches.check_synthesis_batch_size(batch_size)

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
            df_deep = synthesis_batches.frame_of_outputs(outputs, num_rows)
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

        df_synth = generated_rows.assembled(self, df_deep, num_rows, produce_nans, columns)
        if progress_callback is not None:
            progress_callback(100)
        return df_synth

    def _check_fits_in_memory(
        self, num_rows: int, batch_size: Optional[int], num_columns: int
    ) -> None:
        """Refuse a row count whose result plainly cannot be held (see
        :func:`frame_checks.check_fits_in_memory`)."""
        frame_checks.check_fits_in_memory(self, num_rows, batch_size, num_columns)

    def _synthesize_once(
        self, num_rows: int, association_rules: List[Association], produce_nans: bool = True
    ) -> Dict[str, Any]:
        """One engine call for ``num_rows`` rows, with the rules that bind an engine value."""
        return synthesis_batches.synthesize_once(self, num_rows, association_rules, produce_nans)

    def _synthesize_batches(
        self,
        num_rows: int,
        batch_size: int,
        association_rules: List[Association],
        progress_callback: Optional[Callable[[int], None]],
        produce_nans: bool = True,
    ) -> Dict[str, np.ndarray]:
        """Engine calls of at most ``batch_size`` rows (see
        :func:`synthesis_batches.synthesize_batches`)."""
        return synthesis_batches.synthesize_batches(
            self, num_rows, batch_size, association_rules, progress_callback, produce_nans
        )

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
        df_deep = synthesis_batches.frame_of_outputs(outputs, num_rows)
        df_deep = self._df_transformer.inverse_transform(
            df_deep, produce_nans=produce_nans, inplace=True
        )
        independent = df_child.loc[:, [c for c in df_child.columns if c not in df_deep]]
        if not produce_nans:
            df_sampled = self._df_model_shallow.sample(
                n=len(df_deep), produce_nans=False, conditions=df_deep
            )
            df_sampled = frame_checks.in_learned_dtypes(
                self, df_sampled.loc[:, list(independent.columns)]
            )
            independent = independent.mask(independent.isna(), df_sampled)
        result = pd.concat([df_deep, independent], axis=1)
        # A JSON column learned as its leaves comes back as the texts it was given as.
        result = column_join.with_joined_columns(self, df_deep, result, self.df_meta.columns)
        result = result.loc[:, list(self.df_meta.columns)]
        result = links.kept_beside_given(self, result, df_child, produce_nans)
        result = table_rules.kept_beside_given(self, result, df_child, produce_nans)
        result.index = df_encode.index.copy()
        return result

    # -- variables, diagnostics, model files ----------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The variables dictionary, one entry per key of ``stored_checks.STORED_KEYS`` but the
        file's "version" ("shallow_dtypes": the dtype records of the columns the shallow groups
        generate), the metas in the form a model file stores (see
        :mod:`vantelo.complex.stored_model`); the synthesizer's own are unchanged."""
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
                **table_rules.stored(self),
                "learned_shallow_links": links.shallow_links_to_stored(self._shallow_links),
                "learned_engine_links": links.shallow_links_to_stored(self._engine_links),
                "shallow_dtypes": [
                    [name, dict(record)]
                    for name, record in getattr(self, "_shallow_dtypes", {}).items()
                ],
            }
        )
        # The model, not the table: metas keep a bounded sample of values, none when generated.
        models = list(self._df_model_shallow.items()) + list(self._df_model_deep.items())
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
        fp: Union[str, PathLike, IO[bytes]],
        title: str = "TessaroSynthesizer",
        description: Optional[str] = None,
        author: Optional[str] = None,
    ) -> None:
        """Write the synthesizer as a model file to ``fp``, a binary stream or a path.

        Raises:
            TypeError: ``title`` not exactly a str, or ``description`` or ``author`` neither a
                str nor None; nothing is written.
        """
        check_arg("title", title, str)
        check_arg("description", description, str, optional=True)
        check_arg("author", author, str, optional=True)
        super().export_model(fp, title=title, description=description, author=author)

    @classmethod
    def import_model(cls, fp: Union[str, PathLike, IO[bytes]]) -> TessaroSynthesizer:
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
        return model_reading.import_model(TessaroSynthesizer, fp)

    @classmethod
    def check_model_dict_compatibility(cls, d: Dict[str, Any]) -> None:
        """Refuse a variables dictionary written by a version older than the minimum.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            IncompatibleSynthesizerVersion: the version is missing, None or too old.
        """
        model_reading.check_model_dict_compatibility(cls, d)

    @staticmethod
    def _from_dict(variables: Dict[str, Any]) -> TessaroSynthesizer:
        """Rebuild a synthesizer from its variables dictionary without running its constructor.

        Raises:
            TypeError: ``variables`` is not exactly a dict, "config" is not a mapping,
                "stennick" is not a bool, or "type_overrides" is neither None nor a list of
                models or their dictionaries.
            KeyError: a required entry is missing.
        """
        return model_reading.from_dict(TessaroSynthesizer, variables)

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
