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
- :func:`check_weight_shapes`: the weights match the rebuilt network, array by array;
- :func:`check_value_configs`: the stored configurations of the engine's categorical values
  ask for embedding tables no wider than their classes, and all of them together for no more
  values than the file holds (checked before any value is built).
"""

from dataclasses import asdict
from typing import Any, Iterable, List, Sequence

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
    "check_value_configs",
    "stored_weight_values",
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


def stored_weight_values(stored: Any) -> int:
    """The number of values held by the numpy arrays anywhere in ``stored`` (nested dicts,
    lists and tuples): what a model file spends on weights."""
    count = 0
    pending = [stored]
    while pending:
        item = pending.pop()
        if isinstance(item, np.ndarray):
            count += int(item.size)
        elif isinstance(item, dict):
            pending.extend(item.values())
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
    return count


def _value_entries(entries: Any, where: str) -> Iterable[Any]:
    """Every value entry of a list of stored value entries, their child values included."""
    if type(entries) is not list:
        raise _refused("The model file's %s values are not a list" % where)
    pending = list(entries)
    while pending:
        entry = pending.pop()
        if type(entry) is not dict or type(entry.get("config")) is not dict:
            raise _refused("The model file's %s holds a value entry that is no dictionary" % where)
        yield entry
        children = entry.get("child_values") or []
        if type(children) is not list:
            raise _refused("The model file's %s holds child values that are not a list" % where)
        pending.extend(children)


def check_value_configs(containers: Any, weights_held: int) -> None:
    """Refuse stored engine values that would build embedding tables no fit writes, before
    any of them is built: every categorical value codes at least one class, its embedding is
    at most as wide as its class indices (the missing class among them: what a value computes
    from its classes) and its frequencies are one per class index; and the embedding tables
    of all the values need no more values than the file's weights hold (``weights_held``).

    Args:
        containers: the stored configurations of the engine's value containers, by name
            (each a dict with a "values" list of value entries).
        weights_held: the number of weight values the file stores for the engine.

    Raises:
        StoredModelRefused: for any of these.
    """
    from vantelo.common.values import CategoricalValue, Value

    registry = Value.get_registry()
    needed = 0
    for where, container in containers.items():
        if type(container) is not dict:
            raise _refused("The model file's %s is no dictionary" % where)
        for entry in _value_entries(container.get("values", []), where):
            value_class = registry.get(entry.get("class_name"))
            if value_class is None:
                raise _refused(
                    "The model file's %s holds a value of unknown class %.100r"
                    % (where, entry.get("class_name"))
                )
            if issubclass(value_class, CategoricalValue):
                needed += _embedding_values(entry["config"], where)
    if needed > weights_held:
        raise _refused(
            "The model file's engine values need embedding tables of %d values, but its "
            "weights hold %d" % (needed, weights_held)
        )


def _embedding_values(config: dict, where: str) -> int:
    """The number of values of the embedding table of a stored categorical value."""
    name = config.get("name")
    classes = config.get("num_categories")
    if type(classes) is not int or classes < 1:
        raise _refused(
            "The model file's %s value %.100r codes %.100r classes, not a whole number of at "
            "least 1" % (where, name, classes)
        )
    indices = classes + 1  # the missing class 0 has its own row
    width = config.get("embedding_size")
    if width is None:
        width = indices
    if type(width) is not int or not 1 <= width <= indices:
        raise _refused(
            "The model file's %s value %.100r has embedding size %.100r, not one from 1 to "
            "its %d class indices" % (where, name, width, indices)
        )
    frequencies = config.get("frequencies")
    if frequencies is not None and (type(frequencies) is not list or len(frequencies) != indices):
        raise _refused(
            "The model file's %s value %.100r holds frequencies that are not one per class "
            "index (%d)" % (where, name, indices)
        )
    return indices * width
