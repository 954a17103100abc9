"""A network that encodes its input as the mean and standard deviation of a Gaussian."""

from typing import Any, Dict, List, Tuple

import keras
import tensorflow as tf

from vantelo.common.transformations.dense import DenseTransformation
from vantelo.common.transformations.gaussian import GaussianTransformation
from vantelo.common.transformations.transformation import Transformation
from vantelo.util.typecheck import check_arg

__all__ = ["GaussianEncoder"]

# Added to every standard deviation: the softplus of a very negative input rounds to 0 in
# float32, and the state-space model divides by the standard deviation and takes its logarithm.
STDDEV_FLOOR = 1e-4


def _size(name: str, value: Any, minimum: int) -> int:
    check_arg(name, value, int)
    if value < minimum:
        raise ValueError("%s must be at least %d, got %d" % (name, minimum, value))
    return value


class GaussianEncoder(Transformation):
    """``num_layers`` dense layers of width ``capacity`` (relu, with bias), then a
    :class:`GaussianTransformation` to the mean and the standard deviation, each
    ``output_size`` wide. The standard deviation is at least ``STDDEV_FLOOR`` (strictly
    positive and differentiable everywhere).

    The input may be [rows, ``input_size``] or [rows, steps, ``input_size``]; the results
    have the input's leading shape. All variables exist when the constructor returns, so a
    stored weight list loads into a freshly constructed encoder; :meth:`build` changes nothing.

    Args:
        name: the layer's name.
        input_size: width of the input's last axis, at least 1.
        output_size: width of the mean and of the standard deviation, at least 1.
        capacity: width of the hidden layers, at least 1.
        num_layers: number of hidden layers, at least 0 (0: the Gaussian block reads the
            input directly).

    Raises:
        TypeError: ``name`` is not exactly a str, a size is not exactly an int.
        ValueError: a size below its minimum.
    """

    def __init__(
        self, name: str, input_size: int, output_size: int, capacity: int, num_layers: int
    ):
        check_arg("name", name, str)
        _size("input_size", input_size, 1)
        _size("output_size", output_size, 1)
        _size("capacity", capacity, 1)
        _size("num_layers", num_layers, 0)
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.capacity = capacity
        self.num_layers = num_layers
        # Under this encoder's scope, so that the variable paths of two encoders differ.
        with keras.name_scope(self.name):
            self.hidden_layers = [
                DenseTransformation(
                    name="layer_%d" % i,
                    input_size=input_size if i == 0 else capacity,
                    output_size=capacity,
                    bias=True,
                    batch_norm=False,
                    activation="relu",
                )
                for i in range(num_layers)
            ]
            self.gaussian = GaussianTransformation(
                input_size=capacity if num_layers > 0 else input_size,
                output_size=output_size,
                name="gaussian",
            )
        self.built = True

    def build(self, input_shape: Any = None) -> None:
        """Nothing to build: every variable exists since construction."""
        self.built = True

    @property
    def regularization_losses(self) -> List[Any]:
        """A new list of the regularised variables: each dense layer's weight and bias, then
        the Gaussian block's two weight matrices."""
        variables: List[Any] = list(self._regularization_losses)
        for layer in self.hidden_layers:
            variables.extend(layer.regularization_losses)
        variables.extend(self.gaussian.regularization_losses)
        return variables

    def call(self, inputs: tf.Tensor) -> Tuple[tf.Tensor, tf.Tensor]:
        """The mean and the standard deviation for ``inputs``."""
        inputs = tf.convert_to_tensor(inputs, dtype=tf.float32)
        rank = len(inputs.shape)
        if rank not in (2, 3):
            raise ValueError(
                "Encoder '%s' takes inputs of rank 2 or 3, got rank %d" % (self.name, rank)
            )
        outputs = inputs[:, None, :] if rank == 2 else inputs
        for layer in self.hidden_layers:
            outputs = layer(outputs)
        mu, sigma = self.gaussian(outputs)
        sigma = sigma + STDDEV_FLOOR
        if rank == 2:
            return mu[:, 0, :], sigma[:, 0, :]
        return mu, sigma

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments."""
        config = super().get_config()
        config.pop("dtype", None)
        config.update(capacity=self.capacity, num_layers=self.num_layers)
        return config
