"""The stored form of a synthesizer's variables: a model file holds the model, not the table.

A column meta keeps its categories, and the meta of a number or date column (an ``Affine``
meta) has every distinct value of the column among them and, in its unit meta, every distinct
gap; a table's variables hold each column's meta several times (the table meta, the table
model and its parts, the table transformer). :func:`stored_variables` gives the variables
dictionary as it is written to a model file, with every meta dictionary found in it compacted:

- an ``Affine`` meta with more than ``max_categories`` categories keeps that many quantiles
  of its categories (interpolated between the smallest and the largest value, which are kept
  exactly); its unit meta
  (the gaps, an ``Affine`` meta itself, and the gaps of the gaps) keeps its smallest gaps and
  the largest one. What the readers of such a meta use after a model file is read, its
  minimum, maximum, dtype and precision (the smallest positive gap), stays as it was: the
  models of such columns (densities, enumerations) and the transformer keep their own learned
  state;
- the meta of a column whose model generates new values (identifiers, free text) keeps no
  categories (an empty list), nor does its unit meta;
- the meta of a column that a discrete model (a histogram, whatever its number of categories)
  draws among its categories stays as it is, and so does every meta that is not ``Affine``;
  but where a histogram of a text column draws among fewer texts than the column's meta holds
  (the texts the table shows too rarely are left out, see :mod:`vantelo.model.rare_texts`),
  every meta of that column keeps only the histogram's texts.

The dictionary given is not changed: what is compacted is built anew, the rest is shared.
"""

from __future__ import annotations

from typing import (
    AbstractSet,
    Any,
    Callable,
    Dict,
    FrozenSet,
    Iterator,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
)

import numpy as np

from vantelo.metadata.base import Affine, Meta
from vantelo.model.base import DiscreteModel, Model
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["MAX_STORED_CATEGORIES", "stored_variables"]

#: The most categories that an ``Affine`` meta keeps in a model file (see the module).
MAX_STORED_CATEGORIES = 512

_CONTAINERS = (dict, list, tuple)


def _affine_class_names() -> FrozenSet[str]:
    """The names (class and snake case) of the loaded meta classes that are ``Affine``."""
    return frozenset(name for name, cls in Meta.get_registry().items() if issubclass(cls, Affine))


def _meta_class_names() -> FrozenSet[str]:
    return frozenset(Meta.get_registry())


def _discrete_model_names() -> FrozenSet[str]:
    """The names of the loaded model classes that draw among their meta's categories."""
    return frozenset(
        name
        for name, cls in Model.get_registry().items()
        if issubclass(cls, DiscreteModel) and not getattr(cls, "generates_new_values", False)
    )


def _is_meta(d: Dict[Any, Any], meta_names: FrozenSet[str]) -> bool:
    class_name = d.get("class_name")
    return type(class_name) is str and class_name in meta_names and "categories" in d


def _dicts_within(
    variables: Dict[str, Any], skips_categories: Callable[[Dict], bool]
) -> Iterator[Dict[str, Any]]:
    """Each dict that ``variables`` holds (itself first), once however often (or however
    deeply within itself) it is held; the "categories" of a dict for which
    ``skips_categories`` is true are not looked into."""
    stack: List[Any] = [variables]
    seen: Set[int] = set()
    while stack:
        value = stack.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        if type(value) is dict:
            yield value
            skip = skips_categories(value)
            for key, item in value.items():
                if type(item) in _CONTAINERS and not (skip and key == "categories"):
                    stack.append(item)
        elif type(value) in (list, tuple):
            stack.extend(item for item in value if type(item) in _CONTAINERS)


def _exact_columns(variables: Dict[str, Any], meta_names: FrozenSet[str]) -> Set[str]:
    """The names of the columns whose metas a discrete model holds (their categories are the
    model's classes). The categories of metas are not looked into."""
    discrete = _discrete_model_names()
    names: Set[str] = set()
    for value in _dicts_within(variables, lambda d: _is_meta(d, meta_names)):
        class_name = value.get("class_name")
        meta = value.get("meta")
        if type(class_name) is str and class_name in discrete and type(meta) is dict:
            if type(meta.get("name")) is str:
                names.add(meta["name"])
    return names


# The meta classes of text columns, whose histograms may draw among fewer texts than the table
# meta holds.
_TEXT_METAS = frozenset({"String", "FormattedString", "string", "formatted_string"})


