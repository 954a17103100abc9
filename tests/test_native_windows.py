"""The window index of sequence tables, against plain Python and pandas references."""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantelo._native.sequences import window_index


def reference_index(lengths, window_length, windows, draws, missing):
    """Window rows, steps and first present rows, entity by entity, in plain Python."""
    positions, steps, offset = [], [], 0
    offsets = []
    for e, n in enumerate(lengths):
        offsets.append(offset)
        for w in range(windows):
            if n >= window_length:
                start = draws[e * windows + w] if draws is not None and n > window_length else 0
                rows = [offset + start + s for s in range(window_length)]
            else:
                rows = [offset + s for s in range(n)] + [-1] * (window_length - n)
            positions.extend(rows)
            steps.extend(range(window_length))
        offset += n
    fill = []
    for column in missing if missing is not None else []:
        fill.append(
            [
                next((r for r in range(o, o + n) if not column[r]), -1)
                for o, n in zip(offsets, lengths, strict=True)
            ]
        )
    return positions, steps, fill, offsets


def run(lengths, window_length, windows, draws=None, missing=None):
    lengths = np.asarray(lengths, dtype=np.int64)
    offsets = np.cumsum(lengths) - lengths
    return window_index(
        offsets,
        lengths,
        int(lengths.sum()),
        window_length,
        windows,
        None if draws is None else np.asarray(draws, dtype=np.int64),
        missing,
    )


@pytest.mark.parametrize(
    "lengths, window_length, windows, draws",
    [
        ([3], 3, 1, None),  # exactly L rows
        ([1, 5, 2], 3, 1, None),  # pad, first rows, pad
        ([4], 3, 3, [0, 1, 1]),  # L + 1 rows: draws 0 or 1, 1 ends on the last row
        ([2], 4, 3, [0, 0, 0]),  # shorter than L: three identical padded copies
        ([3, 3], 3, 2, [0, 0, 0, 0]),  # exactly L: copies
        ([6, 1], 2, 2, [4, 0, 0, 0]),  # a draw of n - L
        ([2, 2], 5, 0, None),  # no window
    ],
)
def test_windows_match_the_reference(lengths, window_length, windows, draws):
    positions, steps, fill = run(lengths, window_length, windows, draws)
    expected_positions, expected_steps, _, _ = reference_index(
        lengths, window_length, windows, draws, None
    )
    assert positions.tolist() == expected_positions
    assert steps.tolist() == expected_steps
    assert fill.shape == (0, len(lengths))


def test_fill_rows_are_the_first_present_row_of_each_entity():
    lengths = [3, 2, 1]
    missing = np.array(
        [
            [True, False, False, True, True, False],  # present from the 2nd row; none; first
            [False, True, True, True, False, True],  # first; second; missing throughout
        ]
    )
    _, _, fill = run(lengths, 3, 1, None, missing)
    assert fill.tolist() == [[1, -1, 5], [0, 4, -1]]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(lengths=[4], window_length=3, windows=1, draws=[2]), "outside 0 .. 1"),
        (dict(lengths=[4], window_length=3, windows=1, draws=[-1]), "outside"),
        (dict(lengths=[4], window_length=0, windows=1), "window length"),
        (dict(lengths=[4], window_length=3, windows=-1), "must not be negative"),
        (dict(lengths=[4], window_length=3, windows=2, draws=[0]), "one start per entity"),
    ],
)
def test_bad_arguments_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        run(**kwargs)


def test_bad_argument_kinds_are_refused():
    with pytest.raises(TypeError, match="offsets must hold integers"):
        window_index(np.array([0.0]), np.array([1]), 1, 1, 1)
    with pytest.raises(TypeError, match="window_length must be an integer"):
        window_index(np.array([0]), np.array([1]), 1, True, 1)
    with pytest.raises(TypeError, match="missing must hold booleans"):
        window_index(np.array([0]), np.array([1]), 1, 1, 1, None, np.zeros((1, 1)))
    with pytest.raises(ValueError, match="outside the rows"):
        window_index(np.array([0]), np.array([3]), 2, 1, 1)


@settings(max_examples=150, deadline=None)
@given(
    lengths=st.lists(st.integers(1, 9), min_size=1, max_size=8),
    window_length=st.integers(1, 10),
    windows=st.integers(0, 4),
    data=st.data(),
)
def test_windows_match_the_reference_on_generated_tables(lengths, window_length, windows, data):
    draws = None
    if data.draw(st.booleans()):
        draws = [
            data.draw(st.integers(0, max(n - window_length, 0)))
            for n in lengths
            for _ in range(windows)
        ]
    rows = sum(lengths)
    missing = np.array(data.draw(st.lists(st.booleans(), min_size=2 * rows, max_size=2 * rows)))
    missing = missing.reshape(2, rows)
    positions, steps, fill = run(lengths, window_length, windows, draws, missing)
    expected = reference_index(lengths, window_length, windows, draws, missing)
    assert positions.tolist() == expected[0]
    assert steps.tolist() == expected[1]
    assert fill.tolist() == expected[2]


