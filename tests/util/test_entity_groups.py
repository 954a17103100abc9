"""What columns do within the groups of an entity column: seen against chance, and the test
that takes a rule."""

import numpy as np
import pandas as pd
import pytest

from vantelo.util.entity_groups import EntityGroups, holds, repeats_as_entity_ids


def panel(entities=200, years=4, seed=0):
    """Firms over years: a union status and a region per firm, sales per row, the year once
    per firm, and a flag that is 1 in one year of three."""
    rng = np.random.default_rng(seed)
    firm = np.repeat(np.arange(entities), years)
    return pd.DataFrame(
        {
            "firm": firm,
            "year": np.tile(np.arange(1990, 1990 + years), entities),
            "union": np.repeat(rng.random(entities) < 0.3, years),
            "region": np.repeat(rng.choice(["n", "s", "e", None], entities), years),
            "sales": rng.lognormal(3, 1, entities * years).round(1),
            "flag": (rng.random(entities * years) < 0.33).astype(int),
        }
    )


def test_varying_counts_entities_against_chance():
    df = panel()
    groups = EntityGroups(df["firm"])
    seen, expected = groups.varying(df["union"])
    assert seen == 0
    # 200 firms of 4 rows, 30% union: 1 - 0.3**4 - 0.7**4 of them would vary.
    share = df["union"].mean()
    assert expected == pytest.approx(200 * (1 - share**4 - (1 - share) ** 4))
    # A missing region is a value of its own: the firms without one do not vary.
    assert groups.varying(df["region"])[0] == 0
    assert groups.varying(df["sales"])[0] == 200


def test_repeated_counts_pairs_of_rows_against_chance():
    df = panel()
    groups = EntityGroups(df["firm"])
    seen, expected = groups.repeated(df["year"])
    assert seen == 0
    assert expected == pytest.approx(200 * 6 * 0.25)  # 6 pairs per firm, 4 equal years
    seen, _ = groups.repeated(df["flag"])
    assert seen > 100


def test_missing_ids_and_missing_values_are_left_out():
    df = pd.DataFrame({"id": ["a", "a", None, None, "b", "b"], "year": [1, 1, 2, 2, 1, None]})
    groups = EntityGroups(df["id"])
    assert list(groups.sizes) == [2, 2]
    assert groups.repeated(df["year"])[0] == 1  # "a" twice in year 1; "b" has one year
    assert groups.varying(df["year"])[0] == 1  # "b": 1 and missing


def test_a_long_table_is_looked_at_in_whole_entities():
    df = panel(entities=3000, years=4)
    groups = EntityGroups(df["firm"], most_rows=2000)
    assert 1900 <= len(groups.rows) <= 2100
    assert set(groups.sizes) == {4}  # every entity looked at with all its rows
    assert groups.varying(df["union"])[0] == 0 and groups.repeated(df["year"])[0] == 0
    assert groups.size_quantile(0.99) == 4


@pytest.mark.parametrize(
    "seen, expected, taken",
    [
        (0, 19.9, False),  # a zero of a few entities is chance
        (0, 20.0, True),
        (0, 199.0, True),
        (1, 199.0, False),  # no stray one under 200 expected
        (1, 200.0, True),  # one stray row of a large table does not undo the rule
        (5, 1000.0, True),
        (6, 1000.0, False),
    ],
)
def test_a_rule_holds_beyond_chance_and_past_a_stray_row(seen, expected, taken):
    assert holds(seen, expected) is taken


@pytest.mark.parametrize(
    "distinct, present, repeating",
    [
        (100, 400, True),  # four rows per entity
        (100, 100, False),  # all distinct: keys, not entity ids
        (15, 400, False),  # fewer than the square root of the rows: a category
        (100, 2100, False),  # 21 rows per value
    ],
)
def test_repeats_as_entity_ids(distinct, present, repeating):
    assert repeats_as_entity_ids(distinct, present) is repeating
