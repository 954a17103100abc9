"""Calibration after learning: generated category shares and marginals matched to the learned
ones."""

from __future__ import annotations

import logging
from typing import Any

import numpy as np
import pandas as pd

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")


def calibrate(synth: Any, df_pre: pd.DataFrame) -> None:
    """Match the category shares and the marginals of the numbers generated from the prior
    to the learned ones (see ``TessaroEngine.calibrate_categories`` and
    ``calibrate_continuous``; ``df_pre`` is the transformed training frame). Not under
    differential privacy: they are statistics of the whole table that the private
    training does not cover."""
    if synth._stennick:
        logger.info(
            "Differentially private training: generated category shares are not "
            "calibrated to the table's shares."
        )
        return
    rules = list(synth.df_meta.associations) + list(synth._learned_associations)
    calibrated = synth._engine.calibrate_categories(association_rules=rules)
    logger.debug("Calibrated the generated shares of %s", calibrated)
    learned = {
        name: df_pre[name].to_numpy(dtype=np.float64, na_value=np.nan)
        for name in df_pre.columns
        if df_pre[name].dtype.kind == "f"
    }
    mapped = synth._engine.calibrate_continuous(learned, association_rules=rules)
    logger.debug("Mapped the generated marginals of %s", mapped)
