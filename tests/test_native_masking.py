"""The masking kernels against plain Python references: the date-shift walk (with replayed
draws) and positional redaction (code points, the double-precision ceiling)."""

import re
from collections import Counter

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo._native import masking

DAY = 86_400 * 10**9
HOUR = DAY // 24
NAT = np.iinfo(np.int64).min


# -- date shift: the reference ---------------------------------------------------------------


class Script:
    """Replayed draws: draw k from [a, b] is a + picks[k] % (b - a + 1)."""

    def __init__(self, picks):
        self.picks = list(picks)
        self.used = 0

    def draw(self, a, b):
        if a > b:
            raise IndexError("Cannot choose from an empty sequence")
        pick = self.picks[self.used]
        self.used += 1
        return a + pick % (b - a + 1)


def reference_walk(values, rows, low, high, draw, out, day):
    """The order-keeping walk over ``rows`` as written: sorted stably, missing values last."""
    ordered = sorted((r for r in rows if values[r] != NAT), key=lambda r: values[r])
    ordered += [r for r in rows if values[r] == NAT]
    prev = low
    for i, row in enumerate(ordered):
        value = values[row]
        diff = 0
        if i > 0 and value != NAT:
            diff = -((value - values[ordered[i - 1]]) // day)
        if diff == 0:
            delta = draw(max(low, prev), high)
            prev = max(prev, delta)
        else:
            delta = draw(max(low, prev + diff + 1), high)
            prev = delta
        out[row] = NAT if value == NAT else value + delta * day


def reference_shift(values, codes, low, high, maintain_diff, maintain_order, picks, day=DAY):
    """All five modes in plain Python; returns the shifted values and the draws made."""
    values = [int(v) for v in values]
    script = Script(picks)
    out = [NAT] * len(values)

    def moved(value, delta):
        return NAT if value == NAT else value + delta * day

    if maintain_diff:
        if codes is None:
            delta = script.draw(low, high)
            out = [moved(v, delta) for v in values]
        else:
            deltas = {}
            for i, (v, c) in enumerate(zip(values, codes, strict=True)):
                if c not in deltas:
                    deltas[c] = script.draw(low, high)
                out[i] = moved(v, deltas[c])
    elif codes is None and not maintain_order:
        out = [moved(v, script.draw(low, high)) for v in values]
    elif codes is None:
        reference_walk(values, range(len(values)), low, high, script.draw, out, day)
    else:
        for group in sorted(set(codes)):
            rows = [i for i, c in enumerate(codes) if c == group]
            reference_walk(values, rows, low, high, script.draw, out, day)
    return out, script.used


def kernel_shift(values, codes, low, high, maintain_diff, maintain_order, picks, day=DAY):
    groups = 0 if codes is None else (max(codes) + 1 if len(codes) else 0)
    out, used = masking.shift_dates_scripted(
        np.asarray(values, dtype=np.int64),
        None if codes is None else np.asarray(codes, dtype=np.int64),
        groups,
        low,
        high,
        maintain_diff,
        maintain_order,
        day,
        np.asarray(picks, dtype=np.uint64),
    )
    return out.tolist(), used


MODES = [  # (with entities, maintain_diff, maintain_order)
    (True, True, True),
    (False, True, True),
    (True, False, False),
    (False, False, True),
    (False, False, False),
]

EDGE_VALUES = {
    "one and two January": [0, DAY],
    "two times of one day": [8 * HOUR, 20 * HOUR],
    "unsorted with missing": [4 * DAY + 20 * HOUR, 0, NAT, DAY, 4 * DAY + 8 * HOUR],
    "ties": [DAY, DAY, 0, DAY, NAT, NAT],
    "before 1970": [-3 * DAY - 5, -DAY, 7 * DAY],
    "just under a day apart": [0, DAY - 1, 2 * DAY - 2, 3 * DAY],
    "all missing": [NAT, NAT],
    "one value": [12345],
    "no rows": [],
}


@pytest.mark.parametrize("values", EDGE_VALUES.values(), ids=EDGE_VALUES.keys())
@pytest.mark.parametrize("entities, maintain_diff, maintain_order", MODES)
@pytest.mark.parametrize("low, high", [(0, 5), (-5, 5), (2, 4), (-3, -1), (0, 0)])
def test_shift_matches_the_reference_on_edge_cases(
    values, entities, maintain_diff, maintain_order, low, high
):
    rng = np.random.default_rng(abs(len(values) * 31 + low * 7 + high))
    picks = rng.integers(0, 2**63, 3 * len(values) + 3).tolist()
    codes = [i % 2 for i in range(len(values))] if entities else None
    expected = reference_shift(values, codes, low, high, maintain_diff, maintain_order, picks)
    assert kernel_shift(values, codes, low, high, maintain_diff, maintain_order, picks) == expected


dates = st.one_of(st.integers(-(10**4) * DAY, 10**4 * DAY), st.just(NAT))


@settings(max_examples=200, deadline=None)
@given(
    rows=st.lists(st.tuples(dates, st.integers(0, 3)), max_size=40),
    mode=st.sampled_from(MODES),
    low=st.integers(-6, 3),
    span=st.integers(0, 9),
    seed=st.integers(0, 2**32 - 1),
    coarse=st.booleans(),
)
def test_shift_matches_the_reference(rows, mode, low, span, seed, coarse):
    entities, maintain_diff, maintain_order = mode
    values = [v if v == NAT or not coarse else v // DAY * DAY for v, _ in rows]
    codes = [c for _, c in rows] if entities else None
    picks = np.random.default_rng(seed).integers(0, 2**64, 2 * len(rows) + 2, dtype=np.uint64)
    picks = [int(p) for p in picks]
    high = low + span
    expected = reference_shift(values, codes, low, high, maintain_diff, maintain_order, picks)
    assert kernel_shift(values, codes, low, high, maintain_diff, maintain_order, picks) == expected


def large_columns():
    rng = np.random.default_rng(11)
    n = 6_000
    spread = rng.integers(-(10**4) * DAY, 10**4 * DAY, n)
    ties = rng.integers(0, 12, n) * (DAY // 3)
    skewed = rng.integers(0, 50 * DAY, n)
    skewed[::500] = 10**18  # far outliers: nearly everything shares one bucket
    clustered = np.concatenate([rng.integers(0, HOUR, n // 2), rng.integers(0, 10 * DAY, n // 2)])
    columns = {"spread": spread, "ties": ties, "skewed": skewed, "clustered": clustered}
    for values in columns.values():
        values[rng.random(n) < 0.03] = NAT
    return columns


LARGE = large_columns()


@pytest.mark.parametrize("values", LARGE.values(), ids=LARGE.keys())
@pytest.mark.parametrize("entities", [False, True])
def test_shift_matches_the_reference_on_large_columns(values, entities):
    # Large enough for the kernel's bucketed sort.
    values = values.tolist()
    codes = [i % 7 for i in range(len(values))] if entities else None
    picks = np.random.default_rng(5).integers(0, 2**63, len(values) + 1).tolist()
    expected = reference_shift(values, codes, -4, 6, False, True, picks)
    assert kernel_shift(values, codes, -4, 6, False, True, picks) == expected


@pytest.mark.parametrize("entities, maintain_diff, maintain_order", MODES)
def test_empty_interval_fails_at_the_first_draw(entities, maintain_diff, maintain_order):
    values = np.array([0, DAY], dtype=np.int64)
    codes = np.array([0, 1]) if entities else None
    with pytest.raises(IndexError, match="^Cannot choose from an empty sequence$"):
        masking.shift_dates(values, codes, 2, 6, 5, maintain_diff, maintain_order, DAY)


@pytest.mark.parametrize(
    "entities, maintain_diff, maintain_order, draws",
    [
        (True, True, True, 0),
        (False, True, True, 1),
        (False, False, True, 0),
        (False, False, False, 0),
    ],
)
def test_no_rows_draws_only_for_the_one_column_shift(
    entities, maintain_diff, maintain_order, draws
):
    empty = np.array([], dtype=np.int64)
    codes = empty if entities else None
    _, used = masking.shift_dates_scripted(
        empty, codes, 0, 0, 5, maintain_diff, maintain_order, DAY, np.array([1], dtype=np.uint64)
    )
    assert used == draws
    if draws:
        with pytest.raises(IndexError):
            masking.shift_dates(empty, codes, 0, 6, 5, maintain_diff, maintain_order, DAY)
    else:
        assert (
            len(masking.shift_dates(empty, codes, 0, 6, 5, maintain_diff, maintain_order, DAY)) == 0
        )


@pytest.mark.parametrize(
    "value, low, high",
    [(np.iinfo(np.int64).max - DAY // 2, 1, 1), (np.iinfo(np.int64).min + 1, -1, -1)],
    ids=["past the latest", "onto the missing value"],
)
def test_leaving_the_range_overflows(value, low, high):
    with pytest.raises(OverflowError, match="range of date-times"):
        masking.shift_dates(np.array([value]), None, 0, low, high, True, True, DAY)


def test_shift_refuses_bad_arguments():
    values = np.array([0, DAY], dtype=np.int64)
    with pytest.raises(ValueError, match="entity codes"):
        masking.shift_dates(values, np.array([0, 2]), 2, 0, 5, False, True, DAY)
    with pytest.raises(ValueError, match="one entry per value"):
        masking.shift_dates(values, np.array([0]), 1, 0, 5, False, True, DAY)
    with pytest.raises(TypeError, match="must hold integers"):
        masking.shift_dates(np.array([0.5]), None, 0, 0, 5, False, True, DAY)
    with pytest.raises(OverflowError):
        masking.shift_dates(values, None, 0, -(2**63) - 1, 5, False, True, DAY)
    with pytest.raises(ValueError, match="positive number of ticks"):
        masking.shift_dates(values, None, 0, 0, 5, False, True, 0)


# -- date shift: the operating system's draws ------------------------------------------------


def test_strong_draws_cover_the_interval_without_bias():
    # 200 choices: a single byte taken modulo 200 would make 0..55 twice as likely.
    values = np.zeros(60_000, dtype=np.int64)
    days = masking.shift_dates(values, None, 0, 0, 199, False, False, DAY) // DAY
    counts = Counter(days.tolist())
    assert set(counts) == set(range(200))
    low_share = sum(counts[v] for v in range(56)) / 56
    high_share = sum(counts[v] for v in range(56, 200)) / 144
    assert 0.9 < low_share / high_share < 1.1


def test_strong_draws_of_two_calls_differ():
    values = np.zeros(64, dtype=np.int64)
    first = masking.shift_dates(values, None, 0, 0, 10**4, False, False, DAY)
    second = masking.shift_dates(values, None, 0, 0, 10**4, False, False, DAY)
    assert first.tolist() != second.tolist()


def test_strong_walk_keeps_order_and_whole_days():
    rng = np.random.default_rng(3)
    values = np.sort(rng.integers(0, 40 * DAY, 5_000))
    values[::97] = NAT
    shuffled = rng.permutation(len(values))
    out = masking.shift_dates(values[shuffled], None, 0, 2, 9, False, True, DAY)
    back = np.empty_like(out)
    back[shuffled] = out
    present = values != NAT
    assert (back[~present] == NAT).all()
    v, s = values[present], back[present]
    order = np.argsort(v, kind="stable")
    v, s = v[order], s[order]
    shifts = (s - v) // DAY
    assert ((s - v) % DAY == 0).all() and shifts.min() >= -2 and shifts.max() <= 9
    assert (np.diff(s) >= 0).all()
    apart = (np.diff(v) // DAY) >= 1
    assert ((np.diff(s) // DAY)[apart] >= 1).all()


# -- positional redaction ----------------------------------------------------------------------


def reference_redact(text, portion, mask_start, replacement):
    """Positional redaction written plainly: every code point counts; at the end, a final
    line feed stays outside."""
    count = int(np.ceil(np.float64(len(text)) * np.float64(portion)))
    if mask_start:
        count = min(count, len(text))
        begin, end = 0, count
    else:
        body = len(text) - 1 if text.endswith("\n") else len(text)
        count = min(count, body)
        begin, end = body - count, body
    inserted = "*" * count if replacement is None else replacement
    return text[:begin] + inserted + text[end:]


def kernel_redact(texts, portion, mask_start, replacement=None):
    out = masking.redact_positions(np.array(texts, dtype=object), portion, mask_start, replacement)
    assert out.dtype == object
    return out.tolist()


TEXTS = [
    "",
    "a",
    "ab",
    "abc",
    "abcd",
    "abcde",
    "abcdefgh",
    "ab\ncd",
    "abcd\n",
    "\n",
    "\n\n",
    "héllo wörld",
    "日本語のテキスト",
    "a\U0001f600b\U0001f600c",
    "\U0001f600\U0001f600",
    "x" * 25,
    "é",
    "ÿé\u0100",
]


@pytest.mark.parametrize("portion", [0.75, 0.5, 0.28, 1.0, 1.5, 3.0, 1e-9, 0.999])
@pytest.mark.parametrize("mask_start", [True, False])
@pytest.mark.parametrize("replacement", [None, "", "#", "\u20ac\u20ac", "\U0001f512"])
def test_redaction_matches_the_reference_on_edge_cases(portion, mask_start, replacement):
    expected = [reference_redact(t, portion, mask_start, replacement) for t in TEXTS]
    assert kernel_redact(TEXTS, portion, mask_start, replacement) == expected


@pytest.mark.parametrize("portion", [0.75, 0.5, 0.28, 1.0, 0.1])
@pytest.mark.parametrize("mask_start", [True, False])
def test_redaction_agrees_with_re_where_re_masks(portion, mask_start):
    # Without line feeds and with portions up to 1, the regular expression of the positional
    # path masks what the kernel does.
    texts = [t for t in TEXTS if "\n" not in t]
    expected = []
    for t in texts:
        count = int(np.ceil(len(t) * portion))
        pattern = ("^.{%d}" if mask_start else ".{%d}$") % count
        expected.append(re.sub(pattern, "*" * count, t))
    assert kernel_redact(texts, portion, mask_start) == expected


@settings(max_examples=300, deadline=None)
@given(
    texts=st.lists(st.text(max_size=30), max_size=20),
    portion=st.floats(0.0, 2.0, allow_nan=False),
    mask_start=st.booleans(),
    replacement=st.one_of(st.none(), st.text(max_size=4)),
)
def test_redaction_matches_the_reference(texts, portion, mask_start, replacement):
    expected = [reference_redact(t, portion, mask_start, replacement) for t in texts]
    got = kernel_redact(texts, portion, mask_start, replacement)
    assert got == expected
    # Results are canonical strings: equal texts hash alike and compare equal to literals.
    assert [hash(g) for g in got] == [hash(e) for e in expected]


def test_redaction_over_many_values():
    # Several thousand values: the kernel works through them in chunks.
    rng = np.random.default_rng(2)
    alphabet = list("abcdefgh\né日\U0001f600")
    texts = ["".join(rng.choice(alphabet, rng.integers(0, 12))) for _ in range(10_000)]
    for mask_start in (True, False):
        expected = [reference_redact(t, 0.6, mask_start, None) for t in texts]
        assert kernel_redact(texts, 0.6, mask_start) == expected
    texts[9_000] = 5
    assert masking.redact_positions(np.array(texts, dtype=object), 0.6, True, None) is None


def test_redaction_results_have_the_narrowest_kind():
    # Masking away the only wide character leaves a text that must equal its narrow literal.
    (out,) = kernel_redact(["\U0001f600abcd"], 0.2, True)
    assert out == "*abcd" and out.isascii()


def test_redaction_refuses_bad_input():
    # A value that is not a str: None, the caller converts the column to text first.
    assert masking.redact_positions(np.array(["a", 1], dtype=object), 0.75, True, None) is None
    with pytest.raises(TypeError, match="object array"):
        masking.redact_positions(np.array([1, 2]), 0.75, True, None)
    for portion in (-0.1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="portion"):
            masking.redact_positions(np.array(["abc"], dtype=object), portion, True, None)
    with pytest.raises(TypeError, match="replacement"):
        masking.redact_positions(np.array(["abc"], dtype=object), 0.75, True, 5)
