"""The container of a table's engine values, and the values of column groups.

A transformed table reaches the engine as columns of numbers (32-bit floats) and of class
indices (64-bit integers). One engine value stands for each column of the table that the
engine learns; when the transformer turns that column into several engine columns (a number
and its missing-value indicator ``<name>_nan``, a date and its calendar parts ``<name>_hour``,
``_dow``, ``_day``, ``_month``), the value of the column lists the values of the other engine
columns as its ``child_values``.

:class:`DataFrameValue` holds the values of one table, in a fixed order, and joins what they
do: their unified inputs side by side (``unify_inputs``), one slice of the decoder output each
(``output_tensors``, ``loss``), in *flat order*: each value, followed by its children. It also
draws the categories that association rules bind together from their joint distribution under
the rule's binding mask (see :meth:`DataFrameValue.output_tensors`). For the tabular engine the
same operations are computed kind by kind on packed rows (:meth:`DataFrameValue.value_groups`,
which binds the categorical embeddings into one shared table the container holds).
"""

import logging
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import tensorflow as tf

from vantelo.common.values.categorical import CategoricalValue
from vantelo.common.values.continuous import ContinuousValue
from vantelo.common.values.embedding_table import EmbeddingTable
from vantelo.common.values.packed import PackedLayout
from vantelo.common.values.value import Value
from vantelo.common.values.value_groups import ValueGroups, value_kind
from vantelo.config import ContinuousConfig
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["DataFrameValue", "ContinuousGroupValue", "DateValue", "loss_name"]

logger = logging.getLogger(__name__)

_DEFAULT_CONTINUOUS_CONFIG = ContinuousConfig()

# Cells of one [rows, allowed combinations] block of joint logits drawn at a time.
_MAX_JOINT_CELLS = 1 << 22


def loss_name(value: Value) -> str:
    """The key of a value's loss in the loss dictionaries and training logs: "<name>-loss"
    (the name of the value's ``loss_metric``)."""
    return value.name + "-loss"


class _ChildValuesMixin:
    """A value whose column group holds further engine columns: ``child_values`` lists their
    values. The children belong to the container that holds the value (which tracks their
    variables); the value only names them."""

    def _set_child_values(self, child_values: Optional[Sequence[Value]]) -> None:
        children = list(child_values) if child_values is not None else []
        for child in children:
            if not isinstance(child, Value):
                raise arg_type_error("child_values", Value, child)
        # Set past Keras's attribute tracking: the container, not this value, owns them.
        object.__setattr__(self, "_child_values", tuple(children))

    @property
    def child_values(self) -> List[Value]:
        """The values of the group's other engine columns, in their column order (a new
        list)."""
        return list(getattr(self, "_child_values", ()))


class ContinuousGroupValue(_ChildValuesMixin, ContinuousValue):
    """The value of a continuous column whose group holds further engine columns (its
    missing-value indicator): a :class:`ContinuousValue` with ``child_values``.

    Args:
        name: the column's name.
        config: the loss weight of the column's own engine column.
        child_values: the values of the group's other engine columns.
    """

    def __init__(
        self,
        name: str,
        config: ContinuousConfig = _DEFAULT_CONTINUOUS_CONFIG,
        child_values: Optional[Sequence[Value]] = None,
    ):
        super().__init__(name=name, config=config)
        self._set_child_values(child_values)


class DateValue(_ChildValuesMixin, ContinuousValue):
    """The value of a date column: its scaled count of days (the column's own engine column,
    continuous), with the values of its calendar parts and its missing-value indicator as
    ``child_values``.

    Args:
        name: the date column's name.
        config: the loss weight of the count of days.
        child_values: the values of the group's other engine columns.
    """

    def __init__(
        self,
        name: str,
        config: ContinuousConfig = _DEFAULT_CONTINUOUS_CONFIG,
        child_values: Optional[Sequence[Value]] = None,
    ):
        super().__init__(name=name, config=config)
        self._set_child_values(child_values)


def _children_of(value: Value) -> List[Value]:
    children = getattr(value, "child_values", None)
    return list(children) if children else []


def _value_entry(value: Value, with_weights: bool) -> Dict[str, Any]:
    entry: Dict[str, Any] = {"class_name": type(value).__name__, "config": value.get_config()}
    if with_weights:
        entry["weights"] = value.get_weights()
    entry["child_values"] = [_value_entry(c, with_weights) for c in _children_of(value)]
    return entry


