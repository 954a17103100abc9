"""Two linked tables learned with the k-means codes of the parents' latent means.

:class:`TwoTableDeepSynthesizer` learns a parent table and a child table with one tabular
synthesizer each. The child learns, in place of each foreign key, the cluster of the referenced
parent row; a generated code becomes the key of a generated parent of the same cluster. The
parents' primary key must be present and unique on every row.
"""

from __future__ import annotations

import logging
from collections import abc
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from scipy.cluster.vq import kmeans, vq

from vantelo.common.synthesizer import Synthesizer
from vantelo.complex import _linked_files
from vantelo.complex.dunmere import (
    check_primary_keys,
    cluster_code_meta,
    codes_to_counted_keys,
    codes_to_keys,
    counts_per_code,
    whitening_scale,
)
from vantelo.complex.tessaro import TessaroSynthesizer
from vantelo.config import TessaroConfig
from vantelo.metadata import DataFrameMeta
from vantelo.model import ContinuousModel, DiscreteModel
from vantelo.model.models.identifier import key_overrides
from vantelo.util.typecheck import arg_type_error, check_arg

__all__ = ["TwoTableDeepSynthesizer"]

# The entries of the model dictionary ("version" added on export) and its stored tables.
_STORED_KEYS = frozenset(
    ("name", "tables", "primary_key", "foreign_keys", "codes", "book", "scale", "counts", "version")
)
_STORED_TABLES = frozenset(("parent", "child"))

logger = logging.getLogger(__name__)

_MODEL_NAME = "two_table_deep_synthesizer"
# The most cluster codes the parents are split into (fewer when there are fewer parents).
_NUM_CODES = 50


