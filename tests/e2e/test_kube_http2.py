"""HTTP/2 in the test cluster's API server (--http2, or "http2": true in the config): what
negotiates it, the real kubectl and curl multiplexing REST calls and watches over one
connection, streams that clients reset and watches that the server cuts, flow control,
requests that HTTP/2 has no place for, and HTTP/1.1 clients served as before."""

import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

import pytest
from conftest import ROOT, skip_without_kube_tools, start_kube_cluster
from polling import wait_until

pytest.importorskip("h2", reason="python3-h2 is not installed")
import h2client  # noqa: E402

H2 = ("--http2",)
DENIED_TOKEN = "h2-denied-7c1f"
CONFIG = {"tokens": {DENIED_TOKEN: {"user": "ci-bot", "deny": ["list nodes"]}}}
TABLE = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """One cluster with HTTP/2 on, for the tests that only add objects of their own names."""
    skip_without_kube_tools()
    c = start_kube_cluster(tmp_path_factory.mktemp("kube-h2"), CONFIG, H2)
    yield c
    c.stop()


def secret(name, labels=None, **data):
    return {"apiVersion": "v1", "kind": "Secret",
            "metadata": {"name": name, "labels": labels or {}}, "stringData": data}


def kubectl_env(cluster, **extra):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(cluster.workdir),
            "KUBECONFIG": cluster.kubeconfig, "KUBECACHEDIR": str(cluster.workdir / "kubecache"),
            **extra}


def negotiated(cluster, offer):
    context = ssl.create_default_context(cafile=cluster.ca)
    if offer:
        context.set_alpn_protocols(list(offer))
    port = urllib.parse.urlsplit(cluster.url).port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            return tls.selected_alpn_protocol()


# --- what negotiates HTTP/2


@pytest.mark.parametrize("config,args,alpn,curl_version", [
    (None, (), [None, None, None], "1.1"),
    (None, H2, ["h2", "http/1.1", None], "2"),
    ({"http2": True}, (), ["h2", "http/1.1", None], "2"),
], ids=["default", "--http2", "config"])
def test_alpn_offers_h2_only_when_http2_is_on(kube_cluster, config, args, alpn, curl_version):
    c = kube_cluster(config, args)
    offers = [("h2", "http/1.1"), ("http/1.1",), ()]
    assert [negotiated(c, offer) for offer in offers] == alpn
    out = subprocess.run(["curl", "-sS", "--http2", "--cacert", c.ca, "-o", "/dev/null",
                          "-H", f"Authorization: Bearer {c.token}",
                          "-w", "%{http_version} %{response_code}", c.url + "/version"],
                         capture_output=True, text=True, timeout=30)
    assert out.stdout == f"{curl_version} 200", out.stderr


@pytest.mark.parametrize("args,starts", [((), True), (H2, False)], ids=["http1", "http2"])
def test_without_python3_h2_only_http2_is_refused(tmp_path, args, starts):
    """The h2 module is imported only for HTTP/2: without it, HTTP/1.1 alone still runs."""
    fake = tmp_path / "no-h2" / "h2"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'h2'\", name='h2')\n")
    env = dict(os.environ, PYTHONPATH=str(fake.parent))
    proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "kube_test_cluster.py"),
                             "--port", "0", "--state-dir", str(tmp_path / "state"), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = proc.stdout.readline()
        proc.stdin.close()
        code = proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if starts:
        assert first.startswith("READY https://") and code == 0
    else:
        assert first == "" and code != 0
        assert "python3-h2" in proc.stderr.read()


# --- kubectl


