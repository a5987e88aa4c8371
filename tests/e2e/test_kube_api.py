"""The API server of the Kubernetes test cluster (tools/kube_test_cluster.py), driven with the
real kubectl and with raw requests. Nothing here depends on the kubelet: pods that must stay
unscheduled name a scheduler that does not exist, as they would stay Pending on a real cluster.
"""

import base64
import json
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest
from conftest import skip_without_kube_tools, start_kube_cluster
from polling import wait_until

DENIED_TOKEN = "ci-token-4b1e"
DENIED_USER = "ci-bot"
CONFIG = {"tokens": {DENIED_TOKEN: {"user": DENIED_USER,
                                    "deny": ["create pods/exec", "list nodes", "delete secrets"]}},
          "users": {"restricted": {"deny": ["get secrets"]}}}


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """One cluster for the tests that only add objects of their own names."""
    skip_without_kube_tools()
    c = start_kube_cluster(tmp_path_factory.mktemp("kube"), CONFIG)
    yield c
    c.stop()


def pending_pod(name, labels=None, **spec):
    """A pod no scheduler takes: it stays Pending, with or without a kubelet."""
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "labels": labels or {}},
            "spec": {"schedulerName": "no-such-scheduler",
                     "containers": [{"name": "main", "image": "busybox:1.36",
                                     "command": ["sleep", "3600"]}], **spec}}


def create(cluster, *objects):
    manifest = json.dumps({"apiVersion": "v1", "kind": "List", "items": list(objects)})
    return cluster.kubectl("create", "-f", "-", input=manifest)


class RawWatch:
    """A watch request read line by line in a thread."""

    def __init__(self, cluster, path):
        request = urllib.request.Request(cluster.url + path,
                                         headers={"Authorization": f"Bearer {cluster.token}"})
        self.response = urllib.request.urlopen(request, timeout=20, context=cluster.context)
        self.events = []
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for line in self.response:
                self.events.append(json.loads(line))
        except OSError:
            pass
        self.ended.set()

    def types(self):
        return [e["type"] for e in self.events]

    def close(self):
        self.response.close()


# --- discovery, version, printing


def test_version_and_discovery_as_kubectl_sees_them(cluster):
    version = json.loads(cluster.kubectl("version", "-o", "json").stdout)
    assert version["serverVersion"]["gitVersion"].startswith("v1.")
    assert version["serverVersion"]["platform"] == "linux/amd64"

    resources = cluster.kubectl("api-resources", "--no-headers").stdout
    rows = {line.split()[0]: line.split() for line in resources.splitlines()}
    assert rows["pods"][1:] == ["po", "v1", "true", "Pod"]
    assert rows["nodes"][1:] == ["no", "v1", "false", "Node"]
    assert rows["gateways"][2:] == ["gateway.networking.k8s.io/v1", "true", "Gateway"]
    for name in ("secrets", "events", "services"):
        assert name in rows

    status, api_v1 = cluster.api("GET", "/api/v1")
    pods = next(r for r in api_v1["resources"] if r["name"] == "pods")
    assert set(pods["verbs"]) >= {"create", "delete", "get", "list", "watch"}
    assert any(r["name"] == "pods/exec" for r in api_v1["resources"])


def test_nodes_services_and_namespaces_of_a_fresh_cluster(cluster):
    nodes = cluster.kubectl("get", "nodes").stdout.splitlines()
    assert nodes[0].split() == ["NAME", "STATUS", "ROLES", "AGE", "VERSION"]
    assert nodes[1].split()[:3] == ["node-1", "Ready", "<none>"]
    node = json.loads(cluster.kubectl("get", "node", "node-1", "-o", "json").stdout)
    assert node["metadata"]["labels"]["kubernetes.io/hostname"] == "node-1"
    assert node["status"]["nodeInfo"]["architecture"] == "amd64"
    ready = [c for c in node["status"]["conditions"] if c["type"] == "Ready"]
    assert ready[0]["status"] == "True"

    svc = cluster.kubectl("get", "svc", "kubernetes", "--no-headers").stdout.split()
    assert svc[:5] == ["kubernetes", "ClusterIP", "10.96.0.1", "<none>", "443/TCP"]
    assert "kube-system" in cluster.kubectl("get", "ns", "-o", "name").stdout


