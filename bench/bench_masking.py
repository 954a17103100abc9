"""Masking speed: the native date-shift walk and positional redaction against plain Python.

Measured in one run, each against the obvious Python path on the same data:

- date shift, order kept over the whole column (``maintain_order``, no entity): ``--rows``
  dates (default 1,000,000) through ``DateShiftMask.transform`` and through the walk written in
  Python (sort, day gaps, one ``secrets`` draw and one array write per row); target a ratio of
  at least 50;
- date shift, order kept per entity (``entity_col``): ``--entities`` entities (default 10,000)
  of 1 to 50 rows through ``DateShiftMask.transform`` and through the per-group path (group by
  entity, convert, sort, walk and write back each group's frame); target at least 100;
- redaction by position: ``--texts`` values (default 1,000,000) of 3 to 25 characters, one in
  ten holding non-ASCII letters, through ``RedactionMask.transform`` and through
  ``astype(str)`` + ``apply`` of ``re.sub`` with the positional pattern; target at least 15;
- the "email" redaction preset on single texts of 1,000 / 2,000 / 10,000 characters (up to
  ``--email-chars``) of one long word run, without an at sign and with one at sign that no
  address surrounds, and on ``--notes`` notes (default 20) of 1,539 characters that hold one
  address and a long reference token; a preset must take time linear in the text;
- both redaction presets on adversarial texts of ``--adversarial-chars`` characters (default
  100,000): runs of quotes, of escaped quotes, an unclosed quote, brackets after at signs,
  digits, and digit groups split by spaces, dots, tabs and two spaces (linear: well under a
  second each);
- format-preserving pseudonyms: ``FormatPreservingMask`` fit + transform of 10,000 and 100,000
  distinct ids (up to ``--ids``) against the plain path (one ``rstr.Xeger`` and one seeded
  ``random.Random`` per value, a redraw while the pseudonym is taken); target a ratio of at
  least 10, with the same pseudonyms.

Run: ``python bench/bench_masking.py [--rows N] [--entities N] [--texts N] [--seed N]
[--email-chars N] [--notes N] [--adversarial-chars N] [--ids N]
[--only date,redaction,email,adversarial,pseudonyms]``.
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import random
import re
import secrets
import time

import numpy as np
import pandas as pd
import rstr

from vantelo.privacy.masking import DateShiftMask, FormatPreservingMask, RedactionMask
from vantelo.privacy.masking.redaction import patterns

DAY_NS = 86_400 * 10**9


def timed(func, *args):
    start = time.perf_counter()
    result = func(*args)
    return time.perf_counter() - start, result


def date_column(rows: int, rng: np.random.Generator) -> pd.Series:
    """Dates over ten years at random times of day, a few missing."""
    ns = pd.Timestamp("2015-01-01").value + rng.integers(0, 3650 * DAY_NS, rows)
    values = pd.Series(pd.to_datetime(ns))
    values[rng.random(rows) < 0.01] = pd.NaT
    return values


def secure_draw(a: int, b: int) -> int:
    if a > b:
        raise IndexError("Cannot choose from an empty sequence")
    return a + secrets.randbelow(b - a + 1)


def python_walk(values: pd.Series, lower_bound: int, upper_bound: int) -> pd.Series:
    """The order-keeping walk in Python: sort, whole-day gaps, one draw and write per row."""
    ticks = values.to_numpy().view(np.int64)
    order = np.argsort(values.to_numpy(), kind="stable")  # NaT sorts last
    ordered = ticks[order].tolist()
    gaps = pd.Series(values.to_numpy()[order]).diff().dt.days.fillna(0).astype(np.int64).tolist()
    nat = np.iinfo(np.int64).min
    shifted = [nat] * len(ordered)
    delta_prev = -lower_bound
    for i, value in enumerate(ordered):
        diff = -gaps[i]
        if diff == 0:
            delta_next = secure_draw(max(-lower_bound, delta_prev), upper_bound)
            delta_prev = max(delta_prev, delta_next)
        else:
            delta_next = secure_draw(max(-lower_bound, delta_prev + diff + 1), upper_bound)
            delta_prev = delta_next
        if value != nat:
            shifted[i] = value + delta_next * DAY_NS
    out = np.empty(len(ordered), dtype=np.int64)
    out[order] = shifted
    return pd.Series(out.view("datetime64[ns]"), index=values.index)


def per_group_path(df: pd.DataFrame, lower_bound: int, upper_bound: int) -> pd.Series:
    """Group by entity, then convert, sort, walk and write back every group's frame."""
    parts = []
    for _, group in df.groupby("entity"):
        frame = group[["d"]].copy()
        frame["d"] = pd.to_datetime(frame["d"])
        ordered = frame.sort_values("d")
        gaps = ordered["d"].diff().dt.days.fillna(0).astype(np.int64).to_numpy()
        values = ordered["d"].to_numpy().copy()
        delta_prev = -lower_bound
        for i in range(len(values)):
            diff = -int(gaps[i])
            if diff == 0:
                delta_next = secure_draw(max(-lower_bound, delta_prev), upper_bound)
                delta_prev = max(delta_prev, delta_next)
            else:
                delta_next = secure_draw(max(-lower_bound, delta_prev + diff + 1), upper_bound)
                delta_prev = delta_next
            values[i] = values[i] + np.timedelta64(delta_next, "D")
        parts.append(pd.Series(values, index=ordered.index).sort_index())
    return pd.concat(parts).reindex(df.index)


