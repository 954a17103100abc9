"""Crafted model files are refused at import, in bounded time and memory.

Every file is made from a small trained model, altered and written again as the package writes
it. They are all imported in one child interpreter whose address space may grow by at most
500 MB and whose processor time by at most 10 s per file: a file that made the reader or the
rebuild build without bound kills the child or fails with a MemoryError instead of being
refused with a BinaryDeserializeException."""

import copy
import io
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from vantelo._version import __version__
from vantelo.common.safe_pickle import checked_dumps
from vantelo.common.sollack import CompressionType, ModelBinary
from vantelo.complex.garnock import TwoTableDeepSynthesizer
from vantelo.config import PrivacyConfig
from vantelo.metadata.factory import MetaExtractor

from ._sequences import build as build_regular
from ._sequences import exported
from .conftest import make_synthesizer, small_config
from .test_marbrook import build as build_events
from .test_tessaro_person_names import FEMALE, MALE
from .test_tessaro_table_rules import rules_frame

pytestmark = pytest.mark.slow

PLACEHOLDER = "crafted-value-goes-here"


def file_of(variables):
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    return stream.getvalue()


def file_of_body(body):
    """A model file holding ``body`` as it stands, compressed and checksummed as the package
    writes bodies."""
    stream = io.BytesIO()
    ModelBinary(body=body, body_compression=CompressionType.GZIP).serialize(stream)
    return stream.getvalue()


