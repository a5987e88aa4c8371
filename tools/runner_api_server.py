#!/usr/bin/env python3
"""A local runner API server for development, demos and end-to-end tests.

It hands out tasks from a JSON file, serves task-agent releases and binaries, receives task and
step events, records every call, and injects faults on request. Python 3 standard library only.

Tasks file (JSON):

    {
      "resource_classes": {"<resource-class token>": "acme/small"},
      "agent": {"path": "/path/to/task-agent", "version": "1.0.0-dev-abc123"},   # optional
      "tasks": [
        {"task_id": "job1-0", "resource_class": "acme/small", "token": "<task token>",
         "allocation": "alloc-1", "agent_version": "1.0.0-dev-abc123",
         "job": {"steps": [{"name": "hello", "run": "echo hello"}]},
         "environment": {"secret": {"API_KEY": "s3"}, "built_in": {"CI": "true"}},
         "ssh_public_keys": [{"user_id": "u1", "public_key": "ssh-ed25519 AAAA..."}],
         "retries": 1}
      ]
    }

"agent.path" defaults to the sample task-agent next to this file. "retries" is how many times the
task may be unclaimed and put back into the queue; the next unclaim answers 409.

Runner API (the Authorization header carries "Bearer <token>"):
    POST /api/v3/runner/claim        resource-class token; 200 claim, 204 queue empty, 401
    POST /api/v3/runner/unclaim      task token; 200 requeued, 409 retries exhausted
    GET  /api/v2/task/config         task token
    POST /api/v2/task/event/fail     task token; the Base64 "message" is decoded and stored
    POST /api/v2/task/event/cleanup  task token
    POST /api/v2/step/start|output|end   task token; steps stored per task, output in order
    GET  /api/v2/tasks/download?arch=&os=&version=   {url, checksum, version}; linux amd64/arm64
    GET  /agents/<version>/task-agent                the binary itself

Test API (not recorded):
    GET    /_test/calls    every API call in order: method, path, query, headers (Authorization
                           written as REDACTED), body (JSON-decoded; Base64 fields decoded; task
                           tokens REDACTED), status, time (wall clock as from time.time(), taken
                           just after the answer went out; for a dropped call, just before the
                           connection closes)
    GET    /_test/tasks    per task: state, unclaims, failures, cleanups, steps with output
    POST   /_test/faults   queue a fault for the next matching calls, e.g.
                           {"path": "/api/v3/runner/claim", "status": 503, "count": 3}
                           {"status": 429}  {"delay": 2.5}  {"drop": true}
                           "path" absent matches every API call; "count" defaults to 1; a delay
                           may be combined with a status. Further keys:
                           "retry_after": N   a Retry-After header of N seconds with the status
                           "drop": "mid"      the call is handled, then the answer is cut: the
                                              status line, headers and half the body go out and
                                              the connection closes (true: closed before any
                                              answer, the call not handled)
                           "corrupt": true    a task-agent download gets bytes that do not match
                                              its checksum (same length)
                           A claim whose answer is cut, or whose client has gone when a delayed
                           answer is ready, puts its task back in the queue, as the expiry of the
                           claim's lease would on a real service.
    DELETE /_test/faults   clear pending faults
    POST   /_test/chaos    random faults on every API call and task-agent download until
                           DELETE /_test/chaos, drawn from a generator seeded with "seed", e.g.
                           {"seed": 7, "rates": {"burst": 0.01, "429": 0.01, "drop": 0.01,
                            "slow": 0.005, "corrupt": 0.2}, "burst": [2, 4], "retry_after": 1,
                            "slow": 6.0}
                           rates are per call: "burst" starts a run of 2 to 4 (the "burst" range)
                           answers 500/502/503 on the calls that follow on that path; "429" comes
                           with Retry-After "retry_after" seconds; "drop" cuts the answer as
                           "drop": "mid" does; "slow" delays the answer by "slow" seconds (past
                           the client's deadline); "corrupt" applies to task-agent downloads only
                           (the only fault they get). Queued faults take precedence. Each faulted
                           call's record has "fault" with "kind". A new POST restarts the
                           generator and the counts.
    POST   /_test/tasks    {"tasks": [...]}: more tasks, as in the file, queued after the others
    GET    /_test/chaos    {"active": bool, "faults": {kind: count}}
    DELETE /_test/chaos    stop injecting (the counts stay)

Every call's record has "arrival", its number in the order the requests came in (the calls are
listed in the order their answers went out). Calls made with a task token carry "task_id"; a
claim that hands out a task carries "claimed" (its task id). A call handled whose answer could
not be written (the client had gone) is recorded with status null and "answer_lost": true.

Output: with --tls, "CA <path of the CA certificate>"; then one line "READY <base-url>". Read
lines until the one starting with READY. The server binds 127.0.0.1 only and stops when its
standard input closes, on SIGTERM or on SIGINT.
"""

