"""Tasks in pods end to end: the real binary in kubernetes mode against the Kubernetes test
cluster (tools/kube_test_cluster.py, whose containers are real process trees) and the local
runner API. The sample task-agent is copied into each task pod and runs the job's steps there.
Each test checks the runner API's record of the task, the job's steps and what is left in the
cluster."""

import json
import os
import re
import shutil
import signal
import time

import pytest
from conftest import skip_without_kube_tools, start_kube_cluster
from polling import wait_until
from runnerapi import task

RC, RC_TOKEN = "acme-pods", "rc-pods-5a1e"
MANAGED = "app.kubernetes.io/managed-by=quillbay-kube-runner"
# The shared task-agent volume: the claim is the runner's own download directory on this host.
SHARED_DIR = "/task-agent"
CLUSTER = {"persistent_volume_claims": {"agents": SHARED_DIR},
           "nodes": [{"name": "node-1", "labels": {"kubernetes.io/arch": "amd64",
                                                   "kubernetes.io/os": "linux"}},
                     # The runner downloads a task-agent for every platform it supports, so a
                     # node of a platform it lacks is one it does not support at all.
                     {"name": "node-s390x", "labels": {"kubernetes.io/arch": "s390x",
                                                       "kubernetes.io/os": "linux"},
                      "taints": [{"key": "arch", "value": "s390x", "effect": "NoSchedule"}]}]}
OTHER_CLASS = "acme-s390x"
OTHER_TOKEN = "rc-s390x-77b0"
# A shell as a container's main process is PID 1 and ignores SIGTERM: a short grace period
# keeps deletions quick.
POD_CONFIG = f"""resourceClasses:
  {RC}:
    token: {RC_TOKEN}
    spec:
      terminationGracePeriodSeconds: 1
  {OTHER_CLASS}:
    token: {OTHER_TOKEN}
    spec:
      terminationGracePeriodSeconds: 1
      nodeSelector: {{kubernetes.io/arch: s390x}}
      tolerations: [{{key: arch, operator: Equal, value: s390x, effect: NoSchedule}}]
"""


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    skip_without_kube_tools()
    c = start_kube_cluster(tmp_path_factory.mktemp("kube"), CLUSTER)
    code, answer = c.api("POST", "/api/v1/namespaces/default/secrets", {
        "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "logging-token"},
        "type": "Opaque", "data": {"token": "dG9rZW4="}})
    assert code == 201, answer
    yield c
    c.stop()


def job(steps, *images, **extra):
    """A task of RC whose job runs steps in containers of the given images."""
    return {"steps": steps, "docker": [{"image": i, **extra} for i in images]}


def pod_task(task_id, job_config, resource_class=RC):
    t = task(task_id, f"tok-{task_id}", [])
    t["job"] = job_config
    t["resource_class"] = resource_class
    return t


def start_runner(start, srv, tmp_path, **env):
    (tmp_path / "pods.yaml").write_text(POD_CONFIG)
    return start("kubernetes", env={
        "LOCAL_DEVELOPMENT": "", "KUBE_CONFIG": env.pop("kubeconfig"),
        "KUBE_TASK_POD_CONFIG": "pods.yaml", "KUBE_NAMESPACE": "default",
        "RUNNER_API": srv.url, "AGENT_NAME": "kube-tasks-e2e", "ADMIN_API_PORT": "0",
        "SHUTDOWN_DELAY": "0s", "O11Y_FORMAT": "json", "O11Y_LEVEL": "debug",
        "KUBE_LOGGING_IMAGE": "example.com/logger:1", "KUBE_LOGGING_SECRET": "logging-token",
        **env})


def record(srv, task_id):
    return srv.call("GET", "/_test/tasks")[1][task_id]


def finished(srv, task_id):
    r = record(srv, task_id)
    return r["failures"] or r["cleanups"] or r["unclaims"]


def managed(cluster, kind):
    out = cluster.kubectl("get", kind, "-l", MANAGED, "-o", "json").stdout
    return [o["metadata"]["name"] for o in json.loads(out)["items"]]


def no_managed_objects_left(cluster, kinds=("pods", "secrets")):
    # Foreground deletion keeps a pod visible for a moment.
    try:
        wait_until(lambda: not any(managed(cluster, k) for k in kinds), timeout=15,
                   what="managed objects deleted")
    except AssertionError:
        raise AssertionError({k: managed(cluster, k) for k in kinds}) from None


def step_output(srv, task_id):
    """The text of every step of the task, by step name."""
    return {s["name"]: s["output"] for s in record(srv, task_id)["steps"]}


