"""Tests of the model factory: the default model of each kind of column, the settings, the
caller's overrides, the annotated path, the registration of builders, and whole tables fitted,
sampled and rebuilt from their dictionaries."""

import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from vantelo.config import ModelBuilderConfig
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.base.pellicor import ValueMeta
from vantelo.metadata.factory import MetaExtractor
from vantelo.metadata.value.categorical import FormattedString, GroupedString, String
from vantelo.metadata.value.continuous import Integer
from vantelo.model import DataFrameModel
from vantelo.model.factory import (
    MODEL_BUILDERS,
    ModelBuilder,
    ModelFactory,
    find_model_builder,
    register_model_builder,
)
from vantelo.model.models import (
    Enumeration,
    FormattedStringModel,
    GroupedStringHistogram,
    Histogram,
    KernelDensityEstimate,
    SequentialFormattedString,
)
from vantelo.model.models.identifier import IdentifierModel
from vantelo.model.models.text import TextModel
from vantelo.util.pendrick import get_pendrick

_rng = np.random.default_rng(7)
_WORDS = "the parcel came late and box was open so we sent it back".split()
# Notes of common words (each in many notes), made distinct by a number.
_NOTES = [
    " ".join(_WORDS[(i * k + k) % len(_WORDS)] for k in (1, 2, 3, 5)) + " %d" % i for i in range(40)
]
_DATES = pd.to_datetime("2020-01-01") + pd.to_timedelta(_rng.integers(0, 1000, 40), unit="D")

# Column values -> the default model a data scientist expects.
DEFAULT_CASES = [
    ("booleans", [True, False, False, True] * 10, Histogram),
    ("booleans with missing", pd.Series([True, None, False, True] * 10, dtype=object), Histogram),
    ("zero-one integers", [0, 1, 1, 0] * 10, Histogram),
    ("categories", ["a", "b", "c", "a"] * 10, Histogram),
    ("free text", _NOTES, TextModel),
    (
        "place names of too few shared words to learn",
        ["North %d Park" % (i % 25) for i in range(40)],
        Histogram,
    ),
    (
        "a small table's distinct animals",
        ["%s cat %d" % (w, i) for i, w in enumerate(_WORDS * 3 + _WORDS[:1])],
        Histogram,
    ),
    ("many distinct short texts", ["note %d" % i for i in range(150)], TextModel),
    (
        "a small table's distinct notes of few shared words",
        ["note %d of %d for %d" % (i, 7 * i, 13 * i) for i in range(40)],
        TextModel,
    ),
    ("text keys", ["C%04d" % i for i in _rng.permutation(10**4)[:40]], IdentifierModel),
    ("city names", [f"New Town {i % 5}" for i in range(40)], Histogram),
    (
        "ordered categories",
        pd.Categorical(
            ["lo", "hi", "mid", "lo"] * 10, categories=["lo", "mid", "hi"], ordered=True
        ),
        Histogram,
    ),
    ("counts", [0, 1, 2, 3, 4] * 8, Histogram),
    ("counts with missing", [0.0, 1.0, 2.0, np.nan] * 10, Histogram),
    ("floats with few values", [0.5, 1.5, 2.5, 3.5] * 10, Histogram),
    ("constant", [7] * 40, Histogram),
    ("single row", [3.25], Histogram),
    ("identifier", list(range(1, 41)), IdentifierModel),
    ("shuffled count from 0", list(_rng.permutation(np.arange(0, 40))), IdentifierModel),
    # counts in one step without counting the rows: a number, kept within its range
    ("count in steps of ten", list(_rng.permutation(np.arange(0, 400, 10))), KernelDensityEstimate),
    ("identifier with a gap", list(range(1, 20)) + list(range(21, 42)), KernelDensityEstimate),
    ("identifier with a missing value", [np.nan] + list(range(1, 40)), KernelDensityEstimate),
    ("identifier of two rows", [1, 2], KernelDensityEstimate),
    ("amounts", list(_rng.normal(100.0, 15.0, 40)), KernelDensityEstimate),
    ("ages", list(_rng.integers(18, 90, 40)), KernelDensityEstimate),
    ("few values that do not repeat", [1.5, 2.25, 3.0, 7.0], KernelDensityEstimate),
    ("daily dates", pd.date_range("2021-01-01", periods=40, freq="D"), Enumeration),
    ("dates", _DATES, KernelDensityEstimate),
    ("text dates", list(_DATES.strftime("%Y-%m-%d")), KernelDensityEstimate),
    ("few dates that repeat", pd.to_datetime(["2021-01-01", "2021-06-01"] * 20), Histogram),
    (
        "time spans",
        pd.to_timedelta(_rng.integers(0, 10**6, 40), unit="s"),
        KernelDensityEstimate,
    ),
]


