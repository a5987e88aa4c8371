import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("QB_BINARY", str(ROOT / "build" / "src" / "quillbay-runner"))
    if not os.path.exists(path):
        pytest.fail(f"runner binary not built: {path}")
    return path
