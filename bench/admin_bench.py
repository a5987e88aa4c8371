#!/usr/bin/env python3
"""Load on the admin server: wrk against /ready of a machine-mode runner on loopback.

Usage: python3 bench/admin_bench.py [--binary PATH] [--seconds S] [--connections 1,32]

Starts the local runner API with an empty queue and the runner (default
build-bench/src/quillbay-runner) with its admin server on a free loopback port and logging at
level info (where successful probes are kept for one trace in a hundred). For each connection
count, wrk (Debian's `wrk`) runs S seconds (default 10) against /ready; the runner's CPU time is
read from /proc around each run. Prints requests per second, p50 and p99 latency, errors, the
runner's CPU milliseconds per 1,000 requests and its resident memory before and after. wrk and
the runner share the machine: compare figures only from quiet machines and the same run. The
exit status is non-zero only when the harness could not measure.
"""

import argparse
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from machine_bench import REPO, HarnessError, Server, agent_script  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def to_ms(text):
    """A wrk latency ("812.00us", "1.20ms", "2.01s") in milliseconds."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    if not m:
        raise HarnessError(f"unreadable latency {text!r}")
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]


def run_wrk(wrk, url, connections, seconds):
    threads = min(connections, 2)
    out = subprocess.run([wrk, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "--timeout", "5s", url],
                         capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise HarnessError(f"wrk failed: {out.stderr.strip()}")
    text = out.stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    total = int(re.search(r"(\d+) requests in", text).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    sock = re.search(r"Socket errors: (.*)", text)
    errors = (int(non2xx.group(1)) if non2xx else 0, sock.group(1) if sock else "none")
    return rps, total, p50, p99, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(REPO / "build-bench" / "src" / "quillbay-runner"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", default="1,32")
    args = parser.parse_args()
    wrk = shutil.which("wrk")
    if not wrk:
        raise HarnessError("wrk is not installed (scripts/install-deps)")
    if not os.path.exists(args.binary):
        raise HarnessError(f"no runner binary at {args.binary}")

    with tempfile.TemporaryDirectory(prefix="qb-admin-bench-") as tmp:
        workdir = pathlib.Path(tmp)
        agent = workdir / "agent"
        agent.write_text(agent_script(workdir / "starts"))
        agent.chmod(0o755)
        server = Server(workdir, "admin", [], agent)
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLBAY_RUNNER_")}
        env["QUILLBAY_RUNNER_API_AUTH_TOKEN"] = server.rc_token
        log = open(workdir / "runner.log", "wb")
        runner = subprocess.Popen(
            [args.binary, "machine", f"--api.url={server.url}", "--runner.name=bench",
             f"--runner.working-directory={workdir / 'work'}",
             f"--runner.task-agent-directory={workdir / 'agents'}",
             f"--admin.address=127.0.0.1:{port}", "--logging.level=info",
             "--logging.format=json"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            url = f"http://127.0.0.1:{port}/ready"
            deadline = time.monotonic() + 30
            while True:
                try:
                    urllib.request.urlopen(url, timeout=1).read()
                    break
                except OSError:
                    if runner.poll() is not None or time.monotonic() > deadline:
                        raise HarnessError("the admin server did not answer")
                    time.sleep(0.1)
            print(f"runner {args.binary}, /ready on 127.0.0.1:{port}, {args.seconds} s per run, "
                  f"load average {os.getloadavg()[0]:.2f}")
            print(f"{'conns':>5} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'errors':>18} "
                  f"{'CPU ms/1k req':>14} {'RSS MiB':>15}")
            for n in (int(c) for c in args.connections.split(",")):
                rss_before = rss_mib(runner.pid)
                cpu_before = cpu_seconds(runner.pid)
                rps, total, p50, p99, (non2xx, sock) = run_wrk(wrk, url, n, args.seconds)
                cpu = cpu_seconds(runner.pid) - cpu_before
                rss_after = rss_mib(runner.pid)
                per_k = cpu * 1000 / (total / 1000) if total else float("nan")
                errors = f"{non2xx} non-2xx" + ("" if sock == "none" else f", {sock}")
                print(f"{n:>5} {rps:>9.0f} {p50:>8.3f} {p99:>8.3f} {errors:>18} {per_k:>14.2f} "
                      f"{rss_before:>6.1f} -> {rss_after:>5.1f}")
        finally:
            runner.terminate()
            runner.wait(timeout=30)
            log.close()
            server.stop()


if __name__ == "__main__":
    try:
        main()
    except HarnessError as e:
        print(f"admin_bench: {e}", file=sys.stderr)
        sys.exit(2)
