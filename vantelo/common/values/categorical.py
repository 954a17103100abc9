"""Engine values of categorical columns.

A categorical column reaches the engine as 64-bit class indices: 0 for a missing value, 1 to
``num_categories`` for the categories. Index 0 has an embedding row and a logit of its own. A
value that learns missing values (``learn_missing``: the column had some) trains index 0 like
any class and generates it at the learned share unless missing values are not wanted; a value
that does not gives index 0 no loss and never generates it.

A plain value owns its embedding table until it is bound into a table shared with other values
(``bind_embeddings``, done when a container computes its values by kind): it then reads its
block of the shared table, and its weights keep the same layout in model files.
"""

import math
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

import keras
import numpy as np
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.transformations import GaussianTransformation
from vantelo.common.util import get_initializer, make_tf_compatible  # noqa: F401
from vantelo.common.values.value import Value
from vantelo.config import CategoricalConfig, record_from_entries
from vantelo.util.typecheck import check_arg, check_result, checked_arity, unpack_exactly

__all__ = ["CategoricalValue", "SampledCategoricalValue", "compute_embedding_size"]

F = TypeVar("F", bound=Callable[..., Any])

_DEFAULT_CONFIG = CategoricalConfig()
_DEFAULT_SAMPLED_CONFIG = CategoricalConfig()


def compute_embedding_size(num_categories: int, similarity_based: bool = False) -> int:
    """The default embedding width for ``num_categories`` classes.

    Without similarity every class gets its own dimension (``num_categories``); with it the
    width grows logarithmically: the integer part of 2 ln(``num_categories`` + 1).

    Raises:
        TypeError: ``num_categories`` is not exactly an int.
    """
    check_arg("num_categories", num_categories, int)
    if not similarity_based:
        return num_categories
    return check_result(int(2.0 * math.log(num_categories + 1)), int)


