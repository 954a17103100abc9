"""Composite texts through the tabular synthesizer: generated in their layout, never stored,
read back from a model file (crafted layouts refused), and filled in by imputation."""

import io
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from tests.model._layouts import LABEL, TERM, labels, layout_share, terms  # noqa: E402
from vantelo._version import __version__  # noqa: E402
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary  # noqa: E402
from vantelo.complex import DataImputer  # noqa: E402
from vantelo.complex.tessaro import TessaroSynthesizer  # noqa: E402

from .conftest import make_synthesizer  # noqa: E402

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(0)
    np.random.seed(0)
    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {"term": terms(), "label": labels().astype("string"), "x": rng.normal(size=600)}
    )
    df.loc[::25, "term"] = None
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=1, verbose=0)
    return synth, df, synth.synthesize(1000)


@pytest.mark.parametrize("name, pattern", [("term", TERM), ("label", LABEL)])
def test_texts_keep_their_layout_and_dtype(learned, name, pattern):
    synth, df, out = learned
    assert layout_share(out[name], pattern) >= 0.9 * layout_share(df[name], pattern)
    assert type(dict(synth._df_model_shallow.items())[name]).__name__ == "CompositeTextModel"
    assert out[name].dtype == df[name].dtype
    assert out[name].isna().mean() == pytest.approx(df[name].isna().mean(), abs=0.02)


def test_no_rare_text_comes_back_nor_is_stored(learned):
    synth, df, out = learned
    counts = df["term"].value_counts()
    rare = set(counts[counts < 5].index) | set(df["label"].dropna())
    assert not out["term"].isin(rare).any() and not out["label"].isin(rare).any()
    stored = repr(synth._get_variables())
    assert not any("'%s'" % text in stored for text in rare)


def test_model_file_generates_after_reading(learned):
    synth, _, _ = learned
    stream = io.BytesIO()
    synth.export_model(stream)
    stream.seek(0)
    out = TessaroSynthesizer.import_model(stream).synthesize(200)
    assert layout_share(out["term"], TERM) > 0.8


def test_crafted_layout_in_a_model_file_is_refused(learned):
    synth, _, _ = learned
    variables = synth._get_variables()
    variables["version"] = __version__
    layout = variables["df_model_shallow"]["children"]["term"]["layouts"][0]
    layout["slots"][0]["quantiles"] = [0.0] * 3
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    stream.seek(0)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(stream)


def test_imputation_fills_texts_of_the_layout(learned):
    synth, df, _ = learned
    holes = df.head(30).copy()
    holes.loc[holes.index[:12], "term"] = None
    filled = DataImputer(synth).impute_nans(holes)
    assert filled["term"].notna().all()
    assert layout_share(filled["term"].iloc[:12], TERM + r"|unknown|\d{4}\.\d\d\.\d\d - ") == 1.0


def test_conditional_sampling_keeps_the_layout(learned):
    from vantelo.complex import ConditionalSampler

    synth, df, _ = learned
    marginals = {"x": [("[-10, 0)", 0.8), ("[0, 10)", 0.2)]}
    out = ConditionalSampler(synth).synthesize(num_rows=200, explicit_marginals=marginals)
    assert (out["x"] < 0).mean() == pytest.approx(0.8, abs=0.01)
    assert layout_share(out["term"], TERM) >= 0.9 * layout_share(df["term"], TERM)
