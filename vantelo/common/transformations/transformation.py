"""The common base of the engine's layer blocks: fixed sizes, regularised variables, a
configuration, a dictionary form and a registry of block classes by class name."""

from typing import Any, Dict, List, Type, TypeVar

import keras
import tensorflow as tf

from vantelo.common.util import layer_from_dict, layer_to_dict
from vantelo.util.subclasses import get_all_subclasses
from vantelo.util.typecheck import check_arg

__all__ = ["Transformation", "TransformationType"]

TransformationType = TypeVar("TransformationType", bound="Transformation")


class Transformation(keras.layers.Layer):
    """A Keras layer with fixed input and output sizes.

    Subclasses create all their variables in their constructor, register the ones to be
    regularised with :meth:`add_regularization_weights`, implement ``call`` and, when their
    constructor takes other arguments than this one, override :meth:`get_config` so that its
    entries are exactly their constructor's keyword arguments.

    Args:
        name: the layer's name.
        input_size: number of input features.
        output_size: number of output features.
        dtype: dtype of the layer's variables and computations.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(self, name: str, input_size: int, output_size: int, dtype: Any = tf.float32):
        check_arg("name", name, str)
        super().__init__(name=name, dtype=dtype)
        self.input_size = input_size
        self.output_size = output_size
        self._output = None
        self._regularization_losses: List[Any] = []

    def compute_output_shape(self, input_shape: Any) -> List[Any]:
        """Any number of rows by ``output_size``, whatever the input shape."""
        return [None, self.output_size]

    @property
    def regularization_losses(self) -> List[Any]:
        """The variables to be regularised, in registration order (the list itself)."""
        return self._regularization_losses

    def add_regularization_weights(self, variable: Any) -> Any:
        """Register one variable (or each variable of a list) for regularisation; returns the
        argument unchanged, so a variable can be registered where it is created."""
        if isinstance(variable, list):
            self._regularization_losses.extend(variable)
        else:
            self._regularization_losses.append(variable)
        return variable

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments: "name", "dtype", "input_size", "output_size"."""
        config = dict(super().get_config())
        config.update(input_size=self.input_size, output_size=self.output_size)
        config.pop("trainable", None)
        return config

    def to_dict(self) -> Dict[str, Any]:
        """The block as a dictionary of its class name, configuration and weight values."""
        return layer_to_dict(self)

    @classmethod
    def from_dict(cls: Type[TransformationType], d: Dict[str, Any]) -> TransformationType:
        """Rebuild a block of this very class from :meth:`to_dict`'s dictionary.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            ValueError: the dictionary is of another class.
            KeyError: an entry is missing.
        """
        return layer_from_dict(cls, d)

    @staticmethod
    def get_registry() -> Dict[str, Type["Transformation"]]:
        """Every loaded block class by its class name (built afresh on each call)."""
        return {sc.__name__: sc for sc in get_all_subclasses(Transformation)}

    @staticmethod
    def from_config_and_class(d: Dict[str, Any]) -> "Transformation":
        """A new block of the class named by ``d["class_name"]``, built from ``d["config"]``.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            KeyError: an entry is missing or the class is not a loaded block class.
        """
        check_arg("d", d, dict)
        registry = Transformation.get_registry()
        return registry[d["class_name"]].from_config(d["config"])

    @staticmethod
    def build_from_registry(d: Dict[str, Any]) -> "Transformation":
        """Rebuild a block of any loaded block class from its :meth:`to_dict` dictionary."""
        check_arg("d", d, dict)
        block = Transformation.from_config_and_class(d)
        weights = d["weights"]
        if len(weights) > 0:
            block.set_weights(weights)
        return block
