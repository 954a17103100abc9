"""Keyed Bloom filters over the text forms of values, and those text forms.

A model file must not hold its training table, yet generated identifiers and free text must
never equal one of its values. A :class:`ValueFilter` is what such a model stores instead: a
Bloom filter of the values' canonical texts (:func:`value_texts`), hashed with SipHash-2-4 under
a random key kept with the filter. It never answers "no" for a value it was built from; a false
"yes" only costs the caller a redraw.
"""

import logging
import math
import secrets
from typing import Any, Dict, List, Sequence

import numpy as np
import pandas as pd

from vantelo._native.strings import keyed_hashes
from vantelo.util.typecheck import ARG_TYPE_MESSAGE, check_arg

__all__ = ["MAX_EARLIER_FILTERS", "ValueFilter", "any_contains", "earlier_filters", "value_texts"]

_log = logging.getLogger(__name__)

KEY_BYTES = 16
MIN_BITS = 64
MAX_HASHES = 16  # what from_texts uses at most
MAX_STORED_HASHES = 32  # what a stored filter may ask for
# Values whose bit positions are worked out at once: bounds the (values x hashes) temporaries.
_CHUNK = 1 << 16

_FIELDS = ("key", "bits", "num_bits", "num_hashes", "num_values")


def _positions(hashes: np.ndarray, num_bits: int, num_hashes: int) -> np.ndarray:
    """The (len(hashes), num_hashes) bit positions of each hash, by double hashing: h1 is the
    low 32 bits, h2 the high 32 bits with the lowest bit set, bit i is (h1 + i * h2) mod
    num_bits. Every term stays below 2**38, so uint64 arithmetic does not wrap."""
    h1 = hashes & np.uint64(0xFFFFFFFF)
    h2 = (hashes >> np.uint64(32)) | np.uint64(1)
    steps = np.arange(num_hashes, dtype=np.uint64)
    return (h1[:, None] + steps[None, :] * h2[:, None]) % np.uint64(num_bits)


def _distinct(hashes: np.ndarray) -> np.ndarray:
    """The distinct hashes, sorted (a sort and a comparison of neighbours: faster than
    np.unique for plain integers)."""
    ordered = np.sort(hashes)
    keep = np.ones(ordered.size, dtype=bool)
    keep[1:] = ordered[1:] != ordered[:-1]
    return ordered[keep]


