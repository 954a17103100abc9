"""Exceptions raised by the column models and the table model."""

__all__ = ["ModelNotFittedError"]


class ModelNotFittedError(Exception):
    """A model was asked for something it only knows once it has been fitted."""