def column_meta(values, name="x"):
    """The extracted meta of a one-column frame holding ``values``."""
    df = pd.DataFrame({name: values})
    return MetaExtractor.extract(df)[name]


def kde_bandwidth(values):
    """The standard deviation of the Gaussian kernels of a density fitted on ``values``."""
    values = np.asarray(pd.Series(values).dropna(), dtype=np.float64)
    return float(np.std(values, ddof=1) * (3 * len(values) / 4) ** (-1 / 5))


@pytest.fixture
def restore_builders():
    """Undo every change a test makes to the registry."""
    saved = dict(MODEL_BUILDERS)
    yield
    MODEL_BUILDERS.clear()
    MODEL_BUILDERS.update(saved)


# -- default models ----------------------------------------------------------------------------


class TestDefaultModels:
    @pytest.mark.parametrize(
        "values, expected", [c[1:] for c in DEFAULT_CASES], ids=[c[0] for c in DEFAULT_CASES]
    )
    def test_default_model_of_each_kind_of_column(self, values, expected):
        meta = column_meta(values)
        model = ModelBuilder()(meta)
        assert type(model) is expected
        assert model.name == "x"
        assert model.meta is meta

    def test_formatted_string_with_a_pattern_generates_texts(self):
        meta = FormattedString("code", pattern=r"[A-Z]{3}-\d{4}")
        meta.extract(pd.DataFrame({"code": ["ABC-1234", "XYZ-0001"]}))
        assert type(ModelBuilder()(meta)) is FormattedStringModel

    def test_formatted_string_without_a_pattern_is_a_histogram(self):
        meta = FormattedString("code").extract(pd.DataFrame({"code": ["a", "b"]}))
        assert type(ModelBuilder()(meta)) is Histogram

    def test_grouped_string_gets_the_grouped_histogram(self):
        meta = GroupedString("place", labels=["city", "country"])
        assert type(ModelBuilder()(meta)) is GroupedStringHistogram

    @pytest.mark.parametrize(
        "meta, expected",
        [(Integer("n"), KernelDensityEstimate), (String("s"), Histogram)],
        ids=["number", "text"],
    )
    def test_meta_not_extracted_gets_the_model_of_its_kind(self, meta, expected):
        assert type(ModelBuilder()(meta)) is expected

    def test_meta_without_a_default_model(self):
        with pytest.raises(ValueError, match="No default model for column 'v'"):
            ModelBuilder()(ValueMeta("v"))

    def test_builder_refuses_what_is_not_a_meta(self):
        with pytest.raises(TypeError, match="Argument 'meta' has incorrect type"):
            ModelBuilder()("x")

    def test_json_column_gets_one_model_per_leaf(self):
        df = pd.DataFrame({"j": [json.dumps({"a": i % 3, "b": "xyz"[i % 3]}) for i in range(30)]})
        df_model = ModelFactory()(MetaExtractor.extract(df))
        assert list(df_model) == ["j.a", "j.b"]
        assert all(type(m) is Histogram for m in df_model.values())
        with pytest.raises(ValueError, match="models of its child columns"):
            ModelBuilder()(df_model.meta["j"])


# -- settings ----------------------------------------------------------------------------------


