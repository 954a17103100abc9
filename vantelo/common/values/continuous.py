"""Engine value of a continuous column."""

from typing import Any, Dict, List, Optional, Sequence, Tuple

import keras
import numpy as np
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.values.value import Value
from vantelo.config import ContinuousConfig, record_from_entries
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
        self._output_map: Optional[Tuple[List[float], List[float]]] = None

    @property
    def output_map(self) -> Optional[Tuple[List[float], List[float]]]:
        """The monotone map applied to generated values: (generated quantiles, learned
        quantiles), or None."""
        if self._output_map is None:
            return None
        return list(self._output_map[0]), list(self._output_map[1])

    def set_output_map(self, output_map: Optional[Sequence[Sequence[float]]]) -> None:
        """Set the map that generation applies to this value's outputs: each generated value
        is carried from its place among ``output_map[0]`` (increasing quantiles of values
        generated from the prior) to the same place among ``output_map[1]`` (the learned
        column's quantiles), linearly between points and held at the ends. None: no map.

        The synthesizer sets it after learning: a variational engine decoding the prior
        narrows or shifts the marginal of a column it learned from few rows (the regular
        values beside a spike, say); the map gives the learned marginal back and keeps every
        row's rank, so the links between columns stay as learned.

        Raises:
            ValueError: the two sequences differ in length, hold fewer than two points, are
                not finite or are not increasing.
        """
        if output_map is None:
            self._output_map = None
            return
        source, target = (np.asarray(part, dtype=np.float64) for part in output_map)
        if (
            source.ndim != 1
            or source.shape != target.shape
            or len(source) < 2
            or not (np.isfinite(source).all() and np.isfinite(target).all())
            or (np.diff(source) < 0).any()
            or (np.diff(target) < 0).any()
        ):
            raise ValueError(
                "output_map of '%s' must be two increasing sequences of as many finite numbers"
                % self.name
            )
        self._output_map = ([float(v) for v in source], [float(v) for v in target])

    def map_outputs(self, values: Any) -> Any:
        """Generated values carried through :attr:`output_map` (unchanged without one; NaN
        stays NaN)."""
        if self._output_map is None:
            return values
        array = np.asarray(values, dtype=np.float64)
        mapped = np.interp(array, self._output_map[0], self._output_map[1])
        mapped = np.where(np.isnan(array), np.nan, mapped)
        return tf.constant(mapped, dtype=tf.float32)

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
        if self._output_map is not None:
            config["output_map"] = [list(part) for part in self._output_map]
        return check_result(config, dict)

    @classmethod
    def from_config(cls, d: Dict[str, Any]) -> "ContinuousValue":
        """A new value of the class it is called on, built from :meth:`get_config`'s
        dictionary; the dictionary given is not changed."""
        d = dict(record_from_entries(dict, d))
        output_map = d.pop("output_map", None)
        d["config"] = record_from_entries(ContinuousConfig, d["config"])
        value = cls(**d)
        value.set_output_map(output_map)
        return value
