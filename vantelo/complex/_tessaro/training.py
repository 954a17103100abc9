"""Training the engine: the stream of training batches, the callbacks and the fit.

The endless, shuffled dataset of the transformed rows, packed into one float and one integer
matrix and served by shuffled row indices (under differential privacy, fresh batches of
distinct rows for every step), the training callbacks (privacy accounting, the
learning managers), the steps run per call of the training function, and the fit with its
warning when open-ended training used up its epochs.
"""

from __future__ import annotations

import warnings
from math import gcd
from typing import Any, List, Optional

import pandas as pd

from vantelo._lazy import LazyModule
from vantelo.util.typecheck import check_arg, check_result

# Imported when an engine trains.
tf = LazyModule("tensorflow")
keras = LazyModule("keras")

# Runs of at most this many steps take one step per call of the training function.
_SHORT_RUN_STEPS = 200
# Epochs of open-ended training, and the log the managers watch.
_OPEN_ENDED_EPOCHS = 400
_TOTAL_LOSS = "total_loss"

_UNFINISHED_WARNING = (
    "Model possibly hasn't finished learning. Consider calling synth.learn(df) again to "
    "improve modelling performance."
)


def tf_dataset(
    synth: Any,
    df_train_pre: pd.DataFrame,
    shuffle_buffer: Optional[int],
    prefetch_buffer_size: int,
) -> Optional[tf.data.Dataset]:
    """The dataset of :meth:`TessaroSynthesizer.create_tf_dataset`: endless batches of
    packed rows (the engine columns of ``batch_size`` rows as one float and one integer
    matrix, see ``PackedRows``).

    The rows are packed once; the stream shuffles row indices, not rows, and gathers each
    batch's rows from the packed matrices, so that its memory does not grow with the columns
    and a shuffle buffer holds one integer per row. With a buffer of at least the frame's
    rows (the default), every pass over the rows is a fresh permutation of them.

    Raises:
        KeyError: an engine column is missing from ``df_train_pre``.
    """
    check_arg("shuffle_buffer", shuffle_buffer, int, optional=True)
    check_arg("prefetch_buffer_size", prefetch_buffer_size, int)
    if synth._has_nothing_to_learn():
        return None
    num_rows = len(df_train_pre)
    cap = synth.config.buffer_size if synth.config.buffer_size is not None else num_rows
    default_buffer = num_rows if num_rows < cap else cap
    if shuffle_buffer is None:
        shuffle_buffer = check_result(default_buffer, int)
    batch_size = synth.config.batch_size
    if synth._stennick and batch_size > num_rows:
        raise ValueError(
            "Under differential privacy a batch holds distinct rows: the batch size %d "
            "is larger than the %d rows of the frame; set the configuration's "
            "batch_size to at most %d." % (batch_size, num_rows, num_rows)
        )
    from vantelo.common.values.packed import PackedRows

    packed = synth._engine.df_value.packed_layout().pack_frame(df_train_pre)
    with tf.name_scope("dataset"):
        continuous = tf.convert_to_tensor(packed.continuous)
        categorical = tf.convert_to_tensor(packed.categorical)
        del packed

        def gather(rows: tf.Tensor) -> PackedRows:
            return PackedRows(tf.gather(continuous, rows), tf.gather(categorical, rows))

        row_ids = tf.range(num_rows, dtype=tf.int64)
        if synth._stennick:

            def draw(seed: tf.Tensor) -> tf.Tensor:
                rows = tf.random.experimental.stateless_shuffle(row_ids, seed=seed)
                return rows[:batch_size]

            # One pair of fresh random seeds per step, each giving its own subset.
            indices = tf.data.Dataset.random().batch(2)
            indices = indices.map(draw, num_parallel_calls=tf.data.AUTOTUNE)
        elif shuffle_buffer >= num_rows:

            def permutation(seed: tf.Tensor) -> tf.Tensor:
                return tf.random.experimental.stateless_shuffle(row_ids, seed=seed)

            # A fresh permutation of the rows for every pass; batches run across passes.
            indices = tf.data.Dataset.random().batch(2).map(permutation).unbatch()
            indices = indices.batch(batch_size, drop_remainder=True)
        else:
            indices = tf.data.Dataset.range(num_rows).shuffle(max(shuffle_buffer, 1)).repeat()
            indices = indices.batch(batch_size, drop_remainder=True)
        dataset = indices.map(gather, num_parallel_calls=tf.data.AUTOTUNE)
        dataset = dataset.prefetch(prefetch_buffer_size)
    return dataset