def with_crafted_list(variables, items):
    """The variables' body with one stored value replaced by a list of ``items`` Nones, written
    as a pickler writes a long list: batches of a thousand appended at a time (a stream of
    about ``items`` bytes, which compresses to almost nothing)."""
    variables = dict(variables, learned_associations=PLACEHOLDER)
    body = checked_dumps(variables, protocol=3)  # protocol 3: no frames to keep in step
    text = PLACEHOLDER.encode()
    stored = b"X" + len(text).to_bytes(4, "little") + text
    assert body.count(stored) == 1
    batch = b"(" + b"N" * 1000 + b"e"
    return body.replace(stored, b"]" + batch * (items // 1000))


def notes_frame(n=150, seed=3):
    """A table with a free-text column: sentences of common words, a number in each."""
    rng = np.random.default_rng(seed)
    words = "patient stable today follow up next week pain reduced called back no change".split()
    notes = [" ".join(rng.choice(words, rng.integers(3, 9))) + " ref %d" % i for i in range(n)]
    return pd.DataFrame({"note": np.asarray(notes, dtype=object), "age": rng.normal(40, 9, n)})


@pytest.fixture(scope="module")
def tabular(trained):
    synth, _ = trained
    variables = synth._get_variables()
    variables["version"] = __version__
    return variables


@pytest.fixture(scope="module")
def texts():
    tf.random.set_seed(0)
    df = notes_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=5, verbose=0)
    variables = synth._get_variables()
    variables["version"] = __version__
    assert variables["df_model_shallow"]["children"]["note"]["class_name"] == "TextModel"
    return variables


def ruled_frame(n=600, seed=2):
    """The frame of the rules between columns (pairs of categories never seen together, an
    origin never its destination, a total never below a repair cost), with prices on a grid of
    fives, first names and player ids that repeat."""
    rng = np.random.default_rng(seed)
    df = rules_frame(n, strict=30)
    df["price"] = rng.integers(1, 40, n) * 5.0 + 0.5
    df["first_name"] = rng.choice(FEMALE + MALE, n).astype(object)
    players = ["%s%02d" % ("".join(rng.choice(list("abcdefghij"), 6)), i) for i in range(n // 4)]
    df["player_id"] = rng.choice(players, n).astype(object)
    return df


@pytest.fixture(scope="module")
def ruled():
    tf.random.set_seed(0)
    np.random.seed(0)
    df = ruled_frame()
    synth = make_synthesizer(df)
    synth.learn(df, num_iterations=5, verbose=0)
    variables = synth._get_variables()
    variables["version"] = __version__
    assert variables["learned_unseen_pairs"] and variables["learned_never_equal"]
    assert variables["learned_orders"]
    models = variables["df_model_shallow"]["children"]
    assert models["first_name"]["class_name"] == "PersonNameModel"
    assert models["player_id"]["class_name"] == "IdentifierModel" and models["player_id"]["repeats"]
    assert "step" in dict(variables["df_transformer"]["state"]["dtypes"])["price"]
    return variables


@pytest.fixture(scope="module")
def linked():
    tf.random.set_seed(0)
    rng = np.random.default_rng(5)
    parents = pd.DataFrame({"pk": np.arange(60), "seats": rng.integers(50, 300, 60)})
    owner = np.repeat(np.arange(60), rng.integers(0, 4, 60))
    children = pd.DataFrame({"fk": owner, "distance": rng.gamma(2.0, 300.0, len(owner))})
    metas = (MetaExtractor.extract(parents), MetaExtractor.extract(children))
    synth = TwoTableDeepSynthesizer(metas, "pk", ["fk"], config=small_config())
    synth.learn((parents, children), num_iterations=5, verbose=0)
    variables = synth._get_variables()
    variables["version"] = __version__
    return variables


def sequence_variables(synth):
    """The model dictionary of a sequence synthesizer trained for two steps, as its file holds
    it."""
    synth.learn(epochs=1, steps_per_epoch=2)
    return ModelBinary.from_file_or_path(io.BytesIO(exported(synth))).get_model_dict()


@pytest.fixture(scope="module")
def events():
    tf.random.set_seed(0)
    return sequence_variables(build_events())


@pytest.fixture(scope="module")
def regular():
    tf.random.set_seed(0)
    return sequence_variables(build_regular())


def engine_value(container, field, value, kind="CategoricalValue"):
    """Set ``field`` of the first stored engine value of class ``kind`` in ``container``."""

    def change(variables):
        values = variables["engine"]["config"][container]["values"]
        entry = next(entry for entry in values if entry["class_name"] == kind)
        entry["config"][field] = value

    return change


def tabular_value(field, value):
    def change(variables):
        values = variables["engine"]["df_value"]["values"]
        entry = next(entry for entry in values if entry["class_name"] == "CategoricalValue")
        entry["config"][field] = value

    return change


def quantiles(alter, table=None):
    """Every stored quantile list (of the linked ``table`` when given) replaced by
    ``alter(list)``."""

    def change(variables):
        if table is not None:
            variables = variables["tables"][table]
        pending = [variables["df_transformer"]]
        while pending:
            item = pending.pop()
            if isinstance(item, dict):
                for key, entry in item.items():
                    if key == "quantiles" and isinstance(entry, list):
                        item[key] = alter(entry)
                    else:
                        pending.append(entry)
            elif isinstance(item, list):
                pending.extend(item)

    return change


def dtype_record(column, **entries):
    """The transformer's dtype record of ``column`` given ``entries``."""

    def change(variables):
        dict(variables["df_transformer"]["state"]["dtypes"])[column].update(entries)

    return change


def first_order_form(**entries):
    def change(variables):
        variables["learned_orders"][0]["larger_form"].update(entries)

    return change


def unseen_rule(change_rule):
    def change(variables):
        change_rule(variables["learned_unseen_pairs"][0])

    return change


def padded_categories(count):
    """Both category lists of the rule padded with ``count`` made-up values: with 200,000 the
    table of the pairs it forbids asked 37 GiB at ``synthesize``."""

    def change(rule):
        for side in ("first_categories", "second_categories"):
            rule[side] = rule[side] + ["made-up %d" % i for i in range(count)]

    return change


def unused_category(rule):
    """A category of the column's own that the rule names in no pair."""
    rule["second_categories"] = rule["second_categories"] + ["Own-child"]


def second_rule_sharing_lists(variables):
    """A second rule of other columns that holds the first one's lists themselves."""
    rule = variables["learned_unseen_pairs"][0]
    variables["learned_unseen_pairs"].append(dict(rule, first="origin", second="destination"))


def never_equal_of(first, second):
    def change(variables):
        variables["learned_never_equal"][0].update(first=first, second=second)

    return change


def shared_ten_ways(levels):
    """One list shared ten ways at each of ``levels`` levels: a few hundred bytes in a file,
    10**levels paths to walk for a writer that follows every one."""
    value = [None]
    for _ in range(levels):
        value = [value] * 10
    return value


def name_model(**entries):
    """The stored first-name model (in the table model and its shallow half) given
    ``entries``; those of its learned form given as ``form``."""

    def change(variables):
        for part in ("df_model", "df_model_shallow"):
            model = variables[part]["children"]["first_name"]
            form = entries.get("form", {})
            model.update({k: v for k, v in entries.items() if k != "form"})
            model["form"].update(form)

    return change


def identifier_model(**entries):
    def change(variables):
        for part in ("df_model", "df_model_shallow"):
            variables[part]["children"]["player_id"].update(entries)

    return change


def both(*changes):
    def change(variables):
        for one in changes:
            one(variables)

    return change


def append(path, value):
    def change(variables):
        for key in path:
            variables = variables[key]
        variables.append(value)

    return change


BOGUS_CLUSTER = {
    "idx": "kind",
    "features": [],
    "codes": 10**9,
    "book": None,
    "catmap": {0: ["x"]},
    "custmap": {"x": 0},
}


def altered(change):
    """The file of a copy of the variables changed by ``change``."""

    def make(variables):
        variables = copy.deepcopy(variables)
        change(variables)
        return file_of(variables)

    return make


def put(path, value):
    def change(variables):
        for key in path[:-1]:
            variables = variables[key]
        variables[path[-1]] = value

    return change


def drop(*path):
    def change(variables):
        for key in path[:-1]:
            variables = variables[key]
        del variables[path[-1]]

    return change


def note_token_counts(value):
    def change(variables):
        for part in ("df_model", "df_model_shallow"):
            variables[part]["children"]["note"]["token_counts"] = value

    return change


def child_counts(scale):
    def change(variables):
        for per_code in variables["counts"].values():
            for code in per_code:
                per_code[code] = per_code[code] * 0 + scale

    return change


def book(rows):
    def change(variables):
        variables["book"] = variables["book"][:rows]

    return change


# case -> (model kind, how its file is made from the trained variables, expected refusal; None
# where the file imports and then generates)
CASES = {
    # Amplification: 14 KB compressed unpickling into one list of 10**8 items.
    "list of 10**8 items": (
        "tabular",
        lambda v: file_of_body(with_crafted_list(v, 10**8)),
        "_TooLarge: a list of more than 1000000 items is not allowed in a model file",
    ),
    # Tabular files that imported and then generated missing cells or failed later.
    "column meta gone": ("tabular", altered(drop("df_meta", "children", "age")), "ValueError"),
    "column model gone": ("tabular", altered(drop("df_model", "children", "age")), "ValueError"),
    "deep model gone": ("tabular", altered(drop("df_model_deep", "children", "age")), "ValueError"),
    "table meta class unknown": (
        "tabular",
        altered(put(("df_meta", "class_name"), "Nonsense")),
        "ValueError: The stored df_meta is of class 'Nonsense'",
    ),
    "table model class unknown": (
        "tabular",
        altered(put(("df_model", "class_name"), "DataFrameMeta")),
        "ValueError: The stored df_model is of class 'DataFrameMeta'",
    ),
    "unknown top-level key": (
        "tabular",
        altered(put(("surprise",), 1)),
        "ValueError: The model file's variables hold keys",
    ),
    # Text models asking for texts of a million words.
    "text of 10**6 words": (
        "text",
        altered(note_token_counts([[10**6, 1]])),
        "ValueError: Stored token_counts of a text model hold a length above 10000",
    ),
    # Linked files: counts, codebook, codes and scale that no fit writes.
    # ... except children per parent: the tables' stored row counts are those of the frames
    # the metas came from, so no count can be told apart from a fit's. Generation cuts each
    # parent's draw to the children it makes: the file imports and generates within bounds.
    "10**9 children per parent": ("linked", altered(child_counts(10**9)), None),
    "empty codebook": (
        "linked",
        altered(book(0)),
        "ValueError: The stored codebook holds 0 centres",
    ),
    "one-row codebook": ("linked", altered(book(1)), "ValueError: The stored child counts of 'fk'"),
    "codes 0": (
        "linked",
        altered(put(("codes",), 0)),
        "ValueError: The stored number of codes is 0",
    ),
    "codes -5": (
        "linked",
        altered(put(("codes",), -5)),
        "ValueError: The stored number of codes is -5",
    ),
    "codes 10**9": ("linked", altered(put(("codes",), 10**9)), "ValueError"),
    "scale too short": (
        "linked",
        altered(lambda v: v.update(scale=v["scale"][:-1])),
        "ValueError: The stored scale is not one positive number",
    ),
    "scale of zeros": (
        "linked",
        altered(lambda v: v.update(scale=v["scale"] * 0)),
        "ValueError: The stored scale is not one positive number",
    ),
    "two-table primary key unknown": (
        "linked",
        altered(put(("primary_key",), "ghost")),
        "ValueError: The stored key columns ['ghost'] are no columns of the parents table",
    ),
    "two-table unknown top-level key": (
        "linked",
        altered(put(("surprise",), 1)),
        "ValueError: The model file's variables hold keys that a TwoTableDeepSynthesizer",
    ),
    "two-table third table": (
        "linked",
        altered(lambda v: v["tables"].update(third=v["tables"]["child"])),
        "ValueError: The model file's 'tables' hold keys",
    ),
    "two-table child quantiles NaN": (
        "linked",
        altered(quantiles(lambda q: [float("nan")] * len(q), "child")),
        "ValueError: Stored quantiles of 'distance' are not finite",
    ),
    # Tabular quantile states that generated missing or wrong values.
    "quantiles NaN": (
        "tabular",
        altered(quantiles(lambda q: [float("nan")] * len(q))),
        "ValueError: Stored quantiles of",
    ),
    "quantiles reversed": (
        "tabular",
        altered(quantiles(lambda q: q[::-1])),
        "ValueError: Stored quantiles of",
    ),
    "quantiles infinite": (
        "tabular",
        altered(quantiles(lambda q: [float("-inf")] + q[1:-1] + [float("inf")])),
        "ValueError: Stored quantiles of",
    ),
    "more quantiles than kept": (
        "tabular",
        altered(quantiles(lambda q: [0.0] * 10**5)),
        "ValueError: Stored quantiles and references",
    ),
    "tabular embedding of 10**8": (
        "tabular",
        altered(tabular_value("embedding_size", 10**8)),
        "StoredModelRefused: The model file's df_value value",
    ),
    # Stored forms of numbers: a grid step or decimals that no fit writes.
    "grid step 1e-320": (
        "ruled",
        altered(dtype_record("price", step=1e-320)),
        "ValueError: The stored dtype record of column 'price' holds a grid step 1e-320 that "
        "is not positive, finite and coarser than its decimals",
    ),
    "grid step finer than the decimals": (
        "ruled",
        altered(dtype_record("price", step=0.05)),
        "ValueError: The stored dtype record of column 'price' holds a grid step 0.05",
    ),
    "decimals 400": (
        "ruled",
        altered(dtype_record("total", decimals=400)),
        "ValueError: The stored dtype record of column 'total' holds decimals 400",
    ),
    "order grid step 1e-320": (
        "ruled",
        altered(first_order_form(step=1e-320)),
        "ValueError: The stored order #0 has a form of a grid step 1e-320",
    ),
    "order decimals 10**9": (
        "ruled",
        altered(first_order_form(decimals=10**9)),
        "ValueError: The stored order #0 has a form of decimals 1000000000",
    ),
    # Rules between categories: categories that are not the column models' own.
    "unseen pairs padded with 200,000 categories": (
        "ruled",
        altered(unseen_rule(padded_categories(200_000))),
        "ValueError: The stored unseen pairs #0 hold more categories than the 1000 of a column",
    ),
    "unseen pairs padded with 5 categories": (
        "ruled",
        altered(unseen_rule(padded_categories(5))),
        "ValueError: The stored unseen pairs #0 hold categories that are not their column "
        "model's own",
    ),
    "unseen pairs category in no pair": (
        "ruled",
        altered(unseen_rule(unused_category)),
        "ValueError: The stored unseen pairs #0 hold a category in no pair",
    ),
    "unseen pairs sharing their lists": (
        "ruled",
        altered(second_rule_sharing_lists),
        "ValueError: The stored learned_unseen_pairs #1 share a list with another part of them",
    ),
    "unseen pairs of a column of numbers": (
        "ruled",
        altered(unseen_rule(lambda rule: rule.update(first="age"))),
        "ValueError: The stored learned_unseen_pairs #0 name a column whose model draws among "
        "no plain categories",
    ),
    "never-equal columns of numbers": (
        "ruled",
        altered(never_equal_of("repair", "total")),
        "ValueError: The stored learned_never_equal #0 name a column whose model draws among "
        "no plain categories",
    ),
    # Settings: export walked a privacy record shared ten ways at seven levels for 36 s.
    "privacy_config shared ten ways at seven levels": (
        "ruled",
        altered(put(("privacy_config",), shared_ten_ways(7))),
        "ValueError: The stored privacy_config is list, not a PrivacyConfig",
    ),
    "privacy_config of a budget NaN": (
        "ruled",
        altered(put(("privacy_config",), PrivacyConfig(epsilon=float("nan")))),
        "ValueError: The stored privacy_config has a budget nan",
    ),
    "configuration setting shared ten ways": (
        "ruled",
        altered(put(("config", "learning_rate"), shared_ten_ways(7))),
        "ValueError: The stored configuration's learning_rate is list, not a plain value",
    ),
    # Person names: unknown locales and repeat counts beyond integers failed at synthesize.
    "name locales ['xx_XX']": (
        "ruled",
        altered(name_model(locales=["xx_XX"])),
        "ValueError: Argument 'locales' holds locales without names of people: 'xx_XX'",
    ),
    "name repeat weight 10**400": (
        "ruled",
        altered(name_model(form={"repeat_counts": [[1, 10**400]]})),
        "ValueError: A stored repeat count of a name model must be a whole number from 1 to "
        "2**31, got a whole number of 1329 bits",
    ),
    "name repeat count 2**40": (
        "ruled",
        altered(name_model(form={"repeat_counts": [[2**40, 3]]})),
        "ValueError: A stored repeat count of a name model must be a whole number from 1 to "
        "2**31, got 1099511627776",
    ),
    "10**5 name repeat counts": (
        "ruled",
        altered(name_model(form={"repeat_counts": [[i, 1] for i in range(1, 10**5)]})),
        "ValueError: Stored repeat_counts of a name model hold more than 200 pairs",
    ),
    # Identifiers: a count of ids beyond integers, and a repeat count as large as allowed
    # (2**31 rows of one id were built for 50 rows asked: 16 GiB).
    "identifier num_values 10**400": (
        "ruled",
        altered(identifier_model(num_values=10**400)),
        "ValueError: num_values must be a whole number from 0 to 2**31",
    ),
    "identifier repeat count 2**31": ("ruled", altered(identifier_model(repeats=[2**31])), None),
    # Sequence files: value sizes checked before the networks are built.
    "event value embedding of 3*10**6": (
        "event",
        altered(engine_value("df_value_calventh", "embedding_size", 3 * 10**6)),
        "StoredModelRefused: The model file's df_value_calventh value 'kind' has embedding size",
    ),
    "event id embedding of 5*10**7": (
        "event",
        altered(engine_value("df_value_id", "embedding_size", 5 * 10**7)),
        "StoredModelRefused: The model file's df_value_id value",
    ),
    "event 10**9 classes, no frequencies": (
        "event",
        altered(
            both(
                engine_value("df_value_calventh", "num_categories", 10**9),
                engine_value("df_value_calventh", "frequencies", None),
            )
        ),
        "StoredModelRefused: The model file's engine values need embedding tables",
    ),
    "event classes -3": (
        "event",
        altered(engine_value("df_value_id", "num_categories", -3)),
        "StoredModelRefused: The model file's df_value_id value",
    ),
    "regular id embedding of 3*10**6": (
        "regular",
        altered(engine_value("df_value_id", "embedding_size", 3 * 10**6)),
        "StoredModelRefused: The model file's df_value_id value",
    ),
    # Sequence entries that raised plain Python errors or imported and failed later.
    "event engine gone": ("event", altered(drop("engine")), "BinaryDeserializeException"),
    "event table meta gone": ("event", altered(drop("df_meta")), "BinaryDeserializeException"),
    "event columns gone": ("event", altered(drop("columns")), "BinaryDeserializeException"),
    "event transformer gone": (
        "event",
        altered(drop("df_transformer_calventh")),
        "BinaryDeserializeException: The model file lacks entries an event synthesizer writes",
    ),
    "event event_cols 5": (
        "event",
        altered(put(("event_cols",), 5)),
        "BinaryDeserializeException: The model file's 'event_cols' is not a list",
    ),
    "event id_idx None": (
        "event",
        altered(put(("id_idx",), None)),
        "BinaryDeserializeException: The model file's 'id_idx' is not a column name",
    ),
    "event step 'x'": (
        "event",
        altered(put(("global_step",), "x")),
        "BinaryDeserializeException: The model file's step counter",
    ),
    "event time column unknown": (
        "event",
        altered(put(("time_idx",), "nope")),
        "BinaryDeserializeException: The model file's 'time_idx' name columns",
    ),
    "event other name": (
        "event",
        altered(put(("name",), "synthesizer")),
        "BinaryDeserializeException: The model file holds the variables of 'synthesizer'",
    ),
    "event column added": (
        "event",
        altered(append(("columns",), "ghost")),
        "BinaryDeserializeException: The model file's 'columns' name columns that its table",
    ),
    "event sample column without clusters": (
        "event",
        altered(put(("sample_cols",), ["kind"])),
        "BinaryDeserializeException: The model file's clusters [] are not those",
    ),
    "event cluster of 10**9 codes": (
        "event",
        altered(both(put(("sample_cols",), ["kind"]), put(("clusters",), {"kind": BOGUS_CLUSTER}))),
        "BinaryDeserializeException: The model file's cluster of 'kind' holds 1000000000 codes",
    ),
    "regular unknown top-level key": (
        "regular",
        altered(put(("surprise",), 1)),
        "BinaryDeserializeException: The model file holds entries a regular time-series",
    ),
    "regular engine gone": ("regular", altered(drop("engine")), "BinaryDeserializeException"),
    "regular column added": (
        "regular",
        altered(append(("columns",), "ghost")),
        "BinaryDeserializeException: The model file's 'columns' name columns that its table",
    ),
    "regular id_idx None": (
        "regular",
        altered(put(("id_idx",), None)),
        "BinaryDeserializeException: The model file's 'id_idx' is not a column name",
    ),
    "regular other name": (
        "regular",
        altered(put(("name",), "synthesizer")),
        "BinaryDeserializeException: The model file holds the variables of 'synthesizer'",
    ),
}

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    from vantelo.common.sollack import BinaryDeserializeException
    from vantelo.complex.garnock import TwoTableDeepSynthesizer
    from vantelo.complex.marbrook import EventSynthesizer
    from vantelo.complex.oskavel import QuennetSynthesizer
    from vantelo.complex.tessaro import TessaroSynthesizer

    CLASSES = {"tabular": TessaroSynthesizer, "text": TessaroSynthesizer,
               "ruled": TessaroSynthesizer, "linked": TwoTableDeepSynthesizer,
               "event": EventSynthesizer, "regular": QuennetSynthesizer}

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def processor_time():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    cases = json.loads(sys.argv[1])
    # What every import loads once, outside the limits: the untouched files import.
    for kind, path in cases.pop("untouched").items():
        CLASSES[kind].import_model(path)
    _, as_hard = resource.getrlimit(resource.RLIMIT_AS)
    _, cpu_hard = resource.getrlimit(resource.RLIMIT_CPU)
    for name, (kind, path) in cases.items():
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 500 * 2**20, as_hard))
        resource.setrlimit(resource.RLIMIT_CPU, (int(processor_time()) + 10, cpu_hard))
        start = time.perf_counter()
        try:
            synth = CLASSES[kind].import_model(path)
            outcome = "imported"
            if kind == "linked":
                parents, children = synth.synthesize((20, 40))
                outcome = "generated %d parents, %d children" % (len(parents), len(children))
            elif kind == "ruled":
                outcome = "generated %d rows" % len(synth.synthesize(50))
        except BinaryDeserializeException as error:
            # A refusal of the reader's own has no other error as its cause.
            cause = error.__cause__ or error
            outcome = "refused %s: %s" % (type(cause).__name__, cause)
        except Exception as error:
            outcome = "raised %s: %s" % (type(error).__name__, error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (as_hard, as_hard))
            resource.setrlimit(resource.RLIMIT_CPU, (cpu_hard, cpu_hard))
        print(json.dumps([name, outcome, round(time.perf_counter() - start, 3)]), flush=True)
    """
)


@pytest.fixture(scope="module")
def outcomes(tabular, texts, ruled, linked, events, regular, tmp_path_factory):
    """Case name -> (what the child's import did, its seconds), from one child interpreter."""
    folder = tmp_path_factory.mktemp("crafted")
    trained = {
        "tabular": tabular,
        "text": texts,
        "ruled": ruled,
        "linked": linked,
        "event": events,
        "regular": regular,
    }
    paths = {"untouched": {}}
    for kind, variables in trained.items():
        path = folder / ("untouched-%s.bin" % kind)
        path.write_bytes(file_of(variables))
        paths["untouched"][kind] = str(path)
    for i, (name, (kind, make, _)) in enumerate(CASES.items()):
        path = folder / ("case-%d.bin" % i)
        path.write_bytes(make(trained[kind]))
        paths[name] = (kind, str(path))
    child = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(paths)],
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=600,
    )
    lines = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("[")]
    found = {name: (outcome, seconds) for name, outcome, seconds in lines}
    return found, child.returncode, child.stderr[-2000:]


@pytest.mark.parametrize("name", list(CASES))
def test_crafted_file_is_refused_at_import_within_bounds(outcomes, name):
    found, returncode, stderr = outcomes
    assert name in found, "the child stopped (return code %d): %s" % (returncode, stderr)
    outcome, _ = found[name]
    expected = CASES[name][2]
    if expected is None:
        generated = "generated 20 parents, " if CASES[name][0] == "linked" else "generated 50 rows"
        assert outcome.startswith(generated), outcome
    else:
        assert outcome.startswith("refused " + expected), outcome
    assert "MemoryError" not in outcome
