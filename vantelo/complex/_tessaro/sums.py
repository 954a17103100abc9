"""Columns equal to the sum or difference of two or three others in every row: found on the
first ``learn``, stored, read back and rebuilt in generated rows.

A total and its parts (total = repair + other), a net and its gross and deductions: drawn by
the engine one by one, the sum would hold in few generated rows. :func:`find_sums` finds such
columns among the table's columns of numbers, and generation rebuilds each total from its
generated parts (:func:`kept`), in the total's dtype and decimals.

A sum is learned on the rows where the total and all its parts are present, when

- there are at least 50 such rows, and the total equals the signed sum of its parts within its
  decimals (half a unit of the last decimal it shows, or of the sixth for a column of more
  decimals) in all of them but the stray rows a large table has (at most 0.1%, as for links);
- every part is other than 0 in some of those rows (a part that is always 0 adds nothing);
- it is no accident of the table's values: with each part's values drawn apart (shuffled), the
  sum would break in at least 20 of those rows.

Finding them: the columns' values in a few probe rows are compared by one native search
(:func:`~vantelo._native.stats.sum_candidates`) that hashes the sums of all pairs of columns
and looks up each column and each pair's difference and sum, so that its cost grows with the
square of the columns, never with their cube; at most 200 columns of numbers (the first in
the table's order) are searched. The probe rows are taken where the columns are present and
not 0, in two sets searched apart (a stray row among them spoils one set only), in up to four
rounds for columns that the first rows leave missing or 0; each candidate is then looked at
on a few hundred rows of the table, all at once, and checked on every row. Of sums that share
columns, the smallest are taken first and a column is rebuilt by one sum only, never from
itself through another.

Where a rebuilt total would be below 0 while the table never has it so (a part below 0, or
one taken away, outweighing the rest), the first part that may be below 0 and takes part in no
other sum is rebuilt from the generated total and the other parts instead; failing that the
row keeps its generated values. A column never below 0 is not rebuilt from three others by
taking one away: two counts adding up to two others (home and away games of two teams) are
not learned, as rebuilding one from three generated ones could take it out of its range.

Rows in which the total or a part is missing hold no rule in the table: a generated row with a
part or the total missing keeps its generated values, and imputed rows keep the sum beside the
cells given where the missing cells allow it (:func:`kept_beside_given`). Nothing is learned
under differential privacy. A stored sum holds its columns, the signs of its parts, its
support and the form of each column (decimals shown, never below 0); none of the table's values.
"""

from __future__ import annotations

import copy
import logging
from typing import Any, Dict, Hashable, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from vantelo._native.stats import sum_candidates
from vantelo.complex._tessaro.link_search import LINK_TOLERANCE
from vantelo.complex._tessaro.model_split import generates_new_values
from vantelo.complex._tessaro.one_hot_groups import placed_columns
from vantelo.model.models import Enumeration
from vantelo.transformer.dtype_record import column_dtype_record

# The synthesizer's log lines keep its module's name, whichever module writes them.
logger = logging.getLogger("vantelo.complex.tessaro")

_MIN_SUPPORT = 50
_MIN_EXPECTED_BREAKS = 20.0
_MAX_COLUMNS = 200
# The search: rows of a set of probe rows, rounds, candidates, and the rows probe rows are
# taken from.
_PROBE_ROWS = 8
_ROUNDS = 4
_MAX_CANDIDATES = 10_000
_PROBE_POOL = 20_000
# The rows of a first look at a candidate, and of the chance check.
_FIRST_ROWS = 512
_FIRST_BATCH = 2048
_CHANCE_ROWS = 20_000
_MAX_DECIMALS = 6
_NUMBER_TYPES = (int, float)

_KEYS = ("total", "parts", "signs", "support", "forms")
_FORM_KEYS = ("decimals", "nonnegative")


# -- the columns searched --------------------------------------------------------------------------


def _candidates(synth: Any, df: pd.DataFrame) -> List[Hashable]:
    """The table's columns of plain or nullable numbers that are not generated anew, counted
    on (enumerations) nor constant, at most ``_MAX_COLUMNS``."""
    columns = synth.df_meta.columns
    if columns is None or df.columns.duplicated().any():
        return []
    models = dict(synth._df_model.items())
    found = []
    for name in columns:
        if name not in df.columns:
            continue
        model = models.get(name)
        if model is not None and (generates_new_values(model) or isinstance(model, Enumeration)):
            continue
        dtype = df[name].dtype
        if isinstance(dtype, pd.CategoricalDtype) or getattr(dtype, "kind", "O") not in "iuf":
            continue
        values = df[name].to_numpy(dtype=np.float64, na_value=np.nan)
        finite = values[np.isfinite(values)]
        if len(finite) < _MIN_SUPPORT or finite.min() == finite.max():
            continue
        found.append(name)
        if len(found) >= _MAX_COLUMNS:
            break
    return found


