"""Numbers written as text through the tabular synthesizer: learned with the row by the engine,
generated as new numbers of the column's form within its range, missing rows and markers at
their shares, in their dtype; never stored; codes stay what they were; imputation, conditional
sampling and model files work with them."""

import io
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402

from vantelo.common.sollack import BinaryDeserializeException  # noqa: E402
from vantelo.complex import ConditionalSampler, DataImputer  # noqa: E402
from vantelo.complex.tessaro import TessaroSynthesizer  # noqa: E402

from .conftest import make_synthesizer, small_config  # noqa: E402

pytestmark = pytest.mark.slow

N = 800


def amounts_frame(n=N, seed=0):
    """Amounts written with two decimals (thousands of distinct values) that follow "x", a tenth
    missing and a twentieth ".", in three text dtypes; whole numbers written as text; a code of
    three values written as digits; zip codes with leading zeros."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    amount = pd.Series(["%.2f" % v for v in np.exp(7.0 + 0.6 * x)], dtype=object)
    amount[rng.random(n) < 0.1] = None
    amount[rng.random(n) < 0.05] = "."
    return pd.DataFrame(
        {
            "amount": amount,
            "amount_s": amount.astype("string"),
            "amount_c": amount.astype("category"),
            "height": pd.Series([str(v) for v in rng.integers(140, 210, n)], dtype=object),
            "code": pd.Series([str(v) for v in rng.integers(1, 4, n)], dtype=object),
            "zip": pd.Series(["%05d" % v for v in rng.integers(0, 3000, n)], dtype=object),
            "x": x,
        }
    )


def numbers(texts):
    return pd.to_numeric(pd.Series(texts).astype(object), errors="coerce")


@pytest.fixture(scope="module")
def learned():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = amounts_frame()
    synth = make_synthesizer(df, small_config(batch_size=64))
    synth.learn(df, num_iterations=150, verbose=0)
    return synth, df, synth.synthesize(N)


def test_columns_get_their_models(learned):
    synth, _, _ = learned
    models = {name: type(model).__name__ for name, model in synth._df_model.items()}
    for name in ("amount", "amount_s", "amount_c", "height"):
        assert models[name] == "NumberTextModel"
        assert name in synth._df_model_deep  # learned with the row
    assert models["code"] == "Histogram"


@pytest.mark.parametrize("name", ["amount", "amount_s", "amount_c"])
def test_amounts_are_new_numbers_in_form_and_range(learned, name):
    _, df, out = learned
    table = df[name].astype(object)
    generated = out[name].astype(object)
    present = generated[generated.notna() & (generated != ".")]
    assert len(present) > 0.7 * N
    assert present.str.fullmatch(r"\d+\.\d\d").all()
    table_numbers = numbers(table).dropna()
    assert numbers(present).between(table_numbers.min(), table_numbers.max()).all()
    # Equal to a training text only by chance, not drawn among them.
    assert present.isin(set(table.dropna())).mean() < 0.05


@pytest.mark.parametrize("name", ["amount", "amount_s", "amount_c"])
def test_missing_rows_and_markers_come_back_at_their_shares_and_dtype(learned, name):
    _, df, out = learned
    assert out[name].dtype.name == df[name].dtype.name
    assert out[name].isna().mean() == pytest.approx(df[name].isna().mean(), abs=0.06)
    marked = (out[name].astype(object) == ".").mean()
    assert marked == pytest.approx((df[name].astype(object) == ".").mean(), abs=0.04)


def test_amounts_keep_their_tie_to_the_row(learned):
    _, df, out = learned
    table = numbers(df["amount"]).corr(df["x"])
    generated = numbers(out["amount"]).corr(out["x"])
    assert table > 0.8 and generated > 0.4


def test_codes_and_zip_codes_stay_what_they_were(learned):
    _, df, out = learned
    assert set(out["code"].dropna()) <= {"1", "2", "3"}
    assert out["zip"].dropna().str.fullmatch(r"\d{5}").all()
    whole = out["height"].dropna()
    assert whole.str.fullmatch(r"\d+").all()
    assert numbers(whole).between(140, 209).all()


def test_model_file_holds_no_amount_and_generates_after_reading(learned):
    synth, df, _ = learned
    stream = io.BytesIO()
    synth.export_model(stream)
    variables = repr(synth._get_variables())
    texts = set(df["amount"].dropna()) - {"."}
    assert not any("'%s'" % text in variables for text in texts)
    stream.seek(0)
    back = TessaroSynthesizer.import_model(stream)
    out = back.synthesize(50)
    assert out["amount"].dropna().str.fullmatch(r"\d+\.\d\d|\.").all()


def test_imputed_amounts_are_texts_of_the_form(learned):
    synth, df, _ = learned
    holes = df.head(40).copy()
    holes.loc[holes.index[:10], "amount"] = np.nan
    filled = DataImputer(synth).impute_nans(holes)
    assert filled["amount"].notna().all()
    assert filled["amount"].str.fullmatch(r"\d+\.\d\d|\.").all()
    given = holes["amount"].notna()
    assert (filled["amount"][given] == holes["amount"][given]).all()


def test_conditional_sampling_takes_bins_of_the_numbers(learned):
    synth, _, _ = learned
    sampler = ConditionalSampler(synth)
    marginals = {"amount": [("[0, 1000)", 0.7), ("[1000, 1000000)", 0.3)]}
    out = sampler.synthesize(num_rows=100, explicit_marginals=marginals)
    values = numbers(out["amount"])
    assert values.notna().all()
    assert (values < 1000).mean() == pytest.approx(0.7, abs=0.02)


@pytest.mark.parametrize(
    "part, change",
    [
        ("df_model_deep", lambda d: d["children"]["amount"].update(form={"decimal": ";"})),
        ("df_model", lambda d: d["children"]["amount"].update(quantiles=[1.0])),
        (
            "df_transformer",
            lambda d: next(
                step
                for child in d["transformers"]
                if child["name"] == "amount"
                for step in child["transformers"]
                if step["__class__"] == "NumberTextTransformer"
            )["state"].update(marker_counts={"Jane Doe": 1}),
        ),
    ],
    ids=["model-form", "model-quantiles", "transformer-marker"],
)
def test_crafted_stored_forms_are_refused(learned, part, change):
    from vantelo._version import __version__
    from vantelo.common.sollack import ModelBinary

    synth, _, _ = learned
    variables = synth._get_variables()
    variables["version"] = __version__
    change(variables[part])
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    stream.seek(0)
    with pytest.raises(BinaryDeserializeException):
        TessaroSynthesizer.import_model(stream)
