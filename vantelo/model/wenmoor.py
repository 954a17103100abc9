"""The table model: one column model per column of a table meta."""

from collections import defaultdict
from typing import Any, Dict, Iterator, MutableMapping, Optional, Sequence

import matplotlib.pyplot as plt
import pandas as pd

from vantelo.metadata import DataFrameMeta
from vantelo.model.base import Model
from vantelo.util import axes_grid
from vantelo.util.late_source import LateSource
from vantelo.util.typecheck import check_arg

__all__ = ["DataFrameModel"]


# The model factory sits above the table model (it builds one), so the table model does not
# import it: the ``vantelo.model`` package sets the function that gives the factory's model
# builder class, called each time default models are built.
_model_builder = LateSource("No model builder is set: the vantelo.model package sets it.")


class DataFrameModel(Model[DataFrameMeta], MutableMapping[str, Model]):
    """The model of a whole table: a mapping from column name to column model.

    Fitting, updating and sampling fan out to the column models in their order; fitting and
    updating run inside the table meta's ``unfold``, so the models of child columns (JSON leaves,
    address parts) see their own columns, and a sample gets the table's columns back through the
    meta's ``revert_df_from_children``. The container keeps its own copy of the meta, which
    follows the entries set or deleted.

    Args:
        meta: the table meta; the container keeps a copy of it.
        models: the column models, or None to build the default model of every column.
    """

    def __init__(self, meta: DataFrameMeta, models: Optional[Sequence[Model]] = None) -> None:
        super().__init__(meta=meta.copy())
        if models is None:
            mb = _model_builder()()
            built = []
            for name, child in meta.items():
                if name in meta.annotations:
                    built.append(mb._from_annotation(child))
                elif DataFrameMeta._unfolds(child) and hasattr(mb, "models"):
                    # A column the table splits into child columns may have no model of its
                    # own: a JSON column gets one model per leaf.
                    built.extend(mb.models(child))
                else:
                    built.append(mb(child))
            models = built
        self._children: Dict[str, Model] = {model.name: model for model in models}

    # -- mapping ----------------------------------------------------------------------------------

    @property
    def children(self) -> Sequence[Model]:
        """Return the children of this DataFrameModel."""
        return list(self.values())

    @children.setter
    def children(self, children: Sequence[Model]) -> None:
        self._children = {model.name: model for model in children}

    def __getitem__(self, k: str) -> Model:
        check_arg("k", k, str)
        return self._children[k]

    def __setitem__(self, k: str, v: Model) -> None:
        check_arg("k", k, str)
        self._children[k] = v
        self._meta[k] = v.meta

    def __delitem__(self, k: str) -> None:
        check_arg("k", k, str)
        del self._children[k]
        del self._meta[k]

    def __iter__(self) -> Iterator[str]:
        return iter(self._children)

    def __len__(self) -> int:
        return len(self._children)

    # -- learning and generating ------------------------------------------------------------------

    def fit(self, df: pd.DataFrame) -> "DataFrameModel":
        """Fit every column model on ``df`` (unfolded for the children); returns the container."""
        super().fit(df=df)
        with self._meta.unfold(df=df):
            for model in self.children:
                model.fit(df=df)
        return self

    def update_model(self, df: pd.DataFrame) -> "DataFrameModel":
        """Update every column model with the further rows ``df``; returns the container.

        The table meta's row count grows by the rows of ``df`` once all models are updated; when
        a model fails, the count stays as it was.
        """
        num_rows = (self._meta.num_rows or 0) + len(df)
        with self._meta.unfold(df=df):
            for model in self.children:
                model.update_model(df=df)
        self._meta.num_rows = num_rows
        return self

    def sample(
        self,
        n: Optional[int] = None,
        produce_nans: bool = True,
        conditions: Optional[pd.DataFrame] = None,
    ) -> pd.DataFrame:
        """Sample every column model and join their frames side by side in the models' order.

        Args:
            n: the number of rows; None takes the number of rows of ``conditions``.
            produce_nans: passed to every column model.
            conditions: passed whole to every column model.

        Raises:
            TypeError: when ``n`` is neither None nor exactly an int.
            ValueError: when ``n`` and ``conditions`` are both None.
        """
        check_arg("n", n, int, optional=True)
        dfs = []
        if n is None:
            if conditions is None:
                raise ValueError("One of 'n' or 'conditions' must not be None.")
            n = len(conditions)
        for model in self.children:
            dfs.append(model.sample(n=n, produce_nans=produce_nans, conditions=conditions))
        if len(dfs) == 0:
            return pd.DataFrame(index=pd.RangeIndex(n))
        df = pd.concat(dfs, axis=1)
        for model in self.children:
            # A model whose values must not meet the row's other generated values in a way
            # the table holds (a last name beside a first name) settles them in the joined rows.
            settle = getattr(model, "settle_joined", None)
            if settle is not None:
                settle(df)
        self._meta.revert_df_from_children(df)
        return df

    # -- dictionary form and configuration --------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The container as a dictionary: "class_name", "meta" and "children" by model name."""
        d: Dict[str, Any] = {"class_name": type(self).__name__, "meta": self._meta.to_dict()}
        children = {}
        for model in self.children:
            children[model.name] = model.to_dict()
        d["children"] = children
        return d

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DataFrameModel":
        """Rebuild a container from its dictionary; always a ``DataFrameModel``.

        Raises:
            TypeError: when ``d`` is not exactly a dict.
            KeyError: when "meta" or "children" is missing.
        """
        check_arg("d", d, dict)
        meta = DataFrameMeta.from_dict(d["meta"])
        models = [
            Model.from_dict_with_class_name(model_dict) for model_dict in d["children"].values()
        ]
        return DataFrameModel(meta=meta, models=models)

    def get_config(self) -> Dict[str, Any]:
        """The configuration of the column models, grouped by model type.

        Returns:
            {type: [{"name": <model name>, <other settings>...}, ...]}, types in the order first
            met, entries in the models' order.
        """
        grouped: Dict[str, list] = defaultdict(list)
        for model in self.children:
            config = model.get_config()
            model_type = config.pop("type")
            entry = dict(name=model.name, **config)
            grouped[model_type].append(entry)
        return dict(grouped)

    # -- diagnostics and plot ---------------------------------------------------------------------

    def diagnostics(self) -> Dict[str, Any]:
        """A new dictionary from each model's name to that model's diagnostics."""
        result: Dict[str, Any] = {}
        for model in self.children:
            result[model.name] = model.diagnostics()
        return result

    def plot(self, ax: Any = None) -> Any:
        """Draw every column model side by side and return the figure.

        Args:
            ax: the axes to cover with one cell per column model; None makes a new figure,
                6 wide per model and 8 high.
        """
        if ax is None:
            fig, ax = plt.subplots(figsize=(6 * len(self), 8))
        else:
            fig = ax.get_figure()
        if len(self) == 0:
            return fig
        grid = axes_grid(
            ax, row_titles=[""], col_titles=list(self.keys()), wspace=0.5, sharey=False
        )
        for i, model in enumerate(self.children):
            model.plot(grid[i])
        fig.tight_layout()
        return fig
