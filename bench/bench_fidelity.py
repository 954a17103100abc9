"""Output like the input: how faithfully the tabular synthesizer keeps the traits of real tables.

The table (generated, ``--rows`` rows, default 30,000; :func:`make_table`) has the traits that
real tables have and that a synthesizer easily loses:

- text categories with shares from 0.2% to 60% and 5-50% missing values (None or NaN), a
  ``category`` column, a True/False/None column, a pandas ``string`` column with ``pd.NA``;
- spikes: ``amount`` is 0 in 97% of rows and log-normal otherwise, ``capped`` holds its cap in
  about 30% of rows;
- formats: ``whole`` holds whole numbers in floats (20% missing), ``decimal1`` one-decimal
  floats, ``day`` dates at midnight, ``stamp`` times in Europe/Paris, ``joined_text`` dates as
  ``%Y-%m-%d`` text;
- links: ``code_int`` is a fixed one-to-one code of ``code_text``, ``state`` a function of
  ``city``, and ``seasonal`` has a mean that follows the month of ``day``;
- a 300-category column ``many``.

The table is learned as a user would (table meta, ``TessaroSynthesizer``, ``learn`` with
``--iterations`` steps or open-ended), as many rows are synthesized, and the report prints the
real beside the synthetic figure with the target and PASS/MISS, one section per score: missing
shares, total variation of the categories, spikes (share, KS distance of the rest, mean), whole
numbers, decimals and midnight dates, dtypes, link agreement, month means, the quality score of
``sdmetrics`` (if installed), and the time of learning (with the cores kept busy) and synthesis;
then the section of what a row holds together on stand-ins and public tables
(``fidelity_within_rows.py``: columns missing together, numbers pinned by a category).

A column missing from the output or a failing score is printed and the report goes on. When
learning or synthesizing the whole table fails, the error is printed, every column is tried on
its own in a short run, and the table is learned again without the columns that fail alone;
the report lists them as left out. ``--drop`` leaves columns out by hand.

With ``--texts`` two more sections follow (:mod:`fidelity_texts`, on stand-ins and the public
tables of /work/data that are present): numbers written as text (in form and range, copied)
and composite texts (share in their layout), each beside the figure of the model such columns
got before; ``--texts-only`` prints only those. With ``--row-rules`` a further section learns
stand-ins and public tables of one-hot groups and sums (:mod:`fidelity_row_rules`) and prints
the share of rows that keep each rule in the table, with the rule and without it. A further
section (``fidelity_whole_numbers.py``: whole-number codes with their labels, city names
mostly seen once, counters) follows, or runs alone (``--whole-numbers also|only|no``).

Run: ``python bench/bench_fidelity.py [--rows N] [--iterations N|None] [--seed N] [--deterministic]
[--json out.json] [--verbose N] [--drop a,b] [--texts | --texts-only]
[--within-rows yes|no|only] [--within-iterations N] [--data DIR]
[--row-rules [--row-rules-iterations N]] [--whole-numbers ...]``. ``make_table`` can be
imported by other scripts.
"""

import argparse
import json
import math
import os
import resource
import sys
import time
import traceback
import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import stats  # noqa: E402

CATEGORICAL = (
    "tier",
    "channel",
    "region",
    "segment",
    "active",
    "label",
    "code_text",
    "code_int",
    "city",
    "state",
    "many",
)
SPIKES = ("amount", "capped")
WHOLE = ("whole", "code_int")
CAP = 100.0

TIERS = ["basic", "plus", "pro", "team", "enterprise", "legacy"]
TIER_SHARES = [0.60, 0.20, 0.10, 0.06, 0.038, 0.002]
CODE_TEXT = ["K%02d" % i for i in range(16)]
# A fixed one-to-one code, not the position: the synthesizer cannot take it from the order.
CODE_INT = dict(
    zip(
        CODE_TEXT,
        [317, 42, 905, 11, 260, 733, 58, 499, 124, 871, 6, 640, 388, 97, 212, 555],
        strict=True,
    )
)
STATES = [
    "Avren",
    "Belmor",
    "Corsa",
    "Dunlow",
    "Estrel",
    "Fenwick",
    "Galdor",
    "Harrow",
    "Istra",
    "Jorvik",
    "Kessel",
    "Lumen",
]
CITIES = ["city_%02d" % i for i in range(40)]
# Every city in one state, the states of unequal size.
CITY_STATE = {city: STATES[(i * 7) % 23 % 12] for i, city in enumerate(CITIES)}

