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


class KubeCluster:
    """A running tools/kube_test_cluster.py: its URL, kubeconfig, and helpers to drive it."""

    def __init__(self, proc, url, workdir, config):
        import ssl

        self.proc, self.url, self.config = proc, url, config
        self.workdir = workdir
        self.kubeconfig = str(workdir / "kubeconfig")
        self.in_cluster_dir = workdir / "in-cluster"
        self.state_dir = workdir / "state"
        self.token = (self.in_cluster_dir / "token").read_text()
        self.ca = str(self.in_cluster_dir / "ca.crt")
        self.context = ssl.create_default_context(cafile=self.ca)

    def kubectl(self, *args, input=None, check=True, timeout=30):
        """Runs the real kubectl with this cluster's kubeconfig (and a private cache)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.workdir),
               "KUBECONFIG": self.kubeconfig, "KUBECACHEDIR": str(self.workdir / "kubecache")}
        result = subprocess.run(["kubectl", *args], input=input, capture_output=True,
                                text=True, timeout=timeout, env=env)
        if check and result.returncode != 0:
            raise AssertionError(f"kubectl {' '.join(args)} failed ({result.returncode}): "
                                 f"{result.stderr}")
        return result

    def api(self, method, path, body=None, token=None, headers=None):
        """One request with the default token (or `token`; "" sends none). Gives (status,
        decoded JSON or text)."""
        import json
        import urllib.error
        import urllib.request

        data = None if body is None else json.dumps(body).encode()
        h = {"Content-Type": "application/json", "Accept": "application/json"}
        token = self.token if token is None else token
        if token:
            h["Authorization"] = f"Bearer {token}"
        h.update(headers or {})
        request = urllib.request.Request(self.url + path, data, h, method=method)
        try:
            with urllib.request.urlopen(request, timeout=15, context=self.context) as answer:
                status, raw = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            status, raw = e.code, e.read()
        try:
            return status, json.loads(raw)
        except ValueError:
            return status, raw.decode("utf-8", "replace")

    def fault(self, status, method=None, path_regex=None, count=1, retry_after=None):
        """The next `count` matching requests fail with `status`."""
        fault = {"status": status, "count": count}
        if method:
            fault["method"] = method
        if path_regex:
            fault["path_regex"] = path_regex
        if retry_after is not None:
            fault["retry_after"] = retry_after
        code, answer = self.api("POST", "/_test/faults", fault, token="")
        assert code == 200, answer

    def cut_watches(self):
        """Ends every open watch; gives how many there were."""
        code, answer = self.api("POST", "/_test/cut-watches", {}, token="")
        assert code == 200, answer
        return answer["cut"]

    def open_watches(self):
        """How many watch streams are open."""
        code, answer = self.api("GET", "/_test/watches", token="")
        assert code == 200, answer
        return answer["open"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        try:  # whatever is left of its session, container processes included
            os.killpg(self.proc.pid, 9)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()


def start_kube_cluster(workdir, config=None, args=()):
    """Starts tools/kube_test_cluster.py on port 0 in workdir (kubeconfig, in-cluster files,
    state, log) with further command-line args (e.g. "--http2"); gives a KubeCluster. The
    caller stops it."""
    import json
    import sys

    workdir.mkdir(parents=True, exist_ok=True)
    args = [sys.executable, str(ROOT / "tools" / "kube_test_cluster.py"), "--port", "0",
            "--kubeconfig-out", str(workdir / "kubeconfig"),
            "--in-cluster-dir", str(workdir / "in-cluster"), "--state-dir", str(workdir / "state"),
            *args]
    if config is not None:
        (workdir / "cluster.json").write_text(json.dumps(config))
        args += ["--config", str(workdir / "cluster.json")]
    with open(workdir / "cluster.log", "w") as log:
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                text=True, start_new_session=True)
    url = None
    for line in proc.stdout:
        if line.startswith("READY "):
            url = line.split()[1]
            break
    if url is None:
        proc.kill()
        proc.wait()
        raise AssertionError(f"cluster did not start: {(workdir / 'cluster.log').read_text()}")
    return KubeCluster(proc, url, workdir, config or {})


def skip_without_kube_tools():
    import shutil

    for tool in ("kubectl", "unshare"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")


@pytest.fixture
def kube_cluster(tmp_path):
    """Factory: kube_cluster(config=None, args=()) starts tools/kube_test_cluster.py on port 0
    with the given cluster config and command-line args (e.g. ["--http2"]) and gives a
    KubeCluster. Skips without kubectl or unshare; every cluster (and its container processes)
    is stopped at the end of the test."""
    skip_without_kube_tools()
    started = []

    def _start(config=None, args=()):
        cluster = start_kube_cluster(tmp_path / f"kube{len(started)}", config, args)
        started.append(cluster)
        return cluster

    yield _start
    for cluster in started:
        cluster.stop()
