"""Histogram: the model of one discrete column.

A histogram holds one probability per category of its column's category meta, learns them by
counting a frame's column, folds further frames in as a running average weighted by row counts,
and draws new values by those probabilities. The categories may be plain values or left-closed
interval bins; :meth:`Histogram.bin_affine_meta` turns an interval-scaled column (or a fitted
kernel density estimate of one) into a histogram over such bins.

Bins always cover the column's whole range: the last of ``max_bins`` equal bins also holds its
right end (the column maximum), and bins of one precision step run one step past the maximum,
so no observed value is left without a bin.

``fit`` also records the dtype of the column it counts (a ``string``, categorical, nullable or
zoned dtype, or objects): ``sample`` gives drawn values back in it, so that a generated column
has the form of the fitted one. Subclasses that sample in their own way do not record it.
"""

from __future__ import annotations

import logging
import math
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Generic,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

import numpy as np
import pandas as pd

from vantelo.metadata.base.meta import Meta
from vantelo.metadata.base.pellicor import (
    Affine,
    AType,
    DTypes,
    Nominal,
    NTypes,
    SType,
    ValueMeta,
)
from vantelo.metadata.exceptions import ExtractionError, MetaNotExtractedError
from vantelo.metadata.value.categorical import GroupedString
from vantelo.metadata.value.horlan import Horlan
from vantelo.model.base import DiscreteModel
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.plumet import KernelDensityEstimate
from vantelo.util.dtypes import dtype_of, dtype_record
from vantelo.util.typecheck import check_arg, check_result, result_type_error

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["Histogram", "HistogramType", "NType2"]

logger = logging.getLogger(__name__)

NType2 = TypeVar("NType2", covariant=True, bound=NTypes)
HistogramType = TypeVar("HistogramType", bound="Histogram[Any]")

# Meta dtypes under which a column of another dtype is parsed as date-times.
_DATETIME_DTYPES = ("M8[ns]", "datetime64[ns]")
# Meta dtypes under which a column of another dtype is coerced to numbers.
_NUMERIC_DTYPES = ("i", "u", "f", "i8", "u8", "f8", "m8[ns]")
# The integer form of a missing time (NaT).
_NAT_INTEGER = np.iinfo(np.int64).min

# Relative slack when counting whole precision steps in a floating-point range, so that a range
# of exactly k steps that rounds to just under k still counts as k.
_STEP_TOLERANCE = 1e-9


def _dtype_equals(a: Any, b: Any) -> bool:
    """Whether two dtypes (objects or texts) name the same dtype; False when incomparable."""
    try:
        return bool(a == b)
    except TypeError:
        return False


def _numpy_dtype(dtype: Any) -> Optional[np.dtype]:
    """``dtype`` as a numpy dtype, None when numpy does not know it ("interval[int64]", ...)."""
    if dtype is None:
        return None  # numpy would read None as float64
    try:
        return np.dtype(dtype)
    except TypeError:
        return None


def _dtype_in(meta_dtype: Any, names: Sequence[str]) -> bool:
    """Whether ``meta_dtype`` is one of ``names``, by text or as the same numpy dtype
    ("int64" is "i8", "datetime64[ns]" is "M8[ns]")."""
    as_numpy = _numpy_dtype(meta_dtype)
    for name in names:
        if isinstance(meta_dtype, str) and meta_dtype == name:
            return True
        named = _numpy_dtype(name)
        if as_numpy is not None and named is not None and as_numpy == named:
            return True
    return False


def _in_column_dtype(sr: pd.Series, record: Optional[Dict[str, Any]]) -> pd.Series:
    """Drawn values in the fitted column's dtype where they fit it (else unchanged): texts as
    ``string``, categories in the categorical dtype, objects (True/False, say) as objects,
    local times of a zoned column in its zone, numbers in a nullable dtype, and in a numpy
    integer or boolean dtype when none is missing."""
    if record is None:
        return sr
    try:
        target = dtype_of(record)
    except (KeyError, TypeError, ValueError):
        return sr
    if _dtype_equals(sr.dtype, target):
        return sr
    try:
        if isinstance(target, pd.DatetimeTZDtype):
            if sr.dtype.kind != "M" or sr.dt.tz is not None:
                return sr
            return sr.dt.tz_localize(
                target.tz, ambiguous=np.ones(len(sr), dtype=bool), nonexistent="shift_forward"
            )
        if isinstance(target, np.dtype):
            if target.kind == "O":
                return sr.astype(object)
            numbers = ("i", "u", "b", "f")
            if target.kind not in numbers or sr.dtype.kind not in numbers + ("O",):
                return sr
            if target.kind != "f" and sr.isna().any():
                return sr
        return sr.astype(target)
    except (TypeError, ValueError, OverflowError) as error:
        logger.debug("Column %r keeps dtype %s: %s", sr.name, sr.dtype, error)
        return sr


