"""Fidelity of two kinds of text columns: numbers written as text and composite texts.

Used by ``bench_fidelity.py`` (``--texts``); run on its own with ``python
bench/fidelity_texts.py [--iterations N] [--rows N]``. Each column is learned twice, with the
model it gets now and with the model it got before these kinds were recognised (a key's
``IdentifierModel`` or a ``Histogram`` of its texts for numbers written as text, ``TextModel``
or ``IdentifierModel`` for composite texts), and the report prints the table's figure beside
both:

- numbers written as text: the share of generated values that are numbers of the column's
  form within its range, the share equal to a training text beside the same share for the
  column learned as a float column ("as_float": what a number column gets by chance at that
  resolution), the missing and marker shares, and the correlation with a partner column where
  the table has one (table / now / before);
- composite texts: the share of values in the column's commonest layout whose fields hold
  what the table's fields do (dates that are dates, digits within the field's range, words
  among the field's values where the table's are all common ones: a field of rare values, such
  as names, is drawn anew) for the table, now and before, the ratio now / table (target at least 0.9), and how many generated texts are rare
  training texts (seen fewer than 5 times; target 0).

Stand-in tables are built here; public tables from /work/data/r are read when present and
skipped otherwise.
"""

from __future__ import annotations

import argparse
import os
import warnings
from typing import Any, Dict, List, Tuple

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

DATA = "/work/data/r"
TARGET_IN_FORM = 0.99
TARGET_LAYOUT_RATIO = 0.9


# -- stand-in tables ----------------------------------------------------------------------------


