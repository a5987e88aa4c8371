#!/usr/bin/env python3
"""Measures the runner in kubernetes mode against the Kubernetes test cluster and the local
runner API.

    python3 bench/kube_tasks_bench.py [--binary PATH] [--tasks N] [--concurrent M]
                                      [--agent-mib S] [--idle-seconds T] [--http1]

The test cluster speaks HTTP/2, as a real API server does (it runs on Debian's python3, which
has python3-h2); --http1 makes it speak HTTP/1.1 only, as behind a proxy that does not pass
HTTP/2 on, where every watch needs a connection of its own.

Figures, each printed with its target:

  * pod Running -> task-agent's first call (median, p90 over N tasks run one at a time): what
    the runner adds between seeing its pod run and the task-agent starting, i.e. the exec
    channel's probes, the copy of an S MiB task-agent with its checksum check inside the
    container, chmod, the link, and the exec that starts it. "Running" is when a watch of the
    bench's own (kubectl) sees the phase; the first call is the task-agent's GET of its task
    configuration at the runner API (so a Python start-up, some 30 ms, is included);
  * M tasks at once whose steps sleep: the runner's resident memory and threads before, at the
    peak (all M running) and after they ended, and its CPU while they all run quietly for T s.

The task-agent is the sample one (tools/sample_task_agent.py) behind a shell wrapper padded to
S MiB, so that the copy has the size of a real task-agent. Needs root (the test cluster's
containers) and kubectl. Exit status 0 when everything was measured (missed targets included),
1 when the harness could not measure.
"""

import argparse
import collections
import json
import os
import pathlib
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parent.parent
RC = "bench-pods"
MIB = 1024 * 1024

# Has python3-h2 (scripts/install-deps), which the test cluster needs for HTTP/2.
DEBIAN_PYTHON = "/usr/bin/python3"


def start_line_server(argv, workdir, name):
    """Starts a server that prints "READY <url>" and stops when its input closes."""
    log = open(workdir / f"{name}.log", "w")
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                            text=True)
    for line in proc.stdout:
        if line.startswith("READY "):
            return proc, line.split()[1]
    raise SystemExit(f"{name} did not start: {(workdir / (name + '.log')).read_text()}")


def agent_wrapper(workdir, mib):
    path = workdir / "task-agent"
    agent = REPO / "tools" / "sample_task_agent.py"
    with open(path, "wb") as f:
        f.write(f'#!/bin/sh\nexec /usr/bin/python3 {agent} "$@"\n'.encode())
        f.write(os.urandom(mib * MIB))  # never read: the shell has exec'd before
    path.chmod(0o755)
    return path


def tasks(prefix, count, step):
    return [{"task_id": f"{prefix}{i}", "resource_class": RC, "token": secrets.token_hex(12),
             "allocation": f"alloc-{prefix}{i}", "agent_version": "1.0.0-bench",
             "job": {"steps": [{"name": "s", "run": step}],
                     "docker": [{"image": "debian:bookworm"}]}} for i in range(count)]


class PodWatch(threading.Thread):
    """Wall time at which each pod was first seen Running."""

    def __init__(self, kubeconfig):
        super().__init__(daemon=True)
        self.running = {}
        self.proc = subprocess.Popen(
            ["kubectl", f"--kubeconfig={kubeconfig}", "get", "pods", "-w", "-o",
             'jsonpath={.metadata.name} {.status.phase}{"\\n"}'],
            stdout=subprocess.PIPE, text=True)

    def run(self):
        for line in self.proc.stdout:
            name, _, phase = line.strip().partition(" ")
            if phase == "Running" and name not in self.running:
                self.running[name] = time.time()


def proc_status(pid):
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def resident_by_kind(pid):
    """Resident KiB of the process by kind of mapping: the main heap, thread stacks (the 8 MiB
    mappings glibc makes for them), the other anonymous mappings (glibc's per-thread arenas and
    large allocations), and files (the binary and its libraries)."""
    kinds = collections.Counter()
    kind = None
    for line in pathlib.Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            size = end - start
            if name == "[heap]":
                kind = "heap"
            elif name.startswith("/"):
                kind = "files"
            elif name == "" and size == 8 << 20:
                kind = "thread stacks"
            elif name == "":
                kind = "other anonymous (arenas)"
            else:
                kind = name
        elif fields[0] == "Rss:":
            kinds[kind] += int(fields[1])
    return kinds


def cpu_seconds(pid):
    parts = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def api_call(url, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data, method=method)
    with urllib.request.urlopen(request, timeout=30) as r:
        return r.read()


def task_view(url):
    with urllib.request.urlopen(url + "/_test/tasks", timeout=30) as r:
        return json.load(r)


