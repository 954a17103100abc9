"""vantelo: synthetic data from pandas tables, with a native core."""

import os

# TensorFlow's native log lines (CPU feature notices, the absl start-up warning, oneDNN notices)
# are quiet unless the user chose a level; errors still show. This runs before any submodule
# imports TensorFlow, which reads the level once, on its first import.
if "TF_CPP_MIN_LOG_LEVEL" not in os.environ:
    os.environ["TF_CPP_MIN_LOG_LEVEL"] = "2"
    # Newer TensorFlow builds print some start-up notices whatever the level: the first import
    # of TensorFlow holds them back (other lines on standard error still show).
    from vantelo._quiet_import import quiet_first_import

    quiet_first_import("tensorflow")

from vantelo._lazy import lazy_exports  # noqa: E402
from vantelo._version import __version__  # noqa: E402

__all__ = [
    "__version__",
    "DataFrameMeta",
    "MetaExtractor",
    "QuennetSynthesizer",
    "TessaroSynthesizer",
]

# Public names served from their modules on first use, so `import vantelo` stays light.
_LAZY = {
    "DataFrameMeta": "vantelo.metadata.data_frame_meta",
    "MetaExtractor": "vantelo.metadata.factory",
    "QuennetSynthesizer": "vantelo.complex.oskavel",
    "TessaroSynthesizer": "vantelo.complex.tessaro",
}

__getattr__, __dir__ = lazy_exports(__name__, _LAZY, __all__)