def amounts_table(rows: int, seed: int = 0) -> pd.DataFrame:
    """Amounts written with two decimals that follow "x" (10% missing, 5% "."), the same with
    thousands separators in a ``string`` column, and one with a decimal comma as ``category``."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows)
    values = np.exp(7.5 + 0.7 * x)
    amount = pd.Series(["%.2f" % v for v in values], dtype=object)
    amount[rng.random(rows) < 0.1] = None
    amount[rng.random(rows) < 0.05] = "."
    grouped = pd.Series([f"{v * 3:,.1f}" for v in values], dtype="string")
    comma = pd.Series([("%.2f" % (v / 100)).replace(".", ",") for v in values])
    return pd.DataFrame(
        {"amount": amount, "grouped": grouped, "comma": comma.astype("category"), "x": x}
    )


_SYLLABLES = ["ka", "lo", "mi", "ran", "te", "vu", "sel", "bor", "an", "do", "fi", "gu", "har"]
_COUNTRIES = ["France", "Spain", "Chile", "Kenya", "Japan", "Peru", "Italy", "Norway", "Ghana"]


def composite_table(rows: int, seed: int = 0) -> pd.DataFrame:
    """Terms of office ("1887.05.12 - 1893.10.30  (Death)", 6% other layouts) and distinct
    labels of politicians ("Kalomi.France.1960.1966.Dem")."""
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("1850-01-01") + pd.to_timedelta(rng.integers(0, 150 * 365, rows), "D")
    end = start + pd.to_timedelta(rng.integers(200, 12 * 365, rows), unit="D")
    reasons = rng.choice(["Death", "Resignation", "Term end", "Coup", "Election lost"], rows)
    terms = [
        "%s - %s  (%s)" % (s.strftime("%Y.%m.%d"), e.strftime("%Y.%m.%d"), r)
        for s, e, r in zip(start, end, reasons, strict=True)
    ]
    for i in np.flatnonzero(rng.random(rows) < 0.04):
        terms[i] = "%s - " % start[i].strftime("%Y.%m.%d")
    names: Dict[str, None] = {}
    while len(names) < rows:
        names.setdefault("".join(rng.choice(_SYLLABLES, rng.integers(2, 5))).capitalize(), None)
    first = rng.integers(1945, 2010, rows)
    labels = [
        "%s.%s.%d.%d.%s" % (name, rng.choice(_COUNTRIES), year, year + rng.integers(1, 15), party)
        for name, year, party in zip(
            names, first, rng.choice(["Dem", "Rep", "Ind"], rows), strict=True
        )
    ]
    return pd.DataFrame({"term": terms, "label": labels, "x": rng.normal(size=rows)})


def public_tables() -> List[Tuple[str, pd.DataFrame, List[str], str]]:
    """(name, table, columns to score, kind) of the public tables that are present."""
    found = []
    wanted = [
        ("medicaldata__opt", ["OAA1", "OCR1", "OPGE21", "Age", "BMI", "Clinic"], "number"),
        ("openintro__duke_forest", ["address", "url", "price", "bed"], "composite"),
        ("fpp2__calls", ["rownames", "x"], "composite"),
        ("stevedata__thatcher_approval", ["poll_date", "approve"], "composite"),
        ("MASS__npr1", ["rownames", "x", "y"], "composite"),
    ]
    for name, columns, kind in wanted:
        path = os.path.join(DATA, name + ".csv")
        if not os.path.exists(path):
            print("  (%s not found: skipped)" % path)
            continue
        df = pd.read_csv(path, low_memory=False)
        columns = [c for c in columns if c in df.columns]
        df = df[columns]
        scored = [c for c in columns if df[c].dtype == object][: 3 if kind == "number" else 2]
        found.append((name, df, scored, kind))
    return found


# -- learning -----------------------------------------------------------------------------------


def _before(meta: Any, config: Any) -> str:
    """The model a text column got before numbers as text and composite texts were known."""
    from vantelo.model.key_columns import is_entity_id, is_free_text, is_text_key

    if is_text_key(meta, config) or is_entity_id(meta, config):
        return "IdentifierModel"
    if is_free_text(meta, config):
        return "TextModel"
    return "Histogram"


def _before_model(meta: Any, config: Any) -> Any:
    """The model a text column got before, built on its meta (an override of the synthesizer)."""
    from vantelo.model.models import Histogram, IdentifierModel, TextModel

    kinds = {"IdentifierModel": IdentifierModel, "TextModel": TextModel, "Histogram": Histogram}
    return kinds[_before(meta, config)](meta)


def learned(
    df: pd.DataFrame, columns: List[str], iterations: int, variant: str
) -> Tuple[pd.DataFrame, Dict[str, str]]:
    """Rows generated by a synthesizer learned on ``df``, and the model of each scored column:
    ``variant`` "now" with the models the columns get, "before" with those they got before,
    "float" with the scored columns read as numbers into float columns."""
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.config import ModelBuilderConfig, TessaroConfig

    if variant == "float":
        df = df.assign(**{c: _numbers(df[c]) for c in columns})
    df_meta = MetaExtractor.extract(df)
    overrides = None
    if variant == "before":
        config = ModelBuilderConfig()
        overrides = [_before_model(df_meta[c], config) for c in columns]
    synth = TessaroSynthesizer(df_meta, TessaroConfig(batch_size=128), type_overrides=overrides)
    synth.learn(df, num_iterations=iterations, verbose=0)
    models = {c: type(m).__name__ for c, m in synth._df_model.items() if c in columns}
    return synth.synthesize(len(df)), models


# -- scores -------------------------------------------------------------------------------------


def _form_scores(real: pd.Series, synth: pd.Series) -> Dict[str, Any]:
    from vantelo.util.number_texts import is_missing_marker, number_form, parse_numbers

    texts = real.dropna().astype(object)
    numbers_only = texts[~texts.map(is_missing_marker)]
    form = number_form(sorted(set(numbers_only)))
    present = synth.dropna().astype(object)
    present = present[~present.map(is_missing_marker)]
    if form is None or len(present) == 0:
        return {"in_form": float("nan"), "copied": float("nan")}
    table = parse_numbers(numbers_only, form)
    values = parse_numbers(present, form)
    in_form = (~np.isnan(values)) & (values >= table.min()) & (values <= table.max())
    written = present.map(lambda t: number_form([t]) is not None and _same_decimals(t, form))
    return {
        "in_form": float(np.mean(in_form & written.to_numpy(dtype=bool))),
        "copied": float(present.isin(set(numbers_only)).mean()),
    }


def _same_decimals(text: str, form: Dict[str, Any]) -> bool:
    if not form["fixed"]:
        return True
    return len(text.rpartition(form["decimal"])[2]) == form["decimals"] and form["decimal"] in text


def _chance_copied(real: pd.Series) -> float:
    """The share of a held-out half of the table's texts equal to a text of the other half."""
    from vantelo.util.number_texts import is_missing_marker

    texts = real.dropna().astype(object)
    texts = texts[~texts.map(is_missing_marker)].sample(frac=1.0, random_state=0)
    half = len(texts) // 2
    return float(texts.iloc[half:].isin(set(texts.iloc[:half])).mean())


