"""Value meta of a column of JSON object texts.

A ``JSON`` meta does not model nested records itself. It unfolds its column into one flat child
column per leaf of the objects, named by the column's name and the path of keys joined with "."
(for a column ``x``: ``x.a``, ``x.b.c``), and holds one ordinary value meta per child column, so
that every leaf is described, extracted and modelled like any other column. Folding joins the
child columns back into one column of JSON texts.

Design of the fold
------------------
Two kinds of frames reach :meth:`JSON.revert_df_from_children`:

* a frame that :meth:`JSON.convert_df_for_children` unfolded moments before (extraction, updates,
  fitting inside ``unfold``). The caller expects its JSON column back exactly as it was: the same
  texts with their own spacing and key order, missing values still missing, the same dtype;
* a frame whose child columns were produced elsewhere (a synthetic sample). There is no original
  text; each row is rebuilt from its leaves.

Both are served by one rule. When ``convert_df_for_children`` unfolds a frame it sets aside, per
(meta, frame) pair, the original column and a copy of the child values it inserted. The record
lives in a module-level table that holds both objects only through weak references, so it adds
nothing to the meta's state (equality, dictionary form, copies and pickles are untouched) and
dies with the frame. ``revert_df_from_children`` first rebuilds every row from its leaves, then,
if it finds the record of the same frame object, puts the original text back in every row (matched
by row label) whose child values are still the ones it inserted. Rows that were changed, added or
come from another frame keep their rebuilt text. Unfolding followed by folding is thus the exact
identity, while synthetic children still fold into well-formed JSON.

Rebuilding a row nests every present leaf under its full dotted path (``x.b.c`` becomes
``{"b": {"c": ...}}``, however many children share a level or a last part). Keys come in the
children's order, nested objects whose leaves are all missing are left out, and a row without any
present leaf is the empty object. A key that is both a leaf and the start of a longer path (only
possible with keys that contain ".") keeps the leaf under the key and the deeper values under the
dotted key, as such objects were written. Arrays are kept whole as present values.

Unfolding treats a missing value of the column as an object without keys, so the row has missing
values in every child column, and inserts an all-missing child column for a child whose key does
not occur in the batch. Both hooks compute their whole result before touching the frame: a failure
leaves the frame as it was.
"""

from __future__ import annotations

import functools
import inspect
import json
import threading
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Type, TypeVar

import numpy as np
import pandas as pd

from vantelo.metadata._extractor_hook import meta_extractor
from vantelo.metadata.base.pellicor import Nominal
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.util.typecheck import check_arg, check_arity, check_result

__all__ = ["JSON"]

JSONType = TypeVar("JSONType", bound="JSON")
_Function = TypeVar("_Function", bound=Callable[..., Any])

_SEPARATOR = "."
_UNSET = object()


def _counted_positionals(func: _Function) -> _Function:
    """Report a call of ``func`` with too many positional arguments, or too few without the
    missing ones given by keyword, as "f() takes at most 3 positional arguments (4 given)"
    ("at least" for too few, "exactly" when nothing is optional). Unexpected or repeated
    keywords keep the interpreter's message."""
    parameters = list(inspect.signature(func).parameters.values())
    names = [p.name for p in parameters]
    required = [p.name for p in parameters if p.default is inspect.Parameter.empty]

    @functools.wraps(func)
    def checked(*args: Any, **kwargs: Any) -> Any:
        if len(args) > len(names):
            check_arity(func.__name__, len(args), len(required), len(names))
        missing = [name for name in required[len(args) :] if name not in kwargs]
        if missing and not set(kwargs) - set(names):
            check_arity(func.__name__, len(args), len(required), len(names))
        return func(*args, **kwargs)

    return checked  # type: ignore[return-value]


def _is_missing(value: Any) -> bool:
    """Whether one cell value is missing; containers (arrays, objects) and texts never are."""
    if value is None:
        return True
    if isinstance(value, (str, bytes, list, dict, tuple)):
        return False
    try:
        result = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return isinstance(result, (bool, np.bool_)) and bool(result)


