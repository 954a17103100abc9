"""Engine values of categorical columns.

A categorical column reaches the engine as 64-bit class indices: 0 for a missing value, 1 to
``num_categories`` for the categories. Index 0 has an embedding row and a logit of its own. A
value that learns missing values (``learn_missing``: the column had some) trains index 0 like
any class and generates it at the learned share unless missing values are not wanted; a value
that does not gives index 0 no loss and never generates it.
"""

import functools
import inspect
import math
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

import keras
import tensorflow as tf

from vantelo.common.module import tensorflow_name_scoped
from vantelo.common.transformations import GaussianTransformation
from vantelo.common.util import get_initializer, make_tf_compatible  # noqa: F401
from vantelo.common.values.value import Value
from vantelo.config import CategoricalConfig, record_from_entries
from vantelo.util.typecheck import check_arg, check_arity, check_result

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
        self.embeddings_mu = self.add_weight(
            shape=(self.learned_output_size(), self.embedding_size),
            initializer=get_initializer(self.embedding_initialization),
            trainable=True,
            dtype=tf.float32,
            name="embeddings_mu",
        )
        self.regularize_weights(self.embeddings_mu)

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
        the largest logit. Index 0 (missing) is returned only by a value that learns missing
        values, and only with ``produce_nans``; otherwise the draw is among 1 to
        ``num_categories``."""
        width = y.shape[-1] if y.shape[-1] is not None else tf.shape(y)[-1]
        y = self.generating_logits(tf.reshape(y, (-1, width)))
        if self.learn_missing and produce_nans:
            offset = 0
        else:
            y = y[:, 1:]
            offset = 1
        if sample:
            indices = tf.random.categorical(logits=y / self.temperature, num_samples=1) + offset
        else:
            indices = tf.expand_dims(tf.argmax(y, axis=1) + offset, axis=-1)
        return tf.reshape(indices, (-1,))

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


def _checked_arity(func: F) -> F:
    """Report a call with a wrong number of arguments as "f() takes exactly 3 positional
    arguments (2 given)" (counts include the value itself); unexpected or repeated keywords
    keep the interpreter's message."""
    signature = inspect.signature(func)
    parameters = list(signature.parameters.values())
    names = [p.name for p in parameters]
    required = sum(1 for p in parameters if p.default is inspect.Parameter.empty)

    @functools.wraps(func)
    def checked(*args: Any, **kwargs: Any) -> Any:
        try:
            signature.bind(*args, **kwargs)
        except TypeError:
            if set(kwargs) - set(names) or set(kwargs) & set(names[: len(args)]):
                # The call fails before the body runs, with the interpreter's own message.
                return func(*args, **kwargs)
            if len(args) > len(names):
                given = len(args)
            else:
                given = next(
                    (
                        i
                        for i, p in enumerate(parameters)
                        if p.default is inspect.Parameter.empty
                        and i >= len(args)
                        and p.name not in kwargs
                    ),
                    len(args) + len(kwargs),
                )
            check_arity(func.__name__, given, required, len(names))
            return func(*args, **kwargs)
        return func(*args, **kwargs)

    # Keras reads the constructor's argument list when it creates a layer.
    checked.__signature__ = signature  # type: ignore[attr-defined]
    return checked  # type: ignore[return-value]


def _unpack_pair(result: Any) -> Tuple[Any, Any]:
    """The two items of ``result`` (the Gaussian block's mean and standard deviation)."""
    items: List[Any] = []
    for item in result:
        items.append(item)
        if len(items) > 2:
            raise ValueError("too many values to unpack (expected %d)" % 2)
    if len(items) < 2:
        raise ValueError(
            "need more than %d value%s to unpack" % (len(items), "" if len(items) == 1 else "s")
        )
    return items[0], items[1]


class SampledCategoricalValue(CategoricalValue):
    """A categorical value whose input embedding is random: each class's embedding row passes
    through a Gaussian block, and the network gets one sample of that Gaussian. The loss adds
    a Kullback-Leibler term that pulls the Gaussians towards the standard normal.

    Arguments, defaults and checks are those of :class:`CategoricalValue`.
    """

    @_checked_arity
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
    @_checked_arity
    def unify_inputs(self, xs: tf.Tensor) -> tf.Tensor:
        """One sample of the Gaussian of each class index's embedding row; new noise at every
        call."""
        emb = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = _unpack_pair(self.gaussian(emb))
        noise = tf.random.normal(shape=tf.shape(sigma), mean=0.0, stddev=1.0, dtype=tf.float32)
        return mu + noise * sigma

    @tensorflow_name_scoped
    @_checked_arity
    def loss(self, y: tf.Tensor, xs: tf.Tensor) -> tf.Tensor:
        """Returns the sum of reconstruction loss and kl-divergence of the embeddings.
        The KL-loss regulates sigma tending to 0 and mu tending to infinity."""
        cross_entropy_loss = super().loss(y=y, xs=xs)
        kl_loss = self.kl_loss(xs=xs)
        return cross_entropy_loss + kl_loss

    @tensorflow_name_scoped
    @_checked_arity
    def kl_loss(self, xs: tf.Tensor) -> tf.Tensor:
        """Returns the kl-divergence of the embeddings.
        The KL-loss regulates sigma tending to 0 and mu tending to infinity."""
        mask = self._observed_mask(xs)
        emb = tf.nn.embedding_lookup(params=self.embeddings_mu, ids=xs)
        mu, sigma = _unpack_pair(self.gaussian(emb))
        cov = tf.maximum(x=tf.square(sigma), y=1e-6)
        normal_mu = tf.zeros(shape=(1,), dtype=tf.float32)
        normal_cov = tf.square(tf.ones(shape=(1,), dtype=tf.float32))
        kl = tf.math.log(normal_cov / cov) + (tf.square(mu - normal_mu) + cov - normal_cov) / (
            normal_cov
        )
        kl = tf.reduce_sum(kl, axis=-1)
        return mask * 0.5 * tf.reduce_mean(kl)