def test_custom_nodes_from_the_config(kube_cluster):
    c = kube_cluster({"nodes": [
        {"name": "cp-1", "labels": {"node-role.kubernetes.io/control-plane": ""}},
        {"name": "worker-1", "unschedulable": True}]})
    rows = [line.split() for line in c.kubectl("get", "nodes", "--no-headers").stdout
            .splitlines()]
    assert [r[:3] for r in rows] == [["cp-1", "Ready", "control-plane"],
                                     ["worker-1", "Ready,SchedulingDisabled", "<none>"]]
    assert c.kubectl("get", "nodes", "--field-selector", "metadata.name=worker-1",
                     "-o", "name").stdout.split() == ["node/worker-1"]


# --- pods, selectors, validation


def test_create_pod_from_a_manifest(cluster):
    manifest = json.dumps(pending_pod("manifest-pod", {"app": "manifest"}))
    assert cluster.kubectl("create", "-f", "-", input=manifest).stdout.strip() == \
        "pod/manifest-pod created"
    pod = json.loads(cluster.kubectl("get", "pod", "manifest-pod", "-o", "json").stdout)
    meta = pod["metadata"]
    assert meta["namespace"] == "default" and meta["uid"] and int(meta["resourceVersion"]) > 0
    assert meta["creationTimestamp"].endswith("Z")
    assert pod["spec"]["restartPolicy"] == "Always"
    assert pod["spec"]["serviceAccountName"] == "default"
    assert pod["status"]["phase"] == "Pending"
    row = cluster.kubectl("get", "pod", "manifest-pod").stdout.splitlines()
    assert row[0].split() == ["NAME", "READY", "STATUS", "RESTARTS", "AGE"]
    assert row[1].split()[:4] == ["manifest-pod", "0/1", "Pending", "0"]

    again = cluster.kubectl("create", "-f", "-", input=manifest, check=False)
    assert again.returncode != 0
    assert 'pods "manifest-pod" already exists' in again.stderr


