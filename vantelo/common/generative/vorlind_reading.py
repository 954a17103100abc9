"""Checks of a stored state-space model before it is rebuilt.

A model file stores the engine's settings record and its weight list. Both are read as they
are written, so a crafted file could ask for networks far larger than any real model (and
have TensorFlow allocate them) or carry weights that are not finite real numbers. The
functions here refuse such a file with :class:`StoredModelRefused` (a
:class:`BinaryDeserializeException`, and a ``ValueError`` as the weight mismatch that Keras
reports was before) before anything large is built:

- :func:`checked_settings`: the stored record passes the checks of :class:`DeepStateConfig`
  and stays within :data:`STORED_SETTING_BOUNDS`;
- :func:`checked_weights`: the weight list holds finite floating-point arrays only;
- :func:`check_weight_count`: the weights hold at least as many values as the networks of
  the settings need (a lower bound computed from the settings alone);
- :func:`check_weight_shapes`: the weights match the rebuilt network, array by array.
"""

from dataclasses import asdict
from typing import Any, List, Sequence

import numpy as np

from vantelo.common.sollack import BinaryDeserializeException
from vantelo.config import DeepStateConfig

__all__ = [
    "STORED_SETTING_BOUNDS",
    "StoredModelRefused",
    "checked_settings",
    "checked_weights",
    "check_weight_count",
    "check_weight_shapes",
]

#: Largest value of each size setting a stored model may carry. Real models stay far below:
#: the defaults are batch 32, 20 steps, capacity 64, latent 16, one or two layers.
STORED_SETTING_BOUNDS = {
    "batch_size": 65536,
    "max_time_steps": 100000,
    "codes": 65536,
    "capacity": 4096,
    "latent_size": 1024,
    "id_capacity": 4096,
    "num_id_layers": 32,
    "num_time_layers": 32,
}


class StoredModelRefused(BinaryDeserializeException, ValueError):
    """A stored state-space model whose settings or weights cannot be rebuilt."""


def _refused(message: str) -> StoredModelRefused:
    return StoredModelRefused(message)


def checked_settings(record: Any, entry: str) -> DeepStateConfig:
    """A new settings record with the fields of the stored ``record`` (the model dictionary's
    ``entry``), checked as :class:`DeepStateConfig` checks its arguments and bounded by
    :data:`STORED_SETTING_BOUNDS`.

    Raises:
        StoredModelRefused: ``record`` is not a settings record, or a field is of the
            wrong type or out of its range.
    """
    if type(record) is not DeepStateConfig:
        raise _refused(
            "The model file's '%s' is not a DeepStateConfig record (got %.200s)"
            % (entry, type(record).__name__)
        )
    try:
        settings = DeepStateConfig(**asdict(record))
    except Exception as error:  # a crafted record may fail in any way
        message = "The model file's '%s' holds a bad setting: %s" % (entry, error)
        raise _refused(message) from error
    for name, greatest in STORED_SETTING_BOUNDS.items():
        value = getattr(settings, name)
        if value > greatest:
            raise _refused(
                "The model file's '%s' holds %s %d, above the greatest a model may have (%d)"
                % (entry, name, value, greatest)
            )
    return settings


def checked_weights(weights: Any) -> List[np.ndarray]:
    """The stored weight list, every entry a numpy array of finite floating-point values.

    Raises:
        StoredModelRefused: ``weights`` is not a list, or an entry is not an array of
            real floating-point numbers, or holds a NaN or an infinity.
    """
    if type(weights) is not list:
        raise _refused(
            "The model file's engine weights are not a list (got %.200s)" % type(weights).__name__
        )
    for position, array in enumerate(weights):
        if not isinstance(array, np.ndarray) or array.dtype.kind != "f":
            kind = array.dtype if isinstance(array, np.ndarray) else type(array).__name__
            raise _refused(
                "The model file's engine weight %d is not an array of real numbers (got %s)"
                % (position, kind)
            )
        if not np.isfinite(array).all():
            raise _refused(
                "The model file's engine weight %d holds values that are not finite" % position
            )
    return weights


def least_weight_count(settings: DeepStateConfig) -> int:
    """A lower bound of the number of weight values of a model with ``settings``, whatever
    its columns: the kernels of the two recurrent layers, the hidden layers of the
    transition, inference and entity-code networks, and the two initial-state networks."""
    H, L = settings.capacity, settings.latent_size
    half = H // 2
    layers = settings.num_time_layers
    count = 4 * H * (L + H + 1)  # transition LSTM, its input at least L wide
    count += 2 * 4 * half * (L + H + half + 1)  # both directions of the inference LSTM
    count += layers * H * H  # transition network: H wide in, H wide hidden
    if layers:
        count += (layers - 1) * H * H  # inference network beyond its first layer
    if settings.num_id_layers:
        count += (settings.num_id_layers - 1) * settings.id_capacity**2
    count += 2 * L * H  # initial hidden and cell state networks
    return count


def check_weight_count(settings: DeepStateConfig, weights: Sequence[np.ndarray]) -> None:
    """Refuse settings whose networks need more weight values than ``weights`` hold, before
    the networks are built.

    Raises:
        StoredModelRefused: the settings need more values than are stored.
    """
    stored = sum(int(array.size) for array in weights)
    needed = least_weight_count(settings)
    if needed > stored:
        raise _refused(
            "The model file's engine settings need at least %d weight values, but its weights "
            "hold %d" % (needed, stored)
        )


def check_weight_shapes(stored: Sequence[np.ndarray], expected: Sequence[Any]) -> None:
    """Refuse stored weights that do not match the rebuilt model's, in number or shape.

    Raises:
        StoredModelRefused: another number of arrays, or an array of another shape.
    """
    if len(stored) != len(expected):
        raise _refused(
            "The model file holds %d engine weights, the rebuilt model has %d"
            % (len(stored), len(expected))
        )
    for position, (array, variable) in enumerate(zip(stored, expected, strict=True)):
        shape = tuple(int(size) for size in variable.shape)
        if tuple(array.shape) != shape:
            raise _refused(
                "The model file's engine weight %d has shape %s, the rebuilt model's %s"
                % (position, tuple(array.shape), shape)
            )
