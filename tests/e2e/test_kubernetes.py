"""Kubernetes mode start-up end to end: the real binary against the Kubernetes test cluster
(tools/kube_test_cluster.py) and the local runner API. It connects with a kubeconfig
(certificate or token login) or as a pod does (service-account token, CA and environment),
completes its tokens from secrets, reports the cluster's version and claims for every resource
class. Their jobs have no containers, so each task fails at its start (tasks in pods:
test_kube_tasks.py)."""

import base64
import http.client
import json
import re
import signal
import socket
import time

import pytest
from conftest import skip_without_kube_tools, start_kube_cluster
from polling import wait_until
from runnerapi import task

SMALL, LARGE = "acme-small", "acme-large"
SMALL_TOKEN, LARGE_TOKEN = "rc-small-61fe", "rc-large-0a9c"
SA_TOKEN = "sa-token-e2e-77d1"
MACHINE_JOB = "cannot run a machine job in kubernetes mode. Please use machine mode instead"
# Every login of these tests may read the secret "runner-tokens" but not "locked".
CLUSTER = {"service_account_token": SA_TOKEN,
           "tokens": {SA_TOKEN: {"user": "system:serviceaccount:default:default",
                                 "deny": ["get secrets locked"]}},
           # Certificate logins may not list nodes: the garbage collector then skips its node
           # check.
           "users": {"kube-admin": {"deny": ["get secrets locked", "list nodes"]}},
           "kubernetes_version": "v1.31.7"}
POD_CONFIG = f"""resourceClasses:
  {SMALL}:
    token: {SMALL_TOKEN}
    spec:
      containers: [{{resources: {{limits: {{memory: 1Gi}}}}}}]
  {LARGE}: {{}}
"""


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    skip_without_kube_tools()
    c = start_kube_cluster(tmp_path_factory.mktemp("kube"), CLUSTER)
    for name, data in (("runner-tokens", {LARGE: LARGE_TOKEN, "unrelated": "x"}),
                       ("locked", {LARGE: "never-read"})):
        code, answer = c.api("POST", "/api/v1/namespaces/default/secrets", {
            "apiVersion": "v1", "kind": "Secret", "metadata": {"name": name},
            "data": {k: base64.b64encode(v.encode()).decode() for k, v in data.items()}})
        assert code == 201, answer
    yield c
    c.stop()


def two_class_api(server):
    tasks = [task("small-0", "task-small", []), task("large-0", "task-large", [])]
    tasks[0]["resource_class"], tasks[1]["resource_class"] = SMALL, LARGE
    return server(tasks, resource_classes={SMALL_TOKEN: SMALL, LARGE_TOKEN: LARGE})


def token_kubeconfig(cluster, tmp_path):
    """A copy of the cluster's kubeconfig whose current context logs in with the token."""
    path = tmp_path / "token-kubeconfig"
    path.write_text(open(cluster.kubeconfig).read())
    cluster.kubectl("config", "use-context", "kube-test-token", f"--kubeconfig={path}")
    return str(path)


def login_env(cluster, tmp_path, login):
    if login == "certificate":
        return {"LOCAL_DEVELOPMENT": "", "KUBE_CONFIG": cluster.kubeconfig}
    if login == "token":
        return {"LOCAL_DEVELOPMENT": "1", "KUBE_CONFIG": token_kubeconfig(cluster, tmp_path)}
    host, port = cluster.url.removeprefix("https://").rsplit(":", 1)
    return {"KUBERNETES_SERVICE_HOST": host, "KUBERNETES_SERVICE_PORT": port,
            "QUILLBAY_KUBE_IN_CLUSTER_DIR": str(cluster.in_cluster_dir)}


def start_runner(start, srv, tmp_path, env, secrets=" locked , runner-tokens "):
    (tmp_path / "pods.yaml").write_text(POD_CONFIG)
    return start("kubernetes", env={"KUBE_TASK_POD_CONFIG": "pods.yaml",
                                    "KUBE_NAMESPACE": "default", "KUBE_TOKEN_SECRETS": secrets,
                                    "RUNNER_API": srv.url, "AGENT_NAME": "kube-e2e",
                                    "O11Y_FORMAT": "json", "O11Y_LEVEL": "debug",
                                    "ADMIN_API_PORT": "0", "SHUTDOWN_DELAY": "0s", **env})


def claimed(srv, task_id):
    return srv.call("GET", "/_test/tasks")[1][task_id]["state"] != "queued"


