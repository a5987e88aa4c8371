"""The admin server's /metrics end to end: a machine-mode runner that opted in runs a task, the
exposition passes promtool, and a real Prometheus scrapes it and answers a query about it."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import urllib.parse

import pytest
from polling import wait_until
from runnerapi import RC_TOKEN, task

PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def free_port():
    with socket.socket() as s:  # a port that was free a moment ago
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    """(status, body) of GET path on 127.0.0.1:port, or None while nothing answers there."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    except OSError:
        return None


def require(binary):
    # install-deps installs both in CI; a developer machine may lack them.
    if not os.access(binary, os.X_OK):
        pytest.skip(f"{binary} not installed (scripts/install-deps)")


@pytest.fixture
def runner_with_admin(start, server, tmp_path):
    """A continuous machine-mode runner with the admin server on a loopback port that has run
    one task to its end; gives (runner, admin port)."""
    t = task("job1-0", "task-token-metrics", [])
    t["job"] = {"steps": [{"name": "step1", "run": "true"}]}
    srv = server([t])
    port = free_port()
    runner = start("machine", f"--api.url={srv.url}", "--runner.name=e2e",
                   f"--runner.working-directory={tmp_path / 'work'}",
                   f"--runner.task-agent-directory={tmp_path / 'agents'}",
                   f"--admin.address=127.0.0.1:{port}",
                   env={"QUILLBAY_RUNNER_API_AUTH_TOKEN": RC_TOKEN})
    wait_until(lambda: get(port, "/live"), timeout=20, what="the admin server")
    wait_until(lambda: srv.call("GET", "/_test/tasks")[1]["job1-0"].get("cleanups"), timeout=30,
               what="the task's clean-up")
    yield runner, port
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def metrics(port):
    status, body = get(port, "/metrics")
    assert status == 200, body
    return body


def test_metrics_of_a_run_task_pass_promtool(runner_with_admin):
    _, port = runner_with_admin
    assert get(port, "/ready")[0] == 200
    # The task span ends just after the clean-up call; the gauges come every 10 seconds.
    body = wait_until(lambda: (lambda b: "quillbay_runner_tasks_ended_total{" in b
                               and "quillbay_runner_task_workers_in_state{" in b and b)(
        metrics(port)), timeout=30, what="task metrics")
    lines = body.splitlines()
    for want in [
            'quillbay_runner_tasks_started_total{resource_class="acme/small"} 1',
            'quillbay_runner_tasks_ended_total{resource_class="acme/small",result="success",'
            'task_state="CLEANED"} 1',
            'quillbay_runner_task_workers_in_state{state="IDLE"} 1',
            'quillbay_runner_task_workers_in_state{state="RUNNING"} 0']:
        assert want in lines, body
    prefixes = ['quillbay_runner_claim_duration_seconds_count{outcome="claimed",'
                'resource_class="acme/small"} ',
                'quillbay_runner_handler_duration_seconds_count{http_method="GET",'
                'http_route="/ready",http_server_name="admin",http_status_code="200"} ',
                "quillbay_runner_admin_listener_total_connections ",
                "process_cpu_seconds_total ", "process_resident_memory_bytes ",
                "process_open_fds "]
    for prefix in prefixes:
        assert any(line.startswith(prefix) for line in lines), (prefix, body)

    require(PROMTOOL)
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                           text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr


def test_prometheus_scrapes_the_runner(runner_with_admin, tmp_path):
    require(PROMETHEUS)
    _, port = runner_with_admin
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({  # YAML is a superset of JSON
        "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
        "scrape_configs": [{"job_name": "runner",
                            "static_configs": [{"targets": [f"127.0.0.1:{port}"]}]}]}))
    web = free_port()
    prometheus = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{web}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path)
    try:
        def query(expr):
            answer = get(web, "/api/v1/query?query=" + urllib.parse.quote(expr))
            if not answer or answer[0] != 200:
                return None
            return json.loads(answer[1])["data"]["result"]

        result = wait_until(
            lambda: query('quillbay_runner_tasks_ended_total{job="runner",result="success"}'),
            timeout=60, what="the scraped task series")
        assert result[0]["metric"]["resource_class"] == "acme/small"
        assert result[0]["value"][1] == "1"
        up = query('up{job="runner"}')
        assert up and up[0]["value"][1] == "1"
    finally:
        prometheus.terminate()
        prometheus.wait(timeout=30)


def test_google_pprof_names_the_functions_of_a_remote_profile(runner_with_admin, tmp_path):
    pprof = shutil.which("google-pprof") or "/usr/bin/google-pprof"
    require(pprof)
    _, port = runner_with_admin
    # Something for the profiler to see: the admin server rendering /metrics.
    stop = threading.Event()

    def load():
        while not stop.is_set():
            get(port, "/metrics")

    loader = threading.Thread(target=load)
    loader.start()
    try:
        # A remote profile comes without the binary: google-pprof asks /debug/pprof/symbol for
        # the names of its addresses (and /debug/pprof/cmdline for the program's).
        out = subprocess.run([pprof, "--text", "--seconds=2",
                              f"http://127.0.0.1:{port}/debug/pprof/profile"],
                             capture_output=True, text=True, timeout=60, cwd=tmp_path,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                  "HOME": str(tmp_path), "PPROF_TMPDIR": str(tmp_path)})
    finally:
        stop.set()
        loader.join()
    assert out.returncode == 0, out.stderr
    assert "quillbay::" in out.stdout, out.stdout