def kubectl_logged(cluster, env, *args, input=None):
    """kubectl -v=6 with Go's HTTP/2 debug log; gives (stdout, the requests it logged as
    (method, path and query, status), the paths it sent as HTTP/2 streams)."""
    result = subprocess.run(["kubectl", "-v=6", *args], input=input, capture_output=True,
                            text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    return (result.stdout, *requests_and_streams(result.stderr))


def requests_and_streams(log):
    requests = [(m, urllib.parse.urlsplit(url)._replace(scheme="", netloc="").geturl(),
                 int(code))
                for m, url, code in re.findall(
                    r"round_trippers\.go:\d+\] (\w+) (https://\S+) (\d{3}) ", log)]
    # klog's lines only: the kubectl dispatcher in front of kubectl logs its own request.
    streams = re.findall(r'^[IWE]\d{4} .*http2: Transport encoding header ":path" = "(.*)"$',
                         log, re.M)
    return requests, streams


@pytest.mark.parametrize("http2", [True, False], ids=["h2", "http1"])
def test_kubectl_over_http2_and_over_http1(cluster, http2):
    """The same kubectl session over HTTP/2 and, with client-go's DISABLE_HTTP2, over
    HTTP/1.1: each REST call goes as an HTTP/2 stream exactly when HTTP/2 is on, exec always
    over HTTP/1.1 (a WebSocket upgrade)."""
    name = "kc-h2" if http2 else "kc-h1"
    env = kubectl_env(cluster, GODEBUG="http2debug=1",
                      **({} if http2 else {"DISABLE_HTTP2": "true"}))
    pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name},
           "spec": {"terminationGracePeriodSeconds": 1,
                    "containers": [{"name": "main", "image": "busybox"}]}}
    manifest = json.dumps({"apiVersion": "v1", "kind": "List",
                           "items": [pod, secret(name, a="1")]})
    logged = []

    def run(*args, input=None):
        out, requests, streams = kubectl_logged(cluster, env, *args, input=input)
        logged.append((requests, streams))
        return out

    assert run("create", "-f", "-", input=manifest).split() == \
        [f"pod/{name}", "created", f"secret/{name}", "created"]
    assert run("apply", "-f", "-", input=json.dumps(secret(name, a="2"))).strip() == \
        f"secret/{name} configured"
    got = json.loads(run("get", "secret", name, "-o", "json"))
    assert got["data"] == {"a": "Mg=="}
    run("wait", "--for=condition=Ready", f"pod/{name}", "--timeout=30s")
    assert "Started" in run("describe", "pod", name)
    assert run("exec", name, "--", "sh", "-c", "echo $((6 * 7))").strip() == "42"

    watcher = subprocess.Popen(["kubectl", "-v=6", "get", "secrets", "-l", f"w={name}",
                                "--watch", "--output-watch-events"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    try:
        wait_until(lambda: cluster.open_watches() == 1, what="kubectl's watch")
        run("create", "-f", "-", input=json.dumps(secret(f"{name}-w", {"w": name})))
        assert watcher.stdout.readline().split()[:2] == ["EVENT", "NAME"]
        assert watcher.stdout.readline().split()[:2] == ["ADDED", f"{name}-w"]
    finally:
        watcher.kill()
        _, log = watcher.communicate()
    logged.append(requests_and_streams(log))
    # The connection closed: its watch stream ends with it.
    wait_until(lambda: cluster.open_watches() == 0, what="the watch to end")
    run("delete", "pod", name, "--wait=false")
    run("delete", "secret", name, f"{name}-w")

    requests = [r for reqs, _ in logged for r in reqs]
    streams = {path for _, s in logged for path in s}
    rest = [path for _, path, code in requests if code != 101]
    upgrades = [path for _, path, code in requests if code == 101]
    assert len(upgrades) == 1 and "/exec?" in upgrades[0]
    assert any("watch=true" in path for path in rest)
    assert upgrades[0] not in streams
    if http2:
        assert set(rest) <= streams
    else:
        assert not streams


# --- HTTP/1.1 and HTTP/2 side by side


ANSWER_CASES = [
    pytest.param("GET", "/version", {}, None, id="version"),
    pytest.param("HEAD", "/version", {}, None, id="head"),
    pytest.param("GET", "/api/v1/nodes", {"accept": TABLE}, None, id="table"),
    pytest.param("GET", "/api/v1/namespaces/default/pods/no-such-pod", {}, None,
                 id="not-found"),
    pytest.param("GET", "/api/v1/nodes", {"token": DENIED_TOKEN}, None, id="rbac-denied"),
    pytest.param("GET", "/api/v1/nodes", {"token": ""}, None, id="no-credentials"),
    pytest.param("GET", "/api/v1/namespaces/default/secrets?fieldSelector=spec.x%3D1", {},
                 None, id="bad-field-selector"),
    pytest.param("POST", "/api/v1/namespaces/default/secrets?dryRun=All", {},
                 json.dumps(secret("dry", b="x")), id="create-dry-run"),
    pytest.param("POST", "/api/v1/namespaces/default/secrets?dryRun=All", {},
                 json.dumps(secret("big", blob="y" * 700000)), id="body-beyond-the-window"),
    pytest.param("POST", "/api/v1/namespaces/default/secrets", {},
                 '{"metadata": {"name": "Bad_Name"}}', id="invalid"),
    pytest.param("POST", "/api/v1/namespaces/default/secrets", {}, "not json", id="not-json"),
    pytest.param("GET", "/api/v1/namespaces/default/pods",
                 {"fault": {"status": 429, "retry_after": 3}}, None, id="fault-429"),
    pytest.param("GET", "/_test/faults", {}, None, id="test-endpoint"),
    pytest.param("OPTIONS", "/version", {}, None, id="unsupported-method"),
]


def http1(cluster, method, path, headers, body):
    import http.client
    port = urllib.parse.urlsplit(cluster.url).port
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=cluster.context, timeout=15)
    try:
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.getheaders(), answer.read()
    finally:
        conn.close()


def http2(cluster, method, path, headers, body):
    client = h2client.H2Client(cluster.url, cluster.ca)
    try:
        fields = [(n.lower(), v) for n, v in headers.items()]
        if body is not None:
            fields.append(("content-length", str(len(body))))
        stream = client.response(client.request(
            method, path, body=None if body is None else body.encode(), headers=fields))
        assert stream.reset is None
        names = [n for n, _ in stream.headers]
        assert names == [n.lower() for n in names]
        assert not {"connection", "keep-alive", "transfer-encoding"} & set(names)
        return stream.status, [h for h in stream.headers if h[0] != ":status"], \
            bytes(stream.data)
    finally:
        client.close()


@pytest.mark.parametrize("method,path,options,body", ANSWER_CASES)
def test_http1_and_http2_get_the_same_answers(cluster, method, path, options, body):
    """Both protocols reach the same handler: statuses, headers (but for HTTP/1.1's
    connection fields and the date) and bodies are the same, errors, RBAC refusals and
    injected faults included."""
    answers = []
    for send in (http1, http2):
        headers = {"Accept": options.get("accept", "application/json")}
        token = options.get("token", cluster.token)
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if body is not None:
            headers["Content-Type"] = "application/json"
        if "fault" in options:
            cluster.fault(path_regex=re.escape(path) + "$", **options["fault"])
        status, fields, data = send(cluster, method, path, headers, body)
        kept = sorted((n.lower(), v) for n, v in fields
                      if n.lower() not in ("date", "connection", "transfer-encoding",
                                           "keep-alive"))
        answers.append((status, kept, data))
    assert answers[0] == answers[1]
    assert answers[0][0] != 0


# --- curl: libcurl with nghttp2, as the runner


CURL_WRITE_OUT = "%{stderr}%{url} %{http_version} %{response_code} %{num_connects} " \
                 "%{exitcode}\n"


class Curl:
    """One curl process doing its transfers in parallel (at most parallel_max at once) over
    HTTP/2; each transfer is a list of options ending with its path. Collects what curl says
    of each transfer as it ends: {url: (http version, status, new connections, exit code)}."""

    def __init__(self, cluster, transfers, parallel_max=50):
        argv = ["curl", "--parallel", "--parallel-max", str(parallel_max)]
        for i, transfer in enumerate(transfers):
            if i:
                argv.append("--next")
            argv += ["--no-progress-meter", "--http2", "--cacert", cluster.ca,
                     "-H", f"Authorization: Bearer {cluster.token}", "-w", CURL_WRITE_OUT,
                     *transfer[:-1], cluster.url + transfer[-1]]
        self.base = cluster.url
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.log.append(line)

    def done(self):
        found = re.findall(r"(https://\S+) (\S+) (\d+) (\d+) (\d+)$", "".join(self.log), re.M)
        return {url[len(self.base):]: (version, int(code), int(connects), int(exit_code))
                for url, version, code, connects, exit_code in found}

    def finish(self):
        try:
            self.proc.wait(timeout=30)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        return self.done()


def test_curl_multiplexes_a_live_watch_with_rest_calls(cluster, tmp_path):
    """One connection: a watch streams the events of creates made on the same connection
    while they and other REST calls complete; the cut ends the watch cleanly."""
    _, listing = cluster.api("GET", "/api/v1/namespaces/default/secrets")
    rv = listing["metadata"]["resourceVersion"]
    watch = f"/api/v1/namespaces/default/secrets?watch=1&labelSelector=mux&resourceVersion={rv}"
    events = tmp_path / "watch.jsonl"
    rest = [["-X", "POST", "-H", "Content-Type: application/json", "-d",
             json.dumps(secret(f"mux-{i}", {"mux": "t"})),
             f"/api/v1/namespaces/default/secrets?n={i}"] for i in range(3)]
    rest += [["/version"], ["-H", f"Accept: {TABLE}", "/api/v1/nodes"],
             ["/api/v1/namespaces/default/pods/none"]]
    curl = Curl(cluster, [["-N", "-o", str(events), watch]] + [["-o", os.devnull, *t]
                                                              for t in rest])
    try:
        wait_until(lambda: len(curl.done()) == len(rest), what="the REST calls")
        wait_until(lambda: events.exists() and len(events.read_text().splitlines()) == 3,
                   what="three watch events")
        assert watch not in curl.done() and cluster.open_watches() == 1
        assert cluster.cut_watches() == 1
        done = curl.finish()
    finally:
        if curl.proc.poll() is None:
            curl.proc.kill()
    assert curl.proc.returncode == 0, curl.log
    assert {path: code for path, (_, code, _, _) in done.items()} == {
        watch: 200, "/version": 200, "/api/v1/nodes": 200,
        "/api/v1/namespaces/default/pods/none": 404,
        **{f"/api/v1/namespaces/default/secrets?n={i}": 201 for i in range(3)}}
    assert {version for version, _, _, _ in done.values()} == {"2"}
    assert sum(connects for _, _, connects, _ in done.values()) == 1
    got = [json.loads(line) for line in events.read_text().splitlines()]
    assert sorted((e["type"], e["object"]["metadata"]["name"]) for e in got) == \
        [("ADDED", f"mux-{i}") for i in range(3)]


def test_curl_resetting_a_watch_and_a_cut_leave_the_connection(cluster, tmp_path):
    """One transfer at a time on one connection: curl gives up on the first watch (its
    --max-time: RST_STREAM), and the server stops counting it while the second watch runs on
    the same connection; the cut ends the second one cleanly and a last call still goes over
    that connection."""
    nodes = tmp_path / "nodes.jsonl"
    secrets_watch = "/api/v1/namespaces/default/secrets?watch=1&labelSelector=reset"
    nodes_watch = "/api/v1/nodes?watch=1"
    curl = Curl(cluster, [["--max-time", "2", "-o", os.devnull, secrets_watch],
                          ["-N", "-o", str(nodes), nodes_watch],
                          ["-o", os.devnull, "/version"]], parallel_max=1)
    try:
        wait_until(lambda: nodes.exists() and nodes.read_text(), what="the second watch")
        wait_until(lambda: cluster.open_watches() == 1, what="the reset watch to end")
        assert cluster.cut_watches() == 1
        done = curl.finish()
    finally:
        if curl.proc.poll() is None:
            curl.proc.kill()
    assert done == {secrets_watch: ("2", 200, 1, 28), nodes_watch: ("2", 200, 0, 0),
                    "/version": ("2", 200, 0, 0)}


# --- streams, resets, cuts and GOAWAY on one connection


def test_many_streams_resets_cuts_and_goaway_on_one_connection(cluster):
    """45 watches and REST calls on one connection, as the runner holds them: each watch sees
    its own events; a PING is answered; a reset watch ends alone; the cut ends every watch
    stream with END_STREAM while a request still being sent goes on; GOAWAY ends the rest."""
    client = h2client.H2Client(cluster.url, cluster.ca, cluster.token)
    try:
        base = "/api/v1/namespaces/default/secrets"
        watches = [client.request("GET", f"{base}?watch=1&labelSelector=many%3D{i}")
                   for i in range(45)]
        pending = client.request("POST", base, headers=[("content-type", "application/json")],
                                 end=False)  # its body comes after the cut
        gets = [client.request("GET", path) for path in ("/version", "/api/v1/nodes") * 10]
        creates = [client.request("POST", base, json.dumps(secret(f"many-{i}", {"many": str(i)}))
                                  .encode(), [("content-type", "application/json")])
                   for i in (7, 30)]
        assert [client.response(s).status for s in gets] == [200] * 20
        assert [client.response(s).status for s in creates] == [201, 201]
        wait_until(lambda: cluster.open_watches() == 45, what="45 open watches")
        client.wait(lambda: all(client.streams[watches[i]].data for i in (7, 30)),
                    what="the events of watches 7 and 30")
        for i in (7, 30):
            event = json.loads(client.streams[watches[i]].lines()[0])
            assert (event["type"], event["object"]["metadata"]["name"]) == ("ADDED", f"many-{i}")
        assert all(not client.streams[w].data for i, w in enumerate(watches) if i not in (7, 30))
        client.ping()

        client.reset(watches[0])
        wait_until(lambda: cluster.open_watches() == 44, what="the reset watch to end")
        assert not any(client.streams[w].ended for w in watches[1:])

        assert cluster.cut_watches() == 44
        client.wait(lambda: all(client.streams[w].ended for w in watches[1:]),
                    what="the cut watch streams to end")
        assert all(client.streams[w].reset is None for w in watches[1:])
        assert not client.streams[pending].ended
        client.send(pending, json.dumps(secret("many-late")).encode())
        assert client.response(pending).status == 201
        assert client.response(client.request("GET", f"{base}/many-late")).status == 200

        late = [client.request("GET", f"{base}?watch=1&labelSelector=late%3D{i}")
                for i in range(3)]
        client.wait(lambda: all(client.streams[w].status == 200 for w in late),
                    what="three new watches")
        assert cluster.open_watches() == 3
        client.goaway()
        wait_until(lambda: cluster.open_watches() == 0, what="GOAWAY to end the watches")
        client.wait(lambda: client.closed, what="the server to close the connection")
    finally:
        client.close()


def test_a_stream_over_the_announced_limit_is_refused_alone(cluster):
    """The server announces 100 concurrent streams, as kube-apiserver 1.32 does; a client
    opening a 101st has that stream refused (a stream error, as Go's server answers) and keeps
    the connection and its 100 streams; once one of them ends, a new one is served."""
    client = h2client.H2Client(cluster.url, cluster.ca, cluster.token, limit=False)
    try:
        client.ping()
        assert client.conn.remote_settings.max_concurrent_streams == 100
        watches = [client.request("GET", "/api/v1/namespaces/default/secrets?watch=1"
                                         f"&labelSelector=limit%3D{i}") for i in range(100)]
        client.wait(lambda: all(client.streams[w].status == 200 for w in watches),
                    what="100 watch streams")
        over = client.response(client.request("GET", "/version"))
        assert (over.status, over.reset) == (None, 1)  # PROTOCOL_ERROR
        client.reset(watches[0])
        wait_until(lambda: client.response(client.request("GET", "/version")).status == 200,
                   what="a new stream once one ended")
        assert cluster.open_watches() == 99
        assert not any(client.streams[w].ended for w in watches[1:])
    finally:
        client.close()
    wait_until(lambda: cluster.open_watches() == 0, what="the closed connection's watches")


def test_flow_control_holds_an_answer_until_the_client_opens_its_window(cluster):
    """A client announcing a 16 KiB stream window and giving nothing back gets 16 KiB of a
    larger answer, no more (the h2 client would fail on more), while another stream is
    answered; each WINDOW_UPDATE lets more through, up to the whole answer."""
    items = [secret(f"flow-{i}", {"flow": "t"}, blob="x" * 3000) for i in range(40)]
    cluster.kubectl("create", "-f", "-", input=json.dumps({"apiVersion": "v1", "kind": "List",
                                                           "items": items}))
    path = "/api/v1/namespaces/default/secrets?labelSelector=flow"
    _, whole = cluster.api("GET", path)
    client = h2client.H2Client(cluster.url, cluster.ca, cluster.token, window=16384,
                               auto_ack=False)
    try:
        big = client.streams[client.request("GET", path)]
        client.wait(lambda: len(big.data) >= 16384, what="the first window's worth")
        client.pump(0.5)
        assert len(big.data) == 16384 and not big.ended
        small = client.response(client.request("GET", "/version"))
        assert small.status == 200 and json.loads(bytes(small.data))["major"] == "1"
        for _ in range(200):  # some 11 windows' worth
            if big.ended:
                break
            client.acknowledge()
            client.pump(0.2)
        assert json.loads(bytes(big.data)) == whole
    finally:
        client.close()


# --- requests that HTTP/2 has no place for


@pytest.fixture(scope="module")
def exec_pod(cluster):
    """A running pod to aim exec requests at."""
    pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "h2-exec"},
           "spec": {"terminationGracePeriodSeconds": 1,
                    "containers": [{"name": "main", "image": "busybox"}]}}
    cluster.kubectl("create", "-f", "-", input=json.dumps(pod))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/h2-exec", "--timeout=30s")
    return "/api/v1/namespaces/default/pods/h2-exec/exec?command=true&stdout=true"


