"""A section of the fidelity report: whole-number codes with their labels, values seen once with
the engine column they were seen with, and counters learned as numbers.

Each table is learned as a user would and as many rows are generated; printed beside the
table's own figure:

- codes: the share of generated (code, label) pairs that the table holds (the table: 100%),
  target >= 99%, on a stand-in of 51 state codes with their gaps over 16 years (816 rows)
  and on public tables: the state panel with FIPS codes (``causaldata__texas``: ``statefip``
  and ``state``), country codes of a panel (``stevedata__USFAHR``: ``ccode`` and ``country``)
  and county codes of radon measurements (``HLMdiag__radon``: ``county`` and
  ``county.name``);
- values seen once: the share of generated (city, state) pairs that the table holds, target
  >= 99%, on a stand-in of an airport table (3,376 rows, 2,674 city names, 578 of them seen
  twice or more, 178 of those in one state, the others in states drawn at random) and on any
  airport table of /work/data with ``city`` and ``state`` columns; beside it the share of
  rows whose city the table shows once (table and generated: rare cities come back no more
  often than they occur) and the share of generated rows equal to a row of the table on the
  city, state and coordinates;
- counters: the correlation of the year with the capital, table and generated, target within
  40% of the table's, on a stand-in panel of 11 firms over 20 years and on the Grunfeld
  investment panels (``AER__Grunfeld``, ``Grunfeld``).

Public tables are read from /work/data when present and skipped when absent. The fidelity
report (``bench_fidelity.py``) adds the section after its own (``--whole-numbers also``), runs
it alone (``only``) or not at all (``no``); ``--whole-numbers-iterations`` sets the steps each
table is learned for (default 500).
"""

import argparse
import glob
import json
import os
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

DATA = "/work/data"
TARGET_PAIRS = 0.99
TARGET_CORRELATION = 0.4

SYLLABLES = ["ka", "lo", "mi", "ne", "ro", "sa", "tu", "vel", "dan", "bor", "ish", "ten", "gar"]
# State codes with the gaps FIPS codes have (51 of 1..56).
STATE_CODES = [c for c in range(1, 57) if c not in (3, 7, 14, 43, 52)]

Learn = Callable[[pd.DataFrame, Optional[int], int], Tuple[pd.DataFrame, Dict[str, Any]]]


def _word(rng: np.random.Generator) -> str:
    return "".join(rng.choice(SYLLABLES, int(rng.integers(2, 4)))).capitalize()


def _names(count: int, rng: np.random.Generator, spaced: float = 0.2) -> List[str]:
    found: set = set()
    while len(found) < count:
        found.add(_word(rng) + (" " + _word(rng) if rng.random() < spaced else ""))
    names = sorted(found)
    rng.shuffle(names)
    return names


def code_table(seed: int = 0, years: int = 16) -> pd.DataFrame:
    """Each of 51 states over ``years`` years: its code, its name and a few figures."""
    rng = np.random.default_rng(seed)
    names = dict(zip(STATE_CODES, _names(len(STATE_CODES), rng, spaced=0.1), strict=True))
    code = np.repeat(STATE_CODES, years)
    level = dict(zip(STATE_CODES, rng.lognormal(8.0, 0.8, len(STATE_CODES)), strict=True))
    return pd.DataFrame(
        {
            "statefip": code,
            "year": np.tile(np.arange(1985, 1985 + years), len(STATE_CODES)),
            "income": [int(level[c] * rng.lognormal(0.0, 0.1)) for c in code],
            "rate": rng.normal(6.0, 1.5, len(code)).round(1),
            "state": np.asarray([names[c] for c in code], dtype=object),
        }
    )