def _value_from_entry(entry: Dict[str, Any]) -> Value:
    check_arg("entry", entry, dict)
    registry = Value.get_registry()
    value = registry[entry["class_name"]].from_config(entry["config"])
    weights = entry.get("weights")
    if weights:
        value.set_weights(weights)
    children = [_value_from_entry(child) for child in entry.get("child_values", [])]
    if children:
        if not isinstance(value, _ChildValuesMixin):
            raise ValueError(
                "Value '%s' of class %s cannot hold child values"
                % (value.name, type(value).__name__)
            )
        value._set_child_values(children)
    return value


def _tables_of(values: Sequence[Value]) -> List[EmbeddingTable]:
    """The distinct tables that hold the embeddings of bound ``values``, in value order."""
    tables: List[EmbeddingTable] = []
    for value in values:
        binding = getattr(value, "embedding_binding", None)
        if binding is not None and not any(binding[0] is t for t in tables):
            tables.append(binding[0])
    return tables


def _flat_shape(tensor: tf.Tensor) -> Tuple[tf.Tensor, tf.Tensor]:
    """``tensor`` [..., width] as [rows, width], and its leading shape."""
    leading = tf.shape(tensor)[:-1]
    width = tensor.shape[-1] if tensor.shape[-1] is not None else tf.shape(tensor)[-1]
    return tf.reshape(tensor, tf.stack([-1, width])), leading


def _unknown_rows(tensor: tf.Tensor) -> tf.Tensor:
    """For ``tensor`` [..., width]: per row (leading entries flattened), whether any of its
    units is NaN."""
    flat, _ = _flat_shape(tensor)
    return tf.reduce_any(tf.math.is_nan(flat), axis=1)


