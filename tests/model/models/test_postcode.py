import dataclasses
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from faker import Faker

from vantelo.config import PostcodeModelConfig
from vantelo.metadata.value.categorical import GroupedString, String
from vantelo.metadata.value.continuous import Integer
from vantelo.model.exceptions import ModelNotFittedError
from vantelo.model.models.postcode import POSTCODE_USAGE_EXPLAINER, PostcodeModel
from vantelo.util.locale.locale import Provider, get_country_to_provder_map
from vantelo.util.postcode import get_postcode_regex_from_locale

GB = re.compile(get_postcode_regex_from_locale("en_GB"))
GB_FULL = re.compile(r"[A-Z]{1,2}\d[A-Z\d]? \d[A-Z]{2}")


@pytest.fixture(autouse=True)
def _seeded():
    np.random.seed(1)
    Faker.seed(1)


@pytest.fixture
def training():
    return pd.DataFrame({"pc": ["EC2A 4DP", "SW1A 1AA", None, "EC2A 4DP", "M1 1AE"]})


def _model(level=0, meta=None, **kwargs):
    kwargs.setdefault("locale", "en_GB")
    meta = String("pc") if meta is None else meta
    return PostcodeModel(meta, "pc", config=PostcodeModelConfig(postcode_level=level), **kwargs)


def _fitted(training, level=0, **kwargs):
    model = _model(level, meta=String("pc").extract(training), **kwargs)
    return model.fit(training)


# -- construction -------------------------------------------------------------------------------


def test_usage_explainer_text():
    assert POSTCODE_USAGE_EXPLAINER == (
        "learn_postcodes is set to True. If learning postcodes, the following options are"
        " available:\n"
        "            * If the dataset contains multiple countries, set the country label to"
        " indicate the column containing the country.\n"
        "            * If the dataset contains a single country, set the locale to indicate"
        " the country."
    )


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"locale": ""}, {"locale": None, "country_label": ""}, {"config": PostcodeModelConfig(5)}],
)
def test_a_locale_or_country_label_is_needed(kwargs):
    with pytest.raises(AttributeError) as info:
        PostcodeModel(String("pc"), "pc", **kwargs)
    assert str(info.value) == (
        "Cannot learn postcodes without a locale or country_label, either set locale or "
        "country_label or set learn_postcodes to False.\n" + POSTCODE_USAGE_EXPLAINER
    )


def test_empty_country_label_with_a_locale_is_accepted():
    assert PostcodeModel(String("pc"), "pc", locale="en_GB", country_label="").locale == "en_GB"


def test_level_outside_range():
    with pytest.raises(NotImplementedError) as info:
        _model(3)
    assert str(info.value) == "postcode_level should be in range 0-2 inclusive. Got 3"


@pytest.mark.parametrize(
    "kwargs, name, expected",
    [
        ({"postcode_label": None}, "postcode_label", "str"),
        ({"postcode_label": 1}, "postcode_label", "str"),
        ({"full_address_label": 1}, "full_address_label", "str"),
        ({"country_label": ["c"]}, "country_label", "str"),
        ({"locale": b"en_GB"}, "locale", "str"),
        ({"country_to_provider_map": [("GB", None)]}, "country_to_provider_map", "dict"),
    ],
)
def test_argument_types(kwargs, name, expected):
    arguments = {"meta": String("pc"), "postcode_label": "pc", "locale": "en_GB", **kwargs}
    with pytest.raises(
        TypeError, match="Argument '%s' has incorrect type \\(expected %s" % (name, expected)
    ):
        PostcodeModel(**arguments)


def test_default_configuration_is_shared_and_read_once():
    first = PostcodeModel(String("pc"), "pc", locale="en_GB")
    second = PostcodeModel(String("pc"), "pc", locale="en_GB")
    assert first.config is second.config
    object.__setattr__(first.config, "postcode_level", 1)
    try:
        assert first.postcode_level == second.postcode_level == 0
    finally:
        object.__setattr__(first.config, "postcode_level", 0)


def test_provider_map_property():
    model = _model(country_label="c")
    assert model.country_to_provider_map is None
    providers = {"UK": Faker("en_GB")}
    model.country_to_provider_map = providers
    assert model.country_to_provider_map is providers
    with pytest.raises(TypeError, match="Argument 'country_to_provider_map'"):
        model.country_to_provider_map = [1]
    model.country_to_provider_map = None
    assert model.country_to_provider_map is None
    model._country_to_provider_map = [1]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        _ = model.country_to_provider_map


# -- sampling ---------------------------------------------------------------------------------------


def test_free_sampling_needs_a_fit_and_conditions_do_not(training):
    model = _model()
    with pytest.raises(ModelNotFittedError):
        model.sample(3)
    out = model.sample(conditions=training)
    assert list(out.columns) == ["pc"] and len(out) == 5


def test_free_sampling_keeps_the_area(training):
    out = _fitted(training).sample(200, produce_nans=False)
    assert out["pc"].notna().all()
    assert set(out["pc"].str.extract(r"^([A-Z]+)")[0]) <= {"EC", "SW", "M"}
    assert all(GB_FULL.fullmatch(pc) for pc in out["pc"])