def test_unknown_fields_are_refused_or_dropped(cluster):
    pod = pending_pod("typo")
    pod["spec"]["containers"][0]["comand"] = ["sleep", "1"]
    out = cluster.kubectl("create", "-f", "-", input=json.dumps(pod), check=False)
    assert 'Pod in version "v1" cannot be handled as a Pod: strict decoding error: unknown ' \
           'field "spec.containers[0].comand"' in out.stderr
    # Without fieldValidation the server drops the field and warns.
    request = urllib.request.Request(
        cluster.url + "/api/v1/namespaces/default/pods", json.dumps(pod).encode(),
        {"Authorization": f"Bearer {cluster.token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10, context=cluster.context) as answer:
        assert answer.headers["Warning"] == \
            '299 - "unknown field \\"spec.containers[0].comand\\""'
        assert "comand" not in json.loads(answer.read())["spec"]["containers"][0]


SELECTOR_CASES = [
    ("app=sel", "", {"sel-a", "sel-b"}),
    ("app==sel,tier=front", "", {"sel-a"}),
    ("tier!=front,group=sel", "", {"sel-b", "sel-c"}),
    ("tier in (front,back)", "", {"sel-a", "sel-b"}),
    ("tier notin (front),group=sel", "", {"sel-b", "sel-c"}),
    ("tier,group=sel", "", {"sel-a", "sel-b"}),
    ("!tier,group=sel", "", {"sel-c"}),
    ("", "metadata.name=sel-b", {"sel-b"}),
    ("group=sel", "metadata.name!=sel-b,metadata.namespace=default", {"sel-a", "sel-c"}),
    ("group=sel", "status.phase=Pending,spec.schedulerName=no-such-scheduler",
     {"sel-a", "sel-b", "sel-c"}),
    ("group=sel", "status.phase=Running", set()),
]


@pytest.fixture(scope="module")
def selector_pods(cluster):
    create(cluster,
           pending_pod("sel-a", {"app": "sel", "tier": "front", "group": "sel"}),
           pending_pod("sel-b", {"app": "sel", "tier": "back", "group": "sel"}),
           pending_pod("sel-c", {"app": "other", "group": "sel"}))


@pytest.mark.parametrize("labels,fields,expected", SELECTOR_CASES)
def test_get_pods_with_selectors(cluster, selector_pods, labels, fields, expected):
    args = ["get", "pods", "-o", "name"]
    if labels:
        args += ["-l", labels]
    if fields:
        args += ["--field-selector", fields]
    names = cluster.kubectl(*args).stdout.split()
    assert {n.split("/")[1] for n in names} == expected


@pytest.mark.parametrize("path,message", [
    ("/api/v1/namespaces/default/pods?fieldSelector=spec.foo%3Dx",
     "field label not supported: spec.foo"),
    ("/api/v1/namespaces/default/events?fieldSelector=metadata.labels%3Dx",
     "field label not supported: metadata.labels"),
    ("/api/v1/namespaces/default/pods?labelSelector=a%20b", "unable to parse requirement"),
])
def test_bad_selectors_are_refused(cluster, path, message):
    status, body = cluster.api("GET", path)
    assert (status, body["kind"], body["reason"]) == (400, "Status", "BadRequest")
    assert message in body["message"]


@pytest.mark.parametrize("obj,field,message", [
    ({"metadata": {"name": "no-containers"}, "spec": {"containers": []}},
     "spec.containers", 'Pod "no-containers" is invalid: spec.containers: Required value'),
    (pending_pod("Bad_Name"), "metadata.name",
     'Pod "Bad_Name" is invalid: metadata.name: Invalid value: "Bad_Name": a lowercase RFC 1123 '
     'subdomain must consist of'),
    ({"metadata": {"name": "no-image"}, "spec": {"containers": [{"name": "c"}]}},
     "spec.containers[0].image", 'Pod "no-image" is invalid: spec.containers[0].image: '
                                 'Required value'),
])
def test_invalid_pods_are_refused_with_422(cluster, obj, field, message):
    status, body = cluster.api("POST", "/api/v1/namespaces/default/pods", obj)
    assert (status, body["status"], body["reason"], body["code"]) == (422, "Failure", "Invalid",
                                                                        422)
    assert body["message"].startswith(message)
    assert body["details"]["kind"] == "Pod"
    assert field in [c["field"] for c in body["details"]["causes"]]
    assert cluster.api("GET", f"/api/v1/namespaces/default/pods/{obj['metadata']['name']}")[0] \
        == 404


def test_not_found_is_a_status(cluster):
    status, body = cluster.api("GET", "/api/v1/namespaces/default/pods/nope")
    assert status == 404
    assert body == {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                    "message": 'pods "nope" not found', "reason": "NotFound",
                    "details": {"name": "nope", "kind": "pods"}, "code": 404}
    out = cluster.kubectl("get", "gateway", "nope", check=False)
    assert 'gateways.gateway.networking.k8s.io "nope" not found' in out.stderr
    out = cluster.kubectl("get", "pods", "-n", "no-such-ns", "-o", "name")
    assert out.stdout == ""


# --- secrets


def test_secret_data_is_base64_and_string_data_is_folded_in(cluster):
    cluster.kubectl("create", "secret", "generic", "literal", "--from-literal=user=admin",
                    "--from-literal=pass=s3cr=t ü")
    secret = json.loads(cluster.kubectl("get", "secret", "literal", "-o", "json").stdout)
    assert secret["type"] == "Opaque"
    assert {k: base64.b64decode(v).decode() for k, v in secret["data"].items()} == \
        {"user": "admin", "pass": "s3cr=t ü"}

    create(cluster, {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "folded"},
                     "data": {"a": base64.b64encode(b"from data").decode()},
                     "stringData": {"b": "from stringData"}})
    secret = json.loads(cluster.kubectl("get", "secret", "folded", "-o", "json").stdout)
    assert "stringData" not in secret
    assert base64.b64decode(secret["data"]["b"]) == b"from stringData"
    rows = cluster.kubectl("get", "secrets", "literal", "folded").stdout.splitlines()
    assert rows[0].split() == ["NAME", "TYPE", "DATA", "AGE"]
    assert [r.split()[:3] for r in rows[1:]] == [["literal", "Opaque", "2"],
                                                 ["folded", "Opaque", "2"]]


@pytest.mark.parametrize("secret,status,message", [
    ({"metadata": {"name": "not-base64"}, "data": {"k": "not base64!"}}, 400,
     'Secret in version "v1" cannot be handled as a Secret: illegal base64 data at input byte 3'),
    ({"metadata": {"name": "docker"}, "type": "kubernetes.io/dockerconfigjson",
      "data": {"other": "e30="}}, 422,
     'Secret "docker" is invalid: data[.dockerconfigjson]: Required value'),
    ({"metadata": {"name": "bad-key"}, "data": {"a/b": "e30="}}, 422,
     'Secret "bad-key" is invalid: data[a/b]: Invalid value: "a/b": a valid config key'),
])
def test_invalid_secrets_are_refused(cluster, secret, status, message):
    code, body = cluster.api("POST", "/api/v1/namespaces/default/secrets", secret)
    assert (code, body["code"]) == (status, status)
    assert body["message"].startswith(message)


def test_immutable_secret_refuses_data_changes(cluster, tmp_path):
    secret = {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "frozen"},
              "immutable": True, "stringData": {"k": "v1"}}
    create(cluster, secret)
    changed = dict(secret, stringData={"k": "v2"})
    path = tmp_path / "frozen.json"
    path.write_text(json.dumps(changed))
    out = cluster.kubectl("replace", "-f", str(path), check=False)
    assert out.returncode != 0
    assert 'Secret "frozen" is invalid: data: Forbidden: field is immutable when `immutable` ' \
           'is set' in out.stderr
    # Metadata stays changeable.
    cluster.kubectl("label", "secret", "frozen", "team=ci")
    secret = json.loads(cluster.kubectl("get", "secret", "frozen", "-o", "json").stdout)
    assert secret["metadata"]["labels"] == {"team": "ci"}
    assert base64.b64decode(secret["data"]["k"]) == b"v1"


