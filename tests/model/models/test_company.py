import logging

import numpy as np
import pandas as pd
import pytest
from cleanco import basename
from faker import Faker

from vantelo.config import CompanyLabels
from vantelo.metadata.exceptions import MetaNotExtractedError
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.company import Company
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.company import CompanyModel
from vantelo.model.wenmoor import DataFrameModel

COUNTRY_MODE_MESSAGE = (
    "Conditions dataframe is required for conditional generation.\n The 'country'\n"
    "            label has been supplied, therefore the model is expecting to generate company"
    " names\n            based on the country column in the conditions dataframe."
)
LOCALE_MODE_MESSAGE = (
    "Conditions dataframe is required for conditional generation. Either provide a\n"
    "                value for 'n' or a `conditions` dataframe."
)


@pytest.fixture(autouse=True)
def _seeded():
    np.random.seed(0)
    Faker.seed(0)


def _company(locales=None, **labels):
    return Company("company", labels=CompanyLabels(**labels), locales=locales)


@pytest.fixture
def training():
    return pd.DataFrame(
        {
            "name": ["Acme", "Globex", None, "Initech", "Umbrella", "Hooli"],
            "suffix": ["Ltd", "plc", None, "SA", None, "GmbH"],
            "country": ["UK", "UK", None, "France", "France", "Germany"],
        }
    )


@pytest.fixture
def country_model(training):
    meta = _company(name="name", suffix="suffix", country="country")
    return CompanyModel(meta).fit(training)


# -- modes --------------------------------------------------------------------------------------


def test_modes_are_fixed_by_locales_and_country_label():
    assert CompanyModel(_company(name="n"))._conditional_generation is False
    assert CompanyModel(_company(name="n")).locales == ["en_US"]
    model = CompanyModel(_company(name="n", country="c"))
    assert model._conditional_generation is True and model.locales is None
    with pytest.raises(AssertionError) as info:
        model._sample(3)
    assert str(info.value) == ""
    with_locales = CompanyModel(_company(["de_DE"], name="n", country="c"))
    assert with_locales._conditional_generation is False


def test_locales_must_be_a_list_and_supported():
    meta = _company(["de_DE"], name="n")
    model = CompanyModel(meta)
    meta.locales = ("de_DE",)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        _ = model.locales
    meta.locales = ["en_GB"]  # Faker has no British company data
    with pytest.raises(ValueError, match="not supported for company data"):
        _ = model.locales
    with pytest.raises(ValueError, match="not supported for company data"):
        _company(["xx_XX"], name="n")


# -- locale mode --------------------------------------------------------------------------------


def test_each_row_comes_from_one_generator_of_its_locale():
    model = CompanyModel(_company(["de_DE", "ja_JP"], name="name", country="country"))
    df = model.sample(40, produce_nans=False)
    assert set(df["country"]) == {"Germany", "Japan"}
    for name, country in zip(df["name"], df["country"], strict=True):
        japanese = any("\u3040" <= ch <= "\u9fff" for ch in name)
        assert japanese == (country == "Japan")


def test_names_go_through_basename_once(monkeypatch):
    import vantelo.model.models.company as company_module

    monkeypatch.setattr(company_module, "basename", lambda name: "<" + name + ">")
    model = CompanyModel(_company(["de_DE"], name="name", full_name="full"))
    df = model.sample(10, produce_nans=False)
    assert all(name.startswith("<") and name.endswith(">") for name in df["name"])
    assert all(name.count("<") == 1 for name in df["name"])


@pytest.mark.parametrize(
    "labels, columns",
    [
        ({"name": "n", "suffix": "s", "full_name": "f"}, ["n", "s", "f"]),
        ({"full_name": "f"}, ["f"]),
        ({"name": "n", "country": "c"}, ["n", "c"]),
    ],
)
def test_locale_mode_columns(labels, columns):
    model = CompanyModel(_company(["nl_NL"], **labels))
    df = model.sample(0, produce_nans=False)
    assert list(df.columns) == columns and len(df) == 0
    df = model.sample(5, produce_nans=False)
    assert list(df.columns) == columns and list(df.index) == list(range(5))


def test_full_name_repeats_name_and_suffix():
    model = CompanyModel(_company(["fr_FR"], name="n", suffix="s", full_name="f"))
    df = model.sample(20, produce_nans=False)
    assert (df["f"] == df["n"] + " " + df["s"]).all()


