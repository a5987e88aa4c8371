"""A short fault soak of kubernetes mode (bench/kube_fault_soak.py holds the long one): one
runner works through 40 tasks in pods while the test cluster fails at random with a fixed seed
(500 bursts, 429s, cut watches, cut, dropped and corrupted exec streams), and the call record
shows every claim ending in exactly one outcome, no success before the task-agent's end, no pod
or secret left behind, and a drain of full capacity on SIGTERM with a clean exit."""

import pathlib
import sys

from conftest import skip_without_kube_tools

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import kube_fault_soak  # noqa: E402


def test_every_claim_ends_once_under_random_cluster_faults(binary, tmp_path):
    skip_without_kube_tools()
    result = kube_fault_soak.run_soak(pathlib.Path(binary), tmp_path, tasks=40, concurrency=8,
                                      seed=20261217, fault_every=0.5, stall_limit=60,
                                      time_limit=170, log=lambda _: None)
    faults = result["faults"]
    for kind in ("500", "429", "watch-cut", "exec-cut", "exec-drop", "exec-flip"):
        assert faults.get(kind), f"no {kind} fault taken: {faults}"
    assert result["verdicts"] == {"outcomes": [], "agent": [], "leftovers": [], "drain": [],
                                  "exit": []}
    assert sum(result["outcomes"].values()) == 40
