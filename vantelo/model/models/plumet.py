"""Kernel density estimate: the column model of numbers, durations and date-times.

The estimate is learned on the column's values shifted by the column minimum and converted to
one numeric dtype (:attr:`KernelDensityEstimate.plumet_dtype`); date-times are learned as 64-bit
integer nanoseconds after the minimum. Sampling reverses both steps. Box integrals of the
estimate (the probability of integer cells, the mass between two bounds) run in the native
kernel ``vantelo._native.stats.box_integrals``.
"""

from typing import Any, Dict, Generic, Optional, Tuple

import numpy as np
import pandas as pd
from scipy.stats import gaussian_kde

from vantelo._native.stats import box_integrals
from vantelo.metadata.base import Affine, AType, Scale
from vantelo.model.base import ContinuousModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.util.typecheck import arg_type_error, check_arg, result_type_error

__all__ = ["KernelDensityEstimate"]


class KernelDensityEstimate(ContinuousModel[Affine[AType], AType], Generic[AType]):
    """A one-dimensional Gaussian kernel density estimate (bandwidth rule "silverman") of an
    affine column.

    Args:
        meta: the column's meta; its minimum, dtype and unit meta are read afresh by every
            operation.

    The model dictionary adds one entry to the base's, "kernel": None while the model is not
    fitted, else a dictionary of plain values from which the estimator is rebuilt, never an
    object to deserialise: "points" (the data points in the order they were handed over, as a
    list), "dtype" (their dtype text), "bandwidth_factor" (the estimator's factor) and, for an
    estimator whose points do not all weigh the same, "weights".
    """

    def __init__(self, meta: Affine[AType]) -> None:
        super().__init__(meta=meta)
        self._kernel: Optional[gaussian_kde] = None
        # (estimator, its dataset, points sorted ascending as float64, their weights): what the
        # native box integral takes, kept while the estimator is the same.
        self._box_kernel: Optional[Tuple[gaussian_kde, Any, np.ndarray, np.ndarray]] = None

    # -- what the model reads from its meta -------------------------------------------------------

    @property
    def min(self) -> Optional[AType]:
        """The meta's minimum (None for an extracted meta without values)."""
        return self._meta.min

    @property
    def max(self) -> Optional[AType]:
        """The meta's maximum (None for an extracted meta without values)."""
        return self._meta.max

    @property
    def unit_meta(self) -> Scale[Any]:
        """The meta of the gaps between the column's sorted values."""
        return self._meta.unit_meta

    @property
    def plumet_dtype(self) -> str:
        """The dtype of the estimator's coordinates: the unit meta's dtype, with
        "timedelta64[ns]" (durations, and the gaps of date-times) learned as "int64".

        Raises:
            MetaNotExtractedError: when the meta has no unit meta.
            ValueError: when the unit meta's dtype is None.
            TypeError: "Expected unicode, got <type>" when the dtype is not a str.
        """
        unit_dtype = self.unit_meta.dtype
        if unit_dtype is None:
            raise ValueError
        dtype = {"timedelta64[ns]": "int64"}.get(unit_dtype, unit_dtype)
        if type(dtype) is not str:
            raise result_type_error("unicode", dtype)
        return dtype

    def _in_meta_dtype(self, value: Any) -> Any:
        """value as a numpy scalar of the meta's dtype (a date meta may hold pandas
        timestamps, which do not mix with numpy arrays)."""
        return np.asarray(value, dtype=self._meta.dtype)[()]

    def _shift(self) -> Any:
        """The origin of the estimator's coordinates: the minimum, or 0 of the meta's dtype."""
        minimum = self.min
        if minimum is not None:
            return self._in_meta_dtype(minimum)
        return np.array(0, dtype=self._meta.dtype)

    def _points_of(self, df: pd.DataFrame, shift: Any) -> np.ndarray:
        """The column's present values in the estimator's coordinates. Dates given as text are
        read with the meta's own date parsing (its learned format), as the meta read them;
        entries that do not parse count as missing."""
        column = df[self.name]
        parse = getattr(self._meta, "parse_date_values", None)
        if callable(parse) and column.dtype.kind not in "mM":
            column = parse(df)[self.name]
        values = np.array(column.dropna()).astype(self._meta.dtype)
        return (values - shift).astype(self.plumet_dtype)

    # -- learning and generating ------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> "KernelDensityEstimate[AType]":
        """Replace the estimator with one built on the present values of df's column.

        Raises:
            KeyError: when df has no column named like the model.
            MetaNotExtractedError: when the meta was never extracted.
        """
        super().fit(df)
        points = self._points_of(df, self._shift())
        self._kernel = gaussian_kde(points, bw_method="silverman")
        return self

    def update_model(self, df: pd.DataFrame) -> "KernelDensityEstimate[AType]":
        """Rebuild the estimator on the earlier data points and the present values of df's
        column, all moved to the updated minimum; an unfitted model is fitted on df instead.

        Raises:
            KeyError: when df has no column named like the model.
            MetaNotExtractedError: when the meta was never extracted.
        """
        old_shift = self._shift()
        super().update_model(df)
        if self._kernel is None:
            return self.fit(df)
        shift = self._shift()
        earlier = self._kernel.dataset.reshape(-1).astype(self.unit_meta.dtype) + old_shift
        earlier = (earlier - shift).astype(self.plumet_dtype)
        new = self._points_of(df, shift)
        self._kernel = gaussian_kde(np.concatenate([earlier, new]), bw_method="silverman")
        return self

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw n values from the estimate (numpy's global random state), in the column's units.

        Args:
            n: the number of rows, exactly an int.
            produce_nans: whether missing values are put in at the column's missing share.
            conditions: ignored.

        Raises:
            TypeError: when n is not exactly an int.
            ModelNotFittedError: before the model is fitted.
        """
        check_arg("n", n, int)
        if self._kernel is None:
            raise ModelNotFittedError
        shift = self._shift()
        draws = self._kernel.resample(size=n).reshape(-1)
        values = draws.astype(self.unit_meta.dtype) + shift
        df = pd.DataFrame({self.name: values})
        if produce_nans:
            df[self.name] = self.add_nans(df[self.name], self.nan_freq)
        return df

    # -- probabilities ------------------------------------------------------------------------------

    def _box_points(self) -> Tuple[np.ndarray, np.ndarray]:
        """The estimator's points sorted ascending as float64, and their weights."""
        kernel = self._kernel
        cached = self._box_kernel
        if cached is not None and cached[0] is kernel and cached[1] is kernel.dataset:
            return cached[2], cached[3]
        points = np.asarray(kernel.dataset, dtype=np.float64).reshape(-1)
        order = np.argsort(points, kind="stable")
        sorted_points = np.ascontiguousarray(points[order])
        weights = np.ascontiguousarray(np.asarray(kernel.weights, dtype=np.float64)[order])
        self._box_kernel = (kernel, kernel.dataset, sorted_points, weights)
        return sorted_points, weights

    def _box_integrals(self, low: Any, high: Any) -> np.ndarray:
        """The estimate's mass between each low and high, in the estimator's coordinates: for
        each pair the mean over the data points d of Phi((high - d) / s) - Phi((low - d) / s),
        s the bandwidth."""
        points, weights = self._box_points()
        bandwidth = float(np.sqrt(self._kernel.covariance).ravel()[0])
        return box_integrals(points, bandwidth, low, high, weights)

    def probability(self, x: Any) -> Any:
        """The probability of x (one value, or each value of an array or series).

        For integer and date-time columns ("int64" coordinates) it is the estimate's mass on the
        resolution cell centred on the value, one precision wide: a float for one value, an
        array for several. For other columns it is the estimated density, always an array.
        None gives the column's missing share.

        Raises:
            ModelNotFittedError: before the model is fitted (also for None).
            ValueError: on the integer path, when the unit meta has no precision.
        """
        if self._kernel is None:
            raise ModelNotFittedError
        if x is None:
            return self.nan_freq
        shift = self._shift()
        difference = x - shift
        if isinstance(difference, pd.Series):
            difference = difference.to_numpy()
        elif isinstance(difference, pd.Timedelta):
            difference = difference.to_timedelta64()
        dtype = self.plumet_dtype
        if hasattr(difference, "astype"):
            coordinates = difference.astype(dtype)
        else:  # a plain number, when the shift is one too
            coordinates = np.asarray(difference).astype(dtype)[()]
        if dtype != "int64":
            return self._kernel(coordinates)
        half = np.asarray(self.unit_meta.precision).astype(dtype) / 2
        if np.isscalar(coordinates):
            return float(self._box_integrals([coordinates - half], [coordinates + half])[0])
        cells = np.asarray(coordinates).reshape(-1)
        return self._box_integrals(cells - half, cells + half)

    def integrate(self, low: Any, high: Any) -> float:
        """The estimate's mass between low and high, in the column's units (anything numpy
        converts to the meta's dtype, a date string for a date-time column). Bounds are taken as
        they come: reversed bounds give the negated mass; an integer column truncates them.

        Raises:
            ModelNotFittedError: before the model is fitted.
            ValueError: when a bound holds more than one value.
        """
        if self._kernel is None:
            raise ModelNotFittedError
        shift = self._shift()
        low_value = np.array(low, dtype=self._meta.dtype)
        high_value = np.array(high, dtype=self._meta.dtype)
        dtype = self.plumet_dtype
        low_coordinate = np.array(low_value - shift, dtype=dtype).item()
        high_coordinate = np.array(high_value - shift, dtype=dtype).item()
        return float(self._box_integrals([low_coordinate], [high_coordinate])[0])

    def integrate_intervals(self, low: Any, high: Any) -> np.ndarray:
        """:meth:`integrate` of each pair of bounds, in one pass: what ``integrate(low[i],
        high[i])`` gives, as a float64 array. Intervals laid end to end (bins) share the work
        at their common bounds.

        Raises:
            ModelNotFittedError: before the model is fitted.
            ValueError: when low and high differ in length.
        """
        if self._kernel is None:
            raise ModelNotFittedError
        shift = self._shift()
        low_values = np.asarray(low, dtype=self._meta.dtype).reshape(-1)
        high_values = np.asarray(high, dtype=self._meta.dtype).reshape(-1)
        if len(low_values) != len(high_values):
            raise ValueError(
                "low and high must have the same length, got %d and %d"
                % (len(low_values), len(high_values))
            )
        dtype = self.plumet_dtype
        low_coordinates = np.asarray(low_values - shift).astype(dtype).astype(np.float64)
        high_coordinates = np.asarray(high_values - shift).astype(dtype).astype(np.float64)
        return self._box_integrals(low_coordinates, high_coordinates)

    # -- picture ------------------------------------------------------------------------------------

    def plot(self, ax: Any = None, plumet_grid_num: int = 100, **kwargs: Any) -> Any:
        """Draw the estimate over plumet_grid_num evenly spaced points from the minimum to the
        maximum: the probability of each point's cell for integer and date-time columns, the
        density otherwise. Further keyword arguments go to seaborn's ``set_theme``.

        Returns:
            The figure holding the axes (a new 7 by 4 inch figure when ax is None).

        Raises:
            ValueError: when the meta has no minimum or maximum (before any figure exists).
            ModelNotFittedError: when the model is not fitted (after the figure is made).
        """
        if self.max is None or self.min is None:
            raise ValueError
        import matplotlib.pyplot as plt
        import seaborn as sns

        if ax is None:
            fig, ax = plt.subplots(figsize=(7, 4))
        else:
            fig = ax.get_figure()
        sns.set_theme(**kwargs)
        dtype = self.plumet_dtype
        minimum = self._in_meta_dtype(self.min)
        start = np.array(0, dtype=dtype)
        stop = np.array(self._in_meta_dtype(self.max) - minimum, dtype=dtype)
        grid = np.linspace(start=start, stop=stop, num=plumet_grid_num)
        grid = grid.astype(self.unit_meta.dtype) + minimum
        plot_data = pd.DataFrame(
            {
                self.name: pd.Series(grid, dtype=self.meta.dtype),
                "pdf": pd.Series(self.probability(grid), dtype="float32"),
            }
        )
        sns.lineplot(data=plot_data, x=self.name, y="pdf", ax=ax)
        for label in ax.get_xticklabels():
            label.set_rotation(90)
        return fig

    # -- dictionary form ----------------------------------------------------------------------------

    def get_weights(self) -> Dict[str, Any]:
        """{"kernel": the estimator's state (see the class documentation), or None}."""
        kernel = self._kernel
        if kernel is None:
            return {"kernel": None}
        dataset = np.asarray(kernel.dataset).reshape(-1)
        state: Dict[str, Any] = {
            "points": dataset.tolist(),
            "dtype": str(dataset.dtype),
            "bandwidth_factor": float(kernel.factor),
        }
        weights = np.asarray(kernel.weights, dtype=np.float64)
        if len(weights) > 0 and not np.all(weights == weights[0]):
            state["weights"] = weights.tolist()
        return {"kernel": state}

    @classmethod
    def from_dict(cls, d: dict) -> "KernelDensityEstimate[Any]":
        """A model from its dictionary: the meta rebuilt as the affine class its own dictionary
        names, the estimator rebuilt from the stored points and bandwidth factor.

        Raises:
            TypeError: when d is not exactly a dict, or "kernel" is neither None nor a dict.
            KeyError: when "meta" is missing.
            ValueError: when the meta's class is not an affine meta, or the stored kernel is
                malformed or a serialised object (which is never loaded).
        """
        check_arg("d", d, dict)
        meta_dict = d["meta"]
        check_arg("meta", meta_dict, dict)
        meta = cls._meta_from_dict(meta_dict)
        model = cls(meta=meta)
        state = d.get("kernel")
        model._kernel = None if state is None else cls._kernel_from_state(state)
        return model

    @staticmethod
    def _meta_from_dict(meta_dict: Dict[str, Any]) -> Affine[Any]:
        """The affine meta of the class that the dictionary names (a plain Affine when it names
        none); the package's value metas are loaded when the class is not known yet."""
        class_name = meta_dict.get("class_name")
        if class_name is None:
            return Affine.from_dict(meta_dict)
        check_arg("class_name", class_name, str)
        if class_name not in Affine.get_registry():
            import vantelo.metadata.value as value_metas

            for name in value_metas.__all__:
                try:
                    getattr(value_metas, name)
                except (ImportError, AttributeError):
                    continue  # a meta module that does not load holds no class needed here
        return Affine.from_name_and_dict(class_name, meta_dict)

    @staticmethod
    def _kernel_from_state(state: Any) -> gaussian_kde:
        """The estimator rebuilt from the state written by :meth:`get_weights`."""
        if isinstance(state, (bytes, bytearray)):
            raise ValueError(
                "The stored kernel is a serialised object; such kernels are not loaded. "
                "Store the model again to keep its data points instead."
            )
        if type(state) is not dict:
            raise arg_type_error("kernel", dict, state)
        dtype_text = state["dtype"]
        check_arg("dtype", dtype_text, str)
        dtype = np.dtype(dtype_text)
        if dtype.kind not in "iuf":
            raise ValueError("The kernel's points must be numbers, got dtype %s." % dtype_text)
        points = state["points"]
        if not isinstance(points, (list, tuple)):
            raise arg_type_error("points", list, points)
        factor = state["bandwidth_factor"]
        if (
            isinstance(factor, bool)
            or not isinstance(factor, (int, float, np.floating))
            or not np.isfinite(factor)
            or not factor > 0
        ):
            raise ValueError("The kernel's bandwidth factor must be a positive number.")
        weights = state.get("weights")
        if weights is not None:
            if not isinstance(weights, (list, tuple)) or len(weights) != len(points):
                raise ValueError("The kernel's weights must be a list, one per point.")
            weights = np.asarray(weights, dtype=np.float64)
            if not (np.isfinite(weights).all() and (weights >= 0).all()):
                raise ValueError("The kernel's weights must be finite and not negative.")
        return gaussian_kde(
            np.asarray(points, dtype=dtype), bw_method=float(factor), weights=weights
        )
