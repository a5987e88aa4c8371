"""The local runner API server of tools/, driven from tests: start it, call it, build tasks."""

import json
import pathlib
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER = ROOT / "tools" / "runner_api_server.py"

RC_TOKEN = "rc-token-7f3a"
TASK_TOKEN = "task-token-91bd"
SECRET = "hunter2-secret"


def task(task_id, token, steps, retries=1):
    return {"task_id": task_id, "resource_class": "acme/small", "token": token,
            "allocation": f"alloc-{task_id}", "agent_version": "1.2.3-dev-abc",
            "job": {"steps": steps},
            "environment": {"secret": {"MY_SECRET": SECRET}, "built_in": {"GREETING": "world"}},
            "ssh_public_keys": [{"user_id": "u1", "public_key": "ssh-ed25519 AAAA"}],
            "retries": retries}


TWO_STEPS = [{"name": "greet", "run": 'echo "hello $GREETING in $PWD"; echo "$MY_SECRET"'},
             {"name": "fail", "run": "exit 3"}]


class Server:
    def __init__(self, proc, url, ca=None):
        self.proc, self.url, self.ca = proc, url, ca
        self.context = ssl.create_default_context(cafile=ca) if ca else None

    def call(self, method, path, token=None, body=None):
        """Returns (status, decoded JSON answer or None)."""
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        request = urllib.request.Request(self.url + path, data, headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10, context=self.context) as answer:
                raw = answer.read()
                return answer.status, json.loads(raw) if raw else None
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def claim(self, token=RC_TOKEN):
        return self.call("POST", "/api/v3/runner/claim", token,
                         {"name": "r1", "hostname": "h", "ip": "", "version": "0.1.0"})


def start_server(path, tasks, *args, resource_classes=None, agent=None):
    """Writes the tasks file at path and starts the server; gives (process, Server)."""
    spec = {"resource_classes": resource_classes or {RC_TOKEN: "acme/small"}, "tasks": tasks}
    if agent:
        spec["agent"] = agent
    path.write_text(json.dumps(spec))
    proc = subprocess.Popen([sys.executable, SERVER, path, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    ca = None
    for line in proc.stdout:
        if line.startswith("CA "):
            ca = line.split(" ", 1)[1].strip()
        if line.startswith("READY "):
            return proc, Server(proc, line.split(" ", 1)[1].strip(), ca)
    proc.kill()
    raise AssertionError("server ended before READY")
