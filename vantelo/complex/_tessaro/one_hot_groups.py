"""Groups of columns with exactly one set in every row (one-hot groups): found on the first
``learn``, learned and generated as one category, stored and read back.

Four region columns of 0/1 with one region set per row, or dummies of a category written as
"yes"/"no": drawn one by one, a generated row would often hold no region or two. A group is
learned as one categorical column instead: the engine learns which of its columns is set,
jointly with the rest of the row (as a group of columns learned whole: the table transformer
joins the group's cells into one category per row and splits generated rows back into the
columns, in the dtypes the table gave them: integers, floats, booleans, texts).

:func:`find_groups` takes as members the table's columns that the engine would learn and that
hold exactly two values (0/1, True/False, or two texts; the one "set" is 1, True, or a text that
reads as true such as "yes" beside one that reads as false; of two other values either may be
the set one, and both are tried). Columns set in the same row are never in
one group (one native count of the rows of every pair set together,
:func:`~vantelo._native.stats.set_pair_counts`), and a group covers every row: in each row
either exactly one member is set and the others are present, or every member is missing (a
missing group). A stray row of a large table (at most 0.1% of the rows, as for links) is
tolerated: it is learned as one of the group's patterns and never generated. A group is no
accident of a small table: columns drawn independently at their shares would give exactly one
set in every row with a chance of e^-20 at most.

A group is stored as its generated column's name, its columns and the texts of each column's set
and unset values (:func:`stored`); the engine's model of the group (a histogram over the joined
rows) lives in the deep table model, and reading a file checks that the two agree
(:func:`read`). Nothing is learned under differential privacy.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, Hashable, List, Optional, Set, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vantelo._native.stats import set_pair_counts
from vantelo.complex._tessaro.link_search import LINK_TOLERANCE
from vantelo.metadata import MetaNotExtractedError
from vantelo.metadata.value.categorical import GroupedString
from vantelo.model.models import GroupedStringHistogram

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

# The most columns looked at, and the steps of the search for the groups of one column.
_MAX_COLUMNS = 300
_MAX_STEPS = 2_000
# Independent columns would give exactly one set in every row with a chance of at most e^-20.
_MAX_LOG_CHANCE = -20.0
# Texts that say a column is set, and texts that say it is not.
_TRUE_TEXTS = frozenset({"1", "y", "yes", "t", "true", "on", "x"})
_FALSE_TEXTS = frozenset({"0", "n", "no", "f", "false", "off", ""})
# What a group's joined rows may not hold (see GroupedString).
_SEPARATOR = GroupedString.separator
_MISSING_TEXT = GroupedString.missing_text
_MAX_TEXT = 10_000
_KEYS = ("name", "columns", "on", "off")


def _distinct(sr: pd.Series) -> Tuple[List[Any], List[str]]:
    """The distinct present values of ``sr``, and their texts as a group joins them (pandas'
    text of each value)."""
    values = list(pd.unique(sr.dropna()))
    return values, pd.Series(values, dtype=sr.dtype).astype(str).tolist()


def _cells_of(sr: pd.Series, text: str) -> np.ndarray:
    """Where ``sr`` holds the value whose text is ``text``."""
    values, texts = _distinct(sr)
    matching = [v for v, t in zip(values, texts, strict=True) if t == text]
    return np.asarray(sr.isin(matching), dtype=bool) & np.asarray(sr.notna(), dtype=bool)


class _Member:
    """A column that may belong to a group: where it is present and set, and the texts (as a
    group joins them) of its set and unset values."""

    def __init__(self, name: str, sr: pd.Series, on_text: str, off_text: str = "") -> None:
        self.name = name
        self.present = np.asarray(sr.notna(), dtype=bool)
        self.on = _cells_of(sr, on_text)
        self.on_text = on_text
        self.off_text = off_text
        self.rows_on = int(self.on.sum())


def _set_text(sr: pd.Series, values: List[Any], texts: List[str]) -> Optional[Tuple[str, bool]]:
    """The text of the value that is "set" in a column of the two ``values`` (of ``texts``):
    1, True, a text that reads as true beside one that reads as false, else the rarer value;
    with whether that is settled (not the rarer value, which the search may swap); None when
    the column is no member of a group."""
    if len(values) != 2 or len(set(texts)) != 2:
        return None
    if any(_SEPARATOR in t or t == _MISSING_TEXT or len(t) > _MAX_TEXT for t in texts):
        return None
    kind = getattr(sr.dtype, "kind", "O")
    if isinstance(sr.dtype, pd.CategoricalDtype):
        if not all(type(c) is str for c in sr.cat.categories):
            return None
    elif kind == "O":
        if infer_dtype(sr, skipna=True) == "boolean":
            return "True", True  # booleans among missing values
        if not all(type(v) is str for v in values):
            return None  # numbers among objects would come back as texts
    elif kind == "b":
        return "True", True
    elif kind in ("i", "u", "f"):
        numbers = [float(t) for t in texts]
        if sorted(numbers) == [0.0, 1.0]:
            return texts[numbers.index(1.0)], True
    elif not isinstance(sr.dtype, pd.StringDtype):
        return None
    folded = [t.strip().lower() for t in texts]
    for i in (0, 1):
        if folded[i] in _TRUE_TEXTS and folded[1 - i] in _FALSE_TEXTS:
            return texts[i], True
    # The rarer value, the later text on a tie.
    first = int((sr == values[0]).sum())
    second = int((sr == values[1]).sum())
    if first != second:
        return (texts[0] if first < second else texts[1]), False
    return max(texts), False


def _excluded(synth: Any) -> Set[Hashable]:
    """Columns the user has settled: annotated, bound by a rule of the table meta, or given
    their own model."""
    df_meta = synth.df_meta
    names: Set[Hashable] = set(df_meta.annotations or [])
    for rule in df_meta.associations:
        names.update(rule.associations)
        names.update(rule.nan_associations)
    names.update(model.name for model in synth.type_overrides or [])
    return names


def _members(synth: Any, df: pd.DataFrame) -> List[_Member]:
    """The columns of ``df`` that may belong to a group (see the module)."""
    columns = synth.df_meta.columns
    if columns is None:
        return []
    learned = set(synth._df_model_deep.keys())
    for group in getattr(synth, "_one_hot_groups", None) or []:
        learned.update(group["columns"])
    excluded = _excluded(synth)
    found = []
    for name in columns:
        if len(found) >= _MAX_COLUMNS:
            break
        if type(name) is not str or name not in learned or name in excluded:
            continue
        if name not in df.columns or isinstance(df[name], pd.DataFrame):
            continue
        sr = df[name]
        if sr.nunique(dropna=True) != 2:
            continue
        values, texts = _distinct(sr)
        chosen = _set_text(sr, values, texts)
        if chosen is None:
            continue
        on_text, settled = chosen
        off_text = next(t for t in texts if t != on_text)
        found.append(_Member(name, sr, on_text, off_text))
        if not settled:
            # Two texts of which neither reads as set: the other may be the set one.
            found.append(_Member(name, sr, off_text, on_text))
    return found


def _stray_rows(members: List[_Member]) -> np.ndarray:
    """The rows in which the columns are no group: not every column missing, and not exactly
    one set with the others present."""
    present = np.sum([m.present for m in members], axis=0)
    on = np.sum([m.on for m in members], axis=0)
    return ~(((present == len(members)) & (on == 1)) | (present == 0))


def _log_chance(members: List[_Member], rows: int) -> float:
    """The log chance that columns drawn independently at their shares give exactly one set in
    every one of ``rows`` rows."""
    shares = np.array([m.rows_on for m in members], dtype=np.float64) / max(rows, 1)
    off = np.prod(1.0 - shares)
    one = float(sum(p * off / (1.0 - p) for p in shares if p < 1.0))
    return rows * math.log(one) if 0.0 < one < 1.0 else 0.0


class _Search:
    """The groups among the candidate columns: sets of columns never set together whose set
    rows add up to the rows where they are present."""

    def __init__(self, members: List[_Member], rows: int) -> None:
        self.members = members
        self.allowed = int(LINK_TOLERANCE * rows)
        self.rows = rows
        bits = np.packbits(np.vstack([m.on for m in members]), axis=1)
        self.together = set_pair_counts(bits)

    def _apart(self, i: int, j: int) -> bool:
        return bool(self.together[i, j] <= self.allowed)

    def _group(self, chosen: List[int]) -> Optional[List[int]]:
        members = [self.members[i] for i in chosen]
        if int(_stray_rows(members).sum()) > self.allowed:
            return None
        complete = int(np.all([m.present for m in members], axis=0).sum())
        if _log_chance(members, complete) > _MAX_LOG_CHANCE:
            return None
        return sorted(chosen)

    def from_seed(self, seed: int, taken: Set[str]) -> Optional[List[int]]:
        """The group of column ``seed`` (none of ``taken``): a search that covers the rows
        where ``seed`` is present one at a time, each by one column set in it and never set
        beside the columns taken (or, up to the stray rows allowed, by none), in at most
        ``_MAX_STEPS`` steps."""
        present = self.members[seed].present
        pool = [
            j
            for j in range(len(self.members))
            if self.members[j].name != self.members[seed].name
            and self.members[j].name not in taken
            and self._apart(seed, j)
            and int((self.members[j].present != present).sum()) <= self.allowed
        ]
        if not pool:
            return None
        pool.sort(key=lambda j: self.members[j].rows_on)
        steps = [0]

        def search(chosen: List[int], covered: np.ndarray, skipped: int) -> Optional[List[int]]:
            steps[0] += 1
            if steps[0] > _MAX_STEPS:
                return None
            open_rows = present & ~covered
            if not open_rows.any():
                return self._group(chosen) if len(chosen) > 1 else None
            row = int(np.argmax(open_rows))
            names = {self.members[c].name for c in chosen}
            for j in pool:
                member = self.members[j]
                if member.name in names or not member.on[row]:
                    continue
                if all(self._apart(j, c) for c in chosen):
                    found = search(chosen + [j], covered | member.on, skipped)
                    if found is not None:
                        return found
            if skipped < self.allowed:
                covered = covered.copy()
                covered[row] = True
                return search(chosen, covered, skipped + 1)
            return None

        return search([seed], self.members[seed].on, 0)


def _table_columns(synth: Any) -> List[Hashable]:
    columns = synth.df_meta.columns
    return [] if columns is None else list(columns)


def _group_name(columns: List[str], taken: Set[Hashable]) -> str:
    name = _SEPARATOR.join(columns)
    while name in taken:
        name += "_"
    return name


def find_groups(synth: Any, df_train: pd.DataFrame) -> List[Dict[str, Any]]:
    """The one-hot groups of the training frame (see the module), in their stored form."""
    if synth._stennick or len(df_train) == 0:
        return []
    members = _members(synth, df_train)
    if len(members) < 2:
        return []
    search = _Search(members, len(df_train))
    # The rarest columns first, in the search as seeds: of two covers of the rows (nine regions,
    # or six and a column set wherever one of the other three is) the finer is taken.
    order = sorted(range(len(members)), key=lambda i: members[i].rows_on)
    taken: Set[str] = set()
    groups = []
    names: Set[Hashable] = set(_table_columns(synth))
    for seed in order:
        if members[seed].name in taken:
            continue
        found = search.from_seed(seed, taken)
        if found is None:
            continue
        chosen = [members[i] for i in found]
        taken.update(m.name for m in chosen)
        columns = [m.name for m in chosen]
        name = _group_name(columns, names)
        names.add(name)
        groups.append(
            {
                "name": name,
                "columns": columns,
                "on": [m.on_text for m in chosen],
                "off": [m.off_text for m in chosen],
            }
        )
    return groups


def learn(synth: Any, df_train: pd.DataFrame) -> None:
    """Find the groups of the training frame and rebuild the synthesizer's models and engine
    around them when they differ from the groups it has (nothing is fitted yet)."""
    found = find_groups(synth, df_train)
    if found == (getattr(synth, "_one_hot_groups", None) or []):
        return
    synth._one_hot_groups = found
    synth._init_engine(synth.df_meta, type_overrides=synth.type_overrides)
    if synth._one_hot_groups:
        logger.info(
            "Groups of columns with exactly one set in every row, generated as one category: %s",
            "; ".join(", ".join(repr(c) for c in g["columns"]) for g in synth._one_hot_groups),
        )


def prepared(synth: Any, df_train: pd.DataFrame) -> pd.DataFrame:
    """The checked training frame as the engine learns it: on the first ``learn`` (the table
    transformer not fitted yet) the groups are found first (:func:`learn`); stray rows are
    written as patterns of their group (:func:`training_form`)."""
    if not synth._df_transformer.is_fitted():
        learn(synth, df_train)
    return training_form(synth, df_train)


# -- the engine's model of a group -----------------------------------------------------------------


def patterns(group: Dict[str, Any]) -> List[str]:
    """The joined rows of a group: one per column set, the others unset."""
    on, off = group["on"], group["off"]
    return [
        _SEPARATOR.join(on[j] if j == i else off[j] for j in range(len(on))) for i in range(len(on))
    ]


def _missing_share(synth: Any, columns: List[str]) -> float:
    shares = []
    for name in columns:
        try:
            share = synth.df_meta[name].nan_freq
        except (MetaNotExtractedError, KeyError, AttributeError):
            share = None
        shares.append(0.0 if share is None else float(share))
    return min(shares) if shares else 0.0


def regroup(synth: Any) -> None:
    """Put the models of the synthesizer's groups in its deep table model in place of their
    columns' models (just split from the table model); groups whose columns the deep models
    do not all hold are dropped."""
    groups = getattr(synth, "_one_hot_groups", None) or []
    deep = synth._df_model_deep
    columns = _table_columns(synth)
    kept = []
    for group in groups:
        name, members = group["name"], group["columns"]
        if name in columns or name in deep or not all(c in deep for c in members):
            continue
        meta = GroupedString(
            name,
            labels=list(members),
            categories=sorted(patterns(group)),
            nan_freq=_missing_share(synth, members),
            num_rows=synth.df_meta.num_rows,
        )
        for member in members:
            del deep[member]
        deep[name] = GroupedStringHistogram(meta)
        kept.append(group)
    synth._one_hot_groups = kept


def placed_columns(synth: Any) -> Set[Hashable]:
    """The columns the engine learns as part of a group rather than as columns of their own."""
    return {c for g in getattr(synth, "_one_hot_groups", None) or [] for c in g["columns"]}


# -- training rows ---------------------------------------------------------------------------------


def _value(sr: pd.Series, text: str) -> Any:
    """The value of ``text`` in the dtype of ``sr`` (a value of ``sr`` with that text, or the
    text read as that dtype's value)."""
    values, texts = _distinct(sr)
    if text in texts:
        return values[texts.index(text)]
    kind = getattr(sr.dtype, "kind", "O")
    if kind == "b" or (
        text in ("True", "False") and infer_dtype(sr, skipna=True) in ("boolean", "empty")
    ):
        return text == "True"
    if kind in ("i", "u", "f") and not isinstance(sr.dtype, pd.CategoricalDtype):
        number = float(text)
        return int(number) if kind in ("i", "u") else number
    return text


def training_form(synth: Any, df: pd.DataFrame) -> pd.DataFrame:
    """``df`` with the stray rows of each group (see the module) written as one of the group's
    patterns, the first column set (or, with none set, the column set most often) set and the
    others unset; ``df`` itself when there are none, a new frame otherwise."""
    groups = getattr(synth, "_one_hot_groups", None) or []
    work = df
    for group in groups:
        columns = group["columns"]
        if not all(c in df.columns for c in columns):
            continue
        members = [_Member(c, df[c], t) for c, t in zip(columns, group["on"], strict=True)]
        stray = _stray_rows(members)
        if not stray.any():
            continue
        if work is df:
            work = df.copy()
        on = np.vstack([m.on for m in members])
        commonest = int(np.argmax([m.rows_on for m in members]))
        chosen = np.where(on.any(axis=0), np.argmax(on, axis=0), commonest)
        for i, (member, off) in enumerate(zip(columns, group["off"], strict=True)):
            rows = stray & (chosen == i)
            others = stray & (chosen != i)
            sr = work[member].copy()
            sr[rows] = _value(df[member], group["on"][i])
            sr[others] = _value(df[member], off)
            work[member] = sr
        logger.debug(
            "%d stray rows of the group %r are learned as one of its patterns",
            int(stray.sum()),
            group["name"],
        )
    return work


# -- imputed rows ----------------------------------------------------------------------------------


def kept_beside_given(synth: Any, result: pd.DataFrame, df_given: pd.DataFrame) -> pd.DataFrame:
    """Reconstructed rows ``result`` (on the positions of ``df_given``) in which the cells of a
    group that ``df_given`` misses are filled so that exactly one column of the group is set:
    unset beside a given set column, else the reconstructed one set (the first filled column
    when the reconstruction set a given one). Given cells stay; ``result`` itself is returned."""
    groups = getattr(synth, "_one_hot_groups", None) or []
    if len(result) != len(df_given) or len(result) == 0:
        return result
    for group in groups:
        columns = group["columns"]
        if not all(c in result.columns for c in columns):
            continue
        given = np.vstack(
            [
                np.asarray(df_given[c].notna(), dtype=bool)
                if c in df_given.columns
                else np.zeros(len(result), dtype=bool)
                for c in columns
            ]
        )
        filled = ~given
        rows = filled.any(axis=0) & given.any(axis=0)
        if not rows.any():
            continue
        given_on = np.vstack(
            [
                given[i] & _cells_of(df_given[c], group["on"][i])
                if c in df_given.columns
                else np.zeros(len(result), dtype=bool)
                for i, c in enumerate(columns)
            ]
        )
        result_on = np.vstack([_cells_of(result[c], group["on"][i]) for i, c in enumerate(columns)])
        filled_on = result_on & filled
        first_filled = np.argmax(filled, axis=0)
        chosen = np.where(filled_on.any(axis=0), np.argmax(filled_on, axis=0), first_filled)
        chosen = np.where(given_on.any(axis=0), -1, chosen)
        for i, name in enumerate(columns):
            cells = rows & filled[i]
            if not cells.any():
                continue
            column = result[name].copy()
            on_value = _value(column, group["on"][i])
            off_value = _value(column, group["off"][i])
            column[cells & (chosen == i)] = on_value
            column[cells & (chosen != i)] = off_value
            result[name] = column
    return result


# -- stored form -----------------------------------------------------------------------------------


def stored(synth: Any) -> List[Dict[str, Any]]:
    """The groups as a model file stores them (plain lists and texts; copies)."""
    return [
        {key: (list(g[key]) if key != "name" else g[key]) for key in _KEYS}
        for g in getattr(synth, "_one_hot_groups", None) or []
    ]


def _texts_of(entry: Dict[str, Any], key: str, size: int, where: str) -> List[str]:
    texts = entry[key]
    if type(texts) is not list or len(texts) != size:
        raise ValueError("The stored one-hot group %s has no text per column in %r" % (where, key))
    for text in texts:
        if type(text) is not str or len(text) > _MAX_TEXT or _SEPARATOR in text:
            raise ValueError("The stored one-hot group %s has an invalid text in %r" % (where, key))
    return list(texts)


def read(synth: Any, entries: Any) -> None:
    """Set the groups of ``synth`` from a model file's entries (None: a file without groups),
    checked against its table meta and deep table model.

    Raises:
        TypeError, ValueError: an entry that is no group of the table's columns, columns in two
            groups, or a group whose model in the deep table model is missing, of another kind
            or over other rows than the group's (or whose columns keep models of their own).
    """
    synth._one_hot_groups = []
    if entries is None:
        return
    if type(entries) is not list:
        raise TypeError("The stored one-hot groups are no list: %.100s" % type(entries).__name__)
    columns = list(_table_columns(synth))
    if len(entries) > len(columns) // 2:
        raise ValueError(
            "The model file stores %d one-hot groups, more than its columns make" % len(entries)
        )
    known, members, names = set(columns), set(), set()
    deep = dict(synth._df_model_deep.items())
    shallow = dict(synth._df_model_shallow.items())
    groups = []
    for position, entry in enumerate(entries):
        where = "#%d" % position
        if type(entry) is not dict or set(entry) != set(_KEYS):
            raise ValueError("The stored one-hot group %s is no dictionary of a group" % where)
        name, group_columns = entry["name"], entry["columns"]
        if type(name) is not str or name in known or name in names:
            raise ValueError("The stored one-hot group %s has an invalid name" % where)
        if (
            type(group_columns) is not list
            or len(group_columns) < 2
            or not all(type(c) is str and c in known for c in group_columns)
            or len(set(group_columns)) != len(group_columns)
        ):
            raise ValueError("The stored one-hot group %s names no columns of the table" % where)
        if members & set(group_columns):
            raise ValueError("The stored one-hot group %s repeats a column of a group" % where)
        on = _texts_of(entry, "on", len(group_columns), where)
        off = _texts_of(entry, "off", len(group_columns), where)
        if any(a == b for a, b in zip(on, off, strict=True)):
            raise ValueError("The stored one-hot group %s sets a column to its unset value" % where)
        group = {"name": name, "columns": list(group_columns), "on": on, "off": off}
        model = deep.get(name)
        if type(model) is not GroupedStringHistogram or model.meta.labels != group["columns"]:
            raise ValueError("The stored one-hot group %s has no model of its rows" % where)
        try:
            categories = list(model.meta.categories)
        except MetaNotExtractedError:
            categories = []
        if not categories or not set(categories) <= set(patterns(group)):
            raise ValueError("The stored one-hot group %s is modelled over other rows" % where)
        if any(c in deep or c in shallow for c in group_columns):
            raise ValueError("The stored one-hot group %s has columns modelled apart" % where)
        members.update(group_columns)
        names.add(name)
        groups.append(group)
    synth._one_hot_groups = groups
