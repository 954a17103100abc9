"""Models of columns and tables: the model bases and the table model container."""

from vantelo.model.base import ContinuousModel, DiscreteModel, Model
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.wenmoor import DataFrameModel

__all__ = ["ContinuousModel", "DataFrameModel", "DiscreteModel", "Model", "ModelNotFittedError"]
