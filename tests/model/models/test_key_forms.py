"""Stored identifier forms are checked on reading: a form no fit could have learned is refused,
and the rebuilt model file then fails to import."""

import copy

import numpy as np
import pandas as pd
import pytest

from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.key_forms import (
    checked_form,
    draw_integers,
    integer_form,
    merged_form,
    text_form,
    widened,
)

RNG = np.random.default_rng(5)
ORDERED = integer_form(np.cumsum(RNG.integers(1, 4, 50)))
SCATTERED = integer_form(RNG.choice(10**5, 50, replace=False))
TEXT = text_form(["AB-%04d" % i for i in RNG.choice(10**4, 50, replace=False)], 5)


def altered(form, path, value):
    form = copy.deepcopy(form)
    target = form
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return form


@pytest.mark.parametrize("form", [ORDERED, SCATTERED, TEXT], ids=["ordered", "scattered", "text"])
def test_learned_forms_are_accepted(form):
    assert checked_form(copy.deepcopy(form)) == form


CRAFTED = [
    (ORDERED, ("gaps",), [0], "a gap"),
    (ORDERED, ("gaps",), [-1], "a gap"),
    (ORDERED, ("gaps",), [], "gaps must not be empty"),
    (ORDERED, ("last",), "last", "last must be a whole number"),
    (ORDERED, ("last",), 2**70, "last must be a whole number"),
    (SCATTERED, ("step",), 0, "step must be a whole number"),
    (SCATTERED, ("low",), SCATTERED["high"] + 1, "high must be a whole number"),
    (SCATTERED, ("room",), [10, 0], "room"),
    (SCATTERED, ("floor",), SCATTERED["low"] + 1, "low must be a whole number"),
    (SCATTERED, ("floor",), 1.5, "floor must be a whole number"),
    (TEXT, ("templates", 0, "lengths", 0), [10**8], "a run length"),
    (TEXT, ("templates", 0, "lengths", 0), [], "one length per drawn run"),
    (TEXT, ("templates", 0, "weights", 0), -1.0, "a weight"),
    (TEXT, ("templates", 0, "fixed", 0), 5, "a fixed part"),
    (TEXT, ("alphabets", "D"), "", "alphabet"),
    (TEXT, ("templates",), [{}] * 600, "templates must be a list"),
    (TEXT, ("kind",), "other", "unknown kind"),
]


@pytest.mark.parametrize(
    "form, path, value, message", CRAFTED, ids=["%s %s" % (c[0]["kind"], c[3]) for c in CRAFTED]
)
def test_crafted_forms_are_refused(form, path, value, message):
    with pytest.raises(ValueError, match=message):
        checked_form(altered(form, path, value))


# -- the keys' domain ----------------------------------------------------------------------------


def _positive_keys(rng, n, high):
    return rng.permutation(rng.choice(np.arange(1, high), n, replace=False))


@pytest.mark.parametrize(
    "values, floor",
    [
        (_positive_keys(RNG, 300, 7000), 1),  # smallest key 19 or so: widened down past 1
        (np.concatenate([[0], _positive_keys(RNG, 99, 500)]), 0),
        (RNG.permutation(np.arange(-50, 250, 3)), None),  # negative keys: the dtype's room
        (np.cumsum(RNG.integers(1, 4, 80)), 1),
    ],
    ids=["positive", "from 0", "negative", "ordered"],
)
def test_new_keys_stay_in_the_keys_domain(values, floor):
    form = integer_form(values)
    bottom = form.get("low", form.get("last"))
    if floor is None:
        assert bottom < values.min()
        return
    assert form["floor"] == floor and bottom >= floor
    # crowded: the range grows past the top and then below the bottom, never below the floor
    grown = widened(form, 10 * len(values), 10 * len(values))
    assert grown.get("low", floor) >= floor
    np.random.seed(0)
    assert draw_integers(grown, 5000).min() >= floor
    later = merged_form(form, integer_form(values + 5))
    assert later["floor"] == floor and later.get("low", floor) >= floor


def test_a_crowded_table_of_positive_ids_gets_new_ids_of_at_least_1():
    # 92 towns 1..92, about five rows each (widening must go up, not below 1)
    df = pd.DataFrame({"townid": np.repeat(np.arange(1, 93), 5)})
    meta = MetaExtractor.extract(df)["townid"]
    model = IdentifierModel(meta=meta).fit(df)
    assert model.form["low"] >= 1
    np.random.seed(1)
    out = model.sample(2000, produce_nans=False)["townid"]
    assert out.min() >= 1 and not out.isin(set(df["townid"])).any()
    rebuilt = IdentifierModel.from_dict(model.to_dict())
    assert rebuilt.sample(500, produce_nans=False)["townid"].min() >= 1


def test_forms_stored_without_a_floor_keep_reading():
    df = pd.DataFrame({"key": _positive_keys(RNG, 200, 10**4)})
    stored = IdentifierModel(meta=MetaExtractor.extract(df)["key"]).fit(df).to_dict()
    del stored["form"]["floor"]
    stored["form"]["low"] = -60  # as learned before keys kept their domain
    rebuilt = IdentifierModel.from_dict(stored)
    out = rebuilt.sample(300, produce_nans=False)["key"]
    assert out.is_unique and not out.isin(set(df["key"])).any()
