"""Windows of sequence tables, shared by the sequence synthesizers.

A table's rows are first grouped by entity (:func:`entity_layout`): entities in ascending order
of identifier, each entity's rows in table order. :func:`cut_windows` asks the native window
index which rows of that layout make up each entity's windows (pad rows where an entity is
shorter than the window), and :meth:`Windows.gather` takes a column of the table at those rows.
:func:`real_rows` tells a windowed frame's table rows from its pad rows, which training leaves
out of what the engine learns.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

STEP = "_step"


def padded(sr: pd.Series, rows: np.ndarray) -> pd.Series:
    """``sr`` taken at the positions ``rows`` (-1: a missing pad cell), in a dtype that holds
    the missing cells: nullable integers and booleans, floats and dates as they are, texts as
    objects."""
    values = sr.array
    dtype = sr.dtype
    if pd.api.types.is_bool_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype):
        values = sr.astype("boolean").array
    elif pd.api.types.is_integer_dtype(dtype) and not isinstance(
        dtype, pd.api.extensions.ExtensionDtype
    ):
        values = sr.astype("Int64").array
    taken = values.take(rows, allow_fill=True)
    return pd.Series(taken, name=sr.name)


# The dtypes that :func:`padded` widens numpy's whole numbers and booleans to.
_WIDENED = {"b": "boolean", "i": "Int64", "u": "Int64"}


def _widened_kind(dtype: Any) -> Optional[str]:
    """The kind ("b", "i", "u") of a numpy dtype that :func:`padded` widens, else None."""
    if isinstance(dtype, np.dtype) and dtype.kind in _WIDENED:
        return dtype.kind
    return None


def widened_by_padding(df: pd.DataFrame, names: Sequence[Any]) -> Dict[Any, str]:
    """Name -> dtype (its text) of each column of ``names`` in ``df`` that pad rows widen to
    a nullable dtype (numpy whole numbers and booleans): the dtype the table gave it."""
    widened: Dict[Any, str] = {}
    for name in names:
        if name in df.columns and isinstance(df[name], pd.Series):
            dtype = df[name].dtype
            if _widened_kind(dtype) is not None:
                widened[name] = str(dtype)
    return widened


def unpadded(transformers: Sequence[Any], dtypes: Dict[Any, str]) -> None:
    """Give the fitted ``transformers`` the table's own dtypes ``dtypes`` (of
    :func:`widened_by_padding`) back in place of the nullable ones that pad rows made them
    fit: they then rebuild those columns in the table's dtype (whole numbers and booleans
    without missing values in it)."""
    for transformer in transformers:
        records = getattr(transformer, "_dtypes", None) or {}
        for name, dtype in dtypes.items():
            record = records.get(name)
            kind = _widened_kind(np.dtype(dtype))
            if record is not None and record.get("dtype") == _WIDENED.get(kind or ""):
                records[name] = {**record, "dtype": dtype}


def entity_layout(ids: pd.Series) -> Tuple[pd.Index, np.ndarray, np.ndarray, np.ndarray]:
    """(identifiers in ascending order, rows of ``ids`` grouped by identifier with the input
    order kept within, each entity's offset in that layout, each entity's row count); rows
    whose identifier is missing are left out.

    Raises:
        ValueError: no row has an identifier.
    """
    codes, uniques = pd.factorize(ids, sort=True)
    present = np.flatnonzero(codes >= 0)
    order = present[np.argsort(codes[present], kind="stable")]
    lengths = np.bincount(codes[present], minlength=len(uniques)).astype(np.int64)
    offsets = (np.cumsum(lengths) - lengths).astype(np.int64)
    if len(lengths) == 0:
        raise ValueError("max() arg is an empty sequence")
    return pd.Index(uniques), order.astype(np.int64), offsets, lengths


def window_length(lengths: np.ndarray, max_time_steps: Any) -> Any:
    """The rows per window: the longest entity's row count, at most ``max_time_steps``."""
    longest = int(lengths.max())
    return longest if longest < max_time_steps else max_time_steps


# Bytes that a window row costs at the least on its way into the training frame: the native
# index (positions and steps, made and copied out), the entity and table row of the gather, and
# the frame's two index levels; each column adds a cell of at least 8 bytes.
_WINDOW_ROW_BYTES = 48


def check_window_memory(df: Any, id_idx: Any, config: Any, random_windows: int) -> None:
    """Refuse, before any window is cut or drawn, training windows that cannot fit in memory:
    ``random_windows`` windows (at least 1) per entity of ``df`` (by the column ``id_idx``), of
    the window length that ``config.max_time_steps`` gives (the defaults for None). Returns
    quietly where the windowing refuses the arguments itself (no such column, no entity, a
    window length that is not an int).

    Raises:
        MemoryError: the windows would need more memory than this process can have.
    """
    from vantelo._native import sequences
    from vantelo.config import DeepStateConfig

    max_time_steps = getattr(
        config if config is not None else DeepStateConfig(), "max_time_steps", None
    )
    if not isinstance(df, pd.DataFrame) or type(max_time_steps) is not int:
        return
    if id_idx not in df.columns or not isinstance(df[id_idx], pd.Series):
        return
    codes, uniques = pd.factorize(df[id_idx])
    if len(uniques) == 0:
        return
    length = window_length(np.bincount(codes[codes >= 0]), max_time_steps)
    if type(length) is not int:
        return
    windows = max(random_windows, 1)
    rows = len(uniques) * windows * length  # Python ints: no product wraps
    needed = float(rows) * (_WINDOW_ROW_BYTES + 8 * len(df.columns))
    limit = sequences.memory_limit()
    if needed > limit:
        raise MemoryError(
            "Given 'random_windows' of %d asks for %d windows of %d rows for each of %d "
            "entities: %d rows, about %.3g bytes, more than the %.3g bytes of memory this "
            "process can have."
            % (random_windows, windows, length, len(uniques), rows, needed, limit)
        )


