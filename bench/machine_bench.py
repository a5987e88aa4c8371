#!/usr/bin/env python3
"""Measures the whole runner process in machine mode against the local runner API.

    python3 bench/machine_bench.py [--binary PATH] [--tasks N] [--idle-seconds S]

Figures, each printed with its target:

  * claim answer -> task-agent start (median, p90 over N tasks): the time from the runner API
    sending a claim to the task-agent's first instruction;
  * resident memory (VmRSS) when idle after start-up, and its growth over N tasks run one after
    another in continuous mode (sampled after a warm-up of 20 tasks and after the N more);
  * CPU (utime + stime) while polling an empty queue for S seconds.

Two runner processes run one after the other, each against its own runner API server
(tools/runner_api_server.py): one with an empty queue (idle memory and CPU), one with a queue
of 20 + N tasks. The task-agent the server hands out is a tiny shell script that appends a
timestamp at its first instruction to a file; the claim answer time comes from the server's
call record. Logging is at level info in JSON, written to a file.

The runner claims the next task as soon as the last one has given its slot back, so the
continuous run takes well under a second per task; the idle run takes S seconds.

Exit status: 0 when everything was measured (missed targets included), 1 when the harness
could not measure, 2 for a bad command line.
"""

import argparse
import json
import os
import pathlib
import secrets
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parent.parent
SERVER = REPO / "tools" / "runner_api_server.py"
AGENT_VERSION = "1.0.0-bench"
RESOURCE_CLASS = "bench/machine"
WARMUP_TASKS = 20
TASK_SECONDS = 0.5  # a generous estimate per task: the next claim follows a task at once
STALL_LIMIT = 60.0  # seconds without a finished task before the run counts as stuck
MIB = 1024 * 1024


class HarnessError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# The task-agent


def agent_script(starts_file):
    """A task-agent that appends "<start time> --allocation=<id>" to starts_file, then reads
    its token to the end and exits 0.

    Reading the token, as a real task-agent does, keeps standard input open until the runner
    has written it: a child gone before that write leaves the runner writing into a pipe
    without a reader."""
    starts = shlex.quote(str(starts_file))
    bash = shutil.which("bash")
    if bash and subprocess.run([bash, "-c", '[ -n "$EPOCHREALTIME" ]']).returncode == 0:
        # A built-in clock: no fork before the timestamp.
        return (f"#!{bash}\n"
                f'echo "${{EPOCHREALTIME/,/.}} $5" >>{starts}\n'
                "read -r _ || :\n")
    return ("#!/bin/sh\n"
            f'date "+%s.%N $5" >>{starts}\n'
            "read -r _ || :\n")


def read_starts(path):
    """{allocation: start time} from the agent's lines."""
    starts = {}
    if not path.exists():
        return starts
    for line in path.read_text().splitlines():
        stamp, _, arg = line.partition(" ")
        if not arg.startswith("--allocation="):
            raise HarnessError(f"unexpected task-agent line {line!r}: is --allocation still "
                               "the agent's 5th argument?")
        starts[arg[len("--allocation="):]] = float(stamp)
    return starts


def agent_startup_baseline(script, starts_file, runs=30):
    """Seconds from spawning the agent script (as the runner does: posix_spawn, token on a
    pipe) to its first instruction, one per run."""
    durations = []
    for i in range(runs):
        allocation = f"baseline-{i}"
        argv = [str(script), "_internal", "agent-runner", "--verbose",
                "--runnerAPIBaseURL=http://127.0.0.1:1", f"--allocation={allocation}"]
        r, w = os.pipe()
        t0 = time.time()
        pid = os.posix_spawn(str(script), argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, r, 0)])
        os.close(r)
        os.write(w, b"baseline-token")
        os.close(w)
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise HarnessError(f"the task-agent script failed on its own (wait status {status})")
        durations.append(read_starts(starts_file)[allocation] - t0)
    return durations


# ---------------------------------------------------------------------------------------------
# The runner API server and its call record


class Server:
    def __init__(self, workdir, name, tasks, agent_path):
        self.record_path = workdir / f"{name}-calls.jsonl"
        tasks_file = workdir / f"{name}-tasks.json"
        self.rc_token = secrets.token_urlsafe(24)
        tasks_file.write_text(json.dumps({
            "resource_classes": {self.rc_token: RESOURCE_CLASS},
            "agent": {"path": str(agent_path), "version": AGENT_VERSION},
            "tasks": tasks,
        }))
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

    def new_calls(self):
        """Calls recorded since the last look, added to self.calls."""
        if self._record is None:
            if not self.record_path.exists():
                return []
            self._record = open(self.record_path, encoding="utf-8")
        text = self._partial + self._record.read()
        lines = text.split("\n")
        self._partial = lines.pop()  # an incomplete last line waits for the next look
        fresh = [json.loads(line) for line in lines if line]
        self.calls.extend(fresh)
        return fresh

    def tasks_view(self):
        with urllib.request.urlopen(self.url + "/_test/tasks", timeout=30) as r:
            return json.load(r)

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()  # the server stops when its input closes
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self._record:
            self._record.close()


