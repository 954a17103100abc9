"""Optimizers of the engines: plain Keras optimizers and their differentially private variants.

:class:`Optimizers` maps a name of :data:`OPTIMIZER_NAMES` ("adam", "rmsprop", ...) to an
optimizer class. ``Optimizers.optimizer(name)`` gives the plain class, built with the usual
Keras keywords (``learning_rate``, ``clipnorm``, ``name``, ...). ``Optimizers.
optimizer_privacy(name)`` gives the private class, built with the same keywords plus
``l2_norm_clip``, ``noise_multiplier`` and ``num_microbatches``: every step clips each
microbatch's gradient to the norm ``l2_norm_clip`` (the norm over all variables together), adds
the clipped gradients up, adds Gaussian noise of standard deviation ``noise_multiplier`` ×
``l2_norm_clip`` and divides by the number of microbatches (DP-SGD); the chosen update rule then
applies that gradient.

Contract for a training step (``train_step`` of an engine). A private step needs the loss of
every row, not only their mean, so the step computes the unreduced per-row losses under a
gradient tape and hands them to the optimizer once it has left the tape::

    with tf.GradientTape() as tape:
        row_losses = ...                      # shape [batch]: the loss of each row
        total_loss = tf.reduce_mean(row_losses)
    self.optimizer.minimize_rows(row_losses, self.trainable_variables, tape=tape)

``minimize_rows(row_losses, var_list, tape)`` (both kinds of optimizer) applies one update:
the plain optimizer descends the gradient of the mean row loss; the private one descends the
private gradient of :meth:`PrivateOptimizer.private_gradients`, which equals that same gradient
when no clipping happens and the noise is left aside. ``row_gradients(tape, row_losses,
var_list)`` returns those gradients without applying them (None for a variable the losses do
not depend on, which Keras then skips). Rules:

- ``row_losses`` has the batch as its first axis; further axes are summed per row.
- Call it after leaving the tape's ``with`` block, once per tape (a tape gives one set of
  gradients); the private optimizer resumes the tape briefly to form the microbatch means.
- The batch size must be a multiple of ``num_microbatches`` (None: one microbatch per row).
- Every trainable variable that depends on the data must be updated only through this call:
  updates computed from the data elsewhere (batch-normalisation statistics, for instance) are
  not covered by the privacy guarantee.

``minimize(loss, var_list, tape=None)`` is the plain optimizer's general form: it descends the
gradient of the sum of the entries of ``loss`` (or of the result of ``loss()`` when no tape is
given). On a private optimizer ``minimize`` treats ``loss`` as row losses, as ``minimize_rows``.

For the privacy accounting (:mod:`vantelo.common.stennick`), ``effective_noise_multiplier(
batch_size)`` gives the noise multiplier the steps really have per row: ``noise_multiplier``
when every microbatch holds one row, half of it when microbatches hold several rows (adding or
removing one row then changes its microbatch's clipped gradient by up to twice the clip).
"""

import secrets
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Type

import keras
import tensorflow as tf

from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["OPTIMIZER_NAMES", "Optimizers", "PlainOptimizer", "PrivateOptimizer"]

# Name -> (Keras optimizer class, keyword defaults that make the variant).
_BASES: Dict[str, Tuple[Type[keras.optimizers.Optimizer], Dict[str, Any], str]] = {
    "adam": (keras.optimizers.Adam, {}, "Adam"),
    "amsgrad": (keras.optimizers.Adam, {"amsgrad": True}, "AMSGrad"),
    "adamw": (keras.optimizers.AdamW, {}, "AdamW"),
    "adamax": (keras.optimizers.Adamax, {}, "Adamax"),
    "nadam": (keras.optimizers.Nadam, {}, "Nadam"),
    "rmsprop": (keras.optimizers.RMSprop, {}, "RMSprop"),
    "sgd": (keras.optimizers.SGD, {}, "SGD"),
    "momentum": (keras.optimizers.SGD, {"momentum": 0.9}, "Momentum"),
    "adagrad": (keras.optimizers.Adagrad, {}, "Adagrad"),
    "adadelta": (keras.optimizers.Adadelta, {}, "Adadelta"),
    "ftrl": (keras.optimizers.Ftrl, {}, "Ftrl"),
    "lion": (keras.optimizers.Lion, {}, "Lion"),
}

