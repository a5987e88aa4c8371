#!/usr/bin/env python3
"""A fault soak of kubernetes mode: one runner against the Kubernetes test cluster while the
cluster fails at random.

    python3 bench/kube_fault_soak.py [--binary PATH] [--tasks N] [--concurrency C] [--seed S]

One runner (MAX_CONCURRENT_TASKS=C) works through N short tasks of one resource class from
tools/runner_api_server.py; each task's pod runs the sample task-agent, whose one step sleeps a
moment. Once the runner has claimed its first task, an injector thread (a generator seeded with
S; the sequence of faults is fixed by S, their moments by the wall clock) adds one fault on
average every --fault-every seconds through the cluster's /_test endpoints:

  500        a burst of 2 to 4 answers 500 (Status InternalError) on one kind of call: create,
             get, delete or list of pods or secrets (a pod watch counts as a list)
  429        1 to 3 answers 429 (Status TooManyRequests, Retry-After: 1) on such calls
  watch-cut  every open watch ends at once (pod start-up and liveness event watches)
  exec-cut   an exec stream ends without the command's status once the command has ended
  exec-drop  the task-agent's exec stream ends once the token went in; the agent runs on
  exec-flip  the first byte of an exec's standard input is flipped (a corrupt agent copy)
  exec-stall an exec stops answering until the runner gives up on it (off by default: the
             runner waits 90 seconds for a silent stream)

A fault queued here waits for the next matching call (a kind of call has one queued fault at
most, so that bursts stay as long as said); the counts are of faults taken. After the
N tasks have an outcome (or nothing moved for --stall-limit seconds) the faults stop, C "drain"
tasks whose step waits for a gate file are queued, and once they all run the runner gets SIGTERM
and the gate opens: the runner must let them finish and exit 0.

Checks:
  outcomes   every claim of a task ended in exactly one terminal outcome at the runner API
             (clean-up, failure report, or unclaim), the runner's lifecycle step whole and in
             order, and every task got a final outcome (as bench/fault_soak.py checks)
  agent      no success while the task-agent still ran. The task-agent is a wrapper around
             the sample one: when the agent process ends, however it ended, the wrapper calls
             the runner API once (POST /api/v2/soak/agent-ended with the task token and the
             agent's exit status; the test server records it, answering 404). A claim whose
             outcome is success (clean-up without failure report) must have such a call that
             arrived before the clean-up, none after it, and an exit status that is not a
             signal's (an agent stopped by the pod's deletion did not finish its task). The
             runner's clean-up follows the end of the agent's exec, or, when the exec stream was
             lost, the liveness probe finding the agent gone; both follow the wrapper's call
             (the probe checks the wrapper's pid, and the wrapper ends after its call).
  leftovers  no pod or secret labelled as the runner's is left in the namespace once the
             runner's garbage collector (KUBE_GC_INTERVAL shortened, KUBE_GC_THRESHOLD set so
             that it also collects what a task left) has had a turn, and none after the drain
  drain      the drain tasks all ran at once and ended with success
  exit       the runner exited 0 on SIGTERM (no crash, no hang)

Needs root (the test cluster's containers). Exit status: 0 when every check passed, 1 when one
failed or the harness could not run, 2 for a bad command line.
"""

import argparse
import json
import os
import pathlib
import random
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fault_soak  # noqa: E402
from fault_soak import HarnessError, describe, processed  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent
RESOURCE_CLASS = "soak/pods"
NAMESPACE = "default"
MANAGED = "app.kubernetes.io/managed-by=quillbay-kube-runner"
MARKER_PATH = "/api/v2/soak/agent-ended"
# Relative weights of the fault kinds.
DEFAULT_WEIGHTS = {"500": 4, "429": 2, "watch-cut": 2, "exec-cut": 1, "exec-drop": 1,
                   "exec-flip": 1, "exec-stall": 0}
# The liveness probe of the task pods: late enough that the agent runs by then, frequent after
# that, so that a lost exec stream costs seconds, not minutes.
PROBE_DELAY = 30
POD_CONFIG = f"""resourceClasses:
  {RESOURCE_CLASS}:
    token: TOKEN
    spec:
      terminationGracePeriodSeconds: 1
      containers:
      - livenessProbe: {{initialDelaySeconds: {PROBE_DELAY}, periodSeconds: 2, failureThreshold: 3}}
        volumeMounts: [{{name: gate, mountPath: /soak-gate}}]
      volumes: [{{name: gate, hostPath: {{path: GATE_DIR}}}}]
"""
# Request targets of each kind of call the API faults hit (matched against the path and
# query of the request).
OBJECT_CALLS = {
    "create": ("POST", r"/namespaces/[^/]+/{kind}(\?|$)"),
    "list": ("GET", r"/namespaces/[^/]+/{kind}(\?|$)"),
    "get": ("GET", r"/namespaces/[^/]+/{kind}/[^/?]+(\?|$)"),
    "delete": ("DELETE", r"/namespaces/[^/]+/{kind}/[^/?]+(\?|$)"),
}


