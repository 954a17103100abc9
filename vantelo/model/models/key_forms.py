"""The forms of identifiers: what an identifier column's values look like, learned as plain data,
and new values drawn in that form.

Three forms:

- *ordered* whole numbers (every value above the one before it, in table order): new values
  continue past the largest one, in gaps drawn from the learned gaps, so they keep counting up
  and can never be a training value;
- *scattered* whole numbers: new values are drawn from the learned range, in the step that all
  values share (all multiples of 10, say); the range grows when it is too crowded to hold new
  values;
- *texts*: each value is cut into runs of digits, upper-case letters and lower-case letters, and
  single other characters ("CUST-000123" is upper-case run, "-", digit run). Values of one
  sequence of runs form a template; a template keeps the lengths its runs take (as whole
  vectors, so that lengths that go together stay together) and, where every value of a common
  template has the same run ("CUST"), that run as a fixed text. Characters are drawn from the
  characters that the column uses for each kind of run. When the column has too many templates
  for this (hexadecimal keys mix digits and letters at random), letters and digits are taken
  together as one kind of run, and at last the whole value as one run.

A form stores counts, lengths and characters, never a value: fixed runs are kept only where at
least ``min_count`` values share them. Draws come from numpy's global random state.
"""

from __future__ import annotations

import math
import re
from collections import Counter
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

__all__ = [
    "MAX_FORM_VALUES",
    "draw_integers",
    "draw_texts",
    "integer_form",
    "space_size",
    "text_form",
    "widened",
]

#: The most values a text form is learned from (a random sample of larger columns).
MAX_FORM_VALUES = 100_000
# The most length vectors kept per template, and the most templates kept.
_MAX_LENGTHS = 256
_MAX_TEMPLATES = 512
# The most positions of a run whose characters are kept apart.
_MAX_POSITIONS = 32
_DRAWN_KINDS = ("D", "U", "L", "A", "W")
# The most gap values an ordered form keeps.
_MAX_GAPS = 64
# The share of values whose template may be rarer than ``min_count`` before a coarser cut.
_MAX_RARE_SHARE = 0.5

_DIGITS = "0123456789"
_UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_LOWER = "abcdefghijklmnopqrstuvwxyz"
_CLASS_ALPHABETS = {"D": _DIGITS, "U": _UPPER, "L": _LOWER}

# Run kinds: "D" digits, "U" upper-case, "L" lower-case letters, "A" letters and digits
# together; any other character stands for itself.
_FINE_RUNS = re.compile(r"[0-9]+|[A-Z]+|[a-z]+|[^0-9A-Za-z]")
_COARSE_RUNS = re.compile(r"[0-9A-Za-z]+|[^0-9A-Za-z]")


def _kind(run: str, coarse: bool) -> str:
    first = run[0]
    if coarse:
        return "A" if first.isascii() and first.isalnum() else first
    if "0" <= first <= "9":
        return "D"
    if "A" <= first <= "Z":
        return "U"
    if "a" <= first <= "z":
        return "L"
    return first


def _cut(value: str, level: int) -> Tuple[Tuple[str, ...], Tuple[str, ...]]:
    """The run kinds and the runs of ``value`` at cut level 0 (fine), 1 (coarse) or 2 (whole)."""
    if level == 2:
        return ("W",), (value,)
    runs = (_COARSE_RUNS if level == 1 else _FINE_RUNS).findall(value)
    return tuple(_kind(run, level == 1) for run in runs), tuple(runs)


def _alphabets(values: Sequence[str]) -> Dict[str, str]:
    """The characters the column uses for each kind of run: the digits, upper-case and lower-case
    letters it holds ("A" all three, "W" every character)."""
    seen = set("".join(values))
    alphabets = {}
    for kind, full in _CLASS_ALPHABETS.items():
        used = "".join(c for c in full if c in seen)
        alphabets[kind] = used or full
    alnum = "".join(c for c in _DIGITS + _UPPER + _LOWER if c in seen)
    alphabets["A"] = alnum or _LOWER
    alphabets["W"] = "".join(sorted(seen)) or _LOWER
    return alphabets


