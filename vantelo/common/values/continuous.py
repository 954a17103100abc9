"""Engine value of a continuous column."""

from typing import Any, Dict

import keras
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.values.value import Value
from vantelo.config import ContinuousConfig
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["ContinuousValue"]

_DEFAULT_CONFIG = ContinuousConfig()


class ContinuousValue(Value):
    """The engine value of a continuous column: the column itself as one input column (a
    missing value replaced by a fresh standard-normal draw), the decoder's slice flattened
    as output, and a weighted squared error as loss (0 for missing observations).

    The column arrives as 32-bit floats, NaN for a missing value: a tensor, or a sequence of
    tensors that TensorFlow stacks into one. The value owns no variable.

    Args:
        name: the column's name.
        config: the loss weight; only ``continuous_weight`` is read.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(self, name: str, config: ContinuousConfig = _DEFAULT_CONFIG):
        check_arg("name", name, str)
        super().__init__(name=name)
        self.weight = config.continuous_weight
        self.loss_metric = keras.metrics.Mean(name=name + "-loss")

    def learned_input_size(self) -> int:
        return 1

    def learned_output_size(self) -> int:
        return 1

    def compute_output_signature(self, input_signature: tf.TensorSpec) -> tf.TensorSpec:
        return tf.TensorSpec(
            shape=(input_signature.shape[0], self.learned_input_size()), dtype=tf.float32
        )

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Any) -> tf.Tensor:
        """The column with noise in place of missing values, plus a trailing axis of 1."""
        nan_mask = tf.math.is_nan(xs)
        noise = tf.random.normal(shape=tf.shape(xs), mean=0.0, stddev=1.0, dtype=tf.float32)
        x = tf.where(nan_mask, noise, xs)
        return tf.expand_dims(x, axis=-1)

    @tensorflow_name_scoped
    def output_tensors(self, y: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Every entry of the decoder slice ``y`` in one dimension."""
        return tf.reshape(y, shape=(-1,))

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: Any, **kwargs: Any) -> tf.Tensor:
        """The observed values as a decoder slice of shape (-1, 1); NaN stays NaN."""
        return tf.reshape(xs, shape=(-1, 1))

    @tensorflow_name_scoped
    def loss(self, y: tf.Tensor, xs: Any) -> tf.Tensor:
        """``weight`` × (prediction − observed)², 0 where the observation is missing.

        ``y`` has the shape of ``xs`` plus a last axis of length 1; the result has the shape
        of ``xs``.
        """
        nan_mask = tf.math.is_nan(xs)
        prediction = tf.squeeze(y, axis=-1)
        x = tf.where(nan_mask, prediction, xs)
        target = tf.expand_dims(x, axis=-1)
        loss = tf.squeeze(input=tf.math.squared_difference(x=y, y=target), axis=-1)
        return self.weight * loss

    def get_config(self) -> Dict[str, Any]:
        config = super().get_config()
        config.update(
            config=dict(ContinuousConfig(continuous_weight=self.weight).__dict__),
        )
        return check_result(config, dict)

    @classmethod
    def from_config(cls, d: Dict[str, Any]) -> "ContinuousValue":
        """A new value of the class it is called on, built from :meth:`get_config`'s
        dictionary; the dictionary given is not changed."""
        d = dict(**d)
        d["config"] = ContinuousConfig(**d["config"])
        return cls(**d)
