"""The lanes of the table transformer: its children grouped so that no two groups share a
column, and the groups run side by side in threads, those that may draw random numbers one after
the other in the calling thread.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Tuple

import pandas as pd

from vantelo.transformer.base import SequentialTransformer, Transformer
from vantelo.transformer.child.categorical import CategoricalTransformer
from vantelo.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from vantelo.transformer.child.hasklin import (
    DropColumnTransformer,
    DropConstantColumnTransformer,
)
from vantelo.transformer.child.morvaint import StandardScaler
from vantelo.transformer.child.nan import NanTransformer
from vantelo.transformer.child.spike import SpikeTransformer
from vantelo.transformer.child.time_delta import TimeDeltaTransformer


class _Lane:
    """Children that share columns, in their order, and every column they read or write."""

    def __init__(self) -> None:
        self.columns: Dict[Hashable, None] = {}
        self.children: List[Tuple[int, Transformer]] = []


def _lanes(children: Sequence[Transformer]) -> List[_Lane]:
    """The children grouped so that no two groups share a column, in order of first child."""
    lanes: List[_Lane] = []
    for position, child in enumerate(children):
        columns = dict.fromkeys(list(child.in_columns) + list(child.out_columns))
        joined = [lane for lane in lanes if any(c in lane.columns for c in columns)]
        lane = _Lane()
        for other in joined:
            lane.columns.update(other.columns)
            lane.children.extend(other.children)
            lanes.remove(other)
        lane.columns.update(columns)
        lane.children.sort(key=lambda item: item[0])
        lane.children.append((position, child))
        lanes.append(lane)
    lanes.sort(key=lambda lane: lane.children[0][0])
    return lanes


# Transformers that never draw random numbers (exact classes; a scaler only without noise):
# their lanes may run in any order. Every other transformer (a noisy scaler, a quantile
# transformer that subsamples, masks, classes of the user) draws from numpy's global random
# state or may do so, and its lanes run in the calling thread in lane order, so that a run
# seeded with ``np.random.seed`` gives the same result whatever the number of workers.
_DETERMINISTIC = (
    Transformer,
    SequentialTransformer,
    CategoricalTransformer,
    DropColumnTransformer,
    DropConstantColumnTransformer,
    NanTransformer,
    SpikeTransformer,
    TimeDeltaTransformer,
    DateTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    BusDateToNumericTransformer,
)


def _draws_random(transformer: Transformer) -> bool:
    """Whether the transformer may draw from a random state shared with other lanes."""
    if type(transformer) is StandardScaler:
        return bool(transformer.noise)
    if type(transformer) not in _DETERMINISTIC:
        return True
    if isinstance(transformer, SequentialTransformer):
        return any(_draws_random(child) for child in transformer)
    return False


def _run(
    jobs: List[Callable[[], pd.DataFrame]], ordered: List[bool], max_workers: Optional[int]
) -> List[pd.DataFrame]:
    """The results of the jobs, in order. Jobs flagged in ``ordered`` run one after the other
    in the calling thread; the others run in up to ``max_workers`` threads meanwhile. The first
    failing job's error (in job order) is raised once every started job has ended."""
    free = [i for i, flag in enumerate(ordered) if not flag]
    workers = len(free) if max_workers is None else max_workers
    workers = min(workers, len(free), os.cpu_count() or 1)
    if workers <= 1:
        return [job() for job in jobs]
    results: List[Any] = [None] * len(jobs)
    errors: Dict[int, BaseException] = {}
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vantelo-frame") as pool:
        futures = {i: pool.submit(jobs[i]) for i in free}
        for i, flag in enumerate(ordered):
            if flag and not errors:
                try:
                    results[i] = jobs[i]()
                except Exception as error:
                    errors[i] = error
        if errors:
            for future in futures.values():
                future.cancel()
        for i, future in futures.items():
            if future.cancelled():
                continue
            try:
                results[i] = future.result()
            except Exception as error:
                errors[i] = error
    if errors:
        raise errors[min(errors)]
    return results


def _ordered(lanes: List[_Lane]) -> List[bool]:
    return [any(_draws_random(child) for _, child in lane.children) for lane in lanes]