class TestSettings:
    @pytest.mark.parametrize(
        "values, config, expected",
        [
            (
                list(_rng.integers(18, 90, 40)),
                ModelBuilderConfig(max_num_categories=100, min_rows_per_category=1.0),
                Histogram,
            ),
            ([0, 1, 2, 3, 4] * 8, ModelBuilderConfig(max_num_categories=4), KernelDensityEstimate),
            (
                [0, 1, 2, 3, 4] * 8,
                ModelBuilderConfig(min_rows_per_category=9),
                KernelDensityEstimate,
            ),
            ([1.5, 2.25, 3.0, 7.0], ModelBuilderConfig(min_rows_per_category=0.5), Histogram),
            (
                list(range(1, 41)),
                ModelBuilderConfig(enumerate_regular_columns=False, generate_identifiers=False),
                KernelDensityEstimate,
            ),
            (
                list(range(1, 41)),
                ModelBuilderConfig(min_enumeration_length=41, generate_identifiers=False),
                KernelDensityEstimate,
            ),
            (
                [1, 2],
                ModelBuilderConfig(min_enumeration_length=2, generate_identifiers=False),
                Enumeration,
            ),
            (
                list(range(1, 41)),
                ModelBuilderConfig(bin_affine=True, generate_identifiers=False),
                Enumeration,
            ),
            ([0, 1, 2, 3, 4] * 8, ModelBuilderConfig(bin_affine=True), Histogram),
        ],
        ids=[
            "more categories",
            "fewer categories",
            "more rows per category",
            "fewer rows per category",
            "no enumerations",
            "longer enumerations",
            "shorter enumerations",
            "binning spares enumerations",
            "binning spares discrete columns",
        ],
    )
    def test_settings_change_the_choice(self, values, config, expected):
        model = ModelBuilder(config=config)(column_meta(values))
        assert type(model) is expected
        if expected is Histogram:
            assert not any(isinstance(c, pd.Interval) for c in model.categories)

    @pytest.mark.parametrize("max_bins", [20, 5])
    def test_binned_continuous_column(self, max_bins):
        values = list(_rng.normal(100.0, 15.0, 40))
        config = ModelBuilderConfig(bin_affine=True, max_bins=max_bins)
        model = ModelBuilder(config=config)(column_meta(values))
        assert type(model) is Histogram
        bins = model.categories
        assert len(bins) == max_bins and all(isinstance(b, pd.Interval) for b in bins)
        df = pd.DataFrame({"x": values})
        sample = model.fit(df).sample(50, produce_nans=False)
        assert set(sample["x"]) <= set(bins)

    def test_factory_passes_its_settings_to_every_column(self):
        df = pd.DataFrame({"a": list(range(40)), "b": list(_rng.integers(18, 90, 40))})
        config = ModelBuilderConfig(
            enumerate_regular_columns=False,
            max_num_categories=100,
            min_rows_per_category=1.0,
            generate_identifiers=False,
        )
        df_model = ModelFactory(config=config)(MetaExtractor.extract(df))
        assert [type(m) for m in df_model.values()] == [Histogram, Histogram]

    def test_stored_settings_are_accepted(self):
        factory = ModelFactory(config={"max_num_categories": 50})
        assert factory.config == ModelBuilderConfig(max_num_categories=50)
        assert ModelFactory().config == ModelBuilderConfig()

    @pytest.mark.parametrize(
        "config, error, message",
        [
            ("defaults", TypeError, "Argument 'config' has incorrect type"),
            (ModelBuilderConfig(max_num_categories=True), TypeError, "'max_num_categories'"),
            (ModelBuilderConfig(max_num_categories=-1), ValueError, "max_num_categories"),
            (ModelBuilderConfig(max_bins=0), ValueError, "max_bins"),
            (ModelBuilderConfig(min_enumeration_length=1), ValueError, "min_enumeration_length"),
            (ModelBuilderConfig(min_rows_per_category="2"), TypeError, "min_rows_per_category"),
            (ModelBuilderConfig(min_rows_per_category=-1.0), ValueError, "min_rows_per_category"),
            (ModelBuilderConfig(enumerate_regular_columns=1), TypeError, "enumerate_regular"),
            (ModelBuilderConfig(bin_affine=None), TypeError, "bin_affine"),
        ],
    )
    def test_wrong_settings(self, config, error, message):
        with pytest.raises(error, match=message):
            ModelFactory(config=config)
        with pytest.raises(error, match=message):
            ModelBuilder(config=config)


# -- overrides ---------------------------------------------------------------------------------


