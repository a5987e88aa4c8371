"""Start-up of the machine mode: where each setting comes from, and stopping on a signal."""
import signal
import time

import pytest

from runnerapi import RC_TOKEN

TOKEN = {"QUILLBAY_RUNNER_API_AUTH_TOKEN": RC_TOKEN}


@pytest.fixture
def api(server, tmp_path):
    """The environment that points the runner at a local runner API with an empty queue (and
    keeps task-agent downloads in the test's directory)."""
    return {"QUILLBAY_RUNNER_API_URL": server([]).url,
            "QUILLBAY_RUNNER_TASK_AGENT_DIRECTORY": str(tmp_path / "agents")}


def settings_dump(runner, code=0):
    """Stops the runner after its settings dump (during start-up or later) and gives the dump.
    With code None, the exit status is not checked (start-up may fail on its own first)."""
    event = runner.wait_for_event("debug")
    runner.proc.send_signal(signal.SIGTERM)
    status = runner.finish()
    if code is not None:
        assert status == code
    return event["data"]["app.config"]


@pytest.mark.parametrize("env,file,flag,want", [
    ({"QUILLBAY_RUNNER_NAME": "from-env"}, True, True, "from-flag"),
    ({"QUILLBAY_RUNNER_NAME": "from-env"}, True, False, "from-env"),
    ({"QUILLBAY_RUNNER_NAME": ""}, True, False, "from-file"),
    ({}, True, False, "from-file"),
    ({"QUILLBAY_RUNNER_NAME": "from-env"}, False, False, "from-env"),
])
def test_name_precedence(start, api, tmp_path, env, file, flag, want):
    args = ["machine"]
    if file:
        (tmp_path / "runner.yaml").write_text("runner:\n  name: from-file\n")
        args += ["--config", "runner.yaml"]
    if flag:
        args.append("--runner.name=from-flag")
    dump = settings_dump(start(*args, env={**TOKEN, **api, **env}))
    assert f'Name: "{want}",' in dump


def test_empty_env_beats_the_default_and_a_file_value_beats_the_empty_env(start, tmp_path):
    env = {**TOKEN, "QUILLBAY_RUNNER_NAME": "r", "QUILLBAY_RUNNER_API_URL": ""}
    # Neither address can be reached, so start-up may fail by itself before the signal.
    dump = settings_dump(start("machine", env=env), code=None)
    assert 'URL: "",' in dump
    (tmp_path / "runner.yaml").write_text("api:\n  url: https://file.example\n")
    dump = settings_dump(start("machine", "-c", "runner.yaml", env=env), code=None)
    assert 'URL: "https://file.example",' in dump


def test_file_values_and_redaction(start, api, tmp_path):
    (tmp_path / "runner.yaml").write_text(
        "api:\n  auth_token: file-token-5678\n"
        "runner:\n  name: r\n  max_run_time: 2h\n  command_prefix: [sudo, -u, builder]\n"
        "  cleanup_working_directory: false\n  unknown_key: 1\n"
        "---\nrunner:\n  name: second-document\n")
    runner = start("machine", "-c", "runner.yaml", env=api)
    dump = settings_dump(runner)
    assert "MaxRunTime: 2h0m0s," in dump
    assert "CommandPrefix: ['sudo','-u','builder']," in dump
    assert 'Name: "r",' in dump
    assert "AuthToken: REDACTED," in dump
    every_line = "\n".join(str(e) for e in runner.events)
    assert "file-token-5678" not in every_line


def test_sigterm_logs_at_once_waits_the_delay_and_exits_zero(start, api):
    runner = start("machine", "--runner.name=r", env={**TOKEN, **api})
    runner.wait_for_event("claim")  # the service is running
    sent = time.monotonic()
    runner.proc.send_signal(signal.SIGTERM)
    event = runner.wait_for_event("system: shutdown signal received")
    assert event["data"]["app.signal"] == "terminated"
    assert event["data"]["app.delay"] == 1_000_000_000  # 1s, as integer nanoseconds
    runner.proc.send_signal(signal.SIGINT)  # absorbed during the delay
    time.sleep(0.2)
    assert runner.proc.poll() is None
    assert runner.finish() == 0
    assert time.monotonic() - sent >= 1.0
    run = [e for e in runner.events if e["data"].get("name") == "system: run"][0]
    assert run["data"]["warning"] == "terminated"
    assert run["data"]["result"] == "success"
    main = [e for e in runner.events if e["data"].get("name") == "main: run"][0]
    assert main["data"]["result"] == "success"


def test_sigterm_while_the_first_task_agent_download_fails_stops_the_runner(start, server,
                                                                            tmp_path):
    srv = server([])
    fault = {"path": "/agents/1.0.0-dev-0/task-agent", "status": 500, "count": 100000}
    assert srv.call("POST", "/_test/faults", body=fault)[0] == 200
    runner = start("machine", "--runner.name=r", f"--api.url={srv.url}",
                   f"--runner.task-agent-directory={tmp_path / 'agents'}", env=TOKEN)
    runner.wait_for_event("debug")
    time.sleep(0.5)  # into the download retries; the event below shows where the signal came
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    event = runner.wait_for_event("shutdown signal received during start-up")
    assert event["data"]["app.signal"] == "terminated"
