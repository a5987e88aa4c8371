#!/usr/bin/env python3
"""A fault soak of machine mode: runners against the local runner API while it injects faults.

    python3 bench/fault_soak.py [--binary PATH] [--tasks N] [--concurrency C] [--seed S]

Machine mode runs one task at a time per process, so concurrency C is C runner processes
sharing one resource class (C capacity units in all), each with its own working and task-agent
directories, against one tools/runner_api_server.py. Once every runner has made its first claim
(its task-agent downloaded intact), the server's random fault mode (POST /_test/chaos, seeded)
is switched on for N tasks: 5xx bursts, 429 with Retry-After, answers cut mid-body, answers
slower than the runner's 5-second per-attempt deadline, and corrupted task-agent downloads
(every --version-every tasks carry a newer task-agent version, so the runners download again).
The task-agent is a shell script that reads its token and exits 0.

Then the faults stop and 2 x C "slow" tasks are queued whose task-agent waits for a gate file:
the gate opens once C of them run at once (every capacity unit came back), or after a minute.
Finally every runner gets SIGTERM.

Checks, from the server's call record:
  outcomes      every claimed task got exactly one terminal outcome at the API per claim (task
                clean-up, failure report, or unclaim); a repeat counts only when the earlier
                call's answer never reached the runner (cut or too slow), as a retransmission
  steps         the runner's step of each claim was started and ended, and its output arrived
                in order, sequence numbers without gaps, repeats only as retransmissions
  capacity      C slow tasks in flight at once after the faults
  memory        each runner's resident memory grew < 1 MiB from the warm-up point to the end
  exit          every runner exited 0 on SIGTERM (no crash, no hang)

Exit status: 0 when every check passed, 1 when one failed or the harness could not run, 2 for
a bad command line.
"""

import argparse
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parent.parent
SERVER = REPO / "tools" / "runner_api_server.py"
RESOURCE_CLASS = "soak/machine"
BASE_VERSION = "1.0.00000-soak"
ATTEMPT_DEADLINE = 5.0  # the runner's per-attempt deadline for runner API calls
MIB = 1024 * 1024
OUTCOME_PATHS = {"/api/v2/task/event/fail": "fail", "/api/v2/task/event/cleanup": "cleanup",
                 "/api/v3/runner/unclaim": "unclaim"}
STEP_PATHS = ("/api/v2/step/start", "/api/v2/step/output", "/api/v2/step/end")

# Per call. A 429 keeps a client of the runner off the API for 10 seconds, so it stays rare.
DEFAULT_RATES = {"burst": 0.01, "429": 0.002, "drop": 0.01, "slow": 0.003, "corrupt": 0.25}


class HarnessError(Exception):
    pass


def agent_script(gate):
    """Exits 0 after reading the token; a "slow-" allocation (5th argument) first waits for the
    gate file."""
    return ("#!/bin/sh\n"
            'case "$5" in --allocation=slow-*)\n'
            f"  while [ ! -e '{gate}' ]; do sleep 0.2; done ;;\n"
            "esac\n"
            "read -r _ || :\n")


def version_of(index, every):
    return f"1.0.{index // every + 1:05d}-soak"


def make_tasks(prefix, count, every=None):
    return [{"task_id": f"{prefix}-{i:05d}", "resource_class": RESOURCE_CLASS,
             "token": secrets.token_urlsafe(18), "allocation": f"{prefix}-{i:05d}",
             "agent_version": version_of(i, every) if every else BASE_VERSION,
             "job": {"steps": []}, "retries": 2}
            for i in range(count)]


