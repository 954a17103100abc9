"""Time the native batched box integral against a loop of the estimator's integrate_box_1d.

Two workloads of 10,000 elements over a Gaussian kernel density estimate of 5,000 points:
bins laid end to end over the range of the data (how a fitted density is turned into bin
probabilities) and cells of one unit around integers drawn from the data (how the probability of
integer values is asked for).
"""

import timeit

import numpy as np
from scipy import stats

from vantelo._native.stats import box_integrals


def estimator_loop(kde, low, high):
    return np.array(
        [kde.integrate_box_1d(low=lo, high=hi) for lo, hi in zip(low, high, strict=True)]
    )


def native(kde, low, high):
    bandwidth = float(np.sqrt(kde.covariance).ravel()[0])
    return box_integrals(kde.dataset.ravel(), bandwidth, low, high, kde.weights)


def run(name, kde, low, high, repeat):
    np.testing.assert_allclose(
        native(kde, low, high), estimator_loop(kde, low, high), rtol=1e-12, atol=1e-15
    )
    fast = min(timeit.repeat(lambda: native(kde, low, high), number=1, repeat=repeat))
    slow = min(timeit.repeat(lambda: estimator_loop(kde, low, high), number=1, repeat=2))
    print(
        f"{name}: {len(low)} elements over {kde.n} points: native {fast:.4f}s, "
        f"integrate_box_1d loop {slow:.4f}s, ratio {slow / fast:.1f}x"
    )


def main(points: int = 5_000, elements: int = 10_000, repeat: int = 5) -> None:
    rng = np.random.default_rng(2024)
    data = rng.normal(50.0, 10.0, points)
    kde = stats.gaussian_kde(data, bw_method="silverman")

    edges = np.linspace(data.min(), data.max(), elements + 1)
    run("bins end to end", kde, edges[:-1], edges[1:], repeat)

    cells = np.floor(rng.choice(data, elements))
    run("unit cells around integers", kde, cells - 0.5, cells + 0.5, repeat)


if __name__ == "__main__":
    main()
