"""The engines' hidden networks: stacks of dense blocks, plain or residual.

A network maps ``input_size`` features through one hidden layer per entry of ``layer_sizes``
(the last entry is its ``output_size``). Networks are layer blocks themselves, so they write
and rebuild their layer-block dictionaries like any block. The engines find them by name in
:data:`vantelo.common.module.module_registry` ("mlp" or "dense", and "resnet"), which lists
every subclass of :class:`NetworkTransformation` by the names in its own ``registry_names``.
"""

from typing import Any, Dict, List, Optional, Tuple

import keras
import tensorflow as tf

from vantelo.common.transformations.dense import ACTIVATIONS, DenseTransformation, activate
from vantelo.common.transformations.transformation import Transformation
from vantelo.util.typecheck import check_arg

__all__ = [
    "NetworkTransformation",
    "MlpTransformation",
    "ResidualTransformation",
    "ResnetTransformation",
]


def _check_size(name: str, value: Any) -> int:
    """``value`` if it is exactly an int of at least 1."""
    check_arg(name, value, int)
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return value


def _check_depths(depths: Any) -> Optional[int]:
    """``depths`` if it is None or exactly an int of at least 1."""
    check_arg("depths", depths, int, optional=True)
    if depths is not None and depths < 1:
        raise ValueError(f"depths must be at least 1, got {depths}")
    return depths


def _check_activation(activation: Any) -> str:
    """``activation`` if it is exactly a str naming one of :data:`ACTIVATIONS`."""
    check_arg("activation", activation, str)
    if activation not in ACTIVATIONS:
        raise ValueError(
            f"Unknown activation '{activation}' (expected one of {', '.join(ACTIVATIONS)})"
        )
    return activation


def _gather_regularization(block: Transformation, sub_blocks: List[Transformation]) -> List[Any]:
    """A new list: ``block``'s own regularised variables, then those of each sub-block."""
    variables = list(block._regularization_losses)
    for sub_block in sub_blocks:
        variables.extend(sub_block.regularization_losses)
    return variables