@pytest.fixture
def small_table():
    df = pd.DataFrame(
        {
            "id": list(range(30)),
            "age": list(_rng.integers(18, 90, 30)),
            "colour": ["red", "green", "blue"] * 10,
        }
    )
    return df, MetaExtractor.extract(df)


class TestOverrides:
    def test_list_of_models_replaces_defaults_in_place(self, small_table):
        _, meta = small_table
        override = Histogram(meta=meta["age"])
        df_model = ModelFactory()(meta, type_overrides=[override])
        assert list(df_model) == ["id", "age", "colour"]
        assert df_model["age"] is override
        assert [type(m) for m in df_model.values()] == [IdentifierModel, Histogram, Histogram]

    def test_later_override_of_a_column_wins(self, small_table):
        _, meta = small_table
        first, second = Histogram(meta=meta["age"]), Histogram(meta=meta["age"])
        df_model = ModelFactory()(meta, type_overrides=[first, second])
        assert df_model["age"] is second

    @pytest.mark.parametrize("overrides", [None, []])
    def test_no_overrides(self, small_table, overrides):
        _, meta = small_table
        df_model = ModelFactory()(meta, type_overrides=overrides)
        assert [type(m) for m in df_model.values()] == [
            IdentifierModel,
            KernelDensityEstimate,
            Histogram,
        ]

    @pytest.mark.parametrize(
        "column, model_class",
        [("id", Histogram), ("id", KernelDensityEstimate), ("age", IdentifierModel)],
    )
    def test_a_model_of_any_kind_built_on_the_column_meta(self, small_table, column, model_class):
        _, meta = small_table
        override = model_class(meta[column])
        df_model = ModelFactory()(meta, type_overrides=[override])
        assert df_model[column] is override
        assert [name for name in df_model] == ["id", "age", "colour"]

    @pytest.mark.parametrize(
        "overrides, error, message",
        [
            (
                ("x",),
                TypeError,
                r"Argument 'type_overrides' has incorrect type \(expected list, got tuple\)",
            ),
            # A dict from column name to model (or model name) is no form of the overrides.
            (
                {"age": "Histogram"},
                TypeError,
                r"Argument 'type_overrides' has incorrect type \(expected list, got dict\)",
            ),
            ({}, TypeError, r"\(expected list, got dict\)"),
            (["age"], TypeError, "type_overrides must hold column models, got str"),
            ([Histogram], TypeError, "type_overrides must hold column models, got ABCMeta"),
        ],
    )
    def test_wrong_overrides(self, small_table, overrides, error, message):
        _, meta = small_table
        with pytest.raises(error, match=message):
            ModelFactory()(meta, type_overrides=overrides)

    def test_override_for_a_column_of_another_table(self, small_table):
        _, meta = small_table
        other = Histogram(meta=String("height"))
        with pytest.raises(ValueError, match="does not have: 'height'"):
            ModelFactory()(meta, type_overrides=[other])

    def test_override_stands_in_for_a_column_without_default_model(self):
        meta = DataFrameMeta("t", children=[ValueMeta("v"), String("s")])
        with pytest.raises(ValueError, match="No default model for column 'v'"):
            ModelFactory()(meta)
        override = SequentialFormattedString(meta=String("v", nan_freq=0.0), length=2)
        df_model = ModelFactory()(meta, type_overrides=[override])
        assert df_model["v"] is override

    def test_overrides_of_child_columns_and_of_the_whole_group(self):
        df = pd.DataFrame({"j": [json.dumps({"a": i % 3, "b": "xyz"[i % 3]}) for i in range(30)]})
        meta = MetaExtractor.extract(df)
        leaf = ModelFactory()(meta, type_overrides=[KernelDensityEstimate(meta["j"]["j.a"])])
        assert [type(m) for m in leaf.values()] == [KernelDensityEstimate, Histogram]
        whole = Histogram(meta=meta["j"])
        grouped = ModelFactory()(meta, type_overrides=[whole])
        assert list(grouped) == ["j"] and grouped["j"] is whole

    def test_factory_refuses_what_is_not_a_table_meta(self, small_table):
        _, meta = small_table
        with pytest.raises(TypeError, match="Argument 'df_meta' has incorrect type"):
            ModelFactory()(meta["age"])

    def test_table_model_carries_the_table_meta(self, small_table):
        df, meta = small_table
        df_model = ModelFactory()(meta)
        assert type(df_model) is DataFrameModel
        assert df_model.num_rows == len(df) and df_model.meta is not meta
        assert list(df_model.meta) == list(meta)


