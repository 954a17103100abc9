"""Batch normalisation over every axis but the last, as a layer block."""

from typing import Any, Dict, Optional

import tensorflow as tf

from vantelo.common.transformations.transformation import Transformation
from vantelo.common.util import get_initializer
from vantelo.util.typecheck import check_arg

__all__ = ["BatchNorm"]


class BatchNorm(Transformation):
    """Normalise each feature to zero mean and unit variance, then scale and shift it.

    In training (``training=True``) the moments are those of the batch, taken over every axis
    but the last (rows, and steps for rank-3 inputs), and they update moving averages of the
    mean and variance; otherwise the moving averages are used. The averages decay with
    ``min(momentum, (1 + n) / (10 + n))`` after ``n`` updates, so that the first training steps
    replace the initial averages (0 and 1) instead of leaving them to fade over hundreds of
    steps.

    All variables exist when the constructor returns, in this order: ``gamma`` and ``beta``
    (trainable), ``moving_mean``, ``moving_variance`` and ``num_updates`` (not trainable). None
    is registered for regularisation.

    Args:
        input_size: number of features (the last axis); also the output size.
        name: the layer's name.
        momentum: the largest decay of the moving averages, in [0, 1).
        epsilon: added to the variance before its square root, > 0.

    Raises:
        TypeError: ``name`` is not exactly a str, ``input_size`` not exactly an int,
            ``momentum`` or ``epsilon`` not exactly a float.
        ValueError: ``input_size`` < 1, ``momentum`` outside [0, 1) or ``epsilon`` <= 0.
    """

    def __init__(
        self,
        input_size: int,
        name: str = "batch_norm",
        momentum: float = 0.99,
        epsilon: float = 1e-3,
    ):
        check_arg("input_size", input_size, int)
        check_arg("momentum", momentum, float)
        check_arg("epsilon", epsilon, float)
        if input_size < 1:
            raise ValueError(f"input_size must be at least 1, got {input_size}")
        if not 0.0 <= momentum < 1.0:
            raise ValueError(f"momentum must be in [0, 1), got {momentum}")
        if not epsilon > 0.0:
            raise ValueError(f"epsilon must be positive, got {epsilon}")
        super().__init__(name=name, input_size=input_size, output_size=input_size)
        self.momentum = momentum
        self.epsilon = epsilon
        self.gamma = self.add_weight(
            name="gamma",
            shape=(input_size,),
            dtype=tf.float32,
            initializer=get_initializer("ones"),
            trainable=True,
        )
        self.beta = self.add_weight(
            name="beta",
            shape=(input_size,),
            dtype=tf.float32,
            initializer=get_initializer("zeros"),
            trainable=True,
        )
        self.moving_mean = self.add_weight(
            name="moving_mean",
            shape=(input_size,),
            dtype=tf.float32,
            initializer=get_initializer("zeros"),
            trainable=False,
        )
        self.moving_variance = self.add_weight(
            name="moving_variance",
            shape=(input_size,),
            dtype=tf.float32,
            initializer=get_initializer("ones"),
            trainable=False,
        )
        self.num_updates = self.add_weight(
            name="num_updates",
            shape=(),
            dtype=tf.float32,
            initializer=get_initializer("zeros"),
            trainable=False,
        )
        # Every variable exists now: nothing is left for Keras to build on the first call.
        self.built = True

    def call(self, inputs: tf.Tensor, training: Optional[bool] = None, **kwargs: Any) -> tf.Tensor:
        """The normalised ``inputs``, of their shape; batch moments when ``training``."""
        if training:
            axes = list(range(len(inputs.shape) - 1))
            mean, variance = tf.nn.moments(inputs, axes=axes)
            n = self.num_updates
            decay = tf.minimum(self.momentum, (1.0 + n) / (10.0 + n))
            self.moving_mean.assign(decay * self.moving_mean + (1.0 - decay) * mean)
            self.moving_variance.assign(decay * self.moving_variance + (1.0 - decay) * variance)
            self.num_updates.assign_add(1.0)
        else:
            mean, variance = self.moving_mean, self.moving_variance
        return tf.nn.batch_normalization(
            inputs,
            mean=mean,
            variance=variance,
            offset=self.beta,
            scale=self.gamma,
            variance_epsilon=self.epsilon,
        )

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments: "name", "input_size", "momentum", "epsilon"."""
        config = super().get_config()
        config.pop("dtype", None)
        config.pop("output_size", None)
        config.update(momentum=self.momentum, epsilon=self.epsilon)
        return config
