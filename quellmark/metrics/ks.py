"""The two-sample Kolmogorov-Smirnov distance between two columns."""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vantelo.common.check import SDKCheck
from vantelo.util.typecheck import arg_type_error

__all__ = ["KolmogorovSmirnovDistanceTest"]


class KolmogorovSmirnovDistanceTest:
    """The largest gap between the empirical distribution functions of two numeric or
    date-time columns (the two-sample Kolmogorov-Smirnov statistic, from 0 to 1).

    Args:
        check: the column checks to use (a new :class:`SDKCheck` when none is given).

    Raises:
        TypeError: ``check`` is not an :class:`SDKCheck`.
    """

    def __init__(self, check: Optional[SDKCheck] = None) -> None:
        if check is None:
            check = SDKCheck()
        elif not isinstance(check, SDKCheck):
            raise arg_type_error("check", SDKCheck, check)
        self.check = check

    def __call__(self, sr_a: Any, sr_b: Any) -> float:
        """The KS statistic between ``sr_a`` and ``sr_b``; NaN when either has no values left
        after its missing values are dropped.

        Raises:
            TypeError: an argument is not a series.
            ValueError: the two series are not both numeric or both date-time.
        """
        return self.test(sr_a, sr_b)[0]

    def test(self, sr_a: Any, sr_b: Any) -> Tuple[float, float]:
        """The pair (KS statistic, two-sided p-value) of ``sr_a`` against ``sr_b``; (NaN, NaN)
        when either has no values left after its missing values are dropped.

        Raises:
            TypeError: an argument is not a series.
            ValueError: the two series are not both numeric or both date-time.
        """
        a = self._values(sr_a, "sr_a")
        b = self._values(sr_b, "sr_b")
        kind_a, kind_b = self.check.column_kind(sr_a), self.check.column_kind(sr_b)
        if kind_a != kind_b:
            raise ValueError(
                f"Cannot compare a {kind_a} column with a {kind_b} column "
                f"('{sr_a.name}' and '{sr_b.name}')"
            )
        if len(a) == 0 or len(b) == 0:
            return float("nan"), float("nan")
        result = ks_2samp(a, b)
        return float(result.statistic), float(result.pvalue)

    def _values(self, sr: Any, name: str) -> np.ndarray:
        if not isinstance(sr, pd.Series):
            raise arg_type_error(name, pd.Series, sr)
        kind = self.check.column_kind(sr)
        if kind == "categorical":
            raise ValueError(
                f"Column '{sr.name}' is neither numeric nor date-time; "
                "the Kolmogorov-Smirnov distance needs ordered values"
            )
        values = sr.dropna()
        if kind == "datetime":
            values = pd.to_datetime(values)
            if getattr(values.dt, "tz", None) is not None:
                values = values.dt.tz_convert("UTC").dt.tz_localize(None)
            # Nanoseconds since the epoch keep the order and the gaps of the dates.
            return values.astype("datetime64[ns]").to_numpy().view("int64").astype(float)
        return values.to_numpy(dtype=float)