def agent_script():
    """The task-agent: the sample one, then one call home with its exit status. The wrapper's
    own pid is in the pid file that the pod's liveness probe checks (the agent writes its pid
    beside it), so the probe finds the task-agent gone only once that call was answered; a
    SIGTERM (the pre-stop hook) is passed on to the agent. The token is read here and handed on
    through pipes (never argv or the environment)."""
    agent = REPO / "tools" / "sample_task_agent.py"
    home = ("import json, sys, urllib.error, urllib.request\n"
            "token = sys.stdin.readline().strip()\n"
            "url = sys.argv[1].split('=', 1)[1] + '" + MARKER_PATH + "'\n"
            "body = json.dumps({'exit_status': int(sys.argv[2])}).encode()\n"
            "req = urllib.request.Request(url, body, {'Authorization': 'Bearer ' + token,\n"
            "    'Content-Type': 'application/json', 'User-Agent': 'soak-agent-end/1'})\n"
            "try:\n"
            "    urllib.request.urlopen(req, timeout=30)\n"
            "except urllib.error.HTTPError:\n"
            "    pass\n")
    return ("#!/bin/sh\n"
            "IFS= read -r token || :\n"
            "n=$#\n"
            "for a in \"$@\"; do\n"
            "  case \"$a\" in --pidfile=*) pidfile=${a#--pidfile=}; a=\"$a.agent\" ;; esac\n"
            "  set -- \"$@\" \"$a\"\n"
            "done\n"
            "shift $n\n"
            "mkdir -p \"$(dirname \"$pidfile\")\" && echo $$ > \"$pidfile\"\n"
            f"printf '%s\\n' \"$token\" | /usr/bin/python3 {agent} \"$@\" &\n"
            "agent=$!\n"
            "trap 'kill -TERM $agent 2>/dev/null' TERM\n"
            "wait $agent; rc=$?\n"
            "while kill -0 $agent 2>/dev/null; do wait $agent; rc=$?; done\n"
            f"printf '%s\\n' \"$token\" | /usr/bin/python3 -c \"{home}\" \"$4\" \"$rc\"\n"
            "exit $rc\n")


def make_tasks(prefix, count, step):
    return [{"task_id": f"{prefix}{i:05d}", "resource_class": RESOURCE_CLASS,
             "token": secrets.token_urlsafe(18), "allocation": f"a{i:05d}",
             "agent_version": fault_soak.BASE_VERSION, "retries": 2,
             "job": {"steps": [{"name": "s", "run": step}],
                     "docker": [{"image": "debian:bookworm"}]}}
            for i in range(count)]


