"""Telling a single missing value apart, for the person model and its hidden models."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd


def _is_missing(value: Any) -> bool:
    """Whether a single value is missing (None, NaN, NaT or pandas' NA)."""
    if value is None or isinstance(value, str):
        return value is None
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(missing) if np.ndim(missing) == 0 else False