import argparse
import base64
import binascii
import copy
import hashlib
import http.server
import json
import os
import pathlib
import random
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
JSON_TYPE = "application/json; charset=utf-8"
BASE64_FIELDS = ("message", "out")


class State:
    """Everything the server knows; every access holds `lock`."""

    def __init__(self, tasks_file, record_path):
        # Reentrant: a handler answers while holding it, and answering counts under it.
        self.lock = threading.RLock()
        # Guarded by lock:
        self.class_by_token = dict(tasks_file.get("resource_classes", {}))
        self.tasks = {}  # task_id -> task dict (from the file) plus what happened to it
        self.by_token = {}  # task token -> task_id
        self.queue = []  # task ids waiting to be claimed, in order
        self.calls = []
        # Calls whose answer has gone out but which are not in calls yet: a test that read
        # calls right after its answer would otherwise miss the last one.
        self.unrecorded = 0
        self.recorded = threading.Condition(self.lock)
        self.arrivals = 0  # API requests received so far
        self.faults = []
        self.chaos = None  # {"rng", "rates", "burst", "retry_after", "slow", "bursts": {path: n}}
        self.chaos_counts = {}
        self.add_tasks(tasks_file.get("tasks", []))
        agent = tasks_file.get("agent", {})
        self.agent_path = pathlib.Path(agent.get("path", HERE / "sample_task_agent.py"))
        self.agent_version = agent.get("version", "1.0.0-dev-0")
        self.agent_sha256 = sha256_file(self.agent_path)
        self.record = open(record_path, "a", encoding="utf-8") if record_path else None

    def add_tasks(self, tasks):
        """Queues tasks given as in the tasks file; the caller holds lock (or is __init__)."""
        for t in tasks:
            if t["task_id"] in self.tasks or t["token"] in self.by_token:
                raise ValueError(f"task {t['task_id']} or its token is already known")
        for t in tasks:
            task = dict(t, state="queued", unclaims=0, failures=[], cleanups=0, steps={})
            self.tasks[t["task_id"]] = task
            self.by_token[t["token"]] = t["task_id"]
            self.queue.append(t["task_id"])

    def add_call(self, call, answered=False):
        # Taken before the lock, so that a busy test API does not shift it.
        call["time"] = time.time()
        with self.lock:
            self.calls.append(call)
            if answered:
                self.unrecorded -= 1
                self.recorded.notify_all()
            if self.record:
                self.record.write(json.dumps(call) + "\n")
                self.record.flush()

    def take_fault(self, path):
        with self.lock:
            for fault in self.faults:
                if fault.get("path") in (None, path):
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        self.faults.remove(fault)
                    return fault
            return self.chaos_fault(path)

    def chaos_fault(self, path):
        """A random fault for a call on path, or None; the caller holds lock."""
        c = self.chaos
        if c is None:
            return None
        rng, rates = c["rng"], c["rates"]
        if path.startswith("/agents/"):
            fault = {"corrupt": True} if rng.random() < rates.get("corrupt", 0) else None
            kind = "corrupt"
        elif c["bursts"].get(path):
            c["bursts"][path] -= 1
            fault, kind = {"status": rng.choice((500, 502, 503))}, "5xx"
        else:
            roll, fault = rng.random(), None
            for kind in ("burst", "429", "drop", "slow"):
                rate = rates.get(kind, 0)
                if roll < rate:
                    break
                roll -= rate
            else:
                return None
            if kind == "burst":
                low, high = c["burst"]
                c["bursts"][path] = rng.randint(low, high) - 1
                fault, kind = {"status": rng.choice((500, 502, 503))}, "5xx"
            elif kind == "429":
                fault = {"status": 429, "retry_after": c["retry_after"]}
            elif kind == "drop":
                fault = {"drop": "mid"}
            else:
                fault = {"delay": c["slow"]}
        if fault is None:
            return None
        fault["kind"] = kind
        self.chaos_counts[kind] = self.chaos_counts.get(kind, 0) + 1
        return fault


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def decode_body(raw):
    """JSON-decodes a request body, decoding Base64 fields and hiding task tokens.

    Returns (decoded, error text or None)."""
    if not raw:
        return None, None
    try:
        body = json.loads(raw)
    except ValueError as e:
        return raw.decode("utf-8", "replace"), f"body is not JSON: {e}"
    if not isinstance(body, dict):
        return body, "body is not a JSON object"
    for key in BASE64_FIELDS:
        if isinstance(body.get(key), str):
            try:
                body[key] = base64.b64decode(body[key], validate=True).decode("utf-8", "replace")
            except (binascii.Error, ValueError):
                return body, f"{key} is not standard Base64"
    if "task_token" in body:
        body["task_token"] = "REDACTED"
    return body, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: the runner reuses its connections
    server_version = "runner-api-dev"
    # Headers and body go out in separate writes; without this, Nagle's algorithm and the
    # client's delayed ACK add 40 ms to every answer with a body.
    disable_nagle_algorithm = True
    state = None  # set by main()
    base_url = None

    def log_message(self, fmt, *args):  # quiet: calls are recorded instead
        pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def answering(self):
        """Counts the call as answered but not yet recorded; called before its answer goes out."""
        if self.call is not None and not self.answered:
            with self.state.lock:
                self.state.unrecorded += 1
            self.answered = True

    def answer(self, status, body=None, headers=()):
        if status in (204, 304):
            body = None  # these answers have no body; one would be read as the next answer
        data = b"" if body is None else json.dumps(body).encode()
        self.answering()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", JSON_TYPE)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.cut:
            # Half the body at most, then the connection closes: the client sees a short read.
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            return status
        self.wfile.write(data)
        return status

    def dispatch(self):
        self.fault, self.cut, self.call, self.answered = None, False, None, False
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if url.path.startswith("/_test/"):
            self.test_api(url.path, raw)
            return
        body, body_error = decode_body(raw)
        headers = {k: ("REDACTED" if k.lower() == "authorization" else v)
                   for k, v in self.headers.items()}
        with self.state.lock:
            self.state.arrivals += 1
            arrival = self.state.arrivals
        call = {"arrival": arrival, "method": self.command, "path": url.path,
                "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)),
                "headers": headers, "body": body}
        with self.state.lock:
            task_id = self.state.by_token.get(self.token())
        if task_id is not None:
            call["task_id"] = task_id
        self.call = call
        self.fault = fault = self.state.take_fault(url.path)
        if fault:
            call["fault"] = {k: v for k, v in fault.items() if k != "count"}
            if fault.get("delay"):
                time.sleep(fault["delay"])
            if fault.get("drop") is True:
                call["status"] = None
                self.state.add_call(call, self.answered)
                self.close_connection = True
                return
            if fault.get("status"):
                extra = [("Retry-After", str(fault["retry_after"]))] \
                    if fault.get("retry_after") is not None else []
                call["status"] = self.answer(fault["status"], {"message": "injected fault"},
                                             extra)
                self.state.add_call(call, self.answered)
                return
            self.cut = fault.get("drop") == "mid"
        try:
            if body_error:
                call["status"] = self.answer(400, {"message": body_error})
            else:
                try:
                    call["status"] = self.route(url, body)
                except KeyError as e:
                    call["status"] = self.answer(400, {"message": f"missing member {e}"})
        except (BrokenPipeError, ConnectionResetError):
            # Handled, but the client had gone (it gave up on a slow answer).
            call["status"], call["answer_lost"] = None, True
            self.close_connection = True
        if self.cut:
            call["status"] = None
            self.close_connection = True
        self.state.add_call(call, self.answered)

    def client_gone(self):
        """True when the client has closed its end (it gave up waiting)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            peek = socket.MSG_PEEK | socket.MSG_DONTWAIT
            return bool(readable) and self.connection.recv(1, peek) == b""
        except OSError:
            return True
        except ValueError:  # a TLS socket cannot peek: assume the client is still there
            return False

    def token(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def route(self, url, body):
        s = self.state
        path, method = url.path, self.command
        if (method, path) == ("POST", "/api/v3/runner/claim"):
            return self.claim()
        if (method, path) == ("GET", "/api/v2/tasks/download"):
            q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            # The sample task-agent is a script: the same file serves both architectures.
            if q.get("os") != "linux" or q.get("arch") not in ("amd64", "arm64"):
                return self.answer(404, {"message": "no task-agent for this platform"})
            version = q.get("version") or s.agent_version
            return self.answer(200, {"url": f"{self.base_url}/agents/{version}/task-agent",
                                     "checksum": s.agent_sha256, "version": version})
        if method == "GET" and path.startswith("/agents/") and path.endswith("/task-agent"):
            return self.send_agent()
        with s.lock:
            task = s.tasks.get(s.by_token.get(self.token()))
            if task is None:
                return self.answer(401, {"message": "unknown task token"})
            if (method, path) == ("POST", "/api/v3/runner/unclaim"):
                if body is None or body["task_id"] != task["task_id"] or "task_token" not in body:
                    return self.answer(400, {"message": "task_id and task_token required"})
                if task["unclaims"] >= task.get("retries", 0):
                    return self.answer(409, {"message": "task retries exhausted"})
                task["unclaims"] += 1
                if task["state"] != "queued":
                    task["state"] = "queued"
                    s.queue.append(task["task_id"])
                return self.answer(200, {})
            if (method, path) == ("GET", "/api/v2/task/config"):
                return self.answer(200, {
                    "task_id": task["task_id"],
                    "task": {"ssh_public_keys": task.get("ssh_public_keys", [])},
                    "job": {"config": task.get("job", {})},
                    "environment": {"secret": task.get("environment", {}).get("secret", {}),
                                    "built_in": task.get("environment", {}).get("built_in", {})}})
            if (method, path) == ("POST", "/api/v2/task/event/fail"):
                task["failures"].append({"allocation": body["allocation"],
                                         "timestamp": body["timestamp"],
                                         "message": body["message"]})
                return self.answer(200, {})
            if (method, path) == ("POST", "/api/v2/task/event/cleanup"):
                task["cleanups"] += 1
                return self.answer(200, {})
            if method == "POST" and path.startswith("/api/v2/step/"):
                return self.step(task, path.rsplit("/", 1)[1], body)
        return self.answer(404, {"message": "no such endpoint"})

    def claim(self):
        s = self.state
        with s.lock:
            resource_class = s.class_by_token.get(self.token())
            if resource_class is None:
                return self.answer(401, {"message": "unknown resource class token"})
            if self.fault and self.fault.get("delay") and self.client_gone():
                # Nobody to hand a task to: the claim is not made.
                self.call["client_gone"] = True
                self.cut = True
                return None
            for task_id in s.queue:
                task = s.tasks[task_id]
                if task["resource_class"] == resource_class:
                    s.queue.remove(task_id)
                    if self.cut:  # the lease of a claim whose answer is lost runs out
                        s.queue.append(task_id)
                        self.call["requeued"] = task_id
                    else:
                        task["state"] = "claimed"
                        self.call["claimed"] = task_id
                    return self.answer(200, {"agent_version": task.get("agent_version", ""),
                                             "task_token": task["token"],
                                             "resource_class": resource_class,
                                             "allocation": task.get("allocation", "")})
        return self.answer(204)

    def step(self, task, kind, body):
        if kind not in ("start", "output", "end"):
            return self.answer(404, {"message": "no such endpoint"})
        head = body["step"]
        step = task["steps"].setdefault(str(head["step_id"]), {
            "step_id": head["step_id"], "name": None, "attributes": None, "chunks": [],
            "output": "", "result": None, "exit_code": None})
        if kind == "start":
            step["attributes"] = body["attributes"]
            step["name"] = body["attributes"].get("name")
        elif kind == "output":
            step["chunks"].append((head["sequence_number"], body["out"]))
            step["chunks"].sort(key=lambda c: c[0])  # stable: equal numbers keep arrival order
            step["output"] = "".join(c[1] for c in step["chunks"])
        else:
            step["result"] = body["attributes"]["result"]
            step["exit_code"] = body["attributes"]["exit_code"]
        return self.answer(200, {})

    def send_agent(self):
        path = self.state.agent_path
        size = path.stat().st_size
        corrupt = bool(self.fault and self.fault.get("corrupt"))
        self.answering()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent, limit = 0, size // 2 if self.cut else size
        with open(path, "rb") as f:  # streamed in chunks, never whole
            for chunk in iter(lambda: f.read(1 << 16), b""):
                if corrupt and sent == 0:
                    chunk = bytes([chunk[0] ^ 0xFF]) + chunk[1:]  # same length, wrong sum
                chunk = chunk[:max(0, limit - sent)]
                if chunk:
                    self.wfile.write(chunk)
                sent += len(chunk)
        self.wfile.flush()
        return 200

    def test_api(self, path, raw):
        s = self.state
        with s.lock:
            if (self.command, path) == ("GET", "/_test/calls"):
                s.recorded.wait_for(lambda: s.unrecorded == 0, timeout=5)
                return self.answer(200, copy.deepcopy(s.calls))
            if (self.command, path) == ("GET", "/_test/tasks"):
                view = {}
                for task_id, t in s.tasks.items():
                    steps = sorted(t["steps"].values(), key=lambda st: st["step_id"])
                    view[task_id] = {
                        "state": t["state"], "unclaims": t["unclaims"],
                        "failures": t["failures"], "cleanups": t["cleanups"],
                        "steps": [{k: v for k, v in st.items() if k != "chunks"} for st in steps]}
                return self.answer(200, view)
            if (self.command, path) == ("POST", "/_test/tasks"):
                try:
                    s.add_tasks(json.loads(raw)["tasks"])
                except (ValueError, TypeError, KeyError) as e:
                    return self.answer(400, {"message": f"bad tasks: {e}"})
                return self.answer(200, {})
            if (self.command, path) == ("GET", "/_test/chaos"):
                return self.answer(200, {"active": s.chaos is not None,
                                         "faults": dict(s.chaos_counts)})
            if (self.command, path) == ("DELETE", "/_test/chaos"):
                s.chaos = None
                return self.answer(200, {})
            if (self.command, path) == ("POST", "/_test/chaos"):
                try:
                    spec = json.loads(raw)
                    low, high = (int(v) for v in spec.get("burst", (2, 4)))
                    rates = {k: float(v) for k, v in spec.get("rates", {}).items()}
                    unknown = set(rates) - {"burst", "429", "drop", "slow", "corrupt"}
                    if unknown or not 1 <= low <= high:
                        raise ValueError(f"unknown rates {sorted(unknown)} or bad burst range")
                    s.chaos = {"rng": random.Random(spec.get("seed", 0)), "rates": rates,
                               "burst": (low, high), "bursts": {},
                               "retry_after": spec.get("retry_after", 1),
                               "slow": float(spec.get("slow", 6.0))}
                except (ValueError, TypeError, AttributeError) as e:
                    return self.answer(400, {"message": f"bad chaos: {e}"})
                s.chaos_counts = {}
                return self.answer(200, {})
            if (self.command, path) == ("DELETE", "/_test/faults"):
                s.faults.clear()
                return self.answer(200, {})
            if (self.command, path) == ("POST", "/_test/faults"):
                try:
                    fault = json.loads(raw)
                    fault["count"] = int(fault.get("count", 1))
                except (ValueError, TypeError, AttributeError) as e:
                    return self.answer(400, {"message": f"bad fault: {e}"})
                s.faults.append(fault)
                return self.answer(200, {})
        return self.answer(404, {"message": "no such test endpoint"})


def make_certificates(state_dir):
    """Creates a CA and a server certificate for 127.0.0.1 and localhost with openssl."""
    d = pathlib.Path(state_dir)
    d.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "7",
        "-subj", "/CN=runner-api-dev test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-new", *ec, "-keyout", d / "server.key", "-out", d / "server.csr",
        "-subj", "/CN=localhost")
    (d / "server.ext").write_text(
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    run("x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
        "-CAcreateserial", "-out", d / "server.pem", "-days", "7", "-extfile", d / "server.ext")
    return d / "ca.pem", d / "server.pem", d / "server.key"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tasks_file", help="JSON file with resource classes, agent and tasks")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any)")
    parser.add_argument("--record", metavar="FILE", help="append every call as JSON lines")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a generated CA")
    parser.add_argument("--state-dir", help="where --tls writes its certificates and keys "
                                            "(default: a new temporary directory)")
    args = parser.parse_args()

    with open(args.tasks_file, encoding="utf-8") as f:
        Handler.state = State(json.load(f), args.record)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    scheme = "http"
    if args.tls:
        state_dir = args.state_dir or tempfile.mkdtemp(prefix="runner-api-dev-")
        ca, cert, key = make_certificates(state_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake happens in the connection's own thread, so a stalled client
        # cannot hold up the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        scheme = "https"
        print(f"CA {ca}", flush=True)
    Handler.base_url = f"{scheme}://127.0.0.1:{server.server_address[1]}"

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def watch_stdin():  # the parent going away closes our standard input
        # os.read, not sys.stdin: a daemon thread blocked inside the buffered reader holds its
        # lock and makes the interpreter abort at exit.
        while os.read(0, 4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"READY {Handler.base_url}", flush=True)
    stop.wait()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
