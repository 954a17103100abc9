"""The variational engine of the tabular synthesizer.

:class:`TessaroEngine` is a variational autoencoder over a table's engine values (a
:class:`~vantelo.common.values.DataFrameValue`):

- the values' unified inputs, side by side, are projected to the encoder's width and run
  through the encoder network; a Gaussian block maps its output to the mean and standard
  deviation of the latent code;
- the decoder network maps a latent code to its width, and a linear output layer to the
  values' decoder slices, from which each value decodes its engine column;
- the loss of a row is the sum of the values' reconstruction losses, ``beta`` × the
  Kullback-Leibler divergence of the latent posterior from the standard normal prior, and
  ``weight_decay`` × the squared norm of the regularised weights.

Inputs are *feed dictionaries*: engine column name -> tensor of [rows, 1] (or [rows]), the
form of the synthesizer's feed and of its training batches; the engine squeezes the trailing
axis and casts each column to its value's dtype. Generation (:meth:`TessaroEngine.synthesize`)
decodes latent codes drawn from the prior and applies association rules through the values'
container. Training (``fit``) runs :meth:`TessaroEngine.train_step`, which hands the per-row
losses to the optimizer's ``minimize_rows`` (see :mod:`vantelo.common.optimizers`): a private
optimizer clips and noises each microbatch's gradient.

Under a private optimizer the networks run on their stored batch-normalisation moments and the
categorical values' frequency weights are reset to 1, so that no row's gradient depends on
other rows (statistics of the batch or of the table would escape the per-row clipping).
"""

import logging
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import keras
import numpy as np
import tensorflow as tf

import vantelo.common.transformations.networks  # noqa: F401  (registers the network classes)
from vantelo.common.transformations.dense import DenseTransformation
from vantelo.common.transformations.gaussian import GaussianTransformation
from vantelo.common.transformations.transformation import Transformation
from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.data_frame_value import DataFrameValue, loss_name
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["TessaroEngine", "FullModel"]

logger = logging.getLogger(__name__)

# Offset of a class the training column never held: its share is then below 1e-13.
_UNSEEN_CLASS_OFFSET = 30.0
# The most (rows x allowed combinations) entries the calibration of a rule's joint draw holds.
_MAX_CALIBRATION_CELLS = 4_000_000

# Keys of the loss dictionaries and training logs besides the values' "<name>-loss".
TOTAL_LOSS = "total_loss"
RECONSTRUCTION_LOSS = "reconstruction_loss"
KL_LOSS = "kl_loss"
REGULARIZATION_LOSS = "regularization_loss"


def _real(name: str, value: Any) -> float:
    if type(value) not in (int, float):
        raise arg_type_error(name, float, value)
    return float(value)


def _check_network(name: str, network: Any) -> Transformation:
    if not isinstance(network, Transformation):
        raise arg_type_error(name, Transformation, network)
    for size in ("input_size", "output_size"):
        if type(getattr(network, size, None)) is not int:
            raise ValueError("The %s network has no integer %s" % (name, size))
    return network


class FullModel:
    """The engine's whole model, encoder to losses, as the synthesizer's ``ml_full``."""

    def __init__(self, engine: "TessaroEngine") -> None:
        self._engine = engine

    def compute_loss(self, xs: Mapping[str, Any], training: bool = False) -> Dict[str, tf.Tensor]:
        """The losses of the feed dictionary ``xs``, each the mean over its rows: every
        value's "<name>-loss", "reconstruction_loss", "kl_loss", "regularization_loss" and
        "total_loss" (scalar tensors). The latent code is drawn from the posterior, as in
        training; ``training`` runs the networks in training mode. An engine without values
        has no losses (an empty dictionary)."""
        if not self._engine.df_value.flat_values():
            return {}
        losses, _ = self._engine._row_losses(self._engine._prepare_inputs(xs), training=training)
        return {name: tf.reduce_mean(loss) for name, loss in losses.items()}

    def __call__(self, xs: Mapping[str, Any], **kwargs: Any) -> Dict[str, tf.Tensor]:
        return self._engine(xs, **kwargs)