def _json_default(value: Any) -> Any:
    """Let ``json.dumps`` write numpy scalars as the plain values they hold."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


@dataclass
class _FoldRecord:
    """What the unfolding hook set aside for one (meta, frame) pair."""

    meta_ref: Any
    frame_ref: Any
    original: pd.Series
    unfolded: pd.DataFrame


# Keyed by (id(meta), id(frame)); the weak references confirm the identities and drop the entry
# when either object dies.
_records: Dict[tuple, _FoldRecord] = {}
_records_lock = threading.RLock()  # weak-reference callbacks may run inside it


def _discard(key: tuple) -> None:
    with _records_lock:
        _records.pop(key, None)


def _weak(obj: Any, key: tuple) -> Any:
    return weakref.ref(obj, lambda _ref: _discard(key))


def _store_record(
    meta: JSON, df: pd.DataFrame, original: pd.Series, unfolded: pd.DataFrame
) -> None:
    key = (id(meta), id(df))
    try:
        record = _FoldRecord(_weak(meta, key), _weak(df, key), original, unfolded)
    except TypeError:  # an object without weak references: nothing can be matched later
        return
    with _records_lock:
        _records[key] = record


def _take_record(meta: JSON, df: pd.DataFrame) -> Optional[_FoldRecord]:
    key = (id(meta), id(df))
    with _records_lock:
        record = _records.get(key)
        if record is None:
            return None
        if record.meta_ref() is not meta or record.frame_ref() is not df:
            return None
        del _records[key]
    return record


class _PathNode:
    """One level of the key tree spanned by the children's dotted paths."""

    __slots__ = ("leaves", "nodes")

    def __init__(self) -> None:
        self.leaves: List[int] = []  # positions of the columns that end at this node
        self.nodes: Dict[str, _PathNode] = {}


def _path_tree(paths: Sequence[str]) -> _PathNode:
    root = _PathNode()
    for position, path in enumerate(paths):
        node = root
        for part in path.split(_SEPARATOR):
            node = node.nodes.setdefault(part, _PathNode())
        node.leaves.append(position)
    return root


def _nest(node: _PathNode, values: Sequence[Any], present: Sequence[bool]) -> Dict[str, Any]:
    """The object of one row below ``node``: present leaves only, empty objects left out."""
    out: Dict[str, Any] = {}
    for part, child in node.nodes.items():
        leaf: Any = _UNSET
        for position in child.leaves:  # the later column wins when several end here
            if present[position]:
                leaf = values[position]
        below = _nest(child, values, present) if child.nodes else {}
        if leaf is not _UNSET:
            out[part] = leaf
            for key, value in below.items():
                out[part + _SEPARATOR + key] = value
        elif below:
            out[part] = below
    return out


def _nested_rows(frame: pd.DataFrame, paths: Sequence[str]) -> List[Dict[str, Any]]:
    """One nested object per row of ``frame``, its columns placed at the given dotted paths."""
    tree = _path_tree(paths)
    columns = [frame.iloc[:, i] for i in range(frame.shape[1])]
    values = [column.tolist() for column in columns]
    present = [[not _is_missing(v) for v in column_values] for column_values in values]
    rows = []
    for r in range(len(frame)):
        rows.append(_nest(tree, [v[r] for v in values], [p[r] for p in present]))
    return rows


def _same_value(a: Any, b: Any) -> bool:
    if _is_missing(a) or _is_missing(b):
        return _is_missing(a) and _is_missing(b)
    if type(a) is not type(b):
        return False
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return bool(np.array_equal(a, b))


def _unchanged_rows(current: pd.DataFrame, record: _FoldRecord) -> np.ndarray:
    """Per row of ``current``: position of its row in the record, or -1 when it changed."""
    original_index = record.unfolded.index
    if current.index.equals(original_index):
        positions = np.arange(len(current))
    elif current.index.is_unique and original_index.is_unique:
        positions = original_index.get_indexer(current.index)
    else:
        return np.full(len(current), -1)
    if list(current.columns) != list(record.unfolded.columns):
        return np.full(len(current), -1)
    for i in range(current.shape[1]):
        now = current.iloc[:, i].tolist()
        then = record.unfolded.iloc[:, i].tolist()
        for r, position in enumerate(positions):
            if position >= 0 and not _same_value(now[r], then[position]):
                positions[r] = -1
    return positions


