"""Imputation with a trained tabular synthesizer.

:class:`DataImputer` fills chosen cells of a table (missing cells, cells marked by a mask, the
outliers of numeric columns) with the values that the synthesizer reconstructs for their rows:
every row holding a chosen cell goes whole through the synthesizer's deterministic
encode-and-decode, and only its chosen cells take the reconstructed values.
"""

from __future__ import annotations

import logging
import math
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional

import numpy as np
import pandas as pd

import vantelo  # noqa: F401  (the synthesizer class the constructor is declared with)
from vantelo.complex._tessaro import entity_keeping, links, table_rules
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.model.models.identifier import (
    IdentifierModel,
    entity_ids_drawn_together,
    identifiers_kept_apart,
)
from vantelo.util.typecheck import arg_type_error, check_arg, check_result

if TYPE_CHECKING:  # pragma: no cover
    from vantelo.common.values import Value

__all__ = ["DataImputer"]

logger = logging.getLogger(__name__)


def _truth_values(mask: pd.DataFrame) -> pd.DataFrame:
    """``mask`` as plain booleans with its labels.

    Only boolean columns are read: ``bool``, or the nullable ``boolean`` without missing cells.
    Texts ("True"/"False" read back from a file), numbers or objects are refused rather than
    read by truth, where every non-empty text would mark its cell.

    Raises:
        TypeError: a column of another dtype (all such columns are named).
        ValueError: a nullable boolean column with missing cells (all such columns are named).
    """
    not_boolean = []
    with_missing = []
    for col, dtype in mask.dtypes.items():
        if isinstance(dtype, pd.BooleanDtype):
            if mask[col].isna().to_numpy().any():
                with_missing.append(col)
        elif not (isinstance(dtype, np.dtype) and dtype.kind == "b"):
            not_boolean.append(f"{col!r} ({dtype})")
    if not_boolean:
        raise TypeError(
            "Given mask must hold booleans (dtype bool or boolean), given the columns "
            + ", ".join(not_boolean[:10])
            + (", ..." if len(not_boolean) > 10 else "")
        )
    if with_missing:
        raise ValueError(f"Given mask has missing cells in the columns {_names(with_missing)}")
    return pd.DataFrame(mask.to_numpy(dtype=bool), index=mask.index, columns=mask.columns)


def _entity_ids_filled_together(
    models: List[Any], rows: pd.DataFrame, truth: pd.DataFrame, df_encoded: pd.DataFrame
) -> pd.DataFrame:
    """``df_encoded`` with the entity ids that it fills in (marked cells missing in ``rows``)
    drawn anew in one go, so that the filled ids repeat among themselves as the table's ids
    do rather than as the rows' draws left them."""
    repeating = {m.name for m in models if isinstance(m, IdentifierModel) and m.repeats_ids}
    filled = {
        col: truth.loc[rows.index, col].to_numpy()
        & rows[col].isna().to_numpy()
        & df_encoded.loc[rows.index, col].notna().to_numpy()
        for col in repeating
        if col in df_encoded.columns and col in rows.columns and col in truth.columns
    }
    if not filled:
        return df_encoded
    cells = pd.DataFrame(filled, index=df_encoded.index, columns=list(filled))
    return entity_ids_drawn_together(models, df_encoded, cells=cells)


def _names(labels: Any, limit: int = 10) -> str:
    labels = list(labels)
    text = ", ".join(repr(label) for label in labels[:limit])
    return text + (", ..." if len(labels) > limit else "")


def _same_values(a: np.ndarray, b: np.ndarray) -> bool:
    """Elementwise equality of two arrays, missing values equal to missing values."""
    try:
        missing_a = pd.isna(a)
        missing_b = pd.isna(b)
        if not np.array_equal(missing_a, missing_b):
            return False
        present = ~missing_a
        return bool(np.all(np.asarray(a[present] == b[present], dtype=bool)))
    except (TypeError, ValueError):
        return False


