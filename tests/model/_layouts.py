"""Stand-in tables of composite texts: values that share one layout of fields."""

import numpy as np
import pandas as pd

TERM = r"\d{4}\.\d\d\.\d\d - \d{4}\.\d\d\.\d\d  \((Death|Resignation|Term end|Coup|Election lost)\)"
REASONS = ["Death", "Resignation", "Term end", "Coup", "Election lost"]
COUNTRIES = ["France", "Spain", "Chile", "Kenya", "Japan", "Peru", "Italy", "Norway", "Ghana"]
LABEL = r"[A-Z][a-z]+\.(%s)\.\d{4}\.\d{4}\.(Dem|Rep|Ind)" % "|".join(COUNTRIES)
_SYLLABLES = ["ka", "lo", "mi", "ran", "te", "vu", "sel", "bor", "an", "do", "fi", "gu", "har"]


def terms(n=600, seed=0):
    """Terms of office: "1887.05.12 - 1893.10.30  (Death)" (start, end 200 days to 12 years
    later, a reason of five) in about 93% of the rows; a start alone ("1887.05.12 - ", in office)
    in 4% and "unknown" in 2%."""
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("1850-01-01") + pd.to_timedelta(rng.integers(0, 150 * 365, n), unit="D")
    end = start + pd.to_timedelta(rng.integers(200, 12 * 365, n), unit="D")
    reason = rng.choice(REASONS, n, p=[0.2, 0.2, 0.4, 0.1, 0.1])
    texts = [
        "%s - %s  (%s)" % (s.strftime("%Y.%m.%d"), e.strftime("%Y.%m.%d"), r)
        for s, e, r in zip(start, end, reason, strict=True)
    ]
    other = rng.random(n)
    for i in np.flatnonzero(other < 0.04):
        texts[i] = "%s - " % start[i].strftime("%Y.%m.%d")
    for i in np.flatnonzero((other >= 0.04) & (other < 0.06)):
        texts[i] = "unknown"
    return pd.Series(texts, dtype=object, name="term")


def names(n, rng):
    """``n`` distinct made-up names of two to four syllables."""
    found = {}
    while len(found) < n:
        name = "".join(rng.choice(_SYLLABLES, rng.integers(2, 5))).capitalize()
        found.setdefault(name, None)
    return list(found)


def labels(n=600, seed=1):
    """Distinct labels "Name.Country.1960.1966.Dem" (a distinct name, a country of nine, a start
    year, an end year 1 to 14 later, a party of three); 5% without the end and the party."""
    rng = np.random.default_rng(seed)
    people = names(n, rng)
    countries = rng.choice(COUNTRIES, n)
    start = rng.integers(1945, 2010, n)
    end = start + rng.integers(1, 15, n)
    party = rng.choice(["Dem", "Rep", "Ind"], n, p=[0.45, 0.45, 0.1])
    texts = [
        "%s.%s.%d.%d.%s" % row for row in zip(people, countries, start, end, party, strict=True)
    ]
    for i in np.flatnonzero(rng.random(n) < 0.05):
        texts[i] = "%s.%s.%d" % (people[i], countries[i], start[i])
    return pd.Series(texts, dtype=object, name="label")


def layout_share(texts, pattern):
    """The share of the present texts that match ``pattern`` whole."""
    present = pd.Series(texts).dropna().astype(str)
    return float(present.str.fullmatch(pattern).mean())
