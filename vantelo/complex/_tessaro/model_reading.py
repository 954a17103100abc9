"""Reading a tabular synthesizer from a model file.

The version check, the rebuild from the variables dictionary (without running the
constructor), the stored type overrides as column models, and the error for a model written
by a version older than the oldest one that can be read.
"""

from __future__ import annotations

import copy
from os import PathLike
from typing import IO, Any, Callable, Dict, List, Optional, Union

from packaging.version import Version

from vantelo._lazy import LazyModule
from vantelo.common.sollack import BinaryDeserializeException, ModelBinary
from vantelo.common.synthesizer import Synthesizer
from vantelo.complex._tessaro import entity_constants, links, one_hot_groups, table_rules
from vantelo.complex._tessaro.privacy import plain_optimizer_or_private
from vantelo.complex._tessaro.stored_checks import (
    check_stored_columns,
    check_stored_config,
    check_stored_privacy_config,
    check_stored_variables,
)
from vantelo.config import TessaroConfig, record_from_entries
from vantelo.metadata import DataFrameMeta
from vantelo.metadata.rules import Association
from vantelo.model import DataFrameModel, Model
from vantelo.transformer import DataFrameTransformer
from vantelo.transformer.dtype_record import checked_dtype_record
from vantelo.util.typecheck import check_arg

# Imported when a model file is read.
tf = LazyModule("tensorflow")


class IncompatibleSynthesizerVersion(ValueError):
    """A stored model was written by a version older than the oldest one that can be read."""


def read_model_file(
    fp: Union[str, PathLike, IO[bytes]],
    check: Callable[[Dict[str, Any]], None],
    name: str,
    class_name: str,
    rebuild: Callable[[Dict[str, Any]], Any],
) -> Any:
    """What ``rebuild`` makes of the variables in the model file ``fp``, once ``check`` (the
    version check) has passed and the variables carry the stored ``name``.

    Raises:
        IncompatibleSynthesizerVersion: the model was written by a version too old to read.
        BinaryDeserializeException: the file cannot be read, holds another synthesizer's
            variables, or a missing or broken part; the error that made the import fail is
            its argument and its cause.
    """
    d = ModelBinary.from_file_or_path(fp).get_model_dict()
    try:
        check(d)
        stored = d.get("name")
        if type(stored) is not str or stored != name:
            raise ValueError(
                "The model file holds the variables of %.100r, not of a %s" % (stored, class_name)
            )
    except IncompatibleSynthesizerVersion:
        raise
    except Exception as error:
        raise BinaryDeserializeException(error) from error
    # A failed rebuild leaves TensorFlow's default summary step as it was.
    step = tf.summary.experimental.get_step()
    try:
        return rebuild(d)
    except IncompatibleSynthesizerVersion:
        tf.summary.experimental.set_step(step)
        raise
    except Exception as error:
        tf.summary.experimental.set_step(step)
        raise BinaryDeserializeException(error) from error


def import_model(synth_class: Any, fp: Union[str, PathLike, IO[bytes]]) -> Any:
    """The synthesizer of :meth:`TessaroSynthesizer.import_model`, read with the version check
    and the rebuild of ``synth_class``."""
    return read_model_file(
        fp,
        synth_class.check_model_dict_compatibility,
        "synthesizer",
        "TessaroSynthesizer",
        synth_class._from_dict,
    )


def check_model_dict_compatibility(synth_class: Any, d: Dict[str, Any]) -> None:
    """Refuse a variables dictionary written by a version older than the minimum of
    ``synth_class``.

    Raises:
        TypeError: ``d`` is not exactly a dict.
        IncompatibleSynthesizerVersion: the version is missing, None or too old.
    """
    check_arg("d", d, dict)
    version = d.get("version")
    if version is None or Version(version) < synth_class._MIN_COMPATIBLE_VERSION:
        raise IncompatibleSynthesizerVersion(
            "Attemped to load model with version: "
            + str(version)
            + ". Required: >= "
            + str(synth_class._MIN_COMPATIBLE_VERSION)
        )


def from_dict(synth_class: Any, variables: Dict[str, Any]) -> Any:
    """A ``synth_class`` rebuilt from its variables dictionary without running its constructor.

    Raises:
        TypeError: ``variables`` is not exactly a dict, "config" is not a mapping,
            "stennick" is not a bool, or "type_overrides" is neither None nor a list of
            models or their dictionaries.
        KeyError: a required entry is missing.
        ValueError: a key the synthesizer does not write, a part of another class, or a
            column without its part (see :mod:`.stored_checks`).
    """
    check_arg("variables", variables, dict)
    check_stored_variables(variables)
    synth = synth_class.__new__(synth_class)
    Synthesizer.__init__(synth, name="synthesizer")
    synth._losses = {}
    synth._steps_per_epoch = None
    if "config" in variables:
        synth.config = record_from_entries(TessaroConfig, copy.copy(variables["config"]))
        check_stored_config(synth.config)
    else:
        synth.config = TessaroConfig()
    synth.df_meta = DataFrameMeta.from_dict(variables["df_meta"])
    # Checked first, against the table's columns; a file written before a kind of rule was
    # learned holds none of it.
    table_rules.read(synth, variables)
    synth.type_overrides = _rebuilt_models(variables.get("type_overrides"))
    synth._stennick = variables.get("stennick", False)
    check_arg("stennick", synth._stennick, bool)
    synth._privacy_config = variables.get("privacy_config")
    check_stored_privacy_config(synth._privacy_config)
    synth._df_model = DataFrameModel.from_dict(variables["df_model"])
    synth._df_model_shallow = DataFrameModel.from_dict(variables["df_model_shallow"])
    synth._df_model_deep = DataFrameModel.from_dict(variables["df_model_deep"])
    synth._df_transformer = DataFrameTransformer.from_dict(variables["df_transformer"])
    from vantelo.common.generative import TessaroEngine

    synth._engine = TessaroEngine.from_dict(variables["engine"])
    synth._engine.epsilon = variables.get("epsilon")
    synth._learned_associations = [
        Association.from_dict(rule) for rule in variables.get("learned_associations") or []
    ]
    # A model file written before these links were stored holds none.
    synth._shallow_links = links.shallow_links_from_stored(
        variables.get("learned_shallow_links"), "learned_shallow_links"
    )
    synth._engine_links = links.shallow_links_from_stored(
        variables.get("learned_engine_links"), "learned_engine_links"
    )
    links.check_read_links(synth)
    entity_constants.check_read(synth)
    table_rules.check_read(synth)
    synth._shallow_dtypes = {
        name: checked_dtype_record(record, "column %.100r" % (name,))
        for name, record in variables.get("shallow_dtypes") or []
    }
    one_hot_groups.read(synth, variables.get("learned_one_hot_groups"))
    check_stored_columns(synth)
    synth._set_variables(variables)
    synth.optimizer = plain_optimizer_or_private(synth.config, synth._stennick)
    return synth


def _rebuilt_models(stored: Any) -> Optional[List[Model]]:
    """Stored type overrides as column models: dictionaries are rebuilt, models kept.

    Raises:
        TypeError: ``stored`` is neither None nor a list, or holds something else.
    """
    if stored is None:
        return None
    check_arg("type_overrides", stored, list)
    models: List[Model] = []
    for entry in stored:
        if isinstance(entry, dict):
            models.append(Model.from_dict_with_class_name(entry))
        elif isinstance(entry, Model):
            models.append(entry)
        else:
            raise TypeError(
                "A stored type override is neither a column model nor its dictionary: %.200s"
                % type(entry).__name__
            )
    return models