# -- annotated column groups -------------------------------------------------------------------


@pytest.fixture
def places():
    """A table with a grouped string over two of its columns (one row without a country,
    one without either)."""
    df = pd.DataFrame(
        {
            "city": ["Paris", "Lyon", "Rome", "Milan"] * 6,
            "country": ["FR", "FR", "IT", "IT"] * 6,
            "n": list(range(24)),
        }
    )
    df.loc[3, "country"] = None
    df.loc[5, ["city", "country"]] = None
    meta = MetaExtractor.extract(
        df, annotations=[GroupedString("place", labels=["city", "country"])]
    )
    return df, meta


def _pairs(df):
    return set(
        zip(
            df["city"].where(df["city"].notna(), None),
            df["country"].where(df["country"].notna(), None),
            strict=True,
        )
    )


class TestAnnotations:
    def test_default_table_model_uses_the_annotation_path(self, places):
        _, meta = places
        df_model = DataFrameModel(meta)
        assert [type(m) for m in df_model.values()] == [GroupedStringHistogram, IdentifierModel]
        factory_model = ModelFactory()(meta)
        expected = [GroupedStringHistogram, IdentifierModel]
        assert [type(m) for m in factory_model.values()] == expected
        assert type(ModelBuilder()._from_annotation(meta["place"])) is GroupedStringHistogram

    def test_grouped_string_learns_the_joint_values_from_its_parts(self, places):
        df, meta = places
        df_model = ModelFactory()(meta).fit(df)
        model = df_model["place"]
        assert model.probabilities["Milan|<NA>"] == pytest.approx(1 / 23)
        assert model.probabilities["Paris|FR"] == pytest.approx(6 / 23)
        np.random.seed(3)
        sample = df_model.sample(400)
        assert list(sample.columns) == ["city", "country", "n"]
        assert _pairs(sample) <= _pairs(df)
        both_missing = sample["city"].isna() & sample["country"].isna()
        assert 0 < both_missing.sum() < 60
        assert (sample["city"].isna() == both_missing).all()

    def test_grouped_string_in_table_form(self):
        df = pd.DataFrame({"place": ["Paris|FR", "Rome|IT", "Lyon|<NA>"] * 8, "n": list(range(24))})
        meta = MetaExtractor.extract(
            df, annotations=[GroupedString("place", labels=["city", "country"])]
        )
        df_model = ModelFactory()(meta).fit(df)
        sample = df_model.sample(50, produce_nans=False)
        assert list(sample.columns) == ["place", "n"]
        assert set(sample["place"]) <= set(df["place"])

    def test_grouped_string_rebuilt_from_its_dictionary(self, places):
        df, meta = places
        model = ModelFactory()(meta).fit(df)["place"]
        rebuilt = GroupedStringHistogram.from_dict(model.to_dict())
        assert type(rebuilt) is GroupedStringHistogram and type(rebuilt.meta) is GroupedString
        assert rebuilt.probabilities == model.probabilities
        assert list(rebuilt.sample(5).columns) == ["city", "country"]

    def test_grouped_histogram_refuses_another_meta(self):
        with pytest.raises(TypeError, match="Argument 'meta' has incorrect type"):
            GroupedStringHistogram(meta=String("place"))


# -- registration ------------------------------------------------------------------------------


class FactoryZone(String):
    """A meta class that a later model registers a builder for."""


class OutwardFactoryZone(FactoryZone):
    """A subclass without a builder of its own."""


def _two_models(meta, builder):
    return [
        SequentialFormattedString(
            meta=String(meta.name + "_a", nan_freq=0.0), length=builder.config.max_bins
        ),
        Histogram(meta=meta),
    ]


