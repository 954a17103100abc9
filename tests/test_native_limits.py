"""The native kernels at their limits: sizes whose products wrap or exceed memory, and items
whose Python methods change the sequences being read. Each case runs in a child interpreter,
so that a crash shows as a signal instead of taking the test run down."""

import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

PRELUDE = textwrap.dedent(
    """
    import numpy as np
    from vantelo._native import masking, sequences, stats, strings


    class Clears:
        '''An item whose __index__ or __format__ empties (or cuts to one item) a list.'''

        def __init__(self, target, keep=0):
            self.target = target
            self.keep = keep

        def cut(self):
            del self.target[self.keep :]

        def __index__(self):
            self.cut()
            return 1

        def __format__(self, spec):
            self.cut()
            return "x|y"


    def ints(*values):
        return np.array(values, dtype=np.int64)


    DAY = 86_400 * 10**9
    """
)


def outcome(code):
    """What the child interpreter printed for ``code`` (which sets ``result``), and its return
    code: "raised <name>: <message>" or "returned <result>"."""
    script = (
        PRELUDE
        + "try:\n"
        + textwrap.indent(textwrap.dedent(code), "    ")
        + "\nexcept Exception as error:\n"
        + "    print('raised', type(error).__name__ + ':', error)\n"
        + "else:\n"
        + "    print('returned', result)\n"
    )
    # Not from the checkout's root: there ``import vantelo`` would find the sources without
    # the built extension instead of the installed package.
    with tempfile.TemporaryDirectory() as folder:
        child = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, cwd=folder, timeout=120
        )
    return child.returncode, child.stdout.strip(), child.stderr


@pytest.mark.parametrize(
    "code, expected",
    [
        # Window index: entities * windows * window length wraps to 0 in 64 bits.
        (
            "result = sequences.window_index(ints(0), ints(1), 1, 2**32, 2**32)",
            "raised MemoryError: window_index of 1 entities with 4294967296 windows of "
            "4294967296 rows",
        ),
        # ... and entities * windows to 0, which an empty array of draws matched.
        (
            "result = sequences.window_index(ints(0, 2, 4, 6), ints(2, 2, 2, 2), 8, 1, 2**62,"
            " np.zeros(0, dtype=np.int64))",
            "raised MemoryError: window_index of 4 entities",
        ),
        (
            "result = sequences.window_index(ints(0), ints(1), 1, 1, 2**64)",
            "raised OverflowError: windows does not fit in a 64-bit integer",
        ),
        (
            "result = sequences.window_index(ints(0), ints(1), 1, -2**63, 2)",
            "raised ValueError: the window length must be at least 1",
        ),
        (
            "result = sequences.window_index(ints(0), ints(1), 1, 1, -2**63)",
            "raised ValueError: the number of windows must not be negative",
        ),
        # Path joins: one slot per key code up to the largest.
        (
            "result = sequences.join_paths(ints(2**63 - 1), ints(0, 1), ints(0), ints(0),"
            " ints(0, 1), ints(1), -1)",
            "raised MemoryError: a join over key codes up to 9223372036854775807",
        ),
        (
            "result = sequences.join_paths_longest(ints(2**40), ints(0, 1), ints(0), ints(0),"
            " ints(0, 1), ints(1), -1, 5)",
            "raised MemoryError: a join over key codes up to 1099511627776",
        ),
        # ... and 20,000 paths of one key on each side pair into 4 * 10**8 rows.
        (
            "import resource\n"
            "_, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
            "resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, hard))\n"
            "key = np.zeros(20_000, dtype=np.int64)\n"
            "offsets = np.arange(20_001, dtype=np.int64) * 2\n"
            "points = np.arange(40_000, dtype=np.int64)\n"
            "result = sequences.join_paths(key, offsets, points, key, offsets, points + 10**6, -1)",
            "raised MemoryError: the join of 20000 left and 20000 right paths into up to 4e+08 "
            "rows of 1.6e+09 points would need about 5.12e+10 bytes",
        ),
        # Date shift: per group a shift and a flag, or a start of the walk.
        (
            "result = masking.shift_dates(ints(), ints(), 2**40, 0, 1, True, False, DAY)",
            "raised MemoryError: shift_dates of 1099511627776 groups",
        ),
        (
            "result = masking.shift_dates(ints(), ints(), 2**62, 0, 1, False, True, DAY)",
            "raised MemoryError: shift_dates of 4611686018427387904 groups",
        ),
        (
            "result = masking.shift_dates(ints(), ints(), -1, 0, 1, True, False, DAY)",
            "raised ValueError: the number of entities must not be negative",
        ),
        # Kernels that already refused sizes beyond memory.
        ("result = strings.zero_padded_ids(2**62, 3)", "raised MemoryError: zero_padded_ids"),
        ("result = strings.split_parts(['a'], 2**40)", "raised MemoryError: split_parts"),
        (
            "result = stats.functional_conflicts(ints(0), ints(0), 2**62, 1)",
            "raised MemoryError: a table of 4611686018427387904 categories",
        ),
        (
            "result = stats.set_pair_counts(np.zeros((2**20, 0), dtype=np.uint8))",
            "raised MemoryError: a table of 1048576 x 1048576 counts",
        ),
        # Point lists read while an item's __index__ empties or cuts the list being read:
        # the points come from the lists as they were when the call began.
        (
            "outer = []\n"
            "outer.extend([Clears(outer), 5, [6, 7]])\n"
            "result = [a.tolist() for a in sequences.flatten_points(outer, -1)]",
            "returned [[0, 1, 2, 4], [1, 5, 6, 7]]",
        ),
        (
            "outer = []\n"
            "outer.extend([Clears(outer, keep=1), 5, None, [6]])\n"
            "result = [a.tolist() for a in sequences.flatten_points(outer, -1)]",
            "returned [[0, 1, 2, 3, 4], [1, 5, -1, 6]]",
        ),
        (
            "inner = []\n"
            "inner.extend([Clears(inner), 7, 8])\n"
            "result = [a.tolist() for a in sequences.flatten_points([inner, 9], -1)]",
            "returned [[0, 3, 4], [1, 7, 8, 9]]",
        ),
        # Texts written through __format__, which empties the list being read.
        (
            "values = []\n"
            "values.extend([Clears(values)] + ['a|b'] * 5)\n"
            "result = strings.split_parts(values, 2)",
            "raised ValueError: a list changed size during the call",
        ),
        (
            "columns = []\n"
            "columns.extend([[Clears(columns), 'a'], ['b', 'c']])\n"
            "result = strings.join_parts(columns).tolist()",
            "returned ['x|y|b', 'a|c']",
        ),
    ],
    ids=[
        "window-rows-wrap",
        "window-draws-wrap",
        "windows-beyond-int64",
        "window-length-negative",
        "windows-negative",
        "join-key-at-int64-max",
        "join-longest-key-beyond-memory",
        "join-rows-beyond-memory",
        "shift-groups-beyond-memory",
        "shift-walk-groups-beyond-memory",
        "shift-groups-negative",
        "ids-beyond-memory",
        "parts-beyond-memory",
        "categories-beyond-memory",
        "pair-counts-beyond-memory",
        "points-outer-list-emptied",
        "points-outer-list-cut",
        "points-inner-list-emptied",
        "split-list-emptied",
        "join-columns-emptied",
    ],
)
def test_kernels_refuse_instead_of_crashing(code, expected):
    returncode, stdout, stderr = outcome(code)
    assert returncode == 0, "the child failed (return code %d): %s" % (returncode, stderr[-2000:])
    assert stdout.startswith(expected), stdout


