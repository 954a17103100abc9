"""Tests of the recognition of people's names: which columns hold first, last or full names, by
their names and their values, which do not (places, products, teams, species), the table's
gender column and locales, and the models the factory gives them."""

import pandas as pd
import pytest

from tests.model._names import FIRST, LAST
from vantelo.config import ModelBuilderConfig
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.factory import ModelFactory
from vantelo.model.models import Histogram, IdentifierModel, TextModel
from vantelo.model.models.person_names import PersonNameModel
from vantelo.model.name_columns import (
    column_name_part,
    find_gender_column,
    name_columns,
    name_part,
)

FULL = ["%s %s" % (f, s) for f, s in zip(FIRST, LAST, strict=True)]
REVERSED = ["%s, %s" % (s, f) for f, s in zip(FIRST, LAST, strict=True)]
INITIALS = ["%s. %s." % (f[0], s[0]) for f, s in zip(FIRST, LAST, strict=True)]
PRODUCTS = ["Widget %s" % w for w in "Pro Max Mini Plus Lite Air One Go Neo Duo".split()] * 2
PLACES = (
    "Hollywood Park,Mission Hills,North Beach,Echo Park,Silver Lake,Los Feliz,Venice,"
    "Highland Park,Eagle Rock,Glassell Park,Mount Washington,Boyle Heights,El Sereno,"
    "Lincoln Heights,Chinatown,Little Tokyo,Arts District,Koreatown,Westlake,Pico Union"
).split(",")
STATES = (
    "Alabama Alaska Arizona Arkansas California Colorado Connecticut Delaware Florida Georgia "
    "Hawaii Idaho Illinois Indiana Iowa Kansas Kentucky Louisiana Maine Maryland"
).split()
TOWNS = (
    "Jackson Madison Franklin Clinton Washington Lincoln Salem Fairview Georgetown Springfield "
    "Riverside Greenville Bristol Dover Oxford Arlington Ashland Burlington Manchester Milton"
).split()


def table_meta(columns):
    return MetaExtractor.extract(pd.DataFrame(columns))


def column_meta(name, values):
    return table_meta({name: values})[name]


class TestColumnNames:
    @pytest.mark.parametrize(
        "name, said",
        [
            ("first_name", "first"),
            ("FirstName", "first"),
            ("nameFirst", "first"),
            ("fname", "first"),
            ("given name", "first"),
            ("forename", "first"),
            ("last_name", "last"),
            ("LastName", "last"),
            ("nameLast", "last"),
            ("Surname", "last"),
            ("family_name", "last"),
            ("full_name", "full"),
            ("FullName", "full"),
            ("name", "any"),
            ("name1", "any"),
            ("Director", "any"),
            ("author", "any"),
            ("player", "any"),
            ("city_name", None),
            ("team_name", None),
            ("species", None),
            ("title", None),
            ("username", None),
            ("first_visit", None),
            ("family", None),
            ("amount", None),
        ],
    )
    def test_a_column_name_says_the_part_someone_or_nothing(self, name, said):
        assert column_name_part(name) == said


class TestRecognisedPart:
    @pytest.mark.parametrize(
        "name, values, part",
        [
            ("first_name", FIRST, "first"),
            ("LastName", LAST, "last"),
            ("nameFirst", FIRST, "first"),
            ("surname", [name.upper() for name in LAST], "last"),
            ("full_name", FULL, "full"),
            ("first_name", INITIALS, "first"),  # initials are given names too
            ("name1", FIRST, "first"),  # the values tell the part
            ("name2", LAST, "last"),
            ("Director", FULL, "full"),
            ("author", REVERSED, "full"),
            ("player", LAST, "last"),
            ("x", FULL, "full"),  # no hint: the values alone, many of them
            ("x", LAST, "last"),
        ],
    )
    def test_names_are_found_by_column_name_and_by_content(self, name, values, part):
        assert name_part(column_meta(name, values), ModelBuilderConfig()) == part

    @pytest.mark.parametrize(
        "name, values",
        [
            ("name", PRODUCTS),  # a name column of products
            ("name", STATES),  # ... and of places
            ("name", PLACES),
            ("city", TOWNS),  # towns named after people stay places
            ("team", ["Pirates", "Giants", "Cubs", "Tigers", "Reds"] * 4),
            ("species", ["Canis lupus", "Felis catus", "Mus musculus", "Bos taurus"] * 5),
            ("first_name", ["C%04d" % i for i in range(20)]),  # digits: no names
            ("x", ["John", "Mary"] * 10),  # a category of two names without a hint
            ("last_name", LAST[:5]),  # too few rows
            ("x", TOWNS),
        ],
    )
    def test_places_products_teams_and_categories_are_no_names(self, name, values):
        assert name_part(column_meta(name, values), ModelBuilderConfig()) is None


