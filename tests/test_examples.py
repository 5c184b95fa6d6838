"""The examples run, and the research pipeline agrees with its pandas twin."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize("script, args", [
    ("quickstart.py", []),
    ("research.py", ["--days", "300", "--assets", "40", "--check"]),
    ("research.py", ["--days", "60", "--assets", "3", "--seed", "1", "--check"]),
])
def test_example_runs(script, args):
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *args], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
