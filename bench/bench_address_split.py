"""Time the native address split and join against the pandas path they replace.

The pandas path: ``Series.str.split("|", n=k - 1, expand=True)`` to split, and every part
column written as text then ``str.cat(sep="|", na_rep="<NA>")`` to join. The whole address
hooks (split into part columns of a frame and join back) are timed against the same steps
done with pandas, as the address meta did them before the kernel.

Run: ``python bench/bench_address_split.py [rows]``.
"""

import random
import string
import sys
import timeit

import numpy as np
import pandas as pd
from faker import Faker

from vantelo._native.strings import join_parts, split_parts
from vantelo.config import AddressLabels
from vantelo.metadata.value.address import Address

PARTS = 5  # house number | street | city | postcode | country


def addresses(n: int, seed: int = 0) -> pd.Series:
    """``n`` address texts with the repetition of a real table: house numbers, streets and
    cities repeat, postcodes are nearly unique; 2% are missing and 5% lack the last parts."""
    fake = Faker("en_GB")
    Faker.seed(seed)
    rng = random.Random(seed)
    streets = list({fake.street_name() for _ in range(6000)})
    cities = list({fake.city() for _ in range(1500)})

    def postcode() -> str:
        letters = string.ascii_uppercase
        return "%s%s%d %d%s%s" % (
            rng.choice(letters),
            rng.choice(letters),
            rng.randint(1, 99),
            rng.randint(0, 9),
            rng.choice(letters),
            rng.choice(letters),
        )

    values = []
    for _ in range(n):
        draw = rng.random()
        if draw < 0.02:
            values.append(None)
            continue
        parts = [
            str(rng.randint(1, 400)),
            rng.choice(streets),
            rng.choice(cities),
            postcode(),
            "United Kingdom",
        ]
        if draw < 0.07:
            parts = parts[: rng.randint(1, PARTS - 1)]
        values.append("|".join(parts))
    return pd.Series(values, dtype=object)


def pandas_split(sr: pd.Series) -> pd.DataFrame:
    return sr.str.split("|", n=PARTS - 1, expand=True)


def native_split(sr: pd.Series) -> list:
    return split_parts(sr.to_numpy(), PARTS)


def pandas_join(parts: list) -> pd.Series:
    texts = [part.astype(str) for part in parts]
    return texts[0].str.cat(texts[1:], sep="|", na_rep="<NA>")


def native_join(parts: list) -> np.ndarray:
    return join_parts([part.to_numpy() for part in parts])


def pandas_hooks(df: pd.DataFrame, children: list) -> None:
    """Split the address column into part columns and join them back, with pandas."""
    col_index = df.columns.get_loc("address")
    sr = df["address"]
    df.drop(columns="address", inplace=True)
    df_child = sr.astype(str).str.split("|", n=len(children) - 1, expand=True)
    for n, child in enumerate(children):
        part = df_child.iloc[:, n].map(lambda x: pd.NA if x in ("<NA>", "nan") else x)
        df.insert(col_index + n, child, part)
    col_index = min(df.columns.get_loc(child) for child in children)
    first, *others = [df[child].astype(str) for child in children]
    joined = first.str.cat(others, sep="|", na_rep="<NA>")
    df.drop(columns=children, inplace=True)
    df.insert(col_index, "address", joined)


def native_hooks(df: pd.DataFrame, meta: Address) -> None:
    meta.convert_df_for_children(df)
    meta.revert_df_from_children(df)


def best_of_pair(pandas_func, native_func, repeat: int) -> tuple:
    """The best times of the two paths, run alternately so that both see the same machine."""
    pandas_times, native_times = [], []
    for _ in range(repeat):
        pandas_times.append(timeit.timeit(pandas_func, number=1))
        native_times.append(timeit.timeit(native_func, number=1))
    return min(pandas_times), min(native_times)


def main(n: int = 100_000, repeat: int = 9) -> None:
    sr = addresses(n)
    labels = AddressLabels(
        house_number="house_number",
        street="street",
        city="city",
        postcode="postcode",
        country="country",
    )
    meta = Address("address", labels=labels)
    children = list(meta.keys())

    # The kernel gives what the pandas path gives (padded to the part count, missing rows None).
    frame = pandas_split(sr)
    native = native_split(sr)
    for p in range(PARTS):
        want = [None if pd.isna(v) else v for v in frame.iloc[:, p].tolist()]
        assert native[p].tolist() == want
    parts_for_join = [
        pd.Series(column, dtype=object) for column in split_parts(sr.fillna("").to_numpy(), PARTS)
    ]
    full = [i for i in range(n) if all(part.iat[i] is not None for part in parts_for_join)]
    joined_native, joined_pandas = native_join(parts_for_join), pandas_join(parts_for_join)
    assert [joined_native[i] for i in full] == [joined_pandas.iat[i] for i in full]

    df = pd.DataFrame({"id": np.arange(n), "address": sr, "score": np.zeros(n)})
    split = best_of_pair(lambda: pandas_split(sr), lambda: native_split(sr), repeat)
    join = best_of_pair(
        lambda: pandas_join(parts_for_join), lambda: native_join(parts_for_join), repeat
    )
    hooks = best_of_pair(
        lambda: pandas_hooks(df.copy(), children), lambda: native_hooks(df.copy(), meta), repeat
    )
    rows = [
        ("split", *split),
        ("join", *join),
        ("split + join", split[0] + join[0], split[1] + join[1]),
        ("address hooks", *hooks),
    ]

    print(f"address split/join, {n} rows, {PARTS} parts")
    for name, pandas_time, native_time in rows:
        print(
            f"  {name:<14} pandas {pandas_time * 1e3:8.2f} ms   native {native_time * 1e3:8.2f} ms"
            f"   ratio {pandas_time / native_time:6.2f}x"
        )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
