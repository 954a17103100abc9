"""Column transformer bases: :class:`Transformer` and :class:`SequentialTransformer`.

A column transformer turns one column of a data frame into the columns an engine learns on
(``transform``) and turns generated columns back (``inverse_transform``). The interface below
is what every child transformer builds on and is kept stable.

``Transformer(name)``
    ``name``                 the column label, stored unchanged (subclasses test its type).
    ``fit(df)``              marks the transformer fitted and returns it; a subclass does its
                             own fitting first and returns ``super().fit(df)``. The base reads
                             nothing of ``df``.
    ``is_fitted()``          true once ``fit`` has completed (or a fitted dictionary was read).
    ``transform(df, **kw)``  identity in the base: returns ``df`` unchanged. Subclasses change
                             ``df`` in place and return it, or return a new frame.
    ``inverse_transform(df, **kw)``  identity in the base, as ``transform``.
    ``fit_transform(df, **kw)``  ``fit(df)``, then ``transform(df, **kw)``.
    ``in_columns``           property: the columns ``transform`` reads, ``[name]``.
    ``out_columns``          property: the columns ``transform`` produces, ``[name]``.
    ``from_meta(meta)``      class operation: ``cls(name=meta.name)``.
    ``__repr__``             ``ClassName(name=a)``; the string form is the same.
    ``to_dict()``            plain dictionary: "__class__" (the class name), "name", the
                             constructor settings from :meth:`Transformer._params`, "fitted"
                             and "state" (:meth:`Transformer._state`).
    ``from_dict(d)``         class operation: rebuilds the transformer of the class named by
                             "__class__" (looked up among the class and its loaded subclasses,
                             :meth:`Transformer.get_registry`), fitted state included.

    Dictionary hooks, overridden by subclasses whose settings or learned state need it:

    ``_params()``            constructor keywords besides ``name``, as plain values. The base
                             reads, for every constructor parameter, the attribute (or
                             property) of the same name or with a leading underscore, and
                             refuses to guess (``NotImplementedError``) when there is none.
    ``_build(name, params)`` class operation making the unfitted transformer: ``cls(name=name,
                             **params)``.
    ``_state()``             learned state as plain values; the base stores every attribute
                             that holds a transformer, as that transformer's dictionary.
    ``_load_state(state)``   puts ``_state()``'s result back; the base rebuilds the stored
                             transformers.

``SequentialTransformer(name, transformers)``
    A transformer made of child transformers applied in list order by ``transform`` and in
    reverse order by ``inverse_transform``; each child works on the frame the previous one
    returned. ``fit`` fits each child on the frame as the children before it transformed it,
    working on a copy of the columns the children read, so the caller's frame is not changed.
    ``fit_transform`` fits and transforms the given frame in one pass. Item access, ``len`` and
    iteration give the children. ``in_columns``/``out_columns`` follow the children's.
    Its dictionary stores the children's dictionaries under "transformers"; ``from_dict``
    rebuilds the sequence over them without calling a subclass's constructor (a subclass
    only chooses its children), so a subclass with fields of its own stores them in
    ``_state``.

Frames are never left half-changed: :func:`restore_on_failure` puts back the watched columns
of a frame (values, dtypes, order, no added columns) when a block raises. The sequence runs its
children under it; child transformers compute their new columns before writing any of them.
"""

from __future__ import annotations

import importlib
import inspect
import logging
from contextlib import contextmanager
from typing import (
    Any,
    Dict,
    Hashable,
    Iterable,
    Iterator,
    List,
    Optional,
    Type,
    TypeVar,
    Union,
    overload,
)

import pandas as pd

from vantelo.util.subclasses import get_all_subclasses
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["Transformer", "SequentialTransformer", "TransformerType", "restore_on_failure"]

logger = logging.getLogger(__name__)

TransformerType = TypeVar("TransformerType", bound="Transformer")

# Keys of a transformer dictionary that are not constructor settings.
_RESERVED_KEYS = ("__class__", "name", "fitted", "state")

# Modules whose import registers the package's transformer classes; loaded when a dictionary
# names a class that is not loaded yet.
_TRANSFORMER_MODULES = (
    "vantelo.transformer.child.hasklin",
    "vantelo.transformer.child.morvaint",
    "vantelo.transformer.child.nan",
    "vantelo.transformer.child.spike",
    "vantelo.transformer.child.categorical",
    "vantelo.transformer.child.quantile",
    "vantelo.transformer.child.date",
    "vantelo.transformer.child.time_delta",
    "vantelo.transformer.child.number_text",
    "vantelo.transformer.data_frame",
    "vantelo.privacy.masking",
)


