"""Lazy package exports: names served from their defining modules on first access.

A package lists ``name -> module path`` and binds the two hooks this module builds::

    __getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)

so importing the package does not import every module it re-exports.
"""

import sys
from importlib import import_module
from typing import Any, Callable, Dict, List, Sequence, Tuple


def lazy_exports(
    package: str, lazy: Dict[str, str], public: Sequence[str]
) -> Tuple[Callable[[str], Any], Callable[[], List[str]]]:
    """The module-level ``__getattr__`` and ``__dir__`` of ``package`` for the names in ``lazy``."""

    def __getattr__(name: str) -> Any:
        module = lazy.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(import_module(module), name)
        setattr(sys.modules[package], name, value)
        return value

    def __dir__() -> List[str]:
        return sorted(set(vars(sys.modules[package])) | set(public))

    return __getattr__, __dir__


class LazyModule:
    """A stand-in for a module that is imported on first attribute access.

    ``tf = LazyModule("tensorflow")`` at the top of a module lets its functions write
    ``tf.constant(...)`` while importing the module itself stays light: the heavy import runs
    the first time a function needs it.
    """

    def __init__(self, name: str) -> None:
        self._name = name
        self._module: Any = None

    def _load(self) -> Any:
        if self._module is None:
            self._module = import_module(self._name)
        return self._module

    def __getattr__(self, attribute: str) -> Any:
        if attribute.startswith("__") and attribute.endswith("__"):
            raise AttributeError(attribute)
        return getattr(self._load(), attribute)

    def __repr__(self) -> str:
        state = "imported" if self._module is not None else "not imported yet"
        return "<lazy module %r (%s)>" % (self._name, state)