def fit_engine(
    synth: Any,
    data: tf.data.Dataset,
    epochs: Optional[int],
    steps_per_epoch: int,
    callbacks: Optional[List[keras.callbacks.Callback]],
    verbose: int,
    data_size: Optional[int],
) -> None:
    """The fit of :meth:`TessaroSynthesizer.fit_engine`."""
    check_arg("epochs", epochs, int, optional=True)
    check_arg("steps_per_epoch", steps_per_epoch, int)
    check_arg("callbacks", callbacks, list, optional=True)
    check_arg("verbose", verbose, int)
    check_arg("data_size", data_size, int, optional=True)
    if synth._has_nothing_to_learn():
        return
    if verbose < 0:
        engine_verbose, callback_verbose = -verbose, 0
    else:
        engine_verbose, callback_verbose = 0, verbose
    num_iterations = None if epochs is None else epochs * steps_per_epoch
    # A copy: the caller's list is not extended with this call's callbacks.
    fit_callbacks = list(callbacks) if callbacks is not None else []
    created = synth.create_callbacks(
        num_iterations=num_iterations, verbose=callback_verbose, data_size=data_size
    )
    fit_callbacks.extend(created)
    planned_steps = None if epochs is None else epochs * steps_per_epoch
    if epochs is None:
        epochs = _OPEN_ENDED_EPOCHS
    synth._steps_per_execution_for(steps_per_epoch, planned_steps)
    if synth._stennick and getattr(synth._engine, "steps_per_execution", 1) > 1:
        from vantelo.common import DifferentialPrivacyCallback

        planned = epochs * steps_per_epoch
        for privacy in created:
            if isinstance(privacy, DifferentialPrivacyCallback):
                fits = privacy.steps_within_budget(planned, optimizer=synth.optimizer)
                steps = gcd(int(synth._engine.steps_per_execution), fits) if fits else 1
                if fits < planned and steps != synth._engine.steps_per_execution:
                    # The budget ends this fit: calls of a divisor of the steps that fit,
                    # so that training stops right after the last of them, not a call
                    # earlier.
                    synth._engine.steps_per_execution = steps
                    synth._engine.train_function = None
    steps_before = int(synth.optimizer.iterations.numpy())
    synth._engine.fit(
        data,
        steps_per_epoch=steps_per_epoch,
        epochs=epochs,
        callbacks=fit_callbacks,
        verbose=engine_verbose,
    )
    steps_taken = int(synth.optimizer.iterations.numpy()) - steps_before
    if num_iterations is None and steps_taken == steps_per_epoch * epochs:
        warnings.warn(_UNFINISHED_WARNING)


def steps_per_execution_for(
    synth: Any, steps_per_epoch: int, planned_steps: Optional[int] = None
) -> None:
    """Run as many steps per call of the training function as the configuration asks,
    but a divisor of the epoch's steps: Keras runs whole calls, so an epoch would
    otherwise take more steps than it is given. A short run (``planned_steps`` at most
    ``_SHORT_RUN_STEPS``) takes one step per call: the multi-step function is traced
    twice, which costs more than a few hundred single calls save."""
    engine = synth._engine
    wanted = max(1, int(getattr(synth.config, "steps_per_execution", 1) or 1))
    if planned_steps is not None and planned_steps <= _SHORT_RUN_STEPS:
        wanted = 1
    steps = gcd(wanted, steps_per_epoch) if steps_per_epoch > 0 else 1
    if getattr(engine, "steps_per_execution", 1) != steps:
        engine.steps_per_execution = steps
        # The traced training function holds the old count.
        engine.train_function = None


def training_callbacks(
    synth: Any, num_iterations: Optional[int], verbose: int, data_size: Optional[int]
) -> List[keras.callbacks.Callback]:
    """The callbacks of :meth:`TessaroSynthesizer.create_callbacks`."""
    check_arg("num_iterations", num_iterations, int, optional=True)
    check_arg("verbose", verbose, int)
    check_arg("data_size", data_size, int, optional=True)
    from vantelo.common import DifferentialPrivacyCallback
    from vantelo.common.learning_manager import LearningManager, SimpleManager

    callbacks: List[keras.callbacks.Callback] = []
    if synth._stennick:
        privacy = synth._privacy_config
        callbacks.append(
            DifferentialPrivacyCallback(
                epsilon=privacy.epsilon,
                noise_multiplier=privacy.noise_multiplier,
                delta=privacy.delta,
                batch_size=synth.config.batch_size,
                data_size=data_size if data_size is not None else synth.df_meta.num_rows,
                verbose=verbose,
                # The engine's record of every private step so far: the budget spent
                # accumulates over all training calls and is stored with the engine.
                history=synth._engine.privacy_history,
                # As create_tf_dataset draws the private batches.
                sampling="without_replacement",
            )
        )
    if num_iterations is not None:
        callbacks.append(SimpleManager(_TOTAL_LOSS, steps=num_iterations, verbose=verbose))
    else:
        callbacks.append(LearningManager(_TOTAL_LOSS, 1e-4, patience=10, verbose=verbose))
        callbacks.append(
            keras.callbacks.ReduceLROnPlateau(_TOTAL_LOSS, factor=0.5, patience=5, mode="min")
        )
    return callbacks
