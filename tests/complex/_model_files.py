"""A tabular synthesizer's stored variables, and a model file written from them as the package
writes its files, for tests that alter a file before reading it."""

import io

from vantelo import __version__
from vantelo.common.sollack import ModelBinary


def stored_variables(synth):
    variables = synth._get_variables()
    variables["version"] = __version__
    return variables


def file_of(variables):
    stream = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(stream)
    stream.seek(0)
    return stream