def _bins_of(categories: Any) -> Optional[pd.IntervalIndex]:
    """The categories as interval bins, or None when they are plain values.

    The categories are bins when they are an interval index or when any of them is an interval;
    the elements are tested in order, up to the first interval.

    Raises:
        ValueError, TypeError: when intervals are mixed with other values.
    """
    if isinstance(categories, pd.IntervalIndex):
        return categories
    for category in categories:
        if isinstance(category, pd.Interval):
            return pd.IntervalIndex(list(categories))
    return None


def _bin_codes(values: pd.Series, bins: pd.IntervalIndex) -> np.ndarray:
    """The position of the bin holding each value, -1 for a missing value or one in no bin.

    Bins closed on the left are read with the last bin closed on the right too, so that the
    upper end of the binned range (the column maximum) lies in the last bin.
    """
    codes = np.asarray(bins.get_indexer(values), dtype=np.int64)
    if len(bins) > 0 and bins.closed == "left":
        last_right = bins[-1].right
        outside = codes == -1
        if outside.any():
            at_end = np.asarray((values == last_right).fillna(False), dtype=bool)
            codes[outside & at_end] = len(bins) - 1
    return codes


def _count_binned(values: pd.Series, bins: pd.IntervalIndex) -> Tuple[List[float], int]:
    """Shares of the values per bin (in bin order) and the number of values that found a bin.

    Values without a bin are left out of the shares like missing values; when no value found a
    bin every share is 0.0.
    """
    codes = _bin_codes(values, bins)
    assigned = codes[codes >= 0]
    counted = int(len(assigned))
    counts = np.bincount(assigned, minlength=len(bins))
    if counted == 0:
        return [0.0] * len(bins), 0
    return [float(count) / counted for count in counts], counted


def _count_plain(values: pd.Series, categories: Sequence[Any]) -> Tuple[List[float], int]:
    """Shares of the values per category (in category order) and the number of values that are
    categories.

    A category is matched by equality in the counted values' index (the category 1 finds a
    counted 1.0). Values that are no category are left out of the shares like missing values,
    so the shares sum to 1 whenever a value was counted, and are all 0.0 otherwise.
    """
    counts = values.value_counts(normalize=False, dropna=True, sort=False)
    if len(categories) == 0:
        return [], 0
    index = counts.index
    try:
        positions = np.asarray(
            index.get_indexer(pd.Index(list(categories), tupleize_cols=False)), dtype=np.int64
        )
    except (TypeError, ValueError):
        found = []
        for category in categories:
            try:
                loc = index.get_loc(category)
            except (KeyError, TypeError, ValueError):
                loc = -1
            found.append(loc if isinstance(loc, (int, np.integer)) else -1)
        positions = np.asarray(found, dtype=np.int64)
    raw = counts.to_numpy()
    matched = np.unique(positions[positions >= 0])
    counted = int(raw[matched].sum()) if len(matched) > 0 else 0
    if counted == 0:
        return [0.0] * len(categories), 0
    shares = [float(raw[pos]) / counted if pos >= 0 else 0.0 for pos in positions]
    return shares, counted


def _interval_dtype_text(dtype: Any) -> str:
    """The interval dtype text of a column dtype: "interval[M8[ns]]" for a dtype that equals
    "M8[ns]" (the text itself or a numpy dtype object), else "interval[<dtype text>]"."""
    if isinstance(dtype, str):
        text = "M8[ns]" if dtype == "M8[ns]" else dtype
    elif _dtype_equals(dtype, "M8[ns]"):
        text = "M8[ns]"
    else:
        text = str(dtype)
    return "interval[" + text + "]"


