"""A layer block that maps its input to the mean and standard deviation of a Gaussian."""

from typing import Any, Tuple

import tensorflow as tf

from vantelo.common.transformations.transformation import Transformation
from vantelo.common.util import get_initializer

__all__ = ["GaussianTransformation"]


class GaussianTransformation(Transformation):
    """Two affine maps of the input: one gives the mean, the other (through a softplus) a
    strictly positive standard deviation, each ``output_size`` wide.

    The input may have any leading axes (rows, steps); the last one must be ``input_size``
    wide. All variables exist when the constructor returns; the two weight matrices are
    registered for regularisation.

    Args:
        input_size: width of the input's last axis.
        output_size: width of the mean and of the standard deviation.
        name: the layer's name.
        dtype: dtype of the variables and computations.
    """

    def __init__(
        self,
        input_size: int,
        output_size: int,
        name: str = "gaussian",
        dtype: Any = tf.float32,
    ):
        super().__init__(name=name, input_size=input_size, output_size=output_size, dtype=dtype)
        self.mean_weight = self.add_regularization_weights(
            self.add_weight(
                shape=(input_size, output_size),
                initializer=get_initializer("glorot-normal"),
                trainable=True,
                name="mean_weight",
            )
        )
        self.mean_bias = self.add_weight(
            shape=(output_size,),
            initializer=get_initializer("zeros"),
            trainable=True,
            name="mean_bias",
        )
        self.stddev_weight = self.add_regularization_weights(
            self.add_weight(
                shape=(input_size, output_size),
                initializer=get_initializer("glorot-normal"),
                trainable=True,
                name="stddev_weight",
            )
        )
        self.stddev_bias = self.add_weight(
            shape=(output_size,),
            initializer=get_initializer("zeros"),
            trainable=True,
            name="stddev_bias",
        )
        # Every variable exists now: nothing is left for Keras to build on the first call.
        self.built = True

    def call(self, inputs: tf.Tensor) -> Tuple[tf.Tensor, tf.Tensor]:
        """The mean and the standard deviation for ``inputs``, each of the input's leading
        shape plus ``output_size``."""
        mu = tf.tensordot(inputs, self.mean_weight, axes=1) + self.mean_bias
        sigma = tf.nn.softplus(tf.tensordot(inputs, self.stddev_weight, axes=1) + self.stddev_bias)
        return mu, sigma