def bench_date_shift(rows: int, entities: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    column = date_column(rows, rng)
    python_seconds, _ = timed(python_walk, column, 0, 5)
    frame = pd.DataFrame({"d": column.copy()})
    mask = DateShiftMask("d")
    native_seconds, _ = timed(mask.transform, frame)
    print(
        "date shift, order kept, %d rows: python %.3f s, native %.3f s, ratio %.1f (target 50)"
        % (rows, python_seconds, native_seconds, python_seconds / native_seconds)
    )

    lengths = rng.integers(1, 51, entities)
    ids = np.repeat(np.arange(entities), lengths)
    grouped = pd.DataFrame({"entity": ids, "d": date_column(len(ids), rng)})
    grouped = grouped.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    python_seconds, _ = timed(per_group_path, grouped, 0, 5)
    frame = grouped.copy()
    mask = DateShiftMask("d", entity_col="entity")
    native_seconds, _ = timed(mask.transform, frame)
    print(
        "date shift, order per entity, %d entities (%d rows): python %.3f s, native %.3f s, "
        "ratio %.1f (target 100)"
        % (entities, len(ids), python_seconds, native_seconds, python_seconds / native_seconds)
    )


def text_column(count: int, rng: np.random.Generator) -> pd.Series:
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz0123456789"))
    wide = np.array(list("éüßøñ日本語ж€"))
    lengths = rng.integers(3, 26, count)
    texts = []
    for i, n in enumerate(lengths):
        chars = letters[rng.integers(0, len(letters), n)]
        if i % 10 == 0:
            chars[rng.integers(0, n)] = wide[rng.integers(0, len(wide))]
        texts.append("".join(chars))
    return pd.Series(texts, dtype=object)


def python_redaction(column: pd.Series, portion: float) -> pd.Series:
    """``astype(str)``, then ``re.sub`` of the positional pattern on every value."""

    def mask_val(val: str) -> str:
        count = int(np.ceil(len(val) * portion))
        return re.sub("^.{%d}" % count, "*" * count, val)

    return column.astype(str, copy=False).apply(mask_val)


def bench_redaction(count: int, seed: int) -> None:
    rng = np.random.default_rng(seed)
    column = text_column(count, rng)
    python_seconds, expected = timed(python_redaction, column, 0.75)
    frame = pd.DataFrame({"t": column})
    native_seconds, _ = timed(RedactionMask("t").transform, frame)
    assert frame["t"].tolist() == expected.tolist()
    print(
        "redaction by position, %d values: python %.3f s, native %.3f s, ratio %.1f (target 15)"
        % (count, python_seconds, native_seconds, python_seconds / native_seconds)
    )


def email_texts(chars: int) -> dict:
    """One long word run without an at sign, and one with a lone at sign near its start."""
    run = "".join("abcdefghij0123456789"[i % 20] for i in range(chars))
    return {"no at sign": run, "one at sign": "@ " + run[2:]}


def note(index: int) -> str:
    """A 1,539-character note: a sentence with one address and a long reference token."""
    head = "Patient %03d seen today; contact jane.doe%d@example.org for the report, ref " % (
        index,
        index,
    )
    token = "".join("Xq7Rb2Lm9Tz4"[(i * 7 + index) % 12] for i in range(1539 - len(head) - 1))
    return head + token + "."


def bench_email(max_chars: int, notes: int) -> None:
    preset = patterns["email"]
    for chars in (1_000, 2_000, 10_000):
        if chars > max_chars:
            continue
        for label, text in email_texts(chars).items():
            frame = pd.DataFrame({"t": [text]})
            seconds, _ = timed(RedactionMask("t", **preset).transform, frame)
            print("email preset, %d characters, %s: %.3f s" % (chars, label, seconds))
    frame = pd.DataFrame({"t": [note(i) for i in range(notes)]})
    seconds, out = timed(RedactionMask("t", **preset).transform, frame)
    assert all("***@example.org" in v for v in out["t"])
    print("email preset, %d notes of 1539 characters: %.3f s" % (notes, seconds))


def adversarial_texts(chars: int) -> dict:
    """Texts that would make a preset scan again from many of their characters."""
    return {
        "quotes": '"' * chars,
        "escaped quotes": '"' + '\\"' * (chars // 2),
        "unclosed quote": '"' + "ab " * (chars // 3),
        "quoted, no at sign": '"a" ' * (chars // 4),
        "at signs and brackets": "@[" * (chars // 2),
        "literal without end": "x@[" + "1" * chars,
        "digits": "1" * chars,
        "groups split by spaces": "1234 " * (chars // 5),
        "groups split by dots": "1234.123456." * (chars // 12),
        "groups split by tabs": "1234\t" * (chars // 5),
        "groups split by two spaces": "1234  " * (chars // 6),
    }


def bench_adversarial(chars: int) -> None:
    worst = 0.0
    for label, text in adversarial_texts(chars).items():
        for preset in ("email", "credit_card"):
            frame = pd.DataFrame({"t": [text]})
            seconds, _ = timed(RedactionMask("t", **patterns[preset]).transform, frame)
            worst = max(worst, seconds)
            print("%s preset, %d characters, %s: %.3f s" % (preset, len(text), label, seconds))
    print("redaction presets, adversarial texts: worst %.3f s" % worst)


# A short code and a longer one.
PSEUDONYM_PATTERNS = (r"[A-Z]{2}\d{6}", r"[A-Z]{3}-\d{4}-[a-z]{4}-\d{2}")


def plain_pseudonyms(values: list, pattern: str, seed: int) -> dict:
    """One ``rstr.Xeger`` and one seeded ``random.Random`` per value, redrawn while taken."""
    mapping: dict = {}
    taken: set = set()
    for value in values:
        digest = int.from_bytes(hashlib.sha256(value.encode("utf-8")).digest(), "big")
        expander = rstr.Xeger(random.Random(seed + digest))
        pseudonym = expander.xeger(pattern)
        while pseudonym in taken:
            pseudonym = expander.xeger(pattern)
        mapping[value] = pseudonym
        taken.add(pseudonym)
    return mapping


def bench_pseudonyms(max_ids: int, seed: int) -> None:
    for pattern, count in itertools.product(PSEUDONYM_PATTERNS, (10_000, 100_000)):
        if count > max_ids:
            continue
        values = ["id-%06d" % i for i in range(count)]
        plain_seconds, expected = timed(plain_pseudonyms, values, pattern, seed)
        frame = pd.DataFrame({"c": values})
        mask = FormatPreservingMask("c", pattern, seed=seed)
        start = time.perf_counter()
        mask.fit(frame).transform(frame)
        mask_seconds = time.perf_counter() - start
        same = mask.mapping == expected
        print(
            "format-preserving fit + transform, %d distinct ids, pattern %s: plain %.3f s, "
            "mask %.3f s, ratio %.1f (target 10), same pseudonyms: %s"
            % (count, pattern, plain_seconds, mask_seconds, plain_seconds / mask_seconds, same)
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--entities", type=int, default=10_000)
    parser.add_argument("--texts", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--email-chars", type=int, default=10_000)
    parser.add_argument("--notes", type=int, default=20)
    parser.add_argument("--adversarial-chars", type=int, default=100_000)
    parser.add_argument("--ids", type=int, default=100_000)
    parser.add_argument("--only", default="date,redaction,email,adversarial,pseudonyms")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if "date" in only:
        bench_date_shift(args.rows, args.entities, args.seed)
    if "redaction" in only:
        bench_redaction(args.texts, args.seed)
    if "email" in only:
        bench_email(args.email_chars, args.notes)
    if "adversarial" in only:
        bench_adversarial(args.adversarial_chars)
    if "pseudonyms" in only:
        bench_pseudonyms(args.ids, args.seed)


if __name__ == "__main__":
    main()
