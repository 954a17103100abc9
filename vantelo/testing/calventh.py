"""The time-series assessor: original and generated panels of a regular time-series synthesizer
compared entity by entity, as series and as lagged windowed correlations."""

from __future__ import annotations

import warnings
from typing import Any, List, Optional

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

from vantelo import QuennetSynthesizer
from vantelo._native import stats as _native_stats
from vantelo.model import ContinuousModel, DiscreteModel  # noqa: F401 (the module's import surface)
from vantelo.testing import Assessor
from vantelo.testing.plotting import set_plotting_style
from vantelo.testing.plotting.distributions import (  # noqa: F401
    _cast,
    _shared_dtypes,
    df_numpy_dtypes,
)
from vantelo.testing.plotting.series import plot_multi_index_dataframes, split_column_models
from vantelo.util.plotting import axes_grid
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["QuennetAssessor"]

set_plotting_style()

COLOR_SYNTH = "#ff515e"
COLOR_ORIG = "#3a327b"

# The most random windows a lagged correlation averages over, per lag: the work and memory of a
# profile grow with it.
MAX_NUM_SAMPLES = 10_000


def _count_arg(name: str, value: Any, minimum: Optional[int], maximum: Optional[int] = None) -> int:
    """``value`` as an int; TypeError unless it is an integer (a bool is not one), ValueError
    below ``minimum`` or above ``maximum``."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise arg_type_error(name, int, value)
    value = int(value)
    if minimum is not None and value < minimum:
        raise ValueError(f"Given '{name}' must be at least {minimum}, given '{value}'.")
    if maximum is not None and value > maximum:
        raise ValueError(f"Given '{name}' must be at most {maximum}, given '{value}'.")
    return value


class QuennetAssessor(Assessor):
    def __init__(
        self,
        synth: QuennetSynthesizer,
        df_orig: pd.DataFrame,
        df_synth: pd.DataFrame,
        identifiers: Optional[List[Any]] = None,
    ) -> None:
        check_arg("identifiers", identifiers, list, optional=True)
        self.id_idx = synth.id_idx
        self.time_idx = synth.time_idx
        df_meta = synth.df_meta
        df_meta.id_index = synth.id_idx
        df_meta.time_index = synth.time_idx
        self.df_meta = df_meta

        # One dtype map, from the generated frame, for both frames; an integer column that the
        # original cannot hold as integers (it has missing values) is float64 in both.
        dtypes = _shared_dtypes(df_synth, df_orig)
        self.df_orig = self.df_meta.set_indices(_cast(df_orig, dtypes))
        self.df_synth = self.df_meta.set_indices(_cast(df_synth, dtypes))

        # The series grid draws these columns by the same rule (a discrete model: bar counts),
        # from the same models.
        self._df_model = synth.df_model_calventh
        self.categorical, self.continuous = split_column_models(self._df_model.children)

        if identifiers is None:
            # The entities of both frames, in their order of first appearance in the original.
            in_synth = set(df_synth[synth.id_idx].unique())
            identifiers = [i for i in df_orig[synth.id_idx].unique() if i in in_synth]
        self.identifiers = pd.Index(identifiers, name=synth.id_idx)

        super().__init__(df_meta=self.df_meta)

    @staticmethod
    def plot_series(y, x=None, ax=None, **kwargs) -> None:
        ax = ax if ax else plt.gca()
        x_values = np.arange(0, len(y), 1) if x is None else x.values
        y = pd.to_numeric(y, errors="coerce")
        if len(y) < 2:
            return
        ax.plot(x_values, y.values, **kwargs)
        ax.set_xticks(ax.get_xticks(), ax.get_xticklabels(), rotation=45, fontsize=5, ha="right")

    @staticmethod
    def scaled_correlation(x, y, window: int = 20, lags: int = 100, num_samples: int = 50):
        """The mean Pearson correlation of ``x`` at time t + k against ``y`` at time t, for each
        lag k, over ``num_samples`` windows of ``window`` values at random positions (drawn from
        numpy's global generator, so seeding it repeats a run).

        The number of lags is cut so that a window shifted by the largest lag still fits in the
        shorter of the two series. A window whose values are all equal has no correlation and is
        left out; a lag without any correlation is NaN.

        Raises:
            TypeError: ``window``, ``lags`` or ``num_samples`` is not an integer.
            ValueError: ``window`` is negative, or ``num_samples`` below 1 or above
                ``MAX_NUM_SAMPLES``.
        """
        window = _count_arg("window", window, 0)
        lags = _count_arg("lags", lags, None)
        num_samples = _count_arg("num_samples", num_samples, 1, MAX_NUM_SAMPLES)
        x = np.asarray(x, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        length = min(len(x), len(y))
        lags = min(lags, length - window - 1)
        if lags <= 0:
            return np.empty(0, dtype=np.float64)
        smallest_num_windows = length - lags - window
        draws = [
            np.random.randint(0, m, size=num_samples)
            for m in range(smallest_num_windows, smallest_num_windows + lags)
        ]
        window_offsets = np.vstack(draws[::-1])
        auto_corr = _native_stats.lagged_correlation(x, y, window_offsets, window)
        if np.isnan(auto_corr).any():
            warnings.warn("Mean of empty slice", RuntimeWarning, stacklevel=2)
        return auto_corr

    def show_series(self, columns: Optional[List[str]] = None, figsize=None) -> None:
        check_arg("columns", columns, list, optional=True)
        ax = None
        if figsize is not None:
            _, ax = plt.subplots(figsize=figsize)
        plot_multi_index_dataframes(
            (self.df_orig.reset_index(), self.df_synth.reset_index()),
            self.df_meta,
            columns_to_plot=columns,
            categories_to_group_plots=self.identifiers.to_list(),
            ax=ax,
            df_model=self._df_model,
        )

    def show_auto_associations(
        self,
        columns: Optional[List[str]] = None,
        max_diff: int = 30,
        window: int = 5,
        num_samples: int = 50,
    ) -> None:
        """One figure, "Autocorrelation": for each continuous column a grid of one cell per
        ordered pair of entities, with the lag profiles of the original (solid stems) and the
        generated panel (dotted stems, 0.2 to the right) side by side.

        Raises:
            TypeError: ``columns`` is neither None nor exactly a list.
            ValueError: a selected column is not continuous, or ``num_samples`` is below 1 or
                above ``MAX_NUM_SAMPLES``.
        """
        check_arg("columns", columns, list, optional=True)
        selected = columns if columns else self.continuous
        for col in selected:
            if col not in self.continuous:
                raise ValueError(f"The provided column '{col}' is not a continuous column.")
        _count_arg("num_samples", num_samples, 1, MAX_NUM_SAMPLES)

        num_cols = len(selected)
        height = 8 * num_cols + 3
        fig = plt.figure(figsize=(20, height))
        layout = fig.add_gridspec(
            num_cols,
            1,
            left=0.05,
            right=0.95,
            bottom=1 / height,
            top=(height - 2) / height,
            wspace=0,
            hspace=0.2,
        )
        lags = np.arange(max_diff)
        for row, col in enumerate(selected):
            host = fig.add_subplot(layout[row, 0])
            host.set_title(col, fontsize=16, pad=32)
            host.axis("off")
            grid = axes_grid(host, self.identifiers, self.identifiers, wspace=0.0, hspace=0.0)
            if len(self.identifiers) == 1:
                grid = [grid]

            # Each entity's series of this column, filled once and used by every cell.
            series = {}
            for identifier in self.identifiers:
                if identifier not in series:
                    series[identifier] = (
                        self._entity_series(self.df_orig, identifier, col),
                        self._entity_series(self.df_synth, identifier, col),
                    )

            for i, id_a in enumerate(self.identifiers):
                for j, id_b in enumerate(self.identifiers):
                    cell = grid[i][j]
                    auto_corr_orig = self.scaled_correlation(
                        series[id_a][0],
                        series[id_b][0],
                        window=window,
                        lags=max_diff,
                        num_samples=num_samples,
                    )
                    auto_corr_synth = self.scaled_correlation(
                        series[id_a][1],
                        series[id_b][1],
                        window=window,
                        lags=max_diff,
                        num_samples=num_samples,
                    )
                    max_length = min(len(lags), len(auto_corr_orig))
                    cell.stem(lags[:max_length], auto_corr_orig[:max_length], linefmt="C0-")
                    max_length = min(len(lags), len(auto_corr_synth))
                    cell.stem(lags[:max_length] + 0.2, auto_corr_synth[:max_length], linefmt="C1:")
                    cell.label_outer()

        plt.gcf().suptitle("Autocorrelation", fontweight="bold", fontsize=24)

    @staticmethod
    def _entity_series(panel: pd.DataFrame, identifier: Any, col: str) -> np.ndarray:
        """The entity's values of ``col``, gaps filled from the previous value, leading gaps
        from the next one."""
        return panel.xs(identifier, level=0)[col].ffill().bfill().to_numpy()