def test_random_windows_beyond_memory_are_refused_before_any_window_is_cut():
    # 10**8 windows of 4 rows for each of 3 entities: refused at once, naming the argument,
    # instead of drawing 3 * 10**8 window starts first (capped, so that it cannot take the
    # machine's memory should the refusal not come first).
    code = textwrap.dedent(
        """
        import resource
        import sys

        sys.path.append(%r)  # the test helpers, after the installed package
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (12 * 2**30, hard))
        from tests.complex._sequences import sequences, tiny_config
        from vantelo.complex.oskavel import QuennetSynthesizer

        df = sequences((6, 6, 6))
        before = df.copy()
        try:
            QuennetSynthesizer(
                df, "id", "date", ["value"], config=tiny_config(), random_windows=10**8
            )
        except MemoryError as error:
            print("raised MemoryError:", error)
        print("unchanged", df.equals(before))
        """
        % str(ROOT)
    )
    with tempfile.TemporaryDirectory() as folder:
        child = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, cwd=folder, timeout=300
        )
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.strip().splitlines()
    assert lines[0].startswith(
        "raised MemoryError: Given 'random_windows' of 100000000 asks for 100000000 windows "
        "of 4 rows for each of 3 entities: 1200000000 rows"
    ), lines
    assert lines[-1] == "unchanged True"


RACE = textwrap.dedent(
    """
    import threading

    n = 100_000
    values = np.arange(n, dtype=np.int64) * DAY
    codes = np.zeros(n, dtype=np.int64)
    key = np.zeros(300, dtype=np.int64)
    offsets = np.arange(301, dtype=np.int64)
    points = np.arange(300, dtype=np.int64)
    x = np.linspace(0.0, 1.0, n)
    lags = np.zeros((20, 2000), dtype=np.int64)
    earlier = np.zeros(n, dtype=np.int64)
    later = np.ones(n, dtype=np.int64)


    def race(call, target, rounds=200):
        '''Calls ``call`` while another thread keeps writing codes far out of range into
        ``target`` and the checked values back: what the kernel checked must be what it reads.'''
        good = target.copy()
        stop = threading.Event()

        def writer():
            while not stop.is_set():
                target[...] = 10**12
                target[...] = good

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            for _ in range(rounds):
                try:
                    call()
                except (ValueError, IndexError, OverflowError, MemoryError):
                    pass  # the check saw the codes out of range: refused, as it should be
        finally:
            stop.set()
            thread.join()
        return "survived"
    """
)


@pytest.mark.parametrize(
    "call, target",
    [
        ("masking.shift_dates(values, codes, 1, 0, 5, False, False, DAY)", "codes"),
        ("masking.shift_dates(values, codes, 1, 0, 5, True, False, DAY)", "codes"),
        ("sequences.join_paths(key, offsets, points, key, offsets, points + 1000, -1)", "offsets"),
        (
            "sequences.join_paths_longest(key, offsets, points, key, offsets, points + 1000, -1, 5)",
            "offsets",
        ),
        ("sequences.transition_texts(earlier, later, ['a', 'b'])", "earlier"),
        ("stats.functional_conflicts(codes, codes, 1, 0)", "codes"),
        ("stats.lagged_correlation(x, x, lags, 50)", "lags"),
    ],
    ids=[
        "shift-walk",
        "shift-per-entity",
        "join",
        "join-longest",
        "transitions",
        "conflicts",
        "lagged-correlation",
    ],
)
def test_kernels_read_what_they_checked_while_another_thread_writes_the_array(call, target):
    # Without the interpreter lock the kernel runs beside the writing thread: reading the
    # caller's array again after the check indexed out of bounds (a segmentation fault).
    returncode, stdout, stderr = outcome(RACE + "result = race(lambda: %s, %s)" % (call, target))
    assert returncode == 0, "the child failed (return code %d): %s" % (returncode, stderr[-2000:])
    assert stdout == "returned survived", stdout
