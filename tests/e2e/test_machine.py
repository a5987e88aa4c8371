"""Machine mode end to end: the real binary claims tasks from the local runner API and runs the
sample task-agent; each test checks what the runner API saw, in order."""

import json
import os
import signal

import pytest
from polling import wait_until
from runnerapi import RC_TOKEN, task

TASK_TOKEN = "task-token-e2e-5c1d"
LIFECYCLE = "Task lifecycle"
DRAINING = "received shutdown signal and will start draining task"

# The runner's calls after a successful claim, per outcome. Step output is sent at most every
# 500 ms and flushed before the step end, so a fast task's output may come after its failure
# report: the sequences leave output out and after_claim checks where it may be.
SUCCESS = ["/api/v2/task/config", "/api/v2/step/start", "/api/v2/step/end",
           "/api/v2/task/event/cleanup"]
REPORTED = ["/api/v2/task/config", "/api/v2/step/start", "/api/v2/task/event/fail",
            "/api/v2/step/end", "/api/v2/task/event/cleanup"]
UNPREPARED = ["/api/v2/task/config", "/api/v2/task/event/fail"]
OUTPUT = "/api/v2/step/output"


def job(*commands, **extra):
    return {"steps": [{"name": f"step{i + 1}", "run": c} for i, c in enumerate(commands)],
            **extra}


def one_task(spec, task_id="job1-0", token=TASK_TOKEN):
    t = task(task_id, token, [])
    t["job"] = spec
    return t


def start_runner(start, srv, tmp_path, *args, env=None):
    return start("machine", f"--api.url={srv.url}", "--runner.name=e2e",
                 f"--runner.working-directory={tmp_path / 'work'}",
                 f"--runner.task-agent-directory={tmp_path / 'agents'}", *args,
                 env={"QUILLBAY_RUNNER_API_AUTH_TOKEN": RC_TOKEN, **(env or {})})


def runner_calls(srv):
    """The runner's own task calls (not the task-agent's, not task-agent downloads, which run
    alongside) as (path, status), output chunks collapsed."""
    out = []
    for c in srv.call("GET", "/_test/calls")[1]:
        if c["headers"].get("User-Agent", "").startswith("sample-task-agent/"):
            continue
        if c["path"] == "/api/v2/tasks/download" or c["path"].startswith("/agents/"):
            continue
        if out and c["path"] == "/api/v2/step/output" and out[-1][0] == c["path"]:
            continue
        out.append((c["path"], c["status"]))
    return out


def after_claim(srv):
    """The runner's calls after its last successful claim, paths only, without step output;
    checks that output, when a step was started, comes between its start and its end."""
    calls = runner_calls(srv)
    last = max(i for i, c in enumerate(calls) if c == ("/api/v3/runner/claim", 200))
    paths = [path for path, _ in calls[last + 1:]]
    if "/api/v2/step/start" in paths:
        start, end = paths.index("/api/v2/step/start"), paths.index("/api/v2/step/end")
        assert OUTPUT in paths[start:end], paths
    else:
        assert OUTPUT not in paths, paths
    return [p for p in paths if p != OUTPUT]


def task_record(srv, task_id="job1-0"):
    return srv.call("GET", "/_test/tasks")[1][task_id]


def lifecycle(record):
    return next(s for s in record["steps"] if s["name"] == LIFECYCLE)


def agent_steps(record):
    return {s["name"]: s for s in record["steps"] if s["name"] != LIFECYCLE}


def test_single_task_success_runs_one_task_and_exits(start, server, tmp_path):
    srv = server([one_task(job('echo "hello $GREETING from $PWD"')),
                  one_task(job("true"), "job2-0", "task-token-second")])
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task")
    assert runner.finish() == 0
    assert after_claim(srv) == SUCCESS
    claims = [c for c in runner_calls(srv) if c[0] == "/api/v3/runner/claim"]
    assert claims == [("/api/v3/runner/claim", 200)]
    assert srv.call("GET", "/_test/tasks")[1]["job2-0"]["state"] == "queued"

    record = task_record(srv)
    assert record["failures"] == [] and record["cleanups"] == 1
    header = lifecycle(record)["output"]
    assert header.startswith("Quillbay-runner version ")
    assert "(e2e)\r\nTask-agent version 1.2.3-dev-abc\r\nPlatform info Machine-Runner (os: linux;" \
        in header
    assert lifecycle(record)["result"] == "success"
    step = agent_steps(record)["step1"]
    assert step["output"] == f"hello world from {tmp_path / 'work'}\n"
    assert step["result"] == "success"


