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


class Runner:
    """A running runner process whose JSON log lines are collected by a reader thread."""

    def __init__(self, proc):
        import queue
        import threading

        self.proc = proc
        self.events = []
        self.raw = []  # every line of standard error, log or not
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def _take(self, timeout):
        import json
        import queue

        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return False
        if line is None:
            self.lines.put(None)
            return None
        self.raw.append(line)
        if line.startswith("{"):
            self.events.append(json.loads(line))
        return True

    def wait_for_event(self, name, timeout=20):
        import time

        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            for event in self.events[seen:]:
                if event["data"].get("name") == name:
                    return event
            seen = len(self.events)
            left = deadline - time.monotonic()
            if left <= 0 or self._take(left) is None:
                names = [e["data"].get("name") for e in self.events]
                raise AssertionError(f"no {name!r} event; seen: {names}")

    def finish(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self.reader.join(timeout)
        while self._take(0) is True:
            pass
        return code


@pytest.fixture
def start(binary, tmp_path):
    """Starts the runner with JSON logs at debug level; kills whatever is left at the end."""
    started = []

    def _start(*args, env=None):
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
                    "QUILLBAY_RUNNER_LOGGING_FORMAT": "json",
                    "QUILLBAY_RUNNER_LOGGING_LEVEL": "debug"}
        full_env.update(env or {})
        proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=tmp_path, env=full_env)
        started.append(proc)
        return Runner(proc)

    yield _start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture
def server(tmp_path):
    """Starts the local runner API on port 0 with the given tasks; kills it at the end."""
    from runnerapi import start_server

    started = []

    def _start(tasks, *args, **kwargs):
        proc, srv = start_server(tmp_path / f"tasks{len(started)}.json", tasks, *args, **kwargs)
        started.append(proc)
        return srv

    yield _start
    for proc in started:
        proc.kill()
        proc.wait()
