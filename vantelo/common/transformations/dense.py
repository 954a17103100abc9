"""The fully connected layer block of the deep engines."""

from math import log
from typing import Any, Dict, Optional

import keras
import tensorflow as tf

from vantelo.common.transformations.batch_norm import BatchNorm
from vantelo.common.transformations.transformation import Transformation
from vantelo.common.util import get_initializer

__all__ = ["DenseTransformation", "ACTIVATIONS", "activate"]

# The activation names a block accepts, in the order they are tested.
ACTIVATIONS = ("none", "relu", "leaky_relu", "softplus", "tanh")

_LOG_2 = log(2.0)


def activate(x: tf.Tensor, activation: str) -> tf.Tensor:
    """``x`` through the activation named ``activation`` (one of :data:`ACTIVATIONS`).

    "leaky_relu" has the negative slope 0.2; "softplus" is taken to base 2, so that it is 1
    at 0.

    Raises:
        NotImplementedError: (without a message) the name is not one of :data:`ACTIVATIONS`.
    """
    if activation == "none":
        return x
    if activation == "relu":
        return tf.nn.relu(x)
    if activation == "leaky_relu":
        return tf.nn.leaky_relu(x)
    if activation == "softplus":
        return tf.nn.softplus(x) / _LOG_2
    if activation == "tanh":
        return tf.tanh(x)
    error = NotImplementedError()
    # Keras rewrites the message of an error raised inside a layer call to list the call's
    # arguments; this one is meant to carry no message, so mark it as already annotated.
    error._keras_call_info_injected = True  # type: ignore[attr-defined]
    raise error


class DenseTransformation(Transformation):
    """A learned affine map from ``input_size`` to ``output_size`` features, applied at every
    (batch, time) position of a rank-3 tensor, then an optional batch normalisation, then an
    activation chosen by name.

    A bias is used only without batch normalisation (which has its own shift). All variables
    exist when the constructor returns: the batch normalisation's, ``weight`` and, when used,
    ``bias``; ``weight`` and ``bias`` are registered for regularisation.

    Args:
        name: the layer's name.
        input_size: number of input features.
        output_size: number of output features.
        bias: add a learned bias (ignored when ``batch_norm`` is true).
        batch_norm: normalise the affine map's output with a :class:`BatchNorm`.
        activation: one of "none", "relu", "leaky_relu", "softplus", "tanh"; another name is
            kept and fails with ``NotImplementedError`` when the block is called.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(
        self,
        name: str,
        input_size: int,
        output_size: int,
        bias: bool = True,
        batch_norm: bool = True,
        activation: str = "relu",
    ):
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.use_bias = bool(bias and not batch_norm)
        self.activation = activation
        self.batch_norm: Optional[BatchNorm] = None
        if batch_norm:
            # Under this block's scope, so that the variable paths of two blocks differ.
            with keras.name_scope(self.name):
                self.batch_norm = BatchNorm(input_size=output_size)
        self.weight = self.add_weight(
            name="weight",
            shape=(input_size, output_size),
            dtype=tf.float32,
            initializer=get_initializer("glorot-normal"),
            trainable=True,
        )
        self.add_regularization_weights(self.weight)
        self.bias = None
        if self.use_bias:
            self.bias = self.add_weight(
                name="bias",
                shape=(output_size,),
                dtype=tf.float32,
                initializer=get_initializer("zeros"),
                trainable=True,
            )
            self.add_regularization_weights(self.bias)
        # Every variable exists now: nothing is left for Keras to build on the first call.
        self.built = True

    def call(self, inputs: tf.Tensor, training: Optional[bool] = None, **kwargs: Any) -> tf.Tensor:
        """Map ``inputs`` [batch, time, ``input_size``] to [batch, time, ``output_size``].

        Keyword arguments (``training`` included) are handed to the batch normalisation.
        """
        rows = tf.reshape(inputs, [-1, self.input_size])
        outputs = tf.matmul(rows, self.weight)
        if self.bias is not None:
            outputs = outputs + self.bias
        shape = tf.shape(inputs)
        outputs = tf.reshape(outputs, [shape[0], shape[1], self.output_size])
        if self.batch_norm is not None:
            if training is not None:
                kwargs["training"] = training
            outputs = self.batch_norm(outputs, **kwargs)
        return activate(outputs, self.activation)

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments: "name", "input_size", "output_size", "bias",
        "activation", "batch_norm"."""
        config = super().get_config()
        config.update(
            bias=self.use_bias,
            activation=self.activation,
            batch_norm=self.batch_norm is not None,
        )
        config.pop("dtype", None)
        return config
