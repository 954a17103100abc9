"""Engine value of a continuous column learned as a low-frequency and a high-frequency part."""

from typing import Any, Dict, Sequence

import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.value import Value
from vantelo.config import ContinuousConfig, DecomposedContinuousConfig
from vantelo.util.typecheck import check_arg, check_result

__all__ = ["DecomposedContinuousValue"]

_DEFAULT_CONFIG = DecomposedContinuousConfig()


def _part(xs: Sequence[tf.Tensor], index: int) -> tf.Tensor:
    """The input of one part: element ``index`` of the column's inputs."""
    if not hasattr(type(xs), "__getitem__"):
        raise TypeError("'%.200s' object is unsliceable" % type(xs).__name__)
    return xs[index]


class DecomposedContinuousValue(Value):
    """A continuous column as two :class:`ContinuousValue` parts, low frequency first: their
    inputs side by side, their outputs added back into one value per row, and their weighted
    losses summed and scaled by ``continuous_weight``.

    The column's inputs are two tensors (low-frequency component first), each of the shape a
    :class:`ContinuousValue` takes; the decoder slice holds the low-frequency column first and
    the high-frequency column second on its last axis.

    Args:
        name: the column's name; the parts are named after it with "-low-freq" and
            "-high-freq".
        config: the overall loss weight and the weights of the two parts.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(self, name: str, config: DecomposedContinuousConfig = _DEFAULT_CONFIG):
        check_arg("name", name, str)
        super().__init__(name=name)
        self.weight = config.continuous_weight
        self.low_freq_value = ContinuousValue(
            name=self.name + "-low-freq",
            config=ContinuousConfig(continuous_weight=config.low_freq_weight),
        )
        self.high_freq_value = ContinuousValue(
            name=self.name + "-high-freq",
            config=ContinuousConfig(continuous_weight=config.high_freq_weight),
        )

    def __str__(self) -> str:
        return check_result(super().__str__(), str, optional=True)

    def learned_input_size(self) -> int:
        return check_result(
            self.low_freq_value.learned_input_size() + self.high_freq_value.learned_input_size(),
            int,
            optional=True,
        )

    def learned_output_size(self) -> int:
        return check_result(
            self.low_freq_value.learned_output_size() + self.high_freq_value.learned_output_size(),
            int,
            optional=True,
        )

    @tensorflow_name_scoped
    def unify_inputs(self, xs: Sequence[tf.Tensor]) -> tf.Tensor:
        """The two parts' unified inputs side by side on the last axis, low first; inputs
        after the second are ignored."""
        # Each part gets its own input tensor: a one-element slice of the inputs would be
        # stacked by the part into a tensor with an extra leading axis.
        low = self.low_freq_value.unify_inputs(xs=_part(xs, 0))
        high = self.high_freq_value.unify_inputs(xs=_part(xs, 1))
        return tf.concat([low, high], axis=-1)

    @tensorflow_name_scoped
    def output_tensors(self, y: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """The column rebuilt from its decoder slice: the low part's output plus the high
        part's, one value per row (per row and step)."""
        y_low_freq, y_high_freq = tf.split(
            value=y,
            num_or_size_splits=[
                self.low_freq_value.learned_output_size(),
                self.high_freq_value.learned_output_size(),
            ],
            axis=-1,
        )
        low = self.low_freq_value.output_tensors(y=y_low_freq, **kwargs)
        high = self.high_freq_value.output_tensors(y=y_high_freq, **kwargs)
        return low + high

    @tensorflow_name_scoped
    def loss(self, y: tf.Tensor, xs: Sequence[tf.Tensor]) -> tf.Tensor:
        """``weight`` × (the low part's loss + the high part's loss), each part weighted by its
        own weight; not reduced.

        Raises:
            NotImplementedError: ``y`` has neither 2 (rows, columns) nor 3 (rows, steps,
                columns) dimensions.
        """
        ndims = len(y.shape)
        if ndims == 2:
            y_low_freq = y[:, 0]
            y_high_freq = y[:, 1]
        elif ndims == 3:
            y_low_freq = y[:, :, 0]
            y_high_freq = y[:, :, 1]
        else:
            raise NotImplementedError
        loss_low_freq = self.low_freq_value.loss(
            y=tf.expand_dims(y_low_freq, axis=-1), xs=_part(xs, 0)
        )
        loss_high_freq = self.high_freq_value.loss(
            y=tf.expand_dims(y_high_freq, axis=-1), xs=_part(xs, 1)
        )
        return self.weight * (loss_low_freq + loss_high_freq)

    @classmethod
    def from_dict(cls, d: Dict[str, str]) -> "DecomposedContinuousValue":
        """Not supported: a decomposed value cannot be rebuilt from a dictionary.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            NotImplementedError: always, for a dict.
        """
        check_arg("d", d, dict)
        raise NotImplementedError

    def to_dict(self) -> Dict[str, Any]:
        """Not supported: a decomposed value cannot be stored as a dictionary."""
        raise NotImplementedError