# --- deletion


def test_foreground_deletion_shows_the_deletion_then_removes(cluster):
    create(cluster, {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "fg"},
                     "stringData": {"k": "v"}})
    status, body = cluster.api("DELETE", "/api/v1/namespaces/default/secrets/fg",
                               {"propagationPolicy": "Foreground"})
    assert status == 200
    assert body["kind"] == "Secret" and body["metadata"]["deletionTimestamp"]
    assert body["metadata"]["finalizers"] == ["foregroundDeletion"]
    status, during = cluster.api("GET", "/api/v1/namespaces/default/secrets/fg")
    assert status == 200 and during["metadata"]["deletionTimestamp"]
    wait_until(lambda: cluster.api("GET", "/api/v1/namespaces/default/secrets/fg")[0] == 404,
               what="the secret to go")

    create(cluster, {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "bg"}})
    status, body = cluster.api("DELETE", "/api/v1/namespaces/default/secrets/bg?"
                                         "propagationPolicy=Background")
    assert (status, body["kind"], body["status"]) == (200, "Status", "Success")
    assert body["details"]["name"] == "bg"

    create(cluster, pending_pod("fg-pod"))
    out = cluster.kubectl("delete", "pod", "fg-pod", "--cascade=foreground", timeout=30)
    assert out.stdout.strip() == 'pod "fg-pod" deleted'
    assert cluster.api("GET", "/api/v1/namespaces/default/pods/fg-pod")[0] == 404


def test_delete_errors(cluster):
    out = cluster.kubectl("delete", "secret", "never-was", check=False)
    assert out.returncode != 0
    assert 'secrets "never-was" not found' in out.stderr
    create(cluster, {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "keep"}})
    status, body = cluster.api("DELETE", "/api/v1/namespaces/default/secrets/keep",
                               {"propagationPolicy": "Sideways"})
    assert (status, body["reason"]) == (422, "Invalid")
    status, body = cluster.api("DELETE", "/api/v1/namespaces/default/secrets/keep",
                               {"preconditions": {"uid": "not-its-uid"}})
    assert (status, body["reason"]) == (409, "Conflict")
    assert cluster.api("GET", "/api/v1/namespaces/default/secrets/keep")[0] == 200


# --- watches