@contextmanager
def restore_on_failure(df: Any, columns: Optional[Iterable[Hashable]] = None) -> Iterator[None]:
    """Run a block that changes ``df`` in place; when it raises, put ``df`` back and re-raise.

    The watched columns (``columns`` that ``df`` holds, or all of its columns when None) get
    their values and dtypes back, columns the block added are dropped and the column order is
    restored. Columns that are not watched must not be changed by the block. Anything that is
    not a data frame, or a frame with repeated column labels, is passed through unwatched.
    """
    if not isinstance(df, pd.DataFrame) or not df.columns.is_unique:
        yield
        return
    original = list(df.columns)
    present = set(original)
    if columns is None:
        watched = original
    else:
        watched = [c for c in dict.fromkeys(columns) if c in present]
    saved = {c: df[c].copy() for c in watched}
    try:
        yield
    except BaseException:
        _restore_frame(df, original, saved)
        raise


def _restore_frame(df: pd.DataFrame, original: List[Hashable], saved: Dict[Hashable, Any]) -> None:
    """Put the saved columns of ``df`` back in place (see :func:`restore_on_failure`)."""
    try:
        present = set(original)
        added = [c for c in df.columns if c not in present]
        if added:
            df.drop(columns=added, inplace=True)
        for column, values in saved.items():
            df[column] = values
        if list(df.columns) != original:
            for column in original:
                if column in df.columns:
                    df[column] = df.pop(column)
    except Exception:  # the original error matters more than a failed restore
        logger.exception("Could not restore the frame after a failed transformation")


