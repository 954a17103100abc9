"""Several tables linked by foreign keys, learned and generated together.

A :class:`ForeignKey` joins the primary-key column of a parent table to a foreign-key column of
a child table. :class:`MultiTableSynthesizer` learns every table with its own
:class:`~vantelo.complex.tessaro.TessaroSynthesizer`; a child learns, in place of each foreign
key, the k-means cluster of its parent row's latent means, and at generation every generated
cluster code becomes the key of a generated parent row of that cluster, each generated parent
taking a number of children drawn from the counts of the training parents of its cluster.

A parent table's primary key must be present and unique on every row: learning refuses a
missing or repeated key, since a child's key could not tell its parent row.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import pandas as pd
from scipy.cluster.vq import kmeans, vq

from vantelo.common.synthesizer import Synthesizer
from vantelo.complex import _linked_files
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import TessaroConfig
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.base import Nominal
from vantelo.metadata.value.continuous import Integer
from vantelo.model import ContinuousModel, DiscreteModel
from vantelo.model.models.identifier import key_overrides
from vantelo.util.typecheck import check_arg

__all__ = ["ForeignKey", "MultiTableSynthesizer"]

logger = logging.getLogger(__name__)

CIRCULAR_DEPENDENCY_MESSAGE = "Encountered circular dependency in foreign keys."
# Repeated keys named in the message of a refused primary key.
_SHOWN_KEYS = 5
_MODEL_NAME = "multi_table_synthesizer"


def _shown(value: Any) -> str:
    return repr(value.item() if isinstance(value, np.generic) else value)


def check_primary_keys(keys: pd.Series, column: Any, table: str) -> None:
    """Refuse a parent table whose primary-key column ``keys`` has a missing or repeated key.

    Args:
        keys: the parent rows' keys.
        column: the key column's name, for the message.
        table: the table as the message names it ("table 1", "table 'p'").

    Raises:
        ValueError: naming the column, the table, the number of missing keys or the first
            repeated keys.
    """
    missing = int(keys.isna().sum())
    if missing:
        raise ValueError(
            "The primary key %r of %s has %d missing value%s: every parent row needs a key of "
            "its own" % (column, table, missing, "" if missing == 1 else "s")
        )
    repeated = pd.unique(keys[keys.duplicated()])
    if len(repeated):
        shown = ", ".join(_shown(key) for key in repeated[:_SHOWN_KEYS])
        raise ValueError(
            "The primary key %r of %s repeats %d key%s (%s%s): every parent row needs a key of "
            "its own"
            % (
                column,
                table,
                len(repeated),
                "" if len(repeated) == 1 else "s",
                shown,
                ", ..." if len(repeated) > _SHOWN_KEYS else "",
            )
        )


def cluster_code_meta(name: Any, num_codes: int) -> Integer:
    """The meta of a column of cluster codes 0 .. ``num_codes`` - 1 that replaces a foreign key.

    It carries ``learn_as_categories``, so that the model factory gives it a histogram and the
    tabular synthesizer's engine learns it with the rest of the row, a missing code (a row
    without a parent) as the missing class.
    """
    unit_meta = Integer("diff_" + str(name), categories=np.array([0, 1], dtype=np.int64))
    meta = Integer(
        name,
        categories=np.arange(num_codes, dtype=np.int64),
        unit_meta=unit_meta,
        nan_freq=0.0,
    )
    meta.learn_as_categories = True  # type: ignore[attr-defined]
    return meta


def whitening_scale(features: np.ndarray) -> np.ndarray:
    """The standard deviation of every column, 1 where it is 0 (such a column stays unscaled)."""
    std = np.std(features, axis=0)
    return np.where(std == 0, 1.0, std)


def as_features(features: Any) -> np.ndarray:
    """``features`` as a 2-D float array."""
    array = np.asarray(features, dtype=np.float64)
    if array.ndim != 2:
        raise ValueError("Expected 2-D features (one row per parent row), got %dD" % array.ndim)
    return array


def codes_to_keys(codes: pd.Series, catmap: Dict[int, List[Any]]) -> Tuple[np.ndarray, np.ndarray]:
    """Give every code the key of a generated parent of its cluster, drawn uniformly.

    Every child draws on its own, with replacement, in one call of numpy's global generator. A
    code that is missing, not a whole number or not a key of ``catmap`` gets no key.

    Returns:
        The keys (an object array holding the parents' key values themselves) and the mask of
        the rows that got one.
    """
    values = pd.to_numeric(pd.Series(codes, copy=False), errors="coerce").to_numpy(
        dtype=np.float64, na_value=np.nan
    )
    num_rows = len(values)
    keys = np.full(num_rows, None, dtype=object)
    valid_codes = [code for code, parents in catmap.items() if len(parents) > 0]
    if num_rows == 0 or not valid_codes:
        return keys, np.zeros(num_rows, dtype=bool)
    max_code = int(max(valid_codes))
    # slot of each code in the grouped keys; -1 for codes without a generated parent
    slot_of_code = np.full(max_code + 1, -1, dtype=np.int64)
    starts = np.zeros(len(valid_codes), dtype=np.int64)
    sizes = np.zeros(len(valid_codes), dtype=np.int64)
    grouped: List[Any] = []
    for slot, code in enumerate(valid_codes):
        slot_of_code[int(code)] = slot
        starts[slot] = len(grouped)
        sizes[slot] = len(catmap[code])
        grouped.extend(catmap[code])
    flat = np.empty(len(grouped), dtype=object)
    flat[:] = grouped

    whole = np.isfinite(values) & (values >= 0) & (values <= max_code)
    whole &= values == np.floor(np.where(whole, values, 0))
    slots = np.full(num_rows, -1, dtype=np.int64)
    slots[whole] = slot_of_code[values[whole].astype(np.int64)]
    mask = slots >= 0
    chosen = slots[mask]
    if len(chosen) > 0:
        offsets = np.random.randint(0, sizes[chosen])
        keys[mask] = flat[starts[chosen] + offsets]
    return keys, mask


def counts_per_code(key_to_code: Dict[Any, int], child_keys: pd.Series) -> Dict[int, np.ndarray]:
    """The number of children of every training parent, grouped by the parent's code.

    Args:
        key_to_code: parent key -> the code of its row.
        child_keys: the children's foreign keys (keys without a parent row are not counted).
    """
    found = pd.Series(child_keys, copy=False).value_counts(dropna=True)
    grouped: Dict[int, List[int]] = {}
    for key, code in key_to_code.items():
        grouped.setdefault(int(code), []).append(int(found.get(key, 0)))
    return {code: np.asarray(counts, dtype=np.int64) for code, counts in grouped.items()}


def _fill_drawn_counts(drawn: np.ndarray, num_children: int) -> np.ndarray:
    """Give ``num_children`` children to parents that drew ``drawn`` children each.

    Every parent that drew none stays childless, the others get one each first (as far as the
    children go) and then the rest of their draws in random order; children beyond the drawn
    total go to parents in proportion to their draws. Returns the parent index of each child.
    """
    # A parent takes at most the children there are: its draw is cut to that, so that the
    # work follows the children made, not the counts stored.
    drawn = np.minimum(drawn, num_children)
    with_children = np.flatnonzero(drawn > 0)
    if len(with_children) == 0:
        # no parent of the code drew a child: the children spread evenly
        return np.random.randint(0, len(drawn), num_children)
    if num_children <= len(with_children):
        return np.random.permutation(with_children)[:num_children]
    rest = np.repeat(with_children, drawn[with_children] - 1)
    np.random.shuffle(rest)
    extra = num_children - len(with_children) - len(rest)
    if extra > 0:
        weights = drawn[with_children] / drawn[with_children].sum()
        rest = np.concatenate([rest, np.random.choice(with_children, extra, p=weights)])
    return np.concatenate([with_children, rest[: num_children - len(with_children)]])


def codes_to_counted_keys(
    codes: pd.Series, catmap: Dict[int, List[Any]], counts: Dict[int, np.ndarray]
) -> Tuple[np.ndarray, np.ndarray]:
    """Give every code the key of a generated parent of its cluster, so that children spread
    over parents as the training children did.

    Every generated parent draws its number of children from the counts of the training
    parents of its code (``counts``, from :func:`counts_per_code`), and the generated children
    of the code fill these draws. A code without counts falls back to uniform draws, as in
    :func:`codes_to_keys`; a code without a generated parent gets no key.

    Returns:
        The keys and the mask of the rows that got one.
    """
    values = pd.to_numeric(pd.Series(codes, copy=False), errors="coerce").to_numpy(
        dtype=np.float64, na_value=np.nan
    )
    keys = np.full(len(values), None, dtype=object)
    mask = np.zeros(len(values), dtype=bool)
    whole = np.isfinite(values) & (values == np.floor(np.where(np.isfinite(values), values, 0)))
    for code, parents in catmap.items():
        rows = np.flatnonzero(whole & (values == code))
        if len(parents) == 0 or len(rows) == 0:
            continue
        pool = counts.get(int(code))
        if pool is None or len(pool) == 0:
            chosen = np.random.randint(0, len(parents), len(rows))
        else:
            drawn = pool[np.random.randint(0, len(pool), len(parents))]
            chosen = _fill_drawn_counts(drawn, len(rows))
        flat = np.empty(len(parents), dtype=object)
        flat[:] = parents
        # the children of a code come in generation order: shuffle which one takes which slot
        keys[np.random.permutation(rows)] = flat[chosen]
        mask[rows] = True
    return keys, mask


class ForeignKey:
    """The link of a parent table's primary-key column to a child table's foreign-key column.

    Args:
        pk: the meta of the parent's primary-key column (extracted).
        fk: the meta of the child's foreign-key column.
        codes: the most cluster codes; the number used is at most the parent's key count.

    Raises:
        TypeError: ``codes`` is not exactly an int.
        ValueError: ``codes`` is less than 1, or ``pk`` holds no key (extracted from no rows).
        MetaNotExtractedError: ``pk`` was never extracted.
    """

    def __init__(self, pk: Nominal, fk: Nominal, codes: int = 50) -> None:
        check_arg("codes", codes, int)
        if codes < 1:
            raise ValueError("Argument 'codes' must be at least 1, got %d" % codes)
        num_codes = min(len(pk.categories), codes)
        if num_codes < 1:
            raise ValueError(
                "The primary key %r holds no key (its meta was extracted from no rows): a "
                "parent table needs at least one row" % (pk.name,)
            )
        self._pk = pk
        self._fk = fk
        self.codes = num_codes
        self.catmap: Dict[int, List[Any]] = {}
        # code -> the children of every training parent of that code
        self.counts: Dict[int, np.ndarray] = {}

    @property
    def primary_key(self) -> Any:
        return self._pk.name

    @property
    def primary_meta(self) -> Nominal:
        return self._pk

    @property
    def foreign_key(self) -> Any:
        return self._fk.name

    @property
    def foreign_meta(self) -> Nominal:
        return self._fk

    def cluster(self, features: Any, labels: Any) -> None:
        """Cluster the training parents (one row of latent means per parent row) into at most
        ``codes`` clusters and give every key in ``labels`` the code of its (last) row."""
        array = as_features(features)
        scale = whitening_scale(array)
        whitened = array / scale
        if array.shape[0] == 0 or array.shape[1] == 0:
            # nothing to split on (no engine inputs, no rows): one cluster holds every parent
            book = np.zeros((1, array.shape[1]), dtype=np.float64)
            codes = np.zeros(len(array), dtype=np.int64)
        else:
            # k-means cannot draw more starting centres than there are rows
            book, _ = kmeans(whitened, max(1, min(self.codes, len(whitened))))
            codes, _ = vq(whitened, book)
        self._book = book
        # the training spread, so that generated parents meet the codebook on the same scale
        self._scale = scale
        self.map = {label: int(code) for label, code in zip(labels, codes, strict=True)}

    def learn_catmap(self, features: Any, labels: Any) -> None:
        """Sort generated parents into the clusters of the codebook: ``catmap`` maps every code
        to the keys of its parents, in row order."""
        book = self._book
        scale = getattr(self, "_scale", None)
        array = as_features(features)
        self.catmap = {}
        labels = list(labels)
        if len(labels) == 0:
            return
        if scale is None:
            scale = whitening_scale(array)
        if book.shape[1] == 0 or array.shape[1] == 0:
            codes = np.zeros(len(labels), dtype=np.int64)
        else:
            codes, _ = vq(array / scale, book)
        for label, code in zip(labels, codes, strict=True):
            self.catmap.setdefault(int(code), []).append(label)

    def learn_counts(self, child_keys: Any) -> None:
        """Record, per code, how many of the children's keys ``child_keys`` each training parent
        has; generation spreads the children over the parents of a code as these counts do."""
        self.counts = counts_per_code(self.map, pd.Series(child_keys, copy=False))

    def __repr__(self) -> str:
        return "ForeignKey(%s<->%s)" % (self.primary_key, self.foreign_key)


def _latent_means(synthesizer: Any, df: pd.DataFrame) -> np.ndarray:
    latent_size = synthesizer.config.latent_size
    means = synthesizer._encode(df).iloc[:, :latent_size].to_numpy(dtype=np.float64)
    if means.shape[0] != len(df):
        # a table without engine inputs encodes to an empty frame
        return np.zeros((len(df), 0), dtype=np.float64)
    return means


class MultiTableSynthesizer(_linked_files.LinkedModelFiles, Synthesizer):
    """Learns and generates tables linked by acyclic foreign keys.

    Args:
        df_metas: table name -> extracted table meta; the metas are copied, the copies record
            the links and hold cluster-code metas in place of the foreign-key columns.
        foreign_keys: the links.
        type_overrides: column models replacing the defaults of their columns in every table
            that has such a column.
        config: the configuration shared by every table's synthesizer.

    Raises:
        TypeError: an argument of the wrong type.
        ValueError: "Encountered circular dependency in foreign keys."
    """

    _MODEL_NAME = _MODEL_NAME

    def __init__(
        self,
        df_metas: Dict[str, DataFrameMeta],
        foreign_keys: List[ForeignKey],
        type_overrides: Optional[List[Union[ContinuousModel, DiscreteModel]]] = None,
        config: Optional[TessaroConfig] = None,
    ) -> None:
        check_arg("df_metas", df_metas, dict)
        check_arg("foreign_keys", foreign_keys, list)
        check_arg("type_overrides", type_overrides, list, optional=True)
        if config is None:
            config = TessaroConfig()
        if not type_overrides:
            type_overrides = []

        self.dependencies: Dict[str, List[str]] = {}
        self.foreign_keys = foreign_keys

        copies: Dict[str, DataFrameMeta] = {name: meta.copy() for name, meta in df_metas.items()}
        for name, meta in copies.items():
            meta.primary_keys = []
            meta.foreign_keys = []
            for column_meta in meta.children:
                column_meta.df_name = name
        self.df_metas = copies

        for link in foreign_keys:
            child = link.foreign_meta.df_name
            self._add_link(link, link.primary_meta.df_name, child)
            copies[child][link.foreign_key] = cluster_code_meta(link.foreign_key, link.codes)

        synthesizers = {}
        for name, meta in copies.items():
            overrides = [model for model in type_overrides if model.name in meta]
            # A parent's keys are generated as new, distinct identifiers, so that every
            # generated child key finds exactly one generated parent row.
            pk_names = [link.primary_key for link in meta.primary_keys]
            overrides = key_overrides(meta, pk_names, overrides)
            synthesizers[name] = TessaroSynthesizer(meta, type_overrides=overrides, config=config)
        self._synthesizers = synthesizers

        self.order, self.rounds = self._dependency_rounds(list(copies), self.dependencies)

    def _add_link(self, link: ForeignKey, parent: str, child: str) -> None:
        """Record ``link`` on the metas of its two tables and the parent among the child's."""
        self.df_metas[parent].primary_keys.append(link)
        self.df_metas[child].foreign_keys.append(link)
        parents = self.dependencies.setdefault(child, [])
        if parent not in parents:
            parents.append(parent)

    @staticmethod
    def _dependency_rounds(
        names: List[str], dependencies: Dict[str, List[str]]
    ) -> Tuple[List[str], List[List[str]]]:
        order: List[str] = []
        unsorted = list(names)
        for name in list(unsorted):
            if name not in dependencies:
                order.append(name)
                unsorted.remove(name)
        rounds = [list(order)]
        while unsorted:
            done = set(order)
            to_move = [name for name in unsorted if all(p in done for p in dependencies[name])]
            if not to_move:
                raise ValueError(CIRCULAR_DEPENDENCY_MESSAGE)
            rounds.append(to_move)
            for name in to_move:
                order.append(name)
                unsorted.remove(name)
        return order, rounds

    def learn(self, dfs: Dict[str, pd.DataFrame], num_iterations: Optional[int] = None) -> None:
        """Learn every table, parents first; a child learns the cluster codes of its parents'
        rows in place of its foreign keys. The caller's dict and frames are not changed.

        Raises:
            TypeError: ``dfs`` is not a dict, ``num_iterations`` neither None nor an int.
            ValueError: a parent table's primary key is missing or repeated on some row;
                nothing is learned.
            KeyError: a table or a key column is missing.
        """
        check_arg("dfs", dfs, dict)
        check_arg("num_iterations", num_iterations, int, optional=True)
        for name, meta in self.df_metas.items():
            for link in meta.primary_keys:
                df = dfs.get(name)
                # a missing table or column fails with its KeyError when its turn comes
                if isinstance(df, pd.DataFrame) and link.primary_key in df.columns:
                    check_primary_keys(df[link.primary_key], link.primary_key, "table %r" % name)
        working = dict(dfs)
        for round_ in self.rounds:
            for name in round_:
                meta = self.df_metas[name]
                synthesizer = self._synthesizers[name]
                if meta.foreign_keys:
                    df = working[name].copy(deep=True)
                    for link in meta.foreign_keys:
                        link.learn_counts(df[link.foreign_key])
                        df[link.foreign_key] = df[link.foreign_key].map(link.map)
                    working[name] = df
                synthesizer.learn(working[name], num_iterations=num_iterations)
                for link in meta.primary_keys:
                    df = working[name]
                    link.cluster(_latent_means(synthesizer, df), df[link.primary_key])

    def synthesize(  # type: ignore[override]
        self, num_rows: Dict[str, int], produce_nans: bool = True
    ) -> Dict[str, pd.DataFrame]:
        """Generate every table, parents first; every foreign key of a returned table is the key
        of a returned parent row. Child rows whose code has no generated parent are dropped.

        Args:
            num_rows: table name -> the number of rows to generate (a plain int above zero).
            produce_nans: whether the tables may hold missing values.

        Returns:
            Table name -> generated frame, in the order of ``df_metas``.

        Raises:
            TypeError: ``num_rows`` is not a dict, or a count is not an int.
            KeyError: a table has no count.
            ValueError: a count is 0 or less.
        """
        check_arg("num_rows", num_rows, dict)
        frames: Dict[str, pd.DataFrame] = {}
        for round_ in self.rounds:
            for name in round_:
                meta = self.df_metas[name]
                synthesizer = self._synthesizers[name]
                df = synthesizer.synthesize(num_rows[name], produce_nans=produce_nans)
                # parents are encoded as generated, their own foreign keys still codes ...
                features = [_latent_means(synthesizer, df) for _ in meta.primary_keys]
                survivors = np.arange(len(df))
                generated = len(df)
                for link in meta.foreign_keys:
                    counts = getattr(link, "counts", None)
                    if counts:
                        keys, mask = codes_to_counted_keys(
                            df[link.foreign_key], link.catmap, counts
                        )
                    else:
                        keys, mask = codes_to_keys(df[link.foreign_key], link.catmap)
                    df = df.copy()
                    df[link.foreign_key] = keys
                    mask &= ~pd.isna(df[link.foreign_key]).to_numpy()
                    df = df[mask].reset_index(drop=True)
                    # every other column keeps its generated dtype; the keys take the parents'
                    parent_keys = frames[link.primary_meta.df_name][link.primary_key]
                    df[link.foreign_key] = df[link.foreign_key].astype(parent_keys.dtype)
                    survivors = survivors[mask]
                if meta.foreign_keys and len(df) < generated:
                    logger.warning(
                        "Table %r: %d of %d generated rows kept; the others have no generated "
                        "parent.",
                        name,
                        len(df),
                        generated,
                    )
                # ... but only the rows that are returned can be parents.
                for link, link_features in zip(meta.primary_keys, features, strict=True):
                    link.learn_catmap(link_features[survivors], df[link.primary_key].tolist())
                frames[name] = df
        return {name: frames[name] for name in self.df_metas}

    # -- model files ----------------------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The variables dictionary: "name", "tables" (table name -> the variables of its
        tabular synthesizer, in the order of ``df_metas``) and "links" (per foreign key: its
        tables and columns, codes, codebook, whitening scale and children per training
        parent; not the key-to-code map of learning, which holds the training keys)."""
        links = [
            {
                "parent": self._table_of(link, "primary_keys"),
                "child": self._table_of(link, "foreign_keys"),
                "primary_key": link.primary_key,
                "foreign_key": link.foreign_key,
                "codes": link.codes,
                "book": _linked_files.stored_array(getattr(link, "_book", None)),
                "scale": _linked_files.stored_array(getattr(link, "_scale", None)),
                "counts": _linked_files.stored_counts(link.counts),
            }
            for link in self.foreign_keys
        ]
        return {
            "name": _MODEL_NAME,
            "tables": _linked_files.tables_to_stored(self._synthesizers),
            "links": links,
        }

    def _table_of(self, link: ForeignKey, side: str) -> str:
        """The table whose meta lists ``link`` among its ``side`` ("primary_keys" or
        "foreign_keys")."""
        return next(name for name, meta in self.df_metas.items() if link in getattr(meta, side))

    @classmethod
    def _from_variables(cls, variables: Dict[str, Any]) -> MultiTableSynthesizer:
        synth = cls.__new__(cls)
        synthesizers = _linked_files.tables_from_stored(variables["tables"])
        synth.dependencies = {}
        synth.df_metas = {}
        for name, synthesizer in synthesizers.items():
            meta = synthesizer.df_meta
            meta.primary_keys = []
            meta.foreign_keys = []
            for column_meta in meta.children:
                column_meta.df_name = name
            synth.df_metas[name] = meta
        check_arg("links", variables["links"], list)
        synth.foreign_keys = []
        for entry in variables["links"]:
            check_arg("links", entry, dict)
            parent, child = entry["parent"], entry["child"]
            link = ForeignKey.__new__(ForeignKey)
            link._pk = synth.df_metas[parent][entry["primary_key"]]
            link._fk = synth.df_metas[child][entry["foreign_key"]]
            check_arg("codes", entry["codes"], int)
            link.codes = entry["codes"]
            link.catmap = {}
            link.counts = _linked_files.read_counts(entry["counts"])
            if entry["book"] is not None:
                link._book = _linked_files.read_array(entry["book"], 2, "book")
                link._scale = _linked_files.read_array(entry["scale"], 1, "scale")
            synth._add_link(link, parent, child)
            synth.foreign_keys.append(link)
        synth._synthesizers = synthesizers
        synth.order, synth.rounds = cls._dependency_rounds(list(synth.df_metas), synth.dependencies)
        return synth

    def __repr__(self) -> str:
        return "%s(tables=%r, foreign_keys=%r)" % (
            type(self).__name__,
            list(self.df_metas),
            self.foreign_keys,
        )