OPTIMIZER_NAMES: Tuple[str, ...] = tuple(_BASES)


def _real(name: str, value: Any) -> float:
    """``value`` as a float; an int or a float is accepted, a bool is not."""
    if type(value) not in (int, float):
        raise arg_type_error(name, float, value)
    return float(value)


class PlainOptimizer:
    """Mix-in of the plain optimizers: the training-step forms ``minimize`` and
    ``minimize_rows`` over a gradient tape (see the module's contract).

    The keyword defaults of the variant (``amsgrad`` for "amsgrad", ...) are in
    ``_VARIANT_DEFAULTS``; explicit keywords win.
    """

    _VARIANT_DEFAULTS: Dict[str, Any] = {}
    is_private = False

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        for key, value in self._VARIANT_DEFAULTS.items():
            kwargs.setdefault(key, value)
        super().__init__(*args, **kwargs)

    def row_gradients(
        self, tape: tf.GradientTape, row_losses: tf.Tensor, var_list: Sequence[Any]
    ) -> List[Optional[tf.Tensor]]:
        """Gradients of the mean of the per-row losses ``row_losses`` (first axis: rows;
        further axes summed per row), taken through ``tape``."""
        row_losses = tf.convert_to_tensor(row_losses)
        _check_row_losses(row_losses)
        rows = tf.cast(tf.shape(row_losses)[0], row_losses.dtype)
        weights = tf.ones_like(row_losses) / rows
        return tape.gradient(row_losses, list(var_list), output_gradients=weights)

    def minimize_rows(
        self, row_losses: tf.Tensor, var_list: Sequence[Any], tape: tf.GradientTape
    ) -> None:
        """One update along :meth:`row_gradients`."""
        var_list = list(var_list)
        grads = self.row_gradients(tape, row_losses, var_list)
        self.apply_gradients(zip(grads, var_list, strict=True))

    def minimize(
        self,
        loss: Any,
        var_list: Sequence[Any],
        tape: Optional[tf.GradientTape] = None,
    ) -> None:
        """One update along the gradient of ``loss`` (a tensor: of the sum of its entries).

        Args:
            loss: the loss recorded by ``tape``, or, without a tape, a callable returning it.
            var_list: the variables to update.
            tape: the gradient tape that recorded ``loss``.
        """
        var_list = list(var_list)
        if tape is None:
            loss, tape = _record(loss)
        grads = tape.gradient(loss, var_list)
        self.apply_gradients(zip(grads, var_list, strict=True))


def _record(loss: Callable[[], tf.Tensor]) -> Tuple[tf.Tensor, tf.GradientTape]:
    if not callable(loss):
        raise TypeError("minimize() needs a gradient tape or a callable loss")
    with tf.GradientTape() as tape:
        value = loss()
    return value, tape


def _check_row_losses(row_losses: tf.Tensor) -> None:
    if row_losses.shape.rank == 0:
        raise ValueError("The losses must hold one entry per row (got a scalar)")