def test_get_watch_with_a_selector_sees_objects_enter_and_leave(cluster):
    env_watch = subprocess.Popen(
        ["kubectl", "get", "secrets", "-l", "watch=me", "--watch", "--output-watch-events",
         "-o", "json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=kubectl_env(cluster))
    try:
        time.sleep(1)  # the watch is open once its first list is done
        cluster.kubectl("create", "secret", "generic", "w1", "--from-literal=a=b")
        cluster.kubectl("label", "secret", "w1", "watch=me")  # starts matching: ADDED
        cluster.kubectl("annotate", "secret", "w1", "note=x")  # MODIFIED
        cluster.kubectl("label", "secret", "w1", "watch=no", "--overwrite")  # leaves: DELETED
        cluster.kubectl("label", "secret", "w1", "watch=me", "--overwrite")  # ADDED again
        cluster.kubectl("delete", "secret", "w1")  # DELETED
        lines = []
        for line in env_watch.stdout:
            lines.append(json.loads(line))
            if len(lines) == 5:
                break
    finally:
        env_watch.kill()
        env_watch.wait()
    assert [e["type"] for e in lines] == ["ADDED", "MODIFIED", "DELETED", "ADDED", "DELETED"]
    assert all(e["object"]["metadata"]["name"] == "w1" for e in lines)
    assert lines[1]["object"]["metadata"]["annotations"] == {"note": "x"}
    # The object that left is reported in its last matching state.
    assert lines[2]["object"]["metadata"]["labels"] == {"watch": "me"}
    rvs = [int(e["object"]["metadata"]["resourceVersion"]) for e in lines]
    assert rvs == sorted(rvs)


def test_get_watch_prints_table_rows(cluster):
    create(cluster, pending_pod("table-watch", {"app": "tw"}))
    proc = subprocess.Popen(["kubectl", "get", "pods", "-l", "app=tw", "--watch",
                             "--output-watch-events"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=kubectl_env(cluster))
    try:
        header = proc.stdout.readline().split()
        first = proc.stdout.readline().split()
        cluster.kubectl("delete", "pod", "table-watch", "--wait=false")
        rows = []
        for line in proc.stdout:
            rows.append(line.split())
            if rows[-1][0] == "DELETED":
                break
    finally:
        proc.kill()
        proc.wait()
    assert header == ["EVENT", "NAME", "READY", "STATUS", "RESTARTS", "AGE"]
    assert first[:4] == ["ADDED", "table-watch", "0/1", "Pending"]
    assert rows[-1][:2] == ["DELETED", "table-watch"]


def kubectl_env(cluster):
    import os
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(cluster.workdir),
            "KUBECONFIG": cluster.kubeconfig, "KUBECACHEDIR": str(cluster.workdir / "kubecache")}


def test_watch_from_a_resource_version_and_the_initial_state(cluster):
    create(cluster, {"apiVersion": "v1", "kind": "Secret",
                     "metadata": {"name": "rv1", "labels": {"rv": "t"}}})
    status, listing = cluster.api("GET", "/api/v1/namespaces/default/secrets?labelSelector=rv")
    assert listing["kind"] == "SecretList" and listing["metadata"]["resourceVersion"]
    assert "kind" not in listing["items"][0]  # as in real typed lists
    rv = listing["metadata"]["resourceVersion"]
    create(cluster, {"apiVersion": "v1", "kind": "Secret",
                     "metadata": {"name": "rv2", "labels": {"rv": "t"}}})

    since = RawWatch(cluster, f"/api/v1/namespaces/default/secrets?watch=1&labelSelector=rv"
                              f"&resourceVersion={rv}&timeoutSeconds=1")
    initial = RawWatch(cluster, "/api/v1/namespaces/default/secrets?watch=true&labelSelector=rv"
                                "&resourceVersion=0&timeoutSeconds=1")
    assert since.ended.wait(10) and initial.ended.wait(10)  # timeoutSeconds ends them
    assert [(e["type"], e["object"]["metadata"]["name"]) for e in since.events] == \
        [("ADDED", "rv2")]
    assert since.events[0]["object"]["kind"] == "Secret"
    assert sorted((e["type"], e["object"]["metadata"]["name"]) for e in initial.events) == \
        [("ADDED", "rv1"), ("ADDED", "rv2")]


def test_watch_history_bookmarks_and_cuts(kube_cluster):
    c = kube_cluster({"watch_history": 5, "bookmark_interval": 0.2})
    for i in range(8):
        create(c, {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": f"h{i}"}})
    old = RawWatch(c, "/api/v1/namespaces/default/secrets?watch=true&resourceVersion=2")
    assert old.ended.wait(10)
    assert len(old.events) == 1 and old.events[0]["type"] == "ERROR"
    assert old.events[0]["object"]["code"] == 410
    assert old.events[0]["object"]["reason"] == "Expired"
    assert old.events[0]["object"]["message"].startswith("too old resource version: 2")

    status, listing = c.api("GET", "/api/v1/namespaces/default/secrets")
    rv = listing["metadata"]["resourceVersion"]
    marked = RawWatch(c, f"/api/v1/namespaces/default/secrets?watch=true&resourceVersion={rv}"
                         f"&allowWatchBookmarks=true")
    wait_until(lambda: "BOOKMARK" in marked.types(), what="a bookmark")
    bookmark = marked.events[0]["object"]
    assert bookmark["kind"] == "Secret"
    assert bookmark["metadata"]["resourceVersion"] == rv
    assert set(bookmark) == {"kind", "apiVersion", "metadata"}

    assert c.cut_watches() == 1
    assert marked.ended.wait(10)


def test_cut_watches_end_kubectl_get_and_wait_reopens(kube_cluster):
    c = kube_cluster()
    create(c, pending_pod("cut-me"))
    getter = subprocess.Popen(["kubectl", "get", "pods", "--watch", "-o", "name"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=kubectl_env(c))
    waiter = subprocess.Popen(["kubectl", "wait", "--for=delete", "pod/cut-me", "--timeout=30s"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=kubectl_env(c))
    try:
        wait_until(lambda: c.open_watches() == 2, what="two open watches")
        assert c.cut_watches() == 2
        # kubectl get --watch ends with its watch; kubectl wait watches again and so sees
        # the deletion.
        assert getter.wait(10) == 0
        c.kubectl("delete", "pod", "cut-me", "--wait=false")
        assert waiter.wait(20) == 0, waiter.stderr.read()
    finally:
        for p in (getter, waiter):
            if p.poll() is None:
                p.kill()
            p.wait()


# --- authentication, authorization, faults


def raw_request(cluster, path, headers=None, context=None):
    request = urllib.request.Request(cluster.url + path, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10,
                                    context=context or cluster.context) as answer:
            return answer.status, dict(answer.headers), json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), json.loads(e.read())


def test_credentials(cluster):
    for token in ("", "wrong-token"):
        status, body = cluster.api("GET", "/api/v1/namespaces/default/pods", token=token)
        assert (status, body["reason"], body["message"]) == (401, "Unauthorized", "Unauthorized")
    out = cluster.kubectl("get", "pods", "--token", "wrong-token", check=False)
    assert "You must be logged in to the server (Unauthorized)" in out.stderr

    # The current context logs in with a client certificate, the other one with the token.
    config = cluster.kubectl("config", "view", "--raw", "-o", "json").stdout
    users = {u["name"]: u["user"] for u in json.loads(config)["users"]}
    assert any("client-certificate-data" in u for u in users.values())
    assert any("token" in u for u in users.values())
    cluster.kubectl("--context", "kube-test-token", "get", "secrets")
    cluster.kubectl("get", "secrets")

    # A pod's service account files: the CA verifies the server, the token logs in.
    d = cluster.in_cluster_dir
    assert (d / "namespace").read_text() == "default"
    context = ssl.create_default_context(cafile=str(d / "ca.crt"))
    status, _, body = raw_request(cluster, "/api/v1/namespaces/default/secrets",
                                  {"Authorization": f"Bearer {(d / 'token').read_text()}"},
                                  context)
    assert (status, body["kind"]) == (200, "SecretList")


def test_client_certificate_user_is_its_common_name(cluster, tmp_path):
    key, crt = tmp_path / "u.key", tmp_path / "u.crt"
    state = cluster.state_dir
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                    tmp_path / "u.csr", "-subj", "/CN=restricted/O=devs"], check=True,
                   capture_output=True)
    (tmp_path / "u.ext").write_text("extendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", tmp_path / "u.csr", "-CA",
                    state / "ca.crt", "-CAkey", state / "ca.key", "-CAcreateserial", "-out", crt,
                    "-days", "1", "-extfile", tmp_path / "u.ext"], check=True,
                   capture_output=True)
    empty = tmp_path / "empty-kubeconfig"
    empty.write_text("")
    login = ["--kubeconfig", str(empty), "--server", cluster.url, "--certificate-authority",
             cluster.ca, "--client-certificate", str(crt), "--client-key", str(key)]
    out = cluster.kubectl(*login, "get", "secret", "anything", check=False)
    assert 'secrets "anything" is forbidden: User "restricted" cannot get resource "secrets" ' \
           'in API group "" in the namespace "default"' in out.stderr
    cluster.kubectl(*login, "get", "pods", "-n", "default")

    # A certificate from another CA is no login.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                    "-subj", "/CN=kube-admin/O=system:masters", "-days", "1"], check=True,
                   capture_output=True)
    out = cluster.kubectl(*login, "get", "pods", check=False)
    assert out.returncode != 0


def test_denied_verbs_are_forbidden_like_rbac(cluster):
    out = cluster.kubectl("--token", DENIED_TOKEN, "get", "nodes", check=False)
    assert out.returncode != 0
    assert f'Error from server (Forbidden): nodes is forbidden: User "{DENIED_USER}" cannot ' \
           f'list resource "nodes" in API group "" at the cluster scope' in out.stderr
    create(cluster, pending_pod("exec-target"))
    status, body = cluster.api("POST", "/api/v1/namespaces/default/pods/exec-target/exec"
                                       "?command=true&stdout=true", token=DENIED_TOKEN)
    assert (status, body["reason"]) == (403, "Forbidden")
    assert body["message"] == (f'pods "exec-target" is forbidden: User "{DENIED_USER}" cannot '
                               f'create resource "pods/exec" in API group "" in the namespace '
                               f'"default"')
    assert body["details"] == {"name": "exec-target", "kind": "pods"}
    # What is not denied works with the same token.
    cluster.kubectl("--token", DENIED_TOKEN, "get", "node", "node-1")
    cluster.kubectl("--token", DENIED_TOKEN, "create", "secret", "generic", "tok-made")
    out = cluster.kubectl("--token", DENIED_TOKEN, "delete", "secret", "tok-made", check=False)
    assert "cannot delete resource \"secrets\"" in out.stderr


def test_injected_faults(cluster):
    path = "/api/v1/namespaces/default/secrets"
    cluster.fault(429, method="GET", path_regex="/secrets$", count=1, retry_after=2)
    status, headers, body = raw_request(cluster, path,
                                        {"Authorization": f"Bearer {cluster.token}"})
    assert (status, headers["Retry-After"], body["reason"]) == (429, "2", "TooManyRequests")
    assert body["details"]["retryAfterSeconds"] == 2
    assert cluster.api("GET", path)[0] == 200  # only once

    # client-go retries a 429 after Retry-After; kubectl succeeds.
    cluster.fault(429, method="GET", path_regex="/secrets", retry_after=1)
    out = cluster.kubectl("get", "secrets", "-v=6")
    assert " 429 Too Many Requests" in out.stderr

    cluster.fault(500, path_regex="/namespaces/default/secrets/", count=1)
    out = cluster.kubectl("get", "secret", "anything", check=False)
    assert "Error from server (InternalError): Internal error occurred: injected fault" in \
        out.stderr
    status, body = cluster.api("POST", "/_test/faults", {"path_regex": "("}, token="")
    assert status == 400


# --- other resources


def test_services_gateways_and_events(cluster):
    create(cluster,
           {"apiVersion": "v1", "kind": "Service", "metadata": {"name": "web"},
            "spec": {"selector": {"app": "web"}, "ports": [{"port": 80, "targetPort": 8080}]}},
           {"apiVersion": "gateway.networking.k8s.io/v1", "kind": "Gateway",
            "metadata": {"name": "gw"},
            "spec": {"gatewayClassName": "example",
                     "listeners": [{"name": "http", "port": 80, "protocol": "HTTP"}]}})
    svc = cluster.kubectl("get", "svc", "web", "--no-headers").stdout.split()
    assert svc[1] == "ClusterIP" and svc[2].startswith("10.96.") and svc[4] == "80/TCP"
    gw = cluster.kubectl("get", "gateways").stdout.splitlines()
    assert gw[0].split() == ["NAME", "CLASS", "ADDRESS", "PROGRAMMED", "AGE"]
    assert gw[1].split()[:2] == ["gw", "example"]
    status, body = cluster.api("GET", "/apis/gateway.networking.k8s.io/v1/namespaces/default/"
                                      "gateways/gw")
    assert body["apiVersion"] == "gateway.networking.k8s.io/v1" and body["kind"] == "Gateway"

    event = {"metadata": {"name": "ev1"}, "involvedObject": {"kind": "Pod", "name": "ghost",
                                                             "namespace": "default"},
             "reason": "Unhealthy", "message": "Liveness probe failed", "type": "Warning"}
    assert cluster.api("POST", "/api/v1/namespaces/default/events", event)[0] == 201
    out = cluster.kubectl("get", "events", "--field-selector",
                          "involvedObject.name=ghost,reason=Unhealthy").stdout.splitlines()
    assert out[0].split() == ["LAST", "SEEN", "TYPE", "REASON", "OBJECT", "MESSAGE"]
    assert out[1].split()[1:] == ["Warning", "Unhealthy", "pod/ghost", "Liveness", "probe",
                                  "failed"]
