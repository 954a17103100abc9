import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from vantelo.util.plotting import axes_grid, readable_date_axis  # noqa: E402


@pytest.fixture
def figure_and_axes():
    fig, ax = plt.subplots(figsize=(6, 4))
    yield fig, ax
    plt.close(fig)


def _inside(inner, outer, tol=1e-9):
    return (
        inner.x0 >= outer.x0 - tol
        and inner.x1 <= outer.x1 + tol
        and inner.y0 >= outer.y0 - tol
        and inner.y1 <= outer.y1 + tol
    )


class TestShape:
    def test_one_row_gives_one_cell_per_column_in_order(self, figure_and_axes):
        fig, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=[""], col_titles=["a", "b", "c"], wspace=0.5, sharey=False)
        assert cells.shape == (3,)
        assert [cell.get_title() for cell in cells] == ["a", "b", "c"]
        lefts = [cell.get_position().x0 for cell in cells]
        assert lefts == sorted(lefts)
        assert all(cell.get_figure() is fig for cell in cells)

    def test_single_column_title_gives_cell_zero(self, figure_and_axes):
        _, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=[""], col_titles=["only"], wspace=0.5, sharey=False)
        assert len(cells) == 1
        assert cells[0].get_title() == "only"

    def test_several_rows_give_a_two_dimensional_grid(self, figure_and_axes):
        _, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=["r1", "r2"], col_titles=["a", "b"])
        assert cells.shape == (2, 2)
        assert [c.get_title() for c in cells[0]] == ["a", "b"]
        assert [c.get_title() for c in cells[1]] == ["", ""]
        texts = [t.get_text() for t in cells[0, 0].texts] + [
            t.get_text() for t in cells[1, 0].texts
        ]
        assert texts == ["r1", "r2"]

    @pytest.mark.parametrize("rows, cols", [([], ["a"]), ([""], []), ([], [])])
    def test_no_titles_give_an_empty_grid(self, figure_and_axes, rows, cols):
        fig, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=rows, col_titles=cols)
        assert len(cells) == 0
        assert list(cells[:3]) == []
        assert fig.axes == [ax]

    def test_titles_by_position(self, figure_and_axes):
        _, ax = figure_and_axes
        cells = axes_grid(ax, ["r1", "r2"], ["a", "b", "c"], wspace=0.0, hspace=0.0)
        assert cells.shape == (2, 3)
        assert [c.get_title() for c in cells[0]] == ["a", "b", "c"]

    def test_one_column_is_flat_with_rows_in_order(self, figure_and_axes):
        _, ax = figure_and_axes
        cells = axes_grid(ax, ["x", "y", "z"], [""], hspace=0.3)
        assert cells.shape == (3,)
        tops = [cell.get_position().y1 for cell in cells]
        assert tops == sorted(tops, reverse=True)
        assert [t.get_text() for cell in cells for t in cell.texts] == ["x", "y", "z"]
        assert cells[0].get_subplotspec().is_first_row()
        assert cells[2].get_subplotspec().is_last_row()
        assert [c.get_title() for c in cells[1:]] == ["", ""]

    def test_index_titles_and_single_cell(self, figure_and_axes):
        import pandas as pd

        _, ax = figure_and_axes
        cells = axes_grid(ax, pd.Index(["e"]), pd.Index(["e"]), wspace=0.0, hspace=0.0)
        assert len(cells) == 1
        assert cells[0].get_title() == "e"


class TestPlacement:
    def test_cells_cover_the_given_axes_which_is_hidden(self):
        fig, ax = plt.subplots(1, 2, figsize=(8, 4))
        try:
            target = ax[1]
            outer = target.get_position()
            cells = axes_grid(target, row_titles=[""], col_titles=["a", "b"], wspace=0.5)
            for cell in cells:
                assert _inside(cell.get_position(), outer)
            assert not target.axison
            assert not target.get_in_layout()
            # The other axes of the figure is untouched.
            assert ax[0].axison
        finally:
            plt.close(fig)

    def test_axes_placed_by_hand(self):
        fig = plt.figure(figsize=(6, 4))
        try:
            ax = fig.add_axes((0.1, 0.2, 0.5, 0.6))
            cells = axes_grid(ax, row_titles=[""], col_titles=["a", "b"])
            for cell in cells:
                assert _inside(cell.get_position(), ax.get_position())
        finally:
            plt.close(fig)


class TestSharing:
    @pytest.mark.parametrize("sharey", [True, False])
    def test_sharey(self, figure_and_axes, sharey):
        _, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=[""], col_titles=["a", "b"], sharey=sharey)
        cells[0].plot([0, 1], [0, 100])
        cells[1].plot([0, 1], [0, 1])
        cells[0].figure.canvas.draw()
        same = np.allclose(cells[0].get_ylim(), cells[1].get_ylim())
        assert same is sharey

    def test_tight_layout_accepts_the_grid_without_warning(self, figure_and_axes):
        fig, ax = figure_and_axes
        cells = axes_grid(ax, row_titles=[""], col_titles=["a", "b", "c"], wspace=0.5)
        for cell in cells:
            cell.plot([0, 1], [1, 0])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            fig.tight_layout()
            fig.canvas.draw()


@pytest.mark.parametrize("days", [10, 90, 800])
def test_readable_date_axis_labels_do_not_overlap(days):
    fig, ax = plt.subplots(figsize=(3, 2))
    times = pd.date_range("2022-01-01", periods=days, freq="D")
    ax.plot(times, np.arange(days))
    readable_date_axis(ax)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in ax.get_xticklabels() if t.get_text()]
    assert 2 <= len(boxes) <= 6
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[i + 1 :])
    assert all(t.get_rotation() == 20 for t in ax.get_xticklabels())
    plt.close(fig)
