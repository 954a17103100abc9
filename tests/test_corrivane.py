"""The installation check ``corrivane``: its console output, the banner rule, and a real run of
the installed console script outside the source tree."""

import importlib
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

import vantelo
from corrivane import corrivane

TITLE = "\nvantelo's " + corrivane.C3 + "SDK" + corrivane.RE + "\n"
SUCCESS = "\n\033[38;5;35mSuccess!\033[39m\n"
PLAIN_TITLE = "\nvantelo's SDK\n"
PLAIN_SUCCESS = "\nSuccess!\n"


def without_colour(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


class FakeSynthesizer:
    """Records the calls of the road and generates a small frame at once."""

    calls = []
    fail_learning = False

    def __init__(self, **kwargs):
        FakeSynthesizer.calls.append(("init", sorted(kwargs)))

    def learn(self, df, **kwargs):
        FakeSynthesizer.calls.append(("learn", len(df), kwargs))
        if FakeSynthesizer.fail_learning:
            raise RuntimeError("learning failed")

    def synthesize(self, **kwargs):
        FakeSynthesizer.calls.append(("synthesize", kwargs))
        return pd.DataFrame({"x": range(kwargs["num_rows"])})


@pytest.fixture
def fake_road(monkeypatch):
    FakeSynthesizer.calls = []
    FakeSynthesizer.fail_learning = False
    monkeypatch.setattr(vantelo, "TessaroSynthesizer", FakeSynthesizer, raising=False)
    return FakeSynthesizer


@pytest.fixture
def terminal(monkeypatch):
    """``terminal(columns)`` makes standard output a terminal of that width (None: not one),
    with no ``NO_COLOR`` setting."""
    monkeypatch.delenv("NO_COLOR", raising=False)

    def set_width(columns):
        def get_terminal_size(*args):
            if columns is None:
                raise OSError("Inappropriate ioctl for device")
            return os.terminal_size((columns, 24))

        monkeypatch.setattr(corrivane.os, "get_terminal_size", get_terminal_size)
        monkeypatch.setattr(sys.stdout, "isatty", lambda: columns is not None)

    return set_width


def test_loading_prints_nothing(capsys):
    importlib.reload(corrivane)
    assert capsys.readouterr() == ("", "")


def test_output_of_a_run(fake_road, terminal, capsys):
    terminal(None)
    corrivane.smoke_synthesis()
    out = capsys.readouterr().out
    assert out.startswith(PLAIN_TITLE)  # no banner and no colour: standard output is no terminal
    lines = out.split("\n")
    assert lines[2] == "\u2580" * len("vantelo's SDK")
    assert lines[3] == "Version: " + vantelo.__version__
    assert lines[4:7] == ["Validation synthesis:", "====================", ""]
    assert lines[7:11] == [
        ">>> df_meta = MetaExtractor.extract(df)",
        ">>> synthesizer = TessaroSynthesizer(df_meta=df_meta)",
        ">>> synthesizer.learn(df, num_iterations=100)",
        ">>> df_synth = synthesizer.synthesize(num_rows=100)",
    ]
    assert lines[11] == ""
    assert str(pd.DataFrame({"x": range(100)})) in out
    assert out.endswith(PLAIN_SUCCESS)
    assert "\033" not in out
    assert fake_road.calls == [
        ("init", ["df_meta"]),
        ("learn", 100, {"num_iterations": 100}),
        ("synthesize", {"num_rows": 100}),
    ]


@pytest.mark.parametrize("columns, banner", [(75, True), (200, True), (74, False), (None, False)])
def test_banner_only_on_a_wide_terminal(fake_road, terminal, capsys, columns, banner):
    terminal(columns)
    corrivane.smoke_synthesis()
    out = capsys.readouterr().out
    title = TITLE if columns is not None else PLAIN_TITLE
    assert out.startswith(corrivane._ASCII_BANNER + "\n" + title) is banner
    assert out.startswith(title) is not banner


@pytest.mark.parametrize(
    "columns, no_color, coloured",
    [
        (80, None, True),
        (74, None, True),
        (80, "", True),  # an empty NO_COLOR asks for nothing
        (80, "1", False),
        (80, "0", False),  # any non-empty value
        (None, None, False),
        (None, "1", False),
    ],
)
def test_colour_only_on_a_terminal_without_no_color(
    fake_road, terminal, monkeypatch, capsys, columns, no_color, coloured
):
    terminal(columns)
    if no_color is not None:
        monkeypatch.setenv("NO_COLOR", no_color)
    corrivane.smoke_synthesis()
    out = capsys.readouterr().out
    assert ("\033[" in out) is coloured
    assert out.endswith(SUCCESS if coloured else PLAIN_SUCCESS)


def test_plain_output_keeps_every_text_and_the_banner(fake_road, terminal, monkeypatch, capsys):
    terminal(80)
    corrivane.smoke_synthesis()
    coloured = capsys.readouterr().out
    monkeypatch.setenv("NO_COLOR", "1")
    corrivane.smoke_synthesis()
    plain = capsys.readouterr().out
    assert "\033" not in plain
    assert plain == without_colour(coloured)
    assert plain.startswith(without_colour(corrivane._ASCII_BANNER) + "\n" + PLAIN_TITLE)


def test_banner_layout():
    banner = corrivane._ASCII_BANNER
    assert banner.startswith("\n") and banner.endswith("\n\n")
    rows = banner.split("\n")[1:6]
    colours = [corrivane.C2, corrivane.C3, corrivane.C4, corrivane.C5]
    for row, colour in zip(rows[:4], colours, strict=True):
        plain, coloured = row.split(colour)
        assert "\033" not in plain and coloured.endswith(corrivane.RE)
    underlines = [part for part in rows[4].split(corrivane.C1)[1:]]
    assert len(underlines) == 2 and all(part.count(corrivane.RE) == 1 for part in underlines)
    first, second = (part.split(corrivane.RE)[0] for part in underlines)
    assert set(first) == set(second) == {"\u2580"} and len(second) > len(first)
    assert "\033[48" not in banner  # never the background colour


def test_windows_runs_color_first(fake_road, terminal, monkeypatch, capsys):
    terminal(None)
    events = []
    monkeypatch.setattr(corrivane.platform, "system", lambda: "Windows")

    def call(command, shell=False):
        events.append((command, shell, capsys.readouterr().out))
        return 1

    monkeypatch.setattr(corrivane.subprocess, "call", call)
    corrivane.smoke_synthesis()
    assert events == [("color", True, "")]


def test_other_systems_run_no_command(fake_road, terminal, monkeypatch):
    terminal(None)
    monkeypatch.setattr(corrivane.platform, "system", lambda: "Linux")
    monkeypatch.setattr(corrivane.subprocess, "call", lambda *a, **k: pytest.fail("ran"))
    corrivane.smoke_synthesis()


def test_failing_learning_ends_the_run(fake_road, terminal, capsys):
    terminal(None)
    fake_road.fail_learning = True
    with pytest.raises(RuntimeError, match="learning failed"):
        corrivane.smoke_synthesis()
    out = capsys.readouterr().out
    assert out.endswith(">>> synthesizer.learn(df, num_iterations=100)\n")
    assert "Success!" not in out


def _console_script():
    """The installed ``corrivane`` command beside this interpreter (else on the path)."""
    script = Path(sys.executable).with_name("corrivane")
    if script.exists():
        return [str(script)]
    found = shutil.which("corrivane")
    if found is None:
        pytest.fail("the console script 'corrivane' is not installed (see pyproject.toml)")
    return [found]


@pytest.mark.slow
def test_installed_command_succeeds_outside_the_source_tree(tmp_path):
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    env.pop("NO_COLOR", None)  # the pipe alone turns colour off
    result = subprocess.run(
        _console_script(),
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    out = result.stdout
    assert out.startswith(PLAIN_TITLE)  # a pipe: no banner
    assert "Version: " + vantelo.__version__ + "\n" in out
    assert ">>> synthesizer.learn(df, num_iterations=100)" in out
    assert "[100 rows x 5 columns]" in out
    assert out.endswith(PLAIN_SUCCESS)
    assert "\033[" not in out