def _upcast_dtype(column: pd.Series, values: pd.Series) -> Any:
    """The one dtype that holds both the column and the new values."""
    a, b = column.dtype, values.dtype
    if isinstance(a, np.dtype) and isinstance(b, np.dtype) and a.kind in "iuf" and b.kind in "iuf":
        return np.result_type(a, b)
    return object


def _write_cells(df: pd.DataFrame, col: Any, labels: pd.Index, values: pd.Series) -> None:
    """Write ``values`` into the cells of ``col`` at ``labels``, keeping the column's dtype
    where every value fits it; otherwise the column is upcast once to a dtype that holds both."""
    column = df[col]
    new = values.to_numpy(dtype=object)
    positions = df.index.get_indexer(labels)
    try:
        cast = values.astype(column.dtype)
        fits = _same_values(cast.to_numpy(dtype=object), new)
    except (TypeError, ValueError, OverflowError):
        fits = False
    if fits:
        updated = column.copy()
        updated.iloc[positions] = cast.to_numpy()
    else:
        target = _upcast_dtype(column, values)
        updated = column.astype(target)
        updated.iloc[positions] = values.astype(target).to_numpy()
    df[col] = updated


def _whole_bounds(start: float, end: float) -> tuple[int, int]:
    """The whole numbers nearest inside [start, end] (the nearest one when none lies in it)."""
    low, high = math.ceil(start), math.floor(end)
    if low > high:
        low = high = int(round((start + end) / 2))
    return int(low), int(high)


class WrappedSynthesizer:
    """Forwards learning to the tabular synthesizer held as ``self.synthesizer``, and names
    it in the repr."""

    synthesizer: Any

    def __repr__(self) -> str:
        return f"{type(self).__name__}(synthesizer={self.synthesizer})"

    def learn(
        self,
        df_train: pd.DataFrame,
        num_iterations: Optional[int],
        callbacks: Optional[List[Any]] = None,
        verbose: int = 1,
    ) -> None:
        """Train the wrapped synthesizer on ``df_train`` (all arguments passed on by keyword)."""
        check_arg("num_iterations", num_iterations, int, optional=True)
        check_arg("callbacks", callbacks, list, optional=True)
        check_arg("verbose", verbose, int)
        self.synthesizer.learn(
            num_iterations=num_iterations, df_train=df_train, callbacks=callbacks, verbose=verbose
        )
        return None

    fit = learn


