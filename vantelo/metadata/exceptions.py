"""Exceptions raised by the metas and the meta extraction."""

__all__ = ["MetaNotExtractedError", "UnknownDateFormatError", "ExtractionError"]


class MetaNotExtractedError(Exception):
    """A property that only extraction sets was read before the meta was extracted.

    Raised without a message or with one text, e.g. "Meta 'age' hasn't been extracted yet.".
    """


class UnknownDateFormatError(ValueError):
    """No date format of the known formats fits every value of a column.

    Raised with the message "Unable to infer date format for column <name>.".
    """


class ExtractionError(ValueError):
    """A meta cannot be extracted from the data it was given (wrong kind of column, missing
    bounds, ...): a value error, as the data is at fault."""
