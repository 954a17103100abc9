"""The stored form of a sequence synthesizer's variables: the model, not the table.

A sequence synthesizer fits its whole model tree on the training frame and keeps every
entity identifier as a category of its id part. What its model file stores
(:func:`stored_sequence_variables`) goes through the compaction of tabular files
(:func:`~vantelo.complex.stored_model.stored_variables`) and holds no training identifier:

- the metas are compacted as in tabular files (at most 512 values of a number or date column),
  and the metas of the identifier column, and of the columns of numbers that are generated
  anew (numbers written as text, whose transformers keep their form, not their texts), keep
  no categories;
- the identifier's transformer is stored in its keyed form when it is categorical
  (:class:`~vantelo.transformer.child.categorical.KeyedCategoricalTransformer`, one key per
  synthesizer, so that a file written twice is the same): a keyed digest
  per training entity in place of the identifier, so that ``synthesize(id=...)`` still finds
  a training entity's code, and any other value the code of an unknown entity (whole-number
  identifiers scaled as numbers reach the engine as their scaled value, which the file does
  not invert); the identifier's dtype record keeps no range or categories;
- the column models keep no data points and the identifier's model no table of its values:
  generation runs through the engine and the transformers, and a synthesizer read from a file
  does not train, so the models' learned state is never read again.

Files that stored the full lists read as before.
"""

from __future__ import annotations

from typing import Any, Dict, List, Set

from vantelo.complex.stored_model import stored_variables
from vantelo.model import ContinuousModel, Model
from vantelo.transformer import DataFrameTransformer
from vantelo.transformer.child.categorical import CategoricalTransformer

__all__ = ["stored_sequence_variables"]

# What a fitted column model learns from the rows: data points, and a value table.
_POINTS = "kernel"
_VALUE_TABLE = "probabilities"
# What the dtype record of a column of numbers holds of its values.
_ID_RANGE = ("min", "max", "step", "categories")


def _stored_id_transformer(transformer: DataFrameTransformer, id_idx: str) -> Dict[str, Any]:
    """The dictionary of the id part's transformer with the identifier's categorical child in
    its keyed form."""
    stored = transformer.to_dict()
    children: List[Dict[str, Any]] = []
    for child, child_dict in zip(transformer.transformers, stored["transformers"], strict=True):
        if (
            type(child) is CategoricalTransformer
            and child.name == id_idx
            and child.categories is not None
        ):
            child_dict = child.keyed().to_dict()
        children.append(child_dict)
    stored = {**stored, "transformers": children}
    state = stored.get("state")
    if type(state) is dict and type(state.get("dtypes")) is list:
        dtypes = [_stored_id_dtype(entry, id_idx) for entry in state["dtypes"]]
        stored["state"] = {**state, "dtypes": dtypes}
    return stored


def _stored_id_dtype(entry: Any, id_idx: str) -> Any:
    """A (name, dtype record) entry of the id part's transformer, the identifier's record
    without its range and categories: the identifier is never generated, so its dtype is
    never restored from them."""
    if not (type(entry) in (list, tuple) and len(entry) == 2 and entry[0] == id_idx):
        return entry
    name, record = entry
    if type(record) is not dict:
        return entry
    kept = {key: value for key, value in record.items() if key not in _ID_RANGE}
    if "categories" in record:
        kept["categories"] = []
    return [name, kept]


def _stored_model_tree(df_model: Dict[str, Any], id_idx: str) -> Dict[str, Any]:
    """The model tree's dictionary without the models' data points, and without the value
    table of the identifier's model."""
    children = df_model.get("children")
    if type(children) is not dict:
        return df_model
    kept: Dict[Any, Any] = {}
    for name, model in children.items():
        if type(model) is dict:
            model = dict(model)
            if type(model.get(_POINTS)) is dict:
                model[_POINTS] = None
            if name == id_idx and type(model.get(_VALUE_TABLE)) is dict:
                model[_VALUE_TABLE] = None
        kept[name] = model
    return {**df_model, "children": kept}


def stored_sequence_variables(
    variables: Dict[str, Any], id_idx: str, id_transformer: DataFrameTransformer
) -> Dict[str, Any]:
    """The variables dictionary of a sequence synthesizer as its model file stores it (see the
    module); ``variables`` and what it holds are not changed.

    Args:
        variables: the synthesizer's variables, "df_model" and "df_transformer_id" among them.
        id_idx: the identifier column.
        id_transformer: the id part's transformer, which "df_transformer_id" stores.
    """
    entries = dict(variables)
    entries["df_transformer_id"] = _stored_id_transformer(id_transformer, id_idx)
    entries["df_model"] = _stored_model_tree(variables["df_model"], id_idx)
    return stored_variables(entries, {id_idx} | _generated_columns(variables["df_model"]))


def _generated_columns(df_model: Any) -> Set[str]:
    """The columns of a model tree's dictionary whose models generate new numbers (learned as
    numbers by the engine, so that no transformer needs their texts)."""
    children = df_model.get("children") if type(df_model) is dict else None
    if type(children) is not dict:
        return set()
    registry = Model.get_registry()
    found = set()
    for name, model in children.items():
        class_name = model.get("class_name") if type(model) is dict else None
        model_class = registry.get(class_name) if type(class_name) is str else None
        if (
            type(name) is str
            and isinstance(model_class, type)
            and issubclass(model_class, ContinuousModel)
            and getattr(model_class, "generates_new_values", False)
        ):
            found.add(name)
    return found
