"""Which text columns the model factory learns as numbers written as text."""

import numpy as np
import pandas as pd
import pytest

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.factory import ModelBuilder
from vantelo.model.models import Histogram, IdentifierModel, NumberTextModel

_rng = np.random.default_rng(11)
_AMOUNTS = ["%.2f" % v for v in np.exp(_rng.normal(8.0, 0.6, 300))]


def model_of(values, name="x", dtype=object, config=None):
    frame = pd.DataFrame({name: pd.Series(values, dtype=dtype)})
    meta = MetaExtractor.extract(frame)[name]
    return ModelBuilder(config)(meta)


@pytest.mark.parametrize(
    "name, values, expected",
    [
        # Amounts: thousands of distinct values, formerly a key or categories.
        ("amount", _AMOUNTS, NumberTextModel),
        ("amount", _AMOUNTS[:250] + [None] * 30 + ["."] * 20, NumberTextModel),
        ("total", [f"{float(v) * 10:,.1f}" for v in _AMOUNTS], NumberTextModel),
        ("height", [str(v) for v in _rng.integers(140, 210, 300)], NumberTextModel),
        # Codes of a few values that repeat stay categories.
        ("code", [str(v) for v in _rng.integers(1, 4, 300)], Histogram),
        ("grade", ["%.1f" % v for v in _rng.choice([1.0, 1.5, 2.0, 2.5], 300)], Histogram),
        # Zip codes with leading zeros are codes: a key here, never numbers.
        ("zip", ["%05d" % v for v in _rng.choice(99999, 300, replace=False)], IdentifierModel),
        # Ids written as digits stay keys under a key's name; row numbers under theirs.
        ("customer_id", [str(v) for v in _rng.choice(10**6, 300, replace=False)], IdentifierModel),
        ("X", [str(v) for v in range(1, 301)], IdentifierModel),
        # A rank counting the rows under its own name keeps its range as a number.
        ("rank", [str(v) for v in range(1, 301)], NumberTextModel),
        # Texts that are not all numbers.
        ("amount", _AMOUNTS[:299] + ["about 12"], IdentifierModel),
    ],
)
def test_model_of_a_text_column(name, values, expected):
    assert type(model_of(values, name=name)) is expected


@pytest.mark.parametrize("dtype", [object, "string", "category"])
def test_every_text_dtype_is_read(dtype):
    assert type(model_of(_AMOUNTS, dtype=dtype)) is NumberTextModel


def test_key_recognition_switched_off_still_reads_numbers():
    config = ModelBuilderConfig(generate_identifiers=False)
    assert type(model_of(_AMOUNTS, config=config)) is NumberTextModel
    assert type(model_of([str(v) for v in range(300)], "id", config=config)) is Histogram


def test_a_number_column_of_few_distinct_values_is_numbers_when_they_do_not_repeat():
    assert type(model_of(["1.5", "2.5", "3.5", "4.5", "5.5"])) is NumberTextModel
