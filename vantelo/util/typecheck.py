"""Exact argument and result type checks shared by the whole package.

The rules: an argument declared with a built-in type accepts exactly that type (a bool is not
an int, ``np.int64`` is not an int, a ``str`` or ``dict`` subclass is refused), None only where
the argument is optional. Checks run before any work is done.

Use :func:`check_arg` / :func:`check_result` directly, or decorate a function with
:func:`exact_types` to check the parameters annotated with a built-in type (``x: str``,
``x: Optional[str]``, ``x: str | None``).
"""

from __future__ import annotations

import functools
import inspect
import types
import typing
from typing import Any, Callable, Optional, TypeVar

__all__ = [
    "ARG_TYPE_MESSAGE",
    "RESULT_TYPE_MESSAGE",
    "arg_type_error",
    "result_type_error",
    "check_arg",
    "check_result",
    "arity_error",
    "check_arity",
    "exact_types",
    "shown_value",
]

ARG_TYPE_MESSAGE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
RESULT_TYPE_MESSAGE = "Expected %s, got %.200s"

F = TypeVar("F", bound=Callable[..., Any])

# Built-in types whose annotations are enforced by ``exact_types``.
_CHECKED_TYPES = (str, int, float, dict, list, tuple, bool, bytes, set, frozenset)


def arg_type_error(name: str, expected: type, value: Any) -> TypeError:
    """The TypeError for an argument ``name`` that is not exactly ``expected``."""
    return TypeError(ARG_TYPE_MESSAGE % (name, expected.__name__, type(value).__name__))


def result_type_error(expected: type | str, value: Any) -> TypeError:
    """The TypeError for a declared result that is not exactly ``expected``."""
    expected_name = expected if isinstance(expected, str) else expected.__name__
    return TypeError(RESULT_TYPE_MESSAGE % (expected_name, type(value).__name__))


def shown_value(value: Any, width: int = 50) -> str:
    """A short text of a refused value for a message: its repr cut to ``width`` characters, a
    whole number of more than 64 bits by its size (writing one out may take long, or fail)."""
    if type(value) is int and value.bit_length() > 64:
        return "a whole number of %d bits" % value.bit_length()
    try:
        text = repr(value)
    except Exception:  # a crafted value whose repr fails is still named by its type
        text = "a %s" % type(value).__name__
    return text if len(text) <= width else text[: width - 3] + "..."


def check_arg(name: str, value: Any, expected: type, optional: bool = False) -> Any:
    """Return ``value`` if its type is exactly ``expected`` (or it is None and ``optional``).

    Raises:
        TypeError: "Argument '<name>' has incorrect type (expected <type>, got <type>)".
    """
    if type(value) is expected or (optional and value is None):
        return value
    raise arg_type_error(name, expected, value)


def check_result(value: Any, expected: type = dict, optional: bool = False) -> Any:
    """Return ``value`` if its type is exactly ``expected`` (or None when ``optional``).

    Raises:
        TypeError: "Expected <type>, got <type>".
    """
    if type(value) is expected or (optional and value is None):
        return value
    raise result_type_error(expected, value)


def arity_error(func_name: str, kind: str, count: int, given: int) -> TypeError:
    """The TypeError for a call with the wrong number of positional arguments.

    ``kind`` is "exactly", "at most" or "at least", e.g.
    "generate_password() takes at most 2 positional arguments (3 given)".
    """
    plural = "" if count == 1 else "s"
    return TypeError(
        "%s() takes %s %d positional argument%s (%d given)"
        % (func_name, kind, count, plural, given)
    )


def check_arity(func_name: str, given: int, minimum: int, maximum: Optional[int]) -> None:
    """Raise :func:`arity_error` unless ``minimum <= given <= maximum`` (``None``: no maximum)."""
    if maximum is not None and given > maximum:
        kind = "exactly" if minimum == maximum else "at most"
        raise arity_error(func_name, kind, maximum, given)
    if given < minimum:
        kind = "exactly" if minimum == maximum else "at least"
        raise arity_error(func_name, kind, minimum, given)