@pytest.mark.parametrize("spec,fault,want_calls,want_message", [
    # The task configuration cannot be read: no step, no task clean-up.
    (job("true"), {"path": "/api/v2/task/config", "status": 400}, UNPREPARED,
     "could not make new task: "),
    # The driver refuses the job at start.
    (job("true", docker=[{"name": "main", "image": "debian:12"}]), None, REPORTED,
     "cannot run a docker job with machine runner. Please use kubernetes runner instead"),
    # The task-agent fails.
    (job("exit 3"), None, REPORTED, "could not run task: "),
], ids=["prepare", "start", "run"])
def test_failures_are_reported_in_order(start, server, tmp_path, spec, fault, want_calls,
                                        want_message):
    srv = server([one_task(spec)])
    if fault:
        assert srv.call("POST", "/_test/faults", body=fault)[0] == 200
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task")
    assert runner.finish() == 0  # a failed task is not a failure of the runner
    assert after_claim(srv) == want_calls
    failures = task_record(srv)["failures"]
    assert len(failures) == 1
    assert failures[0]["message"].startswith(want_message)
    assert failures[0]["allocation"] == "alloc-job1-0"
    errors = [e for e in runner.events
              if e["data"].get("name", "").startswith("Error while running task")]
    assert len(errors) == 1


def test_time_limit_fails_and_ends_the_task_agent(start, server, tmp_path):
    # A maximum run time of 0s leaves the task-agent unbounded, so only the runner's own limit
    # (the maximum plus one minute) ends the task.
    srv = server([one_task(job("sleep 75"))])
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task",
                          "--runner.max-run-time=0s")
    assert runner.finish(timeout=120) == 0
    assert after_claim(srv) == REPORTED
    record = task_record(srv)
    # The failure message loses its quotes on the way (the API's sanitising).
    assert [f["message"] for f in record["failures"]] == ["task exceeded max run time 0s: 1m0s"]
    assert agent_steps(record)["step1"]["result"] is None  # the task-agent never finished it


def test_sigterm_drains_the_running_task(start, server, tmp_path):
    # The step outlasts the one-second shutdown delay, so the stop finds the task running.
    srv = server([one_task(job("sleep 4; echo finished"))])
    runner = start_runner(start, srv, tmp_path)
    wait_until(lambda: "step1" in agent_steps(task_record(srv)), timeout=30,
               what="the task's first step")
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    record = task_record(srv)
    assert agent_steps(record)["step1"]["output"] == "finished\n"
    assert record["failures"] == []
    assert after_claim(srv) == SUCCESS
    out = lifecycle(record)["output"]
    assert DRAINING in out and "shutting down: context canceled" in out
    assert out.index(DRAINING) < out.index("shutting down: ")
    names = [e["data"].get("name") for e in runner.events]
    assert "system: shutdown signal received" in names
    work = [e for e in runner.events if e["data"].get("name") == "service-work"]
    assert work[0]["data"]["app.draining"] is True


def test_idle_timeout_stops_the_runner(start, server, tmp_path):
    srv = server([])
    runner = start_runner(start, srv, tmp_path, "--runner.idle-timeout=1s")
    assert runner.finish() == 0
    assert runner_calls(srv)[-1] == ("/api/v3/runner/claim", 204)


def test_task_agent_override_replaces_the_claimed_version(start, server, tmp_path):
    srv = server([one_task(job("true"))])
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task",
                          env={"QUILLBAY_RUNNER_DEBUG_TASK_AGENT_VERSION": "9.9.9-override"})
    assert runner.finish() == 0
    assert "Task-agent version 9.9.9-override\r\n" in lifecycle(task_record(srv))["output"]
    downloads = [c for c in srv.call("GET", "/_test/calls")[1]
                 if c["path"] == "/api/v2/tasks/download"]
    assert any(c["query"].get("version") in ("9.9.9-override", ["9.9.9-override"])
               for c in downloads)
    event = runner.wait_for_event("overriding task-agent")
    assert event["data"]["app.claim"] == "1.2.3-dev-abc"
    assert event["data"]["app.override"] == "9.9.9-override"


@pytest.mark.parametrize("fault,want_claims", [
    # A burst of server errors is retried inside one claim attempt.
    ({"path": "/api/v3/runner/claim", "status": 503, "count": 3}, [503, 503, 503, 200]),
    # A 429 keeps the runner off the API for a while; the next claim that reaches it succeeds.
    ({"path": "/api/v3/runner/claim", "status": 429}, [429, 200]),
], ids=["5xx-burst", "429"])
def test_runner_api_faults_delay_but_do_not_lose_the_task(start, server, tmp_path, fault,
                                                          want_claims):
    srv = server([one_task(job("true"))])
    assert srv.call("POST", "/_test/faults", body=fault)[0] == 200
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task")
    assert runner.finish(timeout=60) == 0
    claims = [status for path, status in runner_calls(srv) if path == "/api/v3/runner/claim"]
    assert claims == want_claims
    assert after_claim(srv) == SUCCESS


