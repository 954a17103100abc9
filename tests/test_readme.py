"""The README's examples run as written: the usage example (on a small table in place of the
customers file), what it shows around the synthesizer, the per-column override it quotes, the
settings and logging examples, linked tables, an entity's constants and private training."""

import pathlib
import re
import subprocess
import sys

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
    df_b = namespace["df_b"]
    assert len(df_b) == 20 and (df_b["spend"] < 40).sum() == 6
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


def test_the_settings_example_runs(customers):
    from vantelo import MetaExtractor, TessaroSynthesizer

    namespace = {"TessaroSynthesizer": TessaroSynthesizer}
    namespace["df_meta"] = MetaExtractor.extract(customers)
    exec(
        compile(block_with("ModelBuilderConfig(min_value_count"), "README settings", "exec"),
        namespace,
    )
    synth = namespace["synth"]
    assert synth.config.batch_size == 128
    assert synth.config.model_builder_config.min_value_count == 5


def states_and_totals(n=600, seed=0):
    """States with their cities (a link), parts and totals above them (an order)."""
    rng = np.random.default_rng(seed)
    state = rng.choice(["CA", "NY", "TX"], n)
    city = pd.Series(state).map({"CA": "LA", "NY": "NYC", "TX": "Austin"}).to_numpy()
    part = rng.gamma(2.0, 10.0, n).round(2)
    total = (part + rng.gamma(2.0, 5.0, n)).round(2)
    return pd.DataFrame({"state": state, "city": city, "part": part, "total": total})


@pytest.mark.slow
def test_the_logging_example_shows_the_lines_it_quotes(tmp_path):
    """In a fresh interpreter, as a user's script runs: the lines show on standard error."""
    text = " ".join(README.read_text(encoding="utf-8").split())
    quoted = re.findall(r"`(vantelo\.complex\.tessaro: [^`]+)`", text)
    assert len(quoted) == 2
    states_and_totals().to_csv(tmp_path / "states.csv", index=False)
    script = block_with("logging.basicConfig") + (
        "import pandas as pd\n"
        "from vantelo import MetaExtractor, TessaroSynthesizer\n"
        "df = pd.read_csv('states.csv')\n"
        "synth = TessaroSynthesizer(df_meta=MetaExtractor.extract(df))\n"
        "synth.learn(df, num_iterations=1, verbose=0)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    for line in quoted:
        assert line in done.stderr.splitlines()


def airports_and_flights(seed=0):
    """Airports keyed by "iata" and flights whose "origin" is an airport's iata."""
    rng = np.random.default_rng(seed)
    iata = ["A%02d" % i for i in range(30)]
    airports = pd.DataFrame(
        {"iata": iata, "alt": rng.integers(0, 3000, 30), "dst": rng.choice(["A", "N"], 30)}
    )
    flights = pd.DataFrame(
        {
            "origin": rng.choice(iata, 150),
            "carrier": rng.choice(["UA", "DL", "AA"], 150),
            "distance": rng.gamma(3.0, 300.0, 150).round(),
        }
    )
    return airports, flights


@pytest.mark.slow
def test_the_linked_tables_example_runs():
    airports, flights = airports_and_flights()
    example = block_with("TwoTableSynthesizer(df_metas")
    example = example.replace("num_iterations=2000", "num_iterations=2")
    example = example.replace('"flights": 2000', '"flights": 150')
    namespace = {"airports": airports, "flights": flights}
    exec(compile(example, "README linked tables", "exec"), namespace)
    airports_new, flights_new = namespace["airports_new"], namespace["flights_new"]
    assert len(airports_new) == 100
    assert set(flights_new["origin"]) <= set(airports_new["iata"])
    tables = namespace["tables"]
    assert set(tables["flights"]["origin"].dropna()) <= set(tables["airports"]["iata"])


@pytest.mark.slow
def test_the_entity_constants_example_runs():
    from vantelo.complex import EventSynthesizer
    from vantelo.config import DeepStateConfig

    rng = np.random.default_rng(0)
    users = []
    for number in range(2, 8):
        hours = np.sort(rng.integers(0, 200, 8))
        users.append(
            pd.DataFrame(
                {
                    "user": "u%d" % number,
                    "when": pd.Timestamp("2022-01-01") + pd.to_timedelta(hours, unit="h"),
                    "action": rng.choice(["view", "buy"], 8),
                    "amount": rng.gamma(2.0, 10.0, 8).round(1),
                }
            )
        )
    df = pd.concat(users, ignore_index=True)
    config = DeepStateConfig(
        batch_size=2, max_time_steps=4, capacity=4, latent_size=3, id_capacity=4, num_id_layers=1
    )
    events = EventSynthesizer(
        df, id_idx="user", time_idx="when", event_cols=["action", "amount"], config=config
    )
    events.learn(epochs=1, steps_per_epoch=2)
    with pytest.raises(ValueError, match=r"\['when_0'\]"):
        events.synthesize(n=20, id="u7")
    namespace = {"pd": pd, "df": df, "events": events}
    exec(compile(block_with('id="u7", df_const='), "README constants", "exec"), namespace)
    df_u7 = namespace["df_u7"]
    assert len(df_u7) == 20 and (df_u7["user"] == "u7").all()


@pytest.mark.slow
def test_the_privacy_example_keeps_within_its_budget():
    from vantelo import MetaExtractor, TessaroSynthesizer

    rng = np.random.default_rng(0)
    df = pd.DataFrame(
        {"plan": rng.choice(["basic", "pro"], 1000), "spend": rng.gamma(2.0, 20.0, 1000).round(2)}
    )
    example = block_with("PrivacyConfig(epsilon=1.0, noise_multiplier=4.0)")
    namespace = {"TessaroSynthesizer": TessaroSynthesizer, "df": df}
    namespace["df_meta"] = MetaExtractor.extract(df)
    exec(compile(example, "README privacy", "exec"), namespace)
    synth = namespace["synth"]
    # A thousand rows give the budget far fewer steps than the example's ten thousand.
    steps = int(synth.optimizer.iterations.numpy())
    assert 0 < steps < 2000
    assert 0 < synth.epsilon <= 1.0