def _form(sr: pd.Series, values: np.ndarray) -> Dict[str, Any]:
    """The decimals a column shows (0 for integers, None for more than six) and whether its
    values are never below 0."""
    if getattr(sr.dtype, "kind", "f") in "iu":
        decimals: Optional[int] = 0
    else:
        decimals = column_dtype_record(sr).get("decimals")
    finite = values[np.isfinite(values)]
    return {
        "decimals": None if decimals is None else int(decimals),
        "nonnegative": bool(len(finite) and finite.min() >= 0),
    }


def _tolerance(decimals: Optional[int]) -> float:
    return 0.5 * 10.0 ** -(_MAX_DECIMALS if decimals is None else min(decimals, _MAX_DECIMALS))


# -- the search ------------------------------------------------------------------------------------


def _probe_rows(
    present: np.ndarray, nonzero: np.ndarray, wanted: np.ndarray, taken: List[int]
) -> Tuple[List[int], np.ndarray]:
    """Rows of ``present`` (a rows x columns matrix; none of ``taken``) in which many columns
    are present in every row taken and many of the ``wanted`` columns other than 0; returns
    the rows and the columns present in all of them and other than 0 in one."""
    common = np.ones(present.shape[1], dtype=bool)
    told = np.zeros(present.shape[1], dtype=bool)
    rows: List[int] = []
    for _ in range(_PROBE_ROWS):
        keeps = (present & common).sum(axis=1)
        tells = (nonzero & present & (common & wanted & ~told)).sum(axis=1)
        score = keeps + tells
        score[rows + taken] = -1
        best = int(np.argmax(score))
        if score[best] <= 0:
            break
        rows.append(best)
        common &= present[best]
        told |= nonzero[best] & common
    return rows, common & told


def _canonical(terms: List[Tuple[int, int]]) -> Tuple[Tuple[int, int], ...]:
    """(column, sign) terms in column order, the first positive."""
    terms = sorted(terms)
    if terms[0][1] < 0:
        terms = [(c, -s) for c, s in terms]
    return tuple(terms)


def _candidate_relations(
    values: np.ndarray, decimals: np.ndarray
) -> List[Tuple[Tuple[int, int], ...]]:
    """The relations that hold in the probe rows of the search's rounds (see the module)."""
    rows = len(values)
    pool = np.arange(rows)
    if rows > _PROBE_POOL:
        pool = np.linspace(0, rows - 1, _PROBE_POOL).astype(np.int64)
    sample = values[pool]
    present = np.isfinite(sample)
    nonzero = present & (np.abs(np.where(present, sample, 0.0)) > 0)
    wanted = np.ones(values.shape[1], dtype=bool)
    found: Dict[Tuple[Tuple[int, int], ...], None] = {}
    for _ in range(_ROUNDS):
        if not wanted.any():
            break
        # Two sets of probe rows, searched apart: a stray row spoils one of them only.
        told = np.zeros(values.shape[1], dtype=bool)
        taken: List[int] = []
        for _ in range(2):
            picked, usable = _probe_rows(present, nonzero, wanted, taken)
            taken += picked
            if len(picked) < 2 or not usable.any():
                continue
            told |= usable
            columns = np.flatnonzero(usable)
            probe = sample[np.asarray(picked)][:, columns].T.copy()
            # A column of zeros in these rows would add to any sum: it takes part in none.
            probe[~(probe != 0).any(axis=1)] = np.nan
            relations = sum_candidates(
                np.ascontiguousarray(probe, dtype=np.float64), decimals[columns], _MAX_CANDIDATES
            )
            for relation in relations:
                terms = [(int(columns[abs(t) - 1]), 1 if t > 0 else -1) for t in relation if t != 0]
                found[_canonical(terms)] = None
        if not told.any():
            break
        wanted &= ~told
    return list(found)


