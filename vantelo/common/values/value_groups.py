"""The engine values of one container computed kind by kind, a few operations per kind.

Computed value by value, the inputs, losses and outputs of a table of hundreds of columns cost
hundreds of small operations each, and the training graph grows with the columns.
:class:`ValueGroups` computes the same results for whole kinds at once, on :class:`PackedRows`:

- every plain continuous value (a :class:`ContinuousValue` whose class keeps its operations):
  one [rows, k] slice of the float matrix in, one gather of the decoder output, one vectorised
  squared error;
- every plain categorical value (bound to an :class:`EmbeddingTable`): one gather of the shared
  table for all embeddings; for loss and sampling the values are grouped by width (padded to
  the next power of two), each group's logits gathered into one [rows, values, width] tensor
  for one cross-entropy and one draw;
- any other value on its own, through its own operations.

The results are laid out as the per-value path lays them out (inputs side by side in flat
order, one loss column and one output per value), so that the engine's layers see the same
columns.
"""

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import tensorflow as tf

from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.packed import PackedLayout, PackedRows
from vantelo.common.values.value import Value

__all__ = ["ValueGroups", "value_kind"]

# Logit of a padding class (and of a class that may not be drawn): its share is 0.
_NEGATIVE = -1e9

_CONTINUOUS_OPERATIONS = ("unify_inputs", "loss", "output_tensors")
_CATEGORICAL_OPERATIONS = (
    "unify_inputs",
    "loss",
    "output_tensors",
    "generating_logits",
    "_observed_mask",
)


def _keeps(value: Value, base: type, operations: Sequence[str]) -> bool:
    cls = type(value)
    return all(getattr(cls, name) is getattr(base, name) for name in operations)


def value_kind(value: Value) -> Optional[str]:
    """ "continuous" or "categorical" for a value whose class keeps the operations of that
    kind (so the group may compute them), None for any other value."""
    if isinstance(value, ContinuousValue) and _keeps(
        value, ContinuousValue, _CONTINUOUS_OPERATIONS
    ):
        if value.learned_input_size() == 1 and value.learned_output_size() == 1:
            return "continuous"
    if isinstance(value, CategoricalValue) and _keeps(
        value, CategoricalValue, _CATEGORICAL_OPERATIONS
    ):
        return "categorical"
    return None


def _bucket_width(width: int) -> int:
    bucket = 2
    while bucket < width:
        bucket *= 2
    return bucket


def _order_of(positions: List[int]) -> Optional[np.ndarray]:
    """The gather indices that put the columns of a parts layout in flat order (None when the
    parts are in flat order already)."""
    order = np.asarray(positions, dtype=np.int64)
    if np.array_equal(order, np.arange(len(order))):
        return None
    return order


class _Bucket:
    """Categorical values of one padded width."""

    def __init__(
        self,
        width: int,
        members: List[int],
        values: List[Value],
        output_offsets: List[int],
        layout: PackedLayout,
        frequency_offsets: Dict[int, int],
        padding_frequency: int,
    ):
        self.width = width
        self.members = members
        count = len(members)
        self.output_index = np.zeros((count, width), dtype=np.int64)
        self.valid = np.zeros((count, width), dtype=bool)
        self.frequency_index = np.full((count, width), padding_frequency, dtype=np.int64)
        self.columns = np.zeros((count,), dtype=np.int64)
        self.temperature = np.ones((count,), dtype=np.float32)
        self.weight = np.ones((count,), dtype=np.float32)
        self.learn_missing = np.zeros((count,), dtype=bool)
        self.frequency_weighting = np.zeros((count,), dtype=bool)
        for row, index in enumerate(members):
            value = values[index]
            classes = value.learned_output_size()
            self.output_index[row, :classes] = output_offsets[index] + np.arange(classes)
            self.valid[row, :classes] = True
            self.frequency_index[row, :classes] = frequency_offsets[index] + np.arange(classes)
            self.columns[row] = layout.position(value.name)[1]
            self.temperature[row] = float(value.temperature)
            self.weight[row] = float(value.weight)
            self.learn_missing[row] = bool(value.learn_missing)
            self.frequency_weighting[row] = bool(value.frequency_weighting)
        self.row_offsets = np.arange(count, dtype=np.int64) * width

    def logits(self, y: tf.Tensor) -> tf.Tensor:
        """The members' logits, [rows, members, width] (padding entries unset)."""
        flat = tf.gather(y, self.output_index.reshape(-1), axis=1)
        return tf.reshape(flat, (-1, len(self.members), self.width))


