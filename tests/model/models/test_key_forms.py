"""Stored identifier forms are checked on reading: a form no fit could have learned is refused,
and the rebuilt model file then fails to import."""

import copy

import numpy as np
import pytest

from vantelo.model.models.key_forms import checked_form, integer_form, text_form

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