def _target(terms: Tuple[Tuple[int, int], ...]) -> int:
    """The column a relation rebuilds: the one whose sign the others do not share (the total
    of x_t = x_a + x_b), else the last in the table's order."""
    positive = [c for c, s in terms if s > 0]
    negative = [c for c, s in terms if s < 0]
    for side in (positive, negative):
        if len(side) == 1 and len(terms) - 1 > 1:
            return side[0]
    return max(c for c, _ in terms)


def _residuals(
    terms: Tuple[Tuple[int, int], ...], target: int, block: np.ndarray, forms: List[Dict[str, Any]]
) -> Tuple[np.ndarray, np.ndarray]:
    """Per row of ``block`` (the relation's columns, all present), how far the relation is
    from holding, and how far it may be within the decimals of ``target``."""
    signs = np.array([s for _, s in terms], dtype=np.float64)
    tolerance = _tolerance(forms[target]["decimals"]) + 1e-9 * np.abs(block).sum(axis=1)
    return np.abs(block @ signs), tolerance


def _may_hold(
    candidates: List[Tuple[Tuple[int, int], ...]],
    targets: List[int],
    rows: np.ndarray,
    forms: List[Dict[str, Any]],
) -> np.ndarray:
    """Whether each relation holds in the few ``rows`` (a spread of the table's) but for a
    stray row: a first look at all candidates at once, before the check on every row."""
    result = np.zeros(len(candidates), dtype=bool)
    padded = np.hstack([rows, np.zeros((len(rows), 1))])
    pad = rows.shape[1]
    for start in range(0, len(candidates), _FIRST_BATCH):
        batch = candidates[start : start + _FIRST_BATCH]
        index = np.full((len(batch), 4), pad, dtype=np.int64)
        signs = np.zeros((len(batch), 4))
        for i, terms in enumerate(batch):
            for k, (column, sign) in enumerate(terms):
                index[i, k], signs[i, k] = column, sign
        tolerance = np.array(
            [_tolerance(forms[t]["decimals"]) for t in targets[start : start + _FIRST_BATCH]]
        )
        block = padded[:, index]  # rows x relations x terms
        present = np.isfinite(block).all(axis=2)
        with np.errstate(invalid="ignore"):
            residual = np.abs((block * signs).sum(axis=2))
            allowed = tolerance + 1e-9 * np.abs(block).sum(axis=2)
        breaks = (present & ~(residual <= allowed)).sum(axis=0)
        strays = 1 + (LINK_TOLERANCE * present.sum(axis=0)).astype(np.int64)
        result[start : start + len(batch)] = breaks <= strays
    return result


def _checked(
    terms: Tuple[Tuple[int, int], ...],
    target: int,
    values: np.ndarray,
    forms: List[Dict[str, Any]],
    rng: np.random.Generator,
) -> Optional[int]:
    """The support of the relation ``terms`` rebuilding ``target``, when it holds as a learned
    sum must (see the module); None otherwise."""
    columns = [c for c, _ in terms]
    block = values[:, columns]
    both = np.isfinite(block).all(axis=1)
    support = int(both.sum())
    if support < _MIN_SUPPORT:
        return None
    block = block[both]
    at = columns.index(target)
    residual, tolerance = _residuals(terms, target, block, forms)
    holds = residual <= tolerance
    if support - int(holds.sum()) > int(LINK_TOLERANCE * support):
        return None
    for k in range(len(columns)):
        if k != at and not np.any(np.abs(block[holds, k]) > tolerance[holds]):
            return None  # a part that is always 0
    if len(block) > _CHANCE_ROWS:
        block = block[rng.choice(len(block), _CHANCE_ROWS, replace=False)]
    shuffled = block.copy()
    for k in range(len(columns)):
        if k != at:
            shuffled[:, k] = rng.permutation(shuffled[:, k])
    residual, tolerance = _residuals(terms, target, shuffled, forms)
    chance_holds = residual <= tolerance
    expected_breaks = support * (1.0 - float(chance_holds.mean()))
    if expected_breaks < _MIN_EXPECTED_BREAKS:
        return None
    return support


def _depends(rules: Dict[int, List[int]], column: int) -> Set[int]:
    """The columns whose values the rebuilding of ``column`` reads, through other rules."""
    seen: Set[int] = set()
    stack = list(rules.get(column, []))
    while stack:
        part = stack.pop()
        if part in seen:
            continue
        seen.add(part)
        stack.extend(rules.get(part, []))
    return seen


