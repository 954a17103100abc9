"""The common base of every synthesizer."""

from __future__ import annotations

import os
from typing import (
    IO,
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    List,
    Mapping,
    Optional,
    Type,
    TypeVar,
    Union,
)

import numpy as np
import pandas as pd

from vantelo._lazy import LazyModule
from vantelo._version import __version__
from vantelo.common.sollack import ModelBinary
from vantelo.util.typecheck import check_arg, check_result

# Imported when a synthesizer is built.
tf = LazyModule("tensorflow")

if TYPE_CHECKING:
    from vantelo.common.values import Value
    from vantelo.metadata.data_frame_meta import DataFrameMeta

__all__ = ["Synthesizer"]

SynthesizerType = TypeVar("SynthesizerType", bound="Synthesizer")


class Synthesizer:
    """The interface shared by all synthesizers: learning, synthesis, the variables dictionary
    and model export.

    Holds the synthesizer's name, its table meta and a step counter (a non-trainable int64
    variable, made the default step of TensorFlow's summaries).

    Args:
        name: the synthesizer's name, stored in and checked against its variables.

    Raises:
        TypeError: when ``name`` is not exactly a str.
    """

    def __init__(self, name: str) -> None:
        check_arg("name", name, str)
        self._name = name
        self._df_meta: Optional[DataFrameMeta] = None
        self._global_step = tf.Variable(0, trainable=False, dtype=tf.int64)
        tf.summary.experimental.set_step(self._global_step)

    @property
    def df_meta(self) -> DataFrameMeta:
        """The meta of the modelled table.

        Raises:
            AttributeError: "df_meta is not set" while no meta is assigned.
        """
        if self._df_meta is None:
            raise AttributeError("df_meta is not set")
        return self._df_meta

    @df_meta.setter
    def df_meta(self, df_meta: Optional[DataFrameMeta]) -> None:
        self._df_meta = df_meta

    # -- engine internals ---------------------------------------------------------------------

    def _get_values(self) -> List[Value]:
        """The engine values of the synthesizer."""
        raise NotImplementedError

    def _get_all_values(self) -> Optional[List[Value]]:
        """What :meth:`_get_values` returns.

        Raises:
            TypeError: when that is neither a list nor None.
        """
        return check_result(self._get_values(), list, optional=True)

    def _get_data_feed_dict(self, df: pd.DataFrame) -> Dict[str, Any]:
        """The engine's feed dictionary of the frame ``df``."""
        raise NotImplementedError

    def _get_losses(self, data: Optional[Dict[str, tf.Tensor]] = None) -> Any:
        """The engine's losses, on ``data`` when given.

        Raises:
            TypeError: when ``data`` is not exactly a dict (or None).
        """
        check_arg("data", data, dict, optional=True)
        raise NotImplementedError

    @staticmethod
    def _logging(synthesizer: Any, iteration: int, fetched: Mapping[str, float]) -> bool:
        """Print the iteration and the fetched values (as a training callback would)."""
        print(f"\niteration: {iteration}")
        print(", ".join(f"{name}={value:1.2e}" for name, value in fetched.items()))
        return False

    # -- learning and synthesis ---------------------------------------------------------------

    def learn(self, df_train: pd.DataFrame, num_iterations: Optional[int]) -> None:
        """Train on ``df_train`` for ``num_iterations`` iterations (not epochs).

        Raises:
            TypeError: when ``num_iterations`` is not exactly an int (or None).
        """
        check_arg("num_iterations", num_iterations, int, optional=True)
        raise NotImplementedError

    def synthesize(
        self,
        num_rows: int,
        produce_nans: bool = True,
        progress_callback: Optional[Callable[[int], None]] = None,
    ) -> pd.DataFrame:
        """Generate ``num_rows`` new rows.

        Raises:
            TypeError: when ``num_rows`` is not exactly an int.
        """
        check_arg("num_rows", num_rows, int)
        raise NotImplementedError

    # -- variables and model files ------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """A new variables dictionary: "name" and "global_step" (an int64 scalar)."""
        return {"name": self._name, "global_step": np.int64(self._global_step.numpy())}

    def _set_variables(self, variables: Dict[str, Any]) -> None:
        """Restore the step counter from ``variables``, which must carry this synthesizer's name.

        Raises:
            TypeError: when ``variables`` is not exactly a dict.
            KeyError: when "name" or "global_step" is missing.
            AssertionError: when the stored name is not this synthesizer's.
        """
        check_arg("variables", variables, dict)
        if self._name != variables["name"]:
            raise AssertionError()
        self._global_step.assign(variables["global_step"])
        tf.summary.experimental.set_step(self._global_step)

    def export_model(
        self,
        fp: Union[str, os.PathLike, IO[bytes]],
        title: str,
        description: Optional[str] = None,
        author: Optional[str] = None,
    ) -> None:
        """Write the synthesizer's variables as a model file to ``fp``.

        Args:
            fp: a writable binary stream, written once, neither flushed nor closed; or a path
                (a text or an ``os.PathLike``) of the file to create or replace.
            title: the model's title.
            description: its description.
            author: its author; by default "SDK-v" followed by the package version.

        Raises:
            TypeError: when ``title`` is not exactly a str, or ``description`` or ``author``
                neither a str nor None; nothing is written.
            OSError: when the path cannot be opened for writing.
        """
        check_arg("title", title, str)
        check_arg("description", description, str, optional=True)
        check_arg("author", author, str, optional=True)
        if author is None:
            author = f"SDK-v{__version__}"
        variables = self._get_variables()
        variables["version"] = __version__
        binary = ModelBinary.from_model_dict(
            variables, title=title, author=author, description=description
        )
        binary.serialize(fp)

    @classmethod
    def import_model(cls: Type[SynthesizerType], fp: Any) -> SynthesizerType:
        """A new synthesizer of this class read from a model file (a path, as a text or an
        ``os.PathLike``, or a readable binary stream)."""
        raise NotImplementedError