class Cluster:
    """tools/kube_test_cluster.py on port 0, in its own session (its containers included)."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.kubeconfig = workdir / "kubeconfig"
        args = [sys.executable, str(REPO / "tools" / "kube_test_cluster.py"), "--port", "0",
                "--kubeconfig-out", str(self.kubeconfig),
                "--in-cluster-dir", str(workdir / "in-cluster"),
                "--state-dir", str(workdir / "state")]
        with open(workdir / "cluster.log", "w") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log, text=True, start_new_session=True)
        self.url = None
        for line in self.proc.stdout:
            if line.startswith("READY "):
                self.url = line.split()[1]
                break
        if self.url is None:
            self.stop()
            raise HarnessError(f"the test cluster did not start: "
                               f"{(workdir / 'cluster.log').read_text()[-1500:]}")
        self.token = (workdir / "in-cluster" / "token").read_text()
        self.context = ssl.create_default_context(cafile=str(workdir / "in-cluster" / "ca.crt"))

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json", "Accept": "application/json",
                   "Authorization": f"Bearer {self.token}"}
        request = urllib.request.Request(self.url + path, data, headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=30, context=self.context) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")

    def test(self, method, path, body=None):
        code, answer = self.api(method, path, body)
        if code != 200:
            raise HarnessError(f"{method} {path}: {code} {answer}")
        return answer

    def managed(self, deleting=True):
        """Names of the runner's pods and secrets in the namespace (without those whose
        deletion has begun, unless deleting)."""
        out = {}
        for kind in ("pods", "secrets"):
            code, answer = self.api(
                "GET", f"/api/v1/namespaces/{NAMESPACE}/{kind}?labelSelector={MANAGED}")
            if code != 200:
                raise HarnessError(f"listing {kind}: {code} {answer}")
            out[kind] = sorted(o["metadata"]["name"] for o in answer["items"]
                               if deleting or not o["metadata"].get("deletionTimestamp"))
        return out

    def await_empty(self, seconds, check):
        """Waits up to seconds for the runner's objects to be gone; gives what is left."""
        wait = time.monotonic() + seconds
        while True:
            check()
            left = self.managed()
            if not any(left.values()) or time.monotonic() > wait:
                return left
            time.sleep(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        try:  # whatever is left of its session, container processes included
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()


class Injector(threading.Thread):
    """Queues random faults at the cluster until stopped; counts what it queued by kind."""

    def __init__(self, cluster, seed, weights, every):
        super().__init__(daemon=True)
        self.cluster, self.every = cluster, every
        self.random = random.Random(seed)
        self.kinds = [k for k, w in weights.items() if w > 0]
        self.weights = [weights[k] for k in self.kinds]
        self.queued = {}  # kind -> faults queued (a burst counts each answer)
        self.watches_cut = 0
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.stopping.wait(self.random.expovariate(1 / self.every)):
                self.inject(self.random.choices(self.kinds, self.weights)[0])
        except Exception as e:  # noqa: BLE001 - reported by the soak
            self.error = e

    def inject(self, kind):
        rnd = self.random
        if kind == "watch-cut":
            self.watches_cut += self.cluster.test("POST", "/_test/cut-watches", {})["cut"]
            self.queued[kind] = self.queued.get(kind, 0) + 1
            return
        if kind in ("500", "429"):
            verb = rnd.choice(sorted(OBJECT_CALLS))
            method, regex = OBJECT_CALLS[verb]
            obj = rnd.choice(["pods", "secrets"])
            count = rnd.randint(2, 4) if kind == "500" else rnd.randint(1, 3)
            fault = {"status": int(kind), "method": method, "count": count,
                     "path_regex": regex.format(kind=obj), "soak": kind}
            if kind == "429":
                fault["retry_after"] = 1
        else:
            exec_kind = kind.split("-", 1)[1]
            # A drop matters for the task-agent's own exec: the agent runs on unseen.
            regex = "/exec.*agent-runner" if exec_kind == "drop" else "/exec"
            fault = {"exec": {"flip": "flip_stdin"}.get(exec_kind, exec_kind), "count": 1,
                     "path_regex": regex, "soak": kind}
        # One fault per kind of call at a time: queued faults wait for their calls, and two
        # bursts queued back to back would make one longer than described.
        same = ("method", "path_regex", "exec")
        pending = self.cluster.test("GET", "/_test/faults")["pending"]
        if any(all(f.get(k) == fault.get(k) for k in same) for f in pending):
            return
        self.cluster.test("POST", "/_test/faults", fault)
        self.queued[kind] = self.queued.get(kind, 0) + fault["count"]

    def stop(self):
        """Stops queuing and clears what is still queued; gives the faults taken by kind."""
        self.stopping.set()
        self.join(timeout=30)
        pending = self.cluster.test("GET", "/_test/faults")["pending"]
        self.cluster.test("DELETE", "/_test/faults")
        taken = dict(self.queued)
        for f in pending:
            taken[f["soak"]] -= f["count"]
        if self.error:
            raise HarnessError(f"fault injector: {self.error}")
        return {k: v for k, v in taken.items() if v}


class Runner:
    def __init__(self, binary, workdir, server, cluster, concurrency, gc, env_extra):
        self.log_path = workdir / "runner.log"
        (workdir / "pods.yaml").write_text(POD_CONFIG.replace("TOKEN", server.rc_token)
                                           .replace("GATE_DIR", str(workdir / "gate")))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir),
               "LOCAL_DEVELOPMENT": "1", "KUBE_CONFIG": str(cluster.kubeconfig),
               "KUBE_NAMESPACE": NAMESPACE, "KUBE_TASK_POD_CONFIG": str(workdir / "pods.yaml"),
               "RUNNER_API": server.url, "AGENT_NAME": "kube-soak", "ADMIN_API_PORT": "0",
               "SHUTDOWN_DELAY": "0s", "O11Y_FORMAT": "json", "O11Y_LEVEL": "info",
               "MAX_CONCURRENT_TASKS": str(concurrency),
               "KUBE_GC_INTERVAL": gc[0], "KUBE_GC_THRESHOLD": gc[1], **env_extra}
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(binary), "kubernetes"], env=env, cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def check_alive(self):
        if self.proc.poll() is not None:
            tail = self.log_path.read_bytes()[-1500:].decode("utf-8", "replace")
            raise HarnessError(f"the runner exited early ({describe(self.proc.returncode)}); "
                               f"the end of its log:\n{tail}")

    def stop(self, timeout):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hang"
        finally:
            self.log.close()