def _numbers(values: pd.Series) -> pd.Series:
    """The numbers that a column's texts write (NaN for markers and anything else)."""
    from vantelo.util.number_texts import numbers_of_texts

    return pd.Series(numbers_of_texts(values.astype(object)), index=values.index)


def _float_copied(real: pd.Series, floats: pd.Series) -> float:
    """The share of generated floats, written in the column's form, equal to a training text."""
    from vantelo.util.number_texts import format_numbers, is_missing_marker, number_form

    texts = real.dropna().astype(object)
    texts = texts[~texts.map(is_missing_marker)]
    form = number_form(sorted(set(texts)))
    values = pd.to_numeric(floats, errors="coerce").dropna()
    if form is None or len(values) == 0:
        return float("nan")
    return float(pd.Series(format_numbers(values, form)).isin(set(texts)).mean())


def number_rows(
    df: pd.DataFrame,
    now: pd.DataFrame,
    before: pd.DataFrame,
    floats: pd.DataFrame,
    columns: List[str],
    partner: str,
    models: Dict[str, str],
    old: Dict[str, str],
) -> List[Dict[str, Any]]:
    rows = []
    for name in columns:
        real, synth = df[name].astype(object), now[name].astype(object)
        scores, old_scores = _form_scores(real, synth), _form_scores(real, before[name])
        as_float = _float_copied(real, floats[name])
        row: Dict[str, Any] = {
            "column": name,
            "real": 1.0,
            "synth": scores["in_form"],
            "pass": scores["in_form"] >= TARGET_IN_FORM
            and scores["copied"] <= max(0.05, 1.5 * as_float),
            "model": models.get(name),
            "before_in_form": old_scores["in_form"],
            "before": old.get(name),
            "copied": scores["copied"],
            "before_copied": old_scores["copied"],
            "as_float_copied": as_float,
            "chance_copied": _chance_copied(real),
            "missing": "%.3f/%.3f" % (real.isna().mean(), synth.isna().mean()),
            "marker": "%.3f/%.3f" % ((real == ".").mean(), (synth == ".").mean()),
        }
        if partner in df.columns:
            row["corr"] = "%.2f/%.2f/%.2f" % (
                _numbers(real).corr(df[partner]),
                _numbers(synth).corr(now[partner]),
                _numbers(before[name].astype(object)).corr(before[partner]),
            )
        rows.append(row)
    return rows


class _FieldCheck:
    """Whether texts have the table's commonest layout and fields that hold what the table's
    fields do (see the module description)."""

    def __init__(self, texts: pd.Series, layout: Any, min_count: int = 5) -> None:
        from vantelo.model.models.text_layouts import cut, date_fields, layout_of

        self.layout = layout
        kinds, separators = layout
        rows = [cut(t)[1] for t in texts if layout_of(t) == layout]
        columns = [list(c) for c in zip(*rows, strict=True)]
        self.dates = dict(date_fields(kinds, separators, columns))
        inside = {i + k for i in self.dates for k in (1, 2)}
        self.ranges: Dict[int, Tuple[int, int]] = {}
        self.words: Dict[int, set] = {}
        for i, kind in enumerate(kinds):
            if kind == "D" and i not in inside and i not in self.dates:
                numbers = [int(v) for v in columns[i]]
                self.ranges[i] = (min(numbers), max(numbers))
            elif kind == "W":
                counts = pd.Series(columns[i]).value_counts()
                if counts.min() >= min_count:  # a field of common values only
                    self.words[i] = set(counts.index)
        self.days = {i: self._days(columns[i : i + 3], order) for i, order in self.dates.items()}

    @staticmethod
    def _days(columns: List[List[str]], order: str) -> Tuple[int, int]:
        from vantelo.model.models.text_layouts import days_of

        days = days_of(order, columns)
        return int(days.min()), int(days.max())

    def holds(self, text: str) -> bool:
        from vantelo.model.models.text_layouts import cut, days_of, layout_of

        if layout_of(text) != self.layout:
            return False
        fields = cut(text)[1]
        for i, order in self.dates.items():
            days = days_of(order, [[f] for f in fields[i : i + 3]])
            low, high = self.days[i]
            if days is None or not low <= int(days[0]) <= high:
                return False
        for i, (low, high) in self.ranges.items():
            if not low <= int(fields[i]) <= high:
                return False
        return all(fields[i] in values for i, values in self.words.items())

    def share(self, values: pd.Series) -> float:
        present = values.dropna().astype(str)
        return float(present.map(self.holds).mean()) if len(present) else 0.0


