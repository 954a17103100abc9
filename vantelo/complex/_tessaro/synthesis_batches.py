"""Engine calls of synthesis: the batch-size check, one call for all rows or calls of at most a
batch each, and the frame of their outputs."""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo._lazy import LazyModule
from vantelo.metadata.rules import Association
from vantelo.util.typecheck import check_arg

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# Imported when the engine generates.
tf = LazyModule("tensorflow")

_ASSOCIATION_WARNING = (
    "Association rules are requested for the following columns that are not learned by the "
    "deep engine: %s, associations are currently only supported for columns modelled by the "
    "deep engine. These will be ignored."
)


def check_synthesis_batch_size(value: Any) -> None:
    """Refuse a synthesis batch size that is not None or a positive int.

    Raises:
        TypeError: when it is neither None nor exactly an int.
        ValueError: when it is 0 or negative.
    """
    check_arg("synthesis_batch_size", value, int, optional=True)
    if value is not None and value <= 0:
        raise ValueError(
            f"Given 'synthesis_batch_size' must be greater than zero or None, given '{value}'."
        )


def synthesize_once(
    synth: Any, num_rows: int, association_rules: List[Association], produce_nans: bool = True
) -> Dict[str, Any]:
    """One engine call for ``num_rows`` rows, with the rules that bind an engine value."""
    df_value = synth._engine.df_value
    engine_rules: List[Association] = []
    for rule in association_rules:
        if any(name in df_value for name in rule.associations) and not any(
            rule is r for r in engine_rules
        ):
            engine_rules.append(rule)
    if len(engine_rules) != len(association_rules):
        left_out = [
            name
            for rule in association_rules
            if not any(rule is r for r in engine_rules)
            for name in rule.associations
        ]
        logger.warning(_ASSOCIATION_WARNING, left_out)
    return synth._engine.synthesize(
        tf.constant(num_rows, dtype=tf.int64),
        association_rules=engine_rules,
        produce_nans=produce_nans,
    )


def synthesize_batches(
    synth: Any,
    num_rows: int,
    batch_size: int,
    association_rules: List[Association],
    progress_callback: Optional[Callable[[int], None]],
    produce_nans: bool = True,
) -> Dict[str, np.ndarray]:
    """Engine calls of at most ``batch_size`` rows (the remainder first), their outputs
    written one after the other into one array per output name."""
    joined: Optional[Dict[str, np.ndarray]] = None
    filled = 0

    def add(outputs: Any) -> None:
        nonlocal joined, filled
        if joined is None:
            if not isinstance(outputs, Mapping):
                raise AssertionError()
            joined = {}
            for name, tensor in outputs.items():
                values = np.asarray(tensor)
                joined[name] = np.empty((num_rows,) + values.shape[1:], dtype=values.dtype)
        rows = 0
        for name, tensor in outputs.items():
            values = np.asarray(tensor)
            rows = len(values)
            joined[name][filled : filled + rows] = values
        filled += rows

    remainder = num_rows % batch_size
    if remainder > 0:
        add(
            synth._engine.synthesize(
                tf.constant(remainder, dtype=tf.int64),
                association_rules=association_rules,
                produce_nans=produce_nans,
            )
        )
    n_batches = num_rows // batch_size
    for k in range(n_batches):
        add(
            synth._engine.synthesize(
                tf.constant(batch_size, dtype=tf.int64),
                association_rules=association_rules,
                produce_nans=produce_nans,
            )
        )
        if progress_callback is not None:
            progress_callback(round((k + 1) * 98 / n_batches))
    if joined is None:
        raise AssertionError()
    return joined


def _writable(tensor: Any) -> np.ndarray:
    """A tensor's values as a numpy array that may be written to."""
    values = tensor.numpy() if hasattr(tensor, "numpy") else np.asarray(tensor)
    return values if values.flags.writeable else values.copy()


def frame_of_outputs(outputs: Mapping[str, Any], num_rows: int) -> pd.DataFrame:
    """A frame of engine outputs: one column per name, rows labelled 0 to ``num_rows`` - 1.

    The arrays are taken as they are (no copy into consolidated blocks)."""
    columns = {name: _writable(tensor) for name, tensor in outputs.items()}
    return pd.DataFrame(columns, index=pd.RangeIndex(num_rows), copy=False)