def make_tasks(count):
    return [{"task_id": f"bench-{i:05d}", "resource_class": RESOURCE_CLASS,
             "token": secrets.token_urlsafe(24), "allocation": f"alloc-{i:05d}",
             "agent_version": AGENT_VERSION, "job": {"steps": []}}
            for i in range(count)]


# ---------------------------------------------------------------------------------------------
# The runner process and /proc


class Runner:
    def __init__(self, binary, workdir, name, server):
        self.log_path = workdir / f"{name}-runner.log"
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLBAY_RUNNER_")}
        # Operators hand the resource-class token over this way; never on the command line.
        env["QUILLBAY_RUNNER_API_AUTH_TOKEN"] = server.rc_token
        argv = [str(binary), "machine", f"--api.url={server.url}", "--runner.name=bench",
                f"--runner.working-directory={workdir / (name + '-work')}",
                "--runner.cleanup-working-directory",
                f"--runner.task-agent-directory={workdir / (name + '-agents')}",
                "--runner.mode=continuous", "--logging.level=info", "--logging.format=json"]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def check_alive(self):
        if self.proc.poll() is not None:
            tail = self.log_path.read_bytes()[-1500:].decode("utf-8", "replace")
            raise HarnessError(f"the runner exited early ({describe_status(self.proc.returncode)})"
                               f"; the end of its log:\n{tail}")

    def status(self):
        """/proc/<pid>/status fields in bytes (memory) or as text."""
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                value = value.strip()
                out[key] = int(value.split()[0]) * 1024 if value.endswith(" kB") else value
        return out

    def cpu_ticks(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)

    def run_ns(self):
        """Nanoseconds on a CPU, summed over the live threads (finer than the ticks)."""
        total = 0
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def describe_status(code):
    if code is not None and code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


class MachineLoad:
    """The load average and the whole machine's busy share over an interval."""

    def __init__(self):
        self.load_start = read_loadavg()
        self.cpu_start = read_cpu_times()

    def finish(self):
        load_end = read_loadavg()
        busy0, total0 = self.cpu_start
        busy1, total1 = read_cpu_times()
        share = (busy1 - busy0) / max(1, total1 - total0)
        return (f"load average {self.load_start} -> {load_end}; {share * 100:.0f}% of "
                f"{os.cpu_count()} cores busy (all processes)")


def read_loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def read_cpu_times():
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle, iowait
    total = sum(values[:8])  # guest times are already in user and nice
    return total - idle, total


# ---------------------------------------------------------------------------------------------
# The measurements