class DataImputer(WrappedSynthesizer):
    """Fills cells of a table with the values a trained synthesizer reconstructs for their rows.

    Shares the synthesizer (and its step variable) with the caller.

    Args:
        synthesizer: the trained tabular synthesizer.
    """

    def __init__(self, synthesizer: vantelo.TessaroSynthesizer) -> None:
        self.synthesizer = synthesizer
        self._global_step = synthesizer._global_step

    def _get_values(self) -> List[Value]:
        return check_result(self.synthesizer._get_values(), list, optional=True)

    def _get_losses(self, data: Optional[Dict[str, Any]] = None) -> Any:
        check_arg("data", data, dict, optional=True)
        return self.synthesizer._get_losses()

    # -- imputation -----------------------------------------------------------------------------------

    def impute_nans(
        self,
        df: pd.DataFrame,
        inplace: bool = False,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """``df`` with every missing cell filled (a copy unless ``inplace``).

        Progress: 0, then 60 once the rows are encoded and one report per column up to 100.
        """
        if progress_callback is not None:
            progress_callback(0)
        working = df if inplace else df.copy()
        nans = working.isna()
        if int(nans.to_numpy().sum()) == 0:
            logger.warning("Given df doesn't contain NaNs. Returning it as it is.")
            return working
        self.impute_mask(
            working, nans, produce_nans=False, inplace=True, progress_callback=progress_callback
        )
        return working

    def impute_mask(
        self,
        df: pd.DataFrame,
        mask: pd.DataFrame,
        produce_nans: bool = True,
        inplace: bool = False,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """``df`` with the cells that ``mask`` marks re-generated (a copy unless ``inplace``).

        Cells are matched by row label and column name; where labels repeat, by position (the
        mask then carries the index of ``df``). Every row holding a marked cell is encoded
        whole; only its marked cells change.

        Raises:
            TypeError: ``df`` or ``mask`` is not a data frame, or a column of ``mask`` is not
                boolean (dtype bool, or boolean without missing cells).
            ValueError: ``df`` and ``mask`` differ in cell count, or ``mask`` lacks a column or
                a row label of ``df`` or has missing cells, or the synthesizer gives back no
                value for a marked column, or row labels repeat and ``mask`` does not carry
                the index of ``df``. ``df`` is then unchanged.
        """
        for name, frame in (("df", df), ("mask", mask)):
            if not isinstance(frame, pd.DataFrame):
                raise TypeError(
                    f"Given {name} must be a pandas DataFrame, given {type(frame).__name__}"
                )
        if df.size != mask.size:
            raise ValueError(
                "Given dataframe and mask must have same size, given df.size=%d and mask.size=%d"
                % (df.size, mask.size)
            )
        if not (df.index.is_unique and mask.index.is_unique):
            return self._impute_by_position(df, mask, produce_nans, inplace, progress_callback)
        missing_columns = [col for col in df.columns if col not in mask.columns]
        if missing_columns:
            raise ValueError(f"Given mask lacks the columns {_names(missing_columns)} of df")
        missing_rows = df.index[~df.index.isin(mask.index)]
        if len(missing_rows):
            raise ValueError(f"Given mask lacks the row labels {_names(missing_rows)} of df")
        truth = _truth_values(mask)

        working = df if inplace else df.copy()
        rows_to_impute = truth.sum(axis=1) > 0
        if int(rows_to_impute.sum()) == 0:
            if progress_callback is not None:
                progress_callback(100)
            return working

        labels_to_impute = rows_to_impute.index[rows_to_impute.to_numpy()]
        rows = working.loc[working.index.isin(labels_to_impute)]
        # New ids for missing key cells, none that another row of the frame already holds.
        shallow = getattr(self.synthesizer, "_df_model_shallow", None)
        models = [] if shallow is None else [model for _, model in shallow.items()]
        with identifiers_kept_apart(models, taken=working):
            df_encoded = self.synthesizer._encode_deterministic(rows, produce_nans=produce_nans)
            df_encoded = self._kept_beside_unmarked(rows, truth, df_encoded, produce_nans)
            df_encoded = _entity_ids_filled_together(models, rows, truth, df_encoded)
            # Cells of what entities never vary follow their entity; counters do not repeat.
            df_encoded = entity_keeping.kept_in_imputed(
                self.synthesizer, working, truth, df_encoded, produce_nans
            )
        marked_columns = [col for col in working.columns if truth[col].to_numpy().any()]
        not_encoded = [col for col in marked_columns if col not in df_encoded.columns]
        if not_encoded:
            raise ValueError(
                f"The synthesizer gives no values for the columns {_names(not_encoded)}"
            )
        if progress_callback is not None:
            progress_callback(60)

        n_columns = len(working.columns)
        for i, col in enumerate(working.columns):
            index_to_impute = truth.index[truth[col].to_numpy()]
            index_to_impute = index_to_impute[index_to_impute.isin(working.index)]
            if len(index_to_impute):
                _write_cells(working, col, index_to_impute, df_encoded.loc[index_to_impute, col])
            if progress_callback is not None:
                progress_callback(60 + (i + 1) * 40 // n_columns)
        return working

    def _kept_beside_unmarked(
        self, rows: pd.DataFrame, truth: pd.DataFrame, df_encoded: pd.DataFrame, produce_nans: bool
    ) -> pd.DataFrame:
        """``df_encoded`` with a tabular synthesizer's learned links and rules kept in the
        marked cells beside the unmarked ones: the reconstruction keeps them beside every
        present cell of ``rows``, marked ones among them, which are generated anew."""
        marked = truth.loc[rows.index].to_numpy()
        synth = self.synthesizer
        if (
            not isinstance(synth, TessaroSynthesizer)
            or not (marked & rows.notna().to_numpy()).any()
        ):
            return df_encoded
        unmarked = rows.mask(marked)
        if any(c not in unmarked.columns for c in df_encoded.columns):
            return df_encoded
        unmarked = unmarked[list(df_encoded.columns)]
        df_encoded = links.kept_beside_given(synth, df_encoded, unmarked, produce_nans)
        return table_rules.kept_beside_given(synth, df_encoded, unmarked, produce_nans)

    def _impute_by_position(
        self,
        df: pd.DataFrame,
        mask: pd.DataFrame,
        produce_nans: bool,
        inplace: bool,
        progress_callback: Optional[Callable[[int], None]],
    ) -> pd.DataFrame:
        """:meth:`impute_mask` of a frame whose row labels repeat: cells are matched by
        position, which needs the mask to carry the frame's very index.

        Raises:
            ValueError: the mask's index is not the frame's, in the same order.
        """
        if not df.index.equals(mask.index):
            raise ValueError(
                "Given df or mask repeats row labels, so their cells cannot be matched by "
                "label: give both the same index, in the same order, or labels that do not "
                "repeat"
            )
        positional = self.impute_mask(
            df.reset_index(drop=True),
            mask.reset_index(drop=True),
            produce_nans=produce_nans,
            inplace=True,
            progress_callback=progress_callback,
        )
        if not inplace:
            positional.index = df.index
            return positional
        for position in range(df.shape[1]):
            df.isetitem(position, positional.iloc[:, position].array)
        return df

    def impute_outliers(
        self,
        df: pd.DataFrame,
        outliers_percentile: float = 0.05,
        inplace: bool = False,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """``df`` with the outliers of its numeric columns clipped and re-generated.

        In each float or signed-integer column, values outside the central range that leaves
        ``outliers_percentile`` of the present values out (half in each tail) are outliers:
        they are clipped to the range (to whole numbers within it in integer columns) and then
        re-generated by the synthesizer. Missing values are neither bounds nor outliers.

        Raises:
            TypeError: ``outliers_percentile`` has no float value, or is a bool.
            ValueError: ``outliers_percentile`` lies outside [0, 1]; nothing is reported or
                changed.
        """
        if (
            isinstance(outliers_percentile, (str, bytes, bool, np.bool_))
            or outliers_percentile is None
        ):
            raise arg_type_error("outliers_percentile", float, outliers_percentile)
        outliers_percentile = float(outliers_percentile)
        if not 0.0 <= outliers_percentile <= 1.0:
            raise ValueError(
                "Given 'outliers_percentile' must lie between 0 and 1, given "
                f"{outliers_percentile!r}"
            )
        if progress_callback is not None:
            progress_callback(0)
        working = df if inplace else df.copy()
        outliers = pd.DataFrame(
            np.zeros(working.shape, dtype=bool), index=working.index, columns=working.columns
        )
        lower = (outliers_percentile * 100) * 0.5
        percentiles = [lower, 100 - lower]
        for position in range(working.shape[1]):
            column = working.iloc[:, position]
            kind = getattr(column.dtype, "kind", None)
            if kind not in ("f", "i"):
                continue
            present = column.dropna().to_numpy(dtype="float64")
            if not len(present):
                continue
            start, end = np.percentile(present, percentiles)
            marked = ((column > end) | (column < start)).fillna(False).astype(bool)
            outliers.iloc[:, position] = marked.to_numpy()
            if not marked.any():
                continue
            if kind == "i":
                low, high = _whole_bounds(float(start), float(end))
                clipped = column.clip(lower=low, upper=high)
            else:
                clipped = column.clip(lower=start, upper=end)
            working.isetitem(position, clipped)
        self.impute_mask(
            working,
            outliers,
            produce_nans=False,
            inplace=True,
            progress_callback=progress_callback,
        )
        return working