class TestTableOfNames:
    def test_first_and_last_names_share_the_gender_column_and_locales(self):
        meta = table_meta(
            {
                "first_name": FIRST,
                "last_name": LAST,
                "sex": ["F", "M"] * 10,
                "product": PRODUCTS,
            }
        )
        found = name_columns(dict(meta.items()), ModelBuilderConfig())
        assert set(found) == {"first_name", "last_name"}
        assert {c.gender_column for c in found.values()} == {"sex"}
        assert found["first_name"].locales == found["last_name"].locales
        assert found["first_name"].locales[0] == "en_US"

    @pytest.mark.parametrize(
        "columns, gender",
        [
            ({"sex": ["F", "M"] * 10}, "sex"),
            ({"Gender": ["female", "male", "Female"] * 5}, "Gender"),
            ({"patient_sex": ["m", "f"] * 5}, "patient_sex"),
            ({"sex": ["yes", "no"] * 5}, None),  # values the gender patterns do not sort
            ({"kind": ["F", "M"] * 5}, None),  # not named for gender
        ],
    )
    def test_the_gender_column_is_named_so_and_holds_genders(self, columns, gender):
        assert find_gender_column(dict(table_meta(columns).items())) == gender


class TestFactory:
    def test_name_columns_get_name_models_and_small_tables_places_stay_categories(self):
        df = pd.DataFrame(
            {
                "first_name": INITIALS + FIRST + FIRST[:10] + INITIALS[:13],
                "last_name": LAST * 3 + LAST[:3],
                "neighbourhood": (PLACES * 4)[:63],
                "name": (PRODUCTS * 4)[:63],
            }
        )
        models = dict(ModelFactory()(MetaExtractor.extract(df)).items())
        assert type(models["first_name"]) is PersonNameModel
        assert models["first_name"].part == "first"
        assert models["last_name"].part == "last"
        assert type(models["neighbourhood"]) is Histogram
        assert type(models["name"]) not in (PersonNameModel, TextModel)

    @pytest.mark.parametrize(
        "override, config, expected",
        [
            (("surname", Histogram), ModelBuilderConfig(), Histogram),  # stopped per column
            (None, ModelBuilderConfig(generate_identifiers=False), Histogram),  # all off
            (("code", PersonNameModel), ModelBuilderConfig(), PersonNameModel),  # forced
        ],
    )
    def test_overrides_force_or_stop_names(self, override, config, expected):
        df = pd.DataFrame({"surname": LAST, "code": ["K%d" % (i % 4) for i in range(20)]})
        meta = MetaExtractor.extract(df)
        column, model_class = override or ("surname", None)
        overrides = None if override is None else [model_class(meta[column])]
        models = dict(ModelFactory(config)(meta, overrides).items())
        assert type(models[column]) is expected

    def test_a_forced_name_model_reads_its_part_from_the_values(self):
        df = pd.DataFrame({"code": FULL})
        meta = MetaExtractor.extract(df)
        models = ModelFactory()(meta, [PersonNameModel(meta["code"])])
        model = dict(models.items())["code"]
        model.fit(df)
        assert model.part == "full"

    def test_distinct_surnames_without_spaces_are_names_not_keys(self):
        models = dict(ModelFactory()(table_meta({"last_name": LAST})).items())
        assert type(models["last_name"]) is PersonNameModel
        config = ModelBuilderConfig(generate_identifiers=True)
        other = dict(ModelFactory(config)(table_meta({"code": LAST})).items())
        assert type(other["code"]) is PersonNameModel  # by content: distinct, many
        assert (
            type(
                dict(ModelFactory()(table_meta({"ref": ["R%03d" % i for i in range(20)]})).items())[
                    "ref"
                ]
            )
            is IdentifierModel
        )