def _ordered(rules: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The rules in an order in which each total is rebuilt after the totals among its parts."""
    totals = {rule["total"]: rule for rule in rules}
    done: Set[Hashable] = set()
    ordered: List[Dict[str, Any]] = []

    def visit(rule: Dict[str, Any]) -> None:
        if rule["total"] in done:
            return
        done.add(rule["total"])
        for part in rule["parts"]:
            if part in totals:
                visit(totals[part])
        ordered.append(rule)

    for rule in rules:
        visit(rule)
    return ordered


def find_sums(synth: Any, df_train: pd.DataFrame) -> List[Dict[str, Any]]:
    """The sums that the training frame keeps (see the module), in their stored form and in
    the order in which they are rebuilt."""
    if synth._stennick:
        return []
    names = _candidates(synth, df_train)
    if len(names) < 3:
        return []
    values = np.column_stack(
        [df_train[name].to_numpy(dtype=np.float64, na_value=np.nan) for name in names]
    )
    values[~np.isfinite(values)] = np.nan
    forms = [_form(df_train[name], values[:, i]) for i, name in enumerate(names)]
    decimals = np.array(
        [-1 if f["decimals"] is None else f["decimals"] for f in forms], dtype=np.int64
    )
    grouped = placed_columns(synth)
    rng = np.random.default_rng(0)
    accepted = []
    first_rows = values[np.linspace(0, len(values) - 1, min(len(values), _FIRST_ROWS)).astype(int)]
    candidates = _candidate_relations(values, decimals)
    targets = [_target(terms) for terms in candidates]
    looked = _may_hold(candidates, targets, first_rows, forms)
    for terms, target, may_hold in zip(candidates, targets, looked, strict=True):
        if not may_hold:
            continue
        support = _checked(terms, target, values, forms, rng)
        if support is not None:
            accepted.append((terms, support))
    accepted.sort(key=lambda item: (len(item[0]), -item[1], item[0]))
    rebuilt: Dict[int, List[int]] = {}
    rules = []
    for terms, support in accepted:
        columns = [c for c, _ in terms]
        first = _target(terms)
        for target in [first] + sorted((c for c in columns if c != first), reverse=True):
            parts = [c for c in columns if c != target]
            if target in rebuilt or names[target] in grouped:
                continue
            if any(target in _depends(rebuilt, p) or p == target for p in parts):
                continue
            sign_of = dict(terms)
            signs = [int(-sign_of[p] * sign_of[target]) for p in parts]
            if forms[target]["nonnegative"] and min(signs) < 0 and len(parts) == 3:
                continue  # two columns adding up to two others: see the module
            if target != first and _checked(terms, target, values, forms, rng) is None:
                continue
            rebuilt[target] = parts
            rules.append(
                {
                    "total": names[target],
                    "parts": [names[p] for p in parts],
                    # x_t = sum of -s_p * s_t * x_p, the relation being sum of s_i * x_i = 0.
                    "signs": signs,
                    "support": int(support),
                    "forms": [dict(forms[c]) for c in [target] + parts],
                }
            )
            break
    rules = _ordered(rules)
    if rules:
        logger.info("Sums kept in generated rows: %s", "; ".join(describe(r) for r in rules))
    return rules


# -- keeping the sums ------------------------------------------------------------------------------


def describe(rule: Dict[str, Any]) -> str:
    """The rule for a log line: 'total' = 'repair' + 'other'."""
    text = "%r =" % (rule["total"],)
    for i, (part, sign) in enumerate(zip(rule["parts"], rule["signs"], strict=True)):
        if i == 0:
            text += " %s%r" % ("" if sign > 0 else "-", part)
        else:
            text += " %s %r" % ("+" if sign > 0 else "-", part)
    return text


def _numbers(sr: pd.Series) -> np.ndarray:
    if getattr(sr.dtype, "kind", "O") not in "iuf" or isinstance(sr.dtype, pd.CategoricalDtype):
        return np.full(len(sr), np.nan)
    values = sr.to_numpy(dtype=np.float64, na_value=np.nan).copy()
    values[~np.isfinite(values)] = np.nan
    return values


def _rounded(values: np.ndarray, form: Dict[str, Any]) -> np.ndarray:
    decimals = form["decimals"]
    return values if decimals is None else np.round(values, decimals)


def _fits(values: np.ndarray, form: Dict[str, Any]) -> np.ndarray:
    """Where rebuilt ``values`` are present and keep the column's form (never below 0 where the
    table's never are)."""
    fits = np.isfinite(values)
    if form["nonnegative"]:
        fits &= ~(values < 0)
    return fits


def _written(sr: pd.Series, rows: np.ndarray, values: np.ndarray) -> pd.Series:
    """``sr`` with ``values`` written in the cells ``rows`` (a mask), in its dtype."""
    dtype = sr.dtype
    target = getattr(dtype, "numpy_dtype", dtype)
    new = values[rows]
    if target.kind in "iu":
        new = np.round(new)
        info = np.iinfo(target)
        if len(new) and (new.min() < info.min or new.max() > info.max):
            return sr
    out = sr.copy()
    out.iloc[np.flatnonzero(rows)] = new.astype(target)
    return out


def _usable(synth: Any, df: pd.DataFrame) -> List[Dict[str, Any]]:
    if df.columns.duplicated().any():
        return []
    return [
        rule
        for rule in getattr(synth, "_learned_sums", None) or []
        if all(name in df.columns for name in [rule["total"]] + rule["parts"])
    ]


def _signed_sum(rule: Dict[str, Any], frame: Dict[Hashable, np.ndarray]) -> np.ndarray:
    total = np.zeros(len(frame[rule["total"]]))
    for part, sign in zip(rule["parts"], rule["signs"], strict=True):
        total = total + sign * frame[part]
    return total


def _remainder(rule: Dict[str, Any], frame: Dict[Hashable, np.ndarray], index: int) -> np.ndarray:
    """The values of part ``index`` that make the sum hold beside the total and the other
    parts of ``frame``, in the part's decimals."""
    rest = frame[rule["total"]].copy()
    for k, (other, sign) in enumerate(zip(rule["parts"], rule["signs"], strict=True)):
        if k != index:
            rest = rest - sign * frame[other]
    return _rounded(rule["signs"][index] * rest, rule["forms"][1 + index])


def kept(synth: Any, df: pd.DataFrame) -> pd.DataFrame:
    """``df`` (generated rows) with each learned total rebuilt from its parts where the total
    and every part are present; where the rebuilt total would leave its form (below 0, as the
    table never has it), the first part that may be below 0 and takes part in no other sum is
    what the generated total leaves of the others instead, else the row keeps its values.
    Changed columns are replaced by new series in their dtype; ``df`` itself is returned."""
    rules = _usable(synth, df)
    if not rules or len(df) == 0:
        return df
    for rule in rules:
        names = [rule["total"]] + rule["parts"]
        frame = {name: _numbers(df[name]) for name in names}
        rebuilt = _rounded(_signed_sum(rule, frame), rule["forms"][0])
        present = np.isfinite(rebuilt) & np.isfinite(frame[rule["total"]])
        fits = _fits(rebuilt, rule["forms"][0])
        if (present & fits).any():
            df[rule["total"]] = _written(df[rule["total"]], present & fits, rebuilt)
        left = present & ~fits
        if not left.any():
            continue
        shared = {
            n for other in rules if other is not rule for n in [other["total"]] + other["parts"]
        }
        for index, part in enumerate(rule["parts"]):
            if rule["forms"][1 + index]["nonnegative"] or part in shared:
                continue
            value = _remainder(rule, frame, index)
            rows = left & np.isfinite(value)
            if rows.any():
                df[part] = _written(df[part], rows, value)
            break
    return df


def kept_beside_given(synth: Any, result: pd.DataFrame, df_given: pd.DataFrame) -> pd.DataFrame:
    """Reconstructed rows ``result`` (on the positions of ``df_given``) whose cells that
    ``df_given`` misses keep the learned sums beside the cells it gives: a total not given is
    rebuilt from its parts; beside a given total, the last part not given is what the total
    leaves of the others (when that keeps the part's form: never below 0 where the table's
    never is). Only cells not given change; ``result`` itself is returned."""
    rules = _usable(synth, result)
    if not rules or len(result) != len(df_given) or len(result) == 0:
        return result
    left = 0
    for rule in rules:
        names = [rule["total"]] + rule["parts"]
        frame, given = {}, {}
        for name in names:
            values = _numbers(result[name])
            if name in df_given.columns:
                cells = _numbers(pd.Series(df_given[name].to_numpy(), index=result.index))
                present = np.isfinite(cells)
                values = np.where(present, cells, values)
            else:
                present = np.zeros(len(result), dtype=bool)
            frame[name], given[name] = values, present
        total = rule["total"]
        rebuilt = _rounded(_signed_sum(rule, frame), rule["forms"][0])
        rows = ~given[total] & _fits(rebuilt, rule["forms"][0]) & np.isfinite(frame[total])
        if rows.any():
            result[total] = _written(result[total], rows, rebuilt)
        todo = given[total] & ~np.all([given[p] for p in rule["parts"]], axis=0)
        for index in range(len(rule["parts"]) - 1, -1, -1):
            part = rule["parts"][index]
            rows = todo & ~given[part]
            if not rows.any():
                continue
            todo = todo & ~rows
            value = _remainder(rule, frame, index)
            fits = _fits(value, rule["forms"][1 + index])
            left += int((rows & ~fits & np.isfinite(value)).sum())
            rows = rows & fits
            if rows.any():
                result[part] = _written(result[part], rows, value)
                frame[part] = np.where(rows, value, frame[part])
    if left:
        logger.info(
            "%d imputed rows break a sum and keep the given cells: no value of the part fits",
            left,
        )
    return result


# -- stored form -----------------------------------------------------------------------------------


def stored(synth: Any) -> List[Dict[str, Any]]:
    """The learned sums as a model file stores them (plain containers; copies)."""
    return copy.deepcopy(list(getattr(synth, "_learned_sums", None) or []))


def _checked_form(form: Any, where: str) -> Dict[str, Any]:
    if type(form) is not dict or set(form) != set(_FORM_KEYS):
        raise ValueError("The stored sum %s has no valid form of its columns" % where)
    decimals, nonnegative = form["decimals"], form["nonnegative"]
    if decimals is not None and (type(decimals) is not int or not 0 <= decimals <= _MAX_DECIMALS):
        raise ValueError("The stored sum %s has invalid decimals" % where)
    if type(nonnegative) is not bool:
        raise ValueError("The stored sum %s has an invalid sign of its values" % where)
    return {"decimals": decimals, "nonnegative": nonnegative}


def read(entries: Any, columns: List[Hashable]) -> List[Dict[str, Any]]:
    """The stored sums (None: a file written before sums were learned), checked: each rebuilds
    a column of the table from two or three others, with a sign (1 or -1) and a form per
    column; no column is rebuilt twice, and a part that another sum rebuilds is rebuilt
    first (so no column is rebuilt from itself).

    Raises:
        TypeError: ``entries`` is neither None nor a list.
        ValueError: an entry is no such sum, or there are more sums than columns.
    """
    if entries is None:
        return []
    if type(entries) is not list:
        raise TypeError("The stored sums are no list: %.100s" % type(entries).__name__)
    if len(entries) > len(columns):
        raise ValueError(
            "The model file stores %d sums, more than the table's columns" % len(entries)
        )
    known = set(columns)
    totals: Set[Hashable] = set()
    rules = []
    for position, entry in enumerate(entries):
        where = "#%d" % position
        if type(entry) is not dict or set(entry) != set(_KEYS):
            raise ValueError("The stored sum %s is no dictionary of a sum" % where)
        total, parts, signs = entry["total"], entry["parts"], entry["signs"]
        if type(parts) is not list or not 2 <= len(parts) <= 3:
            raise ValueError("The stored sum %s has no two or three parts" % where)
        names = [total] + parts
        if not all(type(n) in (str, int) for n in names) or len(set(names)) != len(names):
            raise ValueError("The stored sum %s has invalid column names" % where)
        if not all(n in known for n in names):
            raise ValueError("The stored sum %s names a column the table lacks" % where)
        if total in totals:
            raise ValueError("The stored sum %s rebuilds a column twice" % where)
        if (
            type(signs) is not list
            or len(signs) != len(parts)
            or any(type(s) is not int or s not in (1, -1) for s in signs)
        ):
            raise ValueError("The stored sum %s has invalid signs" % where)
        if type(entry["support"]) is not int or entry["support"] < _MIN_SUPPORT:
            raise ValueError("The stored sum %s has an invalid support" % where)
        forms = entry["forms"]
        if type(forms) is not list or len(forms) != len(names):
            raise ValueError("The stored sum %s has no form per column" % where)
        totals.add(total)
        rules.append(
            {
                "total": total,
                "parts": list(parts),
                "signs": list(signs),
                "support": entry["support"],
                "forms": [_checked_form(form, where) for form in forms],
            }
        )
    for position, rule in enumerate(rules):
        later = {r["total"] for r in rules[position:]}
        if any(part in later for part in rule["parts"]):
            raise ValueError(
                "The stored sum #%d is rebuilt from a column rebuilt after it" % position
            )
    return rules