def _whole_steps(span: Any, step: Any) -> int:
    """The number of whole ``step``s in ``span`` (both non-negative, numbers or time deltas)."""
    if isinstance(span, np.timedelta64) or isinstance(step, np.timedelta64):
        return int(np.timedelta64(span, "ns") // np.timedelta64(step, "ns"))
    if isinstance(span, (int, np.integer)) and isinstance(step, (int, np.integer)):
        return int(span // step)
    ratio = float(span) / float(step)
    return int(math.floor(ratio * (1.0 + _STEP_TOLERANCE)))


def _plain_step(step: Any) -> Any:
    """A precision as a step that pandas' interval ranges accept: a plain number, or a
    ``Timedelta`` for a time delta (date-time and duration columns)."""
    if isinstance(step, np.timedelta64):
        return pd.Timedelta(step)
    return step.item() if hasattr(step, "item") else step


class Histogram(
    DiscreteModel[Nominal[NType2, ValueMeta[DTypes, Any]], NType2],  # type: ignore[type-var]
    Generic[NType2],
):
    """A Histogram used to model a discrete variable

    Attributes:
        categories: A list of the categories/bins (left edges if bin_width is not None).
        probabilities: The probability of each category, in category order.

    Args:
        meta: the category meta of the column (a ``Nominal`` or a subclass of it).
    """

    def __init__(self, meta: Nominal[NType2, ValueMeta]) -> None:
        super().__init__(meta=meta)
        self._probabilities: Optional[Dict[NType2, float]] = {}
        # The dtype of the column last fitted (see the module description), or None.
        self._column_dtype: Optional[Dict[str, Any]] = None

    # -- the probability table ------------------------------------------------------------------

    @property
    def probabilities(self) -> Dict[NType2, float]:
        """The probability table itself (not a copy), from category to share.

        Raises:
            TypeError: "Expected dict, got <type>" when the table is neither a dict nor None.
        """
        return check_result(self._probabilities, dict, optional=True)  # type: ignore[no-any-return]

    @probabilities.setter
    def probabilities(self, probs: Dict[NType2, float]) -> None:
        check_arg("probs", probs, dict)
        self._probabilities = probs

    @property
    def fitted(self) -> bool:
        """Whether the histogram holds a probability table (a non-empty one)."""
        return bool(self._probabilities)

    # -- what the histogram describes -----------------------------------------------------------

    @property
    def dtype(self) -> str:
        """The dtype text of the histogram's values.

        "interval[<meta dtype>]" when the categories are left edges of bins (``bin_width`` is
        not None), else the meta's dtype text.

        Raises:
            TypeError: "Expected unicode, got <type>" when the meta's dtype is neither a text
                nor None.
        """
        meta_dtype = self._meta.dtype
        if self.bin_width is not None:
            text = meta_dtype if isinstance(meta_dtype, str) else str(meta_dtype)
            return "interval[" + text + "]"
        if meta_dtype is not None and type(meta_dtype) is not str:
            raise result_type_error("unicode", meta_dtype)
        return meta_dtype  # type: ignore[no-any-return]

    @property
    def categories(self) -> Union[Sequence[NType2], Sequence[pd.IntervalDtype]]:
        """The categories (a new list of the meta's categories, in the meta's order).

        Raises:
            MetaNotExtractedError: when the meta holds no categories.
        """
        return self._meta.categories  # type: ignore[no-any-return]

    @property
    def bin_width(self) -> Union[None, SType]:
        """The width of the bins whose left edges the categories are, or None.

        Not None only for an ``Affine`` meta with at least two categories and a minimum and
        maximum: then the precision of its unit meta, when that is positive and greater than the
        smallest gap between consecutive categories.

        Raises:
            MetaNotExtractedError: when the meta holds no categories.
            ValueError: when the unit meta has no precision.
        """
        meta = self._meta
        categories = meta.categories
        if len(categories) <= 1:
            return None
        if not isinstance(meta, Affine):
            return None
        mn, mx = meta.min, meta.max
        if mn is None or mx is None:
            return None
        width = meta.unit_meta.precision
        smallest_diff = np.min(np.diff(categories))
        if width > smallest_diff and np.asarray(width).astype(np.float64) > 0:
            return width  # type: ignore[no-any-return]
        return None

    # -- learning ---------------------------------------------------------------------------------

    def _prepare_column(self, df: pd.DataFrame) -> pd.Series:
        """The model's column of ``df``, brought to the meta's dtype where the meta asks for
        date-times or numbers: unparseable entries (and missing times) become missing.

        A date-time meta that knows its column's date format parses with it, as it did at
        extraction (day-first texts are not read month-first).
        """
        column = df[self.name]
        meta_dtype = self._meta.dtype
        if _dtype_equals(column.dtype, meta_dtype):
            return column
        if _dtype_in(meta_dtype, _DATETIME_DTYPES):
            if isinstance(self._meta, Horlan):
                return self._meta.parse_date_values(df)[self.name]
            return pd.to_datetime(column, errors="coerce")
        if _dtype_in(meta_dtype, _NUMERIC_DTYPES):
            numbers = pd.to_numeric(column, errors="coerce")
            return numbers.mask(numbers == _NAT_INTEGER)
        return column

    def _count(self, df: pd.DataFrame, categories: Sequence[Any]) -> Tuple[List[float], int]:
        """Shares of the prepared column per category, in category order, and the number of
        values counted."""
        column = self._prepare_column(df)
        bins = _bins_of(categories)
        if bins is not None:
            return _count_binned(column, bins)
        return _count_plain(column, categories)

    def fit(self: HistogramType, df: pd.DataFrame) -> HistogramType:
        """Learn the probability of every category from the column of ``df``.

        Each category gets its share among the values that are categories (or, for bins, that
        lie in a bin); missing values and values outside the categories are not counted. A
        category that does not occur gets 0.0, and so does every category when nothing was
        counted. Over no categories the table stays empty and the model unfitted.

        Returns:
            The histogram itself.

        Raises:
            MetaNotExtractedError: when the meta holds no categories.
        """
        super().fit(df=df)
        categories = self.categories
        shares, _ = self._count(df, categories)
        self.probabilities = {
            category: share for category, share in zip(categories, shares, strict=True)
        }
        if type(self).sample is Histogram.sample:
            # Only where the drawn values are the column: a subclass that samples in its own
            # way (postcodes, genders, ...) keeps its values as it makes them.
            self._column_dtype = dtype_record(df[self.name].dtype)
        return self

    def update_model(self: HistogramType, df: pd.DataFrame) -> HistogramType:
        """Fold the further rows ``df`` into the table, weighting old and new by row counts.

        The meta is brought up to date first (for bins only its row count and missing share:
        bins stay as they are and new values are counted into them). An unfitted histogram is
        fitted on ``df`` instead. A batch in which no value was counted changes no probability.

        Returns:
            The histogram itself.

        Raises:
            AssertionError: when the meta's row count is unknown after the update.
        """
        if self._has_bins():
            # Widening bins by raw values would mix values with intervals: bins are fixed.
            ValueMeta.update_meta(self._meta, df)
            self._fitted = True
        else:
            super().update_model(df)
        if not self._probabilities:
            return self.fit(df)
        categories = self.categories
        shares, counted = self._count(df, categories)
        if counted == 0:
            logger.debug("Update of histogram %s counted no value; table kept", self.name)
            return self
        num_rows = self.num_rows
        if num_rows is None:
            raise AssertionError()
        n_new = len(df)
        n_old = num_rows - n_new
        current = self._probabilities
        self.probabilities = {
            category: (share * n_new + current.get(category, 0.0) * n_old) / num_rows
            for category, share in zip(categories, shares, strict=True)
        }
        return self

    def _has_bins(self) -> bool:
        """Whether the categories are interval bins (False while the meta has none)."""
        try:
            categories = self.categories
        except MetaNotExtractedError:
            return False
        return _bins_of(categories) is not None

    # -- generating -------------------------------------------------------------------------------

    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Draw ``n`` values by the table's probabilities (numpy's global random state).

        The probabilities are renormalised to sum to 1 before the draw. With ``produce_nans``,
        values are then made missing at the column's missing share; a grouped-string meta writes
        them as "<NA>" once per label, joined with "|". Values (not bins) come in the dtype of
        the fitted column where they fit it. ``conditions`` is not used.

        Returns:
            A new frame of ``n`` rows with one column, named after the model.

        Raises:
            TypeError: when ``n`` is not exactly an int.
            ModelNotFittedError: when the table is empty.
            ValueError: when the table holds no positive probability mass.
        """
        check_arg("n", n, int)
        table = self._probabilities
        if not table:
            raise ModelNotFittedError()
        keys = np.empty(len(table), dtype=object)
        keys[:] = list(table.keys())
        weights = np.asarray(list(table.values()), dtype=np.float64)
        total = float(weights.sum())
        if not np.isfinite(total) or total <= 0.0 or bool((weights < 0).any()):
            raise ValueError(
                "Histogram (%s) has no probability mass to sample from." % (self.name,)
            )
        drawn = np.random.choice(len(keys), size=n, p=weights / total)
        df = pd.DataFrame({self.name: keys[drawn].tolist()})
        if produce_nans:
            df[self.name] = self.add_nans(df[self.name], self.nan_freq)
            if isinstance(self.meta, GroupedString):
                missing_text = "|".join(["<NA>"] * len(self.meta.labels))
                df[self.name] = df[self.name].fillna(missing_text)
        if not self._has_bins():
            df[self.name] = _in_column_dtype(df[self.name], self._column_dtype)
        return df

    def in_column_form(self, values: pd.Series) -> pd.Series:
        """Drawn values of the categories (missing ones as NaN) in the form :meth:`sample` gives
        them: in the dtype of the fitted column where they fit it; bins are left as drawn."""
        if self._has_bins():
            return values
        return _in_column_dtype(values, self._column_dtype)

    def probability(self, x: Any) -> float:
        """The probability of ``x``: the missing share for None (when the meta has one), else
        the table's entry for ``x`` (for bins, ``x`` must be the interval), 0.0 when absent."""
        if x is None and self.nan_freq is not None:
            return self.nan_freq  # type: ignore[no-any-return]
        table = self._probabilities
        if x in table:  # type: ignore[operator]
            return float(table[x])  # type: ignore[index]
        return 0.0

    # -- dictionary form --------------------------------------------------------------------------

    def get_weights(self) -> Dict[str, Any]:
        """{"probabilities": the table itself}, with "column_dtype" (the fitted column's dtype
        description) once it is known."""
        weights: Dict[str, Any] = {"probabilities": self._probabilities}
        if self._column_dtype is not None:
            weights["column_dtype"] = dict(self._column_dtype)
        return weights

    def to_dict(self) -> Dict[str, Any]:
        """The model base's dictionary; a meta that carries its own dtype text (the bins of
        :meth:`bin_affine_meta`) has it written under "dtype" of its dictionary."""
        d = super().to_dict()
        own_dtype = vars(self._meta).get("dtype")
        if isinstance(own_dtype, str) and "dtype" not in d["meta"]:
            d["meta"]["dtype"] = own_dtype
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, object]) -> Histogram:
        """Rebuild a histogram of this class from its dictionary.

        The meta comes back as the class its own dictionary names, with its dtype text; the
        table is the stored "probabilities" (None, so unfitted, when absent), the fitted
        column's dtype the stored "column_dtype" (None when absent: values come as drawn).

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" is missing, or the meta's dictionary has no "name".
        """
        check_arg("d", d, dict)
        meta_dict = d["meta"]
        meta = _meta_from_dict(meta_dict)  # type: ignore[arg-type]
        model = cls(meta=meta)
        model._probabilities = d.get("probabilities")  # type: ignore[assignment]
        column_dtype = d.get("column_dtype")
        check_arg("column_dtype", column_dtype, dict, optional=True)
        model._column_dtype = column_dtype  # type: ignore[assignment]
        return model

    # -- binning of affine columns ----------------------------------------------------------------

    @classmethod
    def bin_affine_meta(
        cls, meta: Affine[AType], max_bins: int = 20
    ) -> Histogram[pd.IntervalDtype[AType]]:  # type: ignore[type-arg]
        """A histogram over left-closed interval bins of an affine column.

        When the range divided by ``max_bins`` is greater than the column's precision, the bins
        are ``max_bins`` equal bins from the minimum to the maximum, the last one also holding
        the maximum. Otherwise they are bins one precision wide from the minimum on, as many as
        it takes to hold the maximum (one step past it). Given a fitted
        ``KernelDensityEstimate``, every bin gets the estimate's probability mass over it,
        normalised over the bins; otherwise the table is empty until :meth:`fit`.

        Args:
            meta: an extracted ``Affine`` meta, or a ``KernelDensityEstimate``.
            max_bins: the number of equal bins of a wide range.

        Returns:
            A plain ``Histogram`` whose meta is a ``Nominal`` of the bins, with the interval
            dtype text as its ``dtype``.

        A constant column whose gaps give no step (no gap greater than zero) has no bins: the
        histogram's categories and table are empty.

        Raises:
            TypeError: when ``max_bins`` is not exactly an int.
            ExtractionError: "Meta doesn't have both max and min defined."
            MetaNotExtractedError: when the meta was never extracted.
            ValueError: when the column is not constant but its gaps give no step.
        """
        check_arg("max_bins", max_bins, int)
        mx = meta.max
        if mx is None:
            raise ExtractionError("Meta doesn't have both max and min defined.")
        mn = meta.min
        if mn is None:
            raise ExtractionError("Meta doesn't have both max and min defined.")
        rng = mx - mn
        dtype_text = _interval_dtype_text(meta.dtype)
        unit_meta = meta.unit_meta
        try:
            precision = unit_meta.precision
        except ValueError as error:
            if mn == mx:
                precision = None
            else:
                raise ValueError(
                    "Cannot bin column '%s': the meta of its gaps holds no positive gap to take "
                    "as the width of a bin." % (meta.name,)
                ) from error
        if precision is None:
            # A constant column without a known step: a point spans no bin.
            no_ends = pd.Index([mn])[:0]
            bins = pd.IntervalIndex.from_arrays(no_ends, no_ends, closed="left")
        elif rng / max_bins > precision:
            bins = pd.interval_range(start=mn, end=mx, periods=max_bins, closed="left").astype(
                dtype_text
            )
        else:
            # One bin per precision step; the maximum sits inside the last one.
            num_bins = _whole_steps(rng, precision) + 1
            bins = pd.interval_range(
                start=mn, periods=num_bins, freq=_plain_step(precision), closed="left"
            )

        probabilities: Dict[Any, float] = {}
        if isinstance(meta, KernelDensityEstimate) and meta._kernel is not None:
            masses = []
            for interval in bins:
                left = np.array(interval.left, dtype=meta.dtype)
                right = np.array(interval.right, dtype=meta.dtype)
                masses.append(float(meta.integrate(left, right)))
            norm = float(sum(masses))
            for interval, mass in zip(bins, masses, strict=True):
                probabilities[interval] = mass / norm if norm > 0 else 0.0

        binned_meta = Nominal[pd.IntervalDtype, ValueMeta](  # type: ignore[type-var]
            meta.name,
            categories=bins,
            nan_freq=meta.nan_freq,
            num_rows=meta.num_rows,
        )
        binned_meta.dtype = dtype_text
        hist: Histogram[Any] = Histogram(meta=binned_meta)
        hist._probabilities = probabilities
        return hist

    # -- plot -------------------------------------------------------------------------------------

    def plot(self, ax: Optional[Axes] = None, **kwargs: Any) -> Figure:
        """Draw one bar per category with its probability and return the figure.

        Args:
            ax: the axes to draw into; None makes a new 7 by 4 inch figure.
            **kwargs: passed to seaborn's ``set_theme`` (the theme stays set).
        """
        import matplotlib.pyplot as plt
        import seaborn as sns

        if ax is None:
            fig, ax = plt.subplots(figsize=(7, 4))
        else:
            fig = ax.get_figure()
        sns.set_theme(**kwargs)
        plot_data = pd.DataFrame(
            {
                self.name: self.categories,
                "probability": [self.probability(c) for c in self.categories],
            }
        )
        sns.barplot(data=plot_data, x=self.name, y="probability", ax=ax)
        for label in ax.get_xticklabels():
            label.set_rotation(90)
        return fig  # type: ignore[return-value]


