"""Exceptions raised by the transformers.

Each is raised as the class itself, built with no argument, or built with one message text.
Messages that name a transformer embed its printed form, e.g.
"DropColumnTransformer(name=a) is not invertible.".
"""

__all__ = [
    "TransformerError",
    "TransformerNotFitError",
    "FittingError",
    "NonInvertibleTransformError",
]


class TransformerError(Exception):
    """Base of the transformer errors: a transformer cannot do what it was asked."""


class TransformerNotFitError(TransformerError):
    """A transformer is used before it holds what ``fit`` provides, e.g.
    "DropConstantColumnTransformer(name=a, constant_value=None) has not been fit."."""


class FittingError(TransformerError, ValueError):
    """``fit`` cannot learn from the data it was given (for instance a column that should be
    constant holds no value or several): also a value error, as the data is at fault."""


class NonInvertibleTransformError(TransformerError):
    """The transformer has no inverse, e.g. "DropColumnTransformer(name=a) is not invertible."."""
