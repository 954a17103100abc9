"""The masking factory: one mask per configured column, wrapped in one frame transformer."""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Mapping, Tuple

import pandas as pd

import vantelo.privacy.masking as masking
from vantelo.metadata import DataFrameMeta
from vantelo.transformer.base import Transformer
from vantelo.transformer.data_frame import DataFrameTransformer

__all__ = ["MaskingFactory", "TECHNIQUES"]

logger = logging.getLogger(__name__)

# Technique words, in the order they are tried against a configuration key (a key selects the
# first word it begins with), and the mask each builds from a column entry.
TECHNIQUES: Tuple[Tuple[str, str], ...] = (
    ("tembrel", "DateShiftMask"),
    ("ostrivan", "FormatPreservingMask"),
    ("hashing", "HashingMask"),
    ("nan", "NanMask"),
    ("redaction", "RedactionMask"),
    ("rounding", "RoundingMask"),
    ("time_extraction", "TimeExtractionMask"),
    ("typo", "TypoMask"),
)


def _mask_class(key: str) -> Any:
    """The mask class a technique key selects, or None."""
    for word, class_name in TECHNIQUES:
        if key.startswith(word):
            return getattr(masking, class_name)
    return None


class MaskingFactory:
    """Builds the masks of a masking configuration for a frame."""

    def create_masks(
        self, df: pd.DataFrame, config: Mapping[str, List[Dict[str, Any]]]
    ) -> DataFrameTransformer:
        """A new, unfitted frame transformer that masks ``df``'s columns as ``config`` says.

        ``config`` maps technique keys to lists of column entries. A key selects the technique
        whose word it begins with ("tembrel", "ostrivan", "hashing", "nan", "redaction",
        "rounding", "time_extraction", "typo"); each entry holds the column's "name" and the
        settings of its mask, and is handed as it is to the mask's ``from_dict``. Every column
        of ``df`` that no entry names gets an ``IdentityMask``; the masks follow the frame's
        column order, those of one column in configuration order. A configured column that
        ``df`` lacks gets no mask (a warning names it). ``df`` is only read for its columns.

        Raises:
            KeyError: for an entry without "name".
            ValueError: "Given masking technique '<key>' for column '<name>' not supported."
                for a key that selects no technique, or when ``df`` repeats column labels.
            Errors of the masks' ``from_dict`` pass unchanged.
        """
        transformers: List[Transformer] = []
        masked_columns: List[Any] = []
        for key, entries in config.items():
            for entry in entries:
                name = entry["name"]
                mask_class = _mask_class(key)
                if mask_class is None:
                    raise ValueError(
                        "Given masking technique '%s' for column '%s' not supported." % (key, name)
                    )
                transformers.append(mask_class.from_dict(entry))
                masked_columns.append(name)

        columns = df.columns
        if not columns.is_unique:
            repeated = list(dict.fromkeys(columns[columns.duplicated()]))
            raise ValueError(
                "Cannot mask a frame whose column labels repeat: %s"
                % ", ".join(repr(label) for label in repeated)
            )
        for label in columns:
            if label not in masked_columns:
                transformers.append(masking.IdentityMask(name=label))

        kept = []
        for mask in transformers:
            if mask.name in columns:
                kept.append(mask)
            else:
                logger.warning(
                    "Column %r is configured for %s but the frame has no such column; it is "
                    "not masked",
                    mask.name,
                    type(mask).__name__,
                )
        kept.sort(key=lambda mask: columns.get_loc(mask.name))
        meta = DataFrameMeta(name="masked_columns_meta", columns=columns)
        return DataFrameTransformer(meta=meta, transformers=kept)
