import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("QB_BINARY", str(ROOT / "build" / "src" / "quillbay-runner"))
    if not os.path.exists(path):
        pytest.fail(f"runner binary not built: {path}")
    return path


@pytest.fixture
def run(binary, tmp_path):
    """Runs the binary to completion in a temporary directory with a clean environment."""

    def _run(*args, env=None, timeout=30):
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path)}
        full_env.update(env or {})
        return subprocess.run(
            [binary, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=tmp_path,
            env=full_env,
        )

    return _run