class CategoricalValue(Value):
    """The engine value of a categorical column: an embedding table looked up by class index on
    the way in, one class index per row drawn from (or the maximum of) the logits on the way
    out, and a rarity-weighted softmax cross-entropy as loss.

    Args:
        name: the column's name.
        num_categories: number of categories, the missing value not counted.
        similarity_based: a narrow (logarithmic) embedding initialised by "glorot-normal"
            instead of one dimension per class initialised by "orthogonal-small".
        embedding_size: the embedding width; computed from the class count when None.
        frequencies: the share of each class index 0 to ``num_categories`` in the training
            column (``num_categories`` + 1 entries); all ones when None.
        config: the loss weight and temperature.
        learn_missing: learn and generate the missing class 0 (the column has missing values).
        logit_bias: an offset added to each class's logit when generating (``num_categories``
            + 1 entries), set by :meth:`set_logit_bias`; None for none.

    Raises:
        TypeError: an argument is not of its declared type.
        ValueError: ``frequencies`` does not hold ``num_categories`` + 1 entries.
    """

    def __init__(
        self,
        name: str,
        num_categories: int,
        similarity_based: bool = False,
        embedding_size: Optional[int] = None,
        frequencies: Optional[List[float]] = None,
        config: CategoricalConfig = _DEFAULT_CONFIG,
        learn_missing: bool = False,
        logit_bias: Optional[List[float]] = None,
    ):
        check_arg("name", name, str)
        check_arg("num_categories", num_categories, int)
        check_arg("learn_missing", learn_missing, bool)
        check_arg("logit_bias", logit_bias, list, optional=True)
        check_arg("embedding_size", embedding_size, int, optional=True)
        check_arg("frequencies", frequencies, list, optional=True)
        if frequencies is not None and len(frequencies) != num_categories + 1:
            # The loss gathers a class's frequency by its index: a short list would be read
            # out of range.
            raise ValueError(
                "frequencies of '%s' holds %d entries, expected %d (num_categories + 1)"
                % (name, len(frequencies), num_categories + 1)
            )
        super().__init__(name=name)
        self.num_categories = num_categories
        self.similarity_based = similarity_based
        self.learn_missing = learn_missing
        self._logit_bias: Optional[List[float]] = None
        if logit_bias is not None:
            self.set_logit_bias(logit_bias)
        self.loss_metric = keras.metrics.Mean(name=name + "-loss")
        self.frequencies = self.new_variable(
            initial_value=(
                frequencies if frequencies is not None else [1.0] * self.num_categories_with_nan
            ),
            trainable=False,
            dtype=tf.float32,
            name=f"{self.name}_frequencies",
        )
        self.embedding_size = (
            embedding_size
            if embedding_size is not None
            else compute_embedding_size(self.num_categories_with_nan, similarity_based)
        )
        self.embedding_initialization = "glorot-normal" if similarity_based else "orthogonal-small"
        self.weight = config.categorical_weight
        self.temperature = config.temperature
        self.frequency_weighting = config.frequency_weighting
        self._dtype = tf.int64
        self._embeddings_mu = self.add_weight(
            shape=(self.learned_output_size(), self.embedding_size),
            initializer=get_initializer(self.embedding_initialization),
            trainable=True,
            dtype=tf.float32,
            name="embeddings_mu",
        )
        # Set by :meth:`bind_embeddings`: (shared table, offset of this value's block).
        object.__setattr__(self, "_embedding_binding", None)
        self.regularize_weights(self._embeddings_mu)

    @property
    def embeddings_mu(self) -> Any:
        """The embedding table, [``num_categories`` + 1, ``embedding_size``]: the value's own
        variable, or, once bound (:meth:`bind_embeddings`), its block of the shared table."""
        binding = self._embedding_binding
        if binding is None:
            return self._embeddings_mu
        table, offset = binding
        return table.block(offset, self.learned_output_size(), self.embedding_size)

    @property
    def embeddings_bound(self) -> bool:
        """Whether the embeddings live in a shared table (see :meth:`bind_embeddings`)."""
        return self._embedding_binding is not None

    @property
    def embedding_binding(self) -> Optional[Tuple[Any, int]]:
        """(shared table, offset of the value's block) once bound, else None."""
        return self._embedding_binding  # type: ignore[no-any-return]

    def bind_embeddings(self, table: Any, offset: int) -> None:
        """Move the embeddings into a shared table: from now on they are the block of
        ``table`` at ``offset`` (``table.block(offset, rows, width)`` reads it,
        ``table.write(offset, array)`` writes it), which holds their current values. The value's
        own variable is dropped: the table's owner trains and regularises the block.
        :meth:`get_weights` and :meth:`set_weights` keep the layout of an unbound value.

        Raises:
            ValueError: the embeddings are bound already.
        """
        if self._embedding_binding is not None:
            raise ValueError("The embeddings of '%s' are bound to a table already" % self.name)
        own = self._embeddings_mu
        self._untrack_variable(own)
        self._regularization_losses[:] = [v for v in self._regularization_losses if v is not own]
        object.__setattr__(self, "_embedding_binding", (table, int(offset)))
        object.__setattr__(self, "_embeddings_mu", None)

    def get_weights(self) -> List[Any]:
        """The values of the value's weights: embeddings first, then frequencies (also when
        the embeddings are bound to a shared table)."""
        weights = super().get_weights()
        if self._embedding_binding is not None:
            weights.insert(0, np.asarray(self.embeddings_mu))
        return weights

    def set_weights(self, weights: List[Any]) -> None:
        """Set the weights from :meth:`get_weights`' list (bound embeddings are written into
        their table).

        Raises:
            ValueError: the list does not fit the weights.
        """
        binding = self._embedding_binding
        if binding is None:
            super().set_weights(weights)
            return
        weights = list(weights)
        if not weights:
            raise ValueError("The weights of '%s' hold no embeddings" % self.name)
        embeddings = np.asarray(weights[0], dtype=np.float32)
        shape = (self.learned_output_size(), self.embedding_size)
        if embeddings.shape != shape:
            raise ValueError(
                "The embeddings of '%s' have shape %s, expected %s"
                % (self.name, embeddings.shape, shape)
            )
        super().set_weights(weights[1:])
        table, offset = binding
        table.write(offset, embeddings)

    @property
    def num_categories_with_nan(self) -> int:
        """The number of class indices: the categories plus the missing class 0."""
        return check_result(self.num_categories + 1, int, optional=True)

    def learned_input_size(self) -> int:
        if self.embedding_size is None:
            raise AssertionError()
        return check_result(self.embedding_size, int, optional=True)

    def learned_output_size(self) -> int:
        return check_result(self.num_categories_with_nan, int, optional=True)

    def compute_output_signature(self, input_signature: tf.TensorSpec) -> tf.TensorSpec:
        return tf.TensorSpec(
            shape=(input_signature.shape[0], self.learned_input_size()), dtype=tf.float32
        )

    def regularize_weights(self, weights: Any) -> None:
        """Register ``weights`` for the engine's regularisation term."""
        self.add_regularization_weight(weights)

    @tensorflow_name_scoped
    def unify_inputs(self, xs: tf.Tensor) -> tf.Tensor:
        """The embedding row of each class index: the shape of ``xs`` plus ``embedding_size``."""
        return tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)

    @tensorflow_name_scoped
    def output_tensors(
        self, y: tf.Tensor, sample: bool = True, produce_nans: bool = True, **kwargs: Any
    ) -> tf.Tensor:
        """One class index per row of the logits ``y``, drawn from softmax(``y`` /
        ``temperature``), the distribution the loss trains, or, without ``sample``, the index of
        the largest logit. Index 0 (missing) is drawn only by a value that learns missing
        values, and only with ``produce_nans``; otherwise the draw is among 1 to
        ``num_categories``. A row whose logits hold NaN (a unit left unknown, e.g. forced from
        a missing value) decodes as missing, index 0, whatever the flags."""
        width = y.shape[-1] if y.shape[-1] is not None else tf.shape(y)[-1]
        y = tf.reshape(y, (-1, width))
        unknown = tf.reduce_any(tf.math.is_nan(y), axis=1)
        # The draw runs on every row; an unknown row draws from flat logits and is then set 0.
        y = tf.where(tf.expand_dims(unknown, axis=-1), tf.zeros_like(y), y)
        y = self.generating_logits(y)
        if self.learn_missing and produce_nans:
            offset = 0
        else:
            y = y[:, 1:]
            offset = 1
        if sample:
            indices = tf.random.categorical(logits=y / self.temperature, num_samples=1) + offset
        else:
            indices = tf.expand_dims(tf.argmax(y, axis=1) + offset, axis=-1)
        indices = tf.reshape(indices, (-1,))
        return tf.where(unknown, tf.zeros_like(indices), indices)

    @tensorflow_name_scoped
    def pass_x_to_y(self, xs: tf.Tensor, **kwargs: Any) -> tf.Tensor:
        """Logits with all mass on the observed classes: 0 there, -1e20 elsewhere."""
        return tf.one_hot(
            indices=xs,
            depth=self.learned_output_size(),
            on_value=0.0,
            off_value=-1e20,
            dtype=tf.float32,
        )

    @tensorflow_name_scoped
    def loss(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor:
        """``weight`` × the cross-entropy of softmax(``y`` / ``temperature``) against the
        observed class (with ``frequency_weighting``, weighted by 1 / sqrt(frequency of the
        class)); 0 where ``xs`` is 0, unless the value learns missing values. One loss per
        element of ``xs``."""
        mask = self._observed_mask(xs)
        if self.frequency_weighting:
            frequency = tf.gather(self.frequencies, xs)
            class_weight = tf.sqrt(1.0 / tf.maximum(frequency, 1e-6))
        else:
            class_weight = 1.0
        y = y / self.temperature
        target = tf.one_hot(
            indices=xs,
            depth=self.learned_output_size(),
            on_value=1.0,
            off_value=0.0,
            axis=-1,
            dtype=tf.float32,
        )
        cross_entropy = tf.nn.softmax_cross_entropy_with_logits(labels=target, logits=y, axis=-1)
        return self.weight * cross_entropy * mask * class_weight

    @property
    def logit_bias(self) -> Optional[List[float]]:
        """The offsets added to the logits when generating, or None."""
        return None if self._logit_bias is None else list(self._logit_bias)

    def set_logit_bias(self, bias: Optional[List[float]]) -> None:
        """Set the offsets added to each class's logit when generating (None: none).

        Generation draws from softmax((logits + bias) / temperature); training does not see
        the offsets. The synthesizer sets them after learning so that the shares generated
        from the prior match the shares learned.

        Raises:
            TypeError: ``bias`` is neither None nor exactly a list.
            ValueError: it does not hold ``num_categories`` + 1 finite numbers.
        """
        check_arg("bias", bias, list, optional=True)
        if bias is None:
            self._logit_bias = None
            return
        values = [float(b) for b in bias]
        if len(values) != self.num_categories_with_nan or not all(math.isfinite(b) for b in values):
            raise ValueError(
                "logit_bias of '%s' must hold %d finite numbers"
                % (self.name, self.num_categories_with_nan)
            )
        self._logit_bias = values

    def generating_logits(self, y: tf.Tensor) -> tf.Tensor:
        """The logits ``y`` ([rows, ``num_categories`` + 1]) with the generation offsets."""
        if self._logit_bias is None:
            return y
        return y + tf.constant(self._logit_bias, dtype=y.dtype)

    def _observed_mask(self, xs: tf.Tensor) -> tf.Tensor:
        """1 where a row counts in the loss: every row when missing values are learned, else
        the rows whose class is not 0."""
        if self.learn_missing:
            return tf.ones_like(xs, dtype=tf.float32)
        return tf.cast(tf.math.logical_not(tf.math.equal(xs, 0)), dtype=tf.float32)

    @tensorflow_name_scoped
    def loss_reduced_mean(self) -> tf.Tensor:
        """The mean of every loss element that the callers have fed to ``loss_metric``."""
        return tf.reduce_mean(self.loss_metric.result())

    def get_config(self) -> Dict[str, Any]:
        config = super().get_config()
        config.update(
            num_categories=self.num_categories,
            similarity_based=self.similarity_based,
            embedding_size=self.embedding_size,
            learn_missing=self.learn_missing,
            logit_bias=self.logit_bias,
            frequencies=[float(f) for f in self.frequencies.numpy()],
            config=dict(
                CategoricalConfig(
                    categorical_weight=self.weight,
                    temperature=self.temperature,
                    frequency_weighting=self.frequency_weighting,
                ).__dict__
            ),
        )
        return check_result(config, dict, optional=True)

    @classmethod
    def from_config(cls, d: Dict[str, Any]) -> "CategoricalValue":
        """A new value of the class it is called on, built from :meth:`get_config`'s
        dictionary; the dictionary given is not changed. The embeddings are new."""
        d = dict(record_from_entries(dict, d))
        stored = d["config"]
        # Values stored before the switch existed were trained with the weighting.
        if isinstance(stored, dict) and "frequency_weighting" not in stored:
            stored = {**stored, "frequency_weighting": True}
        d["config"] = record_from_entries(CategoricalConfig, stored)
        return cls(**d)

    def __str__(self) -> str:
        text = super().__str__() + f"{self.num_categories}-{self.embedding_size}"
        if self.similarity_based:
            text += "-similarity"
        return check_result(text, str, optional=True)


class SampledCategoricalValue(CategoricalValue):
    """A categorical value whose input embedding is random: each class's embedding row passes
    through a Gaussian block, and the network gets one sample of that Gaussian. The loss adds
    a Kullback-Leibler term that pulls the Gaussians towards the standard normal.

    Arguments, defaults and checks are those of :class:`CategoricalValue`.
    """

    @checked_arity
    def __init__(
        self,
        name: str,
        num_categories: int,
        similarity_based: bool = False,
        embedding_size: Optional[int] = None,
        frequencies: Optional[List[float]] = None,
        config: CategoricalConfig = _DEFAULT_SAMPLED_CONFIG,
        learn_missing: bool = False,
        logit_bias: Optional[List[float]] = None,
    ):
        super().__init__(
            name=name,
            num_categories=num_categories,
            similarity_based=similarity_based,
            embedding_size=embedding_size,
            frequencies=frequencies,
            config=config,
            learn_missing=learn_missing,
            logit_bias=logit_bias,
        )
        self.embeddings_sigma = self.add_weight(
            shape=(self.learned_output_size(), self.embedding_size),
            initializer=get_initializer(self.embedding_initialization),
            trainable=True,
            dtype=tf.float32,
            name="embeddings_sigma",
        )
        self.gaussian = GaussianTransformation(self.embedding_size, self.embedding_size)
        for variable in self.gaussian.regularization_losses:
            self.add_regularization_weight(variable)

    @tensorflow_name_scoped
    @checked_arity
    def unify_inputs(self, xs: tf.Tensor) -> tf.Tensor:
        """One sample of the Gaussian of each class index's embedding row; new noise at every
        call."""
        emb = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = unpack_exactly(self.gaussian(emb), 2)
        noise = tf.random.normal(shape=tf.shape(sigma), mean=0.0, stddev=1.0, dtype=tf.float32)
        return mu + noise * sigma

    @tensorflow_name_scoped
    @checked_arity
    def loss(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor:
        """Returns the sum of reconstruction loss and kl-divergence of the embeddings.
        The KL-loss regulates sigma tending to 0 and mu tending to infinity."""
        cross_entropy_loss = super().loss(y=y, xs=xs)
        kl_loss = self.kl_loss(xs=xs)
        return cross_entropy_loss + kl_loss

    @tensorflow_name_scoped
    @checked_arity
    def kl_loss(self, xs: tf.Tensor) -> tf.Tensor:
        """Returns the kl-divergence of the embeddings.
        The KL-loss regulates sigma tending to 0 and mu tending to infinity."""
        mask = self._observed_mask(xs)
        emb = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = unpack_exactly(self.gaussian(emb), 2)
        cov = tf.maximum(x=tf.square(sigma), y=1e-6)
        normal_mu = tf.zeros(shape=(1,), dtype=tf.float32)
        normal_cov = tf.square(tf.ones(shape=(1,), dtype=tf.float32))
        kl = tf.math.log(normal_cov / cov) + (tf.square(mu - normal_mu) + cov - normal_cov) / (
            normal_cov
        )
        kl = tf.reduce_sum(kl, axis=-1)
        return mask * 0.5 * tf.reduce_mean(kl)