class PrivateOptimizer(PlainOptimizer):
    """Mix-in of the differentially private optimizers (DP-SGD on any Keras update rule).

    Args:
        l2_norm_clip: the norm bound of each microbatch's gradient (> 0).
        noise_multiplier: ratio of the noise's standard deviation to ``l2_norm_clip`` (>= 0).
        num_microbatches: microbatches per batch; None gives one per row. The batch size must
            be a multiple of it.
        noise_seed: seed of the noise; None draws one from the system's secure source, so
            that the noise cannot be predicted (a global Keras seed does not fix it).
        **kwargs: the keywords of the Keras optimizer (``learning_rate``, ``name``, ...).

    Raises:
        TypeError: ``l2_norm_clip`` or ``noise_multiplier`` is not an int or float, or
            ``num_microbatches`` not exactly an int or None.
        ValueError: a value is out of range.
    """

    is_private = True

    def __init__(
        self,
        *args: Any,
        l2_norm_clip: float,
        noise_multiplier: float,
        num_microbatches: Optional[int] = None,
        noise_seed: Optional[int] = None,
        **kwargs: Any,
    ) -> None:
        l2_norm_clip = _real("l2_norm_clip", l2_norm_clip)
        noise_multiplier = _real("noise_multiplier", noise_multiplier)
        check_arg("num_microbatches", num_microbatches, int, optional=True)
        check_arg("noise_seed", noise_seed, int, optional=True)
        if not l2_norm_clip > 0:
            raise ValueError("l2_norm_clip must be greater than 0 (got %r)" % l2_norm_clip)
        if not noise_multiplier >= 0:
            raise ValueError("noise_multiplier must not be negative (got %r)" % noise_multiplier)
        if num_microbatches is not None and num_microbatches < 1:
            raise ValueError("num_microbatches must be at least 1 (got %d)" % num_microbatches)
        super().__init__(*args, **kwargs)
        self.l2_norm_clip = l2_norm_clip
        self.noise_multiplier = noise_multiplier
        self.num_microbatches = num_microbatches
        if noise_seed is None:
            noise_seed = secrets.randbits(31)
        self._noise_seed = keras.random.SeedGenerator(noise_seed, name="dp_noise_seed")

    def effective_noise_multiplier(self, batch_size: int) -> float:
        """The noise multiplier per row of a step over ``batch_size`` rows: the configured
        one with one row per microbatch, half of it with several rows per microbatch."""
        if self.num_microbatches is None or batch_size <= self.num_microbatches:
            return self.noise_multiplier
        return self.noise_multiplier / 2.0

    def private_gradients(
        self, tape: tf.GradientTape, row_losses: tf.Tensor, var_list: Sequence[Any]
    ) -> List[Optional[tf.Tensor]]:
        """The private gradient of the per-row losses: each microbatch's gradient of its mean
        row loss clipped to ``l2_norm_clip``, summed, Gaussian noise of standard deviation
        ``noise_multiplier`` × ``l2_norm_clip`` added, divided by the number of microbatches.

        Args:
            tape: the (exited) gradient tape that recorded ``row_losses``.
            row_losses: the loss of each row (first axis: rows; further axes summed per row).
            var_list: the variables.

        Returns:
            One gradient per variable; None for a variable the losses do not depend on.

        Raises:
            ValueError: ``row_losses`` is a scalar, or the batch is not a multiple of
                ``num_microbatches``.
        """
        var_list = list(var_list)
        row_losses = tf.convert_to_tensor(row_losses)
        _check_row_losses(row_losses)
        rows = row_losses.shape[0]
        num_microbatches = self.num_microbatches
        if num_microbatches is not None and rows is not None and rows % num_microbatches:
            raise ValueError(
                "The batch of %d rows does not divide into %d microbatches"
                % (rows, num_microbatches)
            )
        with tape:
            # Recorded, so that the tape differentiates the microbatch means directly.
            if row_losses.shape.rank > 1:
                row_losses = tf.reduce_sum(
                    tf.reshape(row_losses, [tf.shape(row_losses)[0], -1]), axis=1
                )
            if num_microbatches is None:
                microbatch_losses = row_losses
            else:
                tf.debugging.assert_equal(
                    tf.math.floormod(tf.shape(row_losses)[0], num_microbatches),
                    0,
                    message="The batch does not divide into the microbatches",
                )
                microbatch_losses = tf.reduce_mean(
                    tf.reshape(row_losses, [num_microbatches, -1]), axis=1
                )
        jacobians = tape.jacobian(microbatch_losses, var_list)
        connected = [j for j in jacobians if j is not None]
        if not connected:
            return [None] * len(var_list)
        dtype = connected[0].dtype
        count = tf.shape(microbatch_losses)[0]
        squared_norms = tf.add_n(
            [
                tf.reduce_sum(tf.reshape(tf.square(tf.cast(j, dtype)), [count, -1]), axis=1)
                for j in connected
            ]
        )
        clip = tf.constant(self.l2_norm_clip, dtype)
        # clip / max(norm, clip): 1 for gradients inside the bound.
        factors = clip / tf.maximum(tf.sqrt(squared_norms), clip)
        stddev = self.noise_multiplier * self.l2_norm_clip
        grads: List[Optional[tf.Tensor]] = []
        for jacobian in jacobians:
            if jacobian is None:
                grads.append(None)
                continue
            clipped_sum = tf.tensordot(tf.cast(factors, jacobian.dtype), jacobian, axes=1)
            noise = keras.random.normal(
                tuple(clipped_sum.shape),
                stddev=stddev,
                dtype=jacobian.dtype,
                seed=self._noise_seed,
            )
            grads.append((clipped_sum + noise) / tf.cast(count, jacobian.dtype))
        return grads

    def row_gradients(
        self, tape: tf.GradientTape, row_losses: tf.Tensor, var_list: Sequence[Any]
    ) -> List[Optional[tf.Tensor]]:
        """The private gradients (:meth:`private_gradients`)."""
        return self.private_gradients(tape, row_losses, var_list)

    def minimize(
        self,
        loss: Any,
        var_list: Sequence[Any],
        tape: Optional[tf.GradientTape] = None,
    ) -> None:
        """One private update, ``loss`` being the row losses (see :meth:`minimize_rows`)."""
        var_list = list(var_list)
        if tape is None:
            loss, tape = _record(loss)
        self.minimize_rows(loss, var_list, tape)

    def get_config(self) -> Dict[str, Any]:
        config = super().get_config()
        config.update(
            {
                "l2_norm_clip": self.l2_norm_clip,
                "noise_multiplier": self.noise_multiplier,
                "num_microbatches": self.num_microbatches,
            }
        )
        return config