class TessaroEngine(keras.Model):
    """The variational engine of a table's engine values (see the module description).

    Args:
        name: the model's name.
        df_value: the engine values of the table's columns.
        encoder: the encoder network: a layer block with ``input_size`` (the width the
            values' inputs are projected to) and ``output_size``.
        decoder: the decoder network; its ``input_size`` is the width of the latent space.
        beta: weight of the Kullback-Leibler term.
        weight_decay: factor of the L2 penalty on the regularised weights.

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: a network without integer sizes, or a negative ``beta`` or
            ``weight_decay``.
    """

    def __init__(
        self,
        *,
        name: str = "vae",
        df_value: DataFrameValue,
        encoder: Transformation,
        decoder: Transformation,
        beta: float = 1.0,
        weight_decay: float = 0.0,
    ):
        check_arg("name", name, str)
        if not isinstance(df_value, DataFrameValue):
            raise arg_type_error("df_value", DataFrameValue, df_value)
        _check_network("encoder", encoder)
        _check_network("decoder", decoder)
        beta = _real("beta", beta)
        weight_decay = _real("weight_decay", weight_decay)
        if beta < 0 or weight_decay < 0:
            raise ValueError("beta and weight_decay must not be negative")
        super().__init__(name=name)
        self.df_value = df_value
        self.encoder = encoder
        self.decoder = decoder
        self.beta = beta
        self.weight_decay = weight_decay
        self.latent_size = decoder.input_size
        with keras.name_scope(name):
            self.input_layer = DenseTransformation(
                name="input_layer",
                input_size=df_value.learned_input_size(),
                output_size=encoder.input_size,
                bias=True,
                batch_norm=False,
                activation="none",
            )
            self.latent = GaussianTransformation(
                input_size=encoder.output_size, output_size=self.latent_size, name="latent"
            )
            self.output_layer = DenseTransformation(
                name="output_layer",
                input_size=decoder.output_size,
                output_size=df_value.learned_output_size(),
                bias=True,
                batch_norm=False,
                activation="none",
            )
        self.total_loss_tracker = keras.metrics.Mean(name=TOTAL_LOSS)
        self.reconstruction_loss_tracker = keras.metrics.Mean(name=RECONSTRUCTION_LOSS)
        self.kl_loss_tracker = keras.metrics.Mean(name=KL_LOSS)
        self.regularization_loss_tracker = keras.metrics.Mean(name=REGULARIZATION_LOSS)
        # Plain lists, kept past Keras's attribute tracking (which would wrap them): the
        # privacy callback updates the history in place, and it is stored with the engine.
        object.__setattr__(self, "_privacy_history", [])
        self._warned_private = False
        self.built = True

    # --- plain attributes ------------------------------------------------------------------

    @property
    def privacy_history(self) -> List[Dict[str, Any]]:
        """The engine's record of its private training steps, one segment per (sampling
        probability, noise multiplier): the list to hand to ``DifferentialPrivacyCallback`` as
        ``history``, so that the budget spent accumulates over every ``fit``. Stored with the
        engine."""
        return self._privacy_history  # type: ignore[no-any-return]

    @property
    def private_steps(self) -> int:
        """Private training steps recorded in :attr:`privacy_history`."""
        return sum(int(segment["steps"]) for segment in self._privacy_history)

    @property
    def ml_full(self) -> FullModel:
        """The whole model, for its ``compute_loss`` of a feed dictionary."""
        return FullModel(self)

    @property
    def metrics(self) -> List[keras.metrics.Metric]:
        """The loss trackers: "total_loss", "reconstruction_loss", "kl_loss",
        "regularization_loss", then each value's "<name>-loss" in flat order."""
        trackers = [
            self.total_loss_tracker,
            self.reconstruction_loss_tracker,
            self.kl_loss_tracker,
            self.regularization_loss_tracker,
        ]
        for value in self.df_value.flat_values():
            metric = getattr(value, "loss_metric", None)
            if isinstance(metric, keras.metrics.Metric):
                trackers.append(metric)
        return trackers

    @property
    def _is_private(self) -> bool:
        return bool(getattr(getattr(self, "optimizer", None), "is_private", False))

    # --- the networks ----------------------------------------------------------------------

    def _prepare_inputs(
        self, xs: Mapping[str, Any], fill_missing: bool = False
    ) -> Dict[str, tf.Tensor]:
        """The engine columns of a feed dictionary or batch, each squeezed to the shape its
        value takes ([rows]) and cast to its value's dtype.

        Args:
            xs: the feed dictionary or batch.
            fill_missing: put 0 (the centre of the transformed numbers) in place of missing
                continuous inputs, which the values would otherwise fill with fresh noise.

        Raises:
            KeyError: a value's column is missing.
        """
        if not isinstance(xs, Mapping):
            raise arg_type_error("xs", dict, xs)
        prepared: Dict[str, tf.Tensor] = {}
        for value in self.df_value.flat_values():
            try:
                column = xs[value.name]
            except KeyError:
                raise KeyError(
                    "The engine column '%s' is missing from the inputs" % value.name
                ) from None
            tensor = tf.convert_to_tensor(column)
            if tensor.shape.rank is not None and tensor.shape.rank >= 2 and tensor.shape[-1] == 1:
                tensor = tf.squeeze(tensor, axis=-1)
            if tensor.dtype != value.dtype:
                tensor = tf.cast(tensor, value.dtype)
            if fill_missing and tensor.dtype.is_floating:
                tensor = tf.where(tf.math.is_nan(tensor), tf.zeros_like(tensor), tensor)
            prepared[value.name] = tensor
        return prepared

    @staticmethod
    def _dense_rows(block: DenseTransformation, x: tf.Tensor) -> tf.Tensor:
        """A dense block (which works on [batch, time, features]) applied to [rows, features]."""
        return block(x[:, None, :])[:, 0, :]

    def _encode_latent(
        self, xs: Dict[str, tf.Tensor], training: bool = False
    ) -> Tuple[tf.Tensor, tf.Tensor]:
        x = self.df_value.unify_inputs(xs)
        h = self._dense_rows(self.input_layer, x)
        h = self.encoder(h, training=training)
        mean, stddev = self.latent(h)
        return mean, stddev

    def _decode_latent(self, z: tf.Tensor, training: bool = False) -> tf.Tensor:
        h = self.decoder(z, training=training)
        return self._dense_rows(self.output_layer, h)

    def _weight_penalty(self) -> tf.Tensor:
        variables = (
            self.df_value.regularization_losses
            + self.encoder.regularization_losses
            + self.decoder.regularization_losses
            + self.input_layer.regularization_losses
            + self.latent.regularization_losses
            + self.output_layer.regularization_losses
        )
        if self.weight_decay == 0.0 or not variables:
            return tf.constant(0.0, dtype=tf.float32)
        squares = tf.add_n([tf.reduce_sum(tf.square(tf.cast(v, tf.float32))) for v in variables])
        return self.weight_decay * squares

    def _observation_noise(self, outputs: Dict[str, tf.Tensor]) -> Dict[str, tf.Tensor]:
        """``outputs`` with the noise of the continuous values' likelihood added.

        A continuous value's loss ``weight`` × (y − x)² is, against the Kullback-Leibler term
        of weight ``beta``, the likelihood of a Gaussian of variance ``beta`` / (2 ``weight``)
        around the decoded value; drawing from the model draws that noise too. (Without it the
        generated columns lose that share of their variance, and their correlations come out
        too strong.)"""
        noisy = dict(outputs)
        for value in self.df_value.flat_values():
            weight = getattr(value, "weight", None)
            if not isinstance(value, ContinuousValue) or value.name not in noisy:
                continue
            if type(weight) not in (int, float) or weight <= 0 or self.beta == 0.0:
                continue
            column = noisy[value.name]
            stddev = (self.beta / (2.0 * float(weight))) ** 0.5
            noisy[value.name] = column + tf.random.normal(
                tf.shape(column), stddev=stddev, dtype=column.dtype
            )
        return noisy

    def _row_losses(
        self, xs: Dict[str, tf.Tensor], training: bool = False
    ) -> Tuple[Dict[str, tf.Tensor], tf.Tensor]:
        """Per-row losses of prepared inputs: the loss dictionary (each entry [rows]) and the
        row losses to minimise."""
        mean, stddev = self._encode_latent(xs, training=training)
        noise = tf.random.normal(tf.shape(mean), dtype=mean.dtype)
        z = mean + stddev * noise
        y = self._decode_latent(z, training=training)
        value_losses = self.df_value.loss(y, xs)
        rows = tf.shape(mean)[0]
        reconstruction = tf.zeros((rows,), dtype=tf.float32)
        for loss in value_losses.values():
            reconstruction = reconstruction + tf.reshape(tf.cast(loss, tf.float32), (rows,))
        variance = tf.square(stddev)
        kl = 0.5 * tf.reduce_sum(
            tf.square(mean) + variance - tf.math.log(tf.maximum(variance, 1e-12)) - 1.0,
            axis=-1,
        )
        regularization = tf.fill((rows,), self._weight_penalty())
        total = reconstruction + self.beta * kl + regularization
        losses = dict(value_losses)
        losses[RECONSTRUCTION_LOSS] = reconstruction
        losses[KL_LOSS] = kl
        losses[REGULARIZATION_LOSS] = regularization
        losses[TOTAL_LOSS] = total
        return losses, total

    # --- Keras protocol ----------------------------------------------------------------------

    def build(self, input_shape: Any = None) -> None:
        """Nothing to build: every variable exists since construction."""
        self.built = True

    def call(
        self,
        inputs: Mapping[str, Any],
        deterministic: bool = False,
        training: Optional[bool] = None,
        association_rules: Optional[Sequence[Any]] = None,
        produce_nans: bool = True,
    ) -> Dict[str, tf.Tensor]:
        """Reconstruct the rows of a feed dictionary: the engine columns decoded from the
        latent mean (``deterministic``: missing inputs taken as 0, categories by their
        largest logit, no noise) or from a latent code drawn from the posterior (categories
        and the continuous values' likelihood noise drawn). Categorical values that learned
        missing values give them only with ``produce_nans``. Returns engine column name -> one
        value per row."""
        if not self.df_value.flat_values():
            return {}
        xs = self._prepare_inputs(inputs, fill_missing=deterministic)
        mean, stddev = self._encode_latent(xs, training=bool(training))
        z = mean if deterministic else mean + stddev * tf.random.normal(tf.shape(mean))
        y = self._decode_latent(z, training=bool(training))
        outputs = self.df_value.output_tensors(
            y,
            association_rules=association_rules,
            sample=not deterministic,
            produce_nans=produce_nans,
        )
        return outputs if deterministic else self._observation_noise(outputs)

    def train_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """One optimisation step on a batch (engine column name -> [batch, 1]); returns the
        loss trackers' running means (see :attr:`metrics`)."""
        if isinstance(data, tuple):
            data = data[0]
        xs = self._prepare_inputs(data)
        private = self._is_private
        with tf.GradientTape() as tape:
            # A private step keeps every row's gradient its own: no batch moments.
            losses, row_losses = self._row_losses(xs, training=not private)
        variables = self.trainable_variables
        minimize_rows = getattr(self.optimizer, "minimize_rows", None)
        if minimize_rows is not None:
            minimize_rows(row_losses, variables, tape=tape)
        else:
            grads = tape.gradient(tf.reduce_mean(row_losses), variables)
            self.optimizer.apply_gradients(
                [(g, v) for g, v in zip(grads, variables, strict=True) if g is not None]
            )
        self.total_loss_tracker.update_state(losses[TOTAL_LOSS])
        self.reconstruction_loss_tracker.update_state(losses[RECONSTRUCTION_LOSS])
        self.kl_loss_tracker.update_state(losses[KL_LOSS])
        self.regularization_loss_tracker.update_state(losses[REGULARIZATION_LOSS])
        for value in self.df_value.flat_values():
            metric = getattr(value, "loss_metric", None)
            if isinstance(metric, keras.metrics.Metric):
                metric.update_state(losses[loss_name(value)])
        return {metric.name: metric.result() for metric in self.metrics}

    def test_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """The losses of a batch without an update (for ``evaluate``)."""
        if isinstance(data, tuple):
            data = data[0]
        losses, _ = self._row_losses(self._prepare_inputs(data), training=False)
        self.total_loss_tracker.update_state(losses[TOTAL_LOSS])
        self.reconstruction_loss_tracker.update_state(losses[RECONSTRUCTION_LOSS])
        self.kl_loss_tracker.update_state(losses[KL_LOSS])
        self.regularization_loss_tracker.update_state(losses[REGULARIZATION_LOSS])
        for value in self.df_value.flat_values():
            metric = getattr(value, "loss_metric", None)
            if isinstance(metric, keras.metrics.Metric):
                metric.update_state(losses[loss_name(value)])
        return {metric.name: metric.result() for metric in self.metrics}

    def fit(self, *args: Any, **kwargs: Any) -> Any:
        """Keras's ``fit`` (``shuffle`` off unless given). Under a private optimizer the categorical values' frequency
        weights (statistics of the whole table) are reset to 1 first."""
        if self._is_private:
            self._neutralise_frequencies()
        # The data is an endless dataset that shuffles itself.
        kwargs.setdefault("shuffle", False)
        optimizer = getattr(self, "optimizer", None)
        if isinstance(optimizer, keras.optimizers.Optimizer) and not optimizer.built:
            # Slot variables made inside the first traced step would make TensorFlow trace
            # the whole training step a second time.
            optimizer.build(self.trainable_variables)
        return super().fit(*args, **kwargs)

    def _neutralise_frequencies(self) -> None:
        reset = []
        for value in self.df_value.flat_values():
            if isinstance(value, CategoricalValue):
                frequencies = value.frequencies
                if not bool(tf.reduce_all(tf.equal(frequencies, 1.0))):
                    frequencies.assign(tf.ones_like(frequencies))
                    reset.append(value.name)
        if reset and not self._warned_private:
            self._warned_private = True
            logger.warning(
                "Differentially private training: the frequency weights of %s are not used "
                "(they are statistics of the whole table).",
                reset,
            )

    # --- generation and encoding -----------------------------------------------------------

    def synthesize(
        self,
        n: Any,
        association_rules: Optional[Sequence[Any]] = None,
        produce_nans: bool = True,
    ) -> Dict[str, tf.Tensor]:
        """``n`` new rows from latent codes drawn from the standard normal prior: engine
        column name -> one-dimensional tensor of ``n`` values (the same names on every call),
        the categories bound by ``association_rules`` drawn under their binding masks.

        Args:
            n: the number of rows (a scalar integer tensor or an int).
            association_rules: ``Association`` rules; columns that are not engine values are
                left out of each rule.
            produce_nans: whether categorical values that learned missing values may generate
                them.
        """
        if not self.df_value.flat_values():
            return {}
        n = tf.cast(tf.convert_to_tensor(n), tf.int64)
        if n.shape.rank != 0:
            raise ValueError("The number of rows must be a scalar, got shape %s" % n.shape)
        z = tf.random.normal(tf.stack([n, tf.constant(self.latent_size, tf.int64)]))
        y = self._decode_latent(z, training=False)
        outputs = self.df_value.output_tensors(
            y, association_rules=association_rules, produce_nans=produce_nans
        )
        return self._mapped(self._observation_noise(outputs))

    def _mapped(self, outputs: Dict[str, tf.Tensor]) -> Dict[str, tf.Tensor]:
        """``outputs`` with each continuous value's output map applied (see
        ``ContinuousValue.set_output_map``)."""
        mapped = dict(outputs)
        for value in self.df_value.flat_values():
            if isinstance(value, ContinuousValue) and value.name in mapped:
                if value.output_map is not None:
                    mapped[value.name] = value.map_outputs(mapped[value.name])
        return mapped

    def calibrate_continuous(
        self,
        learned: Mapping[str, np.ndarray],
        num_samples: int = 20000,
        points: int = 201,
        association_rules: Optional[Sequence[Any]] = None,
    ) -> List[str]:
        """Set the output maps of the continuous values so that the values generated from the
        prior have the learned marginals: ``learned`` holds each column's transformed training
        values (NaN where the value is missing or held by a spike). The generated values
        compared are those of rows whose missing-value and spike indicators (the group's
        "<name>_nan" and "<name>_spike") say a regular value; the map joins ``points``
        quantiles of each. Columns with fewer than 20 such values are left alone.

        Returns:
            The names of the values mapped.
        """
        check_arg("num_samples", num_samples, int)
        check_arg("points", points, int)
        values = [
            value
            for value in self.df_value.flat_values()
            if isinstance(value, ContinuousValue) and value.name in learned
        ]
        for value in values:
            value.set_output_map(None)
        if not values or num_samples <= 0 or points < 2:
            return []
        generated = {
            name: np.asarray(tensor)
            for name, tensor in self.synthesize(
                num_samples, association_rules=association_rules
            ).items()
        }
        levels = np.linspace(0.0, 1.0, points)
        mapped = []
        for value in values:
            target = np.asarray(learned[value.name], dtype=np.float64)
            target = target[np.isfinite(target)]
            source = generated[value.name].astype(np.float64)
            regular = np.isfinite(source)
            for suffix in ("_nan", "_spike"):
                indicator = generated.get(value.name + suffix)
                if indicator is not None:
                    regular &= indicator == 1
            source = source[regular]
            if len(target) < 20 or len(source) < 20:
                continue
            source_q = np.maximum.accumulate(np.quantile(source, levels))
            target_q = np.maximum.accumulate(np.quantile(target, levels))
            value.set_output_map([source_q.tolist(), target_q.tolist()])
            mapped.append(value.name)
        return mapped

    def calibrate_categories(
        self,
        num_samples: int = 20000,
        rounds: int = 30,
        batch_size: int = 8192,
        association_rules: Optional[Sequence[Any]] = None,
    ) -> List[str]:
        """Set the generation offsets of the categorical values so that the shares generated
        from the prior match the shares learned (each value's ``frequencies``).

        A variational engine decodes a latent code drawn from the standard normal prior; the
        codes of the training rows fill that space unevenly, so the class shares generated
        from the prior drift from the ones the decoder learned (by several points on common
        classes, and a multiple on rare ones). Each round generates from ``num_samples``
        prior codes, averages every value's class probabilities and moves each class's offset
        by log(learned share / generated share); a class never seen gets a large negative
        offset. Values that do not learn missing values are calibrated over their categories.
        The prior codes are drawn once, so the rounds converge. Training does not see the
        offsets. The values an association rule binds are drawn together, from their joint
        distribution restricted to the allowed combinations: their offsets are then fitted
        to that joint draw, value by value in turn.

        Returns:
            The names of the values calibrated (those with learned shares).
        """
        check_arg("num_samples", num_samples, int)
        check_arg("rounds", rounds, int)
        check_arg("batch_size", batch_size, int)
        values = [
            value
            for value in self.df_value.flat_values()
            if isinstance(value, CategoricalValue) and value.num_categories > 0
        ]
        targets = {}
        for value in values:
            shares = np.asarray(value.frequencies.numpy(), dtype=np.float64)
            if not value.learn_missing:
                shares[0] = 0.0
            total = shares.sum()
            # Without learned shares (all ones, or none) there is nothing to match.
            if total <= 0 or np.allclose(shares[1:], 1.0):
                continue
            targets[value.name] = shares / total
        if not targets or num_samples <= 0 or rounds <= 0:
            return []
        calibrated = [value for value in values if value.name in targets]
        for value in calibrated:
            value.set_logit_bias(None)
        z = tf.random.normal((num_samples, self.latent_size))
        logits: Dict[str, List[np.ndarray]] = {value.name: [] for value in calibrated}
        for start in range(0, num_samples, batch_size):
            y = self._decode_latent(z[start : start + batch_size], training=False)
            slices = self.df_value.split_outputs(y)
            for value in calibrated:
                logits[value.name].append(np.asarray(slices[value.name], dtype=np.float64))
        for value in calibrated:
            temperature = float(value.temperature)
            raw = np.concatenate(logits[value.name], axis=0) / temperature
            # Softmax with offsets, in linear form: p ~ exp(raw) * exp(bias / temperature).
            exp_raw = np.exp(raw - raw.max(axis=1, keepdims=True))
            target = targets[value.name]
            seen = target > 0
            bias = np.where(seen, 0.0, -_UNSEEN_CLASS_OFFSET)
            for _ in range(rounds):
                weights = np.exp(bias / temperature)
                norms = np.maximum(exp_raw @ weights, 1e-300)
                generated = weights * (exp_raw.T @ (1.0 / norms)) / len(exp_raw)
                step = np.log(np.maximum(target, 1e-12)) - np.log(np.maximum(generated, 1e-12))
                bias = np.clip(
                    np.where(seen, bias + step * temperature, bias),
                    -_UNSEEN_CLASS_OFFSET,
                    _UNSEEN_CLASS_OFFSET,
                )
            value.set_logit_bias([float(b) for b in bias])
        for rule in association_rules or []:
            self._calibrate_rule(rule, logits, targets, rounds)
        return [value.name for value in calibrated]

    def _calibrate_rule(
        self,
        rule: Any,
        logits: Dict[str, List[np.ndarray]],
        targets: Dict[str, np.ndarray],
        rounds: int,
    ) -> None:
        """Fit the offsets of the values ``rule`` binds to the shares of their joint draw."""
        cells = self.df_value.rule_cells(rule)
        if cells is None:
            return
        axis_values, cell_codes = cells
        if not all(value.name in targets and value.name in logits for value in axis_values):
            return
        exp_raw = {}
        for value in axis_values:
            raw = np.concatenate(logits[value.name], axis=0)[:, 1:] / float(value.temperature)
            exp_raw[value.name] = np.exp(raw - raw.max(axis=1, keepdims=True))
        rows = len(next(iter(exp_raw.values())))
        if rows * len(cell_codes) > _MAX_CALIBRATION_CELLS:
            rows = max(1, _MAX_CALIBRATION_CELLS // len(cell_codes))
        biases = {
            value.name: np.asarray(value.logit_bias, dtype=np.float64) for value in axis_values
        }

        def joint() -> np.ndarray:
            """Each row's probability of each allowed combination."""
            total = np.ones((rows, len(cell_codes)))
            for j, value in enumerate(axis_values):
                weights = np.exp(biases[value.name][1:] / float(value.temperature))
                scaled = exp_raw[value.name][:rows] * weights
                scaled /= np.maximum(scaled.sum(axis=1, keepdims=True), 1e-300)
                total *= scaled[:, cell_codes[:, j] - 1]
            return total / np.maximum(total.sum(axis=1, keepdims=True), 1e-300)

        for _ in range(rounds):
            for j, value in enumerate(axis_values):
                cell_shares = joint().mean(axis=0)
                generated = np.bincount(
                    cell_codes[:, j], weights=cell_shares, minlength=value.num_categories + 1
                )
                target = targets[value.name].copy()
                target[0] = 0.0
                target = target / max(target.sum(), 1e-12)
                seen = (target > 0) & (generated > 0)
                step = np.zeros_like(target)
                step[seen] = np.log(target[seen]) - np.log(generated[seen])
                biases[value.name] = np.clip(
                    biases[value.name] + step * float(value.temperature),
                    -_UNSEEN_CLASS_OFFSET,
                    _UNSEEN_CLASS_OFFSET,
                )
        for value in axis_values:
            value.set_logit_bias([float(b) for b in biases[value.name]])

    def encode(self, xs: Mapping[str, Any]) -> Tuple[tf.Tensor, tf.Tensor]:
        """The latent means and standard deviations of the rows of the feed dictionary
        ``xs``, each [rows, latent size]; missing continuous inputs are taken as 0, so the
        result depends on the rows only. An engine without values gives [0, latent size]."""
        if not self.df_value.flat_values():
            empty = tf.zeros((0, self.latent_size), dtype=tf.float32)
            return empty, empty
        return self._encode_latent(self._prepare_inputs(xs, fill_missing=True), training=False)

    # --- dictionary form -------------------------------------------------------------------

    def get_config(self) -> Dict[str, Any]:
        return {"name": self.name, "beta": self.beta, "weight_decay": self.weight_decay}

    def to_dict(self) -> Dict[str, Any]:
        """The engine as plain data (builtin containers, scalars and numpy arrays): its
        settings, the values' container, the networks and the engine's own layers with their
        weights, the privacy history and the spent ε (when set)."""
        epsilon = getattr(self, "epsilon", None)
        return {
            "class_name": type(self).__name__,
            "config": self.get_config(),
            "df_value": self.df_value.to_dict(),
            "encoder": self.encoder.to_dict(),
            "decoder": self.decoder.to_dict(),
            "input_layer": self.input_layer.get_weights(),
            "latent": self.latent.get_weights(),
            "output_layer": self.output_layer.get_weights(),
            "privacy_history": [dict(segment) for segment in self._privacy_history],
            "epsilon": float(epsilon) if type(epsilon) in (int, float) else None,
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "TessaroEngine":
        """Rebuild an engine from :meth:`to_dict`'s dictionary, weights restored: it can
        generate, encode, reconstruct, be compiled and trained on at once.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            ValueError: the dictionary is of another class, or weights do not fit.
            KeyError: an entry is missing.
        """
        check_arg("d", d, dict)
        if d["class_name"] != cls.__name__:
            raise ValueError(
                f"Dictionary for class {d['class_name']} was given when trying to create "
                f"{cls.__name__}."
            )
        config = dict(d["config"])
        engine = cls(
            name=config.get("name", "vae"),
            df_value=DataFrameValue.from_dict(d["df_value"]),
            encoder=Transformation.build_from_registry(d["encoder"]),
            decoder=Transformation.build_from_registry(d["decoder"]),
            beta=config.get("beta", 1.0),
            weight_decay=config.get("weight_decay", 0.0),
        )
        engine.input_layer.set_weights(d["input_layer"])
        engine.latent.set_weights(d["latent"])
        engine.output_layer.set_weights(d["output_layer"])
        history = d.get("privacy_history") or []
        check_arg("privacy_history", history, list)
        engine._privacy_history.extend(dict(segment) for segment in history)
        epsilon = d.get("epsilon")
        if epsilon is not None:
            engine.epsilon = float(epsilon)
        return engine
