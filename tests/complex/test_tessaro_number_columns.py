"""Whole-number columns of the tabular synthesizer learned as numbers or as categories:
counters that a histogram would draw apart are learned by the engine as numbers (their ties to
the other columns kept), whole-number codes that a category determines are learned as
categories (a number that only determines a category stays a number); the caller's overrides
and differential privacy leave both alone."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tests.complex.conftest import make_synthesizer, small_config
from vantelo.complex._tessaro import number_columns
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata.factory import MetaExtractor
from vantelo.model import ContinuousModel
from vantelo.model.models import Histogram, KernelDensityEstimate
from vantelo.model.models.identifier import IdentifierModel

# State codes with the gaps such codes have, and a name for each.
CODES = [1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23]
CODES += [24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 44]
SYLLABLES = ["ka", "ro", "mi", "ten", "vol", "sar", "bel", "dun"]
NAMES = {
    code: (SYLLABLES[i % 8] + SYLLABLES[i // 8] + "ia").capitalize() for i, code in enumerate(CODES)
}


def panel(firms=11, years=20, seed=0):
    """A panel of firms over years whose capital grows with the year (``firms`` x ``years``
    rows: more years than the square root of the rows)."""
    rng = np.random.default_rng(seed)
    year = np.tile(np.arange(1935, 1935 + years), firms)
    firm = np.repeat(["firm %02d" % i for i in range(firms)], years).astype(object)
    base = np.repeat(rng.lognormal(5.0, 0.6, firms), years)
    capital = base * (1.0 + 0.12 * (year - 1935)) * rng.lognormal(0.0, 0.25, len(year))
    return pd.DataFrame(
        {"firm": firm, "year": year, "capital": capital.round(1), "inv": (capital / 3).round(1)}
    )


def state_panel(codes=CODES, years=12, unrelated=False, seed=0):
    """Each state's code and name over ``years`` years, a number; with ``unrelated``, the codes
    are drawn at random instead."""
    rng = np.random.default_rng(seed)
    code = np.repeat(codes, years)
    name = np.asarray([NAMES[c] for c in code], dtype=object)
    if unrelated:
        code = rng.choice(codes, len(code))
    return pd.DataFrame(
        {
            "fips": code,
            "state": name,
            "year": np.tile(np.arange(2000, 2000 + years), len(codes)),
            "x": rng.normal(size=len(code)).round(3),
        }
    )


def hours_table(n=400, seed=0):
    """Hours of work (0 for those who do not work, else in fifties) and whether one works,
    under the column name of the codes."""
    rng = np.random.default_rng(seed)
    hours = np.where(rng.random(n) < 0.4, 0, 50 * rng.integers(2, 60, n))
    works = np.where(hours > 0, "yes", "no").astype(object)
    return pd.DataFrame({"fips": hours, "state": works, "x": rng.normal(size=n).round(3)})


def model_of(synth, name):
    part = "deep" if name in synth._df_model_deep else "shallow"
    return type(synth._df_model[name]), part


# -- counters --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, counter",
    [
        (list(range(1935, 1955)), True),
        (list(range(0, 60, 3)), True),  # scores in threes
        ([18, 19, 21, 22, 25, 26, 27, 30, 31, 33], True),  # ages with a few gaps
        ([6, 11, 42, 58, 97, 124, 212, 260, 317, 388], False),  # codes
        ([5], False),
        ([-4, -2, 0, 2], True),
    ],
)
def test_counters_are_told_from_codes(values, counter):
    assert number_columns.is_counter(sorted(values)) is counter


@pytest.mark.parametrize(
    "df, overrides, expected",
    [
        # 20 years over 220 rows: drawn apart as categories, learned as a number instead.
        (panel(), None, (KernelDensityEstimate, "deep")),
        # 12 years over 220 rows: categories the engine learns stay categories.
        (panel(firms=18, years=12), None, (Histogram, "deep")),
        # Scattered codes are no counter: still categories drawn apart.
        (
            pd.DataFrame(
                {
                    "year": np.repeat([6, 11, 42, 58, 97, 124, 212, 260, 317, 388, 499, 555], 8),
                    "x": np.arange(96.0),
                }
            ),
            None,
            (Histogram, "shallow"),
        ),
        # The caller's histogram stands.
        (panel(), "histogram", (Histogram, "shallow")),
    ],
)
def test_counters_drawn_apart_are_learned_as_numbers(df, overrides, expected):
    meta = MetaExtractor.extract(df)
    given = [Histogram(meta["year"])] if overrides else None
    synth = TessaroSynthesizer(meta, small_config(), type_overrides=given)
    assert model_of(synth, "year") == expected


@pytest.mark.slow
def test_a_year_learned_as_a_number_keeps_its_tie_to_the_other_columns():
    df = panel()
    tf.random.set_seed(1)
    np.random.seed(1)
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=600, verbose=0)
    out = synth.synthesize(3000)
    real = df["year"].corr(df["capital"])
    # Drawn apart, the year had no tie to the capital (a correlation about 0); the small engine
    # of a short test keeps well over half of it (the fidelity bench measures how much).
    assert out["year"].corr(out["capital"]) >= 0.5 * real
    assert out["year"].dtype == df["year"].dtype
    assert out["year"].between(df["year"].min(), df["year"].max()).all()


# -- whole-number codes linked with a category ----------------------------------------------------


@pytest.mark.parametrize(
    "df, expected",
    [
        # 40 codes (a number model by default) and their names.
        (state_panel(), Histogram),
        # 15 codes over 150 rows: a counter drawn apart, learned as categories as linked.
        (state_panel(codes=CODES[:15], years=10), Histogram),
        # Codes unrelated to the names stay numbers.
        (state_panel(unrelated=True), ContinuousModel),
        # Hours of work determine whether one works, but are no code of it.
        (hours_table(), ContinuousModel),
    ],
)
def test_whole_number_codes_a_category_determines_are_learned_as_categories(df, expected):
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=2, verbose=0)
    assert isinstance(synth._df_model["fips"], expected)
    linked = {(link.column, tuple(link.given)) for link in synth._shallow_links}
    if expected is Histogram:
        assert linked == {("state", ("fips",))}
        assert model_of(synth, "fips") == (Histogram, "shallow")
    else:
        assert all("fips" not in (column, *given) for column, given in linked)


def test_codes_stay_as_the_caller_or_differential_privacy_leaves_them():
    df = state_panel()
    meta = MetaExtractor.extract(df)
    given = make_synthesizer(df, type_overrides=[KernelDensityEstimate(meta["fips"])])
    assert number_columns.linked_codes(given, df) == {}
    private = make_synthesizer(df)
    assert number_columns.linked_codes(private, df) == {"fips": "state"}
    private._stennick = True
    assert number_columns.linked_codes(private, df) == {}


def test_a_linked_code_is_logged_and_comes_back_with_its_name(caplog):
    df = state_panel()
    synth = make_synthesizer(df)
    with caplog.at_level("INFO", logger="vantelo.complex.tessaro"):
        synth.learn(df, num_iterations=2, verbose=0)
    assert (
        "Whole-number columns that a category determines, learned as categories: 'fips' "
        "(by 'state')" in caplog.text
    )
    out = synth.synthesize(2000)
    assert out["fips"].dtype == df["fips"].dtype
    pairs = set(zip(df["fips"], df["state"], strict=True))
    assert all(p in pairs for p in zip(out["fips"], out["state"], strict=True))


def test_models_given_when_the_engine_was_built_stay_when_codes_become_categories():
    # A linked table's synthesizer gets its key's model when its engine is rebuilt, not
    # through its own type overrides.
    df = state_panel()
    df["seat"] = np.arange(len(df)) * 7 + 3
    synth = make_synthesizer(df)
    assert not isinstance(synth._df_model["seat"], IdentifierModel)
    synth._init_engine(synth.df_meta, [IdentifierModel(synth.df_meta["seat"])])
    synth.learn(df, num_iterations=2, verbose=0)
    assert isinstance(synth._df_model["fips"], Histogram)
    assert isinstance(synth._df_model["seat"], IdentifierModel)


@pytest.mark.parametrize("codes, years", [(CODES[:10], 30), (CODES, 12)], ids=["engine", "apart"])
def test_codes_of_labels_too_rare_to_come_back_do_not_come_back(codes, years):
    # Two states of the panel show up in fewer rows than a text must to come back: neither
    # their names nor their codes (which give the names away) are generated, and every
    # generated code keeps its name.
    df = state_panel(codes=codes, years=years)
    rare = [codes[0], codes[1]]
    df = df[~df["fips"].isin(rare) | (df["year"] < 2002)].reset_index(drop=True)
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=20, verbose=0)
    assert isinstance(synth._df_model["fips"], Histogram)
    np.random.seed(1)
    out = synth.synthesize(1500)
    assert not out["fips"].isin(rare).any()
    assert not out["state"].isin([NAMES[c] for c in rare]).any()
    pairs = set(zip(df["fips"], df["state"], strict=True))
    assert all(p in pairs for p in zip(out["fips"], out["state"], strict=True))
