"""Which text columns the model factory takes for composite texts."""

import numpy as np
import pandas as pd
import pytest

from tests.model._layouts import labels, terms
from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.factory import ModelBuilder
from vantelo.model.models import CompositeTextModel, Histogram, IdentifierModel, TextModel

_rng = np.random.default_rng(5)
_WORDS = "the parcel came late and box was open so we sent it back".split()


def model_of(values, name="x", config=None):
    meta = MetaExtractor.extract(pd.DataFrame({name: pd.Series(values, dtype=object)}))[name]
    return ModelBuilder(config)(meta)


@pytest.mark.parametrize(
    "values, expected",
    [
        # Free text of one layout, and distinct keys of one layout with common fields.
        (terms(), CompositeTextModel),
        (labels(), CompositeTextModel),
        # Keys of a code's template stay keys.
        (["CUST-%06d" % i for i in _rng.choice(10**6, 300, replace=False)], IdentifierModel),
        (["N%03d%s" % (i, "AB" if i % 2 else "CD") for i in range(300)], IdentifierModel),
        (["user%d.%d@example.org" % (i, i * 7) for i in range(300)], IdentifierModel),
        # Notes of words and numbers share no layout.
        (
            [" ".join(_rng.choice(_WORDS, 6)) + " ref %d" % i for i in range(300)],
            TextModel,
        ),
        # Texts of one layout whose separators are blanks are sentences, not fields.
        (["sent %d boxes back %d" % (i, i * 3) for i in range(300)], TextModel),
        # Repeating entity ids and a few categories keep their models.
        (["ab%02d.x%d" % (i, i) for i in range(60)] * 4, IdentifierModel),
        (["1990.01.%02d - x (a)" % (i % 5 + 1) for i in range(300)], Histogram),
    ],
    ids=[
        "terms",
        "labels",
        "code-key",
        "letters-digits-key",
        "e-mail-key",
        "notes",
        "blank-separators",
        "entity-ids",
        "few-categories",
    ],
)
def test_model_of_a_text_column(values, expected):
    assert type(model_of(values)) is expected


def test_recognition_is_switched_off_with_keys():
    config = ModelBuilderConfig(generate_identifiers=False)
    assert type(model_of(terms(), config=config)) is Histogram


def test_model_keeps_the_count_a_value_must_reach():
    config = ModelBuilderConfig(min_value_count=3)
    assert model_of(terms(), config=config).min_count == 3
