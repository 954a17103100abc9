"""Holds back the native start-up notices that TensorFlow writes to standard error on its first
import, whatever log level is set: the absl start-up warning, INFO and WARNING lines in the
native log format, the CPU-feature and oneDNN notices. Every other line written to standard
error meanwhile (Python warnings, native errors) is written out again once the import ends.
"""

from __future__ import annotations

import contextlib
import importlib.abc
import importlib.util
import os
import re
import sys
import tempfile
from typing import Any, Iterator, Optional, Sequence

__all__ = ["NATIVE_NOTICE", "quiet_first_import"]

NATIVE_NOTICE = re.compile(
    r"^[IW]\d{4} \d\d:\d\d:\d\d|All log messages before absl::InitializeLog|cpu_feature_guard"
    r"|oneDNN custom operations"
)


@contextlib.contextmanager
def _held_back_notices() -> Iterator[None]:
    """Send file descriptor 2 to a temporary file for the block, then write out again what is
    not a native notice."""
    try:
        sys.stderr.flush()
        saved = os.dup(2)
    except (OSError, ValueError, AttributeError):
        yield  # no real standard error to redirect (an embedding host): nothing to hold back
        return
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            yield
        finally:
            with contextlib.suppress(OSError, ValueError):
                sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            held.seek(0)
            text = held.read().decode("utf-8", errors="replace")
            kept = [line for line in text.splitlines(True) if not NATIVE_NOTICE.search(line)]
            if kept:
                sys.stderr.write("".join(kept))
                sys.stderr.flush()


class _QuietFirstImport(importlib.abc.MetaPathFinder):
    """Finds nothing itself: on the first import of ``name`` it takes itself off the finder
    list and wraps the module's execution in :func:`_held_back_notices`."""

    def __init__(self, name: str) -> None:
        self._name = name

    def find_spec(
        self, fullname: str, path: Optional[Sequence[str]], target: Any = None
    ) -> Optional[importlib.machinery.ModuleSpec]:
        if fullname != self._name:
            return None
        with contextlib.suppress(ValueError):
            sys.meta_path.remove(self)
        spec = importlib.util.find_spec(fullname)
        loader = getattr(spec, "loader", None)
        exec_module = getattr(loader, "exec_module", None)
        if spec is None or exec_module is None:
            return spec

        def quiet_exec_module(module: Any) -> None:
            with _held_back_notices():
                exec_module(module)

        loader.exec_module = quiet_exec_module  # type: ignore[union-attr]
        return spec


def quiet_first_import(name: str) -> None:
    """Hold back the native notices of the first import of the top-level module ``name``
    (nothing happens when it is imported already)."""
    if name in sys.modules:
        return
    if any(isinstance(f, _QuietFirstImport) and f._name == name for f in sys.meta_path):
        return
    sys.meta_path.insert(0, _QuietFirstImport(name))