def wait_done(url, ids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        view = task_view(url)
        if all(view[i]["cleanups"] or view[i]["failures"] for i in ids):
            bad = {i: view[i]["failures"] for i in ids if view[i]["failures"]}
            if bad:
                raise SystemExit(f"tasks failed: {bad}")
            return
        time.sleep(0.2)
    raise SystemExit("tasks did not finish in time")


def timed(argv, stdin=None):
    t0 = time.monotonic()
    subprocess.run(argv, stdin=stdin, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0


def server_floor(kubeconfig, agent):
    """What the test cluster itself needs for the runner's exec calls, measured with kubectl in
    a pod of its own: seconds for one small exec and for the copy of the agent (kubectl's own
    start-up and first request taken off)."""
    k = ["kubectl", f"--kubeconfig={kubeconfig}"]
    subprocess.run(k + ["run", "floor", "--image=debian:12", "--restart=Never", "--command",
                        "--", "sleep", "600"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(k + ["wait", "--for=condition=Ready", "pod/floor", "--timeout=60s"],
                   check=True, stdout=subprocess.DEVNULL)
    cli = statistics.median(timed(k + ["get", "pod", "floor"]) for _ in range(3))
    small = statistics.median(timed(k + ["exec", "floor", "--", "true"]) for _ in range(3)) - cli
    with open(agent, "rb") as f:
        copy = timed(k + ["exec", "-i", "floor", "--", "sh", "-c", "cat > /tmp/agent"], f) - cli
    subprocess.run(k + ["delete", "pod", "floor", "--wait=false"], stdout=subprocess.DEVNULL)
    return small, copy


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--binary", default=str(REPO / "build" / "src" / "quillbay-runner"))
    p.add_argument("--tasks", type=int, default=20)
    p.add_argument("--concurrent", type=int, default=20)
    p.add_argument("--agent-mib", type=int, default=40)
    p.add_argument("--idle-seconds", type=float, default=10)
    p.add_argument("--http1", action="store_true",
                   help="the test cluster speaks HTTP/1.1 only (default: HTTP/2 as well, as a "
                        "real API server does)")
    args = p.parse_args()

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="kube-bench-"))
    cluster, kube_url = start_line_server(
        [DEBIAN_PYTHON if os.path.exists(DEBIAN_PYTHON) else sys.executable,
         str(REPO / "tools" / "kube_test_cluster.py"),
         "--kubeconfig-out", str(workdir / "kubeconfig"), "--state-dir", str(workdir / "state")]
        + ([] if args.http1 else ["--http2"]),
        workdir, "cluster")
    kubeconfig = workdir / "kubeconfig"
    rc_token = secrets.token_hex(12)
    serial = tasks("serial", args.tasks, "true")
    hold = max(20.0, args.idle_seconds + 10)
    parallel = tasks("par", args.concurrent, f"sleep {hold:g}")
    (workdir / "tasks.json").write_text(json.dumps({
        "resource_classes": {rc_token: RC},
        "agent": {"path": str(agent_wrapper(workdir, args.agent_mib)), "version": "1.0.0-bench"},
        "tasks": serial}))
    api, api_url = start_line_server(
        [sys.executable, str(REPO / "tools" / "runner_api_server.py"), str(workdir / "tasks.json")],
        workdir, "api")
    (workdir / "pods.yaml").write_text(
        f"resourceClasses:\n  {RC}:\n    token: {rc_token}\n    spec:\n"
        "      terminationGracePeriodSeconds: 1\n")
    watch = PodWatch(kubeconfig)
    watch.start()
    env = dict(os.environ, LOCAL_DEVELOPMENT="1", KUBE_CONFIG=str(kubeconfig),
               KUBE_NAMESPACE="default", KUBE_TASK_POD_CONFIG=str(workdir / "pods.yaml"),
               RUNNER_API=api_url, AGENT_NAME="bench", ADMIN_API_PORT="0",
               SHUTDOWN_DELAY="0s", O11Y_LEVEL="info", O11Y_FORMAT="json",
               MAX_CONCURRENT_TASKS="1")
    log = open(workdir / "runner.log", "wb")
    api_call(api_url, "POST", "/_test/faults",
             {"path": "/api/v3/runner/claim", "status": 204, "count": 1000000})
    runner = subprocess.Popen([args.binary, "kubernetes"], env=env, stdout=log, stderr=log)
    try:
        time.sleep(5)
        rss_idle, _ = proc_status(runner.pid)
        api_call(api_url, "DELETE", "/_test/faults")
        half = args.tasks // 2
        wait_done(api_url, [t["task_id"] for t in serial[:half]], 60 + 20 * args.tasks)
        rss_half, _ = proc_status(runner.pid)
        wait_done(api_url, [t["task_id"] for t in serial], 60 + 20 * args.tasks)
        time.sleep(1)
        rss_end, _ = proc_status(runner.pid)
        print(f"resident memory over {args.tasks} tasks one at a time: {rss_idle} KiB idle, "
              f"{rss_half} KiB after {half}, {rss_end} KiB after all")
        with urllib.request.urlopen(api_url + "/_test/calls", timeout=30) as r:
            calls = json.load(r)
        # One task at a time: the i-th configuration call belongs to the i-th pod that ran.
        firsts = sorted(c["time"] for c in calls if c["path"] == "/api/v2/task/config" and
                        c["headers"].get("User-Agent", "").startswith("sample-task-agent"))
        runs = sorted(watch.running.values())
        if len(firsts) != args.tasks or len(runs) != args.tasks:
            raise SystemExit(f"saw {len(runs)} pods run and {len(firsts)} task-agents start "
                             f"for {args.tasks} tasks")
        latencies = [f - r for f, r in zip(firsts, runs)]
        latencies.sort()
        median = statistics.median(latencies)
        p90 = latencies[int(0.9 * (len(latencies) - 1))]
        print(f"pod Running -> task-agent first call, {args.agent_mib} MiB agent: median "
              f"{median * 1000:.0f} ms, p90 {p90 * 1000:.0f} ms (target: median < 1000 ms)")
        small, copy = server_floor(kubeconfig, workdir / "task-agent")
        floor = copy + 7 * small  # Setup's two probes, mkdir, checksum, chmod, ln, the start
        print(f"  the test cluster's own share (kubectl in the same run): one exec {small * 1000:.0f}"
              f" ms, the copy {copy * 1000:.0f} ms; 7 execs and the copy {floor * 1000:.0f} ms; "
              f"left for the runner: {(median - floor) * 1000:.0f} ms")
        runner.send_signal(signal.SIGTERM)
        runner.wait(timeout=60)

        # The same runner binary, M tasks at once.
        (workdir / "tasks.json").write_text(json.dumps({
            "resource_classes": {rc_token: RC},
            "agent": {"path": str(workdir / "task-agent"), "version": "1.0.0-bench"},
            "tasks": parallel}))
        api.stdin.close()
        api.wait(timeout=10)
        api, api_url = start_line_server(
            [sys.executable, str(REPO / "tools" / "runner_api_server.py"),
             str(workdir / "tasks.json")], workdir, "api2")
        env.update(RUNNER_API=api_url, MAX_CONCURRENT_TASKS=str(args.concurrent))
        # No task until the idle baseline is taken: every claim finds an empty queue.
        api_call(api_url, "POST", "/_test/faults",
                 {"path": "/api/v3/runner/claim", "status": 204, "count": 1000000})
        runner = subprocess.Popen([args.binary, "kubernetes"], env=env, stdout=log, stderr=log)
        time.sleep(5)
        rss0, threads0 = proc_status(runner.pid)
        kinds0 = resident_by_kind(runner.pid)
        api_call(api_url, "DELETE", "/_test/faults")
        ids = [t["task_id"] for t in parallel]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            view = task_view(api_url)
            if all(view[i]["steps"] and len(view[i]["steps"]) > 1 for i in ids):
                break
            time.sleep(0.5)
        else:
            states = {i: (view[i]["state"], len(view[i]["steps"]), view[i]["failures"])
                      for i in ids}
            raise SystemExit(f"not every task started its step: {states}")
        rss_peak, threads_peak = proc_status(runner.pid)
        kinds_peak = resident_by_kind(runner.pid)
        names = collections.Counter(
            pathlib.Path(t, "comm").read_text().strip()
            for t in pathlib.Path(f"/proc/{runner.pid}/task").iterdir())
        cpu0 = cpu_seconds(runner.pid)
        time.sleep(args.idle_seconds)
        cpu = cpu_seconds(runner.pid) - cpu0
        rss_run, threads_run = proc_status(runner.pid)
        rss_peak = max(rss_peak, rss_run)
        threads_peak = max(threads_peak, threads_run)
        wait_done(api_url, ids, hold + 120)
        time.sleep(2)
        rss1, threads1 = proc_status(runner.pid)
        per_task = (rss_peak - rss0) / args.concurrent
        print(f"{args.concurrent} tasks at once: resident memory {rss0} KiB before, {rss_peak} KiB "
              f"at the peak, {rss1} KiB after; {per_task:.0f} KiB per task (target < 200 KiB)")
        print(f"threads: {threads0} before, {threads_peak} at the peak, {threads1} after; at the "
              f"peak by name: {dict(names.most_common())}")
        print("resident memory by kind, before -> at the peak (KiB): " + ", ".join(
            f"{k} {kinds0[k]} -> {kinds_peak[k]}" for k in sorted(set(kinds0) | set(kinds_peak))))
        print(f"CPU while {args.concurrent} tasks run quietly: "
              f"{100 * cpu / args.idle_seconds:.2f} % of one core over {args.idle_seconds:g} s")
        runner.send_signal(signal.SIGTERM)
        runner.wait(timeout=60)
        return 0
    finally:
        if runner.poll() is None:
            runner.kill()
        watch.proc.kill()
        api.stdin.close()
        cluster.stdin.close()
        cluster.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
