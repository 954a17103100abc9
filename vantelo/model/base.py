"""Base classes of the column models.

A model holds the meta of what it describes (a column, or a group of columns) and learns from a
data frame what it needs to generate new values. The base stores the meta, the fitted flag and a
random generator, and gives every model the same dictionary form:

    {"class_name": <model class>, "meta": <meta dictionary>,
     <each constructor parameter other than meta>: <attribute of that name>,
     <entries of get_weights()>}

Dictionaries are turned back into models by class name through :meth:`Model.from_dict_with_class_name`,
whose registry is rebuilt from the live subclasses of the class it is called on.
"""

from __future__ import annotations

import importlib
import inspect
import logging
import re
from abc import ABC, abstractmethod
from typing import Any, Dict, Generic, List, Optional, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata.base.meta import Meta
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.util.subclasses import get_all_subclasses
from vantelo.util.typecheck import check_arg

__all__ = ["Model", "DiscreteModel", "ContinuousModel", "MetaType", "ValueType"]

logger = logging.getLogger(__name__)

MetaType = TypeVar("MetaType", bound=Meta)
ValueType = TypeVar("ValueType")
ModelT = TypeVar("ModelT", bound="Model")

# The package whose modules hold the column models; loaded on demand when a stored model names a
# class that is not loaded yet.
_MODELS_PACKAGE = "vantelo.model.models"

_SNAKE_CASE = re.compile(r"([a-zA-Z])([A-Z])")


def _snake_case(name: str) -> str:
    return _SNAKE_CASE.sub(r"\1_\2", name).lower()