TARGET_MISSING = 0.01
TARGET_TVD = 0.03
TARGET_SPIKE = 0.01
TARGET_KS = 0.05
TARGET_LINK = 0.95
TARGET_QUALITY = 0.92


# -- the table --------------------------------------------------------------------------------


def _shares(k: int, power: float) -> np.ndarray:
    weights = 1.0 / np.arange(1, k + 1) ** power
    return weights / weights.sum()


def _with_missing(
    values: np.ndarray, rng: np.random.Generator, share: float, marker: Any
) -> np.ndarray:
    out = values.astype(object)
    out[rng.random(len(out)) < share] = marker
    return out


def make_table(rows: int = 30_000, seed: int = 0) -> pd.DataFrame:
    """The benchmark table of ``rows`` rows (see the module description), drawn with ``seed``."""
    rng = np.random.default_rng(seed)
    n = rows
    tier = _with_missing(rng.choice(TIERS, n, p=TIER_SHARES), rng, 0.05, None)
    channel = _with_missing(
        rng.choice(["web", "store", "phone", "partner"], n, p=[0.45, 0.3, 0.2, 0.05]),
        rng,
        0.3,
        np.nan,
    )
    region = _with_missing(
        rng.choice(["north", "south", "east", "west", "centre"], n, p=[0.3, 0.25, 0.2, 0.15, 0.1]),
        rng,
        0.5,
        None,
    )
    segment = pd.Categorical(
        _with_missing(
            rng.choice(["small", "medium", "large"], n, p=[0.5, 0.35, 0.15]), rng, 0.1, None
        ),
        categories=["small", "medium", "large"],
    )
    active = _with_missing(rng.random(n) < 0.7, rng, 0.08, None)

    amount = np.where(rng.random(n) < 0.97, 0.0, rng.lognormal(4.0, 1.0, n).round(2))
    whole = np.minimum(rng.negative_binomial(3, 0.06, n), 200).astype(np.float64)
    whole[rng.random(n) < 0.2] = np.nan
    decimal1 = rng.normal(14.0, 8.0, n).round(1)
    decimal1[rng.random(n) < 0.03] = np.nan

    day = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 3 * 365, n), unit="D")
    month = np.asarray(day.month)
    seasonal = 10.0 * np.sin(2.0 * np.pi * (month - 1) / 12.0) + rng.normal(20.0, 2.0, n)

    code_text = rng.choice(CODE_TEXT, n, p=_shares(16, 0.7))
    code_int = np.array([CODE_INT[c] for c in code_text], dtype=np.int64)
    city = rng.choice(CITIES, n, p=_shares(40, 1.0))
    state = np.array([CITY_STATE[c] for c in city], dtype=object)

    label = pd.array(
        _with_missing(
            rng.choice(["red", "green", "blue", "amber"], n, p=[0.4, 0.3, 0.2, 0.1]), rng, 0.1, None
        ),
        dtype="string",
    )
    seconds = np.sort(rng.uniform(0, 2 * 365 * 86400, n))[rng.permutation(n)]
    stamp = (
        pd.Timestamp("2022-01-01", tz="UTC") + pd.to_timedelta(seconds.round(), unit="s")
    ).tz_convert("Europe/Paris")
    stamp = pd.Series(stamp).where(rng.random(n) >= 0.06)

    many = rng.choice(["item_%03d" % i for i in range(300)], n, p=_shares(300, 0.8))
    capped = np.minimum(rng.gamma(2.0, 40.0, n).round(2), CAP)
    joined = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 2500, n), unit="D")
    joined_text = _with_missing(np.asarray(joined.strftime("%Y-%m-%d")), rng, 0.07, None)

    df = pd.DataFrame(
        {
            "tier": tier,
            "channel": channel,
            "region": region,
            "segment": segment,
            "active": active,
            "amount": amount,
            "whole": whole,
            "decimal1": decimal1,
            "day": pd.Series(day.values.astype("datetime64[ns]")),
            "seasonal": seasonal,
            "code_text": code_text.astype(object),
            "code_int": code_int,
            "city": city.astype(object),
            "state": state,
            "label": label,
            "stamp": stamp,
            "many": many.astype(object),
            "capped": capped,
            "joined_text": joined_text,
        }
    )
    return df