class Server:
    def __init__(self, workdir, tasks, agent_path, resource_class=RESOURCE_CLASS):
        self.record_path = workdir / "calls.jsonl"
        self.rc_token = secrets.token_urlsafe(24)
        tasks_file = workdir / "tasks.json"
        tasks_file.write_text(json.dumps({
            "resource_classes": {self.rc_token: resource_class},
            "agent": {"path": str(agent_path), "version": BASE_VERSION}, "tasks": tasks}))
        tasks_file.chmod(0o600)
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVER), str(tasks_file), "--record", str(self.record_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.stop()
            raise HarnessError(f"runner API server did not start (said {line!r})")
        self.url = line.split()[1]
        self._record = None
        self._partial = ""
        self.calls = []

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data, method=method)
        with urllib.request.urlopen(request, timeout=60) as answer:
            raw = answer.read()
            return json.loads(raw) if raw else None

    def new_calls(self):
        """Calls recorded since the last look, added to self.calls."""
        if self._record is None:
            if not self.record_path.exists():
                return []
            self._record = open(self.record_path, encoding="utf-8")
        text = self._partial + self._record.read()
        lines = text.split("\n")
        self._partial = lines.pop()
        fresh = [json.loads(line) for line in lines if line]
        self.calls.extend(fresh)
        return fresh

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self._record:
            self._record.close()