@pytest.mark.parametrize("log_format", ["json", "text"])
def test_no_token_or_password_leaves_where_it_belongs(start, server, tmp_path, log_format):
    # Everything the runner writes, at debug level, in each format and in its log file: a task
    # whose step shows the task-agent's own command line and environment (its parent process),
    # and a task with registry credentials that machine mode refuses at start.
    password = "pull-pass-2f9e"
    shown = one_task(job("tr '\\0' '\\n' < /proc/$PPID/cmdline; echo ---; "
                         "tr '\\0' '\\n' < /proc/$PPID/environ"))
    refused = one_task(job("true", docker=[{"name": "main", "image": "registry.example.com/a:1",
                                            "auth": {"username": "robot",
                                                     "password": password}}]),
                       task_id="job2-0", token="task-token-e2e-9a7b")
    srv = server([shown, refused])
    log_file = tmp_path / "runner.log"
    runner = start_runner(start, srv, tmp_path, "--logging.level=debug",
                          f"--logging.format={log_format}", f"--logging.file={log_file}")
    wait_until(lambda: all(task_record(srv, t)["failures"] or task_record(srv, t)["cleanups"]
                           for t in ("job1-0", "job2-0")), timeout=30, what="both tasks ended")
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    output = agent_steps(task_record(srv))["step1"]["output"]
    assert "--allocation=alloc-job1-0" in output  # it is the task-agent's
    assert "PATH=" in output
    assert "QUILLBAY_RUNNER_API_AUTH_TOKEN" not in output  # the runner's own is not passed on
    assert task_record(srv, "job2-0")["failures"]
    everything = {
        "standard error": "".join(runner.raw),
        "log file": log_file.read_text(),
        "steps and reports": json.dumps(srv.call("GET", "/_test/tasks")[1]),
        # What the runner sent, headers apart: the tokens' one place.
        "calls": json.dumps([{k: v for k, v in c.items() if k != "headers"}
                             for c in srv.call("GET", "/_test/calls")[1]]),
    }
    assert "service-work" in everything["log file"]
    for secret in (TASK_TOKEN, "task-token-e2e-9a7b", RC_TOKEN, password):
        for where, text in everything.items():
            assert secret not in text, f"{secret} in {where}"


def test_https_runner_api_trusted_through_ssl_cert_file(start, server, tmp_path):
    srv = server([one_task(job("echo over tls"))], "--tls")
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task",
                          env={"SSL_CERT_FILE": srv.ca})
    assert runner.finish() == 0
    assert srv.url.startswith("https://")
    assert after_claim(srv) == SUCCESS
    assert agent_steps(task_record(srv))["step1"]["output"] == "over tls\n"


def test_command_prefix_words_are_expanded_from_the_runners_environment(start, server, tmp_path):
    # $PATH in the prefix is the task-agent's PATH: its own directory first, then the runner's.
    srv = server([one_task(job('echo "$SEEN_PATH"; echo "$SEEN_WHO|${NOPE-unset}"'))])
    # A quoted phrase stays one word; a command substitution makes its element drop out.
    prefix = """['env', 'SEEN_PATH=$PATH', '"SEEN_WHO=${WHO} and more"', 'NOPE=$(id -u)']"""
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task",
                          f"--runner.command-prefix={prefix}", env={"WHO": "builder"})
    assert runner.finish() == 0
    seen_path, seen_who = agent_steps(task_record(srv))["step1"]["output"].splitlines()
    agent_dir, _, rest = seen_path.partition(":")
    assert agent_dir.startswith(str(tmp_path / "agents"))
    assert rest == os.environ.get("PATH", "/usr/bin:/bin")
    assert seen_who == "builder and more|unset"  # never a command substitution


def test_the_allocator_tuning_stays_inside_the_runner(start, server, tmp_path):
    # The runner starts itself again with glibc tuned; its name stays, and the task-agent's
    # environment is the operator's, without the tuning.
    srv = server([one_task(job('echo "${GLIBC_TUNABLES-unset}"; sleep 2'))])
    runner = start_runner(start, srv, tmp_path, "--runner.mode=single-task")
    wait_until(lambda: agent_steps(task_record(srv)).get("step1"), timeout=30, what="step")
    with open(f"/proc/{runner.proc.pid}/comm") as f:
        assert f.read().strip() == "quillbay-runner"
    assert runner.finish() == 0
    assert agent_steps(task_record(srv))["step1"]["output"] == "unset\n"