@pytest.mark.parametrize("login", ["certificate", "token", "in-cluster"])
def test_starts_merges_tokens_and_claims_for_every_class(start, server, cluster, tmp_path,
                                                         login):
    srv = two_class_api(server)
    if login == "token":  # a burst of refusals on the secret reads is retried
        cluster.fault(429, method="GET", path_regex="/secrets/runner-tokens", count=2)
    runner = start_runner(start, srv, tmp_path, login_env(cluster, tmp_path, login))

    failed = runner.wait_for_event("failed loading tokens from K8s secret")
    assert failed["data"]["app.secret"] == " locked "
    assert 'secrets "locked" is forbidden' in failed["data"]["error"]
    # The large class's token came from the secret: its task was claimed with it.
    for task_id in ("small-0", "large-0"):
        wait_until(lambda: claimed(srv, task_id), timeout=20, what=f"{task_id} claimed")
    records = srv.call("GET", "/_test/tasks")[1]
    wait_until(lambda: all(srv.call("GET", "/_test/tasks")[1][t]["failures"]
                           for t in ("small-0", "large-0")), timeout=20, what="failures")
    records = srv.call("GET", "/_test/tasks")[1]
    assert MACHINE_JOB in str(records["large-0"]["failures"])
    claims = [c for c in srv.call("GET", "/_test/calls")[1]
              if c["path"] == "/api/v3/runner/claim"]
    assert claims and all(
        c["headers"]["User-Agent"].endswith("(linux; amd64; v1.31.7; linux/amd64)")
        for c in claims), [c["headers"]["User-Agent"] for c in claims]

    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def test_an_unknown_server_version_is_reported_as_unknown(start, server, cluster, tmp_path):
    srv = two_class_api(server)
    cluster.fault(500, method="GET", path_regex="^/version", count=1000)
    try:
        runner = start_runner(start, srv, tmp_path, login_env(cluster, tmp_path, "in-cluster"))
        wait_until(lambda: claimed(srv, "small-0"), timeout=20, what="a claim")
        agents = [c["headers"]["User-Agent"] for c in srv.call("GET", "/_test/calls")[1]
                  if c["path"] == "/api/v3/runner/claim"]
        assert agents[0].endswith("(linux; amd64; unknown; unknown)"), agents
        runner.proc.send_signal(signal.SIGTERM)
        assert runner.finish() == 0
    finally:
        cluster.api("DELETE", "/_test/faults", token="")


def last_line(runner):
    assert runner.finish() == 1
    return runner.raw[-1].strip()


def test_start_up_failures_stop_before_any_claim(start, server, cluster, tmp_path):
    srv = two_class_api(server)
    # The large class has no token when its secret is not named.
    runner = start_runner(start, srv, tmp_path, login_env(cluster, tmp_path, "certificate"),
                          secrets="")
    assert last_line(runner).endswith(
        'failed to make driver: no tokens set for runner resource class: "acme-large"')

    missing = tmp_path / "nowhere" / "config"
    runner = start_runner(start, srv, tmp_path, {"LOCAL_DEVELOPMENT": "",
                                                 "KUBE_CONFIG": str(missing)})
    assert last_line(runner).endswith(
        f"failed to make driver: can not create clients: unable to find local kube config "
        f"[{missing}]: open {missing}: no such file or directory")

    # A cluster that cannot be reached: the secret cannot be read, so the token is missing.
    runner = start_runner(start, srv, tmp_path, {"KUBERNETES_SERVICE_HOST": "127.0.0.1",
                                                 "KUBERNETES_SERVICE_PORT": "1",
                                                 "QUILLBAY_KUBE_IN_CLUSTER_DIR":
                                                     str(cluster.in_cluster_dir)})
    assert last_line(runner).endswith(
        'failed to make driver: no tokens set for runner resource class: "acme-large"')
    assert not any(c["path"] == "/api/v3/runner/claim" for c in srv.call("GET", "/_test/calls")[1])


def test_a_kubeconfig_in_home_is_found_through_the_tilde(start, server, cluster, tmp_path):
    srv = two_class_api(server)
    (tmp_path / ".kube").mkdir()
    (tmp_path / ".kube" / "config").write_text(open(cluster.kubeconfig).read())
    runner = start_runner(start, srv, tmp_path, {"LOCAL_DEVELOPMENT": ""})  # ~/.kube/config
    wait_until(lambda: claimed(srv, "large-0"), timeout=20, what="a claim with the secret token")
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def managed(kind, name, labels=None):
    obj = {"apiVersion": "v1", "kind": kind,
           "metadata": {"name": name, "labels": labels or {}}}
    if kind == "Pod":
        obj["spec"] = {"schedulerName": "no-such-scheduler",
                       "containers": [{"name": "main", "image": "busybox:1.36"}]}
    else:
        obj["data"] = {"k": base64.b64encode(b"v").decode()}
    return obj


