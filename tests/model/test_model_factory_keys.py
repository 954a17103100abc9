"""Which columns the model factory takes for keys, entity ids, counters and free text."""

import numpy as np
import pandas as pd
import pytest

from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.factory import ModelBuilder, ModelFactory
from vantelo.model.key_columns import looks_like_key_name
from vantelo.model.models import Enumeration, Histogram, KernelDensityEstimate
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.text import TextModel

_rng = np.random.default_rng(7)
_WORDS = "the parcel came late and box was open so we sent it back".split()
# Notes of common words (each in many notes), made distinct by a number.
_NOTES = [
    " ".join(_WORDS[(i * k + k) % len(_WORDS)] for k in (1, 2, 3, 5)) + " %d" % i for i in range(40)
]


def column_meta(values, name="x"):
    """The extracted meta of a one-column frame holding ``values``."""
    return MetaExtractor.extract(pd.DataFrame({name: values}))[name]


class TestKeysAndFreeText:
    SCATTERED = list(_rng.choice(10**6, 40, replace=False))

    @pytest.mark.parametrize(
        "name, values, expected",
        [
            ("customer_id", SCATTERED, IdentifierModel),
            ("CustomerID", SCATTERED, IdentifierModel),
            ("order no", SCATTERED, IdentifierModel),
            ("income", SCATTERED, KernelDensityEstimate),  # a measurement, not a key
            ("paid", SCATTERED, KernelDensityEstimate),
            # ids named without a separator, against ordinary words that end in "id"
            ("PID", SCATTERED, IdentifierModel),
            ("familyid", SCATTERED[:10] * 4, IdentifierModel),
            ("townid", SCATTERED[:10] * 4, IdentifierModel),
            ("valid", SCATTERED, KernelDensityEstimate),
            ("lipid", SCATTERED, KernelDensityEstimate),
            ("user_id", [1, 2] * 20, Histogram),  # repeats: not a key
            ("ref", ["R%d" % i for i in range(5)], Histogram),  # too few rows for a key
            ("code", _NOTES, TextModel),
            # counters are keys only under a key's name, or counting the rows from 0 or 1
            # under a name of row numbers; ranks keep their range
            ("year", list(_rng.permutation(np.arange(1990, 2030))), KernelDensityEstimate),
            ("time", list(np.arange(1875, 1915)), KernelDensityEstimate),
            ("score", list(_rng.permutation(np.arange(0, 120, 3))), KernelDensityEstimate),
            ("row_id", list(_rng.permutation(np.arange(0, 400, 10))), IdentifierModel),
            ("rank", list(np.arange(1, 41)), KernelDensityEstimate),
            ("Wealth", list(_rng.permutation(np.arange(1, 41))), KernelDensityEstimate),
            ("X", list(np.arange(1, 41)), IdentifierModel),
            ("Unnamed: 0", list(np.arange(0, 40)), IdentifierModel),
            ("index", list(np.arange(0, 40)), IdentifierModel),
            # repeating entity ids: many ids of letters and digits, each repeating
            ("playerID", ["ab%02dxy" % i for i in range(10)] * 4, IdentifierModel),
            ("player_id", list(_rng.choice(10**6, 10, replace=False)) * 4, IdentifierModel),
            ("player_id", ["P%d" % i for i in range(5)] * 8, Histogram),  # few: categories
            ("team", ["BOS", "NYA", "CHN", "DET", "PHI", "SLN", "CIN", "PIT"] * 5, Histogram),
            ("zip", ["%05d" % (10001 + i) for i in range(10)] * 4, Histogram),
            # a label of items repeating many times each stays a category
            ("item", ["item_%02d" % (i % 30) for i in range(750)], Histogram),
            # codes of things repeating a few times each are categories unless a key's name
            # says they are ids
            ("species", ["sp%03d" % i for i in range(10)] * 4, Histogram),
            ("product_code", ["P%02dX" % i for i in range(10)] * 4, Histogram),
            ("CityName", ["c%02d" % i for i in range(10)] * 4, Histogram),
            ("species_id", ["sp%03d" % i for i in range(10)] * 4, IdentifierModel),
            ("speciesID", ["sp%03d" % i for i in range(10)] * 4, IdentifierModel),
        ],
    )
    def test_keys_are_told_by_their_values_and_names(self, name, values, expected):
        assert type(ModelBuilder()(column_meta(values, name=name))) is expected

    @pytest.mark.parametrize(
        "values",
        [
            ["C%04d" % i for i in range(40)],
            list(range(1, 41)),
            ["a note %d" % i for i in range(40)],
        ],
    )
    def test_switched_off_the_columns_own_values_are_drawn(self, values):
        config = ModelBuilderConfig(generate_identifiers=False)
        model = ModelBuilder(config)(column_meta(values))
        assert type(model) in (Histogram, Enumeration)

    def test_an_override_makes_any_column_a_key_or_a_histogram(self):
        df = pd.DataFrame({"ref": _rng.normal(size=40), "tag": ["T%d" % i for i in range(40)]})
        meta = MetaExtractor.extract(df)
        overrides = [IdentifierModel(meta["ref"]), Histogram(meta["tag"])]
        df_model = ModelFactory()(meta, type_overrides=overrides)
        assert type(df_model["ref"]) is IdentifierModel and type(df_model["tag"]) is Histogram

    @pytest.mark.parametrize("field", ["min_value_count", "min_identifier_rows"])
    def test_counts_below_one_are_refused(self, field):
        with pytest.raises(ValueError, match=field):
            ModelBuilder(ModelBuilderConfig(**{field: 0}))


