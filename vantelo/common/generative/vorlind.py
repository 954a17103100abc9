"""The recurrent state-space model of the sequence synthesizers, and the entity clustering.

:class:`DeepStateSpaceModel` learns the rows of each entity (all rows sharing one identifier)
from four groups of engine values: identifier, constant (per entity), time-series and
exogenous (given, not generated) columns. An entity code is encoded from the identifier and
constant inputs; an LSTM transition started from it carries a latent state from step to step;
an emission maps each latent state to the output encoding of the time-series columns.
Training is variational (a bidirectional LSTM over the whole window gives the posterior of the
latent states); generation runs transition and emission step by step for one entity (the loop
and its traced graphs live in :mod:`vantelo.common.generative.vorlind_generation`).

:class:`Cluster` replaces the values of one column by k-means cluster codes and maps generated
codes back to values of their cluster.
"""

import hashlib
import numbers
import warnings
from collections import OrderedDict  # noqa: F401
from typing import (  # noqa: F401
    Any,
    Callable,
    Dict,
    Hashable,
    Iterable,
    List,
    Optional,
    Sequence,
    Tuple,
    cast,
)

import numpy as np  # noqa: F401
import pandas as pd  # noqa: F401
import scipy.cluster.vq as cluster  # noqa: F401
import tensorflow as tf

from vantelo.common.generative.generative import Generative
from vantelo.common.generative.vorlind_generation import StateSpaceGeneration
from vantelo.common.generative.vorlind_reading import (
    check_value_configs,
    check_weight_count,
    check_weight_shapes,
    checked_settings,
    checked_weights,
    stored_weight_values,
)
from vantelo.common.optimizers import Optimizers
from vantelo.common.transformations import (
    DenseTransformation,
    GaussianEncoder,
    ResnetTransformation,
)
from vantelo.common.values import DataFrameValue
from vantelo.config import DeepStateConfig
from vantelo.metadata.rules import Association
from vantelo.util.typecheck import arg_type_error, check_arg, checked_arity

__all__ = ["DeepStateSpaceModel", "Cluster"]

# The engine's four value containers, as its configuration names them.
_CONTAINER_KEYS = ("df_value_id", "df_value_const", "df_value_calventh", "df_value_exog")