def real_rows(index: pd.Index, uniques: pd.Index, lengths: np.ndarray) -> np.ndarray:
    """Per row of a windowed frame indexed by (identifier, step): True for a row of the table,
    False for a pad row. Pad rows only follow an entity's own rows, so a row is real when its
    step is below its entity's row count (``lengths``, by identifier ``uniques``); every row of
    an index without a step level, or of an identifier not in ``uniques``, counts as real."""
    if not isinstance(index, pd.MultiIndex) or STEP not in index.names:
        return np.ones(len(index), dtype=bool)
    steps = index.get_level_values(STEP).to_numpy()
    entity = pd.Index(uniques).get_indexer(index.get_level_values(0))
    counts = np.where(entity >= 0, lengths[np.maximum(entity, 0)], np.iinfo(np.int64).max)
    return steps < counts


def entity_index(
    uniques: pd.Index, entity: np.ndarray, steps: np.ndarray, id_idx: str
) -> pd.MultiIndex:
    """The (identifier, step) index of rows of the entities ``entity`` at the steps ``steps``."""
    return pd.MultiIndex.from_arrays([uniques.take(entity), steps], names=[id_idx, STEP])


def whole_entities(
    order: np.ndarray, offsets: np.ndarray, lengths: np.ndarray
) -> Tuple[np.ndarray, np.ndarray]:
    """(entity, step) of every row of the grouped layout, each entity kept whole."""
    entity = np.repeat(np.arange(len(lengths)), lengths)
    steps = np.arange(len(order)) - offsets[entity]
    return entity, steps


@dataclass(frozen=True)
class Windows:
    """Where every row of the windows comes from.

    Attributes:
        order, offsets: the grouped layout of :func:`entity_layout`.
        positions: each window row's position in the layout, -1 for a pad row.
        steps: each window row's step, 0 .. L - 1 in every window.
        entity: each window row's entity.
        rows: each window row's row of the table, -1 for a pad row.
        fill_cols: the columns whose pad rows take the entity's first present value.
        fill_rows: per fill column and entity, the layout position of that value (-1: none).
    """

    order: np.ndarray
    offsets: np.ndarray
    positions: np.ndarray
    steps: np.ndarray
    entity: np.ndarray
    rows: np.ndarray
    fill_cols: List[Any]
    fill_rows: Any

    @property
    def pad_rows(self) -> np.ndarray:
        return self.positions < 0

    def gather(self, df: pd.DataFrame, names: Sequence[Any], id_idx: str) -> Dict[Any, pd.Series]:
        """Name -> the column ``name`` of ``df`` at the window rows. Without pad rows a column
        keeps its dtype; otherwise pad rows carry their entity's identifier, the first present
        value of their entity for a fill column, and a missing value elsewhere."""
        pad_rows = self.pad_rows
        any_pad = bool(pad_rows.any())
        order, rows, entity = self.order, self.rows, self.entity
        columns: Dict[Any, pd.Series] = {}
        for name in names:
            sr = df[name]
            if not any_pad:
                columns[name] = pd.Series(sr.array.take(rows), name=name)
            elif name == id_idx:
                columns[name] = padded(sr, np.where(pad_rows, order[self.offsets[entity]], rows))
            elif name in self.fill_cols:
                fill = self.fill_rows[self.fill_cols.index(name)]
                fill_source = np.where(fill >= 0, order[np.maximum(fill, 0)], -1)
                columns[name] = padded(sr, np.where(pad_rows, fill_source[entity], rows))
            else:
                columns[name] = padded(sr, rows)
        return columns


def cut_windows(
    df: pd.DataFrame,
    order: np.ndarray,
    offsets: np.ndarray,
    lengths: np.ndarray,
    length: Any,
    windows: int = 1,
    draws: Optional[np.ndarray] = None,
    fill_cols: Optional[List[Any]] = None,
) -> Windows:
    """The ``windows`` windows of ``length`` rows of every entity of the layout, starting at
    ``draws`` (None: at each entity's first row), computed by the native window index.

    Raises:
        ValueError: the native index refuses the layout, the length or the draws.
    """
    from vantelo._native import sequences

    fill_cols = list(fill_cols or [])
    missing = None
    if fill_cols:
        missing = np.stack([df[c].isna().to_numpy()[order] for c in fill_cols])
    positions, steps, fill_rows = sequences.window_index(
        offsets, lengths, len(order), length, windows, draws, missing
    )
    pad_rows = positions < 0
    return Windows(
        order=order,
        offsets=offsets,
        positions=positions,
        steps=steps,
        entity=np.repeat(np.arange(len(lengths)), windows * length),
        rows=np.where(pad_rows, -1, order[np.maximum(positions, 0)]),
        fill_cols=fill_cols,
        fill_rows=fill_rows,
    )