def _drawn_texts(variables: Dict[str, Any]) -> Dict[str, Set[Any]]:
    """Column name -> the texts that the histograms of the column's text meta draw among (all
    of them, where several models name one column). The categories of metas are not looked
    into."""
    drawn: Dict[str, Set[Any]] = {}
    discrete = _discrete_model_names()
    for value in _dicts_within(variables, lambda _: True):
        meta = value.get("meta")
        if (
            value.get("class_name") in discrete
            and type(meta) is dict
            and meta.get("class_name") in _TEXT_METAS
            and type(meta.get("name")) is str
            and type(meta.get("categories")) is list
        ):
            try:
                drawn.setdefault(meta["name"], set()).update(meta["categories"])
            except TypeError:
                pass  # unhashable categories: the metas stay as they are
    return drawn


def _sorted_positions(categories: Sequence[Any]) -> Sequence[int]:
    """The positions of ``categories`` in ascending order of their values (stable); their own
    order when the values do not compare."""
    first = categories[0]
    # numpy values of one dtype (as a meta holds them): read in that dtype, without inferring it
    dtype = first.dtype if isinstance(first, np.generic) else None
    try:
        array = np.array(categories, dtype=dtype)
    except (TypeError, ValueError, OverflowError):
        array = None
    if array is not None and array.ndim == 1 and array.dtype.kind in "biufmM":
        return np.argsort(array, kind="stable")  # type: ignore[no-any-return]
    try:
        return sorted(range(len(categories)), key=categories.__getitem__)
    except TypeError:
        return range(len(categories))


def _evenly_spaced(categories: Sequence[Any], count: int) -> List[Any]:
    """``count`` quantiles of the sorted ``categories``, the smallest and the largest value
    among them, in ascending order and in the categories' dtype. Between the two ends the
    quantiles of numbers, dates and time spans are interpolated, so they are points of the
    distribution rather than values of rows; other values are picked evenly spaced."""
    order = _sorted_positions(categories)
    first = categories[0]
    if isinstance(first, np.generic) and first.dtype.kind in "iufmM":
        values = np.array([categories[int(i)] for i in order], dtype=first.dtype)
        kind = values.dtype.kind
        numbers = values.view(np.int64) if kind in "mM" else values
        spots = np.linspace(0.0, len(values) - 1.0, count)
        interpolated = np.interp(spots, np.arange(len(values)), numbers.astype(np.float64))
        if kind in "iumM":
            interpolated = np.round(interpolated)
        quantiles = interpolated.astype(numbers.dtype)
        quantiles[0], quantiles[-1] = numbers[0], numbers[-1]  # the ends exactly
        if kind in "mM":
            quantiles = quantiles.view(values.dtype)
        return list(np.unique(quantiles))
    picks = np.unique(np.linspace(0, len(categories) - 1, count).round().astype(np.int64))
    return [categories[int(order[int(i)])] for i in picks]


def _smallest_and_largest(gaps: Sequence[Any], count: int) -> List[Any]:
    """The ``count`` - 1 smallest ``gaps`` and the largest, in ascending order."""
    order = _sorted_positions(gaps)
    return [gaps[int(i)] for i in order[: count - 1]] + [gaps[int(order[-1])]]