class ValueFilter:
    """A keyed Bloom filter over the text forms of values: tells whether a value may have been
    among those it was built from (never a false 'no').

    Build one with :meth:`from_texts`, store :meth:`to_dict` in a model and read it back with
    :meth:`from_dict`. Bit ``p`` of the filter is bit ``p % 8`` (least significant first) of
    byte ``p // 8``.
    """

    def __init__(
        self, key: bytes, bits: bytes, num_bits: int, num_hashes: int, num_values: int
    ) -> None:
        """The filter of the given stored fields (see :meth:`to_dict`); use :meth:`from_texts`
        to build a new one.

        Raises:
            ValueError: a field of the wrong type or out of range.
        """
        for name, value, expected in (
            ("key", key, bytes),
            ("bits", bits, bytes),
            ("num_bits", num_bits, int),
            ("num_hashes", num_hashes, int),
            ("num_values", num_values, int),
        ):
            if type(value) is not expected:
                raise ValueError(
                    "value filter field '%s' must be %s, got %s"
                    % (name, expected.__name__, type(value).__name__)
                )
        if len(key) != KEY_BYTES:
            raise ValueError(
                "value filter field 'key' must be %d bytes, got %d" % (KEY_BYTES, len(key))
            )
        if num_bits < MIN_BITS:
            raise ValueError(
                "value filter field 'num_bits' must be at least %d, got %d" % (MIN_BITS, num_bits)
            )
        if len(bits) * 8 < num_bits:
            raise ValueError(
                "value filter field 'bits' holds %d bits, fewer than num_bits=%d"
                % (len(bits) * 8, num_bits)
            )
        if not 1 <= num_hashes <= MAX_STORED_HASHES:
            raise ValueError(
                "value filter field 'num_hashes' must be between 1 and %d, got %d"
                % (MAX_STORED_HASHES, num_hashes)
            )
        if num_values < 0:
            raise ValueError(
                "value filter field 'num_values' must not be negative, got %d" % num_values
            )
        self._key = key
        self._bits = np.frombuffer(bits, dtype=np.uint8)  # read-only view of the bytes
        self._num_bits = num_bits
        self._num_hashes = num_hashes
        self._num_values = num_values

    @classmethod
    def from_texts(
        cls, texts: Sequence[str], bits_per_value: int = 10, max_bytes: int = 1 << 19
    ) -> "ValueFilter":
        """A filter of ``texts`` under a new random key.

        It takes ``bits_per_value`` bits per distinct text (at least 64, at most
        ``8 * max_bytes``, rounded up to whole bytes) and the number of hashes that minimises
        false positives for that size (at most 16).

        Args:
            texts: a list, tuple or 1-D array of str (see :func:`value_texts`).
            bits_per_value: bits per distinct text, at least 1.
            max_bytes: the most bytes the bits may take, at least 8 (512 KiB by default: a
                million values then take 4 bits each, and about one new value in seven is
                refused, and drawn again, by mistake).

        Raises:
            TypeError: an argument of the wrong type, or an element of ``texts`` that is not
                a str (naming its index).
            ValueError: ``bits_per_value`` below 1 or ``max_bytes`` below 8.
        """
        check_arg("bits_per_value", bits_per_value, int)
        check_arg("max_bytes", max_bytes, int)
        if bits_per_value < 1:
            raise ValueError("bits_per_value must be at least 1, got %d" % bits_per_value)
        if max_bytes * 8 < MIN_BITS:
            raise ValueError("max_bytes must be at least %d, got %d" % (MIN_BITS // 8, max_bytes))
        key = secrets.token_bytes(KEY_BYTES)
        # Distinct texts counted by their keyed hashes: under a secret 64-bit key two distinct
        # texts share a hash with a chance of about n**2 / 2**65.
        hashes = _distinct(keyed_hashes(texts, key))
        n = int(hashes.size)
        num_bits = min(max(bits_per_value * n, MIN_BITS), 8 * max_bytes)
        num_bits = -(-num_bits // 8) * 8
        num_hashes = 1 if n == 0 else min(MAX_HASHES, max(1, round(num_bits / n * math.log(2))))
        seen = np.zeros(num_bits, dtype=bool)
        for start in range(0, n, _CHUNK):
            seen[_positions(hashes[start : start + _CHUNK], num_bits, num_hashes).ravel()] = True
        bits = np.packbits(seen, bitorder="little").tobytes()
        _log.debug("value filter of %d texts: %d bits, %d hashes", n, num_bits, num_hashes)
        return cls(key, bits, num_bits, num_hashes, n)

    def contains(self, texts: Sequence[str]) -> np.ndarray:
        """Whether each text may be one the filter was built from: True for every such text,
        True by chance (at about the design rate) for some others.

        Args:
            texts: a list, tuple or 1-D array of str.

        Returns:
            A bool array, one entry per text in order.

        Raises:
            TypeError: ``texts`` is not a sequence, or an element is not a str (naming its
                index).
        """
        hashes = keyed_hashes(texts, self._key)
        out = np.empty(hashes.size, dtype=bool)
        for start in range(0, hashes.size, _CHUNK):
            positions = _positions(hashes[start : start + _CHUNK], self._num_bits, self._num_hashes)
            set_bits = (self._bits[positions >> np.uint64(3)] >> (positions & np.uint64(7))) & 1
            out[start : start + _CHUNK] = set_bits.all(axis=1)
        return out

    @property
    def num_values(self) -> int:
        """How many distinct texts the filter was built from."""
        return self._num_values

    def to_dict(self) -> Dict[str, Any]:
        """The filter as plain data: {"key": 16 bytes, "bits": bytes, "num_bits": int,
        "num_hashes": int, "num_values": int}."""
        return {
            "key": self._key,
            "bits": self._bits.tobytes(),
            "num_bits": self._num_bits,
            "num_hashes": self._num_hashes,
            "num_values": self._num_values,
        }

    @classmethod
    def from_dict(cls, d: Dict[str, Any]) -> "ValueFilter":
        """The filter that :meth:`to_dict` gave ``d``.

        Raises:
            TypeError: ``d`` is not a dict.
            ValueError: an entry is missing or unknown, of the wrong type (exactly bytes or
                int), or out of range: a key not of 16 bytes, fewer bits than ``num_bits``,
                ``num_bits`` below 64, ``num_hashes`` outside 1..32, ``num_values`` negative.
        """
        check_arg("d", d, dict)
        missing = [name for name in _FIELDS if name not in d]
        if missing:
            raise ValueError("value filter dict is missing %s" % ", ".join(map(repr, missing)))
        unknown = [name for name in d if name not in _FIELDS]
        if unknown:
            raise ValueError(
                "value filter dict has unknown entries %s" % ", ".join(map(repr, unknown))
            )
        return cls(**{name: d[name] for name in _FIELDS})

    def __repr__(self) -> str:
        return "ValueFilter(num_values=%d, num_bits=%d, num_hashes=%d)" % (
            self._num_values,
            self._num_bits,
            self._num_hashes,
        )


def _object_array(items: List[Any]) -> np.ndarray:
    """A 1-D object array of the given items (never a deeper one, whatever they hold)."""
    return np.fromiter(items, dtype=object, count=len(items))


def _float_texts(values: np.ndarray) -> np.ndarray:
    """The texts of a float array without NaN, as an object array: a whole number as its
    decimal text, any other value (infinities too) as str() of its numpy scalar, which writes a
    float32 0.1 as "0.1"."""
    out = np.empty(values.size, dtype=object)
    whole = np.isfinite(values) & (np.floor(values) == values)
    small = whole & (np.abs(values.astype(np.float64, copy=False)) < 2.0**63)
    out[small] = _object_array(list(map(str, values[small].astype(np.int64).tolist())))
    big = whole & ~small
    if big.any():
        out[big] = _object_array([str(int(v)) for v in values[big]])
    rest = values[~whole]
    out[~whole] = _object_array(list(map(str, rest.tolist() if rest.dtype == np.float64 else rest)))
    return out


def _group_texts(kind: type, group: np.ndarray) -> np.ndarray:
    """The texts of present items that all are of type ``kind``."""
    if kind is str:
        return group
    if issubclass(kind, str):  # np.str_ and other str subclasses: their characters
        return _object_array([str.__str__(v) for v in group])
    if kind is bool or kind is np.bool_ or kind is int or issubclass(kind, np.integer):
        return _object_array(list(map(str, group)))
    if issubclass(kind, int):
        return _object_array([str(int(v)) for v in group])
    if issubclass(kind, (float, np.floating)):
        dtype = kind if issubclass(kind, np.floating) else np.float64
        return _float_texts(np.array(group.tolist() if dtype is np.float64 else group, dtype))
    if kind is np.datetime64 or kind is np.timedelta64:
        return _date_texts(np.array(group.tolist()))
    return _object_array(list(map(str, group)))


def _object_texts(items: np.ndarray) -> np.ndarray:
    """The texts of an object array of present items, type by type."""
    types = list(map(type, items))
    kinds = dict.fromkeys(types)
    if len(kinds) == 0 or (len(kinds) == 1 and str in kinds):
        return items
    # Codes by identity of the type: comparing type objects through numpy would ask their
    # metaclasses, which need not answer with a bool.
    for code, kind in enumerate(kinds):
        kinds[kind] = code
    codes = np.fromiter(map(kinds.__getitem__, types), dtype=np.intp, count=items.size)
    out = np.empty(items.size, dtype=object)
    for kind, code in kinds.items():
        mask = codes == code
        out[mask] = _group_texts(kind, items[mask])
    return out


# Units of dates and durations that pandas holds exactly (others are written as numpy writes them).
_PANDAS_UNITS = {"W", "D", "h", "m", "s", "ms", "us", "ns"}


def _date_texts(values: np.ndarray) -> np.ndarray:
    """The texts of the present values of a datetime64 / timedelta64 array: str() of the
    pandas Timestamp / Timedelta, so that a date reads alike from an array, a series or a list,
    whatever its unit; numpy's own text where pandas cannot hold the value exactly."""
    values = values[~np.isnat(values)]
    if np.datetime_data(values.dtype)[0] in _PANDAS_UNITS:
        try:
            return _object_texts(pd.Series(values).to_numpy(dtype=object))
        except (OverflowError, ValueError):  # outside the range of pandas' seconds
            pass
    return _object_array(list(map(str, values)))


def value_texts(values: Any) -> List[str]:
    """The canonical text of each non-missing value, in order.

    Missing values (None, NaN, NaT, pd.NA) are dropped. A str is kept as it is; a bool is
    "True" / "False"; an integer (Python or numpy, or a float that is a whole number: 12.0 is
    "12") is its decimal text; a date or duration is str() of its pandas Timestamp / Timedelta;
    any other value is str(value).

    Args:
        values: a list, tuple, 1-D numpy array, pandas Series, Index or extension array.

    Raises:
        TypeError: ``values`` is of another type.
        ValueError: a numpy array of more than one dimension.
    """
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        dtype = values.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in "biufUSO":
            array = values.to_numpy()
        else:  # extension dtypes (nullable, categorical, zoned dates, ...) and numpy dates
            array = values.to_numpy(dtype=object)
    elif isinstance(values, np.ndarray):
        if values.ndim != 1:
            raise ValueError("values must be one-dimensional, got %d dimensions" % values.ndim)
        array = values
    elif type(values) is list or type(values) is tuple:
        array = _object_array(values)
    else:
        raise TypeError(
            ARG_TYPE_MESSAGE
            % ("values", "list, tuple, numpy array or pandas Series", type(values).__name__)
        )
    kind = array.dtype.kind
    if kind in "iu":
        return list(map(str, array.tolist()))
    if kind == "b":
        return ["True" if v else "False" for v in array.tolist()]
    if kind == "U":
        return array.tolist()
    if kind == "f":
        return _float_texts(array[~np.isnan(array)]).tolist()
    if kind in "Mm":
        return _date_texts(array).tolist()
    items = array if kind == "O" else array.astype(object)
    missing = pd.isna(items)  # None, NaN, NaT, pd.NA, a NaN Decimal, ...
    if missing.any():
        items = items[~missing]
    return _object_texts(items).tolist()


#: The most filters of earlier fits a model keeps and a stored model may hold.
MAX_EARLIER_FILTERS = 63


def any_contains(filters: Sequence["ValueFilter"], texts: Sequence[str]) -> np.ndarray:
    """Whether each text may be one that any of ``filters`` was built from (a bool array)."""
    known = np.zeros(len(texts), dtype=bool)
    for value_filter in filters:
        known |= value_filter.contains(texts)
    return known


def earlier_filters(stored: Any) -> List["ValueFilter"]:
    """The filters of a stored list of filter dictionaries (none when absent): what a model
    keeps of the frames it was fitted on before the last one.

    Raises:
        TypeError: ``stored`` is neither None nor a list of dicts.
        ValueError: more than ``MAX_EARLIER_FILTERS`` filters, or a malformed one.
    """
    if stored is None:
        return []
    check_arg("earlier_filters", stored, list)
    if len(stored) > MAX_EARLIER_FILTERS:
        raise ValueError(
            "At most %d earlier filters are stored, got %d" % (MAX_EARLIER_FILTERS, len(stored))
        )
    return [ValueFilter.from_dict(check_arg("earlier_filters", d, dict)) for d in stored]