def test_one_container_job_runs_in_a_pod(start, server, cluster, tmp_path):
    srv = server([pod_task("one", job([{"name": "where", "run": "echo in $(hostname) as $(id -u)"}],
                                      "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig)
    wait_until(lambda: finished(srv, "one"), timeout=60, what="task finished")
    r = record(srv, "one")
    assert r["failures"] == [] and r["cleanups"] == 1, r
    out = step_output(srv, "one")
    assert "in qbyta-" in json.dumps(out), out
    # The pod's start-up as the user sees it: snapshots of its description and events.
    lifecycle = out["Task lifecycle"]
    assert re.search(r"=== Start of Describe Pod \(Snapshot #1 at [0-9T:-]+Z\) ===\n\n"
                     r"Name: +qbyta-one-0-alloc-one\n", lifecycle), lifecycle
    assert "\nEvents:\n  Type    Reason" in lifecycle and "Scheduled" in lifecycle, lifecycle
    no_managed_objects_left(cluster)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.proc.wait(timeout=30) == 0


def failure(srv, task_id):
    return " | ".join(f["message"] for f in record(srv, task_id)["failures"])


def test_three_containers_and_a_pod_kept_for_inspection(start, server, cluster, tmp_path):
    srv = server([pod_task("three", job([{"name": "s", "run": "echo ok"}], "debian:bookworm",
                                        "postgres:16", "redis:7"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          KUBE_DISABLE_POD_DELETION_ON_TASK_CLEANUP="true")
    wait_until(lambda: finished(srv, "three"), timeout=60, what="task finished")
    r = record(srv, "three")
    assert r["failures"] == [] and r["cleanups"] == 1, r
    # Pod deletion disabled: the pod stays for inspection, the secret with the token goes.
    no_managed_objects_left(cluster, kinds=("secrets",))
    [pod] = managed(cluster, "pods")
    spec = json.loads(cluster.kubectl("get", "pod", pod, "-o", "json").stdout)["spec"]
    assert [c["name"] for c in spec["containers"]] == [
        "primary", "secondary-1", "secondary-2", "logging"]
    cluster.kubectl("delete", "pod", pod)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.proc.wait(timeout=30) == 0


def test_registry_credentials_and_a_failing_job(start, server, cluster, tmp_path):
    auth = {"username": "robot", "password": "s3cret-pull"}
    srv = server([pod_task("private", job([{"name": "slow", "run": "sleep 2; exit 3"}],
                                          "registry.example.com/team/app:1", auth=auth))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig)
    # While the task runs: the secret holds a Docker configuration the pod pulls with.
    name = "qbyta-private-0-alloc-private"
    wait_until(lambda: name in managed(cluster, "pods"), timeout=30, what="task pod")
    pod = json.loads(cluster.kubectl("get", "pod", name, "-o", "json").stdout)
    assert pod["spec"]["imagePullSecrets"] == [{"name": name}]
    secret = json.loads(cluster.kubectl("get", "secret", name, "-o", "json").stdout)
    assert secret["type"] == "kubernetes.io/dockerconfigjson"
    wait_until(lambda: finished(srv, "private"), timeout=60, what="task finished")
    # The report drops quotes and shell punctuation from the text.
    assert "running task agent in container primary failed: error executing command" in \
        failure(srv, "private"), record(srv, "private")
    no_managed_objects_left(cluster)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    assert not any("s3cret-pull" in line for line in runner.raw)


def test_start_failures(start, server, cluster, tmp_path):
    tasks = [pod_task("machine-job", {"steps": []}),
             pod_task("bad-image", job([], "example.com/Team/App:1")),
             pod_task("s390x", job([], "debian:bookworm"), resource_class=OTHER_CLASS)]
    srv = server(tasks, resource_classes={RC_TOKEN: RC, OTHER_TOKEN: OTHER_CLASS})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          KUBE_AUTODETECT_PLATFORM="true")
    for t in ("machine-job", "bad-image", "s390x"):
        wait_until(lambda: record(srv, t)["failures"], timeout=60, what=f"{t} failed")
    assert failure(srv, "machine-job") == (
        "cannot run a machine job in kubernetes mode. Please use machine mode instead")
    assert failure(srv, "s390x").startswith(
        'failed to retrieve task agent for container primary: linux s390x is not supported '
        "for task-agent")
    # A pod that cannot start is handed back for another runner first.
    assert record(srv, "bad-image")["unclaims"] == 1
    assert failure(srv, "bad-image").startswith(
        "Pod pending with unrecoverable error: reason: InvalidImageName"), failure(srv, "bad-image")
    no_managed_objects_left(cluster)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.proc.wait(timeout=30) == 0


def test_sigterm_lets_running_pod_tasks_finish(start, server, cluster, tmp_path):
    srv = server([pod_task("drain", job([{"name": "s", "run": "sleep 3; echo drained"}],
                                        "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig)
    wait_until(lambda: record(srv, "drain")["steps"], timeout=30, what="step started")
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.proc.wait(timeout=60) == 0
    r = record(srv, "drain")
    assert r["failures"] == [] and r["cleanups"] == 1, r
    assert step_output(srv, "drain")["s"] == "drained\n"
    no_managed_objects_left(cluster)


def test_ssh_reruns_get_a_gateway_port_until_none_is_free(start, server, cluster, tmp_path):
    code, answer = cluster.api("POST", "/apis/gateway.networking.k8s.io/v1/namespaces/default/"
                                       "gateways", {
        "apiVersion": "gateway.networking.k8s.io/v1", "kind": "Gateway",
        "metadata": {"name": "ssh-gw"},
        "spec": {"gatewayClassName": "tcp", "listeners": [
            {"name": "ssh-54001", "port": 54001, "protocol": "TCP"}]},
        "status": {"addresses": [{"type": "IPAddress", "value": "203.0.113.7"}]}})
    assert code == 201, answer
    code, answer = cluster.api("POST", "/api/v1/namespaces/default/services", {
        "apiVersion": "v1", "kind": "Service", "metadata": {"name": "ssh-svc"},
        "spec": {"ports": [{"name": "ssh-54001", "port": 54001, "targetPort": 54782}]}})
    assert code == 201, answer
    # The step shows the task-agent's own command line; while one task holds the only port,
    # the other finds none.
    show = {"name": "cmdline", "run": "tr '\\000' ' ' < /proc/$PPID/cmdline; sleep 4"}
    srv = server([pod_task("ssh-1", job([show], "debian:bookworm")),
                  pod_task("ssh-2", job([show], "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          KUBE_SSH_IS_ENABLED="true", KUBE_SSH_GATEWAY_NAME="ssh-gw",
                          KUBE_SSH_SERVICE_NAME="ssh-svc")
    # Both tasks are claimed at once: whichever reserves first gets the one port.
    pods = wait_until(lambda: managed(cluster, "pods"), timeout=30, what="a task pod")
    pod = json.loads(cluster.kubectl("get", "pod", pods[0], "-o", "json").stdout)
    assert {"name": "ssh-54001", "containerPort": 54782} in [
        {k: p[k] for k in ("name", "containerPort")} for p in pod["spec"]["containers"][0]["ports"]]
    wait_until(lambda: finished(srv, "ssh-1") and finished(srv, "ssh-2"), timeout=60,
               what="both tasks finished")
    failed = [t for t in ("ssh-1", "ssh-2") if record(srv, t)["failures"]]
    assert len(failed) == 1, [record(srv, t) for t in ("ssh-1", "ssh-2")]
    [ran] = {"ssh-1", "ssh-2"} - set(failed)
    assert "--sshAdvertiseAddr=203.0.113.7:54001" in step_output(srv, ran)["cmdline"]
    assert failure(srv, failed[0]) == ("failed to set up SSH rerun: all SSH ports are in-use by "
                                       "other tasks; please try again later")
    no_managed_objects_left(cluster)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def test_time_limit_deletes_the_pod_and_fails_the_task(start, server, cluster, tmp_path):
    # A maximum run time of 0s leaves the task-agent unbounded, so only the runner's own limit
    # (the maximum plus one minute) ends the task: by deleting its pod.
    srv = server([pod_task("slow", job([{"name": "s", "run": "sleep 75"}], "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          MAX_RUN_TIME="0s")
    wait_until(lambda: finished(srv, "slow"), timeout=90, what="task finished")
    assert failure(srv, "slow") == "task exceeded max run time 0s: 1m0s"
    no_managed_objects_left(cluster)
    [step] = [s for s in record(srv, "slow")["steps"] if s["name"] == "s"]
    assert step["result"] is None  # the task-agent never finished it
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def test_watches_cut_again_and_again_do_not_disturb_a_task(start, server, cluster, tmp_path):
    srv = server([pod_task("cuts", job([{"name": "s", "run": "sleep 3; echo survived"}],
                                       "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig)
    # The start-up watch, the liveness watch and the describer's are all cut while they run.
    deadline = time.monotonic() + 60
    cuts = 0
    while not finished(srv, "cuts") and time.monotonic() < deadline:
        cuts += cluster.cut_watches()
        time.sleep(0.3)
    r = record(srv, "cuts")
    assert r["failures"] == [] and r["cleanups"] == 1, r
    assert step_output(srv, "cuts")["s"] == "survived\n"
    assert cuts >= 3
    no_managed_objects_left(cluster)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0


def test_shared_task_agent_volume_starts_the_agent_in_place(start, server, cluster, tmp_path):
    created = not os.path.exists(SHARED_DIR)
    show = {"name": "cmdline", "run": "tr '\\000' ' ' < /proc/$PPID/cmdline"}
    srv = server([pod_task("shared", job([show], "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          KUBE_SHARED_TASK_VOLUME="agents",
                          KUBE_DISABLE_POD_DELETION_ON_TASK_CLEANUP="true")
    try:
        wait_until(lambda: finished(srv, "shared"), timeout=60, what="task finished")
        r = record(srv, "shared")
        assert r["failures"] == [] and r["cleanups"] == 1, r
        # Started from the volume where the runner downloaded it: nothing was copied.
        assert re.search(f" {SHARED_DIR}/linux_amd64_[^/ ]+/quillbay-agent _internal ",
                         step_output(srv, "shared")["cmdline"])
        [pod] = managed(cluster, "pods")
        spec = json.loads(cluster.kubectl("get", "pod", pod, "-o", "json").stdout)["spec"]
        assert {"name": "agents", "mountPath": SHARED_DIR, "readOnly": True} in \
            spec["containers"][0]["volumeMounts"]
        cluster.kubectl("delete", "pod", pod)
        runner.proc.send_signal(signal.SIGTERM)
        assert runner.finish() == 0
    finally:
        if created:
            shutil.rmtree(SHARED_DIR, ignore_errors=True)


@pytest.mark.parametrize("log_format", ["json", "text"])
def test_no_token_or_password_leaves_where_it_belongs(start, server, cluster, tmp_path,
                                                      log_format):
    password = "pull-pass-6c1d"
    show = {"name": "agent", "run": "tr '\\000' ' ' < /proc/$PPID/cmdline; echo; "
                                    "tr '\\000' '\\n' < /proc/$PPID/environ"}
    t = pod_task("leak", job([show], "registry.example.com/app:1",
                             auth={"username": "robot", "password": password}))
    srv = server([t], resource_classes={RC_TOKEN: RC})
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          O11Y_FORMAT=log_format,
                          KUBE_DISABLE_POD_DELETION_ON_TASK_CLEANUP="true")
    wait_until(lambda: finished(srv, "leak"), timeout=60, what="task finished")
    [pod] = managed(cluster, "pods")
    spec = cluster.kubectl("get", "pod", pod, "-o", "json").stdout
    cluster.kubectl("delete", "pod", pod)
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    everything = {"log": "".join(runner.raw), "pod": spec,
                  "steps and reports": json.dumps(record(srv, "leak")),
                  "calls": json.dumps(srv.call("GET", "/_test/calls")[1])}
    assert "--allocation=alloc-leak" in step_output(srv, "leak")["agent"]  # argv, environment
    for secret in (t["token"], RC_TOKEN, password):
        for where, text in everything.items():
            assert secret not in text, f"{secret} in {where}"


def test_a_lost_exec_stream_waits_for_the_liveness_probe(start, server, cluster, tmp_path):
    # The task-agent's stream ends (cleanly, without its exit status) as soon as it has its
    # token, while it goes on running its step. The runner must neither fail the task for the
    # lost stream nor report it done before the pod's liveness probe says the agent is gone.
    # The probe fails until the task-agent has written its pid file, and the liveness watch
    # lists the events from before it opened: the first probe comes well after the agent's
    # start, and the step outlasts it.
    config = tmp_path / "probing-pods.yaml"
    config.write_text(POD_CONFIG.replace(
        "      terminationGracePeriodSeconds: 1\n",
        "      terminationGracePeriodSeconds: 1\n"
        "      containers: [{livenessProbe: {initialDelaySeconds: 8, periodSeconds: 1, "
        "failureThreshold: 100}}]\n", 1))
    srv = server([pod_task("lost", job([{"name": "s", "run": "sleep 12; echo finished"}],
                                       "debian:bookworm"))],
                 resource_classes={RC_TOKEN: RC})
    code, answer = cluster.api("POST", "/_test/faults",
                               {"exec": "drop", "path_regex": "_internal", "count": 1}, token="")
    assert code == 200, answer
    runner = start_runner(start, srv, tmp_path, kubeconfig=cluster.kubeconfig,
                          KUBE_TASK_POD_CONFIG=str(config))
    wait_until(lambda: finished(srv, "lost"), timeout=60, what="task finished")
    r = record(srv, "lost")
    assert r["failures"] == [] and r["cleanups"] == 1, r
    # The report came after the task-agent had ended its step.
    [step] = [s for s in r["steps"] if s["name"] == "s"]
    assert step["result"] == "success" and step["output"] == "finished\n", step
    runner.proc.send_signal(signal.SIGTERM)
    assert runner.finish() == 0
    assert any(e["data"].get("name") == "run: error" for e in runner.events)
    no_managed_objects_left(cluster)
