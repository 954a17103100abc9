"""The running means of the values' losses in training, as one metric for all values.

One Keras mean per value costs two variables and a handful of operations per column in every
training step; :class:`ValueLossTracker` keeps the sums of all values' losses in one vector and
reports them under the values' own names ("<name>-loss"), as the per-value means did.
"""

from typing import Any, Dict, List, Sequence

import keras
import tensorflow as tf

__all__ = ["ValueLossTracker"]


class ValueLossTracker(keras.metrics.Metric):
    """The mean over all rows seen of each value's loss; its result maps each name to its
    mean (a scalar tensor).

    Args:
        names: the name of each loss column, in column order.
        name: the metric's name.
    """

    def __init__(self, names: Sequence[str], name: str = "value_losses"):
        super().__init__(name=name)
        self.names: List[str] = [str(n) for n in names]
        self.total = self.add_variable(
            shape=(len(self.names),), initializer="zeros", dtype="float32", name="total"
        )
        self.count = self.add_variable(shape=(), initializer="zeros", dtype="float32", name="count")

    def update_state(self, losses: Any) -> None:
        """Add the rows of ``losses`` ([rows, names])."""
        losses = tf.cast(tf.convert_to_tensor(losses), tf.float32)
        self.total.assign_add(tf.reduce_sum(losses, axis=0))
        self.count.assign_add(tf.cast(tf.shape(losses)[0], tf.float32))

    def result(self) -> Dict[str, tf.Tensor]:
        """Each name's mean loss (0 before any row)."""
        if not self.names:
            return {}
        means = tf.math.divide_no_nan(
            tf.convert_to_tensor(self.total), tf.convert_to_tensor(self.count)
        )
        return dict(zip(self.names, tf.unstack(means), strict=True))

    def reset_state(self) -> None:
        """Forget every row seen."""
        self.total.assign(tf.zeros_like(self.total))
        self.count.assign(0.0)