# ---------------------------------------------------------------------------------------------
# Reading the call record


def is_marker(c):
    return c["path"] == MARKER_PATH


def check_agents(calls, task_ids):
    """Problems of successful claims whose task-agent had not ended by their clean-up."""
    problems = []
    by_task = fault_soak.episodes(calls)
    for task_id in task_ids:
        for n, ep in enumerate(by_task.get(task_id, [])):
            where = f"{task_id} (claim {n + 1})"
            outcome = [c for c in ep if c["path"] in fault_soak.OUTCOME_PATHS and processed(c)]
            kinds = {fault_soak.OUTCOME_PATHS[c["path"]] for c in outcome}
            if kinds != {"cleanup"}:
                continue
            cleanup = min(c["arrival"] for c in outcome)
            ends = [c for c in ep if is_marker(c)]
            before = [c for c in ends if c["arrival"] < cleanup]
            after = [c for c in ends if c["arrival"] > cleanup]
            if not before:
                problems.append(f"{where}: success reported without the task-agent's end")
            if after:
                problems.append(f"{where}: success reported before the task-agent ended")
            killed = [c["body"]["exit_status"] for c in ends if c["body"]["exit_status"] > 128]
            if killed:
                problems.append(f"{where}: success reported though the task-agent was stopped "
                                f"(exit status {killed})")
    return problems


def settled(server, ids):
    """Every task of ids claimed (none queued) and its last claim ended, not handed back, by
    the call record."""
    view = server.call("GET", "/_test/tasks")
    if any(view[t]["state"] != "claimed" for t in ids):
        return False
    server.new_calls()
    by_task = fault_soak.episodes(server.calls)
    for t in ids:
        kinds = {fault_soak.OUTCOME_PATHS[c["path"]] for c in by_task.get(t, [[]])[-1]
                 if c["path"] in fault_soak.OUTCOME_PATHS and processed(c)}
        if not kinds or "unclaim" in kinds:
            return False
    return True


def failure_texts(server, ids, limit=8):
    """The most frequent failure reports (first 100 characters) of the tasks."""
    view = server.call("GET", "/_test/tasks")
    texts = {}
    for t in ids:
        for f in view[t]["failures"]:
            text = f["message"][:100]
            texts[text] = texts.get(text, 0) + 1
    return sorted(texts.items(), key=lambda kv: -kv[1])[:limit]


# ---------------------------------------------------------------------------------------------
# The run


