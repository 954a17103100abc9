"""Time the comparison plots on wide tables and render them to PNG.

Usage: python bench/bench_plots.py [output directory, default /tmp/plots] [--categories N,...]
       [--baseline]

Prints the time of a count plot that draws every one of 2,000 and 20,000 categories (each
twice in both tables, all of them sampled), drawing and rendering to PNG, beside the same
counts drawn as seaborn's two count-plot passes (one bar artist per category and table) and
their ratio; the target is 20,000 categories within 5 s. The seaborn passes run at 2,000
categories only (minutes at 20,000) unless ``--baseline`` is given. Then the time of
``plot_cross_tables`` (drawing and rendering to PNG) on two tables of 20000 rows over
150 x 150 categories, and of ``show_distributions`` (drawing and rendering to PNG) on two
tables of a text column of 2,000 / 20,000 / 200,000 distinct categories (as many rows as
categories), alone and beside a number and a zoned date column;
then writes one PNG per figure a person would look at: the ROC
panel of a fitted classifier, a cross table of a few thousand rows with missing values, a
difference cross table, a series grid over dates and the grid of a table with a whole-number
"count" column. A figure that fails is reported, not raised, so the script also runs on code
that cannot draw every figure yet.
"""

import functools
import os
import sys
import time
import traceback

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


def timed(label, func, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    print(f"{label}: {best:.2f} s")
    return best


def wide_tables(n_rows=20000, n_categories=150, seed=0):
    rng = np.random.default_rng(seed)
    labels = np.array([f"c{i:03d}" for i in range(n_categories)], dtype=object)

    def table():
        a = rng.integers(0, n_categories, size=n_rows)
        b = (a + rng.integers(-5, 6, size=n_rows)) % n_categories
        return pd.DataFrame({"a": labels[a], "b": labels[b]})

    return table(), table()


def small_tables(n_rows=3000, seed=0):
    """A few thousand rows of two columns, with missing values in both."""
    rng = np.random.default_rng(seed)

    def table():
        region = rng.choice(
            ["north", "south", "east", "west", None], size=n_rows, p=[0.4, 0.25, 0.2, 0.1, 0.05]
        ).astype(object)
        cars = pd.array(rng.poisson(1.2, size=n_rows), dtype="Int64")
        cars[rng.random(n_rows) < 0.08] = pd.NA
        return pd.DataFrame({"region": region, "cars": cars})

    return table(), table()


def many_categories(n_categories, seed=0):
    """Two tables of ``n_categories`` rows: a text column whose every row is its own category
    save a few common ones, a number and a date column in a zone with summer time."""
    rng = np.random.default_rng(seed)

    def table():
        codes = rng.integers(0, n_categories, size=n_categories)
        common = rng.random(n_categories) < 0.3
        codes[common] = rng.integers(0, 5, size=int(common.sum()))
        stamps = pd.Timestamp("2021-01-01", tz="Europe/Berlin") + pd.to_timedelta(
            rng.integers(0, 365 * 24, size=n_categories), unit="h"
        )
        return pd.DataFrame(
            {
                "category": np.array([f"k{c:07d}" for c in codes], dtype=object),
                "amount": rng.gamma(2.0, 50.0, size=n_categories),
                "when": stamps,
            }
        )

    return table(), table()


# Categories a count plot draws within this many seconds, drawing and rendering included.
COUNT_PLOT_TARGET = (20_000, 5.0)


def every_category(n_categories, seed=0):
    """Two columns in which each of ``n_categories`` texts occurs twice, shuffled."""
    rng = np.random.default_rng(seed)
    labels = np.array([f"k{i:07d}" for i in range(n_categories)], dtype=object)

    def column():
        return pd.Series(labels[rng.permutation(np.repeat(np.arange(n_categories), 2))], name="c")

    return column(), column()


def seaborn_count_plot(col_test, col_synth, ax):
    """The same sampled counts as seaborn's two count-plot passes (filled, then outlines)."""
    import seaborn as sns

    from vantelo.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH

    frame = pd.concat(
        [
            pd.DataFrame(col_test).assign(dataset="orig"),
            pd.DataFrame(col_synth).assign(dataset="synth"),
        ]
    )
    palette = {"orig": COLOR_ORIG, "synth": COLOR_SYNTH}
    sns.countplot(x="c", hue="dataset", data=frame, lw=1, alpha=0.7, palette=palette, ax=ax)
    frame["dataset"] = "_" + frame["dataset"]
    palette = {"_" + k: v for k, v in palette.items()}
    sns.countplot(x="c", hue="dataset", data=frame, linewidth=1, palette=palette, fill=False, ax=ax)


def ours_count_plot(col_test, col_synth, ax):
    from vantelo.testing.plotting.distributions import categorical_distribution_plot

    categorical_distribution_plot(col_test, col_synth, sample_size=len(col_test), ax=ax)


def count_plot_png(draw, col_test, col_synth, path):
    _, ax = plt.subplots(figsize=(14, 7))
    draw(col_test, col_synth, ax)
    plt.gcf().savefig(path, dpi=60)
    plt.close("all")


def count_plots(out_dir, baseline):
    import seaborn  # noqa: F401  (imported before the clocks run)

    import vantelo.testing.plotting.distributions  # noqa: F401

    for n_categories in (2_000, COUNT_PLOT_TARGET[0]):
        col_test, col_synth = every_category(n_categories)
        path = os.path.join(out_dir, f"count_plot_{n_categories}")
        ours = functools.partial(
            count_plot_png, ours_count_plot, col_test, col_synth, path + ".png"
        )
        theirs = functools.partial(
            count_plot_png, seaborn_count_plot, col_test, col_synth, path + "_sns.png"
        )
        took = timed(f"count plot, every one of {n_categories} categories, incl. PNG", ours)
        if n_categories == COUNT_PLOT_TARGET[0]:
            target = COUNT_PLOT_TARGET[1]
            verdict = "within" if took <= target else "OVER"
            print(f"  target {target:.0f} s: {verdict} ({took / target:.2f} of it)")
        if baseline or n_categories < COUNT_PLOT_TARGET[0]:
            reference = timed(
                f"  seaborn's two count-plot passes, {n_categories} categories", theirs
            )
            print(f"  ratio seaborn / ours: {reference / took:.1f}")


def distributions_figure(out_dir, n_categories):
    from vantelo.testing.plotting.distributions import show_distributions

    df_orig, df_synth = many_categories(n_categories)
    for label, columns in (
        ("a text column only", ["category"]),
        ("with a number and zoned dates", ["category", "amount", "when"]),
    ):

        def draw(columns=columns):
            show_distributions(df_orig[columns], df_synth[columns])
            path = os.path.join(out_dir, f"distributions_{n_categories}_{len(columns)}.png")
            plt.gcf().savefig(path, dpi=60)
            plt.close("all")

        try:
            timed(f"show_distributions, {n_categories} categories, {label}, incl. PNG", draw)
        except Exception as e:  # report and go on with the other sizes
            print(
                f"show_distributions, {n_categories} categories, {label}: failed: "
                f"{type(e).__name__}: {e}"
            )
            plt.close("all")


def render(out_dir, name, draw):
    try:
        draw()
        fig = plt.gcf()
        path = os.path.join(out_dir, name)
        fig.savefig(path, dpi=80)
        print(f"wrote {path}")
    except Exception as e:  # report and go on with the other figures
        print(f"{name}: failed: {type(e).__name__}: {e}")
        traceback.print_exc(limit=1, file=sys.stdout)
    finally:
        plt.close("all")


def draw_roc():
    from sklearn.linear_model import LogisticRegression

    from vantelo.testing.plotting.modelling import plot_metrics

    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 3))
    y = (x[:, 0] + 0.5 * rng.normal(size=600) > 0).astype(int)
    plot_metrics(x[:400], y[:400], x[400:], y[400:], LogisticRegression(), name="train")