def _meta_from_dict(meta_dict: Dict[str, Any]) -> Nominal[Any, Any]:
    """The meta of a histogram's dictionary, rebuilt as the class the dictionary names.

    A dictionary without "class_name", or naming a class that is not loaded, gives a plain
    ``Nominal``. The dtype text stored under "dtype" is set back on the meta; interval
    categories without one get the interval dtype of their ends.
    """
    check_arg("meta", meta_dict, dict)
    class_name = meta_dict.get("class_name")
    meta: Nominal[Any, Any]
    if type(class_name) is str and class_name in Meta.get_registry():
        meta = Meta.from_name_and_dict(class_name, meta_dict)
    else:
        if class_name is not None:
            logger.warning(
                "Meta class %s of histogram %s is not loaded; rebuilt as Nominal",
                class_name,
                meta_dict.get("name"),
            )
        meta = Nominal[NType2, ValueMeta].from_dict(meta_dict)  # type: ignore[misc]
    stored_dtype = meta_dict.get("dtype")
    if isinstance(stored_dtype, str):
        if stored_dtype != meta.dtype:
            meta.dtype = stored_dtype
    elif meta.dtype == "object" and meta._categories is not None:
        categories = list(meta._categories)
        if len(categories) > 0 and all(isinstance(c, pd.Interval) for c in categories):
            subtype = pd.IntervalIndex(categories).dtype.subtype
            meta.dtype = "interval[" + str(subtype) + "]"
    return meta