def checked_arity(func: F) -> F:
    """Report a call of ``func`` with a wrong number of positional arguments as
    "f() takes exactly 9 positional arguments (8 given)" ("at least" / "at most" when some
    parameters have defaults; the counts include ``self``). Unknown or repeated keywords keep
    the interpreter's message. Keyword-only parameters are not counted."""
    signature = inspect.signature(func)
    names = list(signature.parameters)
    # Only the parameters that can be given by position count.
    parameters = [
        p
        for p in signature.parameters.values()
        if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    ]
    required = sum(1 for p in parameters if p.default is inspect.Parameter.empty)

    @functools.wraps(func)
    def checked(*args: Any, **kwargs: Any) -> Any:
        try:
            signature.bind(*args, **kwargs)
        except TypeError:
            given_twice = set(kwargs) & {p.name for p in parameters[: len(args)]}
            if set(kwargs) - set(names) or given_twice:
                # The call fails before the body runs, with the interpreter's own message.
                return func(*args, **kwargs)
            if len(args) > len(parameters):
                given = len(args)
            else:
                given = next(
                    (
                        i
                        for i, p in enumerate(parameters)
                        if p.default is inspect.Parameter.empty
                        and i >= len(args)
                        and p.name not in kwargs
                    ),
                    len(args) + sum(1 for p in parameters if p.name in kwargs),
                )
            check_arity(func.__name__, given, required, len(parameters))
            return func(*args, **kwargs)
        return func(*args, **kwargs)

    # Keras reads the constructor's argument list when it creates a layer.
    checked.__signature__ = signature  # type: ignore[attr-defined]
    return checked  # type: ignore[return-value]


def unpack_exactly(items: Any, count: int) -> tuple:
    """The ``count`` items of the iterable ``items`` as a tuple, reading at most one more.

    Raises:
        ValueError: "too many values to unpack (expected N)" or "need more than N values to
            unpack", the interpreter's own texts.
    """
    values: list = []
    for item in items:
        values.append(item)
        if len(values) > count:
            raise ValueError("too many values to unpack (expected %d)" % count)
    if len(values) < count:
        raise ValueError(
            "need more than %d value%s to unpack" % (len(values), "" if len(values) == 1 else "s")
        )
    return tuple(values)


def _checked_annotation(annotation: Any) -> Optional[tuple[type, bool]]:
    """(type, optional) for an annotation this module enforces, else None."""
    if annotation in _CHECKED_TYPES:
        return annotation, False
    origin = typing.get_origin(annotation)
    if origin is typing.Union or (hasattr(types, "UnionType") and origin is types.UnionType):
        args = typing.get_args(annotation)
        if len(args) == 2 and type(None) in args:
            (inner,) = [a for a in args if a is not type(None)]
            if inner in _CHECKED_TYPES:
                return inner, True
    return None


def exact_types(func: F) -> F:
    """Decorate ``func`` to check its built-in-typed parameters exactly before it runs.

    Parameters annotated ``T`` (a built-in type) must be exactly ``T``; ``Optional[T]`` also
    admits None, and so does ``T`` with the default None. Other parameters are not checked.
    String annotations (``from __future__ import annotations``) are resolved once, lazily.
    """
    signature = inspect.signature(func)
    plan: Optional[list[tuple[int, str, type, bool, bool]]] = None

    def build_plan() -> list[tuple[int, str, type, bool, bool]]:
        hints = typing.get_type_hints(func)
        entries = []
        for index, (name, param) in enumerate(signature.parameters.items()):
            if name not in hints:
                continue
            checked = _checked_annotation(hints[name])
            if checked is None:
                continue
            expected, optional = checked
            optional = optional or param.default is None
            positional = param.kind in (
                inspect.Parameter.POSITIONAL_ONLY,
                inspect.Parameter.POSITIONAL_OR_KEYWORD,
            )
            entries.append((index, name, expected, optional, positional))
        return entries

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        nonlocal plan
        if plan is None:
            plan = build_plan()
        for index, name, expected, optional, positional in plan:
            if positional and index < len(args):
                value = args[index]
            elif name in kwargs:
                value = kwargs[name]
            else:
                continue  # default value, not checked
            if type(value) is not expected and not (optional and value is None):
                raise arg_type_error(name, expected, value)
        return func(*args, **kwargs)

    return wrapper  # type: ignore[return-value]
