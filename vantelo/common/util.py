"""Small helpers shared by the engine's values and layer blocks."""

import re
from typing import Any, Callable, Dict, Type, TypeVar

import keras

from vantelo.util.typecheck import check_arg

__all__ = [
    "get_initializer",
    "make_tf_compatible",
    "INITIALIZERS",
    "layer_to_dict",
    "layer_from_dict",
]

LayerType = TypeVar("LayerType", bound=keras.layers.Layer)

# Initializer name -> factory of a new Keras initializer object.
INITIALIZERS: Dict[str, Callable[[], keras.initializers.Initializer]] = {
    "zeros": keras.initializers.Zeros,
    "ones": keras.initializers.Ones,
    "normal": lambda: keras.initializers.RandomNormal(mean=0.0, stddev=1.0),
    "normal-small": lambda: keras.initializers.RandomNormal(mean=0.0, stddev=0.01),
    "glorot-normal": keras.initializers.GlorotNormal,
    "glorot-uniform": keras.initializers.GlorotUniform,
    "he-normal": keras.initializers.HeNormal,
    "orthogonal": lambda: keras.initializers.Orthogonal(gain=1.0),
    "orthogonal-small": lambda: keras.initializers.Orthogonal(gain=0.1),
}

# Characters a TensorFlow name scope (and a Keras variable name) accepts in a name part.
_INVALID_NAME_CHARS = re.compile(r"[^A-Za-z0-9_.\-]")
_VALID_FIRST_CHAR = re.compile(r"[A-Za-z0-9.]")


def get_initializer(initializer: str) -> keras.initializers.Initializer:
    """A new Keras initializer for a name of :data:`INITIALIZERS` ("glorot-normal", ...).

    Each call returns a new object, so two variables never share one initializer.

    Raises:
        TypeError: ``initializer`` is not a str.
        ValueError: the name is unknown.
    """
    check_arg("initializer", initializer, str)
    try:
        factory = INITIALIZERS[initializer]
    except KeyError:
        raise ValueError(
            "Unknown initializer '%s' (expected one of %s)"
            % (initializer, ", ".join(sorted(INITIALIZERS)))
        ) from None
    return factory()


def make_tf_compatible(name: str) -> str:
    """A form of ``name`` that TensorFlow accepts as a name scope and Keras as a layer or
    variable name.

    Characters other than ASCII letters, digits, "_", "." and "-" become "_" (Keras refuses
    "/" in names, TensorFlow refuses blanks and most punctuation in graph scopes); a name
    that does not start with a letter, a digit or "." gets a leading "v". Names that are
    already valid come back unchanged.
    """
    compatible = _INVALID_NAME_CHARS.sub("_", str(name))
    if not compatible or not _VALID_FIRST_CHAR.match(compatible):
        compatible = "v" + compatible
    return compatible


def layer_to_dict(layer: keras.layers.Layer) -> Dict[str, Any]:
    """A layer as a dictionary of its class name, configuration and weight values."""
    return {
        "class_name": layer.__class__.__name__,
        "config": layer.get_config(),
        "weights": layer.get_weights(),
    }


def layer_from_dict(cls: Type[LayerType], d: Dict[str, Any]) -> LayerType:
    """Rebuild a layer of exactly ``cls`` from :func:`layer_to_dict`'s dictionary.

    Raises:
        TypeError: ``d`` is not exactly a dict.
        ValueError: the dictionary is of another class.
        KeyError: an entry is missing.
    """
    check_arg("d", d, dict)
    if cls.__name__ != d["class_name"]:
        raise ValueError(
            f"Dictionary for class {d['class_name']} was given when trying to create "
            f"{cls.__name__}."
        )
    layer = cls.from_config(d["config"])
    weights = d["weights"]
    if len(weights) > 0:
        layer.set_weights(weights)
    return layer
