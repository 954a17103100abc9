"""The stored form of a synthesizer's variables: metas of number and date columns keep a bounded
set of quantiles of their values (and their smallest gaps), metas of columns generated anew
keep none, and the model files of the tabular synthesizer stay small and work as before."""

import copy
import io
import pickle
import random

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo._version import __version__
from vantelo.common.sollack import BinaryType, CompressionType, ModelBinary
from vantelo.complex import ConditionalSampler, DataImputer
from vantelo.complex.stored_model import MAX_STORED_CATEGORIES, stored_variables
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.base import Affine
from vantelo.metadata.factory import MetaExtractor
from vantelo.model.models import Histogram

from .conftest import small_config

CAP = 16


def table(n, seed=0):
    """A float of all-distinct values, whole numbers over a wide range, date-times and
    durations of many distinct values, a text of distinct values and a few categories."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "amount": rng.lognormal(3.0, 1.0, n),
            "count": rng.integers(0, 1_000_000, n),
            "when": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n), "s"),
            "wait": pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
            "note": np.array(["note %d" % i for i in range(n)], dtype=object),
            "kind": rng.choice(["a", "b", "c"], n).astype(object),
        }
    )


def metas_in(value, found=None):
    """Every meta dictionary in a nested structure, with the path to it."""
    found = [] if found is None else found
    stack = [("", value)]
    while stack:
        path, item = stack.pop()
        if isinstance(item, dict):
            if "class_name" in item and "categories" in item:
                found.append((path, item))
            stack.extend((path + "/" + str(k), v) for k, v in item.items() if k != "categories")
        elif isinstance(item, (list, tuple)):
            stack.extend((path + "[%d]" % i, v) for i, v in enumerate(item))
    return found


def quantile_curves(value, path=""):
    """(path, stored quantiles) of every quantile transformer in a decoded model file."""
    found = []
    if isinstance(value, dict):
        if value.get("__class__") == "QuantileTransformer":
            quantiles = (value.get("state") or {}).get("quantiles")
            if quantiles is not None:
                found.append((path, quantiles))
        for key, item in value.items():
            found.extend(quantile_curves(item, path + "/" + str(key)))
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            found.extend(quantile_curves(item, path + "[%d]" % i))
    return found


@pytest.fixture(scope="module")
def meta():
    return MetaExtractor.extract(table(200))


@pytest.fixture
def stored(meta):
    return stored_variables({"df_meta": meta.to_dict()}, max_categories=CAP)


class TestValuesOfNumbersAndDates:
    @pytest.mark.parametrize("column", ["amount", "count", "when", "wait"])
    def test_quantiles_between_the_exact_minimum_and_maximum(self, meta, stored, column):
        live = meta[column]
        kept = stored["df_meta"]["children"][column]["categories"]
        values = np.sort(np.asarray(live.categories))
        assert 2 < len(kept) <= CAP
        assert [type(v) for v in kept] == [type(live.categories[0])] * len(kept)
        assert kept[0] == values[0] and kept[-1] == values[-1]
        numbers = values.view(np.int64) if values.dtype.kind in "mM" else values
        expected = np.quantile(numbers.astype(np.float64), np.linspace(0.0, 1.0, CAP))
        got = np.asarray(kept)
        got = got.view(np.int64) if got.dtype.kind in "mM" else got
        if values.dtype.kind == "f":
            np.testing.assert_allclose(got, expected)
        else:  # whole numbers, dates and spans: the quantiles rounded to whole units
            np.testing.assert_array_equal(got, np.unique(np.round(expected)).astype(np.int64))
        # points of the distribution, not the rows' own values (but for the two ends)
        if values.dtype.kind == "f":
            assert np.isin(got[1:-1], numbers).mean() < 0.5

    @pytest.mark.parametrize("column", ["amount", "count", "when", "wait"])
    def test_gaps_keep_the_smallest_and_the_largest(self, meta, stored, column):
        gaps = np.sort(np.asarray(meta[column].unit_meta.categories))
        kept = stored["df_meta"]["children"][column]["unit_meta"]["categories"]
        np.testing.assert_array_equal(np.asarray(kept), np.append(gaps[: CAP - 1], gaps[-1]))

    @pytest.mark.parametrize("column", ["amount", "count", "when", "wait"])
    def test_rebuilt_meta_reads_as_the_live_one(self, meta, stored, column):
        live = meta[column]
        back = DataFrameMeta.from_dict(stored["df_meta"])[column]
        assert type(back) is type(live) and isinstance(back, Affine)
        assert (back.min, back.max, back.dtype) == (live.min, live.max, live.dtype)
        assert back.unit_meta.precision == live.unit_meta.precision
        assert type(back.unit_meta) is type(live.unit_meta)
        assert back.unit_meta.max == live.unit_meta.max

    def test_copies_of_one_meta_share_one_stored_sample(self, meta):
        out = stored_variables({"a": meta.to_dict(), "b": [meta.to_dict()]}, max_categories=CAP)
        a, b = out["a"]["children"]["amount"], out["b"][0]["children"]["amount"]
        assert a["categories"] is b["categories"]
        assert a["unit_meta"]["categories"] is b["unit_meta"]["categories"]
        assert a["categories"] is not a["unit_meta"]["categories"]

    def test_unsorted_dates_are_sorted_before_the_sample(self):
        days = [np.datetime64("2020-01-01") + np.timedelta64(i, "D") for i in range(40)]
        random.Random(0).shuffle(days)
        d = {"class_name": "Horlan", "name": "day", "categories": days, "unit_meta": None}
        kept = stored_variables({"m": d}, max_categories=5)["m"]["categories"]
        assert kept == [
            np.datetime64("2020-01-01") + np.timedelta64(i, "D") for i in (0, 10, 20, 29, 39)
        ]


class TestWhatStaysExact:
    def test_text_meta_and_few_values_stay_the_same_objects(self, meta, stored):
        given = {"df_meta": meta.to_dict()}
        out = stored_variables(given, max_categories=CAP)
        for column in ("note", "kind"):
            assert out["df_meta"]["children"][column] is given["df_meta"]["children"][column]
        kind = out["df_meta"]["children"]["kind"]
        assert kind["categories"] == ["a", "b", "c"]

    def test_nothing_to_compact_gives_the_dictionary_itself(self, meta):
        given = {"df_meta": meta.to_dict(), "weights": [np.arange(3.0)]}
        assert stored_variables(given) is given

    def test_columns_drawn_among_their_values_keep_them_all(self, meta):
        # A histogram over the whole numbers: its categories are its classes, wherever the
        # column's meta is stored.
        variables = {
            "df_meta": meta.to_dict(),
            "df_model": {"children": {"count": Histogram(meta=meta["count"]).to_dict()}},
        }
        out = stored_variables(variables, max_categories=CAP)
        for d in (
            out["df_meta"]["children"]["count"],
            out["df_model"]["children"]["count"]["meta"],
        ):
            assert d["categories"] == meta["count"].categories
            assert d["unit_meta"]["categories"] == meta["count"].unit_meta.categories
        assert len(out["df_meta"]["children"]["amount"]["categories"]) == CAP

    def test_text_metas_hold_only_the_texts_their_histogram_draws_among(self, meta):
        # A histogram of "kind" over a copy of its meta without "c" (a text seen too rarely):
        # no copy of the column's meta holds "c", others and unit metas are left as they are.
        fewer = copy.copy(meta["kind"])
        fewer.categories = ["a", "b"]
        variables = {
            "df_meta": meta.to_dict(),
            "df_model": {"children": {"kind": Histogram(meta=fewer).to_dict()}},
            "parts": [meta.to_dict()],
        }
        out = stored_variables(variables, max_categories=CAP)
        for d, given in (
            (out["df_meta"], variables["df_meta"]),
            (out["parts"][0], variables["parts"][0]),
        ):
            assert d["children"]["kind"]["categories"] == ["a", "b"]
            assert d["children"]["note"] is given["children"]["note"]
        assert out["df_model"]["children"]["kind"]["meta"]["categories"] == ["a", "b"]
        assert variables["df_meta"]["children"]["kind"]["categories"] == ["a", "b", "c"]
        # A column generated anew keeps nothing, whatever a histogram of it holds.
        out = stored_variables(variables, frozenset({"kind"}), max_categories=CAP)
        assert out["df_meta"]["children"]["kind"]["categories"] == []

    def test_given_variables_are_not_changed(self, meta):
        given = {"df_meta": meta.to_dict(), "parts": [meta.to_dict(), (meta.to_dict(),)]}
        before = copy.deepcopy(given)
        out = stored_variables(given, {"note"}, max_categories=CAP)
        assert repr(given) == repr(before)
        assert len(out["parts"][1][0]["children"]["amount"]["categories"]) == CAP
        assert out["parts"][1][0]["children"]["note"]["categories"] == []


class TestColumnsGeneratedAnew:
    @pytest.mark.parametrize("column", ["note", "count"])
    def test_keep_no_values(self, meta, column):
        out = stored_variables({"df_meta": meta.to_dict()}, frozenset({column}))
        d = out["df_meta"]["children"][column]
        assert d["categories"] == []
        if d.get("unit_meta") is not None:
            assert d["unit_meta"]["categories"] == []
        back = DataFrameMeta.from_dict(out["df_meta"])[column]
        assert back.categories == [] and back.num_rows == meta[column].num_rows
        other = out["df_meta"]["children"]["kind"]
        assert other["categories"] == ["a", "b", "c"]


class TestContainersHeldManyTimes:
    @staticmethod
    def shared(item, levels):
        """``item`` in a list shared ten ways at each of ``levels`` levels: 10**levels paths
        to one object (a model file of a few hundred bytes can hold that)."""
        for _ in range(levels):
            item = [item] * 10
        return item

    def test_each_is_compacted_once_and_stays_shared(self, meta, monkeypatch):
        from vantelo.complex import stored_model

        looked_at = []
        is_meta = stored_model._is_meta

        def counting(d, names):
            looked_at.append(id(d))
            return is_meta(d, names)

        monkeypatch.setattr(stored_model, "_is_meta", counting)
        amount = meta.to_dict()["children"]["amount"]
        out = stored_variables({"privacy_config": self.shared(amount, 3)}, max_categories=CAP)
        # A walk of every path looked at 1000 copies of the meta (a list shared so at seven
        # levels took 36 s to export).
        assert len(looked_at) < 100
        first, last = out["privacy_config"], out["privacy_config"]
        for _ in range(3):
            first, last = first[0], last[-1]
        assert first is last and len(first["categories"]) == CAP

    def test_a_list_that_holds_itself_is_kept(self):
        looped = [1]
        looped.append(looped)
        out = stored_variables({"x": looped})
        assert out["x"] is looped


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(variables=[("a", 1)]), TypeError),
        (dict(variables={}, generated_columns=["note"]), TypeError),
        (dict(variables={}, max_categories=2.0), TypeError),
        (dict(variables={}, max_categories=1), ValueError),
    ],
    ids=["variables as pairs", "columns as a list", "cap as a float", "cap below two"],
)
def test_arguments(kwargs, error):
    with pytest.raises(error):
        stored_variables(**kwargs)


# -- the tabular synthesizer's model files ------------------------------------------------------


def learned(n, config):
    tf.random.set_seed(0)
    df = table(n)
    synth = TessaroSynthesizer(MetaExtractor.extract(df), config)
    synth.learn(df, num_iterations=1, verbose=0)
    return synth, df


def exported(synth):
    stream = io.BytesIO()
    synth.export_model(stream)
    return stream.getvalue()


@pytest.fixture(scope="module")
def large():
    synth, df = learned(3000, small_config())
    return synth, df, exported(synth)


def seeded(seed, call):
    np.random.seed(seed)
    random.seed(seed)
    tf.random.set_seed(seed)
    return call()


class TestModelFiles:
    def test_file_metas_hold_at_most_the_cap_with_minimum_and_maximum(self, large):
        synth, _, data = large
        stored = ModelBinary.from_file_or_path(io.BytesIO(data)).get_model_dict()
        metas = metas_in(stored)
        assert {path.split("/")[1] for path, _ in metas} >= {
            "df_meta",
            "df_model",
            "df_transformer",
        }
        for path, d in metas:
            assert d["categories"] is None or len(d["categories"]) <= MAX_STORED_CATEGORIES, path
        for column in ("amount", "count", "when", "wait"):
            live = synth.df_meta[column]
            assert len(live.categories) > MAX_STORED_CATEGORIES
            back = DataFrameMeta.from_dict(stored["df_meta"])[column]
            assert (back.min, back.max) == (live.min, live.max)
            assert back.unit_meta.precision == live.unit_meta.precision

    def test_file_quantiles_hold_at_most_the_cap_and_few_values_of_rows(self, large):
        _, df, data = large
        stored = ModelBinary.from_file_or_path(io.BytesIO(data)).get_model_dict()
        curves = quantile_curves(stored)
        assert {path.split("/")[1] for path, _ in curves} == {"df_transformer"}
        values = set(df["amount"]) | set(df["count"].astype(float))
        for path, quantiles in curves:
            assert 2 <= len(quantiles) <= MAX_STORED_CATEGORIES, path
            assert sum(q in values for q in quantiles) <= 2, path  # the two ends at most

    def test_live_metas_are_unchanged_by_export(self, large):
        synth, _, _ = large
        before = pickle.dumps((synth.df_meta.to_dict(), synth._df_model.to_dict()))
        exported(synth)
        assert pickle.dumps((synth.df_meta.to_dict(), synth._df_model.to_dict())) == before
        assert len(synth.df_meta["amount"].categories) == 3000

    def test_imported_synthesizer_generates_encodes_imputes_as_before(self, large):
        synth, df, data = large
        back = TessaroSynthesizer.import_model(io.BytesIO(data))
        live_rows = seeded(1, lambda: synth.synthesize(200))
        rows = seeded(1, lambda: back.synthesize(200))
        pd.testing.assert_frame_equal(rows, live_rows)
        assert list(rows.columns) == list(df.columns)
        assert rows.dtypes.to_dict() == df.dtypes.to_dict()
        for column in ("amount", "count", "when", "wait"):
            present = rows[column].dropna()
            assert present.min() >= df[column].min() and present.max() <= df[column].max()

        np.testing.assert_allclose(
            back._encode(df.head(5)).to_numpy(), synth._encode(df.head(5)).to_numpy(), rtol=1e-6
        )
        holes = df.head(40).copy()
        holes.loc[::3, "amount"] = np.nan
        holes.loc[::4, "kind"] = None
        pd.testing.assert_frame_equal(
            seeded(2, lambda: DataImputer(back).impute_nans(holes)),
            seeded(2, lambda: DataImputer(synth).impute_nans(holes)),
        )
        marginals = {"kind": [("a", 0.5), ("b", 0.5)]}
        pd.testing.assert_frame_equal(
            seeded(
                3, lambda: ConditionalSampler(back).synthesize(60, explicit_marginals=marginals)
            ),
            seeded(
                3, lambda: ConditionalSampler(synth).synthesize(60, explicit_marginals=marginals)
            ),
        )
        back.learn(df, num_iterations=1, verbose=0)  # learning goes on from the file
        assert list(back.synthesize(20).columns) == list(df.columns)

    def test_file_size_does_not_grow_with_the_rows(self, large):
        small, _ = learned(300, small_config())
        ratio = len(large[2]) / len(exported(small))
        assert ratio < 2.5, ratio  # for ten times the rows

    def test_files_with_every_value_still_import(self, large):
        synth, df, _ = large
        full = {
            "df_meta": synth.df_meta.to_dict(),
            "df_model": synth._df_model.to_dict(),
            "df_model_shallow": synth._df_model_shallow.to_dict(),
            "df_model_deep": synth._df_model_deep.to_dict(),
            "df_transformer": synth._df_transformer.to_dict(),
        }
        variables = {**synth._get_variables(), **full, "version": __version__}
        assert len(variables["df_meta"]["children"]["amount"]["categories"]) == 3000
        # as the writer made them: the stdlib pickler, a record of four keys
        data = pickle.dumps(
            {
                "meta_data": {
                    "title": "t",
                    "description": None,
                    "author": "a",
                    "creation_date": None,
                },
                "body_type": BinaryType.MODEL,
                "body_compression": CompressionType.NONE,
                "body": pickle.dumps(variables),
            },
            protocol=4,
        )
        back = TessaroSynthesizer.import_model(io.BytesIO(data))
        assert back.df_meta["amount"].categories == synth.df_meta["amount"].categories
        pd.testing.assert_frame_equal(
            seeded(4, lambda: back.synthesize(100)), seeded(4, lambda: synth.synthesize(100))
        )
