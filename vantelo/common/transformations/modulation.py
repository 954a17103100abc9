"""A layer block that scales and shifts its inputs feature by feature, by a condition."""

from typing import Any, Dict

import keras
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.transformations.dense import DenseTransformation
from vantelo.common.transformations.transformation import Transformation

__all__ = ["ModulationTransformation"]


class ModulationTransformation(Transformation):
    """``inputs * scale(condition) + offset(condition)``, feature by feature.

    ``scale`` and ``offset`` are dense blocks without bias, batch normalisation or activation
    that map the condition's ``condition_size`` features to the inputs' ``input_size``
    features, so a zero condition gives a zero output. The block's weights are the two
    matrices, ``offset``'s first; they are registered for regularisation in those blocks.

    Args:
        name: the layer's name.
        input_size: number of features of the inputs and of the output.
        condition_size: number of features of the condition.

    Raises:
        TypeError: ``name`` is not exactly a str.
    """

    def __init__(self, name: str, input_size: int, condition_size: int):
        super().__init__(name=name, input_size=input_size, output_size=input_size)
        self.condition_size = condition_size
        with keras.name_scope(self.name):
            self.offset = DenseTransformation(
                name="offset",
                input_size=condition_size,
                output_size=input_size,
                bias=False,
                batch_norm=False,
                activation="none",
            )
            self.scale = DenseTransformation(
                name="scale",
                input_size=condition_size,
                output_size=input_size,
                bias=False,
                batch_norm=False,
                activation="none",
            )
        # Every variable exists now: nothing is left for Keras to build on the first call.
        self.built = True

    @tensorflow_name_scoped
    def call(self, inputs: tf.Tensor, condition: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Modulate ``inputs`` [batch, time, ``input_size``] by ``condition`` [batch, time,
        ``condition_size``]; further keyword arguments are ignored."""
        offset = self.offset(inputs=condition)
        scale = self.scale(inputs=condition)
        return inputs * scale + offset

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments: "name", "input_size", "condition_size"."""
        config = super().get_config()
        config.pop("dtype", None)
        config.pop("output_size", None)
        config.update(condition_size=self.condition_size)
        return config
