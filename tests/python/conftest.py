import os
import subprocess

import pytest


def tool(name):
    return os.environ["HEIGHTMAP_TOOLS"] + "/" + name


@pytest.fixture
def run_tool():
    """Runs one of the project's tools; returns its standard output."""

    def run(name, *args):
        done = subprocess.run([tool(name), *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
