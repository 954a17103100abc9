"""The shared plot style and colours."""

import matplotlib as mpl
import pytest

from vantelo.testing import plotting
from vantelo.testing.plotting import style


@pytest.fixture(autouse=True)
def _restore_style():
    mpl.rcdefaults()
    yield
    mpl.rcdefaults()


def test_style_is_reexported_and_sets_process_wide_settings():
    assert plotting.set_plotting_style is style.set_plotting_style
    assert style.set_plotting_style() is None
    assert mpl.rcParams["axes.spines.top"] is False
    assert mpl.colors.to_hex(mpl.rcParams["axes.prop_cycle"].by_key()["color"][0]) == (
        style.COLOR_ORIG.lower()
    )


def test_colours_are_distinct_plot_colours():
    orig, synth = mpl.colors.to_rgb(style.COLOR_ORIG), mpl.colors.to_rgb(style.COLOR_SYNTH)
    assert orig != synth
