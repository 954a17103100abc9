"""Shared tables, settings and probes for the tests of the sequence synthesizers."""

import io
import textwrap

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo.common.sollack import ModelBinary
from vantelo.complex.oskavel import QuennetSynthesizer
from vantelo.config import DeepStateConfig

# The fitted parts of a sequence model dictionary, in their stored order.
STORED_PARTS = [
    "df_meta",
    "df_model",
    "df_transformer_id",
    "df_transformer_calventh",
    "df_transformer_const",
    "df_transformer_exog",
]

# The keys of a sequence model dictionary, in their stored order ("version" is added on export).
MODEL_KEYS = [
    "name",
    "global_step",
    "id_idx",
    "time_idx",
    "event_cols",
    "const_cols",
    "exog_cols",
    "sample_cols",
    "columns",
    "config",
    *STORED_PARTS,
    "engine",
]


# Stand-ins for the parts of a sequence synthesizer, for scripts run in a fresh interpreter: a
# table meta without columns, part transformers that hand frames through, and the settings.
SCRIPT_STAND_INS = textwrap.dedent(
    """
    class Meta:
        columns = None
        associations = None

    class Part:
        def __init__(self, columns=()):
            self.out_columns = list(columns)
        def transform(self, df, **kwargs):
            return df
        def inverse_transform(self, df, **kwargs):
            return df

    class Config:
        low_memory = False
    """
)


def tiny_config(**kwargs):
    """A small, fast engine over windows of at most 4 steps, with 3 latent dimensions."""
    settings = dict(
        batch_size=2, max_time_steps=4, capacity=4, latent_size=3, id_capacity=4, num_id_layers=1
    )
    settings.update(kwargs)
    return DeepStateConfig(**settings)


def sequences(lengths=(3, 3, 3), seed=0):
    """Entities 0, 1, ... of the given row counts: daily dates, a number, a category, a
    constant per entity and an exogenous number."""
    rng = np.random.default_rng(seed)
    frames = []
    for entity, n in enumerate(lengths):
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "date": pd.date_range("2022-01-01", periods=n, freq="D"),
                    "value": rng.normal(size=n),
                    "cat": rng.choice(["a", "b"], size=n).astype(object),
                    "const": "x" if entity % 2 else "y",
                    "price": rng.normal(size=n),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def build(df=None, config=None, **kwargs):
    """A regular synthesizer of ``df`` (by default :func:`sequences`): "value" and "cat" as
    events, "const" constant, "price" exogenous; ``kwargs`` override these."""
    df = sequences() if df is None else df
    settings = dict(event_cols=["value", "cat"], const_cols=["const"], exog_cols=["price"])
    settings.update(kwargs)
    return QuennetSynthesizer(df, "id", "date", config=config or tiny_config(), **settings)


def exported(synth, **kwargs):
    """The bytes of the model file ``synth.export_model`` writes with ``kwargs``."""
    buffer = io.BytesIO()
    synth.export_model(buffer, **kwargs)
    return buffer.getvalue()


def exported_binary(synth, **kwargs):
    """The model file of ``synth`` (exported with ``kwargs``) as read back."""
    return ModelBinary.from_file_or_path(io.BytesIO(exported(synth, **kwargs)))


def drawn_entity_code(synth, monkeypatch, **kwargs):
    """The entity code that ``synth.synthesize(2, **kwargs)`` hands the engine when the identity
    encoder gives mean 0 and standard deviation 1 in every latent dimension (flattened)."""
    captured = {}
    latent = synth.config.latent_size

    def encoder(x):
        return tf.zeros((1, 1, latent)), tf.ones((1, 1, latent))

    def synthesize(**engine_kwargs):
        captured["z_id"] = engine_kwargs["z_id"].numpy()
        raise RuntimeError("stop")

    monkeypatch.setattr(synth._engine, "id_encoder", encoder)
    monkeypatch.setattr(synth._engine, "synthesize", synthesize)
    with pytest.raises(RuntimeError, match="stop"):
        synth.synthesize(2, **kwargs)
    return captured["z_id"].reshape(-1)


def fitted(synth):
    """``synth`` with its models and transformers fitted on the training frame and its engine
    built, untrained: enough to generate and to export."""
    synth._training_frame()
    synth._engine.build([synth.bs, synth.max_time_steps, None])
    return synth