def _position_alphabets(texts: Sequence[str], alphabet: str, min_count: int) -> List[Any]:
    """Per position from the start of a run (at most ``_MAX_POSITIONS``), the characters its
    texts hold there, in the order of ``alphabet``; None where fewer than ``min_count`` texts
    reach the position or every character of the kind occurs (the kind's alphabet serves)."""
    longest = min(max(len(t) for t in texts), _MAX_POSITIONS)
    result: List[Any] = []
    for i in range(longest):
        reaching = [t[i] for t in texts if len(t) > i]
        seen = set(reaching)
        if len(reaching) < min_count or len(seen) >= len(alphabet):
            result.append(None)
        else:
            result.append("".join(c for c in alphabet if c in seen) or None)
    while result and result[-1] is None:
        result.pop()
    return result


def _run_alphabet(
    template: Dict[str, Any], alphabets: Dict[str, str], drawn_index: int, kind: str, i: int
) -> str:
    """The characters position ``i`` of the ``drawn_index``-th drawn run may take."""
    positions = template.get("positions") or []
    if drawn_index < len(positions):
        run_positions = positions[drawn_index]
        if i < len(run_positions) and run_positions[i]:
            return str(run_positions[i])
    return alphabets.get(kind, _LOWER)


def text_form(values: Sequence[str], min_count: int) -> Dict[str, Any]:
    """The form of the texts ``values`` (non-empty), as plain data.

    Returns:
        {"kind": "text", "alphabets": {run kind: characters}, "templates": [{"kinds": [...],
        "fixed": [text or None per run], "lengths": [[...], ...], "weights": [...]}, ...]}.
    """
    if len(values) > MAX_FORM_VALUES:
        picked = np.random.choice(len(values), MAX_FORM_VALUES, replace=False)
        values = [values[i] for i in np.sort(picked)]
    level = 0
    while True:
        groups: Dict[Tuple[str, ...], List[Tuple[str, ...]]] = {}
        for value in values:
            kinds, runs = _cut(value, level)
            groups.setdefault(kinds, []).append(runs)
        rare = sum(len(g) for g in groups.values() if len(g) < min_count)
        if level == 2 or rare <= _MAX_RARE_SHARE * len(values):
            break
        level += 1
    ranked = sorted(groups.items(), key=lambda item: -len(item[1]))[:_MAX_TEMPLATES]
    alphabets = _alphabets(values)
    templates = []
    for kinds, members in ranked:
        fixed: List[Any] = []
        positions: List[Any] = []
        for position, kind in enumerate(kinds):
            if kind not in _DRAWN_KINDS:
                fixed.append(kind)  # a separator stands for itself
                continue
            texts = [runs[position] for runs in members]
            distinct = set(texts)
            shared = len(members) >= min_count and len(distinct) == 1
            fixed.append(next(iter(distinct)) if shared else None)
            if not shared:
                positions.append(_position_alphabets(texts, alphabets[kind], min_count))
        lengths = Counter(
            tuple(len(run) for run, f in zip(runs, fixed, strict=True) if f is None)
            for runs in members
        )
        common = lengths.most_common(_MAX_LENGTHS)
        templates.append(
            {
                "kinds": list(kinds),
                "fixed": fixed,
                "positions": positions,
                "lengths": [list(vector) for vector, _ in common],
                "weights": [float(count) for _, count in common],
            }
        )
    return {"kind": "text", "alphabets": alphabets, "templates": templates}


def _random_runs(alphabet: str, count: int, length: int) -> np.ndarray:
    """``count`` random runs of ``length`` characters of ``alphabet`` as a (count, length)
    array of one-character texts."""
    letters = np.array(list(alphabet), dtype="<U1")
    return letters[np.random.randint(0, len(letters), size=(count, length))]


def draw_texts(form: Dict[str, Any], n: int, extra: int = 0) -> List[str]:
    """``n`` texts in the text ``form`` (repeats possible); ``extra`` lengthens the longest
    drawn run of each text, for a form whose values are nearly all taken."""
    templates = form["templates"]
    alphabets = form["alphabets"]
    if n <= 0 or not templates:
        return []
    weights = np.array([sum(t["weights"]) for t in templates], dtype=np.float64)
    which = np.random.choice(len(templates), size=n, p=weights / weights.sum())
    out = np.empty(n, dtype=object)
    for t_index in np.unique(which):
        template = templates[t_index]
        rows = np.flatnonzero(which == t_index)
        length_weights = np.asarray(template["weights"], dtype=np.float64)
        vectors = np.random.choice(
            len(template["lengths"]), size=len(rows), p=length_weights / length_weights.sum()
        )
        for v_index in np.unique(vectors):
            members = rows[vectors == v_index]
            lengths = list(template["lengths"][v_index])
            if extra and lengths:
                longest = int(np.argmax(lengths))
                lengths[longest] += extra
            pieces = []
            drawn_index = 0
            for kind, fixed in zip(template["kinds"], template["fixed"], strict=True):
                if fixed is not None:
                    chars = np.array(list(fixed), dtype="<U1")
                    pieces.append(np.broadcast_to(chars, (len(members), len(chars))))
                    continue
                for i in range(lengths[drawn_index]):
                    alphabet = _run_alphabet(template, alphabets, drawn_index, kind, i)
                    pieces.append(_random_runs(alphabet, len(members), 1))
                drawn_index += 1
            grid = np.ascontiguousarray(np.concatenate(pieces, axis=1))
            joined = grid.view("<U%d" % grid.shape[1]).ravel().astype(object)
            out[members] = joined
    return out.tolist()