class Transformer:
    """Base of the column transformers: one column, a fitted flag, identity operations.

    Args:
        name: the label of the column the transformer works on.
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self._fitted = False

    def __repr__(self) -> str:
        return "%s(name=%s)" % (type(self).__name__, self.name)

    # -- protocol ---------------------------------------------------------------------------

    def fit(self: TransformerType, df: Any) -> TransformerType:
        """Mark the transformer fitted and return it; ``df`` is not read."""
        self._fitted = True
        return self

    def is_fitted(self) -> bool:
        """Whether ``fit`` has completed."""
        return self._fitted

    def transform(self, df: Any, **kwargs: Any) -> Any:
        """Return ``df``; the base changes nothing."""
        return df

    def inverse_transform(self, df: Any, **kwargs: Any) -> Any:
        """Return ``df``; the base changes nothing."""
        return df

    def fit_transform(self, df: Any, **kwargs: Any) -> Any:
        """Fit on ``df``, then transform it with the keywords; returns what ``transform`` does."""
        self.fit(df)
        return self.transform(df, **kwargs)

    @property
    def in_columns(self) -> List[Any]:
        """The columns that ``transform`` reads: the transformer's own column."""
        return [self.name]

    @property
    def out_columns(self) -> List[Any]:
        """The columns that ``transform`` produces: the transformer's own column."""
        return [self.name]

    @classmethod
    def from_meta(cls: Type[TransformerType], meta: Any) -> TransformerType:
        """A new transformer of this class for the column that ``meta`` describes."""
        return cls(name=meta.name)

    # -- dictionary form --------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """The transformer as a plain dictionary (see the module documentation).

        Raises:
            NotImplementedError: when a constructor setting cannot be read back.
        """
        d: Dict[str, Any] = {"__class__": type(self).__name__, "name": self.name}
        params = self._params()
        clash = sorted(set(params) & set(_RESERVED_KEYS))
        if clash:
            raise ValueError("Transformer settings may not be named %s" % ", ".join(clash))
        d.update(params)
        d["fitted"] = self._fitted
        d["state"] = self._state()
        return d

    @classmethod
    def from_dict(cls: Type[TransformerType], d: Dict[str, Any]) -> TransformerType:
        """Rebuild a transformer from a dictionary written by :meth:`to_dict`.

        The class named under "__class__" (this class when absent) must be this class or one
        of its subclasses; it rebuilds the transformer with its own ``from_dict``.

        Raises:
            TypeError: when ``d`` is not exactly a dict, or "__class__" not exactly a str.
            KeyError: when "name" is missing.
            ValueError: "Given transformer <name> not found in <class> subclasses." when no such
                class is loaded.
        """
        check_arg("d", d, dict)
        class_name = d.get("__class__", cls.__name__)
        check_arg("__class__", class_name, str)
        if class_name != cls.__name__:
            target = cls.get_transformer_class(class_name)
            return target.from_dict(d)  # type: ignore[return-value]
        params = {k: v for k, v in d.items() if k not in _RESERVED_KEYS}
        transformer = cls._build(d["name"], params)
        transformer._load_state(d.get("state") or {})
        transformer._fitted = bool(d.get("fitted", False))
        return transformer

    @classmethod
    def get_registry(cls) -> Dict[str, Type[Transformer]]:
        """A new dictionary of this class and its loaded subclasses by class name."""
        classes = sorted(
            get_all_subclasses(cls) | {cls}, key=lambda c: (c.__module__, c.__qualname__)
        )
        return {c.__name__: c for c in classes}

    @classmethod
    def get_transformer_class(cls, class_name: str) -> Type[Transformer]:
        """The class named ``class_name`` among this class and its subclasses.

        The package's transformer modules are loaded once when the class is not loaded yet.

        Raises:
            ValueError: "Given transformer <name> not found in <class> subclasses."
        """
        check_arg("class_name", class_name, str)
        registry = cls.get_registry()
        if class_name not in registry:
            for module in _TRANSFORMER_MODULES:
                try:
                    loaded = importlib.import_module(module)
                    # A package that serves its names lazily loads its modules here.
                    for name in getattr(loaded, "__all__", ()):
                        getattr(loaded, name)
                except ImportError:
                    logger.debug("Transformer module %s could not be loaded", module)
            registry = cls.get_registry()
        if class_name not in registry:
            raise ValueError(
                "Given transformer %s not found in %s subclasses." % (class_name, cls.__name__)
            )
        return registry[class_name]

    def _params(self) -> Dict[str, Any]:
        """Constructor keywords besides ``name`` that rebuild this transformer's settings.

        Raises:
            NotImplementedError: when a parameter has no attribute of its name (or with a
                leading underscore) to read it from.
        """
        params: Dict[str, Any] = {}
        signature = inspect.signature(type(self).__init__)
        for pname, param in list(signature.parameters.items())[1:]:
            if pname == "name" or param.kind in (param.VAR_POSITIONAL, param.VAR_KEYWORD):
                continue
            for attr in (pname, "_" + pname):
                if attr in vars(self) or isinstance(getattr(type(self), attr, None), property):
                    params[pname] = getattr(self, attr)
                    break
            else:
                raise NotImplementedError(
                    "%s cannot be written as a dictionary: setting %r is not kept"
                    % (type(self).__name__, pname)
                )
        return params

    @classmethod
    def _build(cls: Type[TransformerType], name: Any, params: Dict[str, Any]) -> TransformerType:
        """A new, unfitted transformer of this class from its name and settings."""
        return cls(name=name, **params)

    def _state(self) -> Dict[str, Any]:
        """Learned state as plain values: here, every attribute holding a transformer."""
        return {
            attr: value.to_dict()
            for attr, value in vars(self).items()
            if isinstance(value, Transformer)
        }

    def _load_state(self, state: Dict[str, Any]) -> None:
        """Put back what :meth:`_state` gave: here, the stored transformers.

        Raises:
            TypeError: when ``state`` is not exactly a dict.
        """
        check_arg("state", state, dict)
        for attr, value in state.items():
            if isinstance(getattr(self, attr, None), Transformer) and type(value) is dict:
                setattr(self, attr, Transformer.from_dict(value))


class SequentialTransformer(Transformer):
    """A transformer made of child transformers run one after the other.

    Args:
        name: the label of the column (or group of columns) the sequence stands for.
        transformers: the children, in the order ``transform`` applies them.

    Raises:
        TypeError: when ``transformers`` is not exactly a list of transformers.
    """

    def __init__(self, name: str, transformers: Optional[List[Transformer]] = None) -> None:
        super().__init__(name)
        children = [] if transformers is None else transformers
        check_arg("transformers", children, list)
        for child in children:
            if not isinstance(child, Transformer):
                raise arg_type_error("transformers", Transformer, child)
        self.transformers: List[Transformer] = list(children)

    def __repr__(self) -> str:
        return "%s(name=%s, transformers=%r)" % (type(self).__name__, self.name, self.transformers)

    # -- children ---------------------------------------------------------------------------

    @overload
    def __getitem__(self, item: int) -> Transformer: ...

    @overload
    def __getitem__(self, item: slice) -> List[Transformer]: ...

    def __getitem__(self, item: Union[int, slice]) -> Union[Transformer, List[Transformer]]:
        return self.transformers[item]

    def __len__(self) -> int:
        return len(self.transformers)

    def __iter__(self) -> Iterator[Transformer]:
        return iter(self.transformers)

    # -- protocol ---------------------------------------------------------------------------

    def fit(self, df: Any) -> SequentialTransformer:
        """Fit the children in order, each on the frame as the ones before it transformed it.

        The children work on a copy of the columns they read; ``df`` is not changed.
        """
        frame = self._working_copy(df)
        for child in self.transformers:
            frame = child.fit_transform(frame)
        Transformer.fit(self, df)
        return self

    def fit_transform(self, df: Any, **kwargs: Any) -> Any:
        """Fit and transform ``df`` in one pass (children in order); returns the last result.

        When a child fails, ``df`` is put back as it was given.
        """
        with restore_on_failure(df, self._touched_columns()):
            for child in self.transformers:
                df = child.fit_transform(df, **kwargs)
        Transformer.fit(self, df)
        return df

    def transform(self, df: Any, **kwargs: Any) -> Any:
        """The children's ``transform`` in order, each on the previous result; returns the last.

        When a child fails, ``df`` is put back as it was given.
        """
        with restore_on_failure(df, self._touched_columns()):
            for child in self.transformers:
                df = child.transform(df, **kwargs)
        return df

    def inverse_transform(self, df: Any, **kwargs: Any) -> Any:
        """The children's ``inverse_transform`` in reverse order; returns the last result.

        When a child fails, ``df`` is put back as it was given.
        """
        with restore_on_failure(df, self._touched_columns()):
            for child in reversed(self.transformers):
                df = child.inverse_transform(df, **kwargs)
        return df

    @property
    def in_columns(self) -> List[Any]:
        """The columns read from the given frame: those the children read and no earlier child
        produced, in order of first use."""
        produced: set = set()
        columns: List[Any] = []
        for child in self.transformers:
            for column in child.in_columns:
                if column not in produced and column not in columns:
                    columns.append(column)
            produced.update(child.out_columns)
        return columns

    @property
    def out_columns(self) -> List[Any]:
        """The columns the sequence leaves: each child replaces the columns it reads by those it
        produces (kept in place when it produces them again, appended otherwise)."""
        columns = list(self.in_columns)
        for child in self.transformers:
            child_in = set(child.in_columns)
            child_out = child.out_columns
            kept = set(child_out)
            columns = [c for c in columns if c not in child_in or c in kept]
            columns.extend(c for c in child_out if c not in columns)
        return columns

    # -- dictionary form --------------------------------------------------------------------

    def to_dict(self) -> Dict[str, Any]:
        """ "__class__", "name", "transformers" (the children's dictionaries), "fitted" and
        "state" (:meth:`Transformer._state`)."""
        return {
            "__class__": type(self).__name__,
            "name": self.name,
            "transformers": [child.to_dict() for child in self.transformers],
            "fitted": self._fitted,
            "state": self._state(),
        }

    @classmethod
    def from_dict(cls: Type[TransformerType], d: Dict[str, Any]) -> TransformerType:
        """Rebuild the sequence and its children from a dictionary written by :meth:`to_dict`.

        Raises:
            TypeError: when ``d`` or "transformers" has the wrong type.
            KeyError: when "name" is missing.
            ValueError: when a class named in the dictionary is not loaded.
        """
        check_arg("d", d, dict)
        class_name = d.get("__class__", cls.__name__)
        check_arg("__class__", class_name, str)
        if class_name != cls.__name__:
            return cls.get_transformer_class(class_name).from_dict(d)  # type: ignore
        child_dicts = d.get("transformers", [])
        check_arg("transformers", child_dicts, list)
        children = [Transformer.from_dict(child) for child in child_dicts]
        sequence = cls.__new__(cls)
        SequentialTransformer.__init__(sequence, d["name"], transformers=children)
        sequence._load_state(d.get("state") or {})
        sequence._fitted = bool(d.get("fitted", False))
        return sequence

    # -- helpers ----------------------------------------------------------------------------

    def _touched_columns(self) -> List[Any]:
        """Every column a child reads or produces."""
        columns: Dict[Any, None] = {}
        for child in self.transformers:
            columns.update(dict.fromkeys(child.in_columns))
            columns.update(dict.fromkeys(child.out_columns))
        return list(columns)

    def _working_copy(self, df: Any) -> Any:
        """A deep copy of the columns of ``df`` that the children read (all of ``df`` when one
        of them is missing, so that the child reports it)."""
        if not isinstance(df, pd.DataFrame):
            return df.copy() if hasattr(df, "copy") else df
        needed = list(dict.fromkeys(c for child in self.transformers for c in child.in_columns))
        if df.columns.is_unique and all(c in df.columns for c in needed):
            return df[needed].copy()
        return df.copy()