class _Compactor:
    """One pass over a variables dictionary (see :func:`stored_variables`)."""

    def __init__(self, variables: Dict[str, Any], generated: AbstractSet[str], cap: int) -> None:
        self.meta_names = _meta_class_names()
        self.affine_names = _affine_class_names()
        self.generated = generated
        self.exact = _exact_columns(variables, self.meta_names) - set(generated)
        self.drawn_texts = {
            name: texts for name, texts in _drawn_texts(variables).items() if name not in generated
        }
        self.cap = cap
        # The copies of one meta hold the same values: compacted once, stored once.
        self._done: Dict[Tuple[Any, ...], Tuple[Sequence[Any], List[Any]]] = {}
        # What a container (by identity, and whether it belongs to a column generated anew)
        # became: a container that the dictionary holds in many places is compacted once, and
        # its compacted form is shared as the container was, so the pass stays linear in what
        # the dictionary holds rather than in the paths to it.
        self._compacted: Dict[Tuple[int, bool], Any] = {}

    def value(self, value: Any, empty: bool = False) -> Any:
        """``value`` with its metas compacted: the object itself when nothing in it changes.
        ``empty``: ``value`` belongs to the meta of a column generated anew."""
        kind = type(value)
        if kind is not dict and kind is not list and kind is not tuple:
            return value
        key = (id(value), empty)
        if key not in self._compacted:
            # A container that holds itself keeps itself there.
            self._compacted[key] = value
            self._compacted[key] = self._compact(value, empty)
        return self._compacted[key]

    def _compact(self, value: Any, empty: bool) -> Any:
        kind = type(value)
        if kind is dict:
            if _is_meta(value, self.meta_names):
                name = value.get("name")
                empty = empty or (type(name) is str and name in self.generated)
                exact = not empty and type(name) is str and name in self.exact
                return self.meta(value, gaps=False, empty=empty, exact=exact)
            return self._items(value, lambda key, item: self.value(item, empty))
        if kind is list or kind is tuple:
            items = [
                self.value(item, empty) if type(item) in _CONTAINERS else item for item in value
            ]
            if all(new is old for new, old in zip(items, value, strict=True)):
                return value
            return items if kind is list else tuple(items)
        return value

    def meta(self, d: Dict[Any, Any], gaps: bool, empty: bool, exact: bool) -> Dict[Any, Any]:
        """A meta dictionary compacted: ``gaps`` for a unit meta, ``empty`` for the metas of a
        column generated anew, ``exact`` for those of a column drawn among its categories. A
        unit meta follows the column it belongs to."""
        affine = d.get("class_name") in self.affine_names

        def entry(key: Any, item: Any) -> Any:
            if key == "categories":
                texts = self._texts_of(d, gaps)
                if texts is not None and type(item) is list:
                    return self._drawn(item, texts)
                return self._categories(item, d.get("class_name"), affine, gaps, empty, exact)
            if key == "unit_meta" and type(item) is dict and _is_meta(item, self.meta_names):
                return self.meta(item, gaps=True, empty=empty, exact=exact)
            return self.value(item, empty)

        return self._items(d, entry)

    def _texts_of(self, d: Dict[Any, Any], gaps: bool) -> Optional[Set[Any]]:
        """The texts that the histograms of the column of the text meta ``d`` draw among, or
        None when the meta keeps its categories as they are."""
        name = d.get("name")
        if gaps or d.get("class_name") not in _TEXT_METAS or type(name) is not str:
            return None
        return self.drawn_texts.get(name)

    @staticmethod
    def _drawn(item: List[Any], texts: Set[Any]) -> List[Any]:
        """The categories ``item`` that are among ``texts`` (``item`` itself when all are)."""
        try:
            kept = [category for category in item if category in texts]
        except TypeError:
            return item
        return item if len(kept) == len(item) else kept

    def _categories(
        self, item: Any, class_name: Any, affine: bool, gaps: bool, empty: bool, exact: bool
    ) -> Any:
        if item is None:
            return None
        if empty:
            return [] if len(item) else item
        if exact or not affine or len(item) <= self.cap:
            return item
        key = None
        if type(item) is list:
            key = (class_name, gaps, len(item), id(item[0]), id(item[-1]))
            done = self._done.get(key)
            # Equal lists: at once when they hold the same objects, as copies of one meta do.
            if done is not None and done[0] == item:
                return done[1]
        if gaps:
            kept = _smallest_and_largest(item, self.cap)
        else:
            kept = _evenly_spaced(item, self.cap)
        if key is not None:
            self._done[key] = (item, kept)
        return kept

    @staticmethod
    def _items(d: Dict[Any, Any], entry: Any) -> Dict[Any, Any]:
        """``d`` with every item passed through ``entry(key, item)``; ``d`` itself when none
        changes, else a new dictionary in the same key order."""
        changed: Optional[Dict[Any, Any]] = None
        for key, item in d.items():
            if type(item) not in _CONTAINERS:
                continue
            new = entry(key, item)
            if new is not item:
                if changed is None:
                    changed = {}
                changed[key] = new
        if changed is None:
            return d
        return {key: changed[key] if key in changed else item for key, item in d.items()}


def stored_variables(
    variables: Dict[str, Any],
    generated_columns: Optional[AbstractSet[str]] = None,
    max_categories: int = MAX_STORED_CATEGORIES,
) -> Dict[str, Any]:
    """The variables dictionary as a model file stores it: its metas compacted (see the
    module). ``variables`` and everything in it are left as they are.

    Args:
        variables: a synthesizer's variables dictionary.
        generated_columns: the names of the columns whose models generate new values; their
            metas keep no categories.
        max_categories: the most categories an ``Affine`` meta keeps (at least 2: the
            smallest and the largest).

    Raises:
        TypeError: ``variables`` is not exactly a dict, ``generated_columns`` neither None nor
            a set or frozenset, or ``max_categories`` not exactly an int.
        ValueError: ``max_categories`` is below 2.
    """
    check_arg("variables", variables, dict)
    if generated_columns is not None and type(generated_columns) not in (set, frozenset):
        raise arg_type_error("generated_columns", set, generated_columns)
    check_arg("max_categories", max_categories, int)
    if max_categories < 2:
        raise ValueError("max_categories must be at least 2, got %d" % max_categories)
    compactor = _Compactor(variables, frozenset(generated_columns or ()), max_categories)
    return compactor.value(variables)  # type: ignore[no-any-return]
