"""The local runner API server and the sample task-agent in tools/."""

import hashlib
import http.client
import json
import os
import pathlib
import ssl
import subprocess
import urllib.error
import urllib.request

import pytest
from runnerapi import RC_TOKEN, TASK_TOKEN, TWO_STEPS, task

ROOT = pathlib.Path(__file__).resolve().parents[2]

AGENT = ROOT / "tools" / "sample_task_agent.py"


def run_agent(srv, work_dir, token=TASK_TOKEN, env=None, extra=()):
    argv = [str(AGENT), "_internal", "agent-runner", "--verbose",
            f"--runnerAPIBaseURL={srv.url}", "--allocation=alloc-t1", "--disableSpinUpStep",
            "--disableIsolatedSSHDir=false", "--maxRunTime=5h0m0s", f"--workDir={work_dir}",
            *extra]
    return subprocess.run(argv, input=token, capture_output=True, text=True, timeout=30,
                          env={"PATH": os.environ["PATH"], **(env or {})})


def test_claim_hands_out_each_task_once_and_checks_the_token(server):
    srv = server([task("t1", TASK_TOKEN, TWO_STEPS)])
    assert srv.claim("wrong-token")[0] == 401
    assert srv.claim(TASK_TOKEN)[0] == 401  # a task token is no resource-class token
    assert srv.claim() == (200, {"agent_version": "1.2.3-dev-abc", "task_token": TASK_TOKEN,
                                 "resource_class": "acme/small", "allocation": "alloc-t1"})
    assert srv.claim() == (204, None)


def test_unclaim_requeues_within_the_retry_budget(server, tmp_path):
    record = tmp_path / "calls.jsonl"
    srv = server([task("t1", TASK_TOKEN, TWO_STEPS, retries=1)], "--record", str(record))
    body = {"task_id": "t1", "task_token": TASK_TOKEN}
    assert srv.claim()[0] == 200
    assert srv.call("POST", "/api/v3/runner/unclaim", TASK_TOKEN, body)[0] == 200
    assert srv.claim()[1]["task_token"] == TASK_TOKEN
    assert srv.call("POST", "/api/v3/runner/unclaim", TASK_TOKEN, body)[0] == 409
    assert srv.call("POST", "/api/v3/runner/unclaim", "other", body)[0] == 401

    calls = srv.call("GET", "/_test/calls")[1]
    assert [(c["path"], c["status"]) for c in calls] == [
        ("/api/v3/runner/claim", 200), ("/api/v3/runner/unclaim", 200),
        ("/api/v3/runner/claim", 200), ("/api/v3/runner/unclaim", 409),
        ("/api/v3/runner/unclaim", 401)]
    assert calls[1]["headers"]["Authorization"] == "REDACTED"
    assert calls[1]["body"] == {"task_id": "t1", "task_token": "REDACTED"}
    recorded = record.read_text()
    assert [json.loads(line) for line in recorded.splitlines()] == calls
    for token in (RC_TOKEN, TASK_TOKEN):
        assert token not in recorded


@pytest.mark.parametrize("method,path", [
    ("GET", "/api/v2/task/config"), ("POST", "/api/v2/task/event/cleanup"),
    ("POST", "/api/v2/step/start"), ("POST", "/api/v3/runner/unclaim")])
def test_task_endpoints_refuse_other_tokens(server, method, path):
    srv = server([task("t1", TASK_TOKEN, TWO_STEPS)])
    body = None if method == "GET" else {}
    assert srv.call(method, path, RC_TOKEN, body)[0] == 401
    assert srv.call(method, path, None, body)[0] == 401


def test_download_checksum_matches_the_served_binary(server):
    srv = server([])
    status, release = srv.call("GET", "/api/v2/tasks/download?arch=amd64&os=linux&version=")
    assert status == 200
    with urllib.request.urlopen(release["url"], timeout=10) as answer:
        served = answer.read()
    assert hashlib.sha256(served).hexdigest() == release["checksum"]
    assert served == AGENT.read_bytes()
    assert srv.call("GET", "/api/v2/tasks/download?arch=arm64&os=linux&version=")[0] == 200
    assert srv.call("GET", "/api/v2/tasks/download?arch=s390x&os=linux&version=")[0] == 404


def test_fault_burst_then_normal_answers(server):
    srv = server([])
    srv.call("POST", "/_test/faults", body={"path": "/api/v3/runner/claim", "status": 503,
                                             "count": 2})
    srv.call("POST", "/_test/faults", body={"path": "/api/v3/runner/claim", "status": 429})
    assert [srv.claim()[0] for _ in range(4)] == [503, 503, 429, 204]

    srv.call("POST", "/_test/faults", body={"drop": True})
    with pytest.raises((http.client.RemoteDisconnected, urllib.error.URLError)):
        srv.claim()
    assert srv.claim()[0] == 204
    faults = [c.get("fault") for c in srv.call("GET", "/_test/calls")[1]]
    assert [f and (f.get("status"), f.get("drop")) for f in faults] == [
        (503, None), (503, None), (429, None), None, (None, True), None]


