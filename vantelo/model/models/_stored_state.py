"""What the models that write texts anew share in drawing and in their dictionary form: the
check of a draw's row count, the unfitted model rebuilt from its stored meta and settings, the
learned state read whole or not at all, and the meta's categories cut to what may be stored.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional

from vantelo.metadata.base.meta import Meta
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.util.typecheck import check_arg

__all__ = ["check_draw", "stored_state", "unfitted_from_dict", "with_categories"]


def check_draw(n: Any, learned: Any) -> None:
    """Refuse a draw of ``n`` rows from a model whose learned state is ``learned``.

    Raises:
        TypeError: when ``n`` is not exactly an int.
        ValueError: when ``n`` is negative.
        ModelNotFittedError: when nothing was learned (``learned`` is None).
    """
    check_arg("n", n, int)
    if n < 0:
        raise ValueError("Argument 'n' must not be negative, got %d." % (n,))
    if learned is None:
        raise ModelNotFittedError()


def unfitted_from_dict(cls: Any, d: Any) -> Any:
    """A model of class ``cls`` built from the meta and the settings of its dictionary ``d``.

    Raises:
        TypeError: when ``d`` or its meta is not exactly a dict.
        KeyError: when "meta" (or the meta's "class_name") is missing.
    """
    check_arg("d", d, dict)
    meta_dict = d["meta"]
    check_arg("meta", meta_dict, dict)
    meta = Meta.from_name_and_dict(meta_dict["class_name"], meta_dict)
    kwargs = {name: d[name] for name in cls._init_parameters() if name in d}
    return cls(meta=meta, **kwargs)


def stored_state(
    d: Dict[str, Any], names: Iterable[str], kind: str, column: Any
) -> Optional[Dict[str, Any]]:
    """The entries ``names`` of the learned state stored in ``d``; None when it stores none of
    them (an unfitted model).

    Raises:
        ValueError: when it stores some of them only.
    """
    names = list(names)
    if not any(name in d for name in names):
        return None
    missing = [name for name in names if name not in d]
    if missing:
        raise ValueError(
            "Stored %s model %s lacks learned state: %s." % (kind, column, ", ".join(missing))
        )
    return {name: d[name] for name in names}


def with_categories(d: Dict[str, Any], categories: Optional[List[Any]]) -> Dict[str, Any]:
    """The model dictionary ``d`` with its meta's categories, where it has them, replaced by
    ``categories`` (the texts that may be stored)."""
    meta_dict = d["meta"]
    if "categories" in meta_dict:
        meta_dict["categories"] = categories
    return d
