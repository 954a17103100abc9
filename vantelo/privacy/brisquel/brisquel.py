"""Linkage-attack assessment of a synthetic frame against its original.

An attacker is assumed to know a person's values in the key columns and to want the person's
values in the sensitive columns. :class:`LinkageAttack` finds the small key groups of the
original frame whose sensitive values stand apart from the whole frame (t-closeness), and
reports those whose synthetic rows carry values distributed like the original group's.

A missing key value is a key value of its own. Float and signed integer key columns (plain or
nullable) are binned at quantiles of the synthetic frame; unsigned integer, boolean, date and
text keys (numbers written as text among them) keep their exact values. A key column of
numbers in one frame and of their texts in the other is compared in the original frame's form.
Text sensitive columns are compared by their categories: the distance is half the summed
difference of the category shares, from 0 to 1.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Hashable, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from quellmark.metrics import EarthMoversDistanceBinned
from vantelo.common.check import SDKCheck
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["LinkageAttack"]

logger = logging.getLogger(__name__)

# Group histograms are built this many cells (groups x bins) at a time.
_BLOCK_CELLS = 1 << 19


def _as_double(name: str, value: Any) -> float:
    """``value`` converted to a double, as an argument declared as a float is.

    Numbers and numeric scalars convert; texts and anything without a float value are refused.
    """
    if isinstance(value, (str, bytes, bytearray)):
        raise arg_type_error(name, float, value)
    try:
        return float(value)
    except (TypeError, ValueError):
        raise arg_type_error(name, float, value) from None


def _is_nan(value: Any) -> bool:
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        return False


def _round_half_even(x: float, decimals: int) -> float:
    scale = 10.0**decimals
    return float(np.rint(x * scale) / scale)


def _float_values(sr: pd.Series) -> np.ndarray:
    """The series as a float array, missing entries as NaN."""
    return sr.to_numpy(dtype=float, na_value=np.nan)


def _nanmax(values: np.ndarray) -> float:
    """The largest non-missing value, NaN (without a warning) when there is none."""
    present = values[~np.isnan(values)]
    return float(np.max(present)) if present.size else float("nan")


def _nanmin(values: np.ndarray) -> float:
    present = values[~np.isnan(values)]
    return float(np.min(present)) if present.size else float("nan")


def _bin_positions(values: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """For every value, the bin of ``edges`` that counts it, -1 where none does.

    The rule of ``np.histogram`` over given edges: ``e[i] <= v < e[i + 1]``, the last bin also
    holding the last edge; missing values and values outside the edges are not counted.
    """
    n_bins = edges.size - 1
    positions = np.searchsorted(edges, values, side="right") - 1
    positions[values == edges[-1]] = n_bins - 1
    positions[(positions < 0) | (positions >= n_bins) | np.isnan(values)] = -1
    return positions


def _histogram_values(sr: pd.Series, values: np.ndarray) -> np.ndarray:
    """What the histogram of a column is built from: integer columns stay integers (numpy's
    "auto" bins are then at least 1 wide), anything else is read as floats."""
    if sr.dtype.kind in "iu":
        return sr.to_numpy()
    return values


def _lists_by_group(df: pd.DataFrame, keys: List[str]) -> pd.DataFrame:
    """One row per key group of ``df`` (ascending keys), each column other than the keys
    holding the list of the group's values in row order: ``groupby(keys).agg(list)`` without
    a Python call per group and column."""
    grouped = df.groupby(keys, observed=True, sort=True, dropna=False)
    if df.empty:
        return grouped.agg(list)
    sizes = grouped.size()
    order = np.argsort(grouped.ngroup().to_numpy(), kind="stable")
    ends = np.cumsum(sizes.to_numpy()).tolist()
    starts = [0] + ends[:-1]
    cells = {}
    for col in df.columns:
        if col in keys:
            continue
        values = df[col].tolist()
        ordered = [values[i] for i in order.tolist()]
        cells[col] = [ordered[a:b] for a, b in zip(starts, ends, strict=True)]
    return pd.DataFrame(cells, index=sizes.index, columns=[c for c in df.columns if c not in keys])


class _MissingKey:
    """Stands for a missing key value in group keys: NaN never equals itself, so keys that
    hold one could not be looked up."""

    def __repr__(self) -> str:
        return "<missing>"


_MISSING_KEY = _MissingKey()


def _is_missing_scalar(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _key_token(key: Any) -> Any:
    """A group key in a form that compares equal for equal groups, missing values included."""
    if isinstance(key, tuple):
        return tuple(_MISSING_KEY if _is_missing_scalar(v) else v for v in key)
    return _MISSING_KEY if _is_missing_scalar(key) else key


def _is_number_dtype(sr: pd.Series) -> bool:
    """Whether a column holds numbers by its dtype (any integer or float dtype, not booleans)."""
    return not isinstance(sr.dtype, pd.CategoricalDtype) and sr.dtype.kind in "iuf"


def _texts(sr: pd.Series) -> Optional[pd.Series]:
    """The present values of a column of texts (object, string or categorical dtype), or None
    when the column holds anything else."""
    if sr.dtype.kind not in "OSU" and not isinstance(sr.dtype, pd.StringDtype):
        return None
    present = sr[sr.notna()].astype(object)
    return present if all(isinstance(v, str) for v in present) else None


def _text_as_numbers(texts: pd.Series, name: Any, frame: str) -> pd.Series:
    """The numbers that the texts of a key column write, or a ``ValueError`` naming the column
    when one of them is no number."""
    numbers = pd.to_numeric(texts, errors="coerce")
    bad = texts[numbers.isna()]
    if not bad.empty:
        raise ValueError(
            f"Key column {name!r} holds numbers in one frame and texts in the other, and the "
            f"{frame} frame's text {bad.iloc[0]!r} is no number: give both frames the same "
            "dtype for it."
        )
    return numbers.astype(float)


def _number_text(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def _one_form(orig: pd.Series, attack: pd.Series) -> Tuple[pd.Series, pd.Series]:
    """A key column of both frames in one form, the original frame's, when one frame holds
    numbers and the other the same numbers written as texts (an exact copy then gives what a
    copy of the original's dtype gives): texts are read as numbers for an original of
    numbers, and numbers become the original's texts of the same value for an original of
    texts. Other pairs come back as they are.

    Raises:
        ValueError: a text of the column is no number.
    """
    orig_texts, attack_texts = _texts(orig), _texts(attack)
    if _is_number_dtype(orig) and attack_texts is not None and not attack_texts.empty:
        numbers = _text_as_numbers(attack_texts, orig.name, "synthetic")
        return orig, numbers.reindex(attack.index).rename(attack.name)
    if _is_number_dtype(attack) and orig_texts is not None and not orig_texts.empty:
        by_value: Dict[float, str] = {}
        for value, text in zip(
            _text_as_numbers(orig_texts, orig.name, "original"), orig_texts, strict=True
        ):
            by_value.setdefault(value, text)
        numbers = _float_values(attack)
        texts = [None if np.isnan(v) else by_value.get(float(v), _number_text(v)) for v in numbers]
        return orig, pd.Series(texts, index=attack.index, name=attack.name, dtype=object)
    return orig, attack


def _refuse_infinite(df: pd.DataFrame, columns: List[str], frame: str) -> None:
    """A ``ValueError`` naming the first of ``columns`` that holds an infinite number: the
    histograms of a sensitive column need a finite value range."""
    for col in columns:
        values = _float_values(df[col])
        if np.isinf(values).any():
            raise ValueError(
                f"Sensitive column {col!r} holds infinite values in the {frame} frame: replace "
                "them (by a missing value or a bound) before assessing the linkage risk."
            )


def _is_categorical(*columns: pd.Series) -> bool:
    """Whether a sensitive column is compared by its categories: it holds values that are not
    numbers (texts, categories) in any of the given frames."""
    for sr in columns:
        if sr.dtype.kind in "iufb":
            continue
        try:
            _float_values(sr)
        except (TypeError, ValueError):
            return True
    return False


def _category_codes(*columns: pd.Series) -> List[np.ndarray]:
    """Shared integer codes of the categories of the given columns (-1: missing)."""
    joined = pd.concat([sr.astype(object) for sr in columns], ignore_index=True)
    codes, _ = pd.factorize(joined, use_na_sentinel=True)
    out, start = [], 0
    for sr in columns:
        out.append(codes[start : start + len(sr)])
        start += len(sr)
    return out


class _TotalVariation:
    """Distance between category counts: half the summed absolute difference of the shares
    (the earth mover's distance when every two categories are one apart); 0 to 1."""

    def distances(self, counts_rows: np.ndarray, counts_b: np.ndarray) -> np.ndarray:
        rows = np.asarray(counts_rows, dtype=float)
        b = np.asarray(counts_b, dtype=float)
        with np.errstate(divide="ignore", invalid="ignore"):
            shares = rows / rows.sum(axis=1, keepdims=True)
            shares_b = b / b.sum()
        return 0.5 * np.abs(shares - shares_b).sum(axis=1)

    def __call__(self, counts_a: np.ndarray, counts_b: np.ndarray) -> float:
        return float(self.distances(np.asarray(counts_a)[None, :], counts_b)[0])


def _outside_edges(df: pd.DataFrame, quantiles: Dict[str, np.ndarray]) -> np.ndarray:
    """Rows whose value in a column to bin is present but outside that column's edges: after
    binning they have no bin and belong to no key group (unlike a missing value)."""
    outside = np.zeros(len(df), dtype=bool)
    for name, edges in quantiles.items():
        values = _float_values(df[name])
        with np.errstate(invalid="ignore"):
            outside |= ~np.isnan(values) & ((values < edges[0]) | (values > edges[-1]))
    return outside


def _all_missing(cell: Any) -> bool:
    """Whether a cell of a vulnerable frame holds no value: an empty list, a list of missing
    values, or a missing value instead of a list."""
    if isinstance(cell, list):
        return all(pd.isna(v) for v in cell)
    return bool(np.all(pd.isna(cell)))


class LinkageAttack:
    """Assesses how far synthetic frames let an attacker learn the sensitive values of people
    in the original frame from their key values.

    Args:
        df_orig: the original frame. It is held, not copied, and never changed.
        t_closeness: above this distance (normalised by half the column's value range) a key
            group's sensitive values stand apart from the whole frame.
        k_distance: up to this normalised distance a synthetic group reveals the original
            group's sensitive values.
        max_n_vulnerable: the largest number of rows of a vulnerable key group.
        key_columns: the columns an attacker knows (a list, or None for none).
        sensitive_columns: the columns an attacker wants to learn (a list, or None for none).

    Raises:
        TypeError: a threshold that is no number, or column lists that are not lists.
        ValueError: a NaN threshold; column lists naming columns the frame lacks, or naming a
            column in both lists.
    """

    def __init__(
        self,
        df_orig: pd.DataFrame,
        t_closeness: float,
        k_distance: float,
        max_n_vulnerable: float,
        key_columns: Optional[List[str]] = None,
        sensitive_columns: Optional[List[str]] = None,
    ) -> None:
        t_closeness = _as_double("t_closeness", t_closeness)
        k_distance = _as_double("k_distance", k_distance)
        max_n_vulnerable = _as_double("max_n_vulnerable", max_n_vulnerable)
        check_arg("key_columns", key_columns, list, optional=True)
        check_arg("sensitive_columns", sensitive_columns, list, optional=True)
        self._refuse_nan_thresholds(t_closeness, k_distance, max_n_vulnerable)

        self._df_orig = df_orig
        self.t_closeness = t_closeness
        self.k_distance = k_distance
        self.max_n_vulnerable = max_n_vulnerable
        self._sensitive_columns: List[str] = []
        self._key_columns: List[str] = []
        self.key_columns = key_columns if key_columns is not None else []
        self.sensitive_columns = sensitive_columns if sensitive_columns is not None else []

    @staticmethod
    def _refuse_nan_thresholds(
        t_closeness: Any, k_distance: Any = None, max_n_vulnerable: Any = None
    ) -> None:
        # Every comparison with NaN is false: such a threshold would decide silently.
        for name, value in (
            ("t_closeness", t_closeness),
            ("k_distance", k_distance),
            ("max_n_vulnerable", max_n_vulnerable),
        ):
            if _is_nan(value):
                raise ValueError(f"{name} is NaN: a threshold must be a number")

    @property
    def df_orig(self) -> pd.DataFrame:
        """A new deep copy of the original frame, restricted to :attr:`columns`."""
        return self._df_orig[self.columns].copy(deep=True)

    @property
    def sensitive_columns(self) -> List[str]:
        """The sensitive columns (a new list)."""
        return list(self._sensitive_columns)

    @sensitive_columns.setter
    def sensitive_columns(self, cols: Optional[List[str]]) -> None:
        check_arg("cols", cols, list, optional=True)
        if cols is None or len(cols) == 0:
            self._sensitive_columns = []
            return
        if not all(c in self._df_orig.columns for c in cols):
            raise ValueError("Sensitive columns must be in DataFrame.")
        if any(c in self._key_columns for c in cols):
            raise ValueError("Sensitive columns can't also be key columns.")
        # A column named twice is one column of the list.
        self._sensitive_columns = list(dict.fromkeys(cols))

    @property
    def key_columns(self) -> List[str]:
        """The key columns (a new list)."""
        return list(self._key_columns)

    @key_columns.setter
    def key_columns(self, cols: Optional[List[str]]) -> None:
        check_arg("cols", cols, list, optional=True)
        if cols is None or len(cols) == 0:
            self._key_columns = []
            return
        if not all(c in self._df_orig.columns for c in cols):
            raise ValueError("Key columns must be in DataFrame.")
        if any(c in self._sensitive_columns for c in cols):
            raise ValueError("Key columns can't also be sensitive columns.")
        # A column named twice is one column of the list.
        self._key_columns = list(dict.fromkeys(cols))

    @property
    def columns(self) -> List[str]:
        """The key columns followed by the sensitive columns (a new list)."""
        return self._key_columns + self._sensitive_columns

    def get_quantiles(self, df: pd.DataFrame, n_bins: int) -> Dict[str, np.ndarray]:
        """Quantile edges of the float and signed integer key columns of ``df`` (plain or
        nullable) with more than ``n_bins`` distinct values, by key column; ``df`` is not
        changed. Unsigned integers, booleans, dates and texts are never binned.

        Raises:
            TypeError: ``n_bins`` is not exactly an int.
            ValueError: ``n_bins`` is negative.
            ZeroDivisionError: ``n_bins`` is 0.
            KeyError: ``df`` lacks a key column.
        """
        check_arg("n_bins", n_bins, int)
        if n_bins < 0:
            raise ValueError(f"n_bins must be at least 1, got {n_bins}")
        points = [_round_half_even(k / n_bins, 3) for k in range(n_bins + 1)]
        quantiles: Dict[str, np.ndarray] = {}
        for name in self._key_columns:
            column = df[name]
            # Floats and signed integers, plain or nullable; unsigned integers keep their values.
            if column.dtype.kind not in ("f", "i"):
                continue
            if column.nunique(dropna=True) <= n_bins:
                continue
            edges = column.quantile(points).to_numpy(dtype=float)
            quantiles[name] = pd.unique(edges)
        return quantiles

    @staticmethod
    def bin_df(df: pd.DataFrame, quantiles: Dict[str, np.ndarray]) -> pd.DataFrame:
        """Replace every column of ``df`` listed in ``quantiles`` by the mid-points of the bins
        its values fall in (an ordered categorical column; missing outside the edges), and
        return ``df`` itself. Either every listed column is replaced or, on an error, none.

        Raises:
            TypeError: ``quantiles`` is not exactly a dict.
            KeyError: ``df`` lacks a listed column.
        """
        check_arg("quantiles", quantiles, dict)
        binned = {}
        for name, edges in quantiles.items():
            cut = pd.cut(df[name], bins=edges, include_lowest=True)
            intervals = cut.cat.categories
            mids = ((intervals.left + intervals.right) / 2).to_numpy(dtype=float)
            codes = cut.cat.codes.to_numpy()
            if pd.Index(mids).is_unique:
                mapped = pd.Categorical.from_codes(codes, categories=mids, ordered=True)
            else:
                values = np.where(codes >= 0, mids[codes], np.nan)
                mapped = pd.Categorical(values, categories=np.unique(mids), ordered=True)
            binned[name] = pd.Series(mapped, index=df.index, name=df[name].name)
        for name, column in binned.items():
            df[name] = column
        return df

    def get_vulnerable(
        self, df: pd.DataFrame, limit_n: bool = True
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        """The vulnerable key groups of ``df`` and their t values.

        A key group is vulnerable when it is small (at most ``max_n_vulnerable`` rows, unless
        ``limit_n`` is false) and its values in some sensitive column stand apart from the
        whole frame: normalised earth mover's distance above ``t_closeness``.

        Returns:
            The vulnerable frame (one row per vulnerable group, indexed by the key columns, each
            cell the list of the group's values in a column) and the t table (indexed by the key
            columns, one column per sensitive column with a t value).

        Raises:
            ValueError: a NaN threshold; no key columns; a numeric sensitive column holding an
                infinite value.
            KeyError: ``df`` lacks a key or sensitive column.
        """
        sensitive = self._sensitive_columns
        _refuse_infinite(df, [c for c in sensitive if not _is_categorical(df[c])], "given")
        vulnerable, t_table, _ = self._vulnerable(df, limit_n)
        return vulnerable, t_table

    def _vulnerable(
        self,
        df: pd.DataFrame,
        limit_n: Any,
        candidates: Optional[Set[Hashable]] = None,
        outside: Optional[np.ndarray] = None,
        categorical: Optional[Set[str]] = None,
    ) -> Tuple[pd.DataFrame, pd.DataFrame, Dict[Hashable, Dict[str, float]]]:
        """:meth:`get_vulnerable`, plus the t values by group key token and column.

        With ``candidates`` (key tokens), only those groups are tested; the bounds and
        whole-frame histograms still come from all of ``df``. Rows flagged in ``outside``
        belong to no group (their binned key lies outside the edges). Sensitive columns in
        ``categorical`` are compared by their categories (also found from ``df`` itself).
        """
        limit_n = bool(limit_n)
        self._refuse_nan_thresholds(
            self.t_closeness, max_n_vulnerable=self.max_n_vulnerable if limit_n else None
        )
        keys = list(self._key_columns)
        sensitive = list(self._sensitive_columns)
        if not keys:
            raise ValueError("No key columns: a key group needs at least one key column.")
        categorical = set(categorical or ()) | {c for c in sensitive if _is_categorical(df[c])}

        # Only key combinations that occur, in ascending key order; a missing key value is a
        # value of its own.
        members = np.arange(len(df)) if outside is None else np.flatnonzero(~outside)
        grouped = df.iloc[members].groupby(keys, observed=True, sort=True, dropna=False)
        sizes = grouped.size()
        group_keys = list(sizes.index)
        if df[keys].iloc[members].isna().to_numpy().any():
            group_tokens = [_key_token(k) for k in group_keys]
        else:
            group_tokens = group_keys
        row_groups = np.full(len(df), -1, dtype=np.intp)
        row_groups[members] = grouped.ngroup().to_numpy(dtype=np.intp)

        n_rows = sizes.to_numpy()
        testable = n_rows > 0
        if limit_n:
            testable &= ~(n_rows > self.max_n_vulnerable)
        if candidates is not None:
            testable &= np.fromiter((t in candidates for t in group_tokens), bool, len(group_keys))
        tested = np.flatnonzero(testable)

        # t values of the tested groups, one column per sensitive column (NaN: not apart).
        t_values = np.full((tested.size, len(sensitive)), np.nan)
        for c, col in enumerate(sensitive):
            if tested.size == 0:
                break
            if col in categorical:
                (codes,) = _category_codes(df[col])
                if not (codes >= 0).any():
                    continue
                counts = np.bincount(codes[codes >= 0], minlength=int(codes.max()) + 1)
                metric: Any = _TotalVariation()
                positions, norm = codes, 1.0
            else:
                values = _float_values(df[col])
                low, high = _nanmin(values), _nanmax(values)
                if np.isnan(low) or np.isnan(high):
                    # No value in this frame: no group stands apart from it.
                    continue
                # The whole frame's histogram is the same for every group: built once.
                counts, edges = np.histogram(
                    _histogram_values(df[col], values), bins="auto", range=(low, high)
                )
                norm = (high - low) / 2
                if not norm > 0:
                    continue
                metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
                positions = _bin_positions(values, edges)
            t_values[:, c] = (
                self._group_distances(metric, counts, positions, row_groups, tested) / norm
            )

        with np.errstate(invalid="ignore"):
            apart = t_values > self.t_closeness
        t_records: List[Dict[str, Any]] = []
        t_by_key: Dict[Hashable, Dict[str, float]] = {}
        for i in np.flatnonzero(apart.any(axis=1)):
            key = group_keys[tested[i]]
            key_values = dict(zip(keys, key if len(keys) > 1 else (key,), strict=True))
            for c in np.flatnonzero(apart[i]):
                t = float(t_values[i, c])
                t_records.append({"sensitive_col": sensitive[c], "t": t, **key_values})
                t_by_key.setdefault(group_tokens[tested[i]], {})[sensitive[c]] = t

        kept_groups = np.zeros(len(group_keys), dtype=bool)
        kept_groups[tested[apart.any(axis=1)]] = True
        kept_rows = np.flatnonzero((row_groups >= 0) & kept_groups[np.maximum(row_groups, 0)])
        vulnerable = _lists_by_group(df.iloc[kept_rows], keys)
        if t_records:
            t_table = pd.DataFrame(t_records).pivot(index=keys, columns="sensitive_col", values="t")
        else:
            t_table = pd.DataFrame()
        return vulnerable, t_table, t_by_key

    @staticmethod
    def _group_distances(
        metric: EarthMoversDistanceBinned,
        counts: np.ndarray,
        positions: np.ndarray,
        row_groups: np.ndarray,
        tested: np.ndarray,
    ) -> np.ndarray:
        """The metric's distance between each tested group's histogram and ``counts``.

        ``positions`` holds every row's bin (-1: not counted) and ``row_groups`` its group
        number (-1: none). The group histograms are built a block of groups at a time.
        """
        n_bins = counts.size
        block = max(1, _BLOCK_CELLS // n_bins)
        local = np.full(max(int(row_groups.max(initial=-1)) + 1, 1), -1, dtype=np.intp)
        distances = np.empty(tested.size)
        for begin in range(0, tested.size, block):
            groups = tested[begin : begin + block]
            local[groups] = np.arange(groups.size)
            row_local = np.where(row_groups >= 0, local[np.maximum(row_groups, 0)], -1)
            counted = (row_local >= 0) & (positions >= 0)
            flat = row_local[counted] * n_bins + positions[counted]
            group_counts = np.bincount(flat, minlength=groups.size * n_bins)
            distances[begin : begin + groups.size] = metric.distances(
                group_counts.reshape(groups.size, n_bins), counts
            )
            local[groups] = -1
        return distances

    def get_attacks(self, df: pd.DataFrame, n_bins: int = 25) -> Optional[pd.DataFrame]:
        """The successful linkage attacks that the synthetic frame ``df`` allows, or None.

        A key group vulnerable in the original frame is attacked through a sensitive column
        when the synthetic group with the same (binned) key values stands apart in that column
        as well and its values are distributed like the original group's: normalised earth
        mover's distance not above ``k_distance``. Float and signed integer key columns of
        ``df`` are binned, in both frames, at its quantile edges (``n_bins`` bins).

        Returns:
            None when no attack succeeds; otherwise a frame with one row per attacked key group
            (indexed by the key columns) and the columns (sensitive column, field) for the
            fields "attack_values", "k_dist", "original_values", "t_attack", "t_orig".

        Raises:
            TypeError: ``n_bins`` is not exactly an int.
            ValueError: a NaN threshold, a negative ``n_bins``, no key columns; a numeric
                sensitive column holding an infinite value; a key column of numbers in one
                frame and of texts that are no numbers in the other.
            ZeroDivisionError: ``n_bins`` is 0.
            KeyError: ``df`` lacks a key or sensitive column.
        """
        check_arg("n_bins", n_bins, int)
        self._refuse_nan_thresholds(self.t_closeness, self.k_distance, self.max_n_vulnerable)
        keys = list(self._key_columns)
        sensitive = list(self._sensitive_columns)
        columns = self.columns

        attack_frame = df[columns].copy()
        orig_frame = self.df_orig
        # A key column of numbers in one frame and their texts in the other is compared in the
        # original frame's form; texts are never binned.
        for name in keys:
            orig_frame[name], attack_frame[name] = _one_form(orig_frame[name], attack_frame[name])
        categorical = {c for c in sensitive if _is_categorical(orig_frame[c], attack_frame[c])}
        numeric = [c for c in sensitive if c not in categorical]
        _refuse_infinite(orig_frame, numeric, "original")
        _refuse_infinite(attack_frame, numeric, "synthetic")

        quantiles = self.get_quantiles(attack_frame, n_bins)
        outside_orig = _outside_edges(orig_frame, quantiles)
        binned_df_orig = self.bin_df(df=orig_frame, quantiles=quantiles)
        vulnerable_df_orig, _, t_orig = self._vulnerable(
            binned_df_orig, limit_n=True, outside=outside_orig, categorical=categorical
        )
        outside_attack = _outside_edges(attack_frame, quantiles)
        binned_df_attack = self.bin_df(df=attack_frame, quantiles=quantiles)
        # Only groups vulnerable in the original can be attacked: test no others.
        vulnerable_df_attack, _, t_attack = self._vulnerable(
            binned_df_attack,
            limit_n=False,
            candidates=set(t_orig),
            outside=outside_attack,
            categorical=categorical,
        )

        maxes: Dict[str, float] = {}
        mins: Dict[str, float] = {}
        for col in sensitive:
            if col in categorical:
                continue
            values_orig = _float_values(binned_df_orig[col])
            values_attack = _float_values(binned_df_attack[col])
            high_orig, high_attack = _nanmax(values_orig), _nanmax(values_attack)
            maxes[col] = high_orig if high_orig > high_attack else high_attack
            low_attack, low_orig = _nanmin(values_attack), _nanmin(values_orig)
            lows = [v for v in (low_attack, low_orig) if not np.isnan(v)]
            mins[col] = min(lows) if lows else float("nan")

        orig_tokens = [_key_token(k) for k in vulnerable_df_orig.index]
        attack_tokens = [_key_token(k) for k in vulnerable_df_attack.index]
        orig_cells = {
            col: dict(zip(orig_tokens, vulnerable_df_orig[col], strict=True)) for col in sensitive
        }
        attack_cells = {col: vulnerable_df_attack[col].tolist() for col in sensitive}
        records: List[Dict[str, Any]] = []
        for position, key in enumerate(vulnerable_df_attack.index):
            token = attack_tokens[position]
            if token not in t_orig:
                continue  # not vulnerable in the original frame
            for col in sensitive:
                # Only a column in which both groups stand apart can give an attack; the
                # distance is not needed for the others.
                t_o = t_orig[token].get(col)
                t_a = t_attack.get(token, {}).get(col)
                if t_o is None or t_a is None:
                    continue
                cell_attack = attack_cells[col][position]
                cell_orig = orig_cells[col][token]
                if _all_missing(cell_attack) or _all_missing(cell_orig):
                    continue
                r_a = [v for v in cell_attack if pd.notna(v)]
                r_o = [v for v in cell_orig if pd.notna(v)]
                if col in categorical:
                    codes_o, codes_a = _category_codes(pd.Series(r_o), pd.Series(r_a))
                    size = int(max(codes_o.max(), codes_a.max())) + 1
                    k_dist = _TotalVariation()(
                        np.bincount(codes_o, minlength=size), np.bincount(codes_a, minlength=size)
                    )
                    if k_dist > self.k_distance:
                        continue
                    records.append(self._record(col, cell_orig, cell_attack, k_dist, t_o, t_a, key))
                    continue
                low, high = mins[col], maxes[col]
                if not (np.isfinite(low) and np.isfinite(high)):
                    continue
                edges = np.histogram_bin_edges(r_a + r_o, bins="auto", range=(low, high))
                hist_a = np.histogram(r_a, bins=edges)[0]
                hist_o = np.histogram(r_o, bins=edges)[0]
                metric = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=edges)
                distance = metric(hist_o, hist_a)
                norm = (high - low) / 2
                with np.errstate(divide="ignore", invalid="ignore"):
                    k_dist = np.float64(distance) / np.float64(norm)
                if k_dist > self.k_distance:
                    continue
                records.append(self._record(col, cell_orig, cell_attack, k_dist, t_o, t_a, key))

        if not records:
            return None
        attacks = pd.DataFrame(records).pivot(index=keys, columns="sensitive_column")
        return attacks.swaplevel(0, 1, axis=1).sort_index(axis=1)

    def _record(
        self, col: str, cell_orig: Any, cell_attack: Any, k_dist: Any, t_o: Any, t_a: Any, key: Any
    ) -> Dict[str, Any]:
        """The attack record of one key group and sensitive column."""
        keys = self._key_columns
        key_values = key if len(keys) > 1 else (key,)
        return {
            "sensitive_column": col,
            "original_values": cell_orig,
            "attack_values": cell_attack,
            "k_dist": float(k_dist),
            "t_orig": t_o,
            "t_attack": t_a,
            **dict(zip(keys, key_values, strict=True)),
        }