def composite_rows(
    df: pd.DataFrame,
    now: pd.DataFrame,
    before: pd.DataFrame,
    columns: List[str],
    models: Dict[str, str],
    old: Dict[str, str],
) -> List[Dict[str, Any]]:
    from vantelo.model.composite_columns import commonest_layout

    rows = []
    for name in columns:
        texts = df[name].dropna().astype(str)
        found = commonest_layout(texts.tolist())
        if found is None:
            rows.append({"column": name, "error": "no layout"})
            continue

        check = _FieldCheck(texts, found[0])
        table, generated, earlier = (check.share(v) for v in (texts, now[name], before[name]))
        counts = texts.value_counts()
        rare = set(counts[counts < 5].index)
        rows.append(
            {
                "column": name,
                "real": table,
                "synth": generated,
                "pass": generated >= TARGET_LAYOUT_RATIO * table and not now[name].isin(rare).any(),
                "ratio": generated / table if table else float("nan"),
                "model": models.get(name),
                "before": old.get(name),
                "before_share": earlier,
                "before_ratio": earlier / table if table else float("nan"),
                "rare_back": int(now[name].isin(rare).sum()),
                "before_rare_back": int(before[name].isin(rare).sum()),
            }
        )
    return rows


def text_sections(
    rows: int = 3000, iterations: int = 300, seed: int = 0
) -> List[Tuple[str, str, List[Dict[str, Any]]]]:
    """(title, target, rows) of the two sections, stand-ins first, then the public tables."""
    warnings.filterwarnings("ignore")
    numbers: List[Dict[str, Any]] = []
    composites: List[Dict[str, Any]] = []
    tables = [
        ("stand-in amounts", amounts_table(rows, seed), ["amount", "grouped", "comma"], "number"),
        ("stand-in terms", composite_table(min(rows, 1000), seed), ["term", "label"], "composite"),
    ] + public_tables()
    for title, df, columns, kind in tables:
        if not columns:
            continue
        try:
            now, models = learned(df, columns, iterations, "now")
            before, old = learned(df, columns, iterations, "before")
            floats = learned(df, columns, iterations, "float")[0] if kind == "number" else None
        except Exception as exc:  # noqa: BLE001 - the report goes on
            target = numbers if kind == "number" else composites
            target.append({"column": title, "error": "%s: %s" % (type(exc).__name__, exc)})
            continue
        for row_list in (
            number_rows(df, now, before, floats, columns, "x", models, old)
            if kind == "number"
            else composite_rows(df, now, before, columns, models, old),
        ):
            for row in row_list:
                row["column"] = "%s:%s" % (title.replace("stand-in ", "~"), row["column"])
            (numbers if kind == "number" else composites).extend(row_list)
    return [
        (
            "numbers written as text: share of generated numbers in form and range",
            ">= %.2f; copied <= max(0.05, 1.5 x as_float)" % TARGET_IN_FORM,
            numbers,
        ),
        (
            "composite texts: share in the commonest layout",
            "synthetic >= %.1f x real; no rare text back" % TARGET_LAYOUT_RATIO,
            composites,
        ),
    ]


def main() -> int:
    from bench_fidelity import print_section

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3000)
    parser.add_argument("--iterations", type=int, default=300)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    for title, target, rows in text_sections(args.rows, args.iterations, args.seed):
        print_section(title, target, rows)
    return 0


def text_kinds(args: Any, print_section: Any) -> int:
    """Print the sections of numbers written as text and composite texts with
    ``print_section(title, target, rows)``."""
    iterations = 300 if args.iterations is None else args.iterations
    for title, target, rows in text_sections(min(args.rows, 3000), iterations, args.seed):
        print_section(title, target, rows)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