# -- small helpers ----------------------------------------------------------------------------


def _row(name: str, real: Any, synth: Any, ok: Optional[bool], **more: Any) -> Dict[str, Any]:
    row = {"column": name, "real": real, "synth": synth, "pass": ok}
    row.update(more)
    return row


def _error_row(name: str, exc: BaseException) -> Dict[str, Any]:
    if isinstance(exc, KeyError):
        message = "column missing from the output: %s" % exc
    else:
        message = "%s: %s" % (type(exc).__name__, exc)
    return {"column": name, "error": message}


def _per_column(columns: Any, score: Callable[[str], Dict[str, Any]]) -> List[Dict[str, Any]]:
    """``score(column)`` for every column; a failing column gives an error row."""
    rows = []
    for name in columns:
        try:
            rows.append(score(name))
        except Exception as exc:  # noqa: BLE001 - the report goes on
            rows.append(_error_row(name, exc))
    return rows


def _is_missing(value: Any) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _key(value: Any) -> Any:
    """A comparable category key: whole floats as ints, everything else as text."""
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if (
        isinstance(value, (float, np.floating))
        and math.isfinite(value)
        and float(value).is_integer()
    ):
        return str(int(value))
    return str(value)


def _present_shares(series: pd.Series) -> pd.Series:
    present = [_key(v) for v in series.tolist() if not _is_missing(v)]
    if not present:
        return pd.Series(dtype=float)
    return pd.Series(present).value_counts(normalize=True)


def _numeric(series: pd.Series) -> np.ndarray:
    """The non-missing values as float64; values that are not numbers are missing."""
    if pd.api.types.is_bool_dtype(series.dtype):
        series = series.astype(float)
    values = pd.to_numeric(series, errors="coerce").astype(float).to_numpy()
    return values[~np.isnan(values)]


def _datetimes(series: pd.Series) -> pd.Series:
    """The values as datetimes (text parsed, tz-aware kept), the unparsable ones missing."""
    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        return series
    return pd.to_datetime(series, errors="coerce")


# -- the scores (each takes the real and the synthetic frame) ---------------------------------