def airport_table(
    seed: int = 0, rows: int = 3376, names: int = 2674, repeated: int = 578, spread: int = 400
) -> pd.DataFrame:
    """Airports: ``names`` city names over ``rows`` rows, ``repeated`` of them seen twice or
    more; ``spread`` of those name places in states drawn at random (a name in several
    states), the others one place in one state; 56 states of skewed shares."""
    rng = np.random.default_rng(seed)
    cities = _names(names, rng)
    states = np.asarray(["S%02d" % i for i in range(56)], dtype=object)
    weights = 1.0 / np.arange(1, 57) ** 0.8
    weights /= weights.sum()
    extra = rows - names
    counts = 2 + rng.multinomial(extra - repeated, np.ones(repeated) / repeated)
    city, state = [], []
    for i, name in enumerate(cities):
        k = int(counts[i]) if i < repeated else 1
        if i < spread:
            where = list(rng.choice(states, k, p=weights))
        else:
            where = [rng.choice(states, p=weights)] * k
        city += [name] * k
        state += where
    order = rng.permutation(len(city))
    city_values = np.asarray(city, dtype=object)[order]
    state_values = np.asarray(state, dtype=object)[order]
    n = len(city_values)
    lat = {s: rng.uniform(25, 48) for s in states}
    lon = {s: rng.uniform(-120, -70) for s in states}
    letters = list("ABCDEFGHJKLMNPRSTUVWXYZ0123")
    codes = np.array(np.meshgrid(letters, letters, letters)).reshape(3, -1).T
    return pd.DataFrame(
        {
            "iata": ["".join(c) for c in rng.permutation(codes)[:n]],
            "airport": [_word(rng) + " " + _word(rng) for _ in range(n)],
            "city": city_values,
            "state": state_values,
            "country": np.where(rng.random(n) < 0.998, "USA", "Palau").astype(object),
            "lat": np.round([lat[s] + rng.normal(0, 1.5) for s in state_values], 8),
            "long": np.round([lon[s] + rng.normal(0, 2.0) for s in state_values], 8),
        }
    )


def panel_table(seed: int = 0, firms: int = 11, years: int = 20) -> pd.DataFrame:
    """Firms over years, their capital growing with the year."""
    rng = np.random.default_rng(seed)
    year = np.tile(np.arange(1935, 1935 + years), firms)
    base = np.repeat(rng.lognormal(5.0, 1.0, firms), years)
    capital = base * (1.0 + 0.1 * (year - 1935)) * rng.lognormal(0.0, 0.3, len(year))
    return pd.DataFrame(
        {
            "invest": (capital * rng.lognormal(-0.5, 0.4, len(year))).round(1),
            "value": (capital * rng.lognormal(1.5, 0.5, len(year))).round(1),
            "capital": capital.round(1),
            "firm": np.repeat(["firm %02d" % i for i in range(firms)], years).astype(object),
            "year": year,
        }
    )


def _read(path: str) -> Optional[pd.DataFrame]:
    if not os.path.exists(path):
        return None
    df = pd.read_csv(path)
    return df.drop(columns=[c for c in ("rownames", "Unnamed: 0") if c in df.columns])


def _pairs_kept(real: pd.DataFrame, synth: pd.DataFrame, a: str, b: str) -> Tuple[float, float]:
    """The share of the table's and of the generated (a, b) pairs (both present) that the
    table holds."""
    both = real[[a, b]].dropna()
    seen = set(zip(both[a], both[b], strict=True))
    out = synth[[a, b]].dropna()
    kept = [pair in seen for pair in zip(out[a], out[b], strict=True)]
    return 1.0, float(np.mean(kept)) if kept else float("nan")


def _pairs_row(name: str, real: pd.DataFrame, synth: pd.DataFrame, a: str, b: str) -> Dict:
    table, generated = _pairs_kept(real, synth, a, b)
    return {
        "column": name,
        "real": table,
        "synth": generated,
        "pass": bool(generated >= TARGET_PAIRS),
    }


def _seen_once_row(name: str, real: pd.DataFrame, synth: pd.DataFrame) -> Dict:
    row = _pairs_row(name, real, synth, "city", "state")
    counts = real["city"].value_counts()
    once = set(counts[counts == 1].index)
    row["seen_once_table"] = float(real["city"].isin(once).mean())
    row["seen_once_synth"] = float(synth["city"].isin(once).mean())
    keys = [c for c in ("city", "state", "lat", "long") if c in real.columns]
    rows = set(map(tuple, real[keys].astype(str).to_numpy()))
    row["rows_copied"] = float(
        np.mean([tuple(r) in rows for r in synth[keys].astype(str).to_numpy()])
    )
    return row