class TwoTableDeepSynthesizer(_linked_files.LinkedModelFiles, Synthesizer):
    """Learns and generates a parent table and a child table that refers to it.

    Args:
        df_metas: the parent's table meta and the child's; the child's meta is changed in
            place: its foreign-key columns become cluster-code columns of 50 codes.
        primary_key: the parent's key column.
        foreign_keys: the child's columns that hold parent keys.
        type_overrides: column models replacing the defaults of their columns in either table.
        config: the configuration of both tabular synthesizers.

    Raises:
        TypeError: ``df_metas`` is not a tuple, ``primary_key`` not a str, or
            ``type_overrides`` neither None nor a sequence of column models (a dict is refused).
        ValueError: "<key> is not a valid primary_key" or "<key> is not a valid foreign_key".
    """

    _MODEL_NAME = _MODEL_NAME

    def __init__(
        self,
        df_metas: Tuple[DataFrameMeta, DataFrameMeta],
        primary_key: str,
        foreign_keys: Sequence[str],
        type_overrides: Optional[Sequence[Union[ContinuousModel, DiscreteModel]]] = None,
        config: Optional[TessaroConfig] = None,
    ) -> None:
        check_arg("df_metas", df_metas, tuple)
        check_arg("primary_key", primary_key, str)
        if type_overrides is not None and (
            isinstance(type_overrides, (str, bytes)) or not isinstance(type_overrides, abc.Sequence)
        ):
            # A dict would be read as its keys: a list of the column models is asked for.
            raise arg_type_error("type_overrides", list, type_overrides)
        self._codes = _NUM_CODES
        if config is None:
            config = TessaroConfig()
        if not type_overrides:
            type_overrides = []
        meta_a = df_metas[0]
        if meta_a.columns is None:
            raise AssertionError()
        if primary_key not in meta_a.columns:
            raise ValueError(primary_key + " is not a valid primary_key")
        self._primary_key = primary_key
        meta_b = df_metas[1] if len(foreign_keys) > 0 else None
        for key in foreign_keys:
            if key not in meta_b:  # type: ignore[operator]
                raise ValueError(str(key) + " is not a valid foreign_key")
        self._foreign_keys = foreign_keys
        # The parents' keys are generated as new, distinct identifiers, so that every
        # generated child key finds exactly one generated parent row.
        self._synthesizer_a = TessaroSynthesizer(
            meta_a,
            type_overrides=key_overrides(
                meta_a, [primary_key], [model for model in type_overrides if model.name in meta_a]
            ),
            config=config,
        )
        meta_b = df_metas[1]
        for key in foreign_keys:
            meta_b[key] = cluster_code_meta(key, self._codes)
        self._synthesizer_b = TessaroSynthesizer(
            meta_b,
            type_overrides=[model for model in type_overrides if model.name in meta_b],
            config=config,
        )

    @property
    def df_metas(self) -> Tuple[DataFrameMeta, DataFrameMeta]:
        return self._synthesizer_a.df_meta, self._synthesizer_b.df_meta

    def __repr__(self) -> str:
        return "%s(df_metas=%r, primary_key=%r, foreign_keys=%r)" % (
            type(self).__name__,
            self.df_metas,
            self._primary_key,
            list(self._foreign_keys),
        )

    def _latent_means(self, df: pd.DataFrame) -> np.ndarray:
        latent_size = self._synthesizer_a.config.latent_size
        encoded = self._synthesizer_a._encode(df)
        if len(encoded) != len(df):
            # a parent table without engine inputs encodes to an empty frame
            return np.zeros((len(df), 0), dtype=np.float64)
        return encoded.iloc[:, :latent_size].to_numpy(dtype=np.float64)

    def learn(  # type: ignore[override]
        self,
        df_train: Tuple[pd.DataFrame, pd.DataFrame],
        num_iterations: Optional[int] = None,
        callbacks: Optional[Sequence[Any]] = None,
        verbose: int = 1,
    ) -> None:
        """Learn the parents, cluster their latent means into at most 50 codes (no more than
        there are parent rows), and learn the children with each foreign key replaced by the
        code of its parent row (missing when the key has no parent row). The caller's frames are
        not changed.

        Raises:
            TypeError: an argument of the wrong type.
            ValueError: ``df_train`` does not hold two frames, or a parent's primary key is
                missing or repeated (nothing is learned).
            KeyError: a key column is missing from its frame.
        """
        check_arg("df_train", df_train, tuple)
        check_arg("num_iterations", num_iterations, int, optional=True)
        check_arg("verbose", verbose, int)
        df_a, df_b = df_train
        check_primary_keys(df_a[self._primary_key], self._primary_key, "table 1")
        self._synthesizer_a.learn(df_a, num_iterations=num_iterations)
        features = self._latent_means(df_a)
        scale = whitening_scale(features)
        whitened = features / scale
        if whitened.shape[0] == 0 or whitened.shape[1] == 0:
            # nothing to split on: one cluster holds every parent
            book = np.zeros((1, whitened.shape[1]), dtype=np.float64)
        else:
            # k-means cannot draw more starting centres than there are rows
            book, _ = kmeans(whitened, min(self._codes, len(whitened)))
        self._book = book
        # the training spread, so that generated parents meet the codebook on the same scale
        self._scale = scale
        codes = self._codes_of(whitened)
        key_to_code = {
            key: int(code) for key, code in zip(df_a[self._primary_key], codes, strict=True)
        }
        # per foreign key and code, the children of every training parent
        self._counts = {key: counts_per_code(key_to_code, df_b[key]) for key in self._foreign_keys}
        df_b_mapped = df_b.copy()
        for key in self._foreign_keys:
            df_b_mapped[key] = df_b_mapped[key].map(key_to_code)
        self._synthesizer_b.learn(df_b_mapped, num_iterations)

    def _codes_of(self, whitened: np.ndarray) -> np.ndarray:
        """The codebook cluster of every (whitened) parent row; 0 when there are no features."""
        if whitened.shape[1] == 0 or self._book.shape[1] == 0:
            return np.zeros(len(whitened), dtype=np.int64)
        codes, _ = vq(whitened, self._book)
        return codes

    def _catmap(self, df_parents: pd.DataFrame) -> Dict[int, List[Any]]:
        features = self._latent_means(df_parents)
        scale = getattr(self, "_scale", None)
        if scale is None:
            scale = whitening_scale(features)
        codes = self._codes_of(features / scale)
        catmap: Dict[int, List[Any]] = {}
        for key, code in zip(df_parents[self._primary_key], codes, strict=True):
            catmap.setdefault(int(code), []).append(key)
        return catmap

    def _resolved(self, df: pd.DataFrame, catmap: Dict[int, List[Any]]) -> pd.DataFrame:
        keep = np.ones(len(df), dtype=bool)
        all_counts = getattr(self, "_counts", {})
        for key in self._foreign_keys:
            counts = all_counts.get(key)
            if counts:
                keys, mask = codes_to_counted_keys(df[key], catmap, counts)
            else:
                keys, mask = codes_to_keys(df[key], catmap)
            df[key] = keys
            keep &= mask & ~pd.isna(df[key]).to_numpy()
        df = df[keep].reset_index(drop=True)
        for key in self._foreign_keys:
            # the drawn keys, in the type the parents' keys share (an object column otherwise)
            df[key] = df[key].infer_objects()
        return df

    def synthesize(  # type: ignore[override]
        self,
        num_rows: Tuple[int, int],
        produce_nans: bool = True,
        max_retries: int = 10,
    ) -> Tuple[pd.DataFrame, pd.DataFrame]:
        """Generate ``num_rows[0]`` parents and up to ``num_rows[1]`` children whose foreign keys
        are keys of generated parents of the children's codes. Children whose code no generated
        parent carries are dropped and made up by further batches, at most ``max_retries`` + 1;
        a table still short is returned as it is, with a warning.

        Raises:
            TypeError: ``num_rows`` is not a tuple, ``max_retries`` not an int, or a count
                not an int.
            ValueError: ``num_rows`` does not hold two counts, or a count is 0 or less.
        """
        check_arg("num_rows", num_rows, tuple)
        check_arg("max_retries", max_retries, int)
        num_rows_a, num_rows_b = num_rows
        df_1_synth = self._synthesizer_a.synthesize(num_rows_a, produce_nans=produce_nans)
        catmap = self._catmap(df_1_synth)
        df_2 = self._synthesizer_b.synthesize(num_rows_b, produce_nans=produce_nans)
        df_2_synth = self._resolved(df_2, catmap)
        attempts = 0
        while len(df_2_synth) < num_rows_b:
            df_2_additional = self._synthesizer_b.synthesize(num_rows_b, produce_nans=produce_nans)
            df_2_additional = self._resolved(df_2_additional, catmap)
            df_2_synth = pd.concat([df_2_synth, df_2_additional])
            if len(df_2_synth) >= num_rows_b:
                df_2_synth = df_2_synth.iloc[:num_rows_b].reset_index(drop=True)
                break
            attempts += 1
            if attempts > max_retries:
                logger.warning(
                    "Generated %d of %d child rows after %d extra batches; the others have "
                    "no generated parent.",
                    len(df_2_synth),
                    num_rows_b,
                    attempts,
                )
                break
        return df_1_synth, df_2_synth.reset_index(drop=True)

    # -- model files ----------------------------------------------------------------------------

    def _get_variables(self) -> Dict[str, Any]:
        """The variables dictionary: "name", "tables" (the variables of the parents' and the
        children's tabular synthesizers), the key columns, the number of codes, the codebook,
        its whitening scale and the children per training parent of every code."""
        counts = getattr(self, "_counts", {})
        return {
            "name": _MODEL_NAME,
            "tables": _linked_files.tables_to_stored(
                {"parent": self._synthesizer_a, "child": self._synthesizer_b}
            ),
            "primary_key": self._primary_key,
            "foreign_keys": list(self._foreign_keys),
            "codes": self._codes,
            "book": _linked_files.stored_array(getattr(self, "_book", None)),
            "scale": _linked_files.stored_array(getattr(self, "_scale", None)),
            "counts": {key: _linked_files.stored_counts(c) for key, c in counts.items()},
        }

    @classmethod
    def _from_variables(cls, variables: Dict[str, Any]) -> TwoTableDeepSynthesizer:
        synth = cls.__new__(cls)
        _linked_files.check_stored_keys(variables, _STORED_KEYS, cls.__name__)
        _linked_files.check_stored_keys(variables["tables"], _STORED_TABLES, cls.__name__, "tables")
        tables = _linked_files.tables_from_stored(variables["tables"])
        synth._codes = _linked_files.read_codes(variables["codes"], _NUM_CODES)
        check_arg("primary_key", variables["primary_key"], str)
        synth._primary_key = variables["primary_key"]
        check_arg("foreign_keys", variables["foreign_keys"], list)
        synth._foreign_keys = variables["foreign_keys"]
        synth._synthesizer_a = tables["parent"]
        synth._synthesizer_b = tables["child"]
        _linked_files.check_key_columns(synth._synthesizer_a, [synth._primary_key], "parents")
        _linked_files.check_key_columns(synth._synthesizer_b, synth._foreign_keys, "children")
        centres = 0
        if variables["book"] is not None:
            synth._book, synth._scale = _linked_files.read_codebook(
                variables["book"],
                variables["scale"],
                synth._codes,
                synth._synthesizer_a.config.latent_size,
            )
            centres = len(synth._book)
        synth._counts = _linked_files.read_child_counts(
            variables["counts"],
            synth._foreign_keys,
            centres,
        )
        return synth
