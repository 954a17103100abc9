"""The forms of identifiers: what an identifier column's values look like, learned as plain data,
and new values drawn in that form.

Three forms:

- *ordered* whole numbers (every value above the one before it, in table order): new values
  continue past a bound above the largest one, in gaps drawn from the learned gaps, so they keep
  counting up and can never be a training value;
- *scattered* whole numbers: new values are drawn from a range around the learned one, in the
  step that all values share (all multiples of 10, say); the range grows when it is too crowded
  to hold new values;
- *texts*: each value is cut into runs of digits, upper-case letters and lower-case letters, and
  single other characters ("CUST-000123" is upper-case run, "-", digit run). Values of one
  sequence of runs form a template; a template keeps the lengths its runs take (as whole
  vectors, so that lengths that go together stay together) and, where every value of a common
  template has the same run ("CUST"), that run as a fixed text. Characters are drawn from the
  characters that the column uses for each kind of run. When the column has too many templates
  for this (hexadecimal keys mix digits and letters at random), letters and digits are taken
  together as one kind of run, and at last the whole value as one run.

A form stores counts, lengths and characters, never a value: fixed runs are kept only where at
least ``min_count`` values share them, and the bounds of a whole-number form are widened past
the smallest and largest value and rounded outward, so that neither is stored. Whole numbers
stay within the room of the column's dtype (an int8 key between -128 and 127) and above the
keys' domain: a form of keys that are all at least 1 never gives a value below 1 (its
``floor``), one whose smallest key is 0 none below 0 (forms stored without a floor have the
dtype's). Stored forms are checked on reading (:func:`checked_form`). Draws come from numpy's
global random state.
"""

from __future__ import annotations

import math
import re
from collections import Counter
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np

