"""Time the value filter's steps on a million values against the obvious Python paths.

- value_texts of an int64 array and of an object column of texts (a tenth missing), against a
  comprehension over the values with ``pd.isna`` and ``str``;
- keyed_hashes of a million texts, against a keyed BLAKE2b digest per text in Python;
- building the filter and asking it about a million texts.

Run: ``python bench/bench_value_filter.py [values]``.
"""

import hashlib
import secrets
import sys
import timeit

import numpy as np
import pandas as pd

from vantelo._native.strings import keyed_hashes
from vantelo.util.value_filter import ValueFilter, value_texts


def python_texts(values):
    return [str(v) for v in values if not pd.isna(v)]


def python_hashes(texts, key):
    return [
        int.from_bytes(
            hashlib.blake2b(t.encode("utf-8", "surrogatepass"), digest_size=8, key=key).digest(),
            "little",
        )
        for t in texts
    ]


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main(n: int = 1_000_000) -> None:
    ints = np.arange(n, dtype=np.int64) * 7919
    strs = pd.Series(["name-%d" % i for i in range(n)], dtype=object)
    strs[::10] = None
    texts = value_texts(strs)
    key = secrets.token_bytes(16)
    for label, values in (("int64", ints), ("object texts", strs)):
        ours, python = best(lambda v=values: value_texts(v)), best(lambda v=values: python_texts(v))
        print(f"value_texts {label} n={n}: {ours:.3f}s, python {python:.3f}s, {python / ours:.1f}x")
    ours, python = best(lambda: keyed_hashes(texts, key)), best(lambda: python_hashes(texts, key))
    print(
        f"keyed_hashes n={len(texts)}: {ours:.3f}s, python blake2b {python:.3f}s, "
        f"{python / ours:.1f}x"
    )
    built = ValueFilter.from_texts(texts)
    build = best(lambda: ValueFilter.from_texts(texts))
    probe = best(lambda: built.contains(texts))
    print(f"ValueFilter n={len(texts)}: from_texts {build:.3f}s, contains {probe:.3f}s ({built})")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
