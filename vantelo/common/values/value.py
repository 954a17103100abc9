"""The base of the deep engine's values: the per-column encodings of the engine.

A value says how its column enters the network (:meth:`Value.unify_inputs`, ``learned_input_size``
wide), how the network's output becomes column values again (:meth:`Value.output_tensors`, from
a slice ``learned_output_size`` wide), how observed values look as network output
(:meth:`Value.pass_x_to_y`) and what the column adds to the training loss (:meth:`Value.loss`,
one loss per row, not reduced).

Values are Keras layers: variables and layer blocks held in their attributes belong to them, so a
Keras model that holds a value trains its trainable variables, and ``get_weights`` /
``set_weights`` see them all. Values are never called as layers; the engine calls their
operations directly.
"""

import contextlib
from typing import Any, Dict, Iterator, List, Optional, Type, TypeVar

import keras
import tensorflow as tf

from vantelo.common.util import layer_from_dict, layer_to_dict, make_tf_compatible
from vantelo.config import record_from_entries
from vantelo.util.subclasses import get_all_subclasses
from vantelo.util.typecheck import check_arg

__all__ = ["Value", "ValueType"]

ValueType = TypeVar("ValueType", bound="Value")


class Value(keras.layers.Layer):
    """An engine value: name, variables, regularised variables and input dtype of one column.

    Subclasses call this constructor first, with the keyword ``name``, then create their
    variables with :meth:`add_weight` or :meth:`new_variable`, register the ones to regularise
    with :meth:`add_regularization_weight`, and may assign the dtype of their input to
    ``_dtype`` (32-bit float unless they do).

    Args:
        name: the value's name: the name of its column in the transformed frame. It may hold
            any characters; Keras and TensorFlow see a compatible form of it.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(self, name: str):
        check_arg("name", name, str)
        scope_name = make_tf_compatible(name)
        super().__init__(name=scope_name)
        # Keras refuses some characters in its own names; the value keeps the column's name
        # and uses the compatible form wherever Keras or TensorFlow name something.
        self._scope_name = scope_name
        self.name = name
        self._dtype = tf.float32
        self._regularization_losses: List[Any] = []
        # Values create all their state in their constructor: nothing is left to build.
        self.built = True

    # --- Keras plumbing -------------------------------------------------------------------

    @contextlib.contextmanager
    def _keras_name(self) -> Iterator[None]:
        """Show Keras the compatible name while it names scopes and variables."""
        name = self.name
        self.name = self._scope_name
        try:
            yield
        finally:
            self.name = name

    def _open_name_scope(self) -> Any:
        # Keras opens this scope around `__call__` and `build`, under the layer's name.
        with self._keras_name():
            return super()._open_name_scope()

    def add_weight(self, *args: Any, name: Optional[str] = None, **kwargs: Any) -> keras.Variable:
        """Create and track a new variable of the value: Keras's ``Layer.add_weight`` (same
        arguments: ``shape``, ``initializer``, ``dtype``, ``trainable``, ``name``, ...), with
        "/" in the variable's name (which Keras refuses) replaced by "_"."""
        with self._keras_name():
            return super().add_weight(
                *args, name=None if name is None else name.replace("/", "_"), **kwargs
            )

    def new_variable(
        self,
        initial_value: Any,
        trainable: bool = True,
        dtype: Any = tf.float32,
        name: Optional[str] = None,
    ) -> keras.Variable:
        """Create and track a new variable of the value holding ``initial_value``.

        Args:
            initial_value: the variable's content (a list, an array or a tensor); its shape
                is the variable's shape.
            trainable: whether training updates the variable.
            dtype: the variable's dtype.
            name: the variable's name ("/" replaced by "_").
        """
        initial = tf.convert_to_tensor(initial_value, dtype=dtype)

        def initializer(shape: Any, dtype: Any = None) -> tf.Tensor:
            return initial

        return self.add_weight(
            shape=tuple(initial.shape),
            initializer=initializer,
            dtype=dtype,
            trainable=trainable,
            name=name,
        )

    @property
    def dtype(self) -> tf.DType:
        """The dtype of the value's input column (32-bit float unless the value sets another)."""
        return self._dtype

    def add_regularization_weight(self, variable: Any) -> Any:
        """Register ``variable`` for the engine's regularisation term; returns it unchanged."""
        self._regularization_losses.append(variable)
        return variable

    @property
    def regularization_losses(self) -> List[Any]:
        """The variables to be regularised, in registration order (the list itself)."""
        return self._regularization_losses

    # --- The operations of a value ----------------------------------------------------------

    def learned_input_size(self) -> int:
        """Width of the value's unified input (0: the value has no input of its own)."""
        return 0

    def learned_output_size(self) -> int:
        """Width of the value's slice of the decoder output (0: no output of its own)."""
        return 0

    def compute_output_signature(self, input_signature: tf.TensorSpec) -> tf.TensorSpec:
        """The signature of :meth:`unify_inputs`' result: the input's rows (None passes
        through) by ``learned_input_size``, 32-bit float."""
        return tf.TensorSpec(
            shape=(input_signature.shape[0], self.learned_input_size()), dtype=tf.float32
        )

    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """The value's input to the encoder for the observed column ``xs``."""
        raise NotImplementedError

    def output_tensors(self, y: tf.Tensor, **kwargs: Any) -> Any:
        """Column values from the value's slice ``y`` of the decoder output."""
        raise NotImplementedError

    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """The observed column ``xs`` in the form of the value's decoder slice."""
        raise NotImplementedError

    def loss(self, y: tf.Tensor, xs: Any) -> tf.Tensor:
        """The value's training loss for the decoder slice ``y`` and the observed ``xs``: one
        loss per row, not reduced."""
        raise NotImplementedError

    def get_config(self) -> Dict[str, Any]:
        """The constructor's arguments: {"name": ...}. Subclasses add theirs."""
        return {"name": self.name}

    @classmethod
    def from_config(cls: Type[ValueType], config: Dict[str, Any]) -> ValueType:
        """A new value of this class built from :meth:`get_config`'s dictionary."""
        return record_from_entries(cls, config)

    def to_dict(self) -> Dict[str, Any]:
        """The value as a dictionary of its class name, configuration and weight values."""
        return layer_to_dict(self)

    @classmethod
    def from_dict(cls: Type[ValueType], d: Dict[str, Any]) -> ValueType:
        """Rebuild a value of this very class from :meth:`to_dict`'s dictionary.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            ValueError: the dictionary is of another class.
            KeyError: an entry is missing.
        """
        return layer_from_dict(cls, d)

    @staticmethod
    def get_registry() -> Dict[str, Type["Value"]]:
        """Every loaded value class by its class name (built afresh on each call)."""
        return {sc.__name__: sc for sc in get_all_subclasses(Value)}

    @staticmethod
    def build_from_registry(d: Dict[str, Any]) -> "Value":
        """Rebuild a value of any loaded value class from its :meth:`to_dict` dictionary.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            KeyError: an entry is missing or the class is not a loaded value class.
        """
        check_arg("d", d, dict)
        return Value.get_registry()[d["class_name"]].from_dict(d)

    def __str__(self) -> str:
        return f"{self.__class__.__name__}[{self.name}]"
