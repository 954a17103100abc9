"""Calibration of the tabular engine's generation after learning.

A variational engine decodes latent codes drawn from the standard normal prior; the codes of
the training rows fill that space unevenly, so the category shares and the marginals of the
numbers generated from the prior drift from the learned ones. The functions here fit the
categorical values' generation offsets and the continuous values' output maps so that they
match again (the engine's ``calibrate_categories`` and ``calibrate_continuous``).
"""

from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np
import tensorflow as tf

from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.util.typecheck import check_arg

__all__ = ["calibrate_categories", "calibrate_continuous"]

# Offset of a class the training column never held: its share is then below 1e-13.
_UNSEEN_CLASS_OFFSET = 30.0
# The most (rows x allowed combinations) entries the calibration of a rule's joint draw holds.
_MAX_CALIBRATION_CELLS = 4_000_000


def calibrate_continuous(
    engine: Any,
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
        for value in engine.df_value.flat_values()
        if isinstance(value, ContinuousValue) and value.name in learned
    ]
    for value in values:
        value.set_output_map(None)
    if not values or num_samples <= 0 or points < 2:
        return []
    generated = {
        name: np.asarray(tensor)
        for name, tensor in engine.synthesize(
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
    engine: Any,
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
        for value in engine.df_value.flat_values()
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
    z = tf.random.normal((num_samples, engine.latent_size))
    logits: Dict[str, List[np.ndarray]] = {value.name: [] for value in calibrated}
    for start in range(0, num_samples, batch_size):
        y = engine._decode_latent(z[start : start + batch_size], training=False)
        slices = engine.df_value.split_outputs(y)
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
        _calibrate_rule(engine, rule, logits, targets, rounds)
    return [value.name for value in calibrated]


def _calibrate_rule(
    engine: Any,
    rule: Any,
    logits: Dict[str, List[np.ndarray]],
    targets: Dict[str, np.ndarray],
    rounds: int,
) -> None:
    """Fit the offsets of the values ``rule`` binds to the shares of their joint draw."""
    cells = engine.df_value.rule_cells(rule)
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
    biases = {value.name: np.asarray(value.logit_bias, dtype=np.float64) for value in axis_values}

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
