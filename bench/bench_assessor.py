"""Time the time-series assessor's lagged correlation against the plain per-window loop.

One call of ``scaled_correlation`` (200 values, 30 lags, 50 samples, windows of 5), then the
whole auto-association grid of 10 entities x 2 columns x 200 steps, once with the native kernel
and once with the loop of numpy's corrcoef per window. Both ways draw the same offsets from
numpy's global generator, so their profiles are compared as well.
"""

import os
import time
import timeit
import warnings

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vantelo.complex.oskavel import QuennetSynthesizer  # noqa: E402
from vantelo.config import DeepStateConfig  # noqa: E402
from vantelo.testing.calventh import QuennetAssessor  # noqa: E402


def loop_scaled_correlation(x, y, window=20, lags=100, num_samples=50):
    """The per-window loop: offsets drawn in the same order, corrcoef for every window."""
    n = min(len(x), len(y))
    lags = min(lags, n - window - 1)
    if lags <= 0:
        return np.empty(0)
    smallest = n - lags - window
    draws = [np.random.randint(0, m, size=num_samples) for m in range(smallest, smallest + lags)]
    offsets = np.vstack(draws[::-1])
    values = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for s in range(num_samples):
            row = []
            for k in range(lags):
                o = offsets[k][s]
                a, b = x[o + k : o + k + window], y[o : o + window]
                row.append(np.corrcoef(np.vstack([a, b]))[0, 1])
            values.append(row)
        return np.nanmean(np.array(values), axis=0)


class LoopAssessor(QuennetAssessor):
    scaled_correlation = staticmethod(loop_scaled_correlation)


def panel(entities: int, steps: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    frames = []
    for entity in range(entities):
        frames.append(
            pd.DataFrame(
                {
                    "id": entity,
                    "date": pd.date_range("2022-01-01", periods=steps, freq="D"),
                    "a": np.cumsum(rng.normal(size=steps)),
                    "b": np.sin(np.arange(steps) / 7.0 + entity) + rng.normal(0, 0.2, steps),
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def one_call(repeat: int) -> None:
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=200), rng.normal(size=200)
    np.random.seed(0)
    fast_profile = QuennetAssessor.scaled_correlation(x, y, window=5, lags=30, num_samples=50)
    np.random.seed(0)
    loop_profile = loop_scaled_correlation(x, y, window=5, lags=30, num_samples=50)
    np.testing.assert_allclose(fast_profile, loop_profile, rtol=0, atol=1e-12)

    def fast():
        QuennetAssessor.scaled_correlation(x, y, window=5, lags=30, num_samples=50)

    def loop():
        loop_scaled_correlation(x, y, window=5, lags=30, num_samples=50)

    fast_time = min(timeit.repeat(fast, number=10, repeat=repeat)) / 10
    loop_time = min(timeit.repeat(loop, number=1, repeat=3))
    print(
        f"scaled_correlation, 200 values, 30 lags, 50 samples, window 5: native "
        f"{fast_time * 1e3:.3f} ms, corrcoef loop {loop_time * 1e3:.1f} ms, "
        f"ratio {loop_time / fast_time:.0f}x"
    )


def grid(entities: int = 10, steps: int = 200) -> None:
    df = panel(entities, steps)
    config = DeepStateConfig(
        batch_size=2, max_time_steps=4, capacity=4, latent_size=3, id_capacity=4, num_id_layers=1
    )
    synth = QuennetSynthesizer(df, "id", "date", event_cols=["a", "b"], config=config)
    generated = df.copy()
    generated[["a", "b"]] += np.random.default_rng(2).normal(0, 0.3, (len(df), 2))

    timings = {}
    for name, cls in (("native", QuennetAssessor), ("corrcoef loop", LoopAssessor)):
        assessor = cls(synth, df, generated)
        np.random.seed(0)
        start = time.perf_counter()
        assessor.show_auto_associations(columns=["a", "b"])
        timings[name] = time.perf_counter() - start
        plt.close("all")
    print(
        f"show_auto_associations, {entities} entities x 2 columns x {steps} steps: native "
        f"{timings['native']:.2f}s, corrcoef loop {timings['corrcoef loop']:.2f}s, "
        f"ratio {timings['corrcoef loop'] / timings['native']:.1f}x"
    )


def main(repeat: int = 5) -> None:
    one_call(repeat)
    grid()


if __name__ == "__main__":
    main()