# -- the windows of the regular time-series synthesizer against the per-entity pandas path ---


def pandas_windows(df, id_idx, max_time_steps, constant_fill, const_cols, random_windows):
    """The per-entity ``groupby.apply`` windowing, entity by entity (no random offsets: the
    tables below draw none)."""
    longest = df.groupby(id_idx).size().max()
    length = longest if longest < max_time_steps else max_time_steps
    windows = random_windows if random_windows > 1 else 1

    def pad(x):
        new = pd.DataFrame(
            np.nan, index=range(len(x), length), columns=x.columns, dtype=object
        ).astype({c: x[c].dtype for c in x.columns if x[c].dtype.kind == "f"})
        new[id_idx] = x[id_idx].unique()[0]
        if constant_fill:
            for c in const_cols:
                values = x[c].unique()
                fill = values[1] if len(values) >= 2 and pd.isna(values[0]) else values[0]
                new[c] = fill
        return pd.concat([x, new]).convert_dtypes(convert_floating=False)

    def one(x):
        x = x.reset_index(drop=True)
        window = x.iloc[:length] if len(x) >= length else pad(x)
        out = pd.concat([window] * windows, ignore_index=True)
        return out.assign(_step=list(range(length)) * windows).set_index("_step")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # the grouping column is kept
        return df.groupby(id_idx).apply(one)


def _same_cells(a, b):
    assert list(a.columns) == list(b.columns)
    assert a.index.tolist() == b.index.tolist()
    assert a.index.names == b.index.names
    for column in a.columns:
        left = a[column].astype(object).where(a[column].notna(), None).tolist()
        right = b[column].astype(object).where(b[column].notna(), None).tolist()
        assert left == right, column


def windowing(max_time_steps=4, constant_fill=True, const_cols=("c",), random_windows=0):
    """An object with just what the windowing of the regular synthesizer reads."""
    from vantelo.complex.oskavel import QuennetSynthesizer

    synth = QuennetSynthesizer.__new__(QuennetSynthesizer)
    synth.id_idx = "id"
    synth.max_time_steps = max_time_steps
    synth.constant_fill = constant_fill
    synth.const_cols = list(const_cols)
    synth.random_windows = random_windows
    return synth


@pytest.mark.parametrize("random_windows", [0, 3])
@pytest.mark.parametrize("constant_fill", [True, False])
def test_windows_equal_the_per_entity_pandas_path(random_windows, constant_fill):
    # Entities no longer than the window (no random offsets), one with a missing first constant,
    # one missing throughout, a row without identifier, rows out of time order.
    df = pd.DataFrame(
        {
            "id": [2, 1, 1, 3, 2, np.nan, 2, 3],
            "t": [3, 1, 2, 1, 1, 9, 2, 2],
            "v": [0.5, 1.5, np.nan, 2.5, 3.5, 4.5, 5.5, 6.5],
            "c": [np.nan, "a", "a", None, 5, "z", 5, None],
            "k": ["p", "q", "r", "s", "t", "u", "v", "w"],
        }
    )
    synth = windowing(max_time_steps=4, constant_fill=constant_fill, random_windows=random_windows)
    result = synth.preprocess_df(df)
    expected = pandas_windows(df, "id", 4, constant_fill, ["c"], random_windows)
    _same_cells(result, expected)
    assert result["t"].dtype == "Int64"  # a pad cell landed in the integers
    assert result["v"].dtype == np.float64


@settings(max_examples=40, deadline=None)
@given(
    lengths=st.lists(st.integers(1, 6), min_size=1, max_size=6),
    max_time_steps=st.integers(1, 8),
    random_windows=st.sampled_from([0, 2]),
    data=st.data(),
)
def test_first_row_windows_equal_the_pandas_path(lengths, max_time_steps, random_windows, data):
    if random_windows and max(lengths) > max_time_steps:
        random_windows = 0  # random offsets are drawn differently; compared elsewhere
    ids = np.repeat(np.arange(len(lengths)), lengths)
    ids = data.draw(st.permutations(list(ids)))
    rows = len(ids)
    const = data.draw(st.lists(st.sampled_from([None, "x", "y"]), min_size=rows, max_size=rows))
    df = pd.DataFrame({"id": ids, "t": np.arange(rows), "v": np.arange(rows) / 2.0, "c": const})
    synth = windowing(max_time_steps=max_time_steps, random_windows=random_windows)
    _same_cells(
        synth.preprocess_df(df),
        pandas_windows(df, "id", max_time_steps, True, ["c"], random_windows),
    )
