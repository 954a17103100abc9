"""The generation loop of the recurrent state-space model of the sequence synthesizers.

:class:`StateSpaceGeneration` holds what
:class:`~vantelo.common.generative.vorlind.DeepStateSpaceModel` (which inherits it) runs to
generate one entity: the checks of the inputs, the steps of the transition and emission
networks (written with the library's loops, so that one code runs eagerly or traced), the traced
graphs kept per form of input, and the decoding of the generated outputs. It reads the model's
networks and engine containers from ``self``.
"""

from typing import Any, Callable, Dict, List, Optional, Tuple

import tensorflow as tf

from vantelo.metadata.rules import Association
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["StateSpaceGeneration"]


class StateSpaceGeneration:
    """The generation methods of the state-space model (see the module description); the
    model's ``transition_loop`` and ``synthesize`` call them."""

    @staticmethod
    def _rows(name: str, tensor: Any, dtype: Any = tf.float32) -> tf.Tensor:
        """``tensor`` as a rank-2 tensor of ``dtype``.

        Raises:
            ValueError: it is not of rank 2.
        """
        tensor = tf.convert_to_tensor(tensor, dtype=dtype)
        if len(tensor.shape) != 2:
            raise ValueError(
                "%s must be a tensor of rank 2 (rows, width), got shape %s"
                % (name, tuple(tensor.shape))
            )
        return tensor

    def _step_input(
        self, series: tf.Tensor, z_id: tf.Tensor, x_exog: Optional[tf.Tensor], row: Any
    ) -> tf.Tensor:
        """The transition input of one step: the series part, the entity code and, when
        given, exogenous row ``row`` (an int or an int32 scalar), (1, 1, width)."""
        ones = tf.ones(shape=(1, 1, 1), dtype=tf.float32)
        parts = [series, z_id * ones]
        if x_exog is not None:
            # A gathered row keeps its static shape (1, I_exog) when ``row`` is a tensor.
            parts.append(tf.gather(x_exog, [row]) * ones)
        return tf.concat(parts, axis=-1)

    def _feedback(
        self,
        e: tf.Tensor,
        association_rules: Optional[List[Association]],
        produce_nans: bool = True,
    ) -> tf.Tensor:
        """A generated output encoding (1, 1, O_series) decoded under the rules (missing
        values only with ``produce_nans``) and encoded again as time-series inputs,
        (1, 1, I_series)."""
        return self.df_value_calventh.unify_inputs(
            self.df_value_calventh.output_tensors(
                e, association_rules=association_rules, produce_nans=produce_nans
            )
        )

    @staticmethod
    def _gaussian_draw(mean: tf.Tensor, stddev: tf.Tensor) -> tf.Tensor:
        return mean + tf.random.normal(shape=tf.shape(stddev), dtype=tf.float32) * stddev

    def _generation_inputs(
        self,
        n: int,
        x_exog: Optional[tf.Tensor],
        x_calventh: Optional[tf.Tensor],
        association_rules: Optional[List[Association]],
        x_overwrite: Optional[tf.Tensor],
        mask: Optional[tf.Tensor],
    ) -> Tuple[Any, Any, Any, Any]:
        """The checks of :meth:`transition_loop`, made before any step; returns ``x_exog``,
        ``x_calventh``, ``x_overwrite`` and ``mask`` as tensors (None where not given)."""
        check_arg("n", n, int)
        if association_rules is not None and type(association_rules) is not list:
            raise arg_type_error("association_rules", list, association_rules)
        if n < 1:
            raise ValueError("n must be at least 1, got %d" % n)
        T = 0
        if x_calventh is not None:
            x_calventh = self._rows("x_calventh", x_calventh)
            T = int(x_calventh.shape[0])
            if T == 0:
                raise ValueError("x_calventh holds no rows to warm the state on")
        if x_exog is not None:
            x_exog = self._rows("x_exog", x_exog)
            if int(x_exog.shape[0]) < max(n, T):
                raise ValueError(
                    "x_exog holds %d rows, %d are needed (one per generated and observed step)"
                    % (int(x_exog.shape[0]), max(n, T))
                )
        elif self.df_value_exog.learned_input_size() > 0:
            raise ValueError("x_exog is needed: the model has exogenous columns")
        if x_overwrite is not None:
            if mask is None:
                raise ValueError("x_overwrite is given without the mask of the units to force")
            x_overwrite = self._rows("x_overwrite", x_overwrite)
            if int(x_overwrite.shape[0]) < n:
                raise ValueError(
                    "x_overwrite holds %d rows, %d are needed (one per generated step)"
                    % (int(x_overwrite.shape[0]), n)
                )
            mask = tf.convert_to_tensor(mask, dtype=tf.bool)
        return x_exog, x_calventh, x_overwrite, mask

    def _generate_steps(
        self,
        n: tf.Tensor,
        z_id: tf.Tensor,
        x_exog: Optional[tf.Tensor],
        x_calventh: Optional[tf.Tensor],
        x_overwrite: Optional[tf.Tensor],
        mask: Optional[tf.Tensor],
        impute: tf.Tensor,
        association_rules: Optional[List[Association]],
        produce_nans: bool = True,
    ) -> Tuple[tf.Tensor, tf.Tensor]:
        """The steps of :meth:`transition_loop` on checked inputs, written with the library's
        loops so that the same code runs eagerly (one Python iteration per step) or traced
        into one graph. ``n`` is an int32 scalar, ``impute`` a boolean scalar; without
        ``produce_nans`` the decoding fed from step to step generates no missing value."""
        state = [
            tf.reshape(self.initial_network(z_id), (1, -1)),
            tf.reshape(self.initial_network2(z_id), (1, -1)),
        ]
        if x_calventh is None:
            e_0 = self._gaussian_draw(*self.emission_network(z_id))
            fed_0 = self._feedback(e_0, association_rules, produce_nans)
            step = self._step_input(fed_0, z_id, x_exog, 0)
            h_t, hidden, cell = self.transition_rnn(step, initial_state=state)
        else:
            # Warm-up on the observed rows as they are: no draw, nothing emitted.
            def observed(i: Any) -> tf.Tensor:
                return tf.expand_dims(tf.gather(x_calventh, [i]), axis=1)

            step = self._step_input(observed(0), z_id, x_exog, 0)
            h_t, hidden, cell = self.transition_rnn(step, initial_state=state)

            def warm_up(i: Any, h_t: Any, hidden: Any, cell: Any) -> Tuple[Any, ...]:
                step = self._step_input(observed(i), z_id, x_exog, i)
                h_t, hidden, cell = self.transition_rnn(step, initial_state=[hidden, cell])
                return i + 1, h_t, hidden, cell

            _, h_t, hidden, cell = tf.while_loop(
                lambda i, *_: i < tf.shape(x_calventh)[0],
                warm_up,
                (tf.constant(1, dtype=tf.int32), h_t, hidden, cell),
            )

        def emit(t: Any, h_t: tf.Tensor) -> Tuple[tf.Tensor, tf.Tensor, tf.Tensor]:
            """Step t (from 1): its latent state, its output (forced units in place) and
            the output the next step is fed from."""
            z_t = self._gaussian_draw(*self.transition_network(h_t))
            y_t = self._gaussian_draw(*self.emission_network(z_t))
            fed = y_t
            if x_overwrite is not None:
                o = tf.gather(x_overwrite, [t - 1])
                given = tf.math.logical_not(tf.math.is_nan(o))
                # With impute, a NaN forces nothing; without, it is copied into y.
                condition = tf.math.logical_and(
                    mask, tf.math.logical_or(tf.math.logical_not(impute), given)
                )
                forced = tf.expand_dims(o, axis=1)
                # A forced NaN stays in the result, but the next step reads the generated
                # value of that unit: a NaN fed to the transition would spoil every later step.
                fed = tf.where(tf.math.logical_and(given, mask), forced, y_t)
                y_t = tf.where(condition, forced, y_t)
            return z_t, y_t, fed

        zs = tf.TensorArray(tf.float32, size=n, element_shape=(1, self.latent_size))
        ys = tf.TensorArray(
            tf.float32, size=n, element_shape=(1, self.df_value_calventh.learned_output_size())
        )

        def generate(t: Any, h_t: Any, hidden: Any, cell: Any, zs: Any, ys: Any) -> Tuple[Any, ...]:
            z_t, y_t, fed = emit(t, h_t)
            zs = zs.write(t - 1, z_t[0])
            ys = ys.write(t - 1, y_t[0])
            fed_inputs = self._feedback(fed, association_rules, produce_nans)
            step = self._step_input(fed_inputs, z_id, x_exog, t)
            h_t, hidden, cell = self.transition_rnn(step, initial_state=[hidden, cell])
            return t + 1, h_t, hidden, cell, zs, ys

        # Steps 1 to n - 1 feed the next step; step n only emits.
        _, h_t, _, _, zs, ys = tf.while_loop(
            lambda t, *_: t < n,
            generate,
            (tf.constant(1, dtype=tf.int32), h_t, hidden, cell, zs, ys),
        )
        z_t, y_t, _ = emit(n, h_t)
        zs = zs.write(n - 1, z_t[0])
        ys = ys.write(n - 1, y_t[0])
        # (n, 1, width) to (1, n, width).
        return (
            tf.transpose(zs.stack(), perm=[1, 0, 2]),
            tf.transpose(ys.stack(), perm=[1, 0, 2]),
        )

    def _compiled_generation(
        self,
        n: int,
        z_id: Any,
        x_exog: Optional[tf.Tensor],
        x_calventh: Optional[tf.Tensor],
        x_overwrite: Optional[tf.Tensor],
        mask: Optional[tf.Tensor],
        association_rules: Optional[List[Association]],
        decode: bool,
        produce_nans: bool = True,
    ) -> Optional[Callable[[int, Any], Any]]:
        """The traced generation for checked inputs of this form: a function of ``n`` and
        ``impute`` that gives what :meth:`transition_loop` gives (with ``decode``, what
        :meth:`synthesize` gives).

        None when generation runs eagerly, step by step: when the library is told to run
        functions eagerly (``tf.config.run_functions_eagerly(True)``, the switch to debug
        or to observe the per-step calls), when generation is itself being traced, for
        inputs of a shape or type the model does not expect (the library then reports the
        mismatch as it meets it) and for rules whose decoding cannot be traced.

        One graph serves every call with the same model, the same presence of ``x_exog``
        and ``x_calventh``, the same rules, the same ``produce_nans`` and the same global
        seed: ``n`` and every row count are graph inputs, and a call without overwrite runs
        the graph with nothing forced, so that it draws exactly as a call with an overwrite.
        The global seed is part of the key because a traced random operation keeps the seed
        it was traced with (``tf.random.set_seed`` then restarts its sequence, as it does
        for eager draws).
        """
        if not tf.executing_eagerly() or tf.config.functions_run_eagerly():
            return None
        L = self.latent_size
        O_series = self.df_value_calventh.learned_output_size()
        z_id = tf.convert_to_tensor(z_id)
        if z_id.dtype != tf.float32 or tuple(z_id.shape) != (1, 1, L):
            return None
        widths = (
            (x_exog, self.df_value_exog.learned_input_size()),
            (x_calventh, self.df_value_calventh.learned_input_size()),
            (x_overwrite, O_series),
        )
        for tensor, width in widths:
            if tensor is not None and tensor.shape[1] != width:
                return None
        if x_overwrite is None:
            x_overwrite = tf.zeros((n, O_series), dtype=tf.float32)
            mask = tf.zeros((1, 1, O_series), dtype=tf.bool)
        else:
            try:
                joint = tf.broadcast_static_shape(mask.shape, tf.TensorShape((1, 1, O_series)))
            except ValueError:
                return None
            if tuple(joint) != (1, 1, O_series):
                return None
            mask = tf.broadcast_to(mask, (1, 1, O_series))
        rules = list(association_rules or [])
        # The rules and their masks are held by the entry: their identities stay theirs.
        held = tuple((rule, getattr(rule, "binding_mask", None)) for rule in rules)
        key = (
            decode,
            x_exog is not None,
            x_calventh is not None,
            tuple((id(rule), id(binding)) for rule, binding in held),
            self._global_seed(),
            bool(produce_nans),
        )
        functions = self._generation_functions
        if key in functions:
            # Most recently used last.
            functions[key] = functions.pop(key)
        else:
            traced = self._trace_generation(
                decode, x_exog is not None, x_calventh is not None, rules, bool(produce_nans)
            )
            functions[key] = (traced, held)
            # A few graphs at most: a caller that reseeds before every entity traces anew
            # each time, and the graphs of earlier seeds are not kept for ever.
            while len(functions) > 8:
                del functions[next(iter(functions))]
        function = functions[key][0]
        if function is None:
            return None
        arguments = [z_id, x_overwrite, mask]
        arguments += [t for t in (x_exog, x_calventh) if t is not None]

        def run(n: int, impute: Any) -> Any:
            flag = tf.constant(bool(impute), dtype=tf.bool)
            return function(tf.constant(n, dtype=tf.int32), flag, *arguments)

        return run

    @staticmethod
    def _global_seed() -> Optional[int]:
        """The library's global random seed (None when none was set)."""
        try:
            from tensorflow.python.eager import context

            return context.global_seed()
        except (ImportError, AttributeError):  # pragma: no cover - older library layouts
            return tf.compat.v1.get_default_graph().seed

    @property
    def _generation_functions(self) -> Dict[Any, Any]:
        """The traced generation loops of this model by input form (see
        :meth:`_compiled_generation`); kept outside the layer's tracked attributes, so that
        it adds nothing to the weights, the configuration or the dictionary form."""
        cache = self.__dict__.get("_generation_cache")
        if cache is None:
            cache = {}
            object.__setattr__(self, "_generation_cache", cache)
        return cache

    def _trace_generation(
        self,
        decode: bool,
        exogenous: bool,
        warm_up: bool,
        rules: List[Association],
        produce_nans: bool = True,
    ) -> Any:
        """The generation traced for inputs of this form (see :meth:`_compiled_generation`),
        or None when it cannot be traced."""
        L = self.latent_size
        O_series = self.df_value_calventh.learned_output_size()
        signature = [
            tf.TensorSpec((), tf.int32),
            tf.TensorSpec((), tf.bool),
            tf.TensorSpec((1, 1, L), tf.float32),
            tf.TensorSpec((None, O_series), tf.float32),
            tf.TensorSpec((1, 1, O_series), tf.bool),
        ]
        if exogenous:
            signature.append(
                tf.TensorSpec((None, self.df_value_exog.learned_input_size()), tf.float32)
            )
        if warm_up:
            signature.append(
                tf.TensorSpec((None, self.df_value_calventh.learned_input_size()), tf.float32)
            )
        association_rules = rules if rules else None

        def steps(
            n: tf.Tensor,
            impute: tf.Tensor,
            z_id: tf.Tensor,
            x_overwrite: tf.Tensor,
            mask: tf.Tensor,
            *rest: tf.Tensor,
        ) -> Tuple[tf.Tensor, tf.Tensor]:
            rest_list = list(rest)
            x_exog = rest_list.pop(0) if exogenous else None
            x_calventh = rest_list.pop(0) if warm_up else None
            z, y = self._generate_steps(
                n,
                z_id,
                x_exog,
                x_calventh,
                x_overwrite,
                mask,
                impute,
                association_rules,
                produce_nans,
            )
            if not decode:
                return z, y
            return self._decode(z_id, y, association_rules, produce_nans)

        function = tf.function(steps, input_signature=signature, autograph=False)
        try:
            function.get_concrete_function()
        except Exception:  # noqa: BLE001 - a decoding that cannot be traced runs eagerly
            return None
        return function

    def _decode(
        self,
        z_id: tf.Tensor,
        y: tf.Tensor,
        association_rules: Optional[List[Association]],
        produce_nans: bool = True,
    ) -> Dict[str, tf.Tensor]:
        """The generated series ``y`` decoded under the rules (missing values only with
        ``produce_nans``), updated with the entity's constant columns decoded from ``z_id``
        (no draw gives their encoding)."""
        constant_encoding = self.id_linear(self.id_emission(z_id))
        result = self.df_value_calventh.output_tensors(
            y, association_rules=association_rules, produce_nans=produce_nans
        )
        result.update(self.df_value_const.output_tensors(constant_encoding))
        return result