__all__ = [
    "MAX_FORM_VALUES",
    "MAX_TEXT_LENGTH",
    "checked_form",
    "draw_integers",
    "draw_texts",
    "form_floor",
    "form_room",
    "integer_form",
    "merged_form",
    "one_character_runs",
    "room_left",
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
#: The longest text a text form draws (longer runs of a column are cut to it).
MAX_TEXT_LENGTH = 10_000
# How far the bounds of a whole-number form are widened: a share of the range, at least a step.
_WIDEN_SHARE = 0.01
_INT64 = np.iinfo(np.int64)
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
    # An empty text has no runs to draw: it is kept out of the form (and out of what is drawn).
    values = [value for value in values if value]
    if not values:
        return {"kind": "text", "alphabets": {}, "templates": []}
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
            tuple(
                min(len(run), MAX_TEXT_LENGTH)
                for run, f in zip(runs, fixed, strict=True)
                if f is None
            )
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


def draw_texts(form: Dict[str, Any], n: int, extra: int = 0, spread: int = 1) -> List[str]:
    """``n`` texts in the text ``form`` (repeats possible); ``extra`` lengthens the longest
    drawn run of each text, for a form whose values are nearly all taken, by ``extra`` plus a
    random 0 to ``spread - 1`` more (a form of one character per run makes new values only
    by their lengths)."""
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
            groups = [(lengths, members)]
            if extra and lengths:
                groups = _spread_lengths(lengths, members, extra, spread)
            for vector, rows_of in groups:
                out[rows_of] = _joined(template, alphabets, vector, len(rows_of))
    return out.tolist()


def _spread_lengths(
    lengths: List[int], members: np.ndarray, extra: int, spread: int
) -> List[Tuple[List[int], np.ndarray]]:
    """The rows ``members`` grouped by the length vector each draws: the longest run lengthened
    by ``extra`` and a random 0 to ``spread - 1`` more."""
    longest = int(np.argmax(lengths))
    more = np.random.randint(0, spread, size=len(members))
    groups = []
    for offset in np.unique(more):
        vector = list(lengths)
        vector[longest] += extra + int(offset)
        groups.append((vector, members[more == offset]))
    return groups


def _joined(
    template: Dict[str, Any], alphabets: Dict[str, str], lengths: List[int], count: int
) -> np.ndarray:
    """``count`` texts of ``template`` whose drawn runs take ``lengths`` (an object array)."""
    pieces = []
    drawn_index = 0
    for kind, fixed in zip(template["kinds"], template["fixed"], strict=True):
        if fixed is not None:
            chars = np.array(list(fixed), dtype="<U1")
            pieces.append(np.broadcast_to(chars, (count, len(chars))))
            continue
        length = min(lengths[drawn_index], MAX_TEXT_LENGTH)
        positions = template.get("positions") or []
        # Positions with characters of their own one by one, the rest of the run at once.
        own = len(positions[drawn_index]) if drawn_index < len(positions) else 0
        for i in range(min(length, own)):
            alphabet = _run_alphabet(template, alphabets, drawn_index, kind, i)
            pieces.append(_random_runs(alphabet, count, 1))
        if length > own:
            pieces.append(_random_runs(alphabets.get(kind, _LOWER), count, length - own))
        drawn_index += 1
    if not pieces:
        return np.full(count, "", dtype=object)
    grid = np.ascontiguousarray(np.concatenate(pieces, axis=1))
    return grid.view("<U%d" % grid.shape[1]).ravel().astype(object)


def _gcd_step(values: np.ndarray, low: int) -> int:
    offsets = (values - low).astype(object) if values.dtype == object else values - low
    step = int(np.gcd.reduce(np.asarray(offsets, dtype=np.int64))) if len(values) > 1 else 1
    return max(step, 1)


def _rounding_unit(pad: int, step: int) -> int:
    """The step times the largest power of ten that is at most ``pad / step``."""
    unit = step
    while unit * 10 <= pad:
        unit *= 10
    return unit


def _lattice_floor(value: int, residue: int, unit: int) -> int:
    """The largest ``residue + k * unit`` at most ``value``."""
    return value - (value - residue) % unit


def _lattice_ceil(value: int, residue: int, unit: int) -> int:
    """The smallest ``residue + k * unit`` at least ``value``."""
    return value + (residue - value) % unit


def _padding(low: int, high: int, step: int) -> int:
    """How far a form's bounds are widened: a share of the range, at least one step, in steps."""
    steps = max(1, int(math.ceil((high - low) * _WIDEN_SHARE / step)))
    return steps * step


def _domain_floor(low: int, lowest: int) -> int:
    """The smallest value new keys may take when the smallest training key is ``low``: 1 for
    positive keys, 0 for keys from 0, else the dtype's smallest (``lowest``)."""
    if low >= 1:
        return max(1, lowest)
    if low == 0:
        return max(0, lowest)
    return lowest


def integer_form(
    values: np.ndarray, room: Tuple[int, int] = (_INT64.min, _INT64.max)
) -> Dict[str, Any]:
    """The form of the whole numbers ``values`` (int64, in table order, non-empty), as plain
    data: ordered when every value is above the one before it, else scattered. The stored
    bounds lie outside the values' range, rounded outward, within ``room`` (the smallest and
    largest value the column's dtype holds) and not below the keys' domain (``floor``: 1 when
    every value is positive, 0 when the smallest is 0)."""
    low, high = int(values.min()), int(values.max())
    lowest, highest = int(room[0]), int(room[1])
    floor = _domain_floor(low, lowest)
    gaps = np.diff(values)
    if len(values) > 1 and bool((gaps > 0).all()):
        ordered_gaps = np.sort(gaps)
        picks = np.unique(np.linspace(0, len(ordered_gaps) - 1, _MAX_GAPS).round().astype(int))
        pad = _padding(low, high, 1)
        last = _lattice_ceil(high + pad, 0, _rounding_unit(pad, 1))
        return {
            "kind": "ordered",
            "last": min(last, max(highest, high)),
            "gaps": [int(g) for g in ordered_gaps[picks]],
            "room": [lowest, highest],
            "floor": floor,
        }
    step = _gcd_step(values, low)
    residue = low % step
    pad = _padding(low, high, step)
    unit = _rounding_unit(pad, step)
    # The floor is at most ``low``, so the lattice point at or above it is too.
    bottom = _lattice_ceil(floor, residue, step)
    top = _lattice_floor(highest, residue, step)
    return {
        "kind": "scattered",
        "low": max(_lattice_floor(low - pad, residue, unit), bottom),
        "high": min(_lattice_ceil(high + pad, residue, unit), max(top, high)),
        "step": step,
        "room": [lowest, highest],
        "floor": floor,
    }


def form_room(form: Dict[str, Any]) -> Tuple[int, int]:
    """The smallest and largest value an integer form may give (64-bit for older forms)."""
    room = form.get("room") or [_INT64.min, _INT64.max]
    return int(room[0]), int(room[1])


def form_floor(form: Dict[str, Any]) -> int:
    """The smallest value an integer form's new keys may take: its keys' domain (1 for
    positive keys, 0 for keys from 0), the room's bottom for forms stored without one."""
    lowest = form_room(form)[0]
    return max(int(form.get("floor", lowest)), lowest)


def widened(form: Dict[str, Any], taken: int, needed: int) -> Dict[str, Any]:
    """A scattered form whose range holds room for ``needed`` new values beside ``taken`` used
    ones: the range grows past its top in the same step where it is too crowded, and below its
    bottom when the dtype's room ends first, never below the form's floor. Returns the form as
    wide as the room allows."""
    if form["kind"] != "scattered":
        return form
    step, low, high = form["step"], form["low"], form["high"]
    size = (high - low) // step + 1
    wanted = taken + 4 * needed + 16
    if size >= wanted:
        return form
    highest = form_room(form)[1]
    high = min(low + (wanted - 1) * step, _lattice_floor(highest, low % step, step))
    size = (high - low) // step + 1
    if size < wanted:
        bottom = _lattice_ceil(min(form_floor(form), low), high % step, step)
        low = max(high - (wanted - 1) * step, bottom)
    return {**form, "low": low, "high": high}


def room_left(form: Dict[str, Any]) -> float:
    """How many values a widened integer form can give past its bound (an ordered form) or in
    its whole range (a scattered form)."""
    lowest, highest = form_room(form)
    if form["kind"] == "ordered":
        return float(max(highest - form["last"], 0) // max(min(form["gaps"]), 1))
    return float((form["high"] - form["low"]) // form["step"] + 1)


def draw_integers(form: Dict[str, Any], n: int) -> np.ndarray:
    """``n`` whole numbers (int64) in the integer ``form``: an ordered form gives increasing
    values past its last one, a scattered form draws with replacement from its range.

    Raises:
        ValueError: when the values would leave the form's room (the column dtype's range).
    """
    if n <= 0:
        return np.zeros(0, dtype=np.int64)
    lowest, highest = form_room(form)
    if form["kind"] == "ordered":
        gaps = np.asarray(form["gaps"], dtype=np.int64)
        steps = gaps[np.random.randint(0, len(gaps), size=n)]
        if form["last"] + int(steps.astype(object).sum()) > highest:
            raise ValueError(
                "%d new identifiers after %d do not fit below %d." % (n, form["last"], highest)
            )
        return form["last"] + np.cumsum(steps)
    step, low, high = form["step"], form["low"], form["high"]
    size = (high - low) // step + 1
    if high > highest or low < lowest:
        raise ValueError(
            "New identifiers from %d to %d do not fit in %d to %d." % (low, high, lowest, highest)
        )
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


# -- checking a stored form ----------------------------------------------------------------------


def _refuse(what: str) -> ValueError:
    return ValueError("Stored identifier form: %s" % what)


def _whole(value: Any, what: str, low: int = _INT64.min, high: int = _INT64.max) -> int:
    if type(value) is not int or not low <= value <= high:
        raise _refuse(
            "%s must be a whole number from %d to %d, got %.80r" % (what, low, high, value)
        )
    return value


def _listed(value: Any, what: str, most: int) -> List[Any]:
    if type(value) is not list or len(value) > most:
        raise _refuse("%s must be a list of at most %d entries" % (what, most))
    return value


def _checked_integer_form(form: Dict[str, Any]) -> None:
    lowest, highest = _INT64.min, _INT64.max
    if "room" in form:
        room = _listed(form["room"], "room", 2)
        if len(room) != 2:
            raise _refuse("room must hold two bounds")
        lowest = _whole(room[0], "room")
        highest = _whole(room[1], "room", lowest)
    floor = lowest
    if "floor" in form:
        floor = _whole(form["floor"], "floor", lowest, highest)
    if form["kind"] == "ordered":
        _whole(form.get("last"), "last", lowest, highest)
        gaps = _listed(form.get("gaps"), "gaps", _MAX_GAPS)
        if not gaps:
            raise _refuse("gaps must not be empty")
        for gap in gaps:
            _whole(gap, "a gap", 1, highest - lowest)
        return
    low = _whole(form.get("low"), "low", floor, highest)
    _whole(form.get("high"), "high", low, highest)
    _whole(form.get("step"), "step", 1, max(highest - lowest, 1))


def _checked_template(template: Any, alphabets: Dict[str, str]) -> None:
    if type(template) is not dict:
        raise _refuse("a template must be a dict")
    kinds = _listed(template.get("kinds"), "kinds", MAX_TEXT_LENGTH)
    fixed = _listed(template.get("fixed"), "fixed", MAX_TEXT_LENGTH)
    if len(kinds) != len(fixed):
        raise _refuse("kinds and fixed parts differ in length")
    fixed_length = 0
    drawn = 0
    for kind, part in zip(kinds, fixed, strict=True):
        if type(kind) is not str or len(kind) != 1:
            raise _refuse("a run kind must be one character")
        if part is None:
            if kind not in _DRAWN_KINDS:
                raise _refuse("run kind %r cannot be drawn" % kind)
            drawn += 1
        elif type(part) is not str or not part:
            raise _refuse("a fixed part must be a non-empty text")
        else:
            fixed_length += len(part)
    for position_list in _listed(template.get("positions", []), "positions", drawn):
        for chars in _listed(position_list, "positions", _MAX_POSITIONS):
            if chars is not None and (type(chars) is not str or not chars or len(chars) > 256):
                raise _refuse("the characters of a position must be a short non-empty text")
    lengths = _listed(template.get("lengths"), "lengths", _MAX_LENGTHS)
    weights = _listed(template.get("weights"), "weights", _MAX_LENGTHS)
    if not lengths or len(lengths) != len(weights):
        raise _refuse("a template needs as many weights as length vectors, at least one")
    for vector in lengths:
        vector = _listed(vector, "a length vector", drawn)
        if len(vector) != drawn:
            raise _refuse("a length vector must give one length per drawn run")
        total = fixed_length + sum(_whole(v, "a run length", 1, MAX_TEXT_LENGTH) for v in vector)
        if total > MAX_TEXT_LENGTH:
            raise _refuse("texts longer than %d characters" % MAX_TEXT_LENGTH)
    for weight in weights:
        if type(weight) is not float or not (math.isfinite(weight) and weight > 0):
            raise _refuse("a weight must be a positive finite float")
    for kind in set(kinds) & set(_DRAWN_KINDS):
        if kind not in alphabets:
            raise _refuse("no characters stored for run kind %r" % kind)


def checked_form(form: Any) -> Dict[str, Any]:
    """``form`` when it is a form this module could have learned (see the module description):
    known kind, whole-number bounds in order, gaps and steps of at least 1, texts of at most
    ``MAX_TEXT_LENGTH`` characters from non-empty alphabets, bounded lists.

    Raises:
        ValueError: naming the first entry that no learned form holds.
    """
    if type(form) is not dict:
        raise _refuse("must be a dict")
    kind = form.get("kind")
    if kind in ("ordered", "scattered"):
        _checked_integer_form(form)
        return form
    if kind != "text":
        raise _refuse("unknown kind %.80r" % (kind,))
    alphabets = form.get("alphabets")
    if type(alphabets) is not dict or len(alphabets) > len(_DRAWN_KINDS):
        raise _refuse("alphabets must be a dict of the run kinds")
    for name, chars in alphabets.items():
        if name not in _DRAWN_KINDS or type(chars) is not str or not 0 < len(chars) <= 4096:
            raise _refuse("the alphabet of %.20r must be a non-empty text" % (name,))
    for template in _listed(form.get("templates"), "templates", _MAX_TEMPLATES):
        _checked_template(template, alphabets)
    return form


def merged_form(old: Dict[str, Any], new: Dict[str, Any]) -> Dict[str, Any]:
    """The form of a later fit that keeps every value of an earlier one out: past both bounds
    when either counted up, over both ranges when both were scattered, else the new form (text
    values are kept out by the earlier fits' filters)."""
    kinds = (old.get("kind"), new.get("kind"))
    if "text" in kinds:
        return new
    if kinds == ("ordered", "ordered"):
        merged = {**new, "last": max(old["last"], new["last"])}
    elif "ordered" in kinds:
        ordered, other = (old, new) if kinds[0] == "ordered" else (new, old)
        merged = {**ordered, "last": max(ordered["last"], other["high"])}
    else:
        low, high = min(old["low"], new["low"]), max(old["high"], new["high"])
        step = math.gcd(old["step"], new["step"], abs(old["low"] - new["low"]))
        merged = {**new, "low": low, "high": high, "step": max(step, 1)}
    # The keys of both fits bound the domain: the lower floor holds them all.
    floor = min(form_floor(old), form_floor(new), merged.get("low", _INT64.max))
    merged["floor"] = max(floor, form_room(merged)[0])
    return merged


def one_character_runs(form: Dict[str, Any]) -> bool:
    """Whether every drawn run of a text form takes one character only, so that its values
    differ only in length ("A", "AA", "AAA", ...)."""
    alphabets = form.get("alphabets", {})
    for template in form.get("templates", []):
        drawn = [k for k, f in zip(template["kinds"], template["fixed"], strict=True) if f is None]
        for index, kind in enumerate(drawn):
            longest = max(vector[index] for vector in template["lengths"])
            for i in range(min(longest, _MAX_POSITIONS + 1)):
                if len(_run_alphabet(template, alphabets, index, kind, i)) > 1:
                    return False
    return bool(form.get("templates"))
