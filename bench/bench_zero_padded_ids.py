"""Time the native zero_padded_ids kernel against the Python list comprehension."""

import timeit

from vantelo._native.strings import zero_padded_ids


def python_ids(n, length, prefix, suffix):
    return [f"{prefix}{str(i).zfill(length)}{suffix}" for i in range(n)]


def main(n: int = 1_000_000, repeat: int = 5) -> None:
    assert zero_padded_ids(n, 8, "id-", "") == python_ids(n, 8, "id-", "")
    native = min(timeit.repeat(lambda: zero_padded_ids(n, 8, "id-", ""), number=1, repeat=repeat))
    python = min(timeit.repeat(lambda: python_ids(n, 8, "id-", ""), number=1, repeat=repeat))
    print(
        f"zero_padded_ids n={n}: native {native:.4f}s, python {python:.4f}s, "
        f"ratio {python / native:.2f}x"
    )


if __name__ == "__main__":
    main()