class ResidualTransformation(Transformation):
    """One residual layer: ``depths`` dense blocks from ``input_size`` to ``output_size``
    whose result is added to the input (through a linear projection when the sizes differ),
    then activated.

    The dense blocks carry a bias (or batch normalisation); all but the last are activated,
    the activation of the last one comes after the sum.

    Args:
        name: the layer's name.
        input_size: number of input features.
        output_size: number of output features.
        depths: number of dense blocks on the residual branch, at least 1.
        activation: an activation name of :class:`DenseTransformation`.
        batch_norm: batch-normalise each dense block's output.

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: a size or ``depths`` smaller than 1, or an unknown activation.
    """

    def __init__(
        self,
        name: str,
        input_size: int,
        output_size: int,
        depths: int = 2,
        activation: str = "relu",
        batch_norm: bool = False,
    ):
        check_arg("name", name, str)
        _check_size("input_size", input_size)
        _check_size("output_size", output_size)
        check_arg("depths", depths, int)
        _check_depths(depths)
        _check_activation(activation)
        check_arg("batch_norm", batch_norm, bool)
        super().__init__(name=name, input_size=input_size, output_size=output_size)
        self.depths = depths
        self.activation = activation
        self.use_batch_norm = batch_norm
        self.shortcut: Optional[DenseTransformation] = None
        with keras.name_scope(self.name):
            self.dense_blocks = [
                DenseTransformation(
                    name=f"dense_{i}",
                    input_size=input_size if i == 0 else output_size,
                    output_size=output_size,
                    bias=True,
                    batch_norm=batch_norm,
                    activation=activation if i < depths - 1 else "none",
                )
                for i in range(depths)
            ]
            if input_size != output_size:
                self.shortcut = DenseTransformation(
                    name="shortcut",
                    input_size=input_size,
                    output_size=output_size,
                    bias=False,
                    batch_norm=False,
                    activation="none",
                )
        self.built = True

    @property
    def regularization_losses(self) -> List[Any]:
        """A new list of the regularised variables of the dense blocks and the projection."""
        sub_blocks: List[Transformation] = list(self.dense_blocks)
        if self.shortcut is not None:
            sub_blocks.append(self.shortcut)
        return _gather_regularization(self, sub_blocks)

    def call(self, inputs: tf.Tensor, training: Optional[bool] = None, **kwargs: Any) -> tf.Tensor:
        """[batch, time, ``input_size``] to [batch, time, ``output_size``]."""
        if training is not None:
            kwargs["training"] = training
        branch = inputs
        for block in self.dense_blocks:
            branch = block(branch, **kwargs)
        shortcut = inputs if self.shortcut is None else self.shortcut(inputs)
        return activate(branch + shortcut, self.activation)

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments."""
        config = super().get_config()
        config.pop("dtype", None)
        config.update(
            depths=self.depths, activation=self.activation, batch_norm=self.use_batch_norm
        )
        return config


class NetworkTransformation(Transformation):
    """Base of the engines' networks: hidden layers of the widths ``layer_sizes``.

    All arguments are keywords. Exactly one of ``layer_sizes`` (the widths, the last one the
    output size) and ``output_size`` (a single hidden layer of that width) is given. The
    network takes inputs [batch, ``input_size``] or [batch, time, ``input_size``] and returns
    the same leading shape with ``output_size`` features; ``training`` and other keywords of a
    call reach the batch normalisations. All variables exist when the constructor returns.

    Subclasses build their hidden layers in :meth:`_build_blocks` and list the names under
    which :data:`vantelo.common.module.module_registry` finds them in ``registry_names``.

    Args:
        name: the layer's name.
        input_size: number of input features.
        layer_sizes: the widths of the hidden layers, a non-empty list of ints.
        output_size: the width of a single hidden layer (when ``layer_sizes`` is not given).
        depths: a depth of each hidden layer for the subclasses that have one (exactly an int
            of at least 1, or None).
        activation: an activation name of :class:`DenseTransformation`.
        batch_norm: batch-normalise the hidden layers.

    Raises:
        TypeError: an argument of the wrong type (sizes exactly ints, ``layer_sizes`` exactly a
            list, ``batch_norm`` exactly a bool).
        ValueError: both or neither of ``layer_sizes`` and ``output_size``, an empty
            ``layer_sizes``, a size or ``depths`` smaller than 1, or an unknown activation.
    """

    registry_names: Tuple[str, ...] = ()

    def __init__(
        self,
        *,
        name: str,
        input_size: int,
        layer_sizes: Optional[List[int]] = None,
        output_size: Optional[int] = None,
        depths: Optional[int] = None,
        activation: str = "relu",
        batch_norm: bool = False,
    ):
        check_arg("name", name, str)
        _check_size("input_size", input_size)
        check_arg("layer_sizes", layer_sizes, list, optional=True)
        check_arg("output_size", output_size, int, optional=True)
        _check_activation(activation)
        check_arg("batch_norm", batch_norm, bool)
        _check_depths(depths)
        if (layer_sizes is None) == (output_size is None):
            raise ValueError(
                "Exactly one of 'layer_sizes' and 'output_size' must be given, got "
                f"layer_sizes={layer_sizes!r} and output_size={output_size!r}"
            )
        if layer_sizes is None:
            sizes = (_check_size("output_size", output_size),)
        else:
            if not layer_sizes:
                raise ValueError("'layer_sizes' must not be empty")
            sizes = tuple(_check_size("layer_sizes[%d]" % i, s) for i, s in enumerate(layer_sizes))
        super().__init__(name=name, input_size=input_size, output_size=sizes[-1])
        # Kept as a tuple: Keras would wrap a list attribute in its own tracked list type.
        self._layer_sizes = sizes
        self.depths = depths
        self.activation = activation
        self.use_batch_norm = batch_norm
        # Under this network's scope, so that its variable paths differ from another's.
        with keras.name_scope(self.name):
            self.blocks = self._build_blocks()
        self.built = True

    @property
    def layer_sizes(self) -> List[int]:
        """The widths of the hidden layers (a new list)."""
        return list(self._layer_sizes)

    def _build_blocks(self) -> List[Transformation]:
        """The hidden layers, in the order the inputs go through them."""
        raise NotImplementedError

    @property
    def regularization_losses(self) -> List[Any]:
        """A new list of the regularised variables of every hidden layer."""
        return _gather_regularization(self, list(self.blocks))

    def call(self, inputs: tf.Tensor, training: Optional[bool] = None, **kwargs: Any) -> tf.Tensor:
        """``inputs`` [batch, (time,) ``input_size``] to [batch, (time,) ``output_size``]."""
        rank = len(inputs.shape)
        if rank not in (2, 3):
            raise ValueError(f"Network '{self.name}' takes inputs of rank 2 or 3, got rank {rank}")
        if training is not None:
            kwargs["training"] = training
        outputs = inputs[:, None, :] if rank == 2 else inputs
        for block in self.blocks:
            outputs = block(outputs, **kwargs)
        return outputs[:, 0, :] if rank == 2 else outputs

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments ("layer_sizes" always, never "output_size")."""
        config = super().get_config()
        config.pop("dtype", None)
        config.pop("output_size", None)
        config.update(
            layer_sizes=self.layer_sizes,
            activation=self.activation,
            batch_norm=self.use_batch_norm,
        )
        return config