UPGRADE = [("connection", "Upgrade"), ("upgrade", "websocket"),
           ("sec-websocket-version", "13"), ("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="),
           ("sec-websocket-protocol", "v5.channel.k8s.io")]


@pytest.mark.parametrize("target,headers,answer", [
    # Go's HTTP/2 server refuses connection-specific fields before any handler runs.
    ("exec", UPGRADE, (400, 'request header "Connection" is not valid in HTTP/2\n')),
    ("exec", UPGRADE[1:], (400, 'request header "Upgrade" is not valid in HTTP/2\n')),
    ("version", [("keep-alive", "5")], (400, 'request header "Keep-Alive" is not valid in '
                                             'HTTP/2\n')),
    ("version", [("te", "gzip")], (400, 'request header "TE" may only be "trailers" in '
                                        'HTTP/2\n')),
    ("version", [("te", "trailers")], (200, None)),
    # An exec that reaches the API server without its upgrade, as HTTP/2 clients send it.
    ("exec", [], (400, "Upgrade request required")),
    # A malformed request is a stream error; the connection goes on.
    ("version", [("X-Upper", "1")], "reset"),
], ids=["websocket", "upgrade", "keep-alive", "te", "te-trailers", "no-upgrade", "uppercase"])
def test_requests_http2_has_no_place_for(cluster, exec_pod, target, headers, answer):
    client = h2client.H2Client(cluster.url, cluster.ca, cluster.token, validate=False)
    try:
        path = exec_pod if target == "exec" else "/version"
        stream = client.response(client.request("GET", path, headers=headers))
        if answer == "reset":
            assert stream.reset == 1  # PROTOCOL_ERROR
        else:
            status, text = answer
            assert stream.status == status and stream.reset is None
            if text and text.endswith("\n"):
                assert bytes(stream.data).decode() == text
                assert stream.header("content-type") == "text/plain; charset=utf-8"
            elif text:
                assert json.loads(bytes(stream.data))["message"] == text
        assert client.response(client.request("GET", "/version")).status == 200
    finally:
        client.close()


def test_an_answer_before_the_whole_request_tells_the_client_to_stop(cluster):
    """An answer sent while the client is still sending its request ends the stream, then
    resets it with NO_ERROR (RFC 9113 8.1), as Go's server does; the connection goes on."""
    client = h2client.H2Client(cluster.url, cluster.ca, cluster.token, validate=False)
    try:
        sid = client.request("POST", "/version", b"{", [("upgrade", "h2c")], end=False)
        stream = client.streams[sid]
        client.wait(lambda: stream.reset is not None, what="the stream's reset")
        assert (stream.status, stream.ended, stream.reset) == (400, True, 0)
        assert client.response(client.request("GET", "/version")).status == 200
    finally:
        client.close()