def test_full_name_alone_keeps_the_legal_form():
    model = CompanyModel(_company(["en_US"], full_name="f"))
    names = model.sample(60, produce_nans=False)["f"]
    assert any(basename(name) != name for name in names)


def test_locale_mode_row_count_from_conditions():
    model = CompanyModel(_company(name="n"))
    conditions = pd.DataFrame({"x": range(5)})
    assert len(model.sample(produce_nans=False, conditions=conditions)) == 5
    assert len(model.sample(2, produce_nans=False, conditions=conditions)) == 2
    with pytest.raises(AssertionError) as info:
        model.sample()
    assert str(info.value) == LOCALE_MODE_MESSAGE


@pytest.mark.parametrize("n", [True, np.int64(3), 2.0])
def test_n_must_be_exactly_an_int(n):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type \\(expected int"):
        CompanyModel(_company(name="n")).sample(n)
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        CompanyModel(_company(name="n"))._sample(None)


# -- country mode --------------------------------------------------------------------------------


def test_country_mode_needs_conditions(country_model):
    with pytest.raises(AssertionError) as info:
        country_model.sample(5)
    assert str(info.value) == COUNTRY_MODE_MESSAGE


def test_country_provider_map_in_first_appearance_order(caplog):
    model = CompanyModel(_company(name="n", country="c"))
    df = pd.DataFrame({"c": ["UK", "UK", "France"], "n": ["a", "b", "c"]})
    providers = model.get_country_provider_map(df)
    assert list(providers) == ["UK", "France"]
    assert providers["UK"]._locales == ["en_GB"]
    with caplog.at_level(logging.WARNING):
        providers = model.get_country_provider_map(pd.DataFrame({"c": [np.nan, "Atlantis", "DE"]}))
    assert list(providers) == ["DE"]
    assert "Atlantis" in caplog.text


def test_fit_without_the_country_column_fails():
    model = CompanyModel(_company(name="n", country="c"))
    with pytest.raises(AssertionError) as info:
        model.fit(pd.DataFrame({"n": ["a"]}))
    assert str(info.value) == (
        "c column not found in the dataframe. Cannot generate conditional company names."
    )
    with pytest.raises(AssertionError, match="'country' label not found in the metadata"):
        CompanyModel(_company(name="n")).get_country_provider_map(pd.DataFrame({"n": ["a"]}))


def test_sampling_by_country(country_model):
    conditions = pd.DataFrame(
        {"country": ["France", "UK", None, "Spain", "uk", "UK"], "other": range(6)},
        index=[10, 11, 12, 13, 14, 15],
    )
    before = conditions.copy()
    df = country_model.sample(produce_nans=False, conditions=conditions)
    pd.testing.assert_frame_equal(conditions, before)
    assert list(df.columns) == ["name", "suffix", "country"]
    assert list(df.index) == [10, 11, 12, 13, 14, 15]
    # countries as given, the missing one included
    assert df["country"].tolist()[:2] == ["France", "UK"] and pd.isna(df.loc[12, "country"])
    known = df["country"].isin(["France", "UK"])
    assert df.loc[known, ["name", "suffix"]].notna().all().all()
    # a missing, unknown or differently spelt country gets nothing
    assert df.loc[~known, ["name", "suffix"]].isna().all().all()


def test_conditional_sampling_errors():
    model = CompanyModel(_company(name="n", country="c"))
    with pytest.raises(ValueError, match="^Country column not found in the conditions dataframe.$"):
        model._sample_conditional(pd.DataFrame({"x": [1]}))
    with pytest.raises(ModelNotFittedError) as info:
        model._sample_conditional(pd.DataFrame({"c": ["UK"]}))
    assert str(info.value) == ""


@pytest.mark.parametrize(
    "labels, produced",
    [
        ({"name": "n", "suffix": "s", "full_name": "f"}, ["n", "s", "f"]),
        ({"name": "n", "full_name": "f"}, ["n", "f"]),
        ({"suffix": "s", "full_name": "f"}, ["s", "f"]),
        ({"full_name": "f"}, ["f"]),
        ({"name": "n"}, ["n"]),
    ],
)
def test_full_names_by_country(labels, produced):
    meta = _company(country="c", **labels)
    training = pd.DataFrame({"c": ["France", "Germany"], **{col: ["x", "y"] for col in produced}})
    model = CompanyModel(meta).fit(training)
    df = model.sample(produce_nans=False, conditions=pd.DataFrame({"c": ["France"] * 8}))
    assert sorted(df.columns) == sorted(produced + ["c"])
    if "f" in produced:
        if "n" in produced and "s" in produced:
            assert (df["f"] == df["n"] + " " + df["s"]).all()
        elif "n" in produced:
            assert all(f.startswith(n + " ") for f, n in zip(df["f"], df["n"], strict=True))
        elif "s" in produced:
            assert all(f.endswith(" " + s) for f, s in zip(df["f"], df["s"], strict=True))
            assert all(
                basename(f[: -len(s) - 1]) == f[: -len(s) - 1]
                for f, s in zip(df["f"], df["s"], strict=True)
            )


def test_given_names_are_kept_for_unknown_countries(country_model):
    conditions = pd.DataFrame({"country": ["Peru", "UK"], "name": ["Kept", "Overwritten"]})
    df = country_model.sample(produce_nans=False, conditions=conditions)
    assert df.loc[0, "name"] == "Kept"
    assert df.loc[1, "name"] != "Overwritten"


# -- missing values ---------------------------------------------------------------------------------


def test_row_level_missing_values_lead_from_the_first_column():
    meta = _company(["en_US"], name="n", suffix="s", full_name="f")
    training = pd.DataFrame({"n": ["a", None] * 50, "s": ["b", None] * 50, "f": ["c", None] * 50})
    model = CompanyModel(meta).fit(training)
    assert model.nan_freq == 0.5
    df = model.sample(400)
    missing = df["n"].isna()
    assert 0.4 < missing.mean() < 0.6
    assert all(v is pd.NA for v in df.loc[missing, "s"])
    assert all(v is pd.NA for v in df.loc[missing, "f"])


def test_column_shares_reach_the_learned_ones():
    # group share 0.2, the suffix column's 0.5, the name column's 0.2
    n = np.array([None] * 20 + ["a"] * 80, dtype=object)
    s = np.array([None] * 50 + ["b"] * 50, dtype=object)
    meta = _company(["en_US"], name="n", suffix="s")
    model = CompanyModel(meta).fit(pd.DataFrame({"n": n, "s": s}))
    assert model.nan_freq == pytest.approx(0.2)
    shares = model.sample(4000).isna().mean()
    assert shares["s"] == pytest.approx(0.5, abs=0.03)
    assert shares["n"] == pytest.approx(0.2, abs=0.03)


def test_missing_values_need_an_extracted_meta():
    with pytest.raises(MetaNotExtractedError):
        CompanyModel(_company(name="n")).sample(3)


def test_no_missing_values_without_produce_nans():
    meta = _company(["en_US"], name="n")
    model = CompanyModel(meta).fit(pd.DataFrame({"n": ["a", None, None]}))
    assert model.sample(50, produce_nans=False).notna().all().all()


def test_country_values_are_never_blanked(country_model):
    conditions = pd.DataFrame({"country": ["UK", "France", "Germany"] * 100})
    df = country_model.sample(conditions=conditions)
    assert df["country"].tolist() == conditions["country"].tolist()
    assert df["name"].isna().any()


# -- the table model and the dictionary -----------------------------------------------------------------


def test_country_mode_inside_the_table_model(training):
    meta = _company(name="name", suffix="suffix", country="country")
    df_meta = MetaExtractor.extract(training, annotations=[meta])
    df_model = DataFrameModel(df_meta, models=[CompanyModel(df_meta["company"])])
    df_model.fit(training)
    conditions = pd.DataFrame({"country": ["UK", "Germany", "France", "UK"]})
    out = df_model.sample(None, produce_nans=False, conditions=conditions)
    assert list(out.columns) == ["name", "suffix", "country"]
    assert out["country"].tolist() == conditions["country"].tolist()
    assert out["name"].notna().all()


def test_rebuilt_country_model_samples_without_refit(country_model):
    d = country_model.to_dict()
    assert d["countries"] == ["UK", "France", "Germany"]

    def no_generators(value):
        assert not isinstance(value, Faker)
        if isinstance(value, dict):
            for v in value.values():
                no_generators(v)
        if isinstance(value, list):
            for v in value:
                no_generators(v)

    no_generators(d)
    rebuilt = CompanyModel.from_dict(d)
    assert list(rebuilt.country_provider_map) == ["UK", "France", "Germany"]
    df = rebuilt.sample(produce_nans=False, conditions=pd.DataFrame({"country": ["France"]}))
    assert df["name"].notna().all()


def test_categories_are_the_metas(country_model):
    assert country_model.categories == country_model.meta.categories
