"""Time a rule's vectorised ``filter`` against evaluating its printed pandas expression.

The rule is ``And([ValueRange, IsIn of 20 constants, Not(IsNull)])`` over a table of
``--rows`` rows (default 1,000,000) with a float column (5% missing), an integer code column and
a text column (10% missing). The printed expression runs its membership test as a lambda per row
(``.apply(lambda x: x in [...])``); ``filter`` evaluates the same tree with vectorised pandas and
numpy operations. Both must select the same rows; the script prints both times and the ratio.

Run: ``python bench/bench_rules_filter.py [--rows N] [--repeat N]``.
"""

import argparse
import timeit

import numpy as np
import pandas as pd

from vantelo.metadata.rules import And, Column, IsIn, IsNull, Not, Value, parse_float_interval


def make_table(rows: int, seed: int = 2024) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    amount = rng.normal(50.0, 20.0, rows)
    amount[rng.random(rows) < 0.05] = np.nan
    note = rng.choice(np.array(["a", "b", "c", "d"], dtype=object), rows)
    note[rng.random(rows) < 0.10] = None
    return pd.DataFrame({"amount": amount, "code": rng.integers(0, 60, rows), "note": note})


def make_rule() -> And:
    return And(
        [
            parse_float_interval("amount", "[20.0, 80.0)"),
            IsIn(Column("code"), [Value(i) for i in range(0, 60, 3)]),
            Not(IsNull(Column("note"))),
        ]
    )


def main(rows: int = 1_000_000, repeat: int = 3) -> None:
    table = make_table(rows)
    rule = make_rule()
    text = rule.to_pd_str(df_name="df")
    namespace = {"df": table, "pd": pd, "np": np}

    def printed() -> pd.DataFrame:
        return table[eval(text, namespace)]

    def vectorised() -> pd.DataFrame:
        return rule.filter(table)

    pd.testing.assert_frame_equal(vectorised(), printed())
    fast = min(timeit.repeat(vectorised, number=1, repeat=repeat))
    slow = min(timeit.repeat(printed, number=1, repeat=max(1, repeat - 1)))
    print(f"rule: {rule!r}")
    print(f"{rows} rows, {len(vectorised())} kept")
    print(f"filter {fast:.4f}s, printed pandas text {slow:.4f}s, ratio {slow / fast:.1f}x")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    main(rows=arguments.rows, repeat=arguments.repeat)