def test_cut_answers_corrupt_downloads_and_retry_after(server):
    srv = server([task("t1", TASK_TOKEN, [])])
    # A claim whose answer is cut leaves the task in the queue for the next claim.
    srv.call("POST", "/_test/faults", body={"path": "/api/v3/runner/claim", "drop": "mid"})
    with pytest.raises((http.client.IncompleteRead, http.client.RemoteDisconnected,
                        urllib.error.URLError, ValueError)):
        srv.claim()
    assert srv.claim()[0] == 200
    srv.call("POST", "/_test/faults", body={"status": 429, "retry_after": 1})
    request = urllib.request.Request(srv.url + "/api/v3/runner/claim", b"{}", method="POST")
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    assert (refused.value.code, refused.value.headers["Retry-After"]) == (429, "1")

    _, release = srv.call("GET", "/api/v2/tasks/download?arch=amd64&os=linux&version=")
    srv.call("POST", "/_test/faults", body={"corrupt": True})
    with urllib.request.urlopen(release["url"], timeout=10) as answer:
        served = answer.read()
    assert len(served) == AGENT.stat().st_size
    assert hashlib.sha256(served).hexdigest() != release["checksum"]
    calls = srv.call("GET", "/_test/calls")[1]
    assert [(c["status"], c.get("requeued"), c.get("claimed")) for c in calls[:2]] == [
        (None, "t1", None), (200, None, "t1")]


def test_chaos_draws_the_same_faults_from_the_same_seed(server):
    def draw():
        srv = server([])
        srv.call("POST", "/_test/chaos", body={"seed": 5, "rates": {"burst": 0.2, "429": 0.2},
                                                "burst": [2, 3]})
        statuses = [srv.claim()[0] for _ in range(30)]
        counts = srv.call("GET", "/_test/chaos")[1]
        srv.call("DELETE", "/_test/chaos")
        assert srv.claim()[0] == 204
        return statuses, counts

    first = draw()
    assert first == draw()
    statuses, counts = first
    assert counts["active"] and counts["faults"]["5xx"] >= 2 and counts["faults"]["429"]
    assert statuses.count(429) == counts["faults"]["429"]
    assert server([]).call("POST", "/_test/chaos", body={"rates": {"nope": 1}})[0] == 400


def test_agent_runs_steps_and_reports_them(server, tmp_path):
    srv = server([task("t1", TASK_TOKEN, TWO_STEPS)])
    work = tmp_path / "work"
    done = run_agent(srv, work)
    assert done.returncode == 1, done.stderr
    assert TASK_TOKEN not in done.stderr

    steps = srv.call("GET", "/_test/tasks")[1]["t1"]["steps"]
    assert [(s["step_id"], s["name"], s["result"], s["exit_code"]) for s in steps] == [
        (1, "greet", "success", "0"), (2, "fail", "failed", "3")]
    assert steps[0]["output"] == f"hello world in {work}\n********\n"
    assert steps[1]["output"] == ""
    calls = srv.call("GET", "/_test/calls")[1]
    assert all(c["headers"]["Authorization"] == "REDACTED" for c in calls)
    assert [c["path"] for c in calls][:2] == ["/api/v2/task/config", "/api/v2/step/start"]


@pytest.mark.parametrize("extra,token,code", [
    ((), TASK_TOKEN + "\n", 0),                   # a trailing line end is not part of it
    (("--sshAdvertiseAddr=10.0.0.1:54782",), TASK_TOKEN, 0),
    ((), "wrong-token", 1),
    (("--unexpected",), TASK_TOKEN, 2),
])
def test_agent_command_line_and_token(server, tmp_path, extra, token, code):
    srv = server([task("t1", TASK_TOKEN, [{"name": "ok", "run": "true"}])])
    assert run_agent(srv, tmp_path / "w", token=token, extra=extra).returncode == code


def test_https_with_the_generated_ca(server, tmp_path):
    srv = server([task("t1", TASK_TOKEN, [{"name": "ok", "run": "echo secure"}])],
                 "--tls", "--state-dir", str(tmp_path / "state"))
    assert srv.url.startswith("https://127.0.0.1:")
    assert srv.ca == str(tmp_path / "state" / "ca.pem")
    with pytest.raises(urllib.error.URLError):  # not trusted without the CA
        urllib.request.urlopen(srv.url + "/_test/calls", timeout=10,
                               context=ssl.create_default_context())
    assert srv.claim()[0] == 200
    done = run_agent(srv, tmp_path / "w", env={"SSL_CERT_FILE": srv.ca})
    assert done.returncode == 0, done.stderr
    steps = srv.call("GET", "/_test/tasks")[1]["t1"]["steps"]
    assert [(s["result"], s["output"]) for s in steps] == [("success", "secure\n")]
