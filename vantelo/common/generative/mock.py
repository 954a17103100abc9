"""A stand-in synthesizer that resamples the rows it was given, for testing code that drives
synthesizers."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional

import numpy as np
import pandas as pd

from vantelo.common.synthesizer import Synthesizer
from vantelo.util.typecheck import check_arg

if TYPE_CHECKING:
    from vantelo.metadata.data_frame_meta import DataFrameMeta

__all__ = ["MockSynthesizer"]


class MockSynthesizer(Synthesizer):
    """A synthesizer that learns nothing: it keeps the (preprocessed) training frame and
    generates rows by drawing its rows uniformly at random with replacement, from numpy's
    global random state.

    Until :meth:`learn` is called it draws from one row holding 1.0 in every column of the
    meta. Subclasses may override :meth:`preprocess` (the training frame to the frame drawn
    from) and :meth:`postprocess` (the drawn rows to the result); both return the frame
    unchanged by default.

    Args:
        df_meta: the table meta; its ``columns`` name the placeholder row's columns.
        **kwargs: passed to the base constructor, which accepts none.

    Raises:
        TypeError: for any keyword argument (``name`` included), or a meta without columns.
        AttributeError: when ``df_meta`` is None.
    """

    def __init__(self, df_meta: DataFrameMeta, **kwargs: Any) -> None:
        super().__init__(name="mock_synthesizer", **kwargs)
        self.df_meta = df_meta
        self._df = pd.DataFrame({name: np.ones(1) for name in df_meta.columns})

    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: Optional[int],
        callback: Optional[Callable[[Any, int, dict], bool]] = None,
        callback_freq: int = 0,
    ) -> None:
        """Keep ``preprocess(df_train)`` (not a copy) as the frame to draw from; the other
        arguments are only checked.

        Raises:
            TypeError: when ``num_iterations`` is neither an int nor None, or ``callback_freq``
                not an int.
        """
        check_arg("num_iterations", num_iterations, int, optional=True)
        check_arg("callback_freq", callback_freq, int)
        self._df = self.preprocess(df_train)

    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """``num_rows`` rows drawn with replacement (keeping their row labels), passed through
        :meth:`postprocess`; without ``produce_nans`` missing values are filled from the
        nearest value above, then below, in each column.

        Raises:
            TypeError: when ``num_rows`` is not exactly an int.
            ValueError: "num_rows must be greater than zero, not <num_rows>."
        """
        check_arg("num_rows", num_rows, int)
        if num_rows <= 0:
            raise ValueError(f"num_rows must be greater than zero, not {num_rows}.")
        df = self.postprocess(self._df.sample(n=num_rows, replace=True))
        if not produce_nans:
            # Fill without changing the columns' dtypes.
            with pd.option_context("future.no_silent_downcasting", True):
                df = df.ffill().bfill()
        return df

    def preprocess(self, df: pd.DataFrame) -> pd.DataFrame:
        """The frame to draw rows from, made from the training frame ``df``: ``df`` itself."""
        return df

    def postprocess(self, df: pd.DataFrame) -> pd.DataFrame:
        """The result made from the drawn rows ``df``: ``df`` itself."""
        return df