class DeepStateSpaceModel(StateSpaceGeneration, Generative):
    """A Recurrent Deep State Space Model for Time Series Synthesis.

    It serves regular time series (values observed at a fixed rhythm, such as prices) and
    event-based series (irregular events of one entity, such as the steps of a user's
    journey). Each entity is described by an entity code ``z_id`` (a Gaussian latent vector
    encoded from its identifier and constant columns, from which the constant columns are
    decoded), a latent state per time step carried by an LSTM transition started from
    ``z_id``, and an emission from each latent state to the time-series columns.

    Args:
        df_value_id: engine values of the identifier columns.
        df_value_const: engine values of the constant columns (may be empty).
        df_value_calventh: engine values of the time-series columns.
        df_value_exog: engine values of the exogenous columns (may be empty).
        engine_config: the settings (kept, not copied).
    """

    # The entry of a training batch that weighs each window step, (B, T): 1.0 for a row of
    # the table, 0.0 for a pad row after the end of a shorter entity. A batch without it
    # counts every step.
    STEP_WEIGHTS = "_step_weights"

    def __init__(
        self,
        df_value_id: DataFrameValue,
        df_value_const: DataFrameValue,
        df_value_calventh: DataFrameValue,
        df_value_exog: DataFrameValue,
        engine_config: DeepStateConfig,
    ):
        df_value = DataFrameValue(name="dataframe_value", values={})
        for part in (df_value_id, df_value_const, df_value_calventh, df_value_exog):
            df_value = df_value + part
        super().__init__(name="vorlind_model", df_value=df_value)
        self.config = engine_config
        self.capacity = engine_config.capacity
        self.dropout_rate = engine_config.dropout_rate
        self.latent_size = engine_config.latent_size
        # Keras keeps a layer's own variables under ``_trainable_variables``: the cache of
        # :meth:`get_trainable_variables` lives beside it.
        self._trainable_variables_cache: Optional[List[Any]] = None
        self.l2 = tf.keras.regularizers.L2(engine_config.regularization_weight)
        H, L = self.capacity, self.latent_size
        self.initial_network = DenseTransformation(
            name="id_init", input_size=L, output_size=H, batch_norm=False, activation="none"
        )
        self.df_value_id = df_value_id
        self.df_value_const = df_value_const
        self.df_value_calventh = df_value_calventh
        self.df_value_exog = df_value_exog
        config = self.config
        self.initial_network2 = DenseTransformation(
            name="id_init2", input_size=L, output_size=H, batch_norm=False, activation="none"
        )
        self.id_encoder = GaussianEncoder(
            name="id_encoder",
            input_size=df_value_id.learned_input_size() + df_value_const.learned_input_size(),
            output_size=L,
            capacity=config.id_capacity,
            num_layers=config.num_id_layers,
        )
        self.id_emission = ResnetTransformation(
            name="id_emission",
            input_size=L,
            layer_sizes=[H, H],
            batch_norm=False,
            depths=2,
            activation="relu",
        )
        self.id_linear = DenseTransformation(
            name="id_linear",
            input_size=H,
            output_size=df_value_const.learned_output_size(),
            batch_norm=False,
            activation="none",
        )
        self.emission_network = GaussianEncoder(
            input_size=L,
            output_size=df_value_calventh.learned_output_size(),
            capacity=H,
            num_layers=1,
            name="emission",
        )
        self.transition_rnn = tf.keras.layers.LSTM(
            units=H, return_sequences=True, return_state=True
        )
        self.transition_network = GaussianEncoder(
            input_size=H,
            output_size=L,
            capacity=H,
            num_layers=config.num_time_layers,
            name="transition",
        )
        self.inference_rnn = tf.keras.layers.Bidirectional(
            tf.keras.layers.LSTM(units=H // 2, return_sequences=True)
        )
        # The two directions are concatenated: 2 * (H // 2) features, one less than H for
        # an odd capacity.
        self.inference_network = GaussianEncoder(
            input_size=self._inference_width,
            output_size=L,
            capacity=H,
            num_layers=config.num_time_layers,
            name="inference",
        )
        self.built = False
        self.optimizer = Optimizers.optimizer("adam")(
            learning_rate=config.learning_rate, clipnorm=config.clipnorm
        )

    @property
    def _inference_width(self) -> int:
        """Width of the bidirectional reader's output."""
        return 2 * (self.capacity // 2)

    # --- build and state -------------------------------------------------------------------

    def build(self, input_shape: Any) -> None:
        """Build every network that needs an input shape for the containers' widths.

        Args:
            input_shape: [batch size, time steps of a window, None]; the batch size is kept
                as ``bs``, the whole shape goes to the time-series container.
        """
        self.bs = input_shape[0]
        self.df_value_calventh.build(input_shape)
        I_series = self.df_value_calventh.learned_input_size()
        I_exog = self.df_value_exog.learned_input_size()
        H, L = self.capacity, self.latent_size
        with tf.name_scope("emission"):
            self.emission_network.build(L)
        with tf.name_scope("transition"):
            self.transition_rnn.build((None, None, I_series + L + I_exog))
            self.transition_network.build(H)
        with tf.name_scope("inference"):
            self.inference_rnn.build((None, None, I_series + L + I_exog + H))
            self.inference_network.build(self._inference_width)
        with tf.name_scope("init"):
            self.df_value_id.build(None)
            self.df_value_const.build(None)
            self.initial_network.build((None, L))
            self.initial_network2.build((None, L))
        self._generation_functions.clear()
        # The optimizer's slots for every variable, now that all exist: built lazily inside
        # the first traced training step instead, they would make the library trace that
        # step a second time (a traced function that creates variables is traced again).
        if not self.optimizer.built:
            self.optimizer.build(self.trainable_variables)
        self.built = True

    def _entity_inputs(self, input_dict: Dict[str, tf.Tensor]) -> tf.Tensor:
        """The identifier inputs, joined with the constant inputs when there are any."""
        x_id_cat = self.df_value_id.unify_inputs(input_dict)
        if self.df_value_const.learned_input_size() == 0:
            return x_id_cat
        x_const = self.df_value_const.unify_inputs(input_dict)
        return tf.concat([x_id_cat, x_const], axis=-1)

    def get_initial_state(self, input_dict: Dict[str, tf.Tensor]) -> List[tf.Tensor]:
        """The transition LSTM's initial hidden and cell state, each (batch, H), for the
        entities of a batch dictionary: the two initial networks applied to the mean entity
        code that ``id_encoder`` gives for their identifier (and constant) inputs.

        Raises:
            TypeError: ``input_dict`` is not exactly a dict.
        """
        check_arg("input_dict", input_dict, dict)
        id_mu, _ = self.id_encoder(self._entity_inputs(input_dict))
        return [
            tf.squeeze(self.initial_network(id_mu), axis=1),
            tf.squeeze(self.initial_network2(id_mu), axis=1),
        ]

    def sample_id(self, bs: int = 1) -> tf.Tensor:
        """``bs`` entity codes drawn from their standard normal prior, (``bs``, 1, L).

        Raises:
            TypeError: ``bs`` is not exactly an int.
            ValueError: ``bs`` is below 1.
        """
        check_arg("bs", bs, int)
        if bs < 1:
            raise ValueError("bs must be at least 1, got %d" % bs)
        return tf.random.normal(shape=(bs, 1, self.latent_size), dtype=tf.float32)

    # --- losses and training ---------------------------------------------------------------

    def loss_func(self, input_dict: Dict[str, tf.Tensor]) -> Dict[str, tf.Tensor]:
        """The losses, computed with the Initialize, Transition, Inference and Emission
        networks: the divergence of the approximate posterior of the latent states from their
        prior ("kl_loss"), the divergence of the entity code from N(0, 1) ("id_kl_loss"), an
        L2 regularisation ("regularization_loss") and the reconstruction losses of the
        time-series columns and of the entity constants.

        Pad steps do not count: with a :attr:`STEP_WEIGHTS` entry in the batch, every loss
        entry is multiplied by its step's weight (0 at a pad row), and the backward reader of
        the posterior skips the steps of weight 0, so that the latent states of an entity's
        rows are inferred from its rows alone. Pad rows only follow an entity's rows, and the
        transition reads the steps in order: what is learned of the rows of a padded window
        is what would be learned of those rows alone.

        Args:
            input_dict: the batch: engine column name -> tensor, (B, T) for time-series and
                exogenous columns, (B, 1) for identifier and constant columns; optionally the
                step weights, (B, T).

        Returns:
            The dictionary of all losses, each (B, T).

        Raises:
            TypeError: ``input_dict`` is not exactly a dict.
        """
        check_arg("input_dict", input_dict, dict)
        B = self.bs
        weights = input_dict.get(self.STEP_WEIGHTS)
        if weights is not None:
            weights = tf.cast(weights, tf.float32)
        # Entity code.
        x_id = self._entity_inputs(input_dict)
        id_mu, id_sigma = self.id_encoder(x_id)
        e_id = tf.random.normal(shape=[B, 1, tf.shape(id_sigma)[-1]], dtype=tf.float32)
        z_id = id_mu + id_sigma * e_id
        # Pseudo-observation before step 0, decoded and encoded again: (B, 1, I_series).
        mu_theta_0, sigma_theta_0 = self.emission_network(z_id)
        e_0 = tf.random.normal(shape=tf.shape(sigma_theta_0), dtype=tf.float32)
        y_0 = mu_theta_0 + e_0 * sigma_theta_0
        x_0 = self.df_value_calventh.unify_inputs(self.df_value_calventh.output_tensors(y_0))
        # Transition from a state derived from the entity code.
        h_0 = [
            tf.squeeze(self.initial_network(z_id), axis=1),
            tf.squeeze(self.initial_network2(z_id), axis=1),
        ]
        x = self.df_value_calventh.unify_inputs(input_dict)
        u = tf.concat([x_0, x[:, :-1, :]], axis=1)
        T = tf.shape(x)[1]
        z_id_steps = z_id * tf.ones(shape=(B, T, 1), dtype=tf.float32)
        exogenous = self.df_value_exog.learned_input_size() > 0
        if exogenous:
            x_exog = self.df_value_exog.unify_inputs(input_dict)
            trn_x = tf.concat([u, z_id_steps, x_exog], axis=-1)
        else:
            trn_x = tf.concat([u, z_id_steps], axis=-1)
        mask = tf.nn.dropout(trn_x, rate=self.dropout_rate, noise_shape=[B, T, 1])
        prior_hs, state1, state2 = self.transition_rnn(mask, initial_state=h_0)
        mu_gamma, sigma_gamma = self.transition_network(prior_hs)
        # Posterior from the whole observed window.
        to_concat = [x, z_id * tf.ones(shape=(B, T, 1), dtype=tf.float32)]
        if self.df_value_exog.learned_input_size() > 0:
            to_concat.append(x_exog)
        to_concat.append(prior_hs)
        inf_x = tf.concat(to_concat, axis=2)
        inf_h_0 = list(self.inference_rnn.forward_layer.get_initial_state(B)) + list(
            self.inference_rnn.backward_layer.get_initial_state(B)
        )
        if weights is None:
            posterior_hs = self.inference_rnn(inf_x, initial_state=inf_h_0)
        else:
            with warnings.catch_warnings():
                # The library warns that the mask does not reach the outputs: none is meant to.
                warnings.filterwarnings("ignore", message=".*does not support masking.*")
                posterior_hs = self.inference_rnn(
                    inf_x, initial_state=inf_h_0, mask=tf.math.greater(weights, 0.0)
                )
        mu_phi, sigma_phi = self.inference_network(posterior_hs)
        e_z = tf.random.normal(
            shape=[B, tf.shape(sigma_phi)[1], tf.shape(sigma_phi)[2]], dtype=tf.float32
        )
        z = mu_phi + e_z * sigma_phi
        # Emission of the latent path and decoding of the constants.
        mu_theta, sigma_theta = self.emission_network(z)
        e_y = tf.random.normal(shape=tf.shape(sigma_theta), dtype=tf.float32)
        y = mu_theta + e_y * sigma_theta
        id_logits = self.id_linear(self.id_emission(z_id))

        losses: Dict[str, tf.Tensor] = {}
        losses["kl_loss"] = 1.0 * self.diagonal_normal_kl_divergence(
            mu_1=mu_phi, stddev_1=sigma_phi, mu_2=mu_gamma, stddev_2=sigma_gamma
        )
        losses["id_kl_loss"] = tf.reshape(
            self.diagonal_normal_kl_divergence(id_mu, id_sigma, 0.0, 1.0), [-1, 1]
        ) * tf.ones(tf.shape(losses["kl_loss"]), dtype=tf.float32)
        penalties = [self.l2(variable) for variable in self.regularization_losses]
        if penalties:
            penalty = tf.add_n(inputs=penalties, name="regularization_loss")
        else:
            penalty = tf.constant(0.0, dtype=tf.float32)
        losses["regularization_loss"] = penalty * tf.ones(
            tf.shape(losses["kl_loss"]), dtype=tf.float32
        )
        losses.update(self.df_value_calventh.loss(y, input_dict))
        if self.df_value_const.learned_output_size() != 0:
            recon_loss_const = {}
            for loss_name, loss in self.df_value_const.loss(id_logits, input_dict).items():
                recon_loss_const[loss_name] = tf.reshape(loss, [-1, 1]) * tf.ones(
                    tf.shape(losses["kl_loss"]), dtype=tf.float32
                )
            losses.update(recon_loss_const)
        if weights is not None:
            losses = {name: loss * weights for name, loss in losses.items()}
        return losses

    def train_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """One optimizer step on a batch dictionary; returns its losses (each (B, T)) and
        their sum "total_loss". Steps of weight 0 (pad rows, see :meth:`loss_func`) add
        nothing to the loss and so nothing to the gradient."""
        with tf.GradientTape() as tape:
            loss_dict = self.loss_func(data)
            total_loss = tf.add_n(list(loss_dict.values()), name="total_loss")
        self.optimizer.minimize(total_loss, self.trainable_variables, tape=tape)
        loss_dict["total_loss"] = total_loss
        return loss_dict

    @staticmethod
    def diagonal_normal_kl_divergence(
        mu_1: tf.Tensor, stddev_1: tf.Tensor, mu_2: tf.Tensor, stddev_2: tf.Tensor
    ) -> tf.Tensor:
        """KL(N(``mu_1``, ``stddev_1``²) ‖ N(``mu_2``, ``stddev_2``²)) of diagonal Gaussians,
        summed over the last axis."""
        cov_1 = tf.square(stddev_1)
        cov_2 = tf.square(stddev_2)
        return 0.5 * tf.reduce_sum(
            tf.math.log(cov_2 / cov_1) + (tf.square(mu_1 - mu_2) + cov_1 - cov_2) / cov_2,
            axis=-1,
        )

    # --- generation ------------------------------------------------------------------------

    @checked_arity
    def transition_loop(
        self,
        n: int,
        z_id: tf.Tensor,
        x_exog: tf.Tensor = None,
        x_calventh: tf.Tensor = None,
        association_rules: Optional[List[Association]] = None,
        x_overwrite: Optional[tf.Tensor] = None,
        mask: Optional[tf.Tensor] = None,
        impute: bool = False,
    ) -> Tuple[tf.Tensor, tf.Tensor]:
        """Generate ``n`` steps of one entity: the latent states z (1, n, L) and the output
        encodings y (1, n, O_series).

        Args:
            n: number of steps to generate, at least 1.
            z_id: the entity code, (1, 1, L).
            x_exog: unified exogenous inputs, one row per step (at least max(n, T) rows);
                None when the model has no exogenous columns.
            x_calventh: unified inputs of T >= 1 observed rows, fed first to warm the state.
            association_rules: handed to every decoding of generated outputs.
            x_overwrite: output encodings to force into the steps (row t - 1 for step t, at
                least ``n`` rows); may hold NaN.
            mask: which output units are forced (broadcasts against (1, 1, O_series));
                needed with ``x_overwrite``.
            impute: a NaN in ``x_overwrite`` does not force its unit. Without it, the NaN
                is kept in y, and the step is fed on from the generated value of that unit.

        Raises:
            TypeError: ``n`` is not exactly an int, ``association_rules`` neither None nor
                exactly a list.
            ValueError: ``n`` below 1, an empty ``x_calventh``, too few rows of ``x_exog``
                or ``x_overwrite``, ``x_overwrite`` without ``mask``, or no ``x_exog`` for a
                model with exogenous columns; nothing is generated.
        """
        x_exog, x_calventh, x_overwrite, mask = self._generation_inputs(
            n, x_exog, x_calventh, association_rules, x_overwrite, mask
        )
        compiled = self._compiled_generation(
            n, z_id, x_exog, x_calventh, x_overwrite, mask, association_rules, decode=False
        )
        if compiled is not None:
            return compiled(n, impute)
        return self._generate_steps(
            tf.constant(n, dtype=tf.int32),
            z_id,
            x_exog,
            x_calventh,
            x_overwrite,
            mask,
            tf.constant(bool(impute), dtype=tf.bool),
            association_rules,
        )

    @checked_arity
    def synthesize(
        self,
        n: int,
        z_id: tf.Tensor,
        x_exog: tf.Tensor,
        x_calventh: tf.Tensor,
        x_overwrite: tf.Tensor,
        mask: tf.Tensor,
        impute: bool,
        association_rules: Optional[List[Association]],
        *,
        produce_nans: bool = True,
    ) -> Dict[str, tf.Tensor]:
        """Generate one entity of ``n`` steps: the decoded time-series columns (n values
        each) and the entity's constant columns decoded from ``z_id``, by engine column name.

        Without ``produce_nans`` no time-series value is generated missing, in the result
        and in the decoding fed from step to step: a categorical value never draws its
        missing class, a missing-value indicator always says present. A unit forced from a
        missing value (``x_overwrite``) still decodes as missing.

        Other arguments and errors are those of :meth:`transition_loop`.
        """
        check_arg("n", n, int)
        if association_rules is not None and type(association_rules) is not list:
            raise arg_type_error("association_rules", list, association_rules)
        produce_nans = bool(produce_nans)
        checked = self._generation_inputs(
            n, x_exog, x_calventh, association_rules, x_overwrite, mask
        )
        compiled = self._compiled_generation(
            n, z_id, *checked, association_rules, decode=True, produce_nans=produce_nans
        )
        if compiled is not None:
            return compiled(n, impute)
        _, y = self._generate_steps(
            tf.constant(n, dtype=tf.int32),
            z_id,
            *checked,
            tf.constant(bool(impute), dtype=tf.bool),
            association_rules,
            produce_nans,
        )
        return self._decode(z_id, y, association_rules, produce_nans)

    # --- variables and dictionary forms ----------------------------------------------------

    def get_trainable_variables(self) -> List[Any]:
        """Every trainable variable of the model (the base's ``trainable_variables``), before
        or after ``build``, kept as a snapshot until the next call."""
        snapshot = list(self.trainable_variables)
        # Set past the library's attribute tracking: a tracked list of variables would add
        # them to the model's own state, which a built model refuses.
        object.__setattr__(self, "_trainable_variables_cache", snapshot)
        return snapshot

    @property
    def regularization_losses(self) -> List[Any]:
        """A new list of the variables of the L2 penalty: those of the transition, emission
        and inference networks, of ``id_emission`` and ``id_linear``, then of the values of
        the time-series, constant and exogenous containers."""
        blocks: List[Any] = [
            self.transition_network,
            self.emission_network,
            self.inference_network,
            self.id_emission,
            self.id_linear,
        ]
        for container in (self.df_value_calventh, self.df_value_const, self.df_value_exog):
            blocks.extend(container.flat_values())
        variables: List[Any] = []
        for block in blocks:
            variables.extend(block.regularization_losses)
        return variables

    def get_config(self) -> Dict[str, Any]:
        """The containers' configurations and the settings record (the object itself)."""
        return {
            "df_value_id": self.df_value_id.get_config(),
            "df_value_const": self.df_value_const.get_config(),
            "df_value_calventh": self.df_value_calventh.get_config(),
            "df_value_exog": self.df_value_exog.get_config(),
            "engine_config": self.config,
        }

    @classmethod
    def from_config(cls, d: Dict[str, Any]) -> "DeepStateSpaceModel":
        """A new, unbuilt model from :meth:`get_config`'s dictionary (default settings when
        it holds no "engine_config").

        Raises:
            TypeError: ``d`` is not exactly a dict.
            KeyError: a container entry is missing.
        """
        check_arg("d", d, dict)
        default_config = DeepStateConfig()
        engine_config = d["engine_config"] if "engine_config" in d else default_config
        containers = {key: DataFrameValue.from_config(d[key]) for key in _CONTAINER_KEYS}
        return cls(engine_config=engine_config, **containers)

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DeepStateSpaceModel":
        """A built model holding the weights of the base's ``to_dict`` dictionary.

        The stored settings and weights are checked before anything is built: settings out
        of the ranges of ``DeepStateConfig`` or of ``STORED_SETTING_BOUNDS``, weights that are
        not finite floating-point arrays, or fewer weight values than the settings' networks
        need, are refused; so are weights that do not match the rebuilt model.

        Raises:
            TypeError: ``d`` or its "config" is not exactly a dict.
            KeyError: an entry is missing.
            BinaryDeserializeException: the stored settings or weights are refused.
        """
        check_arg("d", d, dict)
        config = d["config"]
        check_arg("config", config, dict)
        ec = config["engine_config"]
        settings = checked_settings(ec, "engine_config")
        weights = checked_weights(d["weights"])
        check_weight_count(settings, weights)
        check_value_configs(
            {key: config.get(key) for key in _CONTAINER_KEYS}, stored_weight_values(weights)
        )
        model = cls.from_config(config)
        model.build([ec.batch_size, ec.max_time_steps, None])
        check_weight_shapes(weights, model.weights)
        model.set_weights(weights)
        return model


# --- entity clustering ---


class Cluster:
    def __init__(self, idx: Hashable, features: Iterable[Hashable], codes: int = 50) -> None:
        """Replaces the values of column ``idx`` by k-means cluster codes over their mean
        numeric profile, and maps a code back to a real value of its cluster.

        Args:
            idx: the name of the clustered column.
            features: the names of the numeric columns whose means per value of ``idx`` are
                clustered (``idx`` itself is left out).
            codes: the number of clusters asked for; fewer are made when there are fewer
                distinct profiles.
        """
        self.idx = idx
        self.features: List[Hashable] = [f for f in features if not f == idx]
        self.codes = codes
        self.book: Optional[np.ndarray] = None
        self.catmap: Optional[Dict[int, List[Any]]] = None
        self.custmap: Optional[Dict[Any, int]] = None
        self._fitted = False

    @staticmethod
    def _seed32(seed: Any) -> int:
        """A seed for numpy's generators (0 to 2**32 - 1) from any hashable ``seed``, the same
        in every process: an integer in that range is used as it is, anything else gives the
        first 4 bytes of the SHA-256 of its type and representation. Equal numbers give equal
        seeds whatever their type (``5``, ``np.int64(5)`` and ``5.0`` alike), and so do a
        ``str`` and an ``np.str_`` of the same text."""
        value = seed
        if isinstance(value, (bool, np.bool_, numbers.Integral)):
            value = int(value)
        elif isinstance(value, (float, np.floating)):
            value = int(value) if float(value).is_integer() else float(value)
        elif isinstance(value, str):
            value = str(value)
        if type(value) is int and 0 <= value < 2**32:
            return value
        text = "%s:%r" % (type(value).__qualname__, value)
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
        return int.from_bytes(digest[:4], "big")

    @staticmethod
    def _is_missing(x: Any) -> bool:
        """The data-frame library's missing test for one value (None, NaN, NaT, pd.NA)."""
        return bool(pd.api.types.is_scalar(x) and pd.isna(x))

    def fit(self, df: pd.DataFrame) -> "Cluster":
        """Cluster the distinct values of ``idx`` in ``df`` by the means of the feature
        columns over their rows; a ``Cluster`` already fitted is left as it is. Nothing is
        changed when fitting fails.

        Raises:
            KeyError: ``df`` lacks ``idx`` or a feature column.
            TypeError: ``codes`` is not a number.
            ValueError: ``codes`` is not a whole number of at least 1, ``df`` holds no value
                of ``idx``, or no value has a finite mean of every feature.
        """
        if self._fitted:
            return self
        codes = self.codes
        if isinstance(codes, (bool, np.bool_)) or not isinstance(codes, numbers.Real):
            raise TypeError(
                "codes must be a whole number of clusters (got %s)" % type(codes).__name__
            )
        if not float(codes).is_integer() or codes < 1:
            raise ValueError("codes must be a whole number of at least 1 (got %r)" % (codes,))
        means = df[[self.idx] + self.features].groupby(self.idx, observed=True).mean()
        if len(means) == 0:
            raise ValueError("Column '%s' holds no value to cluster" % (self.idx,))
        complete = means.dropna()
        means = means.fillna(complete.mean())
        profiles = means.to_numpy(dtype=np.float64)
        if not np.isfinite(profiles).all():
            if len(complete) == 0:
                raise ValueError(
                    "No value of column '%s' has a mean of every feature" % (self.idx,)
                )
            raise ValueError("The feature means of column '%s' are not finite" % (self.idx,))
        whitened = cluster.whiten(profiles)
        # k-means draws its first centroids among the profiles: never ask it for more
        # clusters than there are distinct profiles.
        distinct = len(np.unique(whitened, axis=0))
        book, _ = cluster.kmeans(whitened, min(int(codes), distinct))
        assigned, _ = cluster.vq(whitened, book)
        custmap = {
            value: int(code) for value, code in zip(means.index.tolist(), assigned, strict=True)
        }
        catmap: Dict[int, List[Any]] = {}
        for value, code in custmap.items():
            catmap.setdefault(code, []).append(value)
        self.book = book
        self.catmap = dict(sorted(catmap.items()))
        self.custmap = custmap
        self._fitted = True
        return self

    def transform(self, df: pd.DataFrame) -> pd.DataFrame:
        """Replace every entry of column ``idx`` of ``df`` by its code, in place; a value that
        ``fit`` did not see, or a missing value, becomes missing. Returns ``df``.

        Raises:
            KeyError: ``df`` lacks ``idx``.
            TypeError: the ``Cluster`` is not fitted and ``df`` has rows.
        """
        column = df[self.idx]
        custmap = self.custmap
        if custmap is None:
            if len(df) > 0:
                raise TypeError("This Cluster is not fitted: call fit before transform")
            custmap = {}
        df[self.idx] = column.map(custmap)
        return df

    def sample(self, x: Any, seed: Optional[Hashable] = None) -> Any:
        """A value of ``idx`` from the cluster of code ``x``, chosen uniformly; ``x`` itself
        when it is missing. With a ``seed``, equal (``x``, ``seed``) pairs give equal values in
        every process, drawn from a generator of that seed alone (numpy's global generator is
        left as it is); without one, the draw comes from numpy's global generator.

        Raises:
            TypeError: the ``Cluster`` is not fitted.
            KeyError: ``x`` is not a code.
        """
        if self._is_missing(x):
            return x
        if self.catmap is None:
            raise TypeError("This Cluster is not fitted: call fit before sample")
        members = self.catmap[x]
        if seed is None:
            position = np.random.choice(len(members))
        else:
            position = np.random.RandomState(self._seed32(seed)).choice(len(members))
        return members[int(position)]