class TestRegistration:
    def test_registered_model_class_serves_the_class_and_its_subclasses(self, restore_builders):
        assert register_model_builder(FactoryZone, SequentialFormattedString) is None
        for meta_class in (FactoryZone, OutwardFactoryZone):
            meta = meta_class("pc", nan_freq=0.0)
            assert type(ModelBuilder()(meta)) is SequentialFormattedString
        assert type(ModelBuilder()(String("pc"))) is Histogram

    def test_registering_again_replaces_and_returns_the_entry(self, restore_builders):
        register_model_builder(FactoryZone, SequentialFormattedString)
        assert register_model_builder(FactoryZone, Histogram) is SequentialFormattedString
        assert type(ModelBuilder()(FactoryZone("pc"))) is Histogram

    def test_entry_by_dotted_path(self, restore_builders):
        register_model_builder(FactoryZone.__module__ + ".FactoryZone", SequentialFormattedString)
        assert type(ModelBuilder()(FactoryZone("pc", nan_freq=0.0))) is SequentialFormattedString

    def test_text_entry_is_imported_when_used(self, restore_builders):
        register_model_builder(FactoryZone, "vantelo.model.models.string:SequentialFormattedString")
        model = ModelBuilder()(FactoryZone("pc", nan_freq=0.0))
        assert type(model) is SequentialFormattedString

    def test_function_entry_gets_the_builder_and_may_return_several_models(self, restore_builders):
        register_model_builder(FactoryZone, _two_models)
        meta = FactoryZone("pc", nan_freq=0.0, categories=["x"])
        models = ModelBuilder(config=ModelBuilderConfig(max_bins=4)).models(meta)
        assert [type(m) for m in models] == [SequentialFormattedString, Histogram]
        assert models[0].length == 4
        table = DataFrameMeta("t", children=[meta])
        assert list(ModelFactory()(table)) == ["pc_a", "pc"]

    def test_entry_that_returns_no_model(self, restore_builders):
        register_model_builder(FactoryZone, lambda meta, builder: "nothing")
        with pytest.raises(TypeError, match="returned str, not a column model"):
            ModelBuilder()(FactoryZone("pc"))

    @pytest.mark.parametrize(
        "meta_class, builder, error",
        [
            (3, Histogram, TypeError),
            (FactoryZone, 3, TypeError),
            (FactoryZone, "no colon", ValueError),
            (FactoryZone, ":Histogram", ValueError),
        ],
    )
    def test_wrong_registrations(self, restore_builders, meta_class, builder, error):
        with pytest.raises(error):
            register_model_builder(meta_class, builder)

    def test_lookup_along_the_class_hierarchy(self, restore_builders):
        assert find_model_builder(int) is None
        register_model_builder(FactoryZone, SequentialFormattedString)
        build = find_model_builder(OutwardFactoryZone)
        model = build(OutwardFactoryZone("pc", nan_freq=0.0), ModelBuilder())
        assert type(model) is SequentialFormattedString


# -- the column-model package -----------------------------------------------------------------


_FRESH_IMPORTS = """
import importlib, sys
importlib.import_module(sys.argv[1])
from vantelo.model.base import Model
names = {"KernelDensityEstimate", "Histogram", "Enumeration", "GroupedStringHistogram",
         "FormattedStringModel", "SequentialFormattedString"}
import vantelo.model.models as package
assert names <= set(package.__all__) and names <= set(Model.get_registry())
"""