class MlpTransformation(NetworkTransformation):
    """A plain stack of dense blocks, one per entry of ``layer_sizes``, each activated.

    Registered as "mlp" and "dense". Takes the arguments of :class:`NetworkTransformation`;
    it accepts ``depths`` (exactly an int of at least 1, or None), so that every network
    answers the same call, but has no use for it and does not store it in its configuration.
    """

    registry_names = ("mlp", "dense")

    def _build_blocks(self) -> List[Transformation]:
        widths = (self.input_size,) + self._layer_sizes
        return [
            DenseTransformation(
                name=f"dense_{i}",
                input_size=widths[i],
                output_size=widths[i + 1],
                bias=True,
                batch_norm=self.use_batch_norm,
                activation=self.activation,
            )
            for i in range(len(self._layer_sizes))
        ]


class ResnetTransformation(NetworkTransformation):
    """A stack of residual layers (:class:`ResidualTransformation`), one per entry of
    ``layer_sizes``, each with ``depths`` dense blocks on its residual branch.

    Registered as "resnet". Takes the arguments of :class:`NetworkTransformation` and
    ``depths`` (exactly an int of at least 1; None or left out: 2).
    """

    registry_names = ("resnet",)

    def __init__(
        self,
        *,
        name: str,
        input_size: int,
        layer_sizes: Optional[List[int]] = None,
        output_size: Optional[int] = None,
        depths: Optional[int] = 2,
        activation: str = "relu",
        batch_norm: bool = False,
    ):
        super().__init__(
            name=name,
            input_size=input_size,
            layer_sizes=layer_sizes,
            output_size=output_size,
            depths=2 if depths is None else depths,
            activation=activation,
            batch_norm=batch_norm,
        )

    def _build_blocks(self) -> List[Transformation]:
        widths = (self.input_size,) + self._layer_sizes
        return [
            ResidualTransformation(
                name=f"residual_{i}",
                input_size=widths[i],
                output_size=widths[i + 1],
                depths=self.depths,
                activation=self.activation,
                batch_norm=self.use_batch_norm,
            )
            for i in range(len(self._layer_sizes))
        ]

    def get_config(self) -> Dict[str, Any]:
        """The constructor's keyword arguments, with "depths"."""
        config = super().get_config()
        config.update(depths=self.depths)
        return config