class Runner:
    def __init__(self, binary, workdir, index, server, env_extra):
        self.name = f"soak-{index:02d}"
        self.log_path = workdir / f"{self.name}.log"
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLBAY_RUNNER_")}
        env.update(env_extra)
        env["QUILLBAY_RUNNER_API_AUTH_TOKEN"] = server.rc_token
        argv = [str(binary), "machine", f"--api.url={server.url}", f"--runner.name={self.name}",
                f"--runner.working-directory={workdir / (self.name + '-work')}",
                "--runner.cleanup-working-directory",
                f"--runner.task-agent-directory={workdir / (self.name + '-agents')}",
                "--runner.mode=continuous", "--logging.level=info", "--logging.format=json"]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise HarnessError(f"{self.name}: no VmRSS")

    def check_alive(self):
        if self.proc.poll() is not None:
            tail = self.log_path.read_bytes()[-1500:].decode("utf-8", "replace")
            raise HarnessError(f"{self.name} exited early ({describe(self.proc.returncode)}); "
                               f"the end of its log:\n{tail}")

    def terminate(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hang"
        finally:
            self.log.close()


def describe(code):
    if code == "hang":
        return "no exit within the timeout (killed)"
    if code is not None and code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


# ---------------------------------------------------------------------------------------------
# Reading the call record


def is_runner_call(c):
    return not c["headers"].get("User-Agent", "").startswith("sample-task-agent/")


def processed(c):
    """The server acted on the call: answered 2xx, or handled it and cut the answer."""
    fault = c.get("fault") or {}
    if c["status"] is None:
        return (fault.get("drop") == "mid" or c.get("answer_lost", False)) \
            and not c.get("client_gone")
    return 200 <= c["status"] < 300


def undelivered(c):
    """The runner never got this call's answer (cut, or later than its deadline)."""
    fault = c.get("fault") or {}
    return c["status"] is None or (fault.get("delay") or 0) >= ATTEMPT_DEADLINE


def episodes(calls):
    """{task_id: [[calls of claim 1], [calls of claim 2], ...]} in the order the requests
    arrived (a claim's record may follow the first call it led to)."""
    out = {}
    for c in sorted(calls, key=lambda c: c["arrival"]):
        if c["path"] == "/api/v3/runner/claim" and c.get("claimed"):
            out.setdefault(c["claimed"], []).append([])
        elif c.get("task_id") and is_runner_call(c):
            eps = out.get(c["task_id"])
            if not eps:
                raise HarnessError(f"call {c['path']} of {c['task_id']} before its claim")
            eps[-1].append(c)
    return out


def check_repeats(calls, what, problems, counts):
    """Calls processed more than once for one thing must be retransmissions: the runner got
    the answer of one of them at most (a slow original may be handled after its retry)."""
    if sum(1 for c in calls if not undelivered(c)) > 1:
        problems.append(f"{what} repeated after the runner had its answer")
    else:
        counts["retransmissions"] += len(calls) - 1


def check_episode(task_id, n, calls, problems, counts):
    """Checks one claim's calls; gives its outcome kind."""
    where = f"{task_id} (claim {n + 1})"
    done = {}
    for c in calls:
        if c["path"] in OUTCOME_PATHS and processed(c):
            done.setdefault(OUTCOME_PATHS[c["path"]], []).append(c)
    for kind, cs in done.items():
        check_repeats(cs, f"{where}: {kind}", problems, counts)
    if "unclaim" in done and "fail" in done:
        problems.append(f"{where}: both unclaimed and failed")
    outcome = ("unclaimed" if "unclaim" in done else "failed" if "fail" in done
               else "completed" if "cleanup" in done else None)
    if outcome is None:
        sent = [(c["path"].rsplit("/", 1)[1], c["status"], (c.get("fault") or {}).get("kind"))
                for c in calls if c["path"] in OUTCOME_PATHS]
        problems.append(f"{where}: no terminal outcome reached the API (outcome calls: {sent}; "
                        f"last calls: {[(c['path'], c['status']) for c in calls[-4:]]})")
        return "LOST"

    steps = {}
    for c in calls:
        if c["path"] in STEP_PATHS and processed(c):
            steps.setdefault(c["body"]["step"]["step_id"], []).append(c)
    for step_id, cs in steps.items():
        kinds = [c["path"].rsplit("/", 1)[1] for c in cs]
        if "start" not in kinds:
            problems.append(f"{where}: step {step_id} has calls but no start: {kinds}")
        if "end" not in kinds:
            problems.append(f"{where}: step {step_id} was never ended")
        for kind in ("start", "end"):
            if kinds.count(kind) > 1:
                check_repeats([c for c in cs if c["path"].endswith(kind)],
                              f"{where}: step {step_id} {kind}", problems, counts)
        by_seq, first_order = {}, []
        for c in cs:
            if c["path"].endswith("/output"):
                seq = c["body"]["step"]["sequence_number"]
                if seq not in by_seq:
                    first_order.append(seq)
                by_seq.setdefault(seq, []).append(c)
        if first_order != sorted(first_order):
            problems.append(f"{where}: step {step_id} output out of order: {first_order}")
        if by_seq and sorted(by_seq) != list(range(len(by_seq))):
            problems.append(f"{where}: step {step_id} output sequence has gaps: "
                            f"{sorted(by_seq)}")
        for seq, same in by_seq.items():
            if len(same) > 1:
                if len({c["body"]["out"] for c in same}) > 1:
                    problems.append(f"{where}: step {step_id} chunk {seq} sent with two texts")
                check_repeats(same, f"{where}: step {step_id} chunk {seq}", problems, counts)
        if "end" in kinds:
            last_end = max(i for i, k in enumerate(kinds) if k == "end")
            if any(not undelivered(c) for c in cs[last_end + 1:]):
                problems.append(f"{where}: step {step_id} output after its end")
    if not steps and outcome != "failed":
        problems.append(f"{where}: {outcome} without the runner's step")
    return outcome


def analyse(calls, task_ids):
    """(outcome counts, problems, counts) for the given tasks."""
    counts = {"retransmissions": 0, "claims": 0}
    outcomes, problems = {}, []
    by_task = episodes(calls)
    for task_id in task_ids:
        eps = by_task.get(task_id)
        if not eps:
            problems.append(f"{task_id}: never claimed")
            outcomes["unclaimed-never"] = outcomes.get("unclaimed-never", 0) + 1
            continue
        counts["claims"] += len(eps)
        kinds = [check_episode(task_id, n, ep, problems, counts) for n, ep in enumerate(eps)]
        if kinds[-1] == "unclaimed":
            problems.append(f"{task_id}: handed back and never claimed again")
        final = kinds[-1]
        outcomes[final] = outcomes.get(final, 0) + 1
    return outcomes, problems, counts


def max_in_flight(calls, task_ids):
    """The most tasks of task_ids between their claim and their last outcome call at once."""
    claimed = {}
    for c in calls:
        if c.get("claimed") in task_ids:
            claimed.setdefault(c["claimed"], []).append(c["time"])
    events = []
    for task_id, eps in episodes(calls).items():
        if task_id not in task_ids:
            continue
        for claim_time, ep in zip(claimed.get(task_id, []), eps):
            ends = [c["time"] for c in ep if c["path"] in OUTCOME_PATHS]
            if ends:
                events += [(claim_time, 1), (max(ends), -1)]
    most = current = 0
    for _, delta in sorted(events):
        current += delta
        most = max(most, current)
    return most


# ---------------------------------------------------------------------------------------------
# The run


def run_soak(binary, workdir, tasks, concurrency, seed, rates=None, version_every=200,
             stall_limit=120.0, time_limit=None, env=None, log=print, sample_memory=True):
    """Runs the soak in workdir; gives a dict of figures and verdicts. Raises HarnessError when
    it cannot run."""
    rates = dict(DEFAULT_RATES, **(rates or {}))
    gate = workdir / "gate"
    agent_path = workdir / "task-agent"
    agent_path.write_text(agent_script(gate))
    agent_path.chmod(0o755)
    main_tasks = make_tasks("soak", tasks, version_every)
    slow_tasks = make_tasks("slow", 2 * concurrency)
    main_ids = {t["task_id"] for t in main_tasks}
    slow_ids = {t["task_id"] for t in slow_tasks}
    server = Server(workdir, main_tasks, agent_path)
    runners = []
    result = {"tasks": tasks, "concurrency": concurrency, "seed": seed, "rates": rates}
    started = time.monotonic()
    deadline = started + time_limit if time_limit else None

    def check(what):
        for r in runners:
            r.check_alive()
        if deadline and time.monotonic() > deadline:
            raise HarnessError(f"time limit reached while waiting for {what}")

    try:
        runners = [Runner(binary, workdir, i, server, env or {}) for i in range(concurrency)]
        # Faults start once every runner has its first task-agent and has claimed.
        wait = time.monotonic() + 120
        while True:
            server.new_calls()
            first = {c["body"]["name"] for c in server.calls
                     if c["path"] == "/api/v3/runner/claim" and isinstance(c["body"], dict)}
            if len(first) >= concurrency:
                break
            check("the runners' first claims")
            if time.monotonic() > wait:
                raise HarnessError(f"only {len(first)} of {concurrency} runners claimed")
            time.sleep(0.2)
        server.call("POST", "/_test/chaos", {"seed": seed, "rates": rates, "burst": [2, 4],
                                             "retry_after": 1, "slow": ATTEMPT_DEADLINE + 1})
        chaos_start = time.monotonic()
        log(f"fault_soak: faults on; {tasks} tasks, {concurrency} runners, seed {seed}")

        warm_mark = max(1, min(200, tasks // 10))
        rss_warm = None
        progress, last_change, ended, seen = -1, time.monotonic(), set(), 0
        while True:
            check("the tasks")
            server.new_calls()
            ended.update(c["task_id"] for c in server.calls[seen:]
                         if c["path"] in OUTCOME_PATHS and c.get("task_id") in main_ids
                         and processed(c))
            seen = len(server.calls)
            done = len(ended)
            if done != progress:
                if progress // 1000 != done // 1000:
                    log(f"  {done}/{tasks} tasks with an outcome")
                progress, last_change = done, time.monotonic()
            if rss_warm is None and done >= warm_mark and sample_memory:
                rss_warm = [r.rss() for r in runners]
            if done >= tasks and all_settled(server, main_ids):
                break
            if time.monotonic() - last_change > stall_limit:
                log(f"fault_soak: no new outcome for {stall_limit:.0f} s; {done}/{tasks} tasks")
                break
            time.sleep(0.5)
        # Up to the last new outcome: a stall's wait is not work.
        soak_seconds = max(0.001, last_change - chaos_start)
        chaos = server.call("GET", "/_test/chaos")["faults"]
        server.call("DELETE", "/_test/chaos")
        log(f"fault_soak: faults off after {soak_seconds:.1f} s; capacity check")

        # Capacity: the slow tasks wait for the gate, opened once all units are busy.
        server.call("POST", "/_test/tasks", {"tasks": slow_tasks})
        reached, gate_wait = 0, time.monotonic() + 60
        while time.monotonic() < gate_wait:
            check("the slow tasks")
            server.new_calls()
            running = {c["task_id"] for c in server.calls
                       if c.get("task_id") in slow_ids and c["path"] == "/api/v2/step/start"
                       and processed(c)}
            ended = {c["task_id"] for c in server.calls
                     if c.get("task_id") in slow_ids and c["path"] in OUTCOME_PATHS}
            reached = max(reached, len(running - ended))
            if reached >= concurrency:
                break
            time.sleep(0.2)
        gate.touch()
        wait = time.monotonic() + 60 + stall_limit
        while not all_settled(server, slow_ids) and time.monotonic() < wait:
            check("the slow tasks to end")
            time.sleep(0.3)
        rss_end = [r.rss() for r in runners] if sample_memory else None
    finally:
        gate.touch()
        for r in runners:
            r.terminate()
        codes = [r.wait(timeout=60) for r in runners]
        server.new_calls()
        server.stop()

    calls = server.calls
    outcomes, problems, counts = analyse(calls, sorted(main_ids))
    slow_outcomes, slow_problems, _ = analyse(calls, sorted(slow_ids))
    in_flight = max_in_flight(calls, slow_ids)
    result.update({
        "soak_seconds": soak_seconds, "tasks_per_second": done / soak_seconds,
        "faults": chaos, "outcomes": outcomes, "counts": counts,
        "calls": len(calls), "slow_outcomes": slow_outcomes,
        "in_flight": in_flight, "in_flight_before_gate": reached,
        "rss_warm": rss_warm, "rss_end": rss_end, "exit_codes": codes,
    })
    verdicts = {
        "outcomes": [p for p in problems if not is_step_problem(p)],
        "steps": [p for p in problems if is_step_problem(p)],
        "capacity": ([] if reached >= concurrency and not slow_problems else
                     [f"at most {reached} of {concurrency} slow tasks in flight at once"]
                     + slow_problems),
        "exit": [f"{r.name}: {describe(code)}" for r, code in zip(runners, codes) if code != 0],
    }
    if sample_memory:
        growth = [e - w for w, e in zip(rss_warm or rss_end, rss_end)]
        result["rss_growth"] = growth
        verdicts["memory"] = [f"soak-{i:02d}: {g / MIB:+.2f} MiB" for i, g in enumerate(growth)
                              if g >= MIB]
        if rss_warm is None:
            verdicts["memory"].append("no warm-up sample (too few tasks ended)")
    result["verdicts"] = verdicts
    return result


def is_step_problem(text):
    return "): step " in text or "without the runner's step" in text


def all_settled(server, ids):
    """Every task of ids claimed (none queued) and with a terminal outcome after its last
    claim, by the server's task view."""
    view = server.call("GET", "/_test/tasks")
    return all(view[t]["state"] == "claimed" and (view[t]["cleanups"] or view[t]["failures"])
               for t in ids)


def report(result, out=print):
    mib = lambda v: f"{v / MIB:.2f} MiB"
    out("")
    out(f"machine-mode fault soak: {result['tasks']} tasks, {result['concurrency']} runners of "
        f"capacity 1, seed {result['seed']}")
    out(f"  under faults         {result['soak_seconds']:.1f} s to the last outcome, "
        f"{result['tasks_per_second']:.1f} tasks/s, {result['calls']} recorded calls")
    out("  faults injected      " + ", ".join(f"{k} {v}" for k, v in
                                                sorted(result["faults"].items())))
    out("  outcomes             " + ", ".join(f"{k} {v}" for k, v in
                                                sorted(result["outcomes"].items())))
    out(f"  claims               {result['counts']['claims']} for {result['tasks']} tasks; "
        f"{result['counts']['retransmissions']} retransmitted calls after lost answers")
    out(f"  capacity             {result['in_flight_before_gate']} slow tasks in flight at "
        f"once (of {result['concurrency']}); slow outcomes {result['slow_outcomes']}")
    if result.get("rss_end"):
        warm = result["rss_warm"] or result["rss_end"]
        out(f"  resident memory      warm-up {mib(min(warm))}..{mib(max(warm))}, end "
            f"{mib(min(result['rss_end']))}..{mib(max(result['rss_end']))}, growth max "
            f"{max(result['rss_growth']) / MIB:+.2f} MiB")
    out(f"  exit codes           {sorted(set(map(str, result['exit_codes'])))}")
    return report_verdicts(result, out)


def report_verdicts(result, out):
    """Prints each check's verdict with its first problems; True when every check passed."""
    failed = False
    for name, problems in result["verdicts"].items():
        out(f"  check {name:<14} {'ok' if not problems else f'FAILED ({len(problems)})'}")
        for p in problems[:10]:
            out(f"      {p}")
        failed = failed or bool(problems)
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=pathlib.Path,
                        default=REPO / "build" / "src" / "quillbay-runner",
                        help="runner binary (default: build/src/quillbay-runner)")
    parser.add_argument("--asan", action="store_true",
                        help="use build-asan/src/quillbay-runner (AddressSanitizer + UBSan)")
    parser.add_argument("--tasks", type=int, default=10000, help="tasks under faults")
    parser.add_argument("--concurrency", type=int, default=20, help="runner processes")
    parser.add_argument("--seed", type=int, default=1, help="seed of the fault generator")
    parser.add_argument("--rate", action="append", default=[], metavar="KIND=P",
                        help="a fault rate per call (burst, 429, drop, slow, corrupt); "
                             f"default {DEFAULT_RATES}")
    parser.add_argument("--version-every", type=int, default=200,
                        help="tasks per task-agent version (each new one is downloaded)")
    parser.add_argument("--time-limit", type=float, default=3600, help="seconds in all")
    parser.add_argument("--keep", action="store_true", help="keep logs and the call record")
    args = parser.parse_args()
    try:
        rates = {k: float(v) for k, v in (r.split("=", 1) for r in args.rate)}
    except ValueError:
        parser.error("--rate takes KIND=P")
    if args.tasks < 1 or args.concurrency < 1 or args.version_every < 1:
        parser.error("--tasks, --concurrency and --version-every must be positive")
    binary = REPO / "build-asan" / "src" / "quillbay-runner" if args.asan else args.binary
    if not binary.is_file():
        print(f"fault_soak: no runner binary at {binary}", file=sys.stderr)
        return 1
    env = {}
    if args.asan:
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=23"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="fault-soak-"))
    err = lambda s: print(s, file=sys.stderr, flush=True)
    try:
        private = workdir / "quillbay-runner"
        shutil.copy2(binary, private)  # a rebuild cannot swap it mid-run
        # A sanitizer build's memory grows by design (ASan's quarantine and shadow): no check.
        result = run_soak(private, workdir, args.tasks, args.concurrency, args.seed, rates,
                          args.version_every, time_limit=args.time_limit, env=env, log=err,
                          sample_memory=not args.asan)
    except (HarnessError, OSError) as e:
        err(f"fault_soak: {e}")
        err(f"fault_soak: logs and call record kept in {workdir}")
        return 1
    ok = report(result)
    if args.keep or not ok:
        print(f"Logs and call record: {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