def _correlation_row(name: str, real: pd.DataFrame, synth: pd.DataFrame) -> Dict:
    table = float(real["year"].corr(real["capital"]))
    generated = float(synth["year"].corr(synth["capital"]))
    return {
        "column": name,
        "real": table,
        "synth": generated,
        "pass": bool(abs(generated - table) <= TARGET_CORRELATION * abs(table)),
        "ratio": generated / table if table else float("nan"),
    }


def _airport_tables() -> List[Tuple[str, pd.DataFrame]]:
    found = []
    for path in sorted(glob.glob(os.path.join(DATA, "**", "*airport*.csv"), recursive=True)):
        df = _read(path)
        if df is not None and {"city", "state"} <= set(df.columns):
            found.append((os.path.basename(path), df))
    return found


def section_rows(learn: Learn, iterations: Optional[int], seed: int = 0) -> List[Dict[str, Any]]:
    """The section's rows (see the module), each table learned by ``learn(df, iterations,
    verbose)``; a table that fails gives an error row."""
    cases: List[Tuple[str, Callable[[], Optional[pd.DataFrame]], Any]] = [
        ("codes: stand-in", lambda: code_table(seed), ("statefip", "state")),
        ("codes: texas", lambda: _read(DATA + "/r/causaldata__texas.csv"), ("statefip", "state")),
        ("codes: USFAHR", lambda: _read(DATA + "/r/stevedata__USFAHR.csv"), ("ccode", "country")),
        ("codes: radon", lambda: _read(DATA + "/r/HLMdiag__radon.csv"), ("county", "county.name")),
        ("seen once: airport stand-in", lambda: airport_table(seed), "city"),
    ]
    cases += [("seen once: " + name, lambda df=df: df, "city") for name, df in _airport_tables()]
    cases += [
        ("counters: panel stand-in", lambda: panel_table(seed), "year"),
        ("counters: AER Grunfeld", lambda: _read(DATA + "/r/AER__Grunfeld.csv"), "year"),
        ("counters: Grunfeld", lambda: _read(DATA + "/Grunfeld.csv"), "year"),
    ]
    rows = []
    for name, make, kind in cases:
        try:
            df = make()
            if df is None:
                rows.append({"column": name, "error": "skipped (not in %s)" % DATA})
                continue
            synth, _ = learn(df, iterations, 0)
            if isinstance(kind, tuple):
                rows.append(_pairs_row(name, df, synth, *kind))
            elif kind == "city":
                rows.append(_seen_once_row(name, df, synth))
            else:
                rows.append(_correlation_row(name, df, synth))
        except Exception as exc:  # noqa: BLE001 - the report goes on
            rows.append({"column": name, "error": "%s: %s" % (type(exc).__name__, exc)})
    return rows


def add_arguments(parser: argparse.ArgumentParser, iterations: Callable[[str], Any]) -> None:
    """The section's options (see the module), ``iterations`` reading a count or "None"."""
    parser.add_argument(
        "--whole-numbers",
        choices=("also", "only", "no"),
        default="also",
        help="the section of whole-number codes, values seen once and counters: after the "
        "report, alone, or not at all",
    )
    parser.add_argument(
        "--whole-numbers-iterations",
        type=iterations,
        default=500,
        help="steps of each table of that section, or None (open-ended)",
    )


def run(
    args: argparse.Namespace,
    results: Dict[str, Any],
    learn: Learn,
    print_section: Callable[[str, str, List[Dict[str, Any]]], None],
    jsonable: Optional[Callable[[Any], Any]] = None,
) -> int:
    """Learn the section's tables, print the section with ``print_section`` and add its rows
    to ``results["sections"]``; with ``jsonable``, write ``results`` to ``--json`` as well
    (the section run alone). Returns 0."""
    rows = section_rows(learn, args.whole_numbers_iterations, args.seed)
    results["sections"]["whole-number codes, values seen once, counters"] = rows
    target = "pairs >= %.0f%%, correlation within %.0f%%" % (
        100 * TARGET_PAIRS,
        100 * TARGET_CORRELATION,
    )
    print_section("whole-number codes, values seen once, counters", target, rows)
    if jsonable is not None and args.json:
        with open(args.json, "w") as fp:
            json.dump(jsonable(results), fp, indent=1)
    return 0
