"""The README's examples of the tabular synthesizer run as written: the usage example (on a
small table in place of the customers file), what it shows around the synthesizer, and the
per-column override it quotes."""

import pathlib
import re

import numpy as np
import pandas as pd
import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def block_with(text):
    (block,) = [b for b in python_blocks() if text in b]
    return block


@pytest.fixture
def customers():
    """A small table of the columns the examples name: a key, a plan, numbers, a code."""
    rng = np.random.default_rng(0)
    n = 120
    df = pd.DataFrame(
        {
            "ref": rng.integers(0, 40, n),
            "code": ["Z%04d" % i for i in rng.choice(10**4, n, replace=False)],
            "plan": rng.choice(["basic", "pro"], n),
            "spend": rng.gamma(2.0, 20.0, n).round(2),
        }
    )
    df.loc[rng.random(n) < 0.1, "spend"] = np.nan
    return df


@pytest.mark.slow
def test_the_usage_example_and_what_surrounds_it_run(customers, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    customers.to_csv("customers.csv", index=False)
    usage = block_with("TessaroSynthesizer.import_model")
    # fewer steps and rows: the example's figures are for a real table
    usage = usage.replace("num_iterations=2000", "num_iterations=2").replace("10_000", "50")
    namespace = {}
    exec(compile(usage, "README usage", "exec"), namespace)
    assert len(namespace["df_synth"]) == 50
    around = block_with("ConditionalSampler(synth)")
    exec(
        compile(around.replace("num_rows=1000", "num_rows=20"), "README around", "exec"), namespace
    )
    assert len(namespace["df_a"]) == 20
    assert namespace["df_filled"]["spend"].notna().all()


def test_the_override_example_runs(customers):
    from vantelo import MetaExtractor, TessaroSynthesizer
    from vantelo.model.models.histogram import Histogram
    from vantelo.model.models.identifier import IdentifierModel

    text = " ".join(README.read_text(encoding="utf-8").split())
    (example,) = re.findall(r"`(TessaroSynthesizer\(df_meta, type_overrides=\[.*?\]\))`", text)
    df_meta = MetaExtractor.extract(customers)
    names = {"Histogram": Histogram, "IdentifierModel": IdentifierModel}
    synth = eval(example, {"TessaroSynthesizer": TessaroSynthesizer, "df_meta": df_meta, **names})
    assert type(synth._df_model["ref"]) is IdentifierModel
    assert type(synth._df_model["code"]) is Histogram
    assert [model.name for model in synth.type_overrides] == ["ref", "code"]