def test_free_sampling_places_missing_values(training):
    out = _fitted(training).sample(400)
    assert 0.1 < out["pc"].isna().mean() < 0.3


def test_conditions_win_over_n(training):
    assert len(_model().sample(3, conditions=training)) == 5


def test_sample_argument_errors(training):
    with pytest.raises(ValueError, match="^Supply one of `n` or `conditions`$"):
        _model().sample()
    with pytest.raises(
        TypeError, match="Argument 'n' has incorrect type \\(expected int, got float\\)"
    ):
        _model().sample(2.0, conditions=training)
    with pytest.raises(KeyError):
        _model().sample(conditions=pd.DataFrame({"x": ["EC2A 4DP"]}))


def test_level_two_returns_the_postcodes_unchanged(training):
    conditions = training.assign(city=["London"] * 5)
    out = _model(2).sample(conditions=conditions)
    pd.testing.assert_frame_equal(out, training)


def test_index_is_kept_and_rows_fuzzed_on_their_own():
    conditions = pd.DataFrame({"pc": ["EC2A 4DP", "M1 1AE", "EC2A 4DP"]}, index=[10, 11, 12])
    before = conditions.copy()
    out = _model(1).sample(conditions=conditions)
    pd.testing.assert_frame_equal(conditions, before)
    assert list(out.index) == [10, 11, 12]
    assert out.loc[11, "pc"].startswith("M1 ")
    assert out.loc[10, "pc"].startswith("EC2A ") and out.loc[12, "pc"].startswith("EC2A ")
    rests = {_model(1).sample(conditions=conditions).loc[10, "pc"] for _ in range(10)}
    assert len(rests) > 1


def test_grouped_meta_is_expanded_for_free_sampling():
    meta = GroupedString("pc_city", labels=["pc", "city"])
    joined = pd.DataFrame({"pc_city": ["EC2A 4DP|London", "M1 1AE|Manchester"]})
    model = PostcodeModel(meta.extract(joined), "pc", locale="en_GB").fit(joined)
    out = model.sample(20, produce_nans=False)
    assert list(out.columns) == ["pc", "city"]
    for pc, city in zip(out["pc"], out["city"], strict=True):
        assert pc.startswith("EC") == (city == "London")


# -- fuzzing by country --------------------------------------------------------------------------------


def _by_country(level=0, providers=True):
    mapping = get_country_to_provder_map(["UK", "France"], Provider.ADDRESS) if providers else None
    return _model(level, locale=None, country_label="country", country_to_provider_map=mapping)


def test_country_comes_from_conditions_and_is_not_returned():
    conditions = pd.DataFrame(
        {
            "pc": ["EC2A 4DP", "75008", "EC2A 4DP", None, "75008", "M1 1AE"],
            "country": ["UK", "France", np.nan, "UK", "Spain", None],
        }
    )
    out = _by_country(1).sample(conditions=conditions)
    assert list(out.columns) == ["pc"]
    assert out.loc[0, "pc"].startswith("EC2A ")
    assert re.fullmatch(r"750\d\d", out.loc[1, "pc"])
    # a missing country, a missing postcode, an unknown country: no postcode
    assert out["pc"].iloc[2:].isna().all()


def test_fuzzing_by_country_needs_the_map():
    model = _by_country(providers=False)
    conditions = pd.DataFrame({"pc": ["EC2A 4DP"], "country": ["UK"]})
    with pytest.raises(AssertionError) as info:
        model.sample(conditions=conditions)
    assert str(info.value) == (
        "country_to_provider_map must be set\n            to use fuzz based on country"
    )
    assert (
        _model(2, locale=None, country_label="country")
        .sample(conditions=conditions)
        .equals(conditions[["pc"]])
    )


def test_fuzzing_by_country_needs_the_countries():
    with pytest.raises(ValueError, match="Column 'country' of the rows' countries"):
        _by_country().sample(conditions=pd.DataFrame({"pc": ["EC2A 4DP"]}))


def test_nan_countries_never_reach_the_providers():
    model = _by_country()
    portions = pd.DataFrame({"pc": ["EC", "EC", "EC"], "country": [np.nan, pd.NA, None]})
    out = model._add_fuzzed_portion_with_country(portions)
    assert out.isna().all() and len(out) == 3


# -- the fuzzing steps -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "level, portion, generated, expected",
    [
        (0, "EC", "N1 6LR", "EC1 6LR"),
        (0, "EC", "W9D 5GB", "EC9D 5GB"),
        (1, "EC2A", "N1 6LR", "EC2A 6LR"),
        (1, "EC2A", "SW19 5GB", "EC2A 5GB"),
        (2, "EC2A 4", "N1 6LR", "EC2A 4LR"),
    ],
)
def test_combine_postcode(level, portion, generated, expected):
    model = _model(min(level, 2))
    model.postcode_level = level
    assert model._combine_postcode(portion, generated, GB) == expected


