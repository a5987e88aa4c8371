#!/usr/bin/env python3
"""Regenerates the pod description fixtures of src/driver/kubernetes/testdata/describe: starts
the test cluster, creates the objects of pods.json, waits for each pod to reach its state, and
keeps the pod as the cluster returns it (<name>.json) with the real kubectl's
`describe pod --show-events=false` text of that same pod (<name>.txt). A pod marked
"then": "delete" is captured while it terminates.

    tools/describe_fixtures.py [--dir src/driver/kubernetes/testdata/describe]

Needs python3, openssl, unshare and kubectl, as the test cluster does.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def reached(pod, until):
    status = pod.get("status") or {}
    if until in ("Running", "Failed", "Succeeded", "Pending"):
        if status.get("phase") != until:
            return False
        return True
    if until.startswith("waiting:"):
        return any(((s.get("state") or {}).get("waiting") or {}).get("reason") == until[8:]
                   for s in status.get("containerStatuses") or [])
    if until == "Waiting":
        return any(((s.get("state") or {}).get("waiting") or {}).get("reason")
                   not in (None, "ContainerCreating")
                   for s in status.get("containerStatuses") or [])
    raise ValueError(until)


class Cluster:
    def __init__(self, tmp):
        self.kubeconfig = os.path.join(tmp, "kubeconfig")
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tools/kube_test_cluster.py"), "--kubeconfig-out",
             self.kubeconfig, "--state-dir", os.path.join(tmp, "state")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("READY"):
                break
        else:
            raise RuntimeError("the test cluster did not start")

    def kubectl(self, *args, stdin=None):
        env = dict(os.environ, KUBECONFIG=self.kubeconfig, TZ="UTC")
        return subprocess.run(["kubectl", *args], input=stdin, env=env, check=True,
                              capture_output=True, text=True).stdout

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def capture(cluster, name):
    """The pod and kubectl's text of it, taken while the pod did not change."""
    while True:
        before = cluster.kubectl("get", "pod", name, "-o", "json")
        text = cluster.kubectl("describe", "pod", name, "--show-events=false")
        after = cluster.kubectl("get", "pod", name, "-o", "json")
        if before == after:
            return json.loads(after), text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=str(ROOT / "src/driver/kubernetes/testdata/describe"))
    args = parser.parse_args()
    spec = json.loads(pathlib.Path(args.dir, "pods.json").read_text())
    with tempfile.TemporaryDirectory() as tmp:
        cluster = Cluster(tmp)
        try:
            for obj in spec["secrets"]:
                cluster.kubectl("create", "-f", "-", stdin=json.dumps(obj))
            for p in spec["pods"]:
                cluster.kubectl("create", "-f", "-", stdin=json.dumps(p["pod"]))
            for p in spec["pods"]:
                deadline = time.monotonic() + 60
                while not reached(json.loads(cluster.kubectl("get", "pod", p["name"], "-o",
                                                             "json")), p["until"]):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"pod {p['name']} did not reach {p['until']}")
                    time.sleep(0.2)
                if p.get("then") == "delete":
                    # Its container ignores SIGTERM: the pod stays Terminating for its grace.
                    cluster.kubectl("delete", "pod", p["name"], "--wait=false")
                    while "deletionTimestamp" not in json.loads(cluster.kubectl(
                            "get", "pod", p["name"], "-o", "json"))["metadata"]:
                        time.sleep(0.2)
                pod, text = capture(cluster, p["name"])
                pathlib.Path(args.dir, p["name"] + ".json").write_text(
                    json.dumps(pod, indent=2) + "\n")
                pathlib.Path(args.dir, p["name"] + ".txt").write_text(text)
                print("wrote", p["name"])
        finally:
            cluster.close()


if __name__ == "__main__":
    main()