def _build_class(
    mixin: type, base: Type[keras.optimizers.Optimizer], defaults: Dict[str, Any], name: str
) -> type:
    cls = type(name, (mixin, base), {"__module__": __name__, "_VARIANT_DEFAULTS": dict(defaults)})
    cls.__qualname__ = name
    cls.__doc__ = "%s of Keras's %s with the training-step forms of %s." % (
        "Private variant" if mixin is PrivateOptimizer else "Variant",
        base.__name__,
        mixin.__name__,
    )
    return keras.saving.register_keras_serializable(package="vantelo")(cls)


_PLAIN_CLASSES: Dict[str, type] = {}
_PRIVATE_CLASSES: Dict[str, type] = {}
for _name, (_base, _defaults, _class_name) in _BASES.items():
    _PLAIN_CLASSES[_name] = _build_class(PlainOptimizer, _base, _defaults, _class_name)
    _PRIVATE_CLASSES[_name] = _build_class(
        PrivateOptimizer, _base, _defaults, "Private" + _class_name
    )
    globals()[_class_name] = _PLAIN_CLASSES[_name]
    globals()["Private" + _class_name] = _PRIVATE_CLASSES[_name]
del _name, _base, _defaults, _class_name


def _lookup(classes: Dict[str, type], name: Any) -> type:
    check_arg("name", name, str)
    try:
        return classes[name.lower()]
    except KeyError:
        raise ValueError(
            "Unknown optimizer '%s' (expected one of %s)" % (name, ", ".join(OPTIMIZER_NAMES))
        ) from None


class Optimizers:
    """The optimizer classes by name (:data:`OPTIMIZER_NAMES`, letter case ignored)."""

    @classmethod
    def optimizer(cls, name: str) -> type:
        """The plain optimizer class of ``name``.

        Raises:
            TypeError: ``name`` is not a str.
            ValueError: the name is unknown.
        """
        return _lookup(_PLAIN_CLASSES, name)

    @classmethod
    def optimizer_privacy(cls, name: str) -> type:
        """The differentially private optimizer class of ``name``.

        Raises:
            TypeError: ``name`` is not a str.
            ValueError: the name is unknown.
        """
        return _lookup(_PRIVATE_CLASSES, name)
