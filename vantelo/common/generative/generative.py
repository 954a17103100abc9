"""The base of the generative models that train on dictionaries of engine columns.

:class:`Generative` is a Keras model holding the engine values of all its columns
(``df_value``). Subclasses attach their networks and containers as attributes, create every
variable by the end of their ``build``, and implement ``train_step`` (one optimizer step on a
batch dictionary) and ``get_config``. The base gives them:

- ``get_weights`` / ``set_weights`` over every variable once, in the order the layers were
  attached (a variable shared by two attached containers is listed once, where first met);
- ``compile`` with an optimizer and ``fit``, whose loop hands ``train_step`` each batch as a
  plain ``dict`` from engine column name to tensor;
- ``to_dict``: {"config": ``get_config()``, "weights": ``get_weights()``}.
"""

from typing import Any, Callable, Dict, Mapping, Optional, TypeVar

import keras
import numpy as np
import tensorflow as tf

from vantelo.common.values.data_frame_value import DataFrameValue
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["Generative"]

F = TypeVar("F", bound=Callable[..., Any])


class Generative(keras.Model):
    """A Keras model over the engine values ``df_value`` (see the module description).

    Args:
        name: the model's name.
        df_value: the engine values of every column the model learns.

    Raises:
        TypeError: ``name`` is not exactly a str, ``df_value`` not a ``DataFrameValue``.
    """

    def __init__(self, name: str, df_value: DataFrameValue):
        check_arg("name", name, str)
        if not isinstance(df_value, DataFrameValue):
            raise arg_type_error("df_value", DataFrameValue, df_value)
        super().__init__(name=name)
        self.df_value = df_value

    # --- training --------------------------------------------------------------------------

    def compile(self, optimizer: Any = "adam", **kwargs: Any) -> None:  # type: ignore[override]
        """Keras's ``compile`` with the model's optimizer; graphs are not compiled with XLA
        unless ``jit_compile`` is given."""
        kwargs.setdefault("jit_compile", False)
        super().compile(optimizer=optimizer, **kwargs)

    def train_step(self, data: Any) -> Dict[str, tf.Tensor]:
        """One optimizer step on the batch dictionary ``data``; returns the step's logs."""
        raise NotImplementedError

    def fit(
        self, x: Any = None, *args: Any, batch_size: Optional[int] = None, **kwargs: Any
    ) -> Any:
        """Keras's ``fit``. ``x`` is a ``tf.data.Dataset`` of batch dictionaries, or a
        dictionary of whole columns (arrays), batched here by ``batch_size`` (repeated without
        end, so that every batch is full; give ``steps_per_epoch``)."""
        if isinstance(x, Mapping):
            columns = {str(k): np.asarray(v) for k, v in x.items()}
            x = (
                tf.data.Dataset.from_tensor_slices(columns)
                .repeat()
                .batch(batch_size or 32, drop_remainder=True)
            )
            if kwargs.get("steps_per_epoch") is None:
                raise ValueError("fit on a dictionary of columns needs steps_per_epoch")
        kwargs.setdefault("shuffle", False)
        return super().fit(x, *args, **kwargs)

    # --- dictionary form -------------------------------------------------------------------

    def get_config(self) -> Dict[str, Any]:
        """The settings :meth:`to_dict` stores; subclasses give theirs."""
        return {"name": self.name}

    def to_dict(self) -> Dict[str, Any]:
        """{"config": the model's ``get_config()``, "weights": its ``get_weights()``}."""
        return {"config": self.get_config(), "weights": self.get_weights()}
