"""Generated parent keys of linked tables are new and distinct, so that every generated child key
joins exactly one generated parent row, whatever the keys look like."""

import numpy as np
import pandas as pd
import pytest

from vantelo.complex.bellmoss import TwoTableSynthesizer
from vantelo.complex.dunmere import ForeignKey, MultiTableSynthesizer
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.metadata.factory import MetaExtractor

from .conftest import small_config

N_PARENTS, N_CHILDREN = 60, 180


def parent_keys(kind, rng):
    if kind == "text":
        return np.array(["N%d%s" % (i, "AB"[i % 2]) for i in rng.permutation(900)[:N_PARENTS]])
    if kind == "ordered integer":
        return np.arange(1, N_PARENTS + 1) * 3
    return rng.choice(10**6, N_PARENTS, replace=False)  # scattered integers


def linked_tables(kind):
    rng = np.random.default_rng(11)
    keys = parent_keys(kind, rng)
    parents = pd.DataFrame({"pk": keys, "seats": rng.integers(50, 300, N_PARENTS)})
    owner = rng.integers(0, N_PARENTS, N_CHILDREN)
    children = pd.DataFrame({"fk": keys[owner], "distance": rng.gamma(2.0, 300.0, N_CHILDREN)})
    return parents, children


def check_join(parents_out, children_out, parents_in):
    assert parents_out["pk"].notna().all() and parents_out["pk"].is_unique
    assert not parents_out["pk"].isin(set(parents_in["pk"])).any()
    joined = children_out.merge(parents_out, left_on="fk", right_on="pk", how="inner")
    assert len(joined) == len(children_out) > 0


KINDS = ["text", "ordered integer", "scattered integer"]


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_multi_table_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = {"p": MetaExtractor.extract(parents), "c": MetaExtractor.extract(children)}
    link = ForeignKey(metas["p"]["pk"], metas["c"]["fk"], codes=4)
    synth = MultiTableSynthesizer(metas, [link], config=small_config())
    synth.learn({"p": parents, "c": children}, num_iterations=10)
    out = synth.synthesize({"p": N_PARENTS, "c": N_CHILDREN})
    check_join(out["p"], out["c"], parents)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_two_table_deep_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
    synth.learn((parents, children), num_iterations=10)
    parents_out, children_out = synth.synthesize((N_PARENTS, N_CHILDREN))
    check_join(parents_out, children_out, parents)


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_two_table_counts_parent_keys_are_new_and_join_once(kind):
    parents, children = linked_tables(kind)
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableSynthesizer(metas, ("pk", None), relation={"pk": "fk"})
    synth.learn((parents, children), num_iterations=10)
    parents_out, children_out = synth.synthesize(N_PARENTS)
    check_join(parents_out, children_out, parents)


# -- model files hold key ranges, not keys ------------------------------------------------------


def stored_scalars(obj, out):
    """Every number and text in a decoded model file, as texts."""
    if isinstance(obj, dict):
        for key, value in obj.items():
            stored_scalars(key, out)
            stored_scalars(value, out)
    elif isinstance(obj, (list, tuple)):
        for value in obj:
            stored_scalars(value, out)
    elif isinstance(obj, (str, int, np.integer)) and not isinstance(obj, (bool, np.bool_)):
        out.add(str(obj))
    elif isinstance(obj, (float, np.floating)) and float(obj).is_integer():
        out.add(str(int(obj)))
    return out


@pytest.mark.slow
@pytest.mark.parametrize("kind", KINDS)
def test_a_linked_model_file_holds_no_training_key(kind, tmp_path):
    import io

    from vantelo.common.sollack import ModelBinary

    parents, children = linked_tables(kind)
    if kind != "text":  # keys of seven digits, which no count or setting of the file matches
        parents["pk"] += 3_000_000
        children["fk"] += 3_000_000
    rng = np.random.default_rng(3)
    # further keys of the parent table: an ordered number, a scattered number and a text key
    parents["order_no"] = np.cumsum(rng.integers(1, 4, N_PARENTS)) + 7000
    parents["account_id"] = rng.choice(10**6, N_PARENTS, replace=False) + 10**6
    parents["code"] = ["Q%05d" % i for i in rng.choice(10**5, N_PARENTS, replace=False)]
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
    synth.learn((parents, children), num_iterations=10)
    path = tmp_path / "linked.model"
    synth.export_model(path)
    stored = stored_scalars(
        ModelBinary.from_file_or_path(io.BytesIO(path.read_bytes())).get_model_dict(), set()
    )
    for column in ("pk", "order_no", "account_id", "code"):
        found = sorted(str(v) for v in set(parents[column].tolist()) if str(v) in stored)
        assert found == [], column
    back = TwoTableDeepSynthesizer.import_model(path)
    parents_out, children_out = back.synthesize((N_PARENTS, N_CHILDREN))
    check_join(parents_out, children_out, parents)
    for column in ("order_no", "account_id", "code"):
        assert not parents_out[column].isin(set(parents[column])).any()


def test_a_linked_model_file_keeps_at_most_512_quantiles_per_column():
    import io

    from tests.complex.test_stored_model import quantile_curves
    from vantelo.common.sollack import ModelBinary

    rng = np.random.default_rng(5)
    parents = pd.DataFrame({"pk": np.arange(200), "seats": rng.gamma(3.0, 50.0, 200)})
    children = pd.DataFrame(
        {"fk": rng.integers(0, 200, 1000), "distance": rng.gamma(2.0, 300.0, 1000).round(1)}
    )
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
    synth.learn((parents, children), num_iterations=2)
    stream = io.BytesIO()
    synth.export_model(stream)
    stored = ModelBinary.from_file_or_path(io.BytesIO(stream.getvalue())).get_model_dict()
    curves = dict(quantile_curves(stored))
    child = [q for path, q in curves.items() if "child" in path]
    assert child, sorted(curves)
    distances = set(children["distance"])
    for path, quantiles in curves.items():
        assert len(quantiles) <= 512, path
    for quantiles in child:  # 1,000 rows of about 900 distinct values
        assert sum(q in distances for q in quantiles) < 0.2 * len(quantiles)