def run_soak(binary, workdir, tasks, concurrency, seed, weights=None, fault_every=1.0,
             step="sleep 1", gc=("15s", "2m"), stall_limit=120.0, time_limit=None, env=None,
             log=print):
    """Runs the soak in workdir; gives a dict of figures and verdicts. Raises HarnessError when
    it cannot run."""
    weights = dict(DEFAULT_WEIGHTS, **(weights or {}))
    agent_path = workdir / "task-agent"
    agent_path.write_text(agent_script())
    agent_path.chmod(0o755)
    # The drain tasks' gate: a host directory mounted into each pod (a file the host adds to
    # the container's root file system, an overlay, may stay unseen there).
    (workdir / "gate").mkdir()
    gate = workdir / "gate" / "open"
    main_tasks = make_tasks("ksoak", tasks, step)
    drain_tasks = make_tasks("drain", concurrency,
                             "while [ ! -e /soak-gate/open ]; do sleep 0.2; done")
    main_ids = sorted(t["task_id"] for t in main_tasks)
    drain_ids = sorted(t["task_id"] for t in drain_tasks)
    result = {"tasks": tasks, "concurrency": concurrency, "seed": seed}
    started = time.monotonic()
    deadline = started + time_limit if time_limit else None
    cluster = Cluster(workdir)
    server = runner = injector = None
    code, leftovers, drain_leftovers, left_behind, reached = None, {}, {}, {}, 0

    def check(what):
        runner.check_alive()
        if deadline and time.monotonic() > deadline:
            raise HarnessError(f"time limit reached while waiting for {what}")

    try:
        server = fault_soak.Server(workdir, main_tasks, agent_path, RESOURCE_CLASS)
        runner = Runner(binary, workdir, server, cluster, concurrency, gc, env or {})
        wait = time.monotonic() + 60
        while not any(c.get("claimed") for c in server.calls):
            check("the first claim")
            if time.monotonic() > wait:
                raise HarnessError("the runner claimed no task within a minute")
            server.new_calls()
            time.sleep(0.2)
        injector = Injector(cluster, seed, weights, fault_every)
        injector.start()
        soak_start = time.monotonic()
        log(f"kube_fault_soak: faults on; {tasks} tasks, capacity {concurrency}, seed {seed}")

        progress, last_change, ended, seen = -1, time.monotonic(), set(), 0
        while True:
            check("the tasks")
            if injector.error:
                raise HarnessError(f"fault injector: {injector.error}")
            server.new_calls()
            ended.update(c["task_id"] for c in server.calls[seen:]
                         if c["path"] in fault_soak.OUTCOME_PATHS and processed(c)
                         and c.get("task_id") in main_ids)
            seen = len(server.calls)
            if len(ended) != progress:
                if progress // 50 != len(ended) // 50:
                    log(f"  {len(ended)}/{tasks} tasks with an outcome")
                progress, last_change = len(ended), time.monotonic()
            if len(ended) >= tasks and settled(server, main_ids):
                break
            if time.monotonic() - last_change > stall_limit:
                log(f"kube_fault_soak: no new outcome for {stall_limit:.0f} s; "
                    f"{len(ended)}/{tasks} tasks")
                break
            time.sleep(0.5)
        soak_seconds = max(0.001, last_change - soak_start)
        faults = injector.stop()
        faults["watches cut"] = injector.watches_cut
        log(f"kube_fault_soak: faults off after {soak_seconds:.1f} s; waiting for the "
            f"garbage collector")

        # What the tasks left must go: with the deletions under way (a pod's grace period), or
        # by the collector's next turns, once they are older than its threshold.
        cluster.await_empty(10, lambda: check("deletions"))
        left_behind = {k: len(v) for k, v in cluster.managed(deleting=False).items()}
        leftovers = cluster.await_empty(2 * parse_seconds(gc[0]) + parse_seconds(gc[1]) + 30,
                                        lambda: check("the leftovers to go"))

        # Drain: C tasks running at once when SIGTERM comes; they must run to their end.
        server.call("POST", "/_test/tasks", {"tasks": drain_tasks})
        wait = time.monotonic() + 120
        while time.monotonic() < wait:
            check("the drain tasks")
            view = server.call("GET", "/_test/tasks")
            # Running: the agent's step started beside the runner's lifecycle step.
            reached = max(reached, sum(1 for t in drain_ids if len(view[t]["steps"]) > 1))
            if reached >= concurrency:
                break
            time.sleep(0.5)
        runner.proc.send_signal(signal.SIGTERM)
        time.sleep(1)
        gate.touch()
        code = runner.stop(timeout=120)
        drain_leftovers = cluster.await_empty(30, lambda: None)
        drain_failures = failure_texts(server, drain_ids)
        main_failures = failure_texts(server, main_ids)
    finally:
        gate.touch()
        if injector and injector.is_alive():
            injector.stopping.set()
        if runner and code is None:
            code = runner.stop(timeout=60)
        if server:
            server.new_calls()
            server.stop()
        cluster.stop()

    calls = server.calls
    outcomes, problems, counts = fault_soak.analyse(calls, main_ids)
    drain_outcomes, drain_problems, _ = fault_soak.analyse(calls, drain_ids)
    result.update({
        "soak_seconds": soak_seconds, "tasks_per_second": len(ended) / soak_seconds,
        "faults": faults, "outcomes": outcomes, "counts": counts, "calls": len(calls),
        "failures": main_failures, "drain_outcomes": drain_outcomes,
        "drain_reached": reached, "exit_code": code, "left_behind": left_behind,
        "agent_ends": sum(1 for c in calls if is_marker(c)),
    })
    drain_bad = []
    if drain_outcomes.get("completed", 0) != concurrency:
        drain_bad.append(f"drain outcomes {drain_outcomes}, failures {drain_failures}")
    if reached < concurrency:
        drain_bad.append(f"at most {reached} of {concurrency} drain tasks ran at once")
    result["verdicts"] = {
        "outcomes": problems,
        "agent": check_agents(calls, main_ids + drain_ids),
        "leftovers": [f"after the faults: {k} {v}" for k, v in leftovers.items() if v]
                     + [f"after the drain: {k} {v}" for k, v in drain_leftovers.items() if v],
        "drain": drain_bad + drain_problems,
        "exit": [] if code == 0 else [f"runner: {describe(code)}"],
    }
    return result