class JSON(Nominal[str, Nominal]):
    """Meta of a column of JSON object texts, with one child meta per leaf of the objects.

    Args:
        name: the column's name.
        children: the metas of the flat leaf columns, named by their dotted paths.
        categories: the distinct JSON texts, set by extraction when not given.
        nan_freq: the column's share of missing values, set by extraction when not given.
        num_rows: the number of rows seen.

    Raises:
        TypeError: ``name``, ``nan_freq`` or ``num_rows`` of the wrong exact type.
    """

    dtype = "object"

    def __init__(
        self,
        name: str,
        children: Optional[Sequence[Nominal]] = None,
        categories: Optional[Sequence[str]] = None,
        nan_freq: Optional[float] = None,
        num_rows: Optional[int] = None,
    ) -> None:
        check_arg("name", name, str)
        check_arg("nan_freq", nan_freq, float, optional=True)
        check_arg("num_rows", num_rows, int, optional=True)
        super().__init__(
            name=name,
            children=children,
            categories=categories,
            nan_freq=nan_freq,
            num_rows=num_rows,
        )

    @property
    def params(self) -> Dict[str, str]:
        """Each child's name mapped to the text "None", in children order."""
        return {str(child.name): "None" for child in self.children}

    @property
    def labels(self) -> Sequence[str]:
        """The child names in children order.

        Raises:
            MetaNotExtractedError: the meta has no children.
        """
        names = [child.name for child in self.children]
        if not names:
            raise MetaNotExtractedError
        return names

    def extract(self: JSONType, df: pd.DataFrame) -> JSONType:
        """Extract the column's categories and missing share, then every child on its leaf column.

        The caller's frame is left as it was.
        """
        super().extract(df)
        return self

    # ----------------------------------------------------------------------------- unfolding

    @staticmethod
    def unpack_json(sr: pd.Series, name: str) -> Any:
        """Unpack the values of a series that are, potentially nested, JSON types into a data frame
        with the dictionary keys as column headers.

        Each leaf of the objects becomes a column named ``name`` and the path of keys, joined by
        "."; missing values, nulls, empty objects and empty arrays give rows without keys. Arrays
        are kept whole as values. When the values are not JSON objects (a non-empty array, a
        number, a text or a boolean at the top level, or values that are neither texts nor bytes)
        the series itself is returned. ``sr`` is never changed.

        Raises:
            TypeError: ``name`` is not exactly a string.
            ValueError: a text is not valid JSON (the decoder's error).
        """
        check_arg("name", name, str)
        try:
            rows = []
            for value in sr:
                decoded = None if _is_missing(value) else json.loads(value)
                if decoded is None or (type(decoded) in (dict, list) and len(decoded) == 0):
                    rows.append({})
                elif type(decoded) is dict:
                    rows.append(decoded)
                else:  # would expand into positional column labels
                    raise TypeError("not a JSON object: %r" % (value,))
        except TypeError:
            return sr
        df = pd.DataFrame(rows, index=sr.index) if rows else pd.DataFrame(index=sr.index)
        df.columns = [name + _SEPARATOR + str(column) for column in df.columns]

        i = 0
        while i < df.shape[1]:
            if JSON._is_dict(df.iloc[:, i]):
                JSON._unpack_json(df.columns[i], i, df)
            else:
                i += 1
        return df

    @staticmethod
    def _is_dict(sr: pd.Series) -> bool:
        """Whether the first non-missing value of ``sr`` is exactly a dictionary.

        A series without a non-missing value is not one: it stays a leaf column of missing values.
        """
        for value in sr:
            if not _is_missing(value):
                return type(value) is dict
        return False

    @staticmethod
    def _unpack_json(name: str, col_index: int, df: pd.DataFrame) -> None:
        """Replace the column ``name`` at position ``col_index`` of ``df`` by one column per key of
        its dictionaries (missing values count as empty ones), in place.

        Raises:
            TypeError: ``name`` not exactly a string or ``col_index`` not exactly an int.
            ValueError: the column holds non-missing values that are not objects.
        """
        check_arg("name", name, str)
        check_arg("col_index", col_index, int)
        dicts = []
        for value in df[name]:
            if _is_missing(value):
                dicts.append({})
            elif type(value) is dict:
                dicts.append(value)
            else:
                raise ValueError(
                    "Column '%s' mixes JSON objects with other values and cannot be unpacked."
                    % name
                )
        nested = pd.DataFrame(dicts) if dicts else pd.DataFrame()
        for k, key in enumerate(nested.columns):
            df.insert(col_index + k, name + _SEPARATOR + str(key), nested[key].to_numpy())
        df.drop(columns=[name], inplace=True)

    def convert_df_for_children(self, df: pd.DataFrame) -> None:
        """Replace the JSON column of ``df`` in place by the children's columns, at its position.

        A child whose key does not occur in the column gets a column of missing values. Nothing is
        changed when a step fails. A meta without children leaves the frame as it is.

        Raises:
            KeyError: the frame has no column named after the meta, or the values are not JSON
                objects.
            ValueError: invalid JSON text; a child's column already in the frame; leaf names that
                occur twice.
        """
        position = df.columns.get_loc(self.name)
        column = df[self.name]
        unpacked = JSON.unpack_json(column, self.name)
        children = self.children
        if not children:
            return
        if not isinstance(unpacked, pd.DataFrame):
            raise KeyError(children[0].name)

        inserts = []
        for child in children:
            if child.name in df.columns:
                raise ValueError(
                    "cannot insert %s, already exists" % child.name,
                )
            if child.name in unpacked.columns:
                values = unpacked[child.name]
                if isinstance(values, pd.DataFrame):
                    raise ValueError(
                        "The keys of column '%s' give the column name '%s' more than once."
                        % (self.name, child.name)
                    )
            else:
                values = pd.Series(np.nan, index=unpacked.index, dtype=object)
            inserts.append((child.name, values.astype(child.pd_dtype)))

        original = column.copy()
        unfolded = pd.DataFrame({k: v.array for k, (_, v) in enumerate(inserts)}, index=df.index)
        unfolded.columns = [n for n, _ in inserts]

        for k, (child_name, values) in enumerate(inserts):
            df.insert(position + k, child_name, values.array)
        df.drop(columns=[self.name], inplace=True)
        _store_record(self, df, original, unfolded)

    # ------------------------------------------------------------------------------- folding

    @staticmethod
    @_counted_positionals
    def _get_dict(columns: list, key_index: int) -> Dict[str, List[str]]:
        """Group dotted column names by their first ``key_index`` + 1 parts.

        Each key maps to the distinct names cut to ``key_index`` + 2 parts. The result is empty when
        any name has ``key_index`` parts or fewer.

        Raises:
            TypeError: ``columns`` not exactly a list or ``key_index`` not exactly an int.
        """
        check_arg("columns", columns, list)
        check_arg("key_index", key_index, int)
        groups: Dict[str, List[str]] = {}
        for column in columns:
            parts = column.split(_SEPARATOR)
            if len(parts) <= key_index:
                return {}
            key = _SEPARATOR.join(parts[: key_index + 1])
            entry = _SEPARATOR.join(parts[: key_index + 2])
            entries = groups.setdefault(key, [])
            if entry not in entries:
                entries.append(entry)
        return groups

    @staticmethod
    @_counted_positionals
    def repack_json(df: pd.DataFrame, keys: list, key_index: int = 0) -> None:
        """Pack, for each key, the columns below it into one column of nested dictionaries.

        The columns of ``df`` named by a key followed by "." are replaced, at the first one's
        position, by a column named by the key holding per row the object rebuilt from their full
        remaining paths (``pd.NA`` where it would be empty). ``key_index`` is the index of the
        keys' last part. Keys without columns below them are skipped. ``df`` is changed in place.

        Raises:
            TypeError: ``keys`` not exactly a list or ``key_index`` not exactly an int;
                "repack_json() takes at most 3 positional arguments (4 given)" for a wrong
                number of arguments.
        """
        check_arg("keys", keys, list)
        check_arg("key_index", key_index, int)
        for key in keys:
            prefix = key + _SEPARATOR
            below = [column for column in df if str(column).startswith(prefix)]
            if not below:
                continue
            rows = _nested_rows(df[below], [column[len(prefix) :] for column in below])
            packed = pd.Series([row if row else pd.NA for row in rows], dtype=object)
            position = df.columns.get_loc(below[0])
            df.insert(position, key, packed.to_numpy())
            df.drop(columns=below, inplace=True)

    def revert_df_from_children(self, df: pd.DataFrame) -> None:
        """Join the children's columns of ``df`` into the JSON column, in place.

        The column is inserted where the first child's column stood and the child columns are
        dropped. Rows that a preceding unfolding of this very frame produced and that were not
        changed get their original values back; other rows are rebuilt as JSON texts from their
        leaves. A meta without children leaves the frame as it is. Nothing is changed when a step
        fails.

        Raises:
            KeyError: a child's column is missing.
            ValueError: the frame already has a column named after the meta.
        """
        children = self.children
        if not children:
            return
        labels = [child.name for child in children]
        position = df.columns.get_loc(labels[0])
        if self.name in df.columns:
            raise ValueError("cannot insert %s, already exists" % self.name)
        work = df[labels]
        cut = len(self.name) + 1
        rows = _nested_rows(work, [label[cut:] for label in labels])
        texts = [json.dumps(row, default=_json_default) for row in rows]

        column = self._restored(_take_record(self, df), work, texts)
        df.insert(position, self.name, column)
        df.drop(columns=labels, inplace=True)

    @staticmethod
    def _restored(record: Optional[_FoldRecord], work: pd.DataFrame, texts: List[str]) -> Any:
        """The folded column: original values where the unfolded leaves are unchanged."""
        if record is None:
            return np.array(texts, dtype=object)
        matches = _unchanged_rows(work, record)
        original = record.original
        if len(matches) == len(original) and (matches == np.arange(len(original))).all():
            return original.array.copy()
        if not (matches >= 0).any():
            return np.array(texts, dtype=object)
        originals = original.tolist()
        merged = [originals[m] if m >= 0 else text for m, text in zip(matches, texts, strict=True)]
        if isinstance(original.dtype, pd.StringDtype):
            return pd.array(merged, dtype=original.dtype)
        return np.array(merged, dtype=object)

    # ---------------------------------------------------------------------- dictionary form

    def to_dict(self) -> Dict[str, object]:
        """The meta's dictionary: the value-meta keys and "labels" (each child name to "None")."""
        d = super().to_dict()
        d["labels"] = self.params
        return check_result(d, dict, optional=True)

    @classmethod
    def from_dict(cls: Type[JSONType], d: dict) -> JSONType:
        """Rebuild a meta from its dictionary; "labels" is not read.

        Raises:
            TypeError: ``d`` not exactly a dict, or values the constructor refuses.
            KeyError: no "name", or a child without "class_name".
            ValueError: a child class that the registry does not hold.
        """
        check_arg("d", d, dict)
        name = d["name"]
        num_rows = d.get("num_rows")
        nan_freq = d.get("nan_freq")
        categories = d.get("categories")
        children = Nominal.children_from_dict(d)
        return cls(
            name=name,
            children=children,
            num_rows=num_rows,
            nan_freq=nan_freq,
            categories=categories,
        )

    # ------------------------------------------------------------------------------ builders

    @classmethod
    def from_series(cls: Type[JSONType], sr: pd.Series) -> JSONType:
        """A meta for a series of JSON object texts, with one child meta per leaf; not extracted."""
        MetaExtractor = meta_extractor()

        name = str(sr.name)
        unpacked = cls.unpack_json(sr, name)
        meta = MetaExtractor().extract(unpacked)
        return cls(name=name, children=meta.children)

    @classmethod
    def from_dataframe(cls: Type[JSONType], name: str, df: pd.DataFrame) -> JSONType:
        """A meta named ``name`` for the already unpacked columns ``name + "."...`` of ``df``.

        Raises:
            TypeError: ``name`` not exactly a string.
        """
        check_arg("name", name, str)
        MetaExtractor = meta_extractor()

        selected = pd.Series(df.columns, dtype=object).str.startswith(name + _SEPARATOR)
        columns = list(df.columns[selected.to_numpy()]) if len(selected) else []
        meta = MetaExtractor().extract(df[columns])
        return cls(name=name, children=meta.children)
