"""Importing the package: TensorFlow is imported only when an engine is built, and its native
log lines are quiet unless the user chose a level.

Each case runs a fresh interpreter outside the source tree, so that TensorFlow is imported for
the first time after ``vantelo``.
"""

import os
import re
import subprocess
import sys

import pytest

# The native log lines of a first TensorFlow import: glog-style prefixed lines (e.g. "I0000
# 00:00:... cpu_feature_guard.cc:...]"), the absl start-up warning and the oneDNN notice.
NATIVE_LOG_LINE = re.compile(
    r"^[IWEF]\d{4} \d\d:\d\d:\d\d|absl::InitializeLog|cpu_feature_guard|oneDNN", re.MULTILINE
)


def run_python(code, tmp_path, **env_values):
    env = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"}
    env.update(env_values)
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.slow
def test_importing_the_synthesizer_prints_no_native_log_lines(tmp_path):
    result = run_python(
        "import vantelo\n"
        "from vantelo.complex.tessaro import TessaroSynthesizer\n"
        "import tensorflow\n"
        "import warnings\n"
        "warnings.warn('a Python warning still shows')\n",
        tmp_path,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert NATIVE_LOG_LINE.search(result.stderr) is None, result.stderr[-3000:]
    assert "UserWarning: a Python warning still shows" in result.stderr


@pytest.mark.parametrize("level", ["0", "3"])
def test_a_level_the_user_set_is_kept(tmp_path, level):
    result = run_python(
        "import os, vantelo; print(os.environ['TF_CPP_MIN_LOG_LEVEL'])",
        tmp_path,
        TF_CPP_MIN_LOG_LEVEL=level,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout == level + "\n"


@pytest.mark.slow
def test_tensorflow_is_imported_only_when_an_engine_is_built(tmp_path):
    result = run_python(
        "import sys\n"
        "import pandas as pd\n"
        "from vantelo import MetaExtractor, TessaroSynthesizer\n"
        "from vantelo.model.factory import ModelFactory\n"
        "from vantelo.transformer import DataFrameTransformer\n"
        "df = pd.DataFrame({'x': [1.5, 2.5, 3.5] * 10, 'c': list('abc') * 10})\n"
        "meta = MetaExtractor.extract(df)\n"
        "DataFrameTransformer.from_meta(ModelFactory()(meta)).fit(df)\n"
        "print('tensorflow' in sys.modules)\n"
        "TessaroSynthesizer(df_meta=meta)\n"
        "print('tensorflow' in sys.modules)\n",
        tmp_path,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["False", "True"]


def test_lines_written_during_a_held_import_other_than_notices_still_show(tmp_path):
    # A stand-in module that writes a native notice and an error line to descriptor 2.
    (tmp_path / "noisy.py").write_text(
        "import os\n"
        "os.write(2, b'I0000 00:00:1.0 1 port.cc:153] oneDNN custom operations are on.\\n')\n"
        "os.write(2, b'E0000 00:00:1.0 1 op.cc:1] a real error\\n')\n"
    )
    result = run_python(
        "import sys; sys.path.insert(0, '.')\n"
        "from vantelo._quiet_import import quiet_first_import\n"
        "quiet_first_import('noisy')\n"
        "import noisy\n"
        "import noisy\n",
        tmp_path,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert "oneDNN" not in result.stderr
    assert "a real error" in result.stderr