@pytest.mark.parametrize(
    "first_import",
    ["vantelo.model.factory", "vantelo.model.models.histogram", "vantelo.model.models.grouped"],
)
def test_every_import_order_loads_all_column_models(first_import, tmp_path):
    # Run outside the source tree, so the fresh interpreter imports the installed package.
    result = subprocess.run(
        [sys.executable, "-c", _FRESH_IMPORTS, first_import],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr


def test_stored_table_model_is_rebuilt_in_a_fresh_interpreter(tmp_path):
    df = pd.DataFrame({"city": ["Paris", "Rome"] * 5, "country": ["FR", "IT"] * 5})
    df_meta = MetaExtractor.extract(
        df, annotations=[GroupedString("place", labels=["city", "country"])]
    )
    stored = tmp_path / "model.json"
    stored.write_text(json.dumps(ModelFactory()(df_meta).fit(df).to_dict()))
    script = (
        "import json, sys\n"
        "from vantelo.model import DataFrameModel\n"
        "model = DataFrameModel.from_dict(json.loads(open(sys.argv[1]).read()))\n"
        "print(type(model['place']).__name__, sorted(model.sample(20).columns))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(stored)], capture_output=True, text=True, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["GroupedStringHistogram", "['city',", "'country']"]


# -- whole tables ------------------------------------------------------------------------------


def _check_marginals(sample, df, df_meta, df_model, heavy_tailed=()):
    """Every sampled value is plausible for its column: a category of a discrete column (a
    combination that occurs, for a grouped string), the regular sequence of an enumeration,
    and for a density a value near the column's range (its Gaussian kernels reach a few
    bandwidths beyond it) with most values inside it, unless the column is ``heavy_tailed``
    (one bandwidth for values near 0 and far outliers spreads much of the mass past the
    range)."""
    assert list(sample.columns) == list(df.columns)
    for name, model in df_model.items():
        if type(model) is GroupedStringHistogram:
            assert _pairs(sample) <= _pairs(df)
            continue
        column = sample[name]
        if type(model) is Enumeration:
            assert column.iloc[0] == df[name].min()
            assert list(column.diff().dropna().unique()) == [model.diff]
        elif type(model) is KernelDensityEstimate:
            present = column.dropna()
            original = df[name].dropna()
            low, high = original.min(), original.max()
            if pd.api.types.is_datetime64_any_dtype(original):
                as_days = (original - low) / pd.Timedelta(days=1)
                reach = pd.Timedelta(days=6 * kde_bandwidth(as_days))
            else:
                reach = 6 * kde_bandwidth(original)
            assert present.min() >= low - reach and present.max() <= high + reach
            if name not in heavy_tailed:
                assert ((present >= low) & (present <= high)).mean() > 0.75
        elif type(model) is IdentifierModel:
            # new identifiers: distinct, and none of the table's
            present = column.dropna()
            assert present.is_unique and not present.isin(set(df[name].dropna())).any()
        else:
            assert set(column.dropna()) <= set(df_meta[name].categories)


_TOWN_ENDS = ("ville", "berg", "stad", "grad", "court", "mont", "dorf", "haven", "sk", "ow")


class TestWholeTables:
    def test_example_table(self):
        df = get_pendrick()
        df_meta = MetaExtractor.extract(df)
        df_model = ModelFactory()(df_meta)
        assert type(df_model) is DataFrameModel
        assert {name: type(m) for name, m in df_model.items()} == {
            "SeriousDlqin2yrs": Histogram,
            "RevolvingUtilizationOfUnsecuredLines": KernelDensityEstimate,
            "age": KernelDensityEstimate,
            "NumberOfTime30-59DaysPastDueNotWorse": Histogram,
            "DebtRatio": KernelDensityEstimate,
        }
        before = df.copy()
        assert df_model.fit(df) is df_model
        pd.testing.assert_frame_equal(df, before)
        np.random.seed(11)
        sample = df_model.sample(500)
        assert len(sample) == 500
        _check_marginals(sample, df, df_meta, df_model, heavy_tailed=["DebtRatio"])
        assert (sample["age"] % 1 == 0).all()
        missing = sample["NumberOfTime30-59DaysPastDueNotWorse"].isna().mean()
        assert 0.03 < missing < 0.2
        assert sample["SeriousDlqin2yrs"].mean() < 0.25

        rebuilt = DataFrameModel.from_dict(df_model.to_dict())
        assert [type(m) for m in rebuilt.values()] == [type(m) for m in df_model.values()]
        _check_marginals(rebuilt.sample(200), df, df_meta, rebuilt, heavy_tailed=["DebtRatio"])

    @pytest.fixture
    def mixed(self):
        rng = np.random.default_rng(5)
        n = 40
        df = pd.DataFrame(
            {
                "id": np.arange(100, 100 + n),
                "day": pd.date_range("2021-01-01", periods=n, freq="D"),
                "when": pd.to_datetime("2020-01-01")
                + pd.to_timedelta(rng.integers(0, 1000, n), unit="D"),
                "flag": pd.Series(rng.integers(0, 2, n).astype(bool), dtype=object),
                "colour": rng.choice(["red", "green", "blue"], n).astype(object),
                "city": rng.choice(["Paris", "Lyon", "Rome"], n).astype(object),
                "country": rng.choice(["FR", "IT"], n).astype(object),
                "amount": rng.normal(50.0, 10.0, n),
                "count": rng.integers(0, 4, n),
                "joined": rng.choice(["2021-01-04", "2021-02-01", "2021-03-01"], n).astype(object),
            }
        )
        df.loc[3, "flag"] = None
        df.loc[5, "colour"] = None
        df.loc[7, "amount"] = np.nan
        df.loc[9, ["city", "country"]] = None
        df.loc[13, "when"] = pd.NaT
        df.loc[17, "joined"] = None
        annotations = [GroupedString("place", labels=["city", "country"])]
        return df, MetaExtractor.extract(df, annotations=annotations)

    def test_frame_of_many_kinds(self, mixed):
        df, df_meta = mixed
        df_model = ModelFactory()(df_meta)
        assert {name: type(m) for name, m in df_model.items()} == {
            "id": IdentifierModel,
            "day": Enumeration,
            "when": KernelDensityEstimate,
            "flag": Histogram,
            "colour": Histogram,
            "place": GroupedStringHistogram,
            "amount": KernelDensityEstimate,
            "count": Histogram,
            "joined": Histogram,
        }
        before = df.copy()
        df_model.fit(df)
        pd.testing.assert_frame_equal(df, before)

        np.random.seed(2)
        sample = df_model.sample(300)
        _check_marginals(sample, df, df_meta, df_model)
        for name in ("when", "amount", "colour", "city"):
            assert sample[name].isna().any()
        assert pd.api.types.is_datetime64_any_dtype(sample["when"])

        quiet = df_model.sample(100, produce_nans=False)
        assert not quiet.isna().any().any()

        rebuilt = DataFrameModel.from_dict(df_model.to_dict())
        assert [type(m) for m in rebuilt.values()] == [type(m) for m in df_model.values()]
        _check_marginals(rebuilt.sample(100), df, df_meta, rebuilt)

    def test_ids_named_without_a_separator_and_one_word_places(self):
        rng = np.random.default_rng(3)
        n = 60
        # 60 one-word town names, each on one row
        towns = [a + b for a in ("Mon", "Val", "Ber", "Sar", "Lin", "Cor") for b in _TOWN_ENDS]
        df = pd.DataFrame(
            {
                "PID": rng.permutation(rng.choice(np.arange(1, 3000), n, replace=False)),
                "familyid": np.repeat(rng.choice(np.arange(1, 200), n // 3, replace=False), 3),
                "city": rng.permutation(towns),
                "x": rng.normal(size=n),
            }
        )
        df_model = ModelFactory()(MetaExtractor.extract(df))
        assert {name: type(m) for name, m in df_model.items()} == {
            "PID": IdentifierModel,
            "familyid": IdentifierModel,
            "city": Histogram,
            "x": KernelDensityEstimate,
        }
        np.random.seed(4)
        sample = df_model.fit(df).sample(300, produce_nans=False)
        for name in ("PID", "familyid"):
            assert sample[name].min() >= 1 and not sample[name].isin(set(df[name])).any()
        assert sample["city"].isin(set(df["city"])).all()

    @pytest.mark.parametrize(
        "values",
        [
            ["01/07/2021", "02/07/2021", "13/06/2021"] * 10,
            list(_DATES.strftime("%d/%m/%Y")),
        ],
        ids=["discrete", "continuous"],
    )
    def test_day_first_text_dates(self, values):
        df = pd.DataFrame({"d": values})
        df_meta = MetaExtractor.extract(df)
        assert df_meta["d"].date_format == "%d/%m/%Y"
        df_model = ModelFactory()(df_meta).fit(df)
        sample = df_model.sample(50)
        parsed = pd.to_datetime(pd.Series(values), format="%d/%m/%Y")
        assert sample["d"].min() >= parsed.min() - pd.Timedelta(days=400)
        assert sample["d"].max() <= parsed.max() + pd.Timedelta(days=400)
