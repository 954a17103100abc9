"""Dealing generated rows to generated entities, over arrays of codes: every entity gets its
size, rows that agree on the key go together, a counter value once per entity; leads, the
commonest given value, and repeats replaced by values or rows the entity lacks."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex._tessaro.entity_layout import (
    commonest,
    dealt,
    deduped,
    donors,
    leads,
    ordered_codes,
)


def repeats(entity, codes):
    present = codes >= 0
    return int(pd.Series(entity[present] * 10_000 + codes[present]).duplicated().sum())


def varying(entity, codes):
    return int((pd.DataFrame({"e": entity, "c": codes}).groupby("e")["c"].nunique() > 1).sum())


@pytest.mark.parametrize("with_counter", [False, True])
def test_every_entity_gets_its_size(with_counter):
    np.random.seed(0)
    sizes = np.random.randint(1, 8, 300)
    n = int(sizes.sum())
    counter = np.sort(np.random.randint(0, 8, n)) if with_counter else None
    entity = dealt(sizes, counter, [np.random.randint(0, 3, n)])
    assert np.array_equal(np.bincount(entity, minlength=len(sizes)), sizes)


def test_a_balanced_panel_takes_each_year_once_and_rows_of_one_key():
    np.random.seed(1)
    entities, years = 200, 4
    year = np.repeat(np.arange(years), entities)
    # Half the rows of every year are of key 0: each entity can take four rows of one key.
    key = np.tile(np.repeat([0, 1], entities // 2), years)
    shuffled = np.random.permutation(len(year))
    entity = dealt(np.full(entities, years), year[shuffled], [key[shuffled]])
    assert repeats(entity, year[shuffled]) == 0
    assert varying(entity, key[shuffled]) <= 2


def test_an_unbalanced_counter_repeats_only_where_its_counts_force_it():
    # Visits 1..k of entities of k rows: exactly as many rows of visit v as entities of v
    # visits or more.
    np.random.seed(2)
    sizes = np.random.randint(1, 8, 400)
    visit = np.concatenate([np.arange(size) for size in sizes])
    shuffled = np.random.permutation(visit)
    entity = dealt(sizes, shuffled, [])
    assert repeats(entity, shuffled) == 0


def test_without_a_counter_entities_take_neighbours_of_the_key():
    np.random.seed(3)
    sizes = np.full(100, 5)
    key = np.random.randint(0, 10, 500)
    entity = dealt(sizes, None, [key])
    # Ten keys of about 50 rows each: only entities at a key's boundary span two.
    assert varying(entity, key) <= 10


def test_ordered_codes_follow_the_values_with_missing_last():
    codes = ordered_codes(pd.Series([3.5, None, -1.0, 3.5, 10.0]))
    assert list(codes) == [1, 3, 0, 1, 2]
    assert list(ordered_codes(pd.Series(["b", 1, "a", None], dtype=object))) is not None


def test_leads_are_rows_of_their_entity():
    np.random.seed(4)
    entity = np.random.randint(0, 50, 400)
    lead = leads(entity, 52)
    assert (lead[:50] >= 0).all() and (entity[lead[:50]] == np.arange(50)).all()
    assert list(lead[50:]) == [-1, -1]


def test_commonest_given_value_per_entity():
    entity = np.array([0, 0, 0, 1, 1, 2])
    codes = np.array([4, 5, 5, 7, 7, 1])
    given = np.array([True, True, True, False, False, True])
    rows = commonest(entity, codes, given, 3)
    assert codes[rows[0]] == 5 and rows[1] == -1 and codes[rows[2]] == 1


def test_deduped_gives_free_repeats_values_the_entity_lacks():
    np.random.seed(5)
    entity = np.repeat(np.arange(100), 4)
    codes = np.tile([0, 1, 1, 2], 100)  # each entity shows 1 twice and lacks 3
    free = np.ones(400, dtype=bool)
    free[2::4] = False  # the second 1 is given: the first one changes
    new = deduped(entity, codes, free, np.ones(4))
    assert repeats(entity, new) == 0
    assert (new[2::4] == 1).all() and (new[1::4] == 3).all()


def test_donors_are_rows_of_the_same_group_with_a_value_the_entity_lacks():
    np.random.seed(6)
    entity = np.repeat(np.arange(60), 3)
    codes = np.tile([0, 0, 1], 60)  # each entity lacks 2
    groups = np.tile([1, 0, 1], 60)  # the repeated 0 of each entity is in group 0
    # Rows of code 2 only in group 1, of entities of one row.
    entity = np.concatenate([entity, np.arange(100, 130)])
    codes = np.concatenate([codes, np.full(30, 2)])
    groups = np.concatenate([groups, np.ones(30, dtype=int)])
    chosen = donors(entity, codes, groups)
    assert (chosen == -1).all()  # the repeats are in group 0, where no row holds 2
    chosen = donors(entity, codes, np.zeros(len(codes), dtype=int))
    moved = np.flatnonzero(chosen >= 0)
    assert len(moved) == 60 and (codes[chosen[moved]] == 2).all()
