"""Reading the model files of the sequence synthesizers.

A sequence model file's dictionary is checked entry by entry before the synthesizer is
rebuilt from it (the entries a synthesizer writes, no more and no fewer, each of its type, the
column roles among the stored columns), and again once rebuilt (every stored column one that
generation produces). Whatever fails in the rebuild, a crafted entry included, is reported as a
:class:`BinaryDeserializeException` naming what failed. Stored clusters of the event
synthesizer are checked here as well: their codes within the settings' bound, a codebook of
finite numbers, and maps between values and codes that agree.
"""

from __future__ import annotations

import numbers
from typing import Any, Callable, Dict, FrozenSet, Iterable, List, Optional, TypeVar

import numpy as np

from vantelo._lazy import LazyModule
from vantelo.common.sollack import BinaryDeserializeException

__all__ = ["SEQUENCE_KEYS", "read_sequence_variables", "check_produced_columns", "read_cluster"]

tf = LazyModule("tensorflow")

T = TypeVar("T")

# The entries every sequence synthesizer writes, in their stored order.
SEQUENCE_KEYS = (
    "name",
    "global_step",
    "id_idx",
    "time_idx",
    "event_cols",
    "const_cols",
    "exog_cols",
    "sample_cols",
    "columns",
    "config",
    "df_meta",
    "df_model",
    "df_transformer_id",
    "df_transformer_calventh",
    "df_transformer_const",
    "df_transformer_exog",
    "engine",
)
# The name every sequence synthesizer stores.
_NAME = "statespace_synthesizer"
_ROLE_LISTS = ("event_cols", "const_cols", "exog_cols", "sample_cols")


def read_sequence_variables(
    variables: Any,
    kind: str,
    optional_keys: FrozenSet[str],
    rebuild: Callable[[Dict[str, Any]], T],
) -> T:
    """What ``rebuild`` makes of a sequence model dictionary, once its entries are checked.

    Args:
        variables: the model file's dictionary.
        kind: what the synthesizer is, for the messages ("an event synthesizer").
        optional_keys: the entries the synthesizer may write besides :data:`SEQUENCE_KEYS`.
        rebuild: the dictionary -> the synthesizer.

    Raises:
        BinaryDeserializeException: an entry is missing, unknown or of the wrong form, or the
            rebuild failed; the error that made it fail is its cause.
    """
    # A failed rebuild leaves TensorFlow's default summary step as it was.
    step = tf.summary.experimental.get_step()
    try:
        check_entries(variables, kind, optional_keys)
        return rebuild(variables)
    except BinaryDeserializeException:
        tf.summary.experimental.set_step(step)
        raise
    except Exception as error:  # a crafted entry may fail in any way
        tf.summary.experimental.set_step(step)
        raise BinaryDeserializeException(
            "The model file does not hold a working %s: %s: %s"
            % (kind[kind.index(" ") + 1 :], type(error).__name__, error)
        ) from error


def _refused(message: str) -> BinaryDeserializeException:
    return BinaryDeserializeException(message)


def _names(value: Any, entry: str, optional: bool) -> List[str]:
    """A stored list of column names (None for no list where ``optional``)."""
    if value is None and optional:
        return []
    if type(value) is not list or any(type(name) is not str for name in value):
        raise _refused(
            "The model file's %r is not a list of column names (got %.200r)" % (entry, value)
        )
    return value


def check_entries(variables: Any, kind: str, optional_keys: Iterable[str]) -> None:
    """Refuse a sequence model dictionary whose entries are not those a sequence synthesizer
    writes: an unknown or a missing entry, another name, a step counter that is no count,
    column roles that are no column names or name no stored column.

    Raises:
        BinaryDeserializeException: for any of these.
    """
    if type(variables) is not dict:
        raise _refused("The model file holds no dictionary of entries")
    known = set(SEQUENCE_KEYS) | set(optional_keys) | {"version"}
    unknown = sorted(str(key) for key in variables if key not in known)
    if unknown:
        raise _refused("The model file holds entries %s does not write: %s" % (kind, unknown))
    missing = [key for key in SEQUENCE_KEYS if key not in variables]
    if missing:
        raise _refused("The model file lacks entries %s writes: %s" % (kind, missing))
    name = variables["name"]
    if type(name) is not str or name != _NAME:
        raise _refused("The model file holds the variables of %.100r, not of %s" % (name, kind))
    step = variables["global_step"]
    if (
        isinstance(step, (bool, np.bool_))
        or not isinstance(step, (int, np.integer))
        or not 0 <= step < 2**63
    ):
        raise _refused("The model file's step counter %.100r is not a count" % (step,))
    columns = _names(variables["columns"], "columns", optional=False)
    if len(set(columns)) != len(columns):
        raise _refused("The model file's 'columns' name a column twice: %.200r" % (columns,))
    roles = {"id_idx": [variables["id_idx"]], "time_idx": [variables["time_idx"]]}
    for entry in ("id_idx", "time_idx"):
        if type(variables[entry]) is not str:
            raise _refused(
                "The model file's %r is not a column name (got %.200r)" % (entry, variables[entry])
            )
    for entry in _ROLE_LISTS:
        roles[entry] = _names(variables[entry], entry, optional=True)
    for entry, names in roles.items():
        outside = [name for name in names if name not in columns]
        if outside:
            raise _refused(
                "The model file's %r name columns it does not store: %.200r" % (entry, outside)
            )


