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

Inputs are *packed rows* (:class:`~vantelo.common.values.packed.PackedRows`: one float matrix
of the continuous engine columns, one integer matrix of the class indices, in the layout of
the values' container), the form of the synthesizer's training batches, or *feed
dictionaries*: engine column name -> tensor of [rows, 1] (or [rows]), which the engine packs.
The values are computed kind by kind (:meth:`DataFrameValue.value_groups`): a few operations
per kind of column, not per column, so the training graph stays small for wide tables.
Generation (:meth:`TessaroEngine.synthesize`) decodes latent codes drawn from the prior and
applies association rules through the values' container. Training (``fit``) runs
:meth:`TessaroEngine.train_step`, which hands the per-row losses to the optimizer's
``minimize_rows`` (see :mod:`vantelo.common.optimizers`): a private optimizer clips and noises
each microbatch's gradient.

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
from vantelo.common.generative import engine_calibration
from vantelo.common.generative.loss_tracking import ValueLossTracker
from vantelo.common.generative.vorlind_reading import check_value_configs, stored_weight_values
from vantelo.common.transformations.dense import DenseTransformation
from vantelo.common.transformations.gaussian import GaussianTransformation
from vantelo.common.transformations.transformation import Transformation
from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.data_frame_value import DataFrameValue, loss_name
from vantelo.common.values.packed import PackedRows
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["TessaroEngine", "FullModel"]

logger = logging.getLogger(__name__)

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

    def compute_loss(self, xs: Any, training: bool = False) -> Dict[str, tf.Tensor]:
        """The losses of the feed dictionary (or packed rows) ``xs``, each the mean over its
        rows: every value's "<name>-loss", "reconstruction_loss", "kl_loss",
        "regularization_loss" and "total_loss" (scalar tensors). The latent code is drawn from
        the posterior, as in training; ``training`` runs the networks in training mode. An
        engine without values has no losses (an empty dictionary)."""
        engine = self._engine
        if not engine.df_value.flat_values():
            return {}
        value_losses, totals = engine._row_losses(engine._prepare_inputs(xs), training=training)
        means = tf.unstack(tf.reduce_mean(value_losses, axis=0))
        losses = {
            loss_name(value): mean
            for value, mean in zip(engine.df_value.flat_values(), means, strict=True)
        }
        losses.update({name: tf.reduce_mean(loss) for name, loss in totals.items()})
        return losses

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
        # The values computed by kind (binds the categorical embeddings into one table).
        object.__setattr__(self, "_groups", df_value.value_groups())
        object.__setattr__(self, "_layout", self._groups.layout)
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
        self.value_loss_tracker = ValueLossTracker(
            [loss_name(value) for value in df_value.flat_values()]
        )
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
        "regularization_loss", then the tracker of the values' losses, whose result holds
        each value's "<name>-loss" in flat order."""
        return [
            self.total_loss_tracker,
            self.reconstruction_loss_tracker,
            self.kl_loss_tracker,
            self.regularization_loss_tracker,
            self.value_loss_tracker,
        ]

    def _logs(self) -> Dict[str, tf.Tensor]:
        logs: Dict[str, tf.Tensor] = {}
        for metric in self.metrics:
            result = metric.result()
            if isinstance(result, dict):
                logs.update(result)
            else:
                logs[metric.name] = result
        return logs

    @property
    def _is_private(self) -> bool:
        return bool(getattr(getattr(self, "optimizer", None), "is_private", False))

    # --- the networks ----------------------------------------------------------------------

    def _prepare_inputs(self, xs: Any, fill_missing: bool = False) -> PackedRows:
        """The engine columns of a feed dictionary, a batch or packed rows as packed tensors
        (32-bit floats and 64-bit class indices, in the layout of the values' container).

        Args:
            xs: the feed dictionary (engine column name -> [rows, 1] or [rows]; other entries
                are ignored), or packed rows.
            fill_missing: put 0 (the centre of the transformed numbers) in place of missing
                continuous inputs, which the values would otherwise fill with fresh noise.

        Raises:
            TypeError: ``xs`` is neither a mapping nor packed rows.
            KeyError: a value's column is missing.
        """
        if isinstance(xs, PackedRows):
            rows = self._layout.as_tensors(xs)
        elif isinstance(xs, Mapping):
            rows = self._layout.pack_feed(xs)
        else:
            raise arg_type_error("xs", dict, xs)
        if fill_missing:
            continuous = rows.continuous
            continuous = tf.where(tf.math.is_nan(continuous), tf.zeros_like(continuous), continuous)
            rows = PackedRows(continuous, rows.categorical)
        return rows

    @staticmethod
    def _dense_rows(block: DenseTransformation, x: tf.Tensor) -> tf.Tensor:
        """A dense block (which works on [batch, time, features]) applied to [rows, features]."""
        return block(x[:, None, :])[:, 0, :]

    def _encode_latent(
        self, rows: PackedRows, training: bool = False
    ) -> Tuple[tf.Tensor, tf.Tensor]:
        x = self._groups.unify(rows)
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

    def _noise_stddev(self, value: Any) -> float:
        """The standard deviation of a continuous value's likelihood noise (0 for none).

        A continuous value's loss ``weight`` × (y − x)² is, against the Kullback-Leibler term
        of weight ``beta``, the likelihood of a Gaussian of variance ``beta`` / (2 ``weight``)
        around the decoded value; drawing from the model draws that noise too. (Without it the
        generated columns lose that share of their variance, and their correlations come out
        too strong.)"""
        weight = getattr(value, "weight", None)
        if not isinstance(value, ContinuousValue) or self.beta == 0.0:
            return 0.0
        if type(weight) not in (int, float) or weight <= 0:
            return 0.0
        return float((self.beta / (2.0 * float(weight))) ** 0.5)

    def _decode(
        self,
        y: tf.Tensor,
        association_rules: Optional[Sequence[Any]],
        sample: bool,
        produce_nans: bool,
        noise: bool,
    ) -> Dict[str, tf.Tensor]:
        """The engine columns decoded from ``y``, the rules applied; with ``noise``, the
        continuous values' likelihood noise added (see :meth:`_noise_stddev`)."""
        groups = self._groups
        stddev = None
        if noise:
            stddev = np.asarray([self._noise_stddev(v) for v in groups.continuous_values])
        outputs = groups.decode(
            y, sample=sample, produce_nans=produce_nans, continuous_noise=stddev
        )
        outputs = self.df_value.bind_outputs(
            y,
            outputs,
            association_rules=association_rules,
            sample=sample,
            produce_nans=produce_nans,
        )
        if noise:
            grouped = set(groups.grouped_names)
            for value in self.df_value.flat_values():
                deviation = self._noise_stddev(value)
                if value.name in grouped or deviation == 0.0 or value.name not in outputs:
                    continue
                column = outputs[value.name]
                outputs[value.name] = column + tf.random.normal(
                    tf.shape(column), stddev=deviation, dtype=column.dtype
                )
        return outputs

    def _row_losses(
        self, rows: PackedRows, training: bool = False
    ) -> Tuple[tf.Tensor, Dict[str, tf.Tensor]]:
        """Per-row losses of packed inputs: each value's, [rows, values] in flat order, and
        the totals (each [rows]): "reconstruction_loss", "kl_loss", "regularization_loss" and
        "total_loss", the row losses to minimise."""
        mean, stddev = self._encode_latent(rows, training=training)
        noise = tf.random.normal(tf.shape(mean), dtype=mean.dtype)
        z = mean + stddev * noise
        y = self._decode_latent(z, training=training)
        value_losses = self._groups.row_losses(y, rows)
        reconstruction = tf.reduce_sum(value_losses, axis=1)
        variance = tf.square(stddev)
        kl = 0.5 * tf.reduce_sum(
            tf.square(mean) + variance - tf.math.log(tf.maximum(variance, 1e-12)) - 1.0,
            axis=-1,
        )
        regularization = tf.fill(tf.shape(reconstruction), self._weight_penalty())
        total = reconstruction + self.beta * kl + regularization
        totals = {
            RECONSTRUCTION_LOSS: reconstruction,
            KL_LOSS: kl,
            REGULARIZATION_LOSS: regularization,
            TOTAL_LOSS: total,
        }
        return value_losses, totals

    def _track(self, value_losses: tf.Tensor, totals: Dict[str, tf.Tensor]) -> None:
        self.total_loss_tracker.update_state(totals[TOTAL_LOSS])
        self.reconstruction_loss_tracker.update_state(totals[RECONSTRUCTION_LOSS])
        self.kl_loss_tracker.update_state(totals[KL_LOSS])
        self.regularization_loss_tracker.update_state(totals[REGULARIZATION_LOSS])
        self.value_loss_tracker.update_state(value_losses)

    # --- Keras protocol ----------------------------------------------------------------------

    def build(self, input_shape: Any = None) -> None:
        """Nothing to build: every variable exists since construction."""
        self.built = True

    def call(
        self,
        inputs: Any,
        deterministic: bool = False,
        training: Optional[bool] = None,
        association_rules: Optional[Sequence[Any]] = None,
        produce_nans: bool = True,
    ) -> Dict[str, tf.Tensor]:
        """Reconstruct the rows of a feed dictionary (or packed rows): the engine columns
        decoded from the latent mean (``deterministic``: missing inputs taken as 0, categories
        by their largest logit, no noise) or from a latent code drawn from the posterior
        (categories and the continuous values' likelihood noise drawn). Categorical values
        that learned missing values give them only with ``produce_nans``. Returns engine
        column name -> one value per row."""
        if not self.df_value.flat_values():
            return {}
        rows = self._prepare_inputs(inputs, fill_missing=deterministic)
        mean, stddev = self._encode_latent(rows, training=bool(training))
        z = mean if deterministic else mean + stddev * tf.random.normal(tf.shape(mean))
        y = self._decode_latent(z, training=bool(training))
        return self._decode(
            y,
            association_rules,
            sample=not deterministic,
            produce_nans=produce_nans,
            noise=not deterministic,
        )

    @staticmethod
    def _batch_of(data: Any) -> Any:
        # Keras hands (x, y, weights) tuples on; packed rows are a tuple of their own.
        if isinstance(data, tuple) and not isinstance(data, PackedRows):
            return data[0]
        return data

    def train_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """One optimisation step on a batch (packed rows, or engine column name -> [batch,
        1]); returns the loss trackers' running means (see :attr:`metrics`)."""
        rows = self._prepare_inputs(self._batch_of(data))
        private = self._is_private
        with tf.GradientTape() as tape:
            # A private step keeps every row's gradient its own: no batch moments.
            value_losses, totals = self._row_losses(rows, training=not private)
        variables = self.trainable_variables
        minimize_rows = getattr(self.optimizer, "minimize_rows", None)
        if minimize_rows is not None:
            minimize_rows(totals[TOTAL_LOSS], variables, tape=tape)
        else:
            grads = tape.gradient(tf.reduce_mean(totals[TOTAL_LOSS]), variables)
            self.optimizer.apply_gradients(
                [(g, v) for g, v in zip(grads, variables, strict=True) if g is not None]
            )
        self._track(value_losses, totals)
        return self._logs()

    def test_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """The losses of a batch without an update (for ``evaluate``)."""
        rows = self._prepare_inputs(self._batch_of(data))
        value_losses, totals = self._row_losses(rows, training=False)
        self._track(value_losses, totals)
        return self._logs()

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
        outputs = self._decode(
            y, association_rules, sample=True, produce_nans=produce_nans, noise=True
        )
        return self._mapped(outputs)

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
        prior have the learned marginals (see :func:`engine_calibration.calibrate_continuous`).

        Returns:
            The names of the values mapped.
        """
        return engine_calibration.calibrate_continuous(
            self,
            learned,
            num_samples=num_samples,
            points=points,
            association_rules=association_rules,
        )

    def calibrate_categories(
        self,
        num_samples: int = 20000,
        rounds: int = 30,
        batch_size: int = 8192,
        association_rules: Optional[Sequence[Any]] = None,
    ) -> List[str]:
        """Set the generation offsets of the categorical values so that the shares generated
        from the prior match the shares learned (each value's ``frequencies``), the values an
        association rule binds fitted to their joint draw (see
        :func:`engine_calibration.calibrate_categories`). Training does not see the offsets.

        Returns:
            The names of the values calibrated (those with learned shares).
        """
        return engine_calibration.calibrate_categories(
            self,
            num_samples=num_samples,
            rounds=rounds,
            batch_size=batch_size,
            association_rules=association_rules,
        )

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
        check_value_configs({"df_value": d["df_value"]}, stored_weight_values(d))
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