def test_garbage_collection_removes_old_managed_objects_only(start, server, cluster, tmp_path):
    srv = two_class_api(server)
    mine = {"app.kubernetes.io/managed-by": "quillbay-kube-runner"}
    for kind, plural in (("Pod", "pods"), ("Secret", "secrets")):
        for name, labels in (("gc-managed", mine), ("gc-unmanaged", {"team": "web"})):
            code, answer = cluster.api("POST", f"/api/v1/namespaces/default/{plural}",
                                       managed(kind, name, labels))
            assert code == 201, answer
    runner = start_runner(start, srv, tmp_path, {**login_env(cluster, tmp_path, "certificate"),
                                                 "KUBE_GC_INTERVAL": "1s",
                                                 "KUBE_GC_THRESHOLD": "2s"})

    def gone(plural, name):
        return cluster.api("GET", f"/api/v1/namespaces/default/{plural}/{name}")[0] == 404

    wait_until(lambda: gone("pods", "gc-managed") and gone("secrets", "gc-managed"),
               timeout=30, what="managed objects collected")
    for plural in ("pods", "secrets"):
        assert not gone(plural, "gc-unmanaged")
    # Node listing is refused for this login: recorded on the run, which still collects.
    run = runner.wait_for_event("k8s-gc: clean")
    assert "failed to get list of nodes" in run["data"].get("error", ""), run
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def claim_calls(srv):
    return sum(1 for c in srv.call("GET", "/_test/calls")[1] if c["path"] == "/api/v3/runner/claim")


def test_classes_whose_nodes_are_all_tainted_stop_claiming_until_the_taint_goes(
        start, server, cluster, tmp_path):
    srv = server([], resource_classes={SMALL_TOKEN: SMALL, LARGE_TOKEN: LARGE})
    cluster.kubectl("taint", "nodes", "node-1", "dedicated=gpu:NoSchedule")
    try:
        runner = start_runner(start, srv, tmp_path, {**login_env(cluster, tmp_path, "in-cluster"),
                                                     "CHECK_ENABLED": "true",
                                                     "CHECK_THRESHOLD": "2",
                                                     "CHECK_INTERVAL": "500ms"})

        def disabled():
            runner._take(0.2)
            return sum(1 for e in runner.events
                       if e["data"].get("name") == "claimer disabled by validation checks") >= 2

        wait_until(disabled, timeout=30, what="both claimers disabled")
        time.sleep(1)  # a claim already under way ends
        before = claim_calls(srv)
        time.sleep(6)  # longer than the back-off after an empty queue
        assert claim_calls(srv) == before
    finally:
        cluster.kubectl("taint", "nodes", "node-1", "dedicated=gpu:NoSchedule-")
    wait_until(lambda: claim_calls(srv) > before, timeout=30, what="claims again")
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def admin_get(port, path):
    """(status, body) of GET path on the admin port, or None while nothing answers there."""
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    except OSError:
        return None


def test_admin_server_answers_probes(start, server, cluster, tmp_path):
    with socket.socket() as s:  # a port that was free a moment ago
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    srv = two_class_api(server)
    runner = start_runner(start, srv, tmp_path, {**login_env(cluster, tmp_path, "in-cluster"),
                                                 "ADMIN_API_PORT": str(port)})
    wait_until(lambda: admin_get(port, "/live"), timeout=20, what="the admin server")
    for path in ("/live", "/ready"):
        status, body = admin_get(port, path)
        assert status == 200, body
        report = json.loads(body)
        assert list(report) == ["status", "timestamp", "component"], body
        assert report["status"] == "OK"
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)",
                            report["timestamp"]), body
        assert report["component"] == {"name": "", "version": ""}
    assert admin_get(port, "/nothing-here")[0] == 404
    status, body = admin_get(port, "/metrics")
    assert status == 200 and "\nprocess_open_fds " in body, body
    probe = runner.wait_for_event("http-server admin: GET /ready")
    assert probe["data"]["http.status_code"] == 200

    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def test_a_taken_admin_port_fails_start_up(start, server, cluster, tmp_path):
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        srv = two_class_api(server)
        runner = start_runner(start, srv, tmp_path,
                              {**login_env(cluster, tmp_path, "in-cluster"),
                               "ADMIN_API_PORT": str(port)})
        assert runner.finish() == 1
    assert any('error starting "admin" server' in line for line in runner.raw), runner.raw[-5:]
