"""Time the free-text model's fit and sample against a histogram over the same column.

The histogram is the obvious alternative (and the model a free-text column had before): it
only draws among the training texts, so its time is the floor; the text model also runs the
word chain and checks every generated text against its filter of training texts.

Run: ``python bench/bench_text_model.py [rows]`` (default 100,000 sampled rows).
"""

import sys
import time

import numpy as np
import pandas as pd

from vantelo.metadata.value.categorical import String
from vantelo.model.models.histogram import Histogram
from vantelo.model.models.text import TextModel

WORDS = (
    "patient stable today follow up next week pain reduced called back no change in "
    "medication seen by doctor wound healing well advised rest fluids reported mild fever "
    "sleeping better appetite good"
).split()


def notes(n: int, seed: int = 0) -> pd.DataFrame:
    """``n`` notes of 2 to 14 common words, a rare name in one row of 20, "n/a" in one of 12,
    missing in one of 20."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        r = rng.random()
        if r < 0.08:
            rows.append("n/a")
        elif r < 0.13:
            rows.append(None)
        else:
            words = list(rng.choice(WORDS, size=int(rng.integers(2, 15))))
            if i % 20 == 0:
                words.insert(1, "Name%d" % i)
            text = " ".join(words)
            rows.append(text[0].upper() + text[1:] + ".")
    return pd.DataFrame({"note": rows})


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    df = notes(20_000)
    meta = String("note").extract(df)
    text_model, text_fit = timed(lambda: TextModel(meta).fit(df))
    histogram, hist_fit = timed(lambda: Histogram(meta=meta).fit(df))
    np.random.seed(0)
    _, text_sample = timed(lambda: text_model.sample(rows))
    _, hist_sample = timed(lambda: histogram.sample(rows))
    print("fit on %d rows: text model %.3f s, histogram %.3f s" % (len(df), text_fit, hist_fit))
    print(
        "sample %d rows: text model %.3f s, histogram %.3f s, ratio %.1f"
        % (rows, text_sample, hist_sample, text_sample / hist_sample)
    )


if __name__ == "__main__":
    main()
