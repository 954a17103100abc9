"""Spike indicator for a continuous column: values that hold a large share of the column.

An amount that is 0 in most rows, or a score that is capped, is one point of mass and a spread
of other values. Learned as one continuous column, the point is smeared (after scaling it is one
position among the others, and the engine gives back values around it, or too many of it).
:class:`SpikeTransformer` learns each such value, a *spike*, as a class of its own, so that the
engine learns which rows hold a spike jointly with the rest of the row, and the continuous part
learns only the other values:

- ``fit`` finds the spikes: among the present, finite values of the column, the values that
  each hold at least ``min_share`` of those values (and at least two rows: a value seen once is
  no point of mass), largest share first, at most ``max_spikes``. At least one other value
  remains for the continuous part: when every distinct value would be a spike, the rarest of
  them stays a regular value.
- ``transform`` adds the column "<name>_spike" (64-bit integers: 1 for a regular or missing
  value, ``k`` + 2 for spike ``k``) and sets the column to NaN where a spike was, so that the
  continuous value ignores those rows as it ignores missing ones (the scalers pass NaN through).
- ``inverse_transform`` writes spike ``k`` where the indicator is ``k`` + 2, keeps the generated
  value elsewhere (also for a class no spike was found for), and removes the indicator.

How many classes the indicator has is fixed when the transformer is built, before it sees any
data: the engine values are built from the unfitted chain of the column, and the number of
classes of a categorical value is part of the value. So ``max_spikes`` is a setting of the
transformer, the indicator always has ``max_spikes`` + 1 classes (``num_categories``), and a
fit that finds fewer spikes leaves the other classes unused (they never occur in the training
data). The table transformer decides from the column's meta whether the step is needed, with
:func:`possible_spikes`: the meta knows the number of rows, the missing share and the distinct
values, and ``k`` spikes of at least ``t`` rows each (``t`` >= 2) leave at least one row to
each other distinct value, so ``k`` (``t`` - 1) <= rows - distinct values. A column of distinct
measurements gets no spike step; a column that may hold spikes gets as many classes as it can
hold spikes (at most ``max_spikes``). Transformer, engine values and stored models all read
the one setting, so they agree, also for a model stored and loaded again.

The spikes are stored as Python numbers (ints for an integer column) in the dictionary form's
state.
"""

import logging
import math
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.transformer.base import Transformer
from vantelo.transformer.exceptions import TransformerNotFitError
from vantelo.util.typecheck import check_arg

__all__ = ["SpikeTransformer", "possible_spikes"]

logger = logging.getLogger(__name__)

_DEFAULT_MIN_SHARE = 0.1
_DEFAULT_MAX_SPIKES = 3
# The fewest rows of a spike.
_MIN_ROWS = 2


def _check_settings(min_share: Any, max_spikes: Any) -> None:
    check_arg("min_share", min_share, float)
    check_arg("max_spikes", max_spikes, int)
    if not 0.0 < min_share <= 1.0:
        raise ValueError("min_share must lie in (0, 1], got %r" % min_share)
    if max_spikes < 1:
        raise ValueError("max_spikes must be at least 1, got %d" % max_spikes)


def _numbers(column: pd.Series) -> np.ndarray:
    """The column's values as a new float64 array, NaN for a missing value.

    Raises:
        TypeError, ValueError: when the column does not hold numbers.
    """
    return column.to_numpy(dtype=np.float64, na_value=np.nan, copy=True)


def _is_integer_column(column: pd.Series) -> bool:
    return pd.api.types.is_integer_dtype(column.dtype) and not pd.api.types.is_bool_dtype(
        column.dtype
    )


