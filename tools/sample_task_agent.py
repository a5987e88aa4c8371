#!/usr/bin/env python3
"""A sample task-agent: runs a job's steps as shell commands and reports them as steps.

Command line (exactly this order; the last flag is optional):

    sample_task_agent.py _internal agent-runner --verbose --runnerAPIBaseURL=URL
        --allocation=ID --disableSpinUpStep --disableIsolatedSSHDir=true|false
        --maxRunTime=DURATION --workDir=DIR [--sshAdvertiseAddr=ADDR]

In a task pod the runner gives a shorter form: "--disableIsolatedSSHDir" without a value and
"--pidfile=PATH" (where the agent writes its process id, for the pod's liveness probe) in place
of "--workDir="; steps then run in $HOME/project.

The task token is read from standard input (a trailing line end is ignored); it is never taken
from the command line or the environment. The job description ("job.config" of the task
configuration) lists the steps:

    {"steps": [{"name": "greet", "run": "echo hello"}, {"name": "test", "run": "make test"}]}

Each step runs with /bin/sh -c in DIR (created if missing) with the task's built-in and secret
environment added; secret values are masked in the reported output. Steps are reported with
step ids 1, 2, ...; a failed step does not stop the later ones. DURATION (such as 5h0m0s or
1m30s; 0s for none) bounds the whole run. For HTTPS, name the CA file with SSL_CERT_FILE.

Exit status: 0 when every step succeeded, 1 otherwise, 2 for a bad command line.
"""

import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

FLAGS = ["--verbose", "--runnerAPIBaseURL=", "--allocation=", "--disableSpinUpStep",
         "--disableIsolatedSSHDir=", "--maxRunTime=", "--workDir="]
UNITS = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "ns": 1e-9}


def log(text):
    print(f"task-agent: {text}", file=sys.stderr, flush=True)


POD_FLAGS = ["--verbose", "--runnerAPIBaseURL=", "--allocation=", "--disableSpinUpStep",
             "--disableIsolatedSSHDir", "--maxRunTime=", "--pidfile="]


def parse_args(argv):
    """Returns the flag values by name, or None when the command line breaks the contract."""
    if argv[:2] != ["_internal", "agent-runner"] or len(argv) not in (9, 10):
        return None
    if argv[8].startswith("--pidfile="):
        values = {"disableIsolatedSSHDir": "true"}
        flags = POD_FLAGS
    else:
        values = {}
        flags = FLAGS
    for arg, flag in zip(argv[2:], flags + ["--sshAdvertiseAddr="]):
        if flag.endswith("="):
            if not arg.startswith(flag):
                return None
            values[flag[2:-1]] = arg[len(flag):]
        elif arg != flag:
            return None
    if values["disableIsolatedSSHDir"] not in ("true", "false"):
        return None
    values["maxRunTime"] = parse_duration(values["maxRunTime"])
    return None if values["maxRunTime"] is None else values


def parse_duration(text):
    """Seconds in a duration such as 5h0m0s, 1m30s, 1.5s or 0s; None when malformed."""
    parts = re.findall(r"(\d+(?:\.\d+)?)(h|ms|us|µs|ns|m|s)", text)
    if text == "0":
        return 0.0
    if not parts or "".join(n + u for n, u in parts) != text:
        return None
    return sum(float(n) * UNITS[u] for n, u in parts)


class API:
    def __init__(self, base_url, token, allocation):
        self.base_url = base_url.rstrip("/")
        self.token = token
        self.allocation = allocation
        self.sequence = 0

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": f"Bearer {self.token}",
                   "Accept": "application/json; charset=utf-8",
                   "User-Agent": "sample-task-agent/1"}
        if data is not None:
            headers["Content-Type"] = "application/json; charset=utf-8"
        for attempt in range(5):  # transient failures: 5xx, 429, connection errors
            request = urllib.request.Request(self.base_url + path, data, headers, method=method)
            try:
                with urllib.request.urlopen(request, timeout=30) as answer:
                    raw = answer.read()
                    return json.loads(raw) if raw else None
            except urllib.error.HTTPError as e:
                if e.code < 500 and e.code != 429 or attempt == 4:
                    raise RuntimeError(f"{method} {path}: status {e.code}") from None
            except (urllib.error.URLError, ConnectionError) as e:
                if attempt == 4:
                    raise RuntimeError(f"{method} {path}: {e}") from None
            time.sleep(0.1 * 2 ** attempt)

    def step(self, kind, step_id, **members):
        self.sequence += 1
        head = {"allocation": self.allocation, "step_id": step_id,
                "timestamp": int(time.time() * 1000), "sequence_number": self.sequence}
        self.call("POST", f"/api/v2/step/{kind}", {"step": head, **members})


def run_step(api, step_id, step, work_dir, env, secrets, deadline):
    command = step.get("run", "")
    api.step("start", step_id, attributes={
        "type": "run", "name": step.get("name") or f"step {step_id}", "parallel": False,
        "phase": "", "command": command, "background": False, "insignificant": False})
    proc = subprocess.Popen(["/bin/sh", "-c", command], cwd=work_dir, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    # Output goes out chunk by chunk as it comes; the run time limit is checked between chunks
    # and at the end (a silent command past the limit is killed when it finally exits or writes).
    while chunk := os.read(proc.stdout.fileno(), 1 << 16):
        text = chunk
        for value in secrets:
            text = text.replace(value, b"********")
        api.step("output", step_id, out=base64.b64encode(text).decode())
        if deadline and time.monotonic() > deadline:
            proc.kill()
    code = proc.wait()
    if deadline and time.monotonic() > deadline and code == 0:
        code = -9
    result = "success" if code == 0 else "failed"
    api.step("end", step_id, attributes={"result": result, "exit_code": str(code)})
    log(f"step {step_id} {result} (exit code {code})")
    return code == 0


def main(argv):
    args = parse_args(argv)
    if args is None:
        print(__doc__, file=sys.stderr)
        return 2
    token = sys.stdin.read().rstrip("\r\n")
    if not token:
        log("no task token on standard input")
        return 1
    api = API(args["runnerAPIBaseURL"], token, args["allocation"])
    try:
        config = api.call("GET", "/api/v2/task/config")
        job = config.get("job", {}).get("config") or {}
        if isinstance(job, str):
            job = json.loads(job)
        environment = config.get("environment", {})
        secrets = environment.get("secret") or {}
        env = dict(os.environ, **(environment.get("built_in") or {}), **secrets)
        masked = [v.encode() for v in secrets.values() if v]
        if "pidfile" in args:
            os.makedirs(os.path.dirname(args["pidfile"]) or ".", exist_ok=True)
            with open(args["pidfile"], "w") as f:
                f.write(str(os.getpid()))
            args["workDir"] = os.path.join(os.path.expanduser("~"), "project")
        os.makedirs(args["workDir"], exist_ok=True)
        deadline = time.monotonic() + args["maxRunTime"] if args["maxRunTime"] else None
        log(f"task {config.get('task_id')}: {len(job.get('steps', []))} steps")
        ok = True
        for step_id, step in enumerate(job.get("steps", []), start=1):
            ok = run_step(api, step_id, step, args["workDir"], env, masked, deadline) and ok
        return 0 if ok else 1
    except (RuntimeError, ValueError, OSError, AttributeError) as e:
        log(f"failed: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