def parse_seconds(text):
    units = {"h": 3600, "m": 60, "s": 1}
    total, number = 0.0, ""
    for ch in text:
        if ch.isdigit() or ch == ".":
            number += ch
        else:
            total += float(number) * units[ch]
            number = ""
    return total


def report(result, out=print):
    out("")
    out(f"kubernetes-mode fault soak: {result['tasks']} tasks, one runner of capacity "
        f"{result['concurrency']}, seed {result['seed']}")
    out(f"  under faults         {result['soak_seconds']:.1f} s to the last outcome, "
        f"{result['tasks_per_second']:.2f} tasks/s, {result['calls']} recorded API calls")
    out("  faults taken         " + ", ".join(f"{k} {v}" for k, v in
                                                sorted(result["faults"].items())))
    out("  outcomes             " + ", ".join(f"{k} {v}" for k, v in
                                                sorted(result["outcomes"].items())))
    out(f"  claims               {result['counts']['claims']} for {result['tasks']} tasks; "
        f"{result['agent_ends']} task-agent runs ended")
    for text, n in result["failures"]:
        out(f"      {n} x {text}")
    out("  left for the GC      " + ", ".join(f"{k} {v}" for k, v in
                                                sorted(result["left_behind"].items())))
    out(f"  drain                {result['drain_reached']} of {result['concurrency']} running "
        f"at SIGTERM; outcomes {result['drain_outcomes']}")
    out(f"  exit                 {describe(result['exit_code'])}")
    return fault_soak.report_verdicts(result, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=pathlib.Path,
                        default=REPO / "build" / "src" / "quillbay-runner",
                        help="runner binary (default: build/src/quillbay-runner)")
    parser.add_argument("--tasks", type=int, default=200, help="tasks under faults")
    parser.add_argument("--concurrency", type=int, default=20, help="MAX_CONCURRENT_TASKS")
    parser.add_argument("--seed", type=int, default=1, help="seed of the fault generator")
    parser.add_argument("--fault-every", type=float, default=1.0,
                        help="mean seconds between injected faults")
    parser.add_argument("--weight", action="append", default=[], metavar="KIND=W",
                        help=f"relative weight of a fault kind; default {DEFAULT_WEIGHTS}")
    parser.add_argument("--time-limit", type=float, default=1800, help="seconds in all")
    parser.add_argument("--keep", action="store_true", help="keep logs and the call record")
    args = parser.parse_args()
    try:
        weights = {k: float(v) for k, v in (w.split("=", 1) for w in args.weight)}
    except ValueError:
        parser.error("--weight takes KIND=W")
    if set(weights) - set(DEFAULT_WEIGHTS):
        parser.error(f"fault kinds are {sorted(DEFAULT_WEIGHTS)}")
    if args.tasks < 1 or args.concurrency < 1 or args.fault_every <= 0:
        parser.error("--tasks, --concurrency and --fault-every must be positive")
    if not args.binary.is_file():
        print(f"kube_fault_soak: no runner binary at {args.binary}", file=sys.stderr)
        return 1
    for tool in ("kubectl", "unshare"):
        if shutil.which(tool) is None:
            print(f"kube_fault_soak: {tool} is not installed", file=sys.stderr)
            return 1

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="kube-fault-soak-"))
    err = lambda s: print(s, file=sys.stderr, flush=True)
    try:
        private = workdir / "quillbay-runner"
        shutil.copy2(args.binary, private)  # a rebuild cannot swap it mid-run
        result = run_soak(private, workdir, args.tasks, args.concurrency, args.seed, weights,
                          args.fault_every, time_limit=args.time_limit, log=err)
    except (HarnessError, OSError) as e:
        err(f"kube_fault_soak: {e}")
        err(f"kube_fault_soak: logs and call record kept in {workdir}")
        return 1
    ok = report(result)
    if args.keep or not ok:
        print(f"Logs and call record: {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