class ValueGroups:
    """The operations of a container's values computed by kind (see the module description).

    Args:
        values: the container's values in flat order; plain categorical values are grouped
            only when their embeddings are bound to a table.
        layout: the packed layout of the values' columns.
    """

    def __init__(self, values: Sequence[Value], layout: PackedLayout):
        values = list(values)
        self._values = values
        self.layout = layout
        self.names = [v.name for v in values]
        out_sizes = [v.learned_output_size() for v in values]
        in_sizes = [v.learned_input_size() for v in values]
        self.output_offsets = [int(o) for o in np.cumsum([0] + out_sizes)[:-1]]
        self.output_widths = out_sizes
        self.output_size = int(sum(out_sizes))
        in_offsets = [int(o) for o in np.cumsum([0] + in_sizes)[:-1]]

        kinds = [value_kind(v) for v in values]
        self._continuous = [i for i, k in enumerate(kinds) if k == "continuous"]
        self._categorical = [
            i
            for i, k in enumerate(kinds)
            if k == "categorical" and values[i].embeddings_bound  # type: ignore[attr-defined]
        ]
        grouped = set(self._continuous) | set(self._categorical)
        self._others = [i for i in range(len(values)) if i not in grouped]

        # Continuous values.
        columns = np.asarray(
            [layout.position(values[i].name)[1] for i in self._continuous], dtype=np.int64
        )
        # None: the group is the whole float matrix, in order.
        whole = np.array_equal(columns, np.arange(len(layout.continuous_names)))
        self._continuous_columns = None if whole else columns
        self._continuous_output = np.asarray(
            [self.output_offsets[i] for i in self._continuous], dtype=np.int64
        )
        self.continuous_weights = np.asarray(
            [float(values[i].weight) for i in self._continuous], dtype=np.float32
        )

        # Categorical embeddings: one gather per table.
        self._tables: List[Tuple[Any, Dict[str, np.ndarray]]] = []
        by_table: Dict[int, Tuple[Any, List[int]]] = {}
        for i in self._categorical:
            table, _ = values[i].embedding_binding  # type: ignore[attr-defined]
            by_table.setdefault(id(table), (table, []))[1].append(i)
        embedding_parts: Dict[int, Tuple[int, int]] = {}  # value -> (part, first column)
        for part, (table, members) in enumerate(by_table.values()):
            source, stride, offset, top = [], [], [], []
            for i in members:
                value = values[i]
                _, base = value.embedding_binding  # type: ignore[attr-defined]
                width = value.embedding_size  # type: ignore[attr-defined]
                embedding_parts[i] = (part, len(source))
                column = layout.position(value.name)[1]
                for d in range(width):
                    source.append(column)
                    stride.append(width)
                    offset.append(base + d)
                    top.append(value.learned_output_size() - 1)
            self._tables.append(
                (
                    table,
                    {
                        "source": np.asarray(source, dtype=np.int64),
                        "stride": np.asarray(stride, dtype=np.int64),
                        "offset": np.asarray(offset, dtype=np.int64),
                        "top": np.asarray(top, dtype=np.int64),
                    },
                )
            )

        # Categorical losses and draws: one group per padded width.
        self._frequency_values = list(self._categorical)
        frequency_offsets: Dict[int, int] = {}
        total = 0
        for i in self._frequency_values:
            frequency_offsets[i] = total
            total += values[i].learned_output_size()
        widths: Dict[int, List[int]] = {}
        for i in self._categorical:
            widths.setdefault(_bucket_width(values[i].learned_output_size()), []).append(i)
        self._buckets = [
            _Bucket(w, members, values, self.output_offsets, layout, frequency_offsets, total)
            for w, members in sorted(widths.items())
        ]

        # Where each value's input columns and loss column lie in the parts layouts.
        input_positions = [0] * int(sum(in_sizes))
        loss_positions = [0] * len(values)
        start = 0
        for n, i in enumerate(self._continuous):
            input_positions[in_offsets[i]] = start + n
            loss_positions[i] = n
        start += len(self._continuous)
        part_starts = []
        for _, arrays in self._tables:
            part_starts.append(start)
            start += len(arrays["source"])
        for i, (part, first) in embedding_parts.items():
            for d in range(in_sizes[i]):
                input_positions[in_offsets[i] + d] = part_starts[part] + first + d
        loss_start = len(self._continuous)
        for bucket in self._buckets:
            for n, i in enumerate(bucket.members):
                loss_positions[i] = loss_start + n
            loss_start += len(bucket.members)
        for i in self._others:
            for d in range(in_sizes[i]):
                input_positions[in_offsets[i] + d] = start + d
            start += in_sizes[i]
            loss_positions[i] = loss_start
            loss_start += 1
        self._input_order = _order_of(input_positions)
        self._loss_order = _order_of(loss_positions)

    # --- members ---------------------------------------------------------------------------

    @property
    def continuous_values(self) -> List[Value]:
        """The continuous values computed as one group, in flat order."""
        return [self._values[i] for i in self._continuous]

    @property
    def grouped_names(self) -> List[str]:
        """The names of the values computed in groups (the others run on their own)."""
        members = set(self._continuous) | set(self._categorical)
        return [self.names[i] for i in sorted(members)]

    def _column(self, rows: PackedRows, index: int) -> tf.Tensor:
        value = self._values[index]
        column = self.layout.column(rows, value.name)
        return tf.cast(column, value.dtype) if column.dtype != value.dtype else column

    def _slice(self, y: tf.Tensor, index: int) -> tf.Tensor:
        start = self.output_offsets[index]
        return y[:, start : start + self.output_widths[index]]

    def _continuous_inputs(self, rows: PackedRows) -> tf.Tensor:
        matrix = rows.continuous
        if self._continuous_columns is None:
            return matrix
        return tf.gather(matrix, self._continuous_columns, axis=1)

    # --- operations ------------------------------------------------------------------------

    def unify(self, rows: PackedRows) -> tf.Tensor:
        """The unified inputs of every value, [rows, input size], in flat order (as
        ``DataFrameValue.unify_inputs`` joins them): a missing continuous input becomes a
        fresh standard-normal draw, a class index its embedding row."""
        parts = []
        if self._continuous:
            x = self._continuous_inputs(rows)
            noise = tf.random.normal(tf.shape(x), dtype=tf.float32)
            parts.append(tf.where(tf.math.is_nan(x), noise, x))
        for table, arrays in self._tables:
            codes = tf.gather(rows.categorical, arrays["source"], axis=1)
            codes = tf.clip_by_value(codes, tf.zeros_like(codes), arrays["top"])
            parts.append(table.gather(codes * arrays["stride"] + arrays["offset"]))
        for i in self._others:
            unified = self._values[i].unify_inputs(self._column(rows, i))
            parts.append(tf.cast(unified, tf.float32))
        x = parts[0] if len(parts) == 1 else tf.concat(parts, axis=1)
        if self._input_order is not None:
            x = tf.gather(x, self._input_order, axis=1)
        return x

    def row_losses(self, y: tf.Tensor, rows: PackedRows) -> tf.Tensor:
        """Each value's loss per row, [rows, values] in flat order: the values' ``loss`` of
        their decoder slice of ``y`` and their observed column."""
        parts = []
        if self._continuous:
            x = self._continuous_inputs(rows)
            prediction = tf.gather(y, self._continuous_output, axis=1)
            target = tf.where(tf.math.is_nan(x), prediction, x)
            parts.append(tf.math.squared_difference(prediction, target) * self.continuous_weights)
        frequencies = None
        if any(bucket.frequency_weighting.any() for bucket in self._buckets):
            frequencies = tf.concat(
                [
                    tf.convert_to_tensor(self._values[i].frequencies)  # type: ignore[attr-defined]
                    for i in self._frequency_values
                ]
                + [tf.ones((1,), dtype=tf.float32)],
                axis=0,
            )
        for bucket in self._buckets:
            parts.append(self._bucket_losses(bucket, y, rows, frequencies))
        for i in self._others:
            loss = self._values[i].loss(self._slice(y, i), self._column(rows, i))
            parts.append(tf.reshape(tf.cast(loss, tf.float32), (-1, 1)))
        losses = parts[0] if len(parts) == 1 else tf.concat(parts, axis=1)
        if self._loss_order is not None:
            losses = tf.gather(losses, self._loss_order, axis=1)
        return losses

    @staticmethod
    def _bucket_losses(
        bucket: _Bucket, y: tf.Tensor, rows: PackedRows, frequencies: Optional[tf.Tensor]
    ) -> tf.Tensor:
        logits = tf.where(bucket.valid, bucket.logits(y), _NEGATIVE)
        codes = tf.gather(rows.categorical, bucket.columns, axis=1)
        scaled = logits / bucket.temperature[:, None]
        labels = tf.one_hot(codes, bucket.width, dtype=tf.float32)
        loss = tf.nn.softmax_cross_entropy_with_logits(labels=labels, logits=scaled) * bucket.weight
        if not bucket.learn_missing.all():
            observed = tf.cast(tf.not_equal(codes, 0), tf.float32)
            loss = loss * tf.where(bucket.learn_missing, 1.0, observed)
        if frequencies is not None and bucket.frequency_weighting.any():
            shares = tf.gather(frequencies, bucket.frequency_index)
            class_weights = tf.where(
                bucket.frequency_weighting[:, None],
                tf.sqrt(1.0 / tf.maximum(shares, 1e-6)),
                1.0,
            )
            loss = loss * tf.gather(tf.reshape(class_weights, (-1,)), codes + bucket.row_offsets)
        return loss

    def decode(
        self,
        y: tf.Tensor,
        sample: bool = True,
        produce_nans: bool = True,
        continuous_noise: Optional[np.ndarray] = None,
        **kwargs: Any,
    ) -> Dict[str, tf.Tensor]:
        """Each value's output for the decoder output ``y`` ([rows, output size]), by name in
        flat order, as the values' ``output_tensors`` give it: continuous values their slice
        (NaN stays NaN) plus, with ``continuous_noise`` (one standard deviation per
        continuous group member), Gaussian noise; categorical values one class index drawn
        from softmax((logits + bias) / temperature), or the most likely one without
        ``sample``; the missing class only for values that learn it, with ``produce_nans``; a
        row whose logits hold NaN decodes as 0.

        Args:
            kwargs: passed on to the ``output_tensors`` of the values that run on their own.
        """
        outputs: List[Optional[tf.Tensor]] = [None] * len(self._values)
        if self._continuous:
            columns = tf.gather(y, self._continuous_output, axis=1)
            if continuous_noise is not None and np.any(continuous_noise > 0):
                stddev = np.asarray(continuous_noise, dtype=np.float32)
                columns = columns + tf.random.normal(tf.shape(columns)) * stddev
            for i, column in zip(self._continuous, tf.unstack(columns, axis=1), strict=True):
                outputs[i] = column
        for bucket in self._buckets:
            codes = self._bucket_codes(bucket, y, sample, produce_nans)
            for i, column in zip(bucket.members, tf.unstack(codes, axis=1), strict=True):
                outputs[i] = column
        for i in self._others:
            decoded = self._values[i].output_tensors(
                self._slice(y, i), sample=sample, produce_nans=produce_nans, **kwargs
            )
            outputs[i] = tf.reshape(decoded, (-1,))
        return {name: output for name, output in zip(self.names, outputs, strict=True)}

    def _bucket_codes(
        self, bucket: _Bucket, y: tf.Tensor, sample: bool, produce_nans: bool
    ) -> tf.Tensor:
        logits = bucket.logits(y)
        nan = tf.math.is_nan(logits)
        unknown = tf.reduce_any(tf.logical_and(nan, bucket.valid), axis=-1)
        # Unknown rows draw from flat logits; their index is then set to 0.
        logits = tf.where(nan, tf.zeros_like(logits), logits)
        allowed = bucket.valid.copy()
        if not produce_nans:
            allowed[:, 0] = False
        else:
            allowed[:, 0] &= bucket.learn_missing
        offsets = np.where(allowed, 0.0, _NEGATIVE).astype(np.float32)
        for row, i in enumerate(bucket.members):
            bias = self._values[i].logit_bias  # type: ignore[attr-defined]
            if bias is not None:
                offsets[row, : len(bias)] += np.asarray(bias, dtype=np.float32)
        logits = (logits + offsets) / bucket.temperature[:, None]
        if sample:
            flat = tf.reshape(logits, (-1, bucket.width))
            codes = tf.reshape(
                tf.random.categorical(flat, num_samples=1), (-1, len(bucket.members))
            )
        else:
            codes = tf.argmax(logits, axis=-1)
        return tf.where(unknown, tf.zeros_like(codes), codes)