# Column names against whether they say the column is a key.
KEY_NAMES = [
    ("id", True),
    ("user_id", True),
    ("CustomerID", True),
    ("UserIDs", True),
    ("order no", True),
    ("AccountNumber", True),
    ("PID", True),
    ("uid", True),
    ("oid", True),
    ("familyid", True),
    ("townid", True),
    ("userid", True),
    ("patientids", True),
    ("geoid", True),
    ("dataid", True),
    ("familyid_2", True),
    ("paid", False),
    ("said", False),
    ("valid", False),
    ("invalid", False),
    ("acid", False),
    ("fluid", False),
    ("rapid", False),
    ("solid", False),
    ("humid", False),
    ("liquid", False),
    ("lipids", False),
    ("squid", False),
    ("avid", False),
    ("hybrid", False),
    ("pyramid", False),
    ("void", False),
    ("avoid", False),
    ("steroid", False),
    ("kid", False),
    ("mid", False),
    ("grid", False),
    ("Medicaid", False),
    ("overpaid", False),
    ("carotid", False),
    ("amount_paid", False),
    ("idle", False),
    ("number_of_children", False),
    ("income", False),
]


@pytest.mark.parametrize("name, expected", KEY_NAMES, ids=[n for n, _ in KEY_NAMES])
def test_which_column_names_say_a_key(name, expected):
    assert looks_like_key_name(name) is expected


_TOWNS = (
    "Kowno Wilna Smorgoni Moiodexno Gloubokoe Minsk Studienska Polotzk Bobr Witebsk Orscha "
    "Mohilow Smolensk Dorogobouge Wixma Chjat Mojaisk Moscou Tarantino Malo-Jarosewii Ain Aisne "
    "Allier Basses-Alpes Ardeche Ardennes Ariege Aube Aude Aveyron Calvados Cantal Charente "
    "Cher Correze Cote-d'Or Creuse Dordogne Doubs Drome Zürich"
).split()


@pytest.mark.parametrize(
    "name, values, expected",
    [
        # one-word place names, every one distinct, under a place's name: categories
        ("city", _TOWNS, Histogram),
        ("Department", _TOWNS, Histogram),
        ("team_name", _TOWNS, Histogram),
        # the same under a name that says nothing of places, or a key's name: a key
        ("label", _TOWNS, IdentifierModel),
        ("city_id", _TOWNS, IdentifierModel),
        # codes under a place's name stay keys
        ("station", ["ST%03d" % i for i in range(40)], IdentifierModel),
        ("email_address", ["user%d@example.org" % i for i in range(40)], IdentifierModel),
        (
            "store",
            ["".join(_rng.choice(list("bcdfgBCDFG"), 6)) for _ in range(40)],
            IdentifierModel,
        ),
    ],
)
def test_place_names_are_no_text_key(name, values, expected):
    assert type(ModelBuilder()(column_meta(values, name=name))) is expected


def panel_of(name, entities=100, years=4, seed=3):
    """Entities of the whole-number column ``name`` over ``years`` years, a status each keeps,
    a measurement per row."""
    rng = np.random.default_rng(seed)
    codes = rng.choice(np.arange(1_000, 90_000), entities, replace=False)
    return pd.DataFrame(
        {
            name: np.repeat(codes, years),
            "year": np.tile(np.arange(2001, 2001 + years), entities),
            "status": np.repeat(rng.choice(["a", "b", "c"], entities), years),
            "spend": rng.lognormal(3, 1, entities * years).round(2),
        }
    )


@pytest.mark.parametrize(
    "name, expected",
    [
        ("fcode", IdentifierModel),  # a firm code: no key's name, one row per firm and year
        ("nr", IdentifierModel),
        ("county", IdentifierModel),  # a name of places, but numbers counted by the year
        ("individual", IdentifierModel),
        # measurements are never entity ids, whatever the table shows
        ("age", KernelDensityEstimate),
        ("total_score", KernelDensityEstimate),
        ("RankPoints", KernelDensityEstimate),
    ],
)
def test_whole_numbers_counted_by_a_year_are_entity_ids_under_any_name_but_a_measure(
    name, expected
):
    df_model = ModelFactory()(MetaExtractor.extract(panel_of(name)))
    model = df_model[name]
    assert type(model) is expected
    assert type(df_model["year"]) is not IdentifierModel


def test_whole_numbers_of_entities_without_a_counter_stay_numbers():
    # Each code twice in the same year: nothing tells its rows apart.
    df = panel_of("fcode").assign(year=2001)
    assert type(ModelFactory()(MetaExtractor.extract(df))["fcode"]) is not IdentifierModel
