"""The Kubernetes manifests of deploy/kubernetes: they render with kustomize, the runner starts
with the Deployment's own settings, and the rights of its Role and ClusterRole are exactly
enough: the test cluster grants the runner's login those rights and nothing else (as RBAC
does), a task runs in a pod, and with one right fewer the task fails with a clear reason."""

import shutil
import subprocess

import pytest
import yaml
from conftest import ROOT, skip_without_kube_tools, start_kube_cluster
from polling import wait_until
from runnerapi import task

DEPLOY = ROOT / "deploy" / "kubernetes"
SA_USER = "system:serviceaccount:quillbay:quillbay-runner"
RC_TOKEN = "rc-deploy-93c1"


def rendered():
    out = subprocess.run(["kubectl", "kustomize", str(DEPLOY)], capture_output=True, text=True,
                         check=True).stdout
    return {(d["kind"], d["metadata"]["name"]): d for d in yaml.safe_load_all(out)}


def rights(objects):
    """The Role's and ClusterRole's rules as the test cluster's "<verb> <resource>" rules."""
    rules = []
    for kind in ("Role", "ClusterRole"):
        for obj in (o for (k, _), o in objects.items() if k == kind):
            for rule in obj["rules"]:
                rules += [f"{v} {r}" for r in rule["resources"] for v in rule["verbs"]]
    return rules


def test_manifests_render_and_wire_the_runner_together():
    skip_without_kube_tools()
    objects = rendered()
    assert {k for k, _ in objects} == {
        "Namespace", "ServiceAccount", "Role", "RoleBinding", "ClusterRole",
        "ClusterRoleBinding", "ConfigMap", "Secret", "Deployment"}
    assert all(o["metadata"].get("namespace") == "quillbay" for (k, _), o in objects.items()
               if k not in ("Namespace", "ClusterRole", "ClusterRoleBinding"))
    assert sorted(rights(objects)) == sorted([
        "create pods", "get pods", "list pods", "watch pods", "delete pods", "create pods/exec",
        "create secrets", "get secrets", "list secrets", "delete secrets", "watch events",
        "get services", "get gateways", "get nodes", "list nodes"])
    pod = objects[("Deployment", "quillbay-runner")]["spec"]["template"]["spec"]
    [c] = pod["containers"]
    env = {e["name"]: e.get("value") for e in c["env"]}
    assert c["ports"] == [{"name": "admin", "containerPort": int(env["ADMIN_API_PORT"])}]
    assert c["livenessProbe"]["httpGet"] == {"path": "/live", "port": "admin"}
    assert c["readinessProbe"]["httpGet"] == {"path": "/ready", "port": "admin"}
    assert pod["securityContext"]["runAsNonRoot"] is True
    # Draining needs the whole maximum run time (5h) before the kubelet's kill.
    assert pod["terminationGracePeriodSeconds"] > 5 * 3600
    assert pod["serviceAccountName"] == "quillbay-runner"
    assert env["KUBE_TOKEN_SECRETS"] == objects[("Secret", "quillbay-runner-tokens")][
        "metadata"]["name"]


@pytest.fixture
def deployed(tmp_path):
    """A test cluster holding the manifests' namespace, secret and task pod config; gives
    (cluster, objects, start_runner(allow, runner_api_url))."""
    skip_without_kube_tools()
    objects = rendered()
    started = []

    def _start(allow):
        token = f"sa-token-{len(started)}"
        cluster = start_kube_cluster(tmp_path / f"kube{len(started)}", {
            "tokens": {token: {"user": SA_USER, "allow": allow}}})
        started.append(cluster)
        # What the cluster serves of the manifests is created from them as they are.
        for kind, resource in (("Namespace", "namespaces"), ("Secret", "secrets")):
            for (k, _), obj in objects.items():
                if k != kind:
                    continue
                ns = obj["metadata"].get("namespace")
                path = f"/api/v1/namespaces/{ns}/{resource}" if ns else f"/api/v1/{resource}"
                if kind == "Secret":
                    obj = dict(obj, stringData={"linux-small": RC_TOKEN})
                code, answer = cluster.api("POST", path, obj)
                assert code == 201, answer
        # The runner logs in as its pod would, with the service account's token.
        mount = tmp_path / f"sa{len(started)}"
        mount.mkdir()
        (mount / "token").write_text(token)
        (mount / "namespace").write_text("quillbay")
        shutil.copy(cluster.in_cluster_dir / "ca.crt", mount / "ca.crt")
        return cluster, mount

    yield objects, _start
    for cluster in started:
        cluster.stop()


def runner_env(objects, cluster, mount, srv, tmp_path):
    """The Deployment's environment, with the pod's field references and mounts filled in."""
    pod = objects[("Deployment", "quillbay-runner")]["spec"]["template"]["spec"]
    config = objects[("ConfigMap", "quillbay-task-pod-config")]["data"]["pod-config.yaml"]
    (tmp_path / "pod-config.yaml").write_text(config)
    env = {}
    for e in pod["containers"][0]["env"]:
        env[e["name"]] = e.get("value")
        if "valueFrom" in e:
            field = e["valueFrom"]["fieldRef"]["fieldPath"]
            env[e["name"]] = {"metadata.namespace": "quillbay",
                              "metadata.name": "quillbay-runner-7d9f-x2"}[field]
    env["KUBE_TASK_POD_CONFIG"] = str(tmp_path / "pod-config.yaml")
    host, port = cluster.url.removeprefix("https://").rsplit(":", 1)
    env.update({"KUBERNETES_SERVICE_HOST": host, "KUBERNETES_SERVICE_PORT": port,
                "QUILLBAY_KUBE_IN_CLUSTER_DIR": str(mount), "RUNNER_API": srv.url,
                "ADMIN_API_PORT": "0", "SHUTDOWN_DELAY": "0s"})
    return env


def one_task(server):
    t = task("deploy", "tok-deploy", [])
    t["resource_class"] = "linux-small"
    t["job"] = {"steps": [{"name": "hi", "run": "echo hi"}], "docker": [{"image": "debian:12"}]}
    return server([t], resource_classes={RC_TOKEN: "linux-small"})


@pytest.mark.parametrize("missing", [None, "watch events"])
def test_the_runner_needs_exactly_the_rights_of_its_roles(deployed, start, server, tmp_path,
                                                          missing):
    objects, start_cluster = deployed
    allow = [r for r in rights(objects) if r != missing]
    cluster, mount = start_cluster(allow)
    srv = one_task(server)
    runner = start("kubernetes", env=runner_env(objects, cluster, mount, srv, tmp_path))
    record = lambda: srv.call("GET", "/_test/tasks")[1]["deploy"]  # noqa: E731
    wait_until(lambda: record()["failures"] or record()["cleanups"], timeout=60,
               what="task finished")
    if missing is None:
        assert record()["failures"] == [] and record()["cleanups"] == 1, record()
        assert [s["output"] for s in record()["steps"] if s["name"] == "hi"] == ["hi\n"]
    else:
        [failure] = record()["failures"]
        assert failure["message"].startswith(
            "could not run task: failed to watch events for Pod qbyta-deploy-0-alloc-deploy"), failure
        assert "forbidden" in failure["message"], failure
    runner.proc.terminate()
    assert runner.finish() == 0
