"""Whole numbers that hold entity ids, found by the extractor from the table: with a counter
they tell every row apart, and something never varies within their values; and the meta keeps
what was found through its dictionary form."""

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata import Meta
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.continuous import Integer


def firm_panel(firms=120, years=(1987, 1988, 1989), seed=0):
    rng = np.random.default_rng(seed)
    codes = rng.choice(np.arange(410_000, 420_000), firms, replace=False)
    n = firms * len(years)
    return pd.DataFrame(
        {
            "year": np.tile(years, firms),
            "fcode": np.repeat(codes, len(years)),
            "union": np.repeat((rng.random(firms) < 0.3).astype(int), len(years)),
            "employ": rng.integers(5, 500, n),
        }
    )


def rank_table(ranks=60, years=8, seed=0):
    """The top 60 of every year: a rank and a year tell the rows apart, but nothing stays with
    a rank."""
    rng = np.random.default_rng(seed)
    n = ranks * years
    return pd.DataFrame(
        {
            "place": np.tile(np.arange(1, ranks + 1), years),
            "season": np.repeat(np.arange(2000, 2000 + years), ranks),
            "club": rng.choice(["A", "B", "C", "D", "E"], n),
            "points": rng.integers(20, 90, n),
        }
    )


def counters_of(df):
    meta = MetaExtractor.extract(df)
    return {m.name: m.entity_counter for m in meta.children if getattr(m, "entity_counter", None)}


def test_a_firm_code_over_years_is_marked_with_its_counter():
    assert counters_of(firm_panel()) == {"fcode": "year"}


def test_codes_with_missing_cells_and_a_stray_firm_are_still_marked():
    df = firm_panel(firms=400)
    df["fcode"] = df["fcode"].astype(float)
    df.loc[[5, 77], "fcode"] = np.nan
    df.loc[10, "union"] = 1 - df.loc[10, "union"]  # one firm changes its status
    assert counters_of(df) == {"fcode": "year"}


@pytest.mark.parametrize(
    "df",
    [
        rank_table(),
        # Years of a firm seen twice: the code and the year no longer tell the rows apart.
        pd.concat([firm_panel(), firm_panel().iloc[::2]], ignore_index=True),
        # Employees are a measurement: no counter gives them one row per value.
        firm_panel().assign(fcode=lambda d: d["employ"]),
    ],
    ids=["rank-per-year", "years-repeat", "measurement"],
)
def test_what_is_no_entity_id_is_not_marked(df):
    assert counters_of(df) == {}


def test_the_mark_survives_the_dictionary_form_and_is_absent_when_unset():
    meta = MetaExtractor.extract(firm_panel())
    d = meta["fcode"].to_dict()
    assert d["entity_counter"] == "year"
    restored = Meta.from_name_and_dict("Integer", d)
    assert restored.entity_counter == "year" and restored == meta["fcode"]
    assert "entity_counter" not in meta["employ"].to_dict()
    with pytest.raises(TypeError):
        Integer.from_dict({**d, "entity_counter": 3})