def possible_spikes(
    meta: Any, min_share: float = _DEFAULT_MIN_SHARE, max_spikes: int = _DEFAULT_MAX_SPIKES
) -> int:
    """The most spikes (of at least ``min_share`` of the present values each, at most
    ``max_spikes``) that the column ``meta`` describes can hold: 0 for a meta that is not
    extracted or whose distinct values are too many for any spike (see the module description).

    Args:
        meta: the meta of a numeric column (its categories are its distinct values).
        min_share: the share of the present values a spike holds at least.
        max_spikes: the most spikes wanted.

    Raises:
        TypeError, ValueError: for settings of the wrong type or out of range.
    """
    _check_settings(min_share, max_spikes)
    try:
        categories = list(meta.categories)
        num_rows = meta.num_rows
        nan_freq = meta.nan_freq
    except (MetaNotExtractedError, AttributeError, TypeError):
        return 0
    if num_rows is None or nan_freq is None:
        return 0
    present = int(round(num_rows * (1.0 - float(nan_freq))))
    if len(categories) > present:
        return 0  # at most one missing category: a distinct value in (nearly) every row
    try:
        numbers = np.asarray(categories, dtype=np.float64)
    except (TypeError, ValueError):
        return 0  # not a column of numbers
    finite = np.isfinite(numbers)
    distinct = int(np.count_nonzero(finite))
    # An infinity is present in the meta but no value a spike could be.
    rows = present - int(np.count_nonzero(~finite & ~np.isnan(numbers)))
    if distinct < 2 or rows <= distinct:
        return 0
    needed = max(math.ceil(min_share * rows), _MIN_ROWS)  # the rows a spike holds at least
    most = min(max_spikes, distinct - 1, rows // needed, (rows - distinct) // (needed - 1))
    return max(most, 0)


class SpikeTransformer(Transformer):
    """Learns the values that hold a large share of a continuous column as classes of their own
    (see the module description).

    Args:
        name: the column.
        min_share: the share of the present, finite values that a spike holds at least.
        max_spikes: the most spikes learned; the indicator has ``max_spikes`` + 1 classes.

    Raises:
        TypeError: when ``name`` is not exactly a str, ``min_share`` not exactly a float or
            ``max_spikes`` not exactly an int.
        ValueError: when ``min_share`` is not in (0, 1] or ``max_spikes`` is below 1.
    """

    def __init__(
        self,
        name: str,
        min_share: float = _DEFAULT_MIN_SHARE,
        max_spikes: int = _DEFAULT_MAX_SPIKES,
    ) -> None:
        check_arg("name", name, str)
        _check_settings(min_share, max_spikes)
        super().__init__(name)
        self.min_share = min_share
        self.max_spikes = max_spikes
        self._spikes: Optional[List[Any]] = None

    def __repr__(self) -> str:
        return '%s(name="%s", min_share=%r, max_spikes=%d)' % (
            type(self).__name__,
            self.name,
            self.min_share,
            self.max_spikes,
        )

    @property
    def spike_column(self) -> str:
        """The name of the indicator column."""
        return self.name + "_spike"

    @property
    def num_categories(self) -> int:
        """The indicator's classes: 1 for a regular value and one per possible spike."""
        return self.max_spikes + 1

    @property
    def spikes(self) -> List[Any]:
        """A new list of the fitted spikes, largest share first.

        Raises:
            TransformerNotFitError: before ``fit``.
        """
        return list(self._require_spikes())

    @property
    def out_columns(self) -> List[str]:
        """The column and its indicator."""
        return [self.name, self.spike_column]

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> "SpikeTransformer":
        """Find the spikes of the column of ``df`` (``df`` is not changed); returns the
        transformer.

        Raises:
            KeyError: when the column is missing.
            TypeError, ValueError: when the column does not hold numbers.
        """
        column = df[self.name]
        values = _numbers(column)
        values = values[np.isfinite(values)] + 0.0  # -0.0 counts as 0.0
        spikes: List[Any] = []
        if len(values) > 0:
            uniques, counts = np.unique(values, return_counts=True)
            # Largest share first; equal shares in ascending order of value.
            order = np.lexsort((uniques, -counts))
            needed = max(self.min_share * len(values), _MIN_ROWS)
            chosen = [i for i in order[: self.max_spikes] if counts[i] >= needed]
            if len(chosen) == len(uniques):
                chosen = chosen[:-1]  # the continuous part keeps a value to learn
            whole = _is_integer_column(column)
            spikes = [int(uniques[i]) if whole else float(uniques[i]) for i in chosen]
        logger.debug("Column %r: spikes %s", self.name, spikes)
        self._spikes = spikes
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame:
        """Write the indicator and set the column to NaN where it holds a spike, in place (the
        column becomes float64, float32 staying float32).

        Raises:
            TransformerNotFitError: before ``fit`` (the frame is then unchanged).
            KeyError: when the column is missing (the frame is then unchanged).
            TypeError, ValueError: when the column does not hold numbers (frame unchanged).
        """
        spikes = self._require_spikes()
        column = df[self.name]
        values = _numbers(column)
        indicator = np.ones(len(values), dtype=np.int64)
        for k, spike in enumerate(spikes):
            indicator[values == float(spike)] = k + 2
        values[indicator >= 2] = np.nan
        dtype = np.float32 if column.dtype == np.float32 else np.float64
        # Both results are ready: only now is the frame written.
        df[self.name] = pd.Series(values.astype(dtype), index=df.index)
        df[self.spike_column] = pd.Series(indicator, index=df.index)
        return df

    def inverse_transform(
        self, df: pd.DataFrame, produce_nans: bool = True, **kwargs: Any
    ) -> pd.DataFrame:
        """Write spike ``k`` where the indicator is ``k`` + 2 and drop the indicator, in place;
        the column becomes float64. Other rows keep their values, missing ones included;
        ``produce_nans`` changes nothing here (a spike is a value, not a missing one).

        Raises:
            TransformerNotFitError: before ``fit`` (the frame is then unchanged).
            KeyError: when the column or the indicator is missing (the frame is then unchanged).
            TypeError, ValueError: when they do not hold numbers (frame unchanged).
        """
        spikes = self._require_spikes()
        indicator = _numbers(df[self.spike_column])
        values = _numbers(df[self.name])
        for k, spike in enumerate(spikes):
            values[indicator == k + 2] = float(spike)
        df[self.name] = pd.Series(values, index=df.index)
        df.drop(columns=self.spike_column, inplace=True)
        return df

    @classmethod
    def from_meta(cls, meta: Any) -> "SpikeTransformer":  # type: ignore[override]
        """The transformer of the column that ``meta`` describes, with the default settings."""
        return cls(meta.name)

    def _require_spikes(self) -> List[Any]:
        if self._spikes is None:
            raise TransformerNotFitError(str(self) + " has not been fit.")
        return self._spikes

    # -- dictionary form --------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        """{"spikes": the fitted spikes as Python numbers}, empty before ``fit``."""
        if self._spikes is None:
            return {}
        return {"spikes": list(self._spikes)}

    def _load_state(self, state: Dict[str, Any]) -> None:
        """Put back the spikes that :meth:`_state` gave.

        Raises:
            TypeError: when ``state`` is not exactly a dict, "spikes" not exactly a list or a
                spike neither an int nor a float.
            ValueError: when a spike is not finite, or more spikes are stored than
                ``max_spikes`` allows.
        """
        check_arg("state", state, dict)
        if "spikes" not in state:
            return
        spikes = check_arg("spikes", state["spikes"], list)
        for spike in spikes:
            if type(spike) not in (int, float):
                check_arg("spikes", spike, float)
            if not math.isfinite(spike):
                raise ValueError("A stored spike of '%s' is not finite: %r" % (self.name, spike))
        if len(spikes) > self.max_spikes:
            raise ValueError(
                "%d spikes of '%s' are stored, at most %d fit"
                % (len(spikes), self.name, self.max_spikes)
            )
        self._spikes = list(spikes)