def check_produced_columns(
    columns: List[str], produced: Iterable[Any], rebuilt: Iterable[str]
) -> None:
    """Refuse stored columns that generation would not produce: each of ``columns``, but
    those ``rebuilt`` from other columns (the event synthesizer's time), must be a column
    of the stored table meta (``produced``).

    Raises:
        BinaryDeserializeException: a column has no meta.
    """
    have = set(produced) | set(rebuilt)
    ghosts = [name for name in columns if name not in have]
    if ghosts:
        raise _refused(
            "The model file's 'columns' name columns that its table meta does not hold: %.200r"
            % (ghosts,)
        )


# -- the clusters of the event synthesizer ------------------------------------------------------

_CLUSTER_FIELDS = ("idx", "features", "codes", "book", "catmap", "custmap")


def read_cluster(name: str, stored: Any, most_codes: int) -> Dict[str, Any]:
    """The fields of the stored cluster of column ``name``, checked: a fitted cluster of that
    column, with 1 to ``most_codes`` codes (the settings' number of codes), a codebook of
    finite numbers (one to ``codes`` centres, one coordinate per feature), and maps between
    the values and the codebook's codes that agree.

    Raises:
        BinaryDeserializeException: for anything else.
    """
    if type(stored) is not dict or sorted(stored) != sorted(_CLUSTER_FIELDS):
        raise _refused(
            "The model file's cluster of %.100r is not a dictionary of %s"
            % (name, ", ".join(_CLUSTER_FIELDS))
        )
    if stored["idx"] != name:
        raise _refused(
            "The model file's cluster of %.100r clusters another column (%.100r)"
            % (name, stored["idx"])
        )
    features = stored["features"]
    if type(features) is not list:
        raise _refused("The model file's cluster of %.100r holds no list of features" % (name,))
    codes = stored["codes"]
    if type(codes) is not int or not 1 <= codes <= most_codes:
        raise _refused(
            "The model file's cluster of %.100r holds %.100r codes, not one to %d"
            % (name, codes, most_codes)
        )
    book = stored["book"]
    if (
        not isinstance(book, np.ndarray)
        or book.dtype.kind != "f"
        or book.ndim != 2
        or not 1 <= book.shape[0] <= codes
        or book.shape[1] != len(features)
        or not np.isfinite(book).all()
    ):
        raise _refused(
            "The model file's cluster of %.100r holds no codebook of one to %d centres of %d "
            "finite coordinates" % (name, codes, len(features))
        )
    centres = book.shape[0]
    catmap, custmap = stored["catmap"], stored["custmap"]
    if type(catmap) is not dict or type(custmap) is not dict or not custmap:
        raise _refused("The model file's cluster of %.100r holds no maps of a fit" % (name,))
    inverse: Dict[int, List[Any]] = {}
    for value, code in custmap.items():
        if not _is_code(code, centres):
            raise _refused(
                "The model file's cluster of %.100r maps a value to %.100r, no code of its %d "
                "centres" % (name, code, centres)
            )
        inverse.setdefault(int(code), []).append(value)
    if _sorted_map(catmap) != _sorted_map(inverse):
        raise _refused(
            "The model file's cluster of %.100r maps codes to values otherwise than values to "
            "codes" % (name,)
        )
    return stored


def _is_code(code: Any, centres: int) -> bool:
    return (
        isinstance(code, numbers.Integral)
        and not isinstance(code, (bool, np.bool_))
        and 0 <= code < centres
    )


def _sorted_map(mapping: Dict[Any, Any]) -> Optional[Dict[Any, List[str]]]:
    """Code -> the representations of its values, in a fixed order (values may be of
    several types); None when a key is no code or an entry is no list."""
    result: Dict[Any, List[str]] = {}
    for code, values in mapping.items():
        if isinstance(code, (bool, np.bool_)) or not isinstance(code, numbers.Integral):
            return None
        if type(values) is not list:
            return None
        result[int(code)] = sorted(repr(value) for value in values)
    return result