def test_combine_postcode_with_optional_and_outside_parts():
    model = _model(0)
    optional = re.compile(r"(\d{2})(X)?(\d)(\d)")
    assert model._combine_postcode("12", "3456", optional) == "1256"  # group 2 took no part
    outside = re.compile(r"(\d{2})-(\d{3})")
    assert model._combine_postcode("11", "22-333", outside) == "11333"
    short = re.compile(r"(\d{2})\d*")
    assert model._combine_postcode("99", "12345", short) == "99"


def test_combine_postcode_refusals():
    model = _model(0)
    with pytest.raises(AssertionError) as info:
        model._combine_postcode("EC", "12345", GB)
    assert str(info.value) == "Generated postcode 12345 does not match regex " + str(GB)
    for portion, generated, name in [
        (1, "N1 6LR", "postcode_portion"),
        (None, "N1 6LR", "postcode_portion"),
        ("EC", None, "new_postcode"),
    ]:
        with pytest.raises(
            TypeError, match="Argument '%s' has incorrect type \\(expected str" % name
        ):
            model._combine_postcode(portion, generated, GB)


def test_add_fuzzed_portion_reads_only_nan_as_missing():
    out = _model(0)._add_fuzzed_portion(pd.DataFrame({"pc": ["nan", "NaN", "EC"]}))
    assert out.iloc[0] is pd.NA
    assert out.iloc[1].startswith("NaN") and out.iloc[2].startswith("EC")
    assert _model(0)._add_fuzzed_portion(pd.DataFrame({"pc": []})).empty
    model = _model(0)
    model.locale = None
    with pytest.raises(
        AssertionError, match="^single locale must be set if country_label is not set$"
    ):
        model._add_fuzzed_portion(pd.DataFrame({"pc": []}))
    with pytest.raises(
        AssertionError, match="^country_label must be set to use fuzz based on country$"
    ):
        model._add_fuzzed_portion_with_country(pd.DataFrame({"pc": []}))


# -- dictionary form ----------------------------------------------------------------------------------


def _contains_generator(value):
    if isinstance(value, Faker):
        return True
    if isinstance(value, dict):
        return any(_contains_generator(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return any(_contains_generator(v) for v in value)
    return False


def test_dictionary_round_trip(training):
    model = _fitted(
        training, level=1, locale=None, country_label="country", full_address_label="addr"
    )
    model.country_to_provider_map = get_country_to_provder_map(["UK", "France"], Provider.ADDRESS)
    d = model.to_dict()
    assert list(d)[:2] == ["class_name", "meta"]
    assert list(d)[-7:] == [
        "postcode_label", "full_address_label", "country_label", "locale",
        "country_to_provider_map", "config", "probabilities",
    ]  # fmt: skip
    assert d["country_to_provider_map"] == {"UK": ["en_GB"], "France": ["fr_FR"]}
    assert d["config"] == {"postcode_level": 1}
    assert not _contains_generator(d)
    pickle.dumps(d)
    rebuilt = PostcodeModel.from_dict(d)
    assert type(rebuilt) is PostcodeModel
    for attribute in (
        "postcode_label",
        "full_address_label",
        "country_label",
        "locale",
        "postcode_level",
    ):
        assert getattr(rebuilt, attribute) == getattr(model, attribute)
    assert dataclasses.asdict(rebuilt.config) == dataclasses.asdict(model.config)
    assert rebuilt.probabilities == model.probabilities
    assert {c: p._locales for c, p in rebuilt.country_to_provider_map.items()} == {
        "UK": ["en_GB"], "France": ["fr_FR"]
    }  # fmt: skip
    out = rebuilt.sample(conditions=pd.DataFrame({"pc": ["EC2A 4DP"], "country": ["UK"]}))
    assert out.loc[0, "pc"].startswith("EC2A ")


def test_dictionary_defaults_and_refusals(training):
    d = _fitted(training, level=1).to_dict()
    assert d["country_to_provider_map"] is None
    without_config = {k: v for k, v in d.items() if k != "config"}
    assert PostcodeModel.from_dict(without_config).postcode_level == 0
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        PostcodeModel.from_dict({**d, "config": None})
    unfitted = PostcodeModel.from_dict({k: v for k, v in d.items() if k != "probabilities"})
    with pytest.raises(ModelNotFittedError):
        unfitted.sample(2)
    with pytest.raises(KeyError, match="locale"):
        PostcodeModel.from_dict({k: v for k, v in d.items() if k != "locale"})
    with pytest.raises(TypeError, match="Argument 'd'"):
        PostcodeModel.from_dict(None)


def test_from_dict_refuses_other_metas_before_reading_labels(training):
    d = _fitted(training).to_dict()
    d["meta"] = Integer("pc").to_dict()
    del d["postcode_label"]
    with pytest.raises(AssertionError) as info:
        PostcodeModel.from_dict(d)
    assert str(info.value) == (
        "Got meta of type " + str(Integer) + ", this should be a String or GroupedString"
    )
