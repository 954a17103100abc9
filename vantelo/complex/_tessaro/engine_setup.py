"""The engine of a tabular synthesizer: how it is built, compiled and fed.

The column models and their split, the engine values, the table transformer, the networks,
the optimizer and the engine built from a table meta; the engine's compilation with the
training frequencies of its categorical values; and the feed dictionary of a transformed
frame.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Union

import pandas as pd

from vantelo._lazy import LazyModule
from vantelo.complex._tessaro import one_hot_groups
from vantelo.complex._tessaro.frame_checks import check_learnable_categories
from vantelo.complex._tessaro.number_columns import counters_as_numbers
from vantelo.complex._tessaro.privacy import plain_optimizer_or_private
from vantelo.metadata import DataFrameMeta
from vantelo.model import ContinuousModel, DiscreteModel
from vantelo.model.factory import ModelFactory
from vantelo.model.rare_texts import kept_text_models
from vantelo.transformer import DataFrameTransformer
from vantelo.util.typecheck import arg_type_error, check_arg

# Imported when an engine is built.
tf = LazyModule("tensorflow")


def init_engine(
    synth: Any,
    df_meta: DataFrameMeta,
    type_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]],
) -> None:
    """(Re)build the column models, their split, the engine values, the transformer, the
    networks, the optimizer and the engine from ``df_meta``; counters that a histogram would
    draw apart are modelled as numbers (see :func:`number_columns.counters_as_numbers`).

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

    config = synth.config
    factory = ModelFactory(config=config.model_builder_config)
    df_model = factory(df_meta, type_overrides=type_overrides)
    # A counter that a histogram would draw apart is learned by the engine as a number.
    df_model = counters_as_numbers(df_model, [model.name for model in type_overrides or []])
    # The overrides the column models were built with (the caller's, or a linked table's).
    synth._model_overrides = list(type_overrides or [])
    builder_config = factory.config
    if builder_config.generate_identifiers:
        # No text seen fewer times than a name must be comes back (see ``rare_texts``).
        chosen = {model.name for model in type_overrides or []}
        kept_text_models(df_model, chosen, builder_config.min_value_count)
    check_learnable_categories(df_meta, df_model)
    synth.df_meta = df_meta
    synth._df_model = df_model
    synth._df_model_shallow, synth._df_model_deep = synth._split_df_model(synth._df_model)
    # The engine learns each group of columns with one set in every row as one category.
    one_hot_groups.regroup(synth)
    # Column -> dtype record of the columns that the shallow groups of columns generate, as
    # the training frame held them (see ``_shallow_fit``).
    synth._shallow_dtypes: Dict[Any, Dict[str, Any]] = {}
    df_value = ValueExtractor.extract(
        df_model=synth._df_model_deep, config=config.value_factory_config
    )
    synth._df_transformer = DataFrameTransformer.from_meta(
        synth._df_model_deep, config=config.meta_transformer_config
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

    synth.optimizer = plain_optimizer_or_private(config, synth._stennick)

    previous = getattr(synth, "_engine", None)
    synth._engine = TessaroEngine(
        name="vae",
        df_value=df_value,
        encoder=encoder,
        decoder=decoder,
        beta=config.beta,
        weight_decay=config.weight_decay,
    )
    if previous is not None:
        synth._engine.privacy_history.extend(dict(segment) for segment in previous.privacy_history)
        if hasattr(previous, "epsilon"):
            synth._engine.epsilon = previous.epsilon


def build_engine(synth: Any, df_train_pre: pd.DataFrame) -> None:
    """Compile the engine with the synthesizer's optimizer (unless it already is, with the
    same ``jit_compile``) and set its categorical values' training frequencies."""
    if synth._has_nothing_to_learn():
        return
    engine = synth._engine
    jit_compile = synth.config.jit_compile
    # Compiling again with the same optimizer and setting would change nothing but throw
    # away the traced training step (seconds of work on every further call).
    if not (
        getattr(engine, "compiled", False)
        and getattr(engine, "optimizer", None) is synth.optimizer
        and getattr(engine, "_vantelo_jit_compile", None) == jit_compile
    ):
        engine.compile(
            optimizer=synth.optimizer,
            jit_compile=jit_compile,
            steps_per_execution=synth.config.steps_per_execution,
        )
        object.__setattr__(engine, "_vantelo_jit_compile", jit_compile)
    from vantelo.common.values import CategoricalValue

    # Every categorical value, child values (missing-value indicators, date parts) too: the
    # shares are what generation is calibrated to after learning.
    categorical = [
        value
        for value in synth._engine.df_value.flat_values()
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


def data_feed_dict(synth: Any, df: pd.DataFrame) -> Dict[str, tf.Tensor]:
    """The engine's feed dictionary of a transformed frame: value name -> [rows, 1] tensor
    of the value's dtype, in the order of the engine's values (each followed by its child
    values).

    Raises:
        KeyError: a value's column is not in ``df``.
    """

    def column(name: str, dtype: Any) -> tf.Tensor:
        return tf.expand_dims(tf.constant(df[name].to_numpy(), dtype=dtype), axis=1)

    feed: Dict[str, tf.Tensor] = {}
    for value in synth._engine.df_value.values():
        feed.update({value.name: column(value.name, value.dtype)})
        if hasattr(value, "child_values"):
            children = {child.name: column(child.name, child.dtype) for child in value.child_values}
            feed.update(children)
    return feed