def wait_for(predicate, runner, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        runner.check_alive()
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out waiting for {what}")
        time.sleep(0.2)


def measure_idle(binary, workdir, agent_path, idle_seconds):
    server = Server(workdir, "idle", [], agent_path)
    runner = None
    try:
        runner = Runner(binary, workdir, "idle", server)

        def claims():
            server.new_calls()
            return [c for c in server.calls if c["path"] == "/api/v3/runner/claim"]

        # Start-up has settled once the task-agent is in place and the first poll is answered.
        wait_for(claims, runner, 60, "the runner's first claim")
        time.sleep(2.0)
        runner.check_alive()
        load = MachineLoad()
        memory = runner.status()
        ticks0, ns0, t0, wall0 = runner.cpu_ticks(), runner.run_ns(), time.monotonic(), time.time()
        time.sleep(idle_seconds)
        ticks1, ns1, t1, wall1 = runner.cpu_ticks(), runner.run_ns(), time.monotonic(), time.time()
        memory_end = runner.status()
        runner.check_alive()
        polls = [c for c in claims() if wall0 <= c["time"] <= wall1]
        statuses = sorted({c["status"] for c in claims()})
        tick = os.sysconf("SC_CLK_TCK")
        wall = t1 - t0
        return {
            "rss": memory["VmRSS"], "rss_anon": memory["RssAnon"], "rss_file": memory["RssFile"],
            "threads": memory["Threads"], "rss_end": memory_end["VmRSS"],
            "cpu_share": (ticks1 - ticks0) / tick / wall, "ticks": ticks1 - ticks0,
            "tick_ms": 1000 / tick, "sched_share": (ns1 - ns0) / 1e9 / wall,
            "wall": wall, "polls": len(polls), "claim_statuses": statuses,
            "load": load.finish(),
        }
    finally:
        if runner:
            runner.stop()
        server.stop()


def measure_tasks(binary, workdir, agent_path, starts_file, count):
    total = WARMUP_TASKS + count
    server = Server(workdir, "tasks", make_tasks(total), agent_path)
    runner = None
    try:
        runner = Runner(binary, workdir, "tasks", server)
        cleanups = 0
        last_progress = time.monotonic()
        samples = {}  # tasks done -> VmRSS
        marks = {WARMUP_TASKS, total} | set(range(WARMUP_TASKS, total, 100))
        load = None
        while cleanups < total:
            runner.check_alive()
            fresh = server.new_calls()
            done = sum(1 for c in fresh if c["path"] == "/api/v2/task/event/cleanup")
            if done:
                crossed = [m for m in marks if cleanups < m <= cleanups + done]
                cleanups += done
                last_progress = time.monotonic()
                if crossed:
                    # Sampled just after a task: the next one may already be under way.
                    time.sleep(0.5)
                    mark = max(crossed)
                    samples[mark] = runner.status()["VmRSS"]
                    if mark == WARMUP_TASKS:
                        load = MachineLoad()
                    print(f"  {cleanups:5d}/{total} tasks done, VmRSS "
                          f"{samples[mark] / MIB:.2f} MiB", file=sys.stderr, flush=True)
            elif time.monotonic() - last_progress > STALL_LIMIT:
                raise HarnessError(f"no task finished for {STALL_LIMIT:.0f} s "
                                   f"({cleanups}/{total} done); see {runner.log_path}")
            time.sleep(0.25)
        runner.check_alive()

        view = server.tasks_view()
        unfinished = [t for t, v in view.items() if v["cleanups"] < 1]
        failed = {t: v["failures"] for t, v in view.items() if v["failures"]}
        if unfinished or failed:
            raise HarnessError(f"tasks not cleaned up: {unfinished[:5]}; failures: "
                               f"{dict(list(failed.items())[:3])}")
        return {"samples": samples, "calls": server.calls,
                "load": load.finish() if load else "not measured"}
    finally:
        if runner:
            runner.stop()
        server.stop()


def task_latencies(calls, starts, measured_allocations):
    """Per measured task: (claim -> config answered, config -> step start answered,
    step start answered -> agent start), all in seconds.

    One task slot: a task's calls all come between its claim and the next one."""
    claim = config = None
    claimed = False
    downloads_after_claim = 0
    out = []
    for c in calls:
        path = c["path"]
        if path == "/api/v3/runner/claim" and c["status"] == 200:
            claim, config, claimed = c["time"], None, True
        elif path == "/api/v2/task/config" and claim is not None:
            config = c["time"]
        elif path == "/api/v2/step/start" and claim is not None and config is not None:
            allocation = c["body"]["step"]["allocation"]
            if allocation in measured_allocations:
                if allocation not in starts:
                    raise HarnessError(f"the task-agent of {allocation} never started")
                out.append((config - claim, c["time"] - config, starts[allocation] - c["time"]))
            claim = config = None
        elif path.startswith("/agents/") and claimed:
            downloads_after_claim += 1
    if len(out) != len(measured_allocations):
        raise HarnessError(f"matched {len(out)} of {len(measured_allocations)} tasks to their "
                           "claims in the call record")
    return out, downloads_after_claim


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# ---------------------------------------------------------------------------------------------
# Output


def verdict(value, target):
    return "met" if value < target else "MISSED"


def row(name, value, target, shown, target_shown):
    return f"  {name:<46} {shown:>12}   {target_shown:<10} {verdict(value, target)}"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", type=pathlib.Path,
                        default=REPO / "build-bench" / "src" / "quillbay-runner",
                        help="runner binary (default: build-bench/src/quillbay-runner)")
    parser.add_argument("--tasks", type=int, default=1000,
                        help="tasks measured after the warm-up of 20 (default: 1000)")
    parser.add_argument("--idle-seconds", type=float, default=60.0,
                        help="length of the idle CPU measurement (default: 60)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the working directory (logs, call records) and print it")
    args = parser.parse_args()
    if args.tasks < 1 or args.idle_seconds <= 0:
        parser.error("--tasks and --idle-seconds must be positive")
    if not args.binary.is_file():
        print(f"machine_bench: no runner binary at {args.binary} (build it with "
              "scripts/build bench)", file=sys.stderr)
        return 1

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="machine-bench-"))
    try:
        # A private copy: a rebuild of the tree cannot swap the binary mid-measurement.
        binary = workdir / "quillbay-runner"
        shutil.copy2(args.binary, binary)
        starts_file = workdir / "agent-starts"
        agent_path = workdir / "task-agent"
        agent_path.write_text(agent_script(starts_file))
        agent_path.chmod(0o755)
        baseline_starts = workdir / "baseline-starts"
        baseline_agent = workdir / "baseline-agent"
        baseline_agent.write_text(agent_script(baseline_starts))
        baseline_agent.chmod(0o755)

        minutes = ((WARMUP_TASKS + args.tasks) * TASK_SECONDS + args.idle_seconds) / 60
        print(f"machine_bench: {args.binary} (measuring a private copy); about {minutes:.0f} "
              "minutes", file=sys.stderr, flush=True)
        print(f"machine_bench: idle run, {args.idle_seconds:.0f} s", file=sys.stderr, flush=True)
        idle = measure_idle(binary, workdir, agent_path, args.idle_seconds)
        print(f"machine_bench: continuous run, {WARMUP_TASKS} + {args.tasks} tasks",
              file=sys.stderr, flush=True)
        run = measure_tasks(binary, workdir, agent_path, starts_file, args.tasks)
        measured = {f"alloc-{i:05d}" for i in range(WARMUP_TASKS, WARMUP_TASKS + args.tasks)}
        parts, downloads = task_latencies(run["calls"], read_starts(starts_file), measured)
        baseline = agent_startup_baseline(baseline_agent, baseline_starts)
    except (HarnessError, OSError) as e:
        print(f"machine_bench: {e}", file=sys.stderr)
        print(f"machine_bench: logs and call records kept in {workdir}", file=sys.stderr)
        return 1

    ms = lambda s: f"{s * 1000:.2f} ms"
    totals = [sum(p) for p in parts]
    med, p90 = statistics.median(totals), percentile(totals, 90)
    samples = run["samples"]
    rss_warm, rss_end = samples[WARMUP_TASKS], samples[WARMUP_TASKS + args.tasks]
    growth = rss_end - rss_warm

    print()
    print("quillbay-runner machine mode, whole process against the local runner API")
    print(f"  {'figure':<46} {'measured':>12}   {'target':<10}")
    print(row("claim answer -> task-agent start, median", med, 0.020, ms(med), "< 20 ms"))
    print(row("claim answer -> task-agent start, p90", p90, 0.020, ms(p90), "< 20 ms"))
    print(row("resident memory, idle after start-up", idle["rss"], 10 * MIB,
              f"{idle['rss'] / MIB:.2f} MiB", "< 10 MiB"))
    print(row(f"resident memory growth over {args.tasks} tasks", growth, 1 * MIB,
              f"{growth / MIB:+.2f} MiB", "< 1 MiB"))
    print(row(f"CPU while idle-polling ({idle['wall']:.0f} s)", idle["cpu_share"], 0.001,
              f"{idle['cpu_share'] * 100:.3f} %", "< 0.1 %"))

    print()
    print(f"Latency over {len(totals)} tasks after a warm-up of {WARMUP_TASKS} (max "
          f"{ms(max(totals))}): from the claim answer leaving")
    print("the runner API to the task-agent's first instruction. The task-agent was downloaded "
          "at start-up,")
    print(f"before any claim (downloads during the tasks: {downloads}). Medians (p90) of its "
          "parts:")
    labels = ["claim handling, hand-over to the task worker, task configuration call",
              "\"Task lifecycle\" step start call",
              "working-directory preparation, task-agent spawn, agent interpreter start"]
    for i, label in enumerate(labels):
        values = [p[i] for p in parts]
        print(f"  {ms(statistics.median(values)):>9} ({ms(percentile(values, 90))})  {label}")
    print("Both calls include the runner API server's own time to answer. Started directly, "
          "the agent")
    print(f"script takes {ms(statistics.median(baseline))} (median) from posix_spawn to its "
          "first instruction.")

    print()
    print(f"Memory idle after start-up: VmRSS {idle['rss'] / MIB:.2f} MiB (anonymous "
          f"{idle['rss_anon'] / MIB:.2f}, file-backed {idle['rss_file'] / MIB:.2f}), "
          f"{idle['threads']} threads;")
    print(f"{idle['rss_end'] / MIB:.2f} MiB at the end of the idle run. VmRSS between tasks "
          "(MiB) by tasks done:")
    print("  " + ", ".join(f"{n}: {v / MIB:.2f}" for n, v in sorted(samples.items())))

    print()
    tick_share = idle["tick_ms"] / 1000 / idle["wall"]
    print(f"CPU idle: {idle['ticks']} ticks of {idle['tick_ms']:.0f} ms in {idle['wall']:.1f} s "
          f"(one tick is {tick_share * 100:.3f} %); {idle['sched_share'] * 100:.3f} % by the")
    print(f"scheduler's nanosecond count; {idle['polls']} polls in the window, answered "
          f"{idle['claim_statuses']}.")

    print()
    print(f"Machine during the idle run: {idle['load']}")
    print(f"Machine during the measured tasks: {run['load']}")
    sys.stdout.flush()
    if args.keep:
        print(f"Kept: {workdir}")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
