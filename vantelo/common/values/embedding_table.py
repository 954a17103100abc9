"""One trainable variable holding the embedding tables of many categorical values.

A table of hundreds of categorical columns would otherwise train hundreds of small embedding
variables, each with its own gradient, regularisation and optimizer update in the training
graph. :class:`EmbeddingTable` joins them: the values' tables, flattened, lie one after the
other in one vector, and every value reads its block from it
(``CategoricalValue.bind_embeddings``). The joined embedding lookup of all values is one gather
(:meth:`EmbeddingTable.gather`) whose gradient is dense.
"""

from typing import Any, Dict, List, Sequence

import keras
import numpy as np
import tensorflow as tf

from vantelo.common.values.categorical import CategoricalValue
from vantelo.util.typecheck import arg_type_error

__all__ = ["EmbeddingTable"]


@tf.custom_gradient
def _gather_dense(params: tf.Tensor, indices: tf.Tensor) -> Any:
    """``tf.gather(params, indices)`` for a vector ``params``, with a dense gradient (the plain
    gather's is sparse, which optimizers and per-row Jacobians handle unevenly)."""
    size = tf.shape(params, out_type=indices.dtype)[0]

    def grad(upstream: tf.Tensor) -> Any:
        flat = tf.reshape(upstream, [-1])
        return tf.math.unsorted_segment_sum(flat, tf.reshape(indices, [-1]), size), None

    return tf.gather(params, indices), grad


class EmbeddingTable(keras.layers.Layer):
    """The embeddings of ``values``, flattened and joined into one trainable vector, each
    value's block at its offset. Creating the table binds the values to it (their current
    embeddings are its initial content).

    Args:
        values: plain categorical values whose embeddings are not bound yet.
        name: the layer's name.

    Raises:
        TypeError: an entry is not a categorical value.
        ValueError: a value is bound already, or two entries are the same value.
    """

    def __init__(self, values: Sequence[CategoricalValue], name: str = "embedding_table"):
        super().__init__(name=name)
        values = list(values)
        seen = set()
        for value in values:
            if not isinstance(value, CategoricalValue):
                raise arg_type_error("values", CategoricalValue, value)
            if value.embeddings_bound:
                raise ValueError("The embeddings of '%s' are bound already" % value.name)
            if id(value) in seen:
                raise ValueError("Value '%s' is given twice" % value.name)
            seen.add(id(value))
        blocks = [np.asarray(value.embeddings_mu, dtype=np.float32).ravel() for value in values]
        self.offsets: Dict[str, int] = {}
        offset = 0
        for value, block in zip(values, blocks, strict=True):
            self.offsets[value.name] = offset
            offset += len(block)
        initial = np.concatenate(blocks) if blocks else np.zeros((0,), dtype=np.float32)

        def initializer(shape: Any, dtype: Any = None) -> tf.Tensor:
            return tf.constant(initial, dtype=tf.float32)

        self.table = self.add_weight(
            shape=(len(initial),),
            initializer=initializer,
            trainable=True,
            dtype=tf.float32,
            name="embeddings",
        )
        self.built = True
        # Plain list past Keras's tracking: the values belong to their containers.
        object.__setattr__(self, "_values", values)
        for value in values:
            value.bind_embeddings(self, self.offsets[value.name])

    @property
    def values(self) -> List[CategoricalValue]:
        """The values whose embeddings the table holds, in table order (a new list)."""
        return list(self._values)

    def block(self, offset: int, rows: int, width: int) -> tf.Tensor:
        """The [``rows``, ``width``] block of the table starting at ``offset``."""
        return tf.reshape(self.table[offset : offset + rows * width], (rows, width))

    def write(self, offset: int, array: Any) -> None:
        """Write ``array`` (flattened) into the table at ``offset``."""
        flat = np.asarray(array, dtype=np.float32).ravel()
        content = np.array(self.table.numpy(), dtype=np.float32)
        content[offset : offset + len(flat)] = flat
        self.table.assign(content)

    def gather(self, indices: tf.Tensor) -> tf.Tensor:
        """The table's entries at ``indices`` (any shape), with a dense gradient."""
        return _gather_dense(tf.convert_to_tensor(self.table), indices)

    @property
    def regularization_losses(self) -> List[Any]:
        """The variables to regularise: the table."""
        return [self.table]
