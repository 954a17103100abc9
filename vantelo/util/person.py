"""Helpers of the person model: sorting the values of a gender or title column by gender."""

import re
from typing import Any, Dict, Hashable, Iterable, List, Mapping

import pandas as pd

from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["collections_from_mapping"]


def _is_missing(value: Any) -> bool:
    """Whether ``value`` is a missing scalar (None, NaN, NaT or pandas' NA)."""
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False  # a container is a value, not a missing one


def _distinct(seq: Iterable[Any]) -> List[Any]:
    """The non-missing values of ``seq`` without repeats, in order of first appearance."""
    seen: Dict[Any, None] = {}
    unhashable: List[Any] = []
    for value in seq:
        if _is_missing(value):
            continue
        if isinstance(value, Hashable):
            try:
                seen.setdefault(value, None)
                continue
            except TypeError:
                pass
        if all(value is not other for other in unhashable):
            unhashable.append(value)
    return list(seen) + unhashable


def collections_from_mapping(
    seq: Iterable[Any], mapping: Mapping[str, str], ambiguous_key: str
) -> Dict[str, List[Any]]:
    """Sort the values of ``seq`` into one collection per key of ``mapping``.

    A value belongs to a key when the whole of its text form matches that key's pattern,
    ignoring letter case ("Mrs." matches "^(mrs|ms).?$"). A value that the patterns of several
    keys match, or that no pattern matches ("Dr", "Prof", "unknown"), is ambiguous and goes to
    ``ambiguous_key``, so every value lands in exactly one collection. Missing values (None,
    NaN, NA) belong to no collection, and a value that occurs several times is listed once.

    Args:
        seq: the values to sort, such as the categories of a column.
        mapping: gender key -> regular expression, in the order the collections take.
        ambiguous_key: the key of the ambiguous values.

    Returns:
        A new dictionary holding every key of ``mapping`` in its order, then ``ambiguous_key``
        (unless it is one of them), each with the list of its values in the order of ``seq``;
        a key that no value belongs to has an empty list.

    Raises:
        TypeError: when ``mapping`` is not a mapping, a pattern or ``ambiguous_key`` is not a
            text, or ``seq`` is not iterable.
        re.error: when a pattern is not a valid regular expression.
    """
    if not isinstance(mapping, Mapping):
        raise arg_type_error("mapping", dict, mapping)
    check_arg("ambiguous_key", ambiguous_key, str)
    patterns = []
    for key, pattern in mapping.items():
        if not isinstance(pattern, str):
            raise arg_type_error("pattern", str, pattern)
        patterns.append((key, re.compile(pattern, flags=re.IGNORECASE)))

    collections: Dict[str, List[Any]] = {key: [] for key, _ in patterns}
    collections.setdefault(ambiguous_key, [])
    for value in _distinct(seq):
        text = value if isinstance(value, str) else str(value)
        matched = [key for key, pattern in patterns if pattern.fullmatch(text) is not None]
        if len(matched) == 1:
            collections[matched[0]].append(value)
        else:
            collections[ambiguous_key].append(value)
    return collections
