"""Models of columns and tables: the model bases and the table model container."""

import importlib
from typing import Any

from vantelo.model import wenmoor as _wenmoor
from vantelo.model.base import ContinuousModel, DiscreteModel, Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.wenmoor import DataFrameModel

__all__ = ["ContinuousModel", "DataFrameModel", "DiscreteModel", "Model", "ModelNotFittedError"]


def _model_builder() -> Any:
    """The model builder class of the package's model factory."""
    # Reached when it is needed only: the factory imports the column models, which import this
    # package in turn.
    factory = globals().get("factory")
    if factory is None:
        factory = importlib.import_module("vantelo.model.factory")
    return factory.ModelBuilder


# The table model builds its default column models through this source.
_wenmoor._model_builder.set(_model_builder)
