"""A short fault soak of machine mode (bench/fault_soak.py holds the long one): runners work
through 200 tasks while the local runner API injects random faults with a fixed seed, and the
call record shows every claim ending in exactly one outcome, the runner's step output complete
and in order, every capacity unit back after the faults, and a clean exit on SIGTERM."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import fault_soak  # noqa: E402

# Rates per call, higher than the benchmark's so that 200 tasks see every kind.
RATES = {"burst": 0.02, "429": 0.0, "drop": 0.02, "slow": 0.006, "corrupt": 0.5}


@pytest.mark.parametrize("rates", [
    RATES,
    dict(RATES, **{"429": 0.01}),
], ids=["5xx-cut-slow-corrupt", "429"])
def test_every_claim_ends_once_under_random_faults(binary, tmp_path, rates):
    result = fault_soak.run_soak(pathlib.Path(binary), tmp_path, tasks=200, concurrency=4,
                                 seed=20261215, rates=rates, version_every=20, stall_limit=30,
                                 time_limit=110, log=lambda _: None, sample_memory=False)
    faults = result["faults"]
    for kind in ("5xx", "drop", "slow", "corrupt") + (("429",) if rates["429"] else ()):
        assert faults.get(kind), f"no {kind} fault injected: {faults}"
    assert result["verdicts"] == {"outcomes": [], "steps": [], "capacity": [], "exit": []}
    assert sum(result["outcomes"].values()) == 200


@pytest.mark.parametrize("path", ["/api/v2/task/config", "/api/v2/step/start",
                                  "/api/v2/step/output", "/api/v2/task/event/cleanup"])
def test_a_429_on_a_task_call_does_not_lose_its_outcome(start, server, tmp_path, path):
    from runnerapi import RC_TOKEN, task

    srv = server([task("job1-0", "task-token-429", [{"name": "s", "run": "echo hi"}])])
    fault = {"path": path, "status": 429, "retry_after": 1}
    assert srv.call("POST", "/_test/faults", body=fault)[0] == 200
    runner = start("machine", f"--api.url={srv.url}", "--runner.name=e2e",
                   f"--runner.working-directory={tmp_path / 'work'}",
                   f"--runner.task-agent-directory={tmp_path / 'agents'}",
                   "--runner.mode=single-task", env={"QUILLBAY_RUNNER_API_AUTH_TOKEN": RC_TOKEN})
    assert runner.finish(timeout=90) == 0
    record = srv.call("GET", "/_test/tasks")[1]["job1-0"]
    statuses = [c["status"] for c in srv.call("GET", "/_test/calls")[1] if c["path"] == path]
    assert statuses[0] == 429
    # A clean-up, or a failure report (with at most one clean-up after it), exactly once.
    assert record["cleanups"] <= 1 and len(record["failures"]) <= 1
    assert record["cleanups"] or record["failures"], record
