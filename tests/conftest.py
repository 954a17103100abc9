import subprocess
import sys

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter, so that a crash fails the test instead of the run.

    The child starts in an empty folder: from the checkout's root, ``import vantelo`` would
    find the sources without the built extension instead of the installed package.
    """

    def run(code: str, *flags: str, timeout: int = 120) -> subprocess.CompletedProcess:
        """``flags`` go to the interpreter ("-O", say) before the code."""
        return subprocess.run(
            [sys.executable, "-X", "faulthandler", *flags, "-c", code],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=tmp_path,
        )

    return run
