"""Packed rows: the engine columns of a batch as two dense matrices instead of one tensor each.

A feed dictionary holds one tensor per engine column; for a table of hundreds of columns that
is hundreds of tensors to slice, batch, squeeze and cast at every step. :class:`PackedRows`
holds the same rows as two matrices: the columns of floating dtype (numbers, NaN for missing)
side by side as 32-bit floats, and the columns of integer dtype (class indices) as 64-bit
integers. :class:`PackedLayout` fixes which engine column is which column of the matrices (the
engine's values in flat order, each in the matrix of its dtype) and packs frames and feed
dictionaries into that form.
"""

from typing import Any, Dict, List, Mapping, NamedTuple, Sequence

import numpy as np
import pandas as pd
import tensorflow as tf

from vantelo.common.values.value import Value
from vantelo.util.typecheck import arg_type_error

__all__ = ["PackedRows", "PackedLayout"]


class PackedRows(NamedTuple):
    """The engine columns of some rows: ``continuous`` [rows, floating columns] (32-bit
    floats) and ``categorical`` [rows, integer columns] (64-bit integers), in the column order
    of a :class:`PackedLayout`."""

    continuous: Any
    categorical: Any


def _is_floating(value: Value) -> bool:
    return tf.as_dtype(value.dtype).is_floating


def _column_tensor(xs: Mapping[str, Any], name: str, dtype: tf.DType) -> tf.Tensor:
    try:
        column = xs[name]
    except KeyError:
        raise KeyError("The engine column '%s' is missing from the inputs" % name) from None
    tensor = tf.convert_to_tensor(column)
    if tensor.shape.rank is not None and tensor.shape.rank >= 2 and tensor.shape[-1] == 1:
        tensor = tf.squeeze(tensor, axis=-1)
    if tensor.dtype != dtype:
        tensor = tf.cast(tensor, dtype)
    return tensor


class PackedLayout:
    """Where each engine column sits in :class:`PackedRows`: the values of floating dtype in
    flat order are the columns of ``continuous``, the others (class indices) the columns of
    ``categorical``.

    Args:
        values: the engine values in flat order (each value, then its children).
    """

    def __init__(self, values: Sequence[Value]):
        self.continuous_names: List[str] = [v.name for v in values if _is_floating(v)]
        self.categorical_names: List[str] = [v.name for v in values if not _is_floating(v)]
        self._positions: Dict[str, Any] = {}
        for column, name in enumerate(self.continuous_names):
            self._positions[name] = (0, column)
        for column, name in enumerate(self.categorical_names):
            self._positions[name] = (1, column)

    def position(self, name: str) -> Any:
        """(matrix, column) of an engine column: matrix 0 is ``continuous``, 1
        ``categorical``.

        Raises:
            KeyError: ``name`` is not an engine column of the layout.
        """
        return self._positions[name]

    def column(self, rows: PackedRows, name: str) -> tf.Tensor:
        """The column ``name`` of packed rows, one entry per row."""
        matrix, column = self._positions[name]
        return rows[matrix][:, column]

    def pack_frame(self, df: pd.DataFrame) -> PackedRows:
        """The engine columns of a transformed frame as numpy matrices (missing numbers NaN).

        Raises:
            KeyError: an engine column is not in ``df`` (the message names it).
        """
        if not isinstance(df, pd.DataFrame):
            raise arg_type_error("df", pd.DataFrame, df)
        missing = [n for n in self.continuous_names + self.categorical_names if n not in df]
        if missing:
            raise KeyError("The engine columns %s are missing from the frame" % missing)
        rows = len(df)
        continuous = np.empty((rows, len(self.continuous_names)), dtype=np.float32)
        for j, name in enumerate(self.continuous_names):
            continuous[:, j] = df[name].to_numpy(dtype=np.float32, na_value=np.nan)
        categorical = np.empty((rows, len(self.categorical_names)), dtype=np.int64)
        for j, name in enumerate(self.categorical_names):
            categorical[:, j] = df[name].to_numpy(dtype=np.int64)
        return PackedRows(continuous, categorical)

    def pack_feed(self, xs: Mapping[str, Any]) -> PackedRows:
        """A feed dictionary (engine column name -> [rows] or [rows, 1]) as packed tensors;
        other entries are ignored.

        Raises:
            KeyError: an engine column is missing (the message names it).
        """
        continuous = [_column_tensor(xs, n, tf.float32) for n in self.continuous_names]
        categorical = [_column_tensor(xs, n, tf.int64) for n in self.categorical_names]
        rows = _rows_of(continuous + categorical)
        return PackedRows(_stack(continuous, rows, tf.float32), _stack(categorical, rows, tf.int64))

    def as_tensors(self, rows: PackedRows) -> PackedRows:
        """Packed rows as tensors of the layout's dtypes (numpy matrices are converted).

        Raises:
            ValueError: a matrix does not have the layout's number of columns.
        """
        continuous = tf.cast(tf.convert_to_tensor(rows.continuous), tf.float32)
        categorical = tf.cast(tf.convert_to_tensor(rows.categorical), tf.int64)
        for matrix, names in (
            (continuous, self.continuous_names),
            (categorical, self.categorical_names),
        ):
            width = matrix.shape[-1] if matrix.shape.rank == 2 else None
            if width is not None and width != len(names):
                raise ValueError(
                    "Packed rows hold %d columns where the engine has %d" % (width, len(names))
                )
        return PackedRows(continuous, categorical)


def _rows_of(columns: List[tf.Tensor]) -> Any:
    for column in columns:
        return tf.shape(column)[0]
    return 0


def _stack(columns: List[tf.Tensor], rows: Any, dtype: tf.DType) -> tf.Tensor:
    if not columns:
        return tf.zeros(tf.stack([rows, 0]), dtype=dtype)
    return tf.stack(columns, axis=1)