def _gcd_step(values: np.ndarray, low: int) -> int:
    offsets = (values - low).astype(object) if values.dtype == object else values - low
    step = int(np.gcd.reduce(np.asarray(offsets, dtype=np.int64))) if len(values) > 1 else 1
    return max(step, 1)


def integer_form(values: np.ndarray) -> Dict[str, Any]:
    """The form of the whole numbers ``values`` (int64, in table order, non-empty), as plain
    data: ordered when every value is above the one before it, else scattered."""
    low, high = int(values.min()), int(values.max())
    gaps = np.diff(values)
    if len(values) > 1 and bool((gaps > 0).all()):
        ordered_gaps = np.sort(gaps)
        picks = np.unique(np.linspace(0, len(ordered_gaps) - 1, _MAX_GAPS).round().astype(int))
        return {"kind": "ordered", "last": high, "gaps": [int(g) for g in ordered_gaps[picks]]}
    return {"kind": "scattered", "low": low, "high": high, "step": _gcd_step(values, low)}


def widened(form: Dict[str, Any], taken: int, needed: int) -> Dict[str, Any]:
    """A scattered form whose range holds room for ``needed`` new values beside ``taken`` used
    ones: the range grows past its top in the same step where it is too crowded."""
    if form["kind"] != "scattered":
        return form
    step = form["step"]
    size = (form["high"] - form["low"]) // step + 1
    room = taken + 4 * needed + 16
    if size >= room:
        return form
    return {**form, "high": form["low"] + (room - 1) * step}


def draw_integers(form: Dict[str, Any], n: int) -> np.ndarray:
    """``n`` whole numbers (int64) in the integer ``form``: an ordered form gives increasing
    values past its last one, a scattered form draws with replacement from its range.

    Raises:
        ValueError: when the values would leave the int64 range.
    """
    if n <= 0:
        return np.zeros(0, dtype=np.int64)
    info = np.iinfo(np.int64)
    if form["kind"] == "ordered":
        gaps = np.asarray(form["gaps"], dtype=np.int64)
        steps = gaps[np.random.randint(0, len(gaps), size=n)]
        if form["last"] + int(steps.astype(object).sum()) > info.max:
            raise ValueError(
                "New identifiers after %d do not fit in 64-bit whole numbers." % form["last"]
            )
        return form["last"] + np.cumsum(steps)
    step, low, high = form["step"], form["low"], form["high"]
    size = (high - low) // step + 1
    if high > info.max:
        raise ValueError("New identifiers up to %d do not fit in 64-bit whole numbers." % high)
    if size <= 2**62:
        picks = np.random.randint(0, size, size=n, dtype=np.int64)
    else:
        picks = (np.random.random_sample(n) * size).astype(np.int64)
    return low + picks * step


def space_size(form: Dict[str, Any]) -> float:
    """Roughly how many different values the form can give (infinite for an ordered form)."""
    if form["kind"] == "ordered":
        return math.inf
    if form["kind"] == "scattered":
        return float((form["high"] - form["low"]) // form["step"] + 1)
    total = 0.0
    alphabets = form["alphabets"]
    for template in form["templates"]:
        drawn = [k for k, f in zip(template["kinds"], template["fixed"], strict=True) if f is None]
        for vector in template["lengths"]:
            size = 1.0
            for index, (kind, length) in enumerate(zip(drawn, vector, strict=True)):
                for i in range(length):
                    size *= float(len(_run_alphabet(template, alphabets, index, kind, i)))
            total += size
    return total
