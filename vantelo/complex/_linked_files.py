"""Model files of the linked-table synthesizers.

A linked-table synthesizer is stored as one variables dictionary: its name, the variables of
every table's tabular synthesizer (as that synthesizer's own model file holds them, under
"tables") and the link state that generation needs (codebooks, whitening scales, the number of
children per training parent); never the key values of the training tables. Reading checks the
version, rebuilds the tabular synthesizers as their own import does and leaves the rest to the
linked class.
"""

from __future__ import annotations

from os import PathLike
from typing import (
    IO,
    AbstractSet,
    Any,
    Callable,
    Dict,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

import numpy as np

from vantelo._version import __version__
from vantelo.complex._tessaro.model_reading import read_model_file
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.util.typecheck import check_arg

T = TypeVar("T")

# The name the tabular synthesizer stores in its variables.
_TABLE_SYNTHESIZER_NAME = "synthesizer"


def tables_to_stored(synthesizers: Mapping[str, TessaroSynthesizer]) -> Dict[str, Dict[str, Any]]:
    """Table name -> the variables of its tabular synthesizer, each with the package version."""
    stored: Dict[str, Dict[str, Any]] = {}
    for name, synthesizer in synthesizers.items():
        variables = synthesizer._get_variables()
        variables["version"] = __version__
        stored[name] = variables
    return stored


def tables_from_stored(stored: Any) -> Dict[str, TessaroSynthesizer]:
    """The tabular synthesizers stored by :func:`tables_to_stored`, in the stored order.

    Raises:
        TypeError: "tables" or an entry is not exactly a dict.
        IncompatibleSynthesizerVersion: an entry was written by a version too old to read.
        ValueError: an entry holds the variables of another synthesizer.
        KeyError: a required entry is missing.
    """
    check_arg("tables", stored, dict)
    synthesizers: Dict[str, TessaroSynthesizer] = {}
    for name, variables in stored.items():
        check_arg("tables", variables, dict)
        TessaroSynthesizer.check_model_dict_compatibility(variables)
        if variables.get("name") != _TABLE_SYNTHESIZER_NAME:
            raise ValueError(
                "The stored table %.100r holds the variables of %.100r, not of a "
                "TessaroSynthesizer" % (name, variables.get("name"))
            )
        synthesizers[name] = TessaroSynthesizer._from_dict(variables)
    return synthesizers


def check_stored_keys(
    variables: Any, known: AbstractSet[str], class_name: str, entry: Optional[str] = None
) -> None:
    """Refuse a stored dictionary (the model dictionary, or its ``entry``) holding keys that
    a ``class_name`` does not write, or lacking one it writes ("version" may be missing).

    Raises:
        TypeError: ``variables`` is not exactly a dict.
        ValueError: an unknown or a missing key.
    """
    check_arg(entry or "variables", variables, dict)
    where = "The model file's %s" % ("variables" if entry is None else repr(entry))
    unknown = sorted(str(key) for key in variables if key not in known)
    if unknown:
        raise ValueError("%s hold keys that a %s does not write: %s" % (where, class_name, unknown))
    missing = sorted(key for key in known if key not in variables and key != "version")
    if missing:
        raise ValueError("%s lack keys that a %s writes: %s" % (where, class_name, missing))


def check_key_columns(synth: TessaroSynthesizer, keys: Sequence[Any], table: str) -> None:
    """Refuse stored key columns that the table's synthesizer does not generate.

    Raises:
        ValueError: a key is no column of the table's meta.
    """
    columns = set(synth.df_meta)
    absent = [key for key in keys if key not in columns]
    if absent:
        raise ValueError(
            "The stored key columns %.200r are no columns of the %s table" % (absent, table)
        )


def stored_array(value: Optional[np.ndarray]) -> Optional[np.ndarray]:
    """A codebook or scale as a plain float array (None stays None)."""
    return None if value is None else np.asarray(value, dtype=np.float64)


def read_array(value: Any, ndim: int, name: str) -> np.ndarray:
    """A stored float array of ``ndim`` dimensions.

    Raises:
        TypeError: ``value`` is no numpy array.
        ValueError: it has another number of dimensions or non-finite values.
    """
    check_arg(name, value, np.ndarray)
    array = np.asarray(value, dtype=np.float64)
    if array.ndim != ndim or not np.isfinite(array).all():
        raise ValueError("The stored %s is not a finite %d-D array" % (name, ndim))
    return array


def stored_counts(counts: Mapping[Any, Any]) -> Dict[int, np.ndarray]:
    """Code -> the number of children of every training parent of that code."""
    return {int(code): np.asarray(values, dtype=np.int64) for code, values in counts.items()}


def read_counts(value: Any) -> Dict[int, np.ndarray]:
    """The counts stored by :func:`stored_counts`.

    Raises:
        TypeError: not a dict of int codes to arrays.
        ValueError: a count is negative.
    """
    check_arg("counts", value, dict)
    counts: Dict[int, np.ndarray] = {}
    for code, values in value.items():
        check_arg("counts", code, int)
        check_arg("counts", values, np.ndarray)
        array = np.asarray(values, dtype=np.int64)
        if array.ndim != 1 or (array < 0).any():
            raise ValueError("The stored child counts are not counts")
        counts[code] = array
    return counts


class LinkedModelFiles:
    """``export_model`` and ``import_model`` of a linked-table synthesizer; the class names
    its stored name in ``_MODEL_NAME`` and rebuilds itself in ``_from_variables``."""

    _MODEL_NAME: str

    def export_model(
        self,
        fp: Union[str, PathLike, IO[bytes]],
        title: Optional[str] = None,
        description: Optional[str] = None,
        author: Optional[str] = None,
    ) -> None:
        """Write the synthesizer (every table's synthesizer and the learned links) as a model
        file to ``fp``, a binary stream or a path; the title is the class name by default.

        Raises:
            TypeError: ``title`` neither a str nor None, or ``description`` or ``author``
                neither a str nor None; nothing is written.
        """
        check_arg("title", title, str, optional=True)
        title = type(self).__name__ if title is None else title
        super().export_model(  # type: ignore[misc]
            fp, title=title, description=description, author=author
        )

    @classmethod
    def import_model(cls, fp: Union[str, PathLike, IO[bytes]]) -> Any:
        """A synthesizer of this class read from a model file (a path or a binary stream),
        ready to generate as it was when exported.

        Raises:
            IncompatibleSynthesizerVersion: the model was written by a version too old to read.
            BinaryDeserializeException: the file cannot be read or holds no working synthesizer
                of this class; the error that made the import fail is its argument and cause.
            TypeError, OSError: ``fp`` is a text stream, or a path that cannot be opened.
        """
        return read_linked(fp, cls._MODEL_NAME, cls.__name__, cls._from_variables)  # type: ignore[attr-defined]


def read_linked(
    fp: Union[str, Any, IO[bytes]], name: str, class_name: str, rebuild: Callable[[Dict], T]
) -> T:
    """The linked synthesizer ``rebuild`` makes of the variables in the model file ``fp``.

    Args:
        fp: a path (a text or an ``os.PathLike``) or a readable binary stream.
        name: the name the linked class stores in its variables.
        class_name: the class's name, for the message when the file holds something else.
        rebuild: variables dictionary -> the synthesizer.

    Raises:
        IncompatibleSynthesizerVersion: the model was written by a version too old to read.
        BinaryDeserializeException: the file cannot be read, holds another synthesizer or a
            missing or broken part; the error that made the import fail is its argument and
            its cause.
        TypeError, OSError: ``fp`` is a text stream, or a path that cannot be opened.
    """
    return read_model_file(
        fp, TessaroSynthesizer.check_model_dict_compatibility, name, class_name, rebuild
    )


# -- reading checks of the link state: what a fit of the linked tables can have written --------


def read_codes(value: Any, most: int) -> int:
    """The stored number of cluster codes: a whole number from 1 to ``most`` (what the class
    asks of the clustering).

    Raises:
        TypeError: not exactly an int.
        ValueError: out of that range.
    """
    check_arg("codes", value, int)
    if not 1 <= value <= most:
        raise ValueError("The stored number of codes is %d, not one from 1 to %d" % (value, most))
    return value


def read_codebook(
    book: Any, scale: Any, codes: int, latent_size: int
) -> Tuple[np.ndarray, np.ndarray]:
    """The stored codebook and its whitening scale: one to ``codes`` centres of 0 or
    ``latent_size`` coordinates (no coordinates when the parents have no engine inputs), and
    one positive scale per coordinate.

    Raises:
        TypeError: either is no numpy array.
        ValueError: another shape, or values that are not finite, or a scale that is not
            positive.
    """
    book = read_array(book, 2, "book")
    scale = read_array(scale, 1, "scale")
    if not 1 <= book.shape[0] <= codes:
        raise ValueError(
            "The stored codebook holds %d centres, not one to %d" % (book.shape[0], codes)
        )
    if book.shape[1] not in (0, latent_size):
        raise ValueError(
            "The stored codebook's centres have %d coordinates, not the parents' %d latent ones"
            % (book.shape[1], latent_size)
        )
    if scale.shape != (book.shape[1],) or (scale <= 0).any():
        raise ValueError(
            "The stored scale is not one positive number per coordinate of the codebook (%d)"
            % book.shape[1]
        )
    return book, scale


def read_child_counts(
    value: Any, foreign_keys: Sequence[Any], centres: int
) -> Dict[Any, Dict[int, np.ndarray]]:
    """The stored children per training parent, by foreign key and code (see
    :func:`read_counts`), of codes of the ``centres`` of the codebook. (How many children a
    parent may have is not bounded here: the stored row counts of the tables are those of the
    frames the metas were extracted from, not always the ones learned; generation cuts a draw
    to the children it makes.)

    Raises:
        TypeError: not a dict of the foreign keys to counts.
        ValueError: a key that is no foreign key, or a code outside the codebook.
    """
    check_arg("counts", value, dict)
    unknown = [key for key in value if key not in foreign_keys]
    if unknown:
        raise ValueError("The stored child counts name %.100r, no foreign key" % (unknown[0],))
    stored: Dict[Any, Dict[int, np.ndarray]] = {}
    for key, per_code in value.items():
        counts = read_counts(per_code)
        if any(not 0 <= code < centres for code in counts):
            raise ValueError(
                "The stored child counts of %.100r name a code outside the codebook's %d"
                % (key, centres)
            )
        stored[key] = counts
    return stored