def missing_shares(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """The missing share of every column (target: within 0.01 of the real)."""

    def score(name: str) -> Dict[str, Any]:
        r, s = float(real[name].isna().mean()), float(synth[name].isna().mean())
        return _row(name, r, s, abs(r - s) <= TARGET_MISSING, diff=s - r)

    return _per_column(real.columns, score)


def total_variation(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Total variation distance of the present values of every categorical column (<= 0.03)."""

    def score(name: str) -> Dict[str, Any]:
        r, s = _present_shares(real[name]), _present_shares(synth[name])
        tvd = 0.5 * float(r.subtract(s, fill_value=0.0).abs().sum())
        unseen = sorted(set(s.index) - set(r.index))
        return _row(
            name,
            int(len(r)),
            int(len(s)),
            tvd <= TARGET_TVD,
            tvd=tvd,
            unseen=len(unseen),
            rarest_real=float(r.min()) if len(r) else None,
            rarest_kept=bool(r.idxmin() in s.index) if len(r) else None,
        )

    return _per_column(CATEGORICAL, score)


def spike_value(series: pd.Series) -> float:
    """The most frequent value of a numeric column (0 for ``amount``, the cap for ``capped``)."""
    values = _numeric(series)
    uniques, counts = np.unique(values, return_counts=True)
    return float(uniques[np.argmax(counts)])


def spikes(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Share of the spike value (within 0.01), KS distance of the other values (<= 0.05), mean."""

    def score(name: str) -> Dict[str, Any]:
        spike = spike_value(real[name])
        r, s = _numeric(real[name]), _numeric(synth[name])
        r_share = float(np.mean(r == spike))
        s_share = float(np.mean(s == spike)) if len(s) else float("nan")
        r_tail, s_tail = r[r != spike], s[s != spike]
        ks = float(stats.ks_2samp(r_tail, s_tail).statistic) if len(s_tail) else float("nan")
        return _row(
            name,
            r_share,
            s_share,
            abs(r_share - s_share) <= TARGET_SPIKE and ks <= TARGET_KS,
            spike=spike,
            share_ok=abs(r_share - s_share) <= TARGET_SPIKE,
            ks_tail=ks,
            ks_ok=ks <= TARGET_KS,
            mean_real=float(r.mean()),
            mean_synth=float(s.mean()) if len(s) else float("nan"),
        )

    return _per_column(SPIKES, score)


def _present_numbers(series: pd.Series) -> Optional[np.ndarray]:
    """The present values of ``series`` as floats, or None when there are none."""
    present = series[series.notna()]
    if len(present) == 0:
        return None
    return pd.to_numeric(present, errors="coerce").astype(float).to_numpy()


def _whole_share(series: pd.Series) -> float:
    values = _present_numbers(series)
    if values is None:
        return float("nan")
    return float(np.mean(np.isfinite(values) & (values == np.round(values))))


def whole_numbers(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Share of whole numbers among the present values of ``whole`` and ``code_int`` (100%)."""

    def score(name: str) -> Dict[str, Any]:
        r, s = _whole_share(real[name]), _whole_share(synth[name])
        return _row(name, r, s, s == 1.0)

    return _per_column(WHOLE, score)


def _one_decimal_share(series: pd.Series) -> float:
    values = _present_numbers(series)
    if values is None:
        return float("nan")
    close = np.abs(np.round(values, 1) - values) <= 1e-9 * np.maximum(1.0, np.abs(values))
    return float(np.mean(np.isfinite(values) & close))


def _midnight_share(series: pd.Series) -> float:
    values = _datetimes(series)
    present = series.notna()
    if present.sum() == 0:
        return float("nan")
    parsed = values[present]
    midnight = parsed.notna() & (parsed == parsed.dt.normalize())
    return float(midnight.mean())


def formats(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Share of ``decimal1`` values with at most one decimal and of ``day`` values at midnight
    (100% each)."""
    checks = {"decimal1": _one_decimal_share, "day": _midnight_share}

    def score(name: str) -> Dict[str, Any]:
        share = checks[name]
        r, s = share(real[name]), share(synth[name])
        return _row(name, r, s, s == 1.0)

    return _per_column(checks, score)


def dtypes(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """The dtype of every column (target: the same)."""

    def score(name: str) -> Dict[str, Any]:
        r, s = str(real[name].dtype), str(synth[name].dtype)
        return _row(name, r, s, r == s)

    rows = _per_column(real.columns, score)
    extra = [c for c in synth.columns if c not in real.columns]
    if extra:
        rows.append({"column": "(extra)", "error": "columns not in the input: %s" % extra})
    return rows


def _agreement(frame: pd.DataFrame, key: str, value: str, mapping: Dict[Any, Any]) -> float:
    expected = frame[key].map(lambda v: None if _is_missing(v) else mapping.get(_key(v)))
    got = frame[value].map(lambda v: None if _is_missing(v) else _key(v))
    expected = expected.map(lambda v: None if v is None else _key(v))
    return float(((expected == got) & expected.notna()).mean())


def links(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Share of rows where ``code_int`` is the code of ``code_text`` and ``state`` the state of
    ``city``, the mappings taken from the real table (>= 95%)."""
    pairs = {"code_text -> code_int": ("code_text", "code_int"), "city -> state": ("city", "state")}

    def score(label: str) -> Dict[str, Any]:
        key, value = pairs[label]
        both = real[[key, value]].dropna()
        mapping = dict(zip((_key(v) for v in both[key]), both[value], strict=True))
        r, s = _agreement(real, key, value, mapping), _agreement(synth, key, value, mapping)
        return _row(label, r, s, s >= TARGET_LINK)

    return _per_column(pairs, score)


def month_means(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """Mean of ``seasonal`` per month of ``day``; the largest difference is the score."""

    def means(frame: pd.DataFrame) -> pd.Series:
        month = _datetimes(frame["day"]).dt.month
        values = pd.to_numeric(frame["seasonal"], errors="coerce")
        return values.groupby(month).mean()

    r, s = means(real), means(synth)
    rows = []
    for month in range(1, 13):
        rm = float(r.get(month, float("nan")))
        sm = float(s.get(month, float("nan")))
        rows.append(_row("month %02d" % month, rm, sm, None, diff=sm - rm))
    diffs = [abs(row["diff"]) for row in rows]
    largest = float("nan") if any(math.isnan(d) for d in diffs) else max(diffs)
    spread = float(r.max() - r.min())
    rows.append(_row("largest |diff|", spread, largest, None, note="real: range of month means"))
    return rows


def _sdtype(series: pd.Series) -> Dict[str, Any]:
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return {"sdtype": "boolean"}
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return {"sdtype": "datetime"}
    if pd.api.types.is_numeric_dtype(dtype):
        return {"sdtype": "numerical"}
    present = series.dropna()
    is_object = pd.api.types.is_object_dtype(dtype)
    if is_object and len(present) and all(isinstance(v, (bool, np.bool_)) for v in present):
        return {"sdtype": "boolean"}
    if is_object and len(present):
        parsed = pd.to_datetime(present, format="%Y-%m-%d", errors="coerce")
        if parsed.notna().all():
            return {"sdtype": "datetime", "datetime_format": "%Y-%m-%d"}
    return {"sdtype": "categorical"}


def _for_report(frame: pd.DataFrame, metadata: Dict[str, Any]) -> pd.DataFrame:
    """The metadata's columns of ``frame`` in types the report handles: naive UTC times, object
    text, numbers as floats."""
    out = {}
    for name, meta in metadata["columns"].items():
        column = (
            frame[name] if name in frame.columns else pd.Series([None] * len(frame), dtype=object)
        )
        kind = meta["sdtype"]
        if kind == "datetime" and "datetime_format" in meta:
            parsed = pd.to_datetime(column, format=meta["datetime_format"], errors="coerce")
            column = parsed.dt.strftime(meta["datetime_format"]).astype(object)
            column = column.where(parsed.notna(), None)
        elif kind == "datetime":
            column = _datetimes(column)
            if getattr(column.dtype, "tz", None) is not None:
                column = column.dt.tz_convert("UTC").dt.tz_localize(None)
        elif kind == "numerical":
            column = pd.to_numeric(column, errors="coerce").astype(float)
        elif kind == "boolean":
            column = column.map(
                lambda v: None if _is_missing(v) else v in (True, "True", "true", 1)
            ).astype(object)
        else:
            column = column.map(lambda v: None if _is_missing(v) else _key(v)).astype(object)
        out[name] = column.reset_index(drop=True)
    return pd.DataFrame(out)


def quality(real: pd.DataFrame, synth: pd.DataFrame) -> List[Dict[str, Any]]:
    """The single-table quality score of ``sdmetrics`` (>= 0.92) and its properties."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            from sdmetrics.reports.single_table import QualityReport
    except ImportError:
        return [{"column": "quality", "error": "sdmetrics not installed"}]
    common = [name for name in real.columns if name in synth.columns]
    absent = [name for name in real.columns if name not in synth.columns]
    metadata = {"columns": {name: _sdtype(real[name]) for name in common}}
    report = QualityReport()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        report.generate(
            _for_report(real, metadata), _for_report(synth, metadata), metadata, verbose=False
        )
    score = float(report.get_score())
    rows = [_row("score", None, score, score >= TARGET_QUALITY)]
    for _, prop in report.get_properties().iterrows():
        rows.append(_row(str(prop["Property"]), None, float(prop["Score"]), None))
    if absent:
        rows.append({"column": "(not scored)", "error": "not in the output: %s" % absent})
    return rows


SCORES: List[Tuple[str, str, Callable[[pd.DataFrame, pd.DataFrame], List[Dict[str, Any]]]]] = [
    ("missing share", "|diff| <= %.2f" % TARGET_MISSING, missing_shares),
    ("total variation of present values", "tvd <= %.2f" % TARGET_TVD, total_variation),
    ("spikes", "share within %.2f, tail KS <= %.2f" % (TARGET_SPIKE, TARGET_KS), spikes),
    ("whole numbers", "synthetic 100%", whole_numbers),
    ("decimals and midnight dates", "synthetic 100%", formats),
    ("dtypes", "equal", dtypes),
    ("link agreement", "synthetic >= %.0f%%" % (100 * TARGET_LINK), links),
    ("month means of seasonal", "largest |diff| as small as possible", month_means),
    ("sdmetrics quality", "score >= %.2f" % TARGET_QUALITY, quality),
]


# -- the report -------------------------------------------------------------------------------


def _fmt(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        return "%.4f" % value
    return str(value)


def _verdict(ok: Optional[bool]) -> str:
    return "" if ok is None else ("PASS" if ok else "MISS")


def print_section(title: str, target: str, rows: List[Dict[str, Any]]) -> None:
    print()
    print("== %s (target: %s) ==" % (title, target))
    print("%-24s %16s %16s  %-4s  %s" % ("column", "real", "synthetic", "", "more"))
    for row in rows:
        if "error" in row:
            print("%-24s ERROR %s" % (row["column"], row["error"]))
            continue
        more = ", ".join(
            "%s=%s" % (k, _fmt(v))
            for k, v in row.items()
            if k not in ("column", "real", "synth", "pass")
        )
        print(
            "%-24s %16s %16s  %-4s  %s"
            % (row["column"], _fmt(row["real"]), _fmt(row["synth"]), _verdict(row["pass"]), more)
        )
    verdicts = [row.get("pass") for row in rows if row.get("pass") is not None]
    errors = sum("error" in row for row in rows)
    print("-- %d PASS, %d MISS, %d errors" % (sum(verdicts), len(verdicts) - sum(verdicts), errors))


def _cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _iterations(text: str) -> Optional[int]:
    return None if text.lower() == "none" else int(text)


def _jsonable(value: Any) -> Any:
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (np.floating, float)):
        value = float(value)
        return None if math.isnan(value) or math.isinf(value) else value
    if isinstance(value, (np.bool_,)):
        return bool(value)
    return value


def learn_and_synthesize(
    df: pd.DataFrame, iterations: Optional[int], verbose: int
) -> Tuple[pd.DataFrame, Dict[str, Any]]:
    """Learn ``df`` as a user would and synthesize as many rows; returns the rows and timings."""
    from vantelo import MetaExtractor, TessaroSynthesizer

    timing: Dict[str, Any] = {}
    wall = time.perf_counter()
    df_meta = MetaExtractor.extract(df)
    timing["extract_s"] = time.perf_counter() - wall
    synth = TessaroSynthesizer(df_meta=df_meta)
    wall, cpu = time.perf_counter(), _cpu_seconds()
    synth.learn(df, num_iterations=iterations, verbose=verbose)
    learn_wall, learn_cpu = time.perf_counter() - wall, _cpu_seconds() - cpu
    timing.update(
        learn_s=learn_wall,
        learn_cpu_s=learn_cpu,
        learn_s_per_1000_rows=1000.0 * learn_wall / len(df),
        learn_cores_busy=learn_cpu / learn_wall if learn_wall > 0 else float("nan"),
    )
    try:
        timing["steps"] = int(synth.optimizer.iterations.numpy())
    except Exception:  # noqa: BLE001 - the step count is only informative
        timing["steps"] = None
    wall, cpu = time.perf_counter(), _cpu_seconds()
    synth_df = synth.synthesize(num_rows=len(df))
    synth_wall, synth_cpu = time.perf_counter() - wall, _cpu_seconds() - cpu
    timing.update(
        synthesize_s=synth_wall,
        synthesize_cores_busy=synth_cpu / synth_wall if synth_wall > 0 else float("nan"),
    )
    return synth_df, timing


def failing_columns(df: pd.DataFrame, rows: int = 1000) -> Dict[str, str]:
    """The columns that fail to be learned or synthesized on their own (a short run on the
    first ``rows`` rows of each column alone), with the error."""
    failing = {}
    sample = df.head(rows)
    for name in df.columns:
        try:
            learn_and_synthesize(sample[[name]], iterations=1, verbose=0)
        except Exception as exc:  # noqa: BLE001 - reported, not raised
            failing[name] = "%s: %s" % (type(exc).__name__, exc)
    return failing


def _print_error(what: str, exc: BaseException) -> str:
    message = "%s: %s" % (type(exc).__name__, exc)
    print("\nERROR while %s: %s" % (what, message))
    traceback.print_exc(file=sys.stdout)
    sys.stdout.flush()
    return message


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=30_000)
    parser.add_argument(
        "--iterations", type=_iterations, default=None, help="steps, or None (open-ended)"
    )
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", default=None, help="write every figure to this file")
    parser.add_argument("--verbose", type=int, default=0, help="verbosity of learn")
    parser.add_argument("--drop", default="", help="comma-separated columns to leave out")
    parser.add_argument(
        "--deterministic",
        action="store_true",
        help="seed learning with --seed and run TensorFlow's ops deterministically, so that "
        "two runs of the same code give the same figures (slower)",
    )
    import fidelity_sections

    fidelity_sections.add_arguments(parser, _iterations)
    args = parser.parse_args()
    if args.deterministic:
        import keras
        import tensorflow as tf

        keras.utils.set_random_seed(args.seed)
        tf.config.experimental.enable_op_determinism()

    results: Dict[str, Any] = {
        "rows": args.rows,
        "iterations": args.iterations,
        "seed": args.seed,
        "cpu_count": os.cpu_count(),
        "errors": [],
        "left_out": {},
        "sections": {},
        "timing": {},
    }
    alone = fidelity_sections.run_alone(
        args, results, learn_and_synthesize, print_section, _jsonable
    )
    if alone is not None:
        return alone
    df = make_table(args.rows, args.seed)
    left_out: Dict[str, str] = {c: "left out by --drop" for c in args.drop.split(",") if c}
    print(
        "table: %d rows, %d columns; learning with num_iterations=%s"
        % (len(df), df.shape[1], args.iterations)
    )
    sys.stdout.flush()

    synth_df = None
    learned = df.drop(columns=[c for c in left_out if c in df.columns])
    try:
        synth_df, results["timing"] = learn_and_synthesize(learned, args.iterations, args.verbose)
    except Exception as exc:  # noqa: BLE001 - reported, not raised
        results["errors"].append(_print_error("learning or synthesizing the whole table", exc))
        print("\nlooking for the columns that fail on their own ...")
        sys.stdout.flush()
        failing = failing_columns(learned)
        for name, message in failing.items():
            print("  %-22s %s" % (name, message))
        if failing:
            left_out.update({c: "fails on its own: " + m for c, m in failing.items()})
            learned = learned.drop(columns=list(failing))
            print("learning again without %s" % ", ".join(failing))
            sys.stdout.flush()
            try:
                synth_df, results["timing"] = learn_and_synthesize(
                    learned, args.iterations, args.verbose
                )
            except Exception as exc2:  # noqa: BLE001 - reported, not raised
                results["errors"].append(_print_error("learning without those columns", exc2))
        else:
            print("  none: the failure comes from the columns together")
    results["left_out"] = left_out

    if left_out:
        print()
        print("== columns left out of the learned table ==")
        for name, reason in left_out.items():
            print("%-24s %s" % (name, reason))
    if synth_df is not None:
        print()
        print("synthetic: %d rows, %d columns" % synth_df.shape)
        for title, target, score in SCORES:
            try:
                rows = score(df, synth_df)
            except Exception as exc:  # noqa: BLE001 - the report goes on
                rows = [_error_row(title, exc)]
            for row in rows:
                if "error" in row and row["column"] in left_out:
                    row["error"] = "left out (%s)" % left_out[row["column"]]
            results["sections"][title] = rows
            print_section(title, target, rows)
            sys.stdout.flush()

    fidelity_sections.run_row_rules(args, results, print_section)

    timing = results["timing"]
    print()
    print("== time ==")
    for name in (
        "extract_s",
        "learn_s",
        "learn_cpu_s",
        "learn_s_per_1000_rows",
        "learn_cores_busy",
        "steps",
        "synthesize_s",
        "synthesize_cores_busy",
    ):
        print("%-24s %16s" % (name, _fmt(timing.get(name))))
    print("%-24s %16s" % ("cpu_count", results["cpu_count"]))
    fidelity_sections.run_after(args, results, learn_and_synthesize, print_section)
    if args.json:
        with open(args.json, "w") as fp:
            json.dump(_jsonable(results), fp, indent=1)
    fidelity_sections.run_texts(args, print_section)
    return 0 if synth_df is not None else 1


if __name__ == "__main__":
    sys.exit(main())