def draw_cross_table():
    from vantelo.testing.plotting.distributions import plot_cross_tables

    df_orig, df_synth = small_tables()
    plot_cross_tables(df_orig, df_synth, "region", "cars")


def draw_difference_table():
    from vantelo.testing.plotting.distributions import plot_cross_table

    df_orig, df_synth = small_tables()
    df_synth.loc[df_synth["region"] == "north", "cars"] = 0

    def shares(df):
        table = pd.crosstab(
            df["region"].fillna("NaN"), df["cars"].astype(object).fillna("NaN").astype(str)
        )
        return table / table.values.sum()

    diff = shares(df_synth).sub(shares(df_orig), fill_value=0.0)
    _, ax = plt.subplots(figsize=(8, 6))
    plot_cross_table(diff, "Synthetic - Original (share of rows)", ax)


def series_panel(n=60, seed=0, entities=(0, 1, 2)):
    rng = np.random.default_rng(seed)
    frames = []
    for entity in entities:
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "date": pd.date_range("2022-01-01", periods=n, freq="D"),
                    "value": np.cumsum(rng.normal(size=n)),
                    "count": rng.integers(0, 4, size=n),
                    "cat": rng.choice(["a", "b", "c"], size=n, p=[0.6, 0.3, 0.1]).astype(object),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def assessor():
    from vantelo import QuennetSynthesizer
    from vantelo.config import DeepStateConfig
    from vantelo.testing.calventh import QuennetAssessor

    config = DeepStateConfig(
        batch_size=2, max_time_steps=4, capacity=4, latent_size=3, id_capacity=4, num_id_layers=1
    )
    orig = series_panel()
    synth = QuennetSynthesizer(
        orig, "id", "date", event_cols=["value", "count", "cat"], config=config
    )
    return QuennetAssessor(synth, orig, series_panel(seed=1))


def main():
    args = sys.argv[1:]
    sizes = [2_000, 20_000, 200_000]
    baseline = "--baseline" in args
    if baseline:
        args.remove("--baseline")
    if "--categories" in args:
        at = args.index("--categories")
        sizes = [int(n) for n in args[at + 1].split(",")]
        del args[at : at + 2]
    out_dir = args[0] if args else "/tmp/plots"
    os.makedirs(out_dir, exist_ok=True)
    plt.show = lambda *a, **k: None  # the series grid shows its figure; nothing to show here

    count_plots(out_dir, baseline)
    for n_categories in sizes:
        distributions_figure(out_dir, n_categories)

    from vantelo.testing.plotting.distributions import plot_cross_tables

    df_orig, df_synth = wide_tables()

    def cross_tables():
        plot_cross_tables(df_orig, df_synth, "a", "b")
        plt.gcf().savefig(os.path.join(out_dir, "cross_table_150.png"), dpi=60)
        plt.close("all")

    timed("plot_cross_tables, 150 x 150 categories, 2 x 20000 rows, incl. PNG", cross_tables)

    render(out_dir, "roc.png", draw_roc)
    render(out_dir, "cross_table_missing.png", draw_cross_table)
    render(out_dir, "cross_table_difference.png", draw_difference_table)
    try:
        a = assessor()
        print(f"assessor: categorical {a.categorical}, continuous {a.continuous}")
        render(out_dir, "series_dates.png", lambda: a.show_series(columns=["value", "cat"]))
        render(out_dir, "series_grid_count.png", lambda: a.show_series())
    except Exception as e:
        print(f"assessor: failed: {type(e).__name__}: {e}")


if __name__ == "__main__":
    main()
