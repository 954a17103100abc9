from typing import Optional

import numpy as np
import pytest

from vantelo.util.typecheck import (
    arity_error,
    check_arg,
    check_arity,
    check_result,
    checked_arity,
    exact_types,
)


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "value, expected, got",
    [
        (True, int, "bool"),
        (np.int64(3), int, "int64"),
        (1, float, "int"),
        (StrSub("x"), str, "StrSub"),
        (DictSub(), dict, "DictSub"),
        (None, str, "NoneType"),
    ],
)
def test_check_arg_refuses_anything_but_the_exact_type(value, expected, got):
    with pytest.raises(TypeError) as info:
        check_arg("col", value, expected)
    assert str(info.value) == (
        f"Argument 'col' has incorrect type (expected {expected.__name__}, got {got})"
    )


@pytest.mark.parametrize(
    "value, expected, optional",
    [(1, int, False), ("a", str, False), ({}, dict, False), (1.5, float, False), (None, int, True)],
)
def test_check_arg_accepts_exact_type_and_optional_none(value, expected, optional):
    assert check_arg("x", value, expected, optional=optional) is value


def test_argument_name_and_type_names_are_cut_at_200_characters():
    long_name = "n" * 300
    cls = type("T" * 250, (), {})
    with pytest.raises(TypeError) as info:
        check_arg(long_name, cls(), str)
    message = str(info.value)
    assert message == (
        "Argument '" + "n" * 200 + "' has incorrect type (expected str, got " + "T" * 200 + ")"
    )


def test_check_result_messages():
    assert check_result({"a": 1}) == {"a": 1}
    assert check_result(None, optional=True) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got DictSub$"):
        check_result(DictSub())
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        check_result([])


@pytest.mark.parametrize(
    "given, minimum, maximum, message",
    [
        (3, 0, 2, "generate_password() takes at most 2 positional arguments (3 given)"),
        (0, 1, 1, "generate_password() takes exactly 1 positional argument (0 given)"),
        (0, 2, None, "generate_password() takes at least 2 positional arguments (0 given)"),
    ],
)
def test_arity_messages(given, minimum, maximum, message):
    with pytest.raises(TypeError) as info:
        check_arity("generate_password", given, minimum, maximum)
    assert str(info.value) == message


def test_arity_error_is_returned_not_raised():
    assert isinstance(arity_error("f", "exactly", 1, 2), TypeError)
    check_arity("f", 1, 0, 2)  # within bounds: nothing raised


@exact_types
def _decorated(
    name: str, count: int = 0, label: Optional[str] = None, other=None, flag: bool = False
):
    return name, count, label, other, flag


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "Argument 'name' has incorrect type (expected str, got int)"),
        (("a", True), {}, "Argument 'count' has incorrect type (expected int, got bool)"),
        (("a",), {"count": 1.0}, "Argument 'count' has incorrect type (expected int, got float)"),
        (("a",), {"label": 3}, "Argument 'label' has incorrect type (expected str, got int)"),
        (("a",), {"flag": 1}, "Argument 'flag' has incorrect type (expected bool, got int)"),
    ],
)
def test_exact_types_decorator_refuses(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _decorated(*args, **kwargs)
    assert str(info.value) == message


def test_exact_types_decorator_passes_good_calls_and_optional_none():
    assert _decorated("a", 2, None, object) == ("a", 2, None, object, False)
    assert _decorated(name="a", label="b") == ("a", 0, "b", None, False)


def test_exact_types_on_methods_checks_after_self():
    class Thing:
        @exact_types
        def set_name(self, name: str) -> str:
            return name

    assert Thing().set_name("x") == "x"
    with pytest.raises(TypeError, match="expected str, got int"):
        Thing().set_name(5)


@checked_arity
def _with_keyword(a, b, c=0, *, flag=False):
    return a, b, c, flag


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {"flag": True}, "_with_keyword() takes at least 2 positional arguments (1 given)"),
        ((1, 2, 3, 4), {}, "_with_keyword() takes at most 3 positional arguments (4 given)"),
        ((1, 2, 3, True), {"flag": True}, "at most 3 positional arguments (4 given)"),
    ],
)
def test_checked_arity_counts_no_keyword_only_parameter(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        _with_keyword(*args, **kwargs)
    assert message in str(info.value)
    assert _with_keyword(1, 2, flag=True) == (1, 2, 0, True)