class DataFrameValue(Value):
    """The engine values of one table (or one part of a table), in a fixed order.

    The container is a value itself: its inputs are a mapping from engine column name to
    tensor, its decoder slice is the concatenation of its values' slices in flat order (each
    value, then its ``child_values``). Values are held under their names; ``values()`` lists
    them, ``name in container`` tells whether a value or child value of that name is held.

    Args:
        name: the container's name.
        values: the values by name (a dict, in order); None or empty for an empty container.
        association_codes: for categorical values whose class indices differ from the order of
            their column meta's categories, the class index of each meta category (0 for a
            category the value does not know), by value name; association rules' binding
            masks are laid out in meta category order. Values not listed map category
            position ``p`` to index ``p + 1``.

    Raises:
        TypeError: ``values`` is not exactly a dict of values, ``association_codes`` not
            exactly a dict.
        ValueError: a key is not its value's name, or two values (or children) share a name.
    """

    def __init__(
        self,
        name: str = "dataframe_value",
        values: Optional[Dict[str, Value]] = None,
        association_codes: Optional[Dict[str, List[int]]] = None,
    ):
        check_arg("values", values, dict, optional=True)
        check_arg("association_codes", association_codes, dict, optional=True)
        super().__init__(name=name)
        values = dict(values) if values is not None else {}
        seen: Dict[str, Value] = {}
        flat: List[Value] = []
        for key, value in values.items():
            if not isinstance(value, Value):
                raise arg_type_error("values", Value, value)
            if key != value.name:
                raise ValueError(
                    "Value '%s' is held under the name '%s'; values are held under their names"
                    % (value.name, key)
                )
            for member in [value] + _children_of(value):
                if member.name in seen:
                    raise ValueError("Two engine values are named '%s'" % member.name)
                seen[member.name] = member
                flat.append(member)
        # Tracked by Keras: the container owns every value's variables (children included).
        self._flat_values = flat
        self._values = values
        self._by_name = seen
        self.association_codes: Dict[str, List[int]] = {
            str(k): [int(c) for c in v] for k, v in (association_codes or {}).items()
        }
        # Tracked by Keras: the shared tables holding the embeddings of bound values (bound
        # by this container's ``value_groups`` or by another container holding them too).
        self._embedding_tables: List[EmbeddingTable] = _tables_of(flat)
        self._groups: Optional[ValueGroups] = None

    # --- the values ------------------------------------------------------------------------

    def values(self) -> List[Value]:
        """The container's values, in order, each once (children not included)."""
        return list(self._values.values())

    def items(self) -> List[Tuple[str, Value]]:
        """(name, value) pairs of the values, in order."""
        return list(self._values.items())

    def keys(self) -> List[str]:
        """The names of the values, in order."""
        return list(self._values.keys())

    def flat_values(self) -> List[Value]:
        """Every value and child value in flat order: each value, then its children."""
        return list(self._flat_values)

    def __contains__(self, name: object) -> bool:
        return name in self._by_name

    def __getitem__(self, name: str) -> Value:
        """The value or child value named ``name`` (KeyError when there is none)."""
        return self._by_name[name]

    def __add__(self, other: Any) -> "DataFrameValue":
        """A container of the values of both containers (the same objects), this one's first.

        Raises:
            ValueError: the containers hold values of the same name.
        """
        if not isinstance(other, DataFrameValue):
            return NotImplemented
        values = dict(self._values)
        for key, value in other._values.items():
            if key in values:
                raise ValueError("Both containers hold a value named '%s'" % key)
            values[key] = value
        return DataFrameValue(
            name=self.name,
            values=values,
            association_codes={**other.association_codes, **self.association_codes},
        )

    def __str__(self) -> str:
        return "%s[%s](%s)" % (
            type(self).__name__,
            self.name,
            ", ".join(str(v) for v in self._flat_values),
        )

    @property
    def regularization_losses(self) -> List[Any]:
        """A new list of every value's variables to regularise, in flat order, then the
        shared embedding tables."""
        variables: List[Any] = []
        for value in self._flat_values:
            variables.extend(value.regularization_losses)
        for table in self._embedding_tables:
            variables.extend(table.regularization_losses)
        return variables

    # --- computing by kind -----------------------------------------------------------------

    def packed_layout(self) -> PackedLayout:
        """Where the values' columns lie in packed rows (a new layout of the flat values)."""
        return PackedLayout(self._flat_values)

    def value_groups(self) -> ValueGroups:
        """The values' operations computed by kind, on packed rows (see
        :mod:`vantelo.common.values.value_groups`), made once and kept.

        The first call binds the embeddings of the plain categorical values that are not bound
        yet into one shared table, which the container then holds and trains (each value
        reads its block from it; the values' weights keep their layout).
        """
        if self._groups is None:
            unbound = [
                value
                for value in self._flat_values
                if value_kind(value) == "categorical" and not value.embeddings_bound
            ]
            if unbound:
                table = EmbeddingTable(unbound, name=self._scope_name + "_embeddings")
                self._embedding_tables = list(self._embedding_tables) + [table]
            self._groups = ValueGroups(self._flat_values, self.packed_layout())
        return self._groups

    def build(self, input_shape: Any = None) -> None:
        """Nothing to build: every variable exists since construction."""
        self.built = True

    # --- sizes -----------------------------------------------------------------------------

    def learned_input_size(self) -> int:
        """Width of the joined unified inputs (0 for an empty container)."""
        return sum(v.learned_input_size() for v in self._flat_values)

    def learned_output_size(self) -> int:
        """Width of the container's decoder slice (0 for an empty container)."""
        return sum(v.learned_output_size() for v in self._flat_values)

    def output_sizes(self) -> List[Tuple[str, int]]:
        """(name, width) of each value's decoder slice, in flat order."""
        return [(v.name, v.learned_output_size()) for v in self._flat_values]

    # --- operations ------------------------------------------------------------------------

    def unify_inputs(self, xs: Mapping[str, Any]) -> tf.Tensor:
        """The unified inputs of every value side by side on the last axis, in flat order.

        Args:
            xs: engine column name -> the column's tensor, as each value takes it (class
                indices or numbers with the rows as leading axes, no trailing axis of 1);
                other entries are ignored.

        Raises:
            KeyError: a value's column is missing.
            ValueError: the container holds no value (the rows are unknown).
        """
        if not self._flat_values:
            raise ValueError("An empty container has no inputs to unify")
        parts = [value.unify_inputs(xs[value.name]) for value in self._flat_values]
        return tf.concat([tf.cast(p, tf.float32) for p in parts], axis=-1)

    def split_outputs(self, y: tf.Tensor) -> Dict[str, tf.Tensor]:
        """The decoder slice of each value, by name, in flat order."""
        if not self._flat_values:
            return {}
        sizes = [v.learned_output_size() for v in self._flat_values]
        pieces = tf.split(y, num_or_size_splits=sizes, axis=-1)
        return {v.name: piece for v, piece in zip(self._flat_values, pieces, strict=True)}

    def output_tensors(
        self,
        y: tf.Tensor,
        association_rules: Optional[Sequence[Any]] = None,
        sample: bool = True,
        **kwargs: Any,
    ) -> Dict[str, tf.Tensor]:
        """The engine columns decoded from the decoder output ``y``, by name, in flat order.

        Each value decodes its slice; the result has ``y``'s leading shape ([rows], or
        [rows, steps]). The categories of the columns that an association rule binds, and the
        missing state of its ``nan_associations`` columns, are then drawn together from their
        joint distribution (the product of the values' category distributions) restricted to
        the combinations the rule's binding mask allows (or, without ``sample``, the most
        likely allowed combination). A rule's columns that are not values here are left out
        of it: the mask is reduced to the combinations allowed for some value of them.
        NaN units (forced from missing values) decode as missing: NaN for a continuous value,
        the missing class 0 for a categorical one, bound by a rule or not. With
        ``produce_nans`` false no value is generated missing: categorical values never draw
        the missing class, and the missing-value indicator of a column (``<name>_nan``)
        always says present (rows decoded from NaN units aside).

        Args:
            y: the decoder output, [..., ``learned_output_size``].
            association_rules: ``Association`` rules with their binding masks, or None.
            sample: draw categories (else take the most likely ones).
            kwargs: passed to every value's ``output_tensors`` (``produce_nans`` among them).
        """
        slices = self.split_outputs(y)
        leading = tf.shape(y)[:-1]
        outputs: Dict[str, tf.Tensor] = {}
        for value in self._flat_values:
            decoded = value.output_tensors(slices[value.name], sample=sample, **kwargs)
            outputs[value.name] = tf.reshape(decoded, leading)
        return self.bind_outputs(
            y,
            outputs,
            association_rules=association_rules,
            sample=sample,
            produce_nans=kwargs.get("produce_nans", True),
            slices=slices,
        )

    def bind_outputs(
        self,
        y: tf.Tensor,
        outputs: Dict[str, tf.Tensor],
        association_rules: Optional[Sequence[Any]] = None,
        sample: bool = True,
        produce_nans: bool = True,
        slices: Optional[Dict[str, tf.Tensor]] = None,
    ) -> Dict[str, tf.Tensor]:
        """The values' decoded ``outputs`` (by name, each of ``y``'s leading shape) with the
        association rules applied and, without ``produce_nans``, the missing-value indicators
        set to present (see :meth:`output_tensors`); ``outputs`` is changed and returned.

        Args:
            y: the decoder output the outputs were decoded from.
            slices: the values' decoder slices of ``y``, when split already.
        """
        rules = list(association_rules or [])
        if rules:
            leading = tf.shape(y)[:-1]
            if slices is None:
                slices = self.split_outputs(y)
            for rule in rules:
                self._apply_association(rule, slices, outputs, leading, sample)
        if not produce_nans:
            for name in self._missing_indicators():
                # Index 2 says missing; 0 (decoded from NaN units) stays as it is.
                codes = outputs[name]
                outputs[name] = tf.where(tf.equal(codes, 2), tf.ones_like(codes), codes)
        return outputs

    def _missing_indicators(self) -> List[str]:
        """The names of the missing-value indicators of the values' columns (a child value
        ``<name>_nan`` of two categories: 1 present, 2 missing)."""
        names = []
        for value in self._flat_values:
            indicator = self._nan_indicator(value.name)
            if indicator is not None and any(c is indicator for c in _children_of(value)):
                names.append(indicator.name)
        return names

    def pass_inputs_to_y(self, xs: Mapping[str, Any]) -> tf.Tensor:
        """The observed columns in the form of the decoder output (each value's
        ``pass_x_to_y``), joined on the last axis in flat order."""
        if not self._flat_values:
            raise ValueError("An empty container has no inputs")
        parts = [value.pass_x_to_y(xs[value.name]) for value in self._flat_values]
        return tf.concat([tf.cast(p, tf.float32) for p in parts], axis=-1)

    def loss(self, y: tf.Tensor, xs: Mapping[str, Any]) -> Dict[str, tf.Tensor]:
        """Each value's loss for its slice of ``y`` and its observed column, not reduced
        (one loss per row, or per row and step), under :func:`loss_name` of the value."""
        slices = self.split_outputs(y)
        return {
            loss_name(value): value.loss(slices[value.name], xs[value.name])
            for value in self._flat_values
        }

    # --- association rules ---------------------------------------------------------------

    def _codes_of(self, value: CategoricalValue, positions: int) -> np.ndarray:
        """Class index of each of the ``positions`` mask positions of a categorical value."""
        codes = self.association_codes.get(value.name)
        if codes is not None and len(codes) == positions:
            array = np.asarray(codes, dtype=np.int64)
        else:
            array = np.arange(1, positions + 1, dtype=np.int64)
        # A position the value cannot generate is never chosen.
        array[(array < 1) | (array > value.num_categories)] = 0
        return array

    def _nan_indicator(self, name: str) -> Optional[CategoricalValue]:
        indicator = self._by_name.get(name + "_nan")
        if isinstance(indicator, CategoricalValue) and indicator.num_categories == 2:
            return indicator
        return None

    def _apply_association(
        self,
        rule: Any,
        slices: Dict[str, tf.Tensor],
        outputs: Dict[str, tf.Tensor],
        leading: tf.Tensor,
        sample: bool,
    ) -> None:
        cells = self.rule_cells(rule)
        if cells is None:
            return
        axis_values, cell_codes = cells
        chosen = self._draw_cells(axis_values, cell_codes, slices, sample)
        for j, value in enumerate(axis_values):
            codes = tf.gather(tf.constant(cell_codes[:, j], dtype=tf.int64), chosen)
            # A row whose slice is unknown (NaN) stays missing, as the value decodes it.
            codes = tf.where(_unknown_rows(slices[value.name]), tf.zeros_like(codes), codes)
            outputs[value.name] = tf.reshape(codes, leading)

    def rule_cells(self, rule: Any) -> Optional[Tuple[List[CategoricalValue], np.ndarray]]:
        """The categorical values an association rule binds here and the combinations of their
        class indices that its binding mask allows (one row per combination), or None when the
        rule binds nothing that can be generated (a warning says why).

        Raises:
            ValueError: the mask's axes do not match the rule's columns.
        """
        mask = getattr(rule, "binding_mask", None)
        if mask is None:
            logger.warning("Association %r has no binding mask and is not applied", rule)
            return None
        mask = np.asarray(mask) > 0
        names = list(rule.associations) + list(rule.nan_associations)
        if mask.ndim != len(names):
            raise ValueError(
                "The binding mask of %r has %d axes, expected %d" % (rule, mask.ndim, len(names))
            )
        axis_values: List[CategoricalValue] = []
        axis_codes: List[np.ndarray] = []
        reduce_axes: List[int] = []
        present_axes: List[int] = []
        num_associations = len(rule.associations)
        for axis, name in enumerate(names):
            if axis < num_associations:
                value = self._by_name.get(name)
                if isinstance(value, CategoricalValue):
                    axis_values.append(value)
                    axis_codes.append(self._codes_of(value, mask.shape[axis]))
                else:
                    reduce_axes.append(axis)
                continue
            indicator = self._nan_indicator(name)
            if indicator is not None:
                # Position 0: present (index 1), position 1: missing (index 2).
                axis_values.append(indicator)
                axis_codes.append(np.array([1, 2], dtype=np.int64))
            elif name in self._by_name:
                # The engine generates no missing value for this column: always present.
                present_axes.append(axis)
            else:
                reduce_axes.append(axis)
        if present_axes:
            index = tuple(0 if a in present_axes else slice(None) for a in range(mask.ndim))
            mask = mask[index]
            reduce_axes = [a - sum(1 for p in present_axes if p < a) for a in reduce_axes]
        if reduce_axes:
            mask = mask.any(axis=tuple(reduce_axes))
        if not axis_values:
            return None
        cells = np.argwhere(mask)
        if len(cells) > 0:
            cell_codes = np.stack(
                [codes[cells[:, j]] for j, codes in enumerate(axis_codes)], axis=1
            )
            cell_codes = cell_codes[(cell_codes > 0).all(axis=1)]
        else:
            cell_codes = np.zeros((0, len(axis_values)), dtype=np.int64)
        if len(cell_codes) == 0:
            logger.warning(
                "The binding mask of %r allows no combination the engine can generate; the "
                "rule is not applied",
                rule,
            )
            return None
        return axis_values, cell_codes

    @staticmethod
    def _draw_cells(
        axis_values: List[CategoricalValue],
        cell_codes: np.ndarray,
        slices: Dict[str, tf.Tensor],
        sample: bool,
    ) -> tf.Tensor:
        """One allowed combination (a row of ``cell_codes``) per row, drawn from the joint
        distribution of the values' categories restricted to the combinations."""
        log_probs = []
        for j, value in enumerate(axis_values):
            logits, _ = _flat_shape(slices[value.name])
            # Unknown (NaN) rows take flat logits: they leave the others' draw unchanged.
            unknown = tf.expand_dims(_unknown_rows(logits), axis=-1)
            logits = tf.where(unknown, tf.zeros_like(logits), logits)
            logits = value.generating_logits(logits)
            temperature = float(getattr(value, "temperature", 1.0))
            log_p = tf.nn.log_softmax(logits[:, 1:] / temperature, axis=-1)
            # Column c - 1 of log_p holds index c.
            log_probs.append(
                tf.gather(log_p, tf.constant(cell_codes[:, j] - 1, dtype=tf.int32), axis=1)
            )
        num_cells = int(cell_codes.shape[0])
        rows = tf.shape(log_probs[0])[0]
        chunk = max(1, _MAX_JOINT_CELLS // num_cells)
        chosen = []
        start = 0
        total = int(rows)
        while start < total:
            stop = min(total, start + chunk)
            joint = tf.add_n([lp[start:stop] for lp in log_probs])
            if sample:
                picks = tf.random.categorical(joint, num_samples=1, dtype=tf.int64)[:, 0]
            else:
                picks = tf.argmax(joint, axis=1, output_type=tf.int64)
            chosen.append(picks)
            start = stop
        if not chosen:
            return tf.zeros((0,), dtype=tf.int64)
        return tf.concat(chosen, axis=0)

    # --- dictionary forms ------------------------------------------------------------------

    def get_config(self) -> Dict[str, Any]:
        """The container's settings, no weights: "name", "values" (class name,
        configuration and child entries of each value) and "association_codes"."""
        return {
            "name": self.name,
            "values": [_value_entry(v, with_weights=False) for v in self._values.values()],
            "association_codes": {k: list(v) for k, v in self.association_codes.items()},
        }

    @classmethod
    def from_config(cls, config: Dict[str, Any]) -> "DataFrameValue":
        """A new container with new values of the same classes and configurations."""
        check_arg("config", config, dict)
        values = [_value_from_entry(entry) for entry in config.get("values", [])]
        return cls(
            name=config.get("name", "dataframe_value"),
            values={v.name: v for v in values},
            association_codes=config.get("association_codes") or None,
        )

    def to_dict(self) -> Dict[str, Any]:
        """The container as plain data: "class_name", "name", "values" (each value's class
        name, configuration, weights and child entries) and "association_codes"."""
        return {
            "class_name": type(self).__name__,
            "name": self.name,
            "values": [_value_entry(v, with_weights=True) for v in self._values.values()],
            "association_codes": {k: list(v) for k, v in self.association_codes.items()},
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "DataFrameValue":
        """Rebuild a container, its values and their weights from :meth:`to_dict`'s
        dictionary.

        Raises:
            TypeError: ``d`` is not exactly a dict.
            ValueError: the dictionary is of another class.
            KeyError: an entry is missing, or a value class is not loaded.
        """
        check_arg("d", d, dict)
        if d["class_name"] != cls.__name__:
            raise ValueError(
                f"Dictionary for class {d['class_name']} was given when trying to create "
                f"{cls.__name__}."
            )
        values = [_value_from_entry(entry) for entry in d["values"]]
        return cls(
            name=d["name"],
            values={v.name: v for v in values},
            association_codes=d.get("association_codes") or None,
        )