class Model(ABC, Generic[MetaType]):
    """Base of every model: holds the meta, the fitted flag and the model's random generator.

    Args:
        meta: the meta of what the model describes; kept as given (``_meta``, ``meta``).
    """

    def __init__(self, meta: MetaType) -> None:
        self._meta = meta
        self._fitted = False
        self._rng_state: Optional[np.random.Generator] = None

    # -- what the model describes ---------------------------------------------------------------

    @property
    def meta(self) -> MetaType:
        """The meta of the model (the same object as ``_meta``)."""
        return self._meta

    @property
    def name(self) -> str:
        """The name of the model's meta: the column name for a column model."""
        return self._meta.name

    @property
    def num_rows(self) -> Optional[int]:
        """The number of rows the meta has seen, None before extraction."""
        return self._meta.num_rows

    @property
    def nan_freq(self) -> Optional[float]:
        """The meta's share of missing values, None when the meta has none (yet)."""
        try:
            return self._meta.nan_freq
        except MetaNotExtractedError:
            return None
        except AttributeError:
            return None

    @property
    def dtype(self) -> Any:
        """The dtype text of the model's meta."""
        return self._meta.dtype

    @property
    def fitted(self) -> bool:
        """Whether the model has been fitted (or updated) on data."""
        return self._fitted

    @property
    def _rng(self) -> np.random.Generator:
        """The model's own random generator.

        Made on first use from a seed drawn from numpy's global random state, so that seeding
        that state (``np.random.seed``) makes a run reproducible.
        """
        if self._rng_state is None:
            seed = int(np.random.randint(0, 2**32 - 1, dtype=np.int64))
            self._rng_state = np.random.default_rng(seed)
        return self._rng_state

    @_rng.setter
    def _rng(self, rng: np.random.Generator) -> None:
        self._rng_state = rng

    # -- learning and generating ------------------------------------------------------------------

    def fit(self: ModelT, df: pd.DataFrame) -> ModelT:
        """Learn from ``df``. The base only marks the model fitted; subclasses call it first."""
        self._fitted = True
        return self

    def update_model(self: ModelT, df: pd.DataFrame) -> ModelT:
        """Learn from further rows ``df``.

        The base brings the meta up to date with the new rows (row count, categories, range)
        before a subclass does its own work, and marks the model fitted.
        """
        self._meta.update_meta(df)
        self._fitted = True
        return self

    @abstractmethod
    def sample(
        self, n: int, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None
    ) -> pd.DataFrame:
        """Generate ``n`` rows of the model's columns.

        Args:
            n: the number of rows.
            produce_nans: whether missing values are generated at the learned share.
            conditions: a frame of given values for models that generate conditionally.
        """

    def add_nans(self, sr: pd.Series, nan_freq: Optional[float]) -> pd.Series:
        """Return a copy of ``sr`` in which each value is missing with probability ``nan_freq``.

        Rows are drawn independently from numpy's global random state. A share that is None,
        zero or not a number leaves the values as they are.
        """
        if nan_freq is None or not nan_freq > 0 or len(sr) == 0:
            return sr.copy()
        mask = np.random.binomial(1, nan_freq, size=len(sr)).astype(bool)
        return sr.mask(mask)

    def plot(self, ax: Any = None, **kwargs: Any) -> Any:
        """Draw the model into ``ax`` (a new figure when None) and return the figure.

        Models that have a picture override this; the base writes a short note instead.
        """
        import matplotlib.pyplot as plt

        if ax is None:
            fig, ax = plt.subplots(figsize=(7, 4))
        else:
            fig = ax.get_figure()
        ax.text(
            0.5,
            0.5,
            "No plot for %s" % type(self).__name__,
            ha="center",
            va="center",
            transform=ax.transAxes,
        )
        ax.set_axis_off()
        return fig

    # -- summaries ------------------------------------------------------------------------------

    @classmethod
    def _init_parameters(cls) -> List[str]:
        """Names of the constructor parameters other than ``meta``, in signature order."""
        parameters = inspect.signature(cls.__init__).parameters
        return [
            name
            for index, (name, param) in enumerate(parameters.items())
            if index > 0
            and name != "meta"
            and param.kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
        ]

    def diagnostics(self) -> Dict[str, Any]:
        """A new dictionary describing the model's state."""
        return {
            "class_name": type(self).__name__,
            "fitted": self._fitted,
            "num_rows": self.num_rows,
            "nan_freq": self.nan_freq,
        }

    def get_config(self) -> Dict[str, Any]:
        """A new dictionary: "type" (the model's class name) and the constructor settings."""
        config: Dict[str, Any] = {"type": type(self).__name__}
        for name in self._init_parameters():
            if name != "name":
                config[name] = getattr(self, name)
        return config

    # -- dictionary form ------------------------------------------------------------------------

    def get_weights(self) -> Dict[str, Any]:
        """The learned state that the dictionary form stores; the base has none."""
        return {}

    def to_dict(self) -> Dict[str, Any]:
        """The model as a dictionary (see the module documentation for the layout)."""
        d: Dict[str, Any] = {"class_name": type(self).__name__, "meta": self._meta.to_dict()}
        for name in self._init_parameters():
            d[name] = getattr(self, name)
        d.update(self.get_weights())
        return d

    @classmethod
    def from_dict(cls: Type[ModelT], d: Dict[str, Any]) -> ModelT:
        """Rebuild a model of this class from its dictionary.

        The meta comes back as the meta class its own dictionary names; each constructor
        parameter present in ``d`` is passed on. Called on an abstract class, the dictionary is
        dispatched by its "class_name" instead.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" (or the meta's "class_name") is missing.
        """
        check_arg("d", d, dict)
        if inspect.isabstract(cls):
            return cls.from_dict_with_class_name(d)
        meta_dict = d["meta"]
        check_arg("meta", meta_dict, dict)
        meta = Meta.from_name_and_dict(meta_dict["class_name"], meta_dict)
        kwargs = {name: d[name] for name in cls._init_parameters() if name in d}
        return cls(meta=meta, **kwargs)

    @classmethod
    def get_registry(cls) -> Dict[str, Type[Model]]:
        """The class and all its loaded subclasses, by class name and by snake-case name."""
        registry: Dict[str, Type[Model]] = {}
        for sc in {cls} | get_all_subclasses(cls):
            registry[sc.__name__] = sc
            registry[_snake_case(sc.__name__)] = sc
        return registry

    @classmethod
    def from_dict_with_class_name(cls, d: Dict[str, Any]) -> Model:
        """Rebuild a model from its dictionary, by the class named under "class_name".

        The class is looked up among this class and its subclasses; when it is not loaded yet,
        the package's column-model modules are loaded once and the lookup is repeated.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "class_name" is missing.
            ValueError: when no such model class exists, or it is abstract.
        """
        check_arg("d", d, dict)
        class_name = d["class_name"]
        check_arg("class_name", class_name, str)
        registry = cls.get_registry()
        if class_name not in registry:
            try:
                importlib.import_module(_MODELS_PACKAGE)
            except ImportError:
                logger.debug("Column model package %s could not be loaded", _MODELS_PACKAGE)
            registry = cls.get_registry()
        if class_name not in registry:
            raise ValueError("Given model " + class_name + " not found in Model subclasses.")
        model_cls = registry[class_name]
        if inspect.isabstract(model_cls):
            raise ValueError("Given model " + class_name + " is abstract and cannot be rebuilt.")
        return model_cls.from_dict(d)

    def __repr__(self) -> str:
        return "%s(name=%r)" % (type(self).__name__, self.name)


class DiscreteModel(Model[MetaType], Generic[MetaType, ValueType]):
    """A model of a discrete column: it generates values among its categories."""

    @property
    def categories(self) -> Any:
        """The categories the model generates; by default those of its meta."""
        return self._meta.categories


class ContinuousModel(Model[MetaType], Generic[MetaType, ValueType]):
    """A model of an ordered column whose differences are meaningful (numbers, dates, ...)."""

    @property
    def min(self) -> Optional[ValueType]:
        """The smallest value; by default its meta's."""
        return self._meta.min

    @property
    def max(self) -> Optional[ValueType]:
        """The largest value; by default its meta's."""
        return self._meta.max

    @property
    def unit_meta(self) -> Any:
        """The meta of the differences between sorted values; by default its meta's."""
        return self._meta.unit_meta
