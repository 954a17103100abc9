"""A late source: how a lower module reaches an object of a module above it.

A module low in the import order sometimes needs a class that a module above it defines (a
value meta that extracts the metas of its nested values, the table model that builds default
column models). Importing it would close a circle, so the package that holds both modules sets
the source, a function giving the object, when it loads; the lower module asks at each use.
"""

from typing import Any, Callable, Optional

__all__ = ["LateSource"]


class LateSource:
    """A function that gives an object, set by whoever may import it.

    Args:
        missing: the message of the ``RuntimeError`` raised when it is asked before being set.
    """

    def __init__(self, missing: str) -> None:
        self._missing = missing
        self._source: Optional[Callable[[], Any]] = None

    def set(self, source: Callable[[], Any]) -> None:
        """Set the function that gives the object; it is called at every use."""
        self._source = source

    def __call__(self) -> Any:
        """The object, as the source gives it now.

        Raises:
            RuntimeError: no source is set.
        """
        if self._source is None:
            raise RuntimeError(self._missing)
        return self._source()
