"""The installation check: runs the tabular road on the built-in example table.

``smoke_synthesis()`` prints a banner (on a terminal of at least 75 columns), a title and the
package version, then prints and runs the four calls of the road one after the other
(metadata extraction, construction, learning, synthesis of 100 rows), prints the generated
table and finally "Success!". Nothing is run when the module is loaded; the console script
``corrivane`` calls ``smoke_synthesis()``.

The texts are coloured only when standard output is a terminal and the environment variable
``NO_COLOR`` is unset or empty; files and pipes get the same texts without colour codes.
"""

import os
import platform
import re
import subprocess
import sys

__all__ = ["smoke_synthesis"]

C1 = "\033[38;5;47m"
C2 = "\033[38;5;154m"
C3 = "\033[38;5;155m"
C4 = "\033[38;5;156m"
C5 = "\033[38;5;157m"
RE = "\033[39m"
SUCCESS_COLOUR = "\033[38;5;35m"

_COLOUR_CODE = re.compile("\033\\[[0-9;]*m")

_MIN_TERMINAL_WIDTH = 75

_UNDERLINE = "\u2580"

_ASCII_BANNER = "\n".join(
    [
        "",
        r"                    _         _         " + C2 + r" ___   ___    _  __" + RE,
        r"  __ __ __ _  _ _  | |_  ___ | | ___    " + C3 + r"/ __| |   \  | |/ /" + RE,
        r"  \ V // _` || ' \ |  _|/ -_)| |/ _ \   " + C4 + r"\__ \ | |) | | ' < " + RE,
        r"   \_/ \__,_||_||_| \__|\___||_|\___/   " + C5 + "|___/ |___/  |_|\\_\\" + RE,
        "  " + C1 + _UNDERLINE * 11 + RE + "  synthetic data  " + C1 + _UNDERLINE * 28 + RE,
        "\n",
    ]
)

_TITLE_TEXT = "vantelo's "
_TITLE_SDK = "SDK"


def _wants_banner() -> bool:
    """Whether standard output is a terminal of at least ``_MIN_TERMINAL_WIDTH`` columns."""
    try:
        return os.get_terminal_size().columns >= _MIN_TERMINAL_WIDTH
    except OSError:
        return False


def _wants_colour() -> bool:
    """Whether standard output is a terminal and no non-empty ``NO_COLOR`` asks for plain
    output."""
    if os.environ.get("NO_COLOR"):
        return False
    try:
        return sys.stdout.isatty()
    except (AttributeError, ValueError):  # no stream, or a closed one
        return False


def smoke_synthesis() -> None:
    """Confirm that the installation works: learn the example table and generate 100 rows,
    printing each step, then "Success!". Errors of any step propagate."""
    if platform.system() == "Windows":
        subprocess.call("color", shell=True)

    colour = _wants_colour()

    def show(text: str) -> None:
        print(text if colour else _COLOUR_CODE.sub("", text))

    if _wants_banner():
        show(_ASCII_BANNER)

    underline = _UNDERLINE * (len(_TITLE_TEXT) + len(_TITLE_SDK))
    show("\n" + _TITLE_TEXT + C3 + _TITLE_SDK + RE + "\n" + C1 + underline + RE)

    import vantelo
    from vantelo.util.pendrick import get_pendrick

    df = get_pendrick()

    show("Version: " + C3 + f"{vantelo.__version__}" + RE)
    print("Validation synthesis:\n====================")

    print("\n>>> df_meta = MetaExtractor.extract(df)")
    df_meta = vantelo.MetaExtractor.extract(df)

    print(">>> synthesizer = TessaroSynthesizer(df_meta=df_meta)")
    synthesizer = vantelo.TessaroSynthesizer(df_meta=df_meta)

    print(">>> synthesizer.learn(df, num_iterations=100)")
    synthesizer.learn(df, num_iterations=100)

    print(">>> df_synth = synthesizer.synthesize(num_rows=100)\n")
    df_synth = synthesizer.synthesize(num_rows=100)

    print(df_synth)

    show("\n" + SUCCESS_COLOUR + "Success!" + RE)
