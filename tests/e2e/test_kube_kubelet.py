"""The test cluster's simulated kubelet, driven through the real kubectl: scheduling, pod
status and events, containers as real isolated process trees, exec over WebSocket, probes,
the image catalogue and graceful deletion."""

import hashlib
import json
import os
import secrets
import subprocess
import time

import pytest


def wait_for(what, check, timeout=20, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def create(cluster, *manifests):
    cluster.kubectl("create", "-f", "-", input=json.dumps(
        {"apiVersion": "v1", "kind": "List", "items": list(manifests)}))


def pod(name, *containers, **spec):
    spec = {"terminationGracePeriodSeconds": 2, **spec, "containers": list(containers)}
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": name}, "spec": spec}


def get(cluster, name):
    return json.loads(cluster.kubectl("get", "pod", name, "-o", "json").stdout)


def events(cluster, name):
    out = cluster.kubectl("get", "events", "--field-selector", f"involvedObject.name={name}",
                          "-o", "json").stdout
    return [(e["reason"], e["message"]) for e in json.loads(out)["items"]]


def container_state(cluster, name, index=0):
    statuses = get(cluster, name)["status"].get("containerStatuses") or []
    return statuses[index]["state"] if len(statuses) > index else {}


def host_processes(marker):
    out = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True)
    return out.stdout.split()


@pytest.fixture
def marker():
    """A word unique to this test, to find its processes on the host."""
    return f"qbmark{secrets.token_hex(6)}"


def test_a_pod_runs_with_the_status_and_events_of_a_real_node(kube_cluster, marker):
    cluster = kube_cluster()
    create(cluster,
           {"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "creds"},
            "stringData": {"password": "hunter2"}},
           pod("web",
               {"name": "main", "image": "busybox:1.36",
                "command": ["sh", "-c", f"sleep 3600; echo {marker}"],
                "env": [{"name": "PASSWORD", "valueFrom": {"secretKeyRef": {
                    "name": "creds", "key": "password"}}},
                        {"name": "GREETING", "value": "hello $(PASSWORD)"}],
                "volumeMounts": [{"name": "work", "mountPath": "/work"}]},
               initContainers=[{"name": "prepare", "image": "busybox:1.36",
                                "command": ["sh", "-c", "echo prepared > /work/init"],
                                "volumeMounts": [{"name": "work", "mountPath": "/work"}]}],
               volumes=[{"name": "work", "emptyDir": {}}]))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/web", "--timeout=20s")

    status = get(cluster, "web")["status"]
    assert status["phase"] == "Running"
    assert {c["type"]: c["status"] for c in status["conditions"]} == {
        "PodReadyToStartContainers": "True", "Initialized": "True", "Ready": "True",
        "ContainersReady": "True", "PodScheduled": "True"}
    (main,) = status["containerStatuses"]
    assert main["name"] == "main" and main["ready"] and main["started"]
    assert main["restartCount"] == 0
    assert main["image"] == "docker.io/library/busybox:1.36"
    assert main["imageID"].startswith("docker.io/library/busybox@sha256:")
    assert main["containerID"].startswith("containerd://")
    assert "startedAt" in main["state"]["running"]
    (init,) = status["initContainerStatuses"]
    assert init["state"]["terminated"]["exitCode"] == 0
    assert init["state"]["terminated"]["reason"] == "Completed"
    assert status["qosClass"] == "BestEffort"
    assert status["podIP"] and status["hostIP"] and status["startTime"]

    # What the init container left in the shared volume, and the resolved environment.
    out = cluster.kubectl("exec", "web", "--", "sh", "-c", 'cat /work/init; echo "$GREETING"')
    assert out.stdout == "prepared\nhello hunter2\n"

    described = cluster.kubectl("describe", "pod", "web").stdout
    for reason, message in [
            ("Scheduled", "Successfully assigned default/web to node-1"),
            ("Pulling", 'Pulling image "busybox:1.36"'),
            ("Pulled", 'Successfully pulled image "busybox:1.36" in '),
            ("Created", "Created container: main"),
            ("Started", "Started container main")]:
        assert any(r == reason and m.startswith(message) for r, m in events(cluster, "web")), \
            reason
        assert reason in described
    # The second container of the same image found it on the node.
    assert ("Pulled", 'Container image "busybox:1.36" already present on machine') in \
        events(cluster, "web")
    # Secret values stay out of what describe shows.
    assert "hunter2" not in described


def test_exec_runs_inside_the_container_with_streams_and_exit_codes(kube_cluster, marker,
                                                                    tmp_path):
    cluster = kube_cluster()
    shared = [{"name": "shared", "mountPath": "/shared"}]
    main_command = ["sh", "-c", f"sleep 3600; echo {marker}"]
    create(cluster, pod(
        "box",
        {"name": "main", "image": "debian:12", "command": main_command,
         "volumeMounts": shared},
        {"name": "slim", "image": "tools-no-bash:1", "volumeMounts": shared},
        volumes=[{"name": "shared", "emptyDir": {}}]))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/box", "--timeout=20s")

    # Standard input arrives whole; the file lives only inside the container.
    blob = os.urandom(300_000)
    name = f"/tmp/{marker}"
    copy_in = subprocess.run(
        ["kubectl", "exec", "-i", "box", "-c", "main", "--", "sh", "-c", f"cat > {name}"],
        input=blob, capture_output=True, timeout=30,
        env={**os.environ, "KUBECONFIG": cluster.kubeconfig})
    assert copy_in.returncode == 0, copy_in.stderr
    inside = cluster.kubectl("exec", "box", "-c", "main", "--", "sha256sum", name).stdout
    assert inside.split()[0] == hashlib.sha256(blob).hexdigest()
    assert not os.path.exists(name)

    # PID 1 is the main process, and only the container's processes are visible.
    cmdline = cluster.kubectl("exec", "box", "-c", "main", "--", "cat", "/proc/1/cmdline").stdout
    assert cmdline.split("\0")[:-1] == main_command
    ps = cluster.kubectl("exec", "box", "-c", "main", "--", "ps", "-e", "-o", "comm=").stdout
    assert sorted(ps.split()) == ["ps", "sh", "sleep"]
    assert cluster.kubectl("exec", "box", "-c", "main", "--", "hostname").stdout == "box\n"

    # Exit codes and the two output streams come back apart.
    result = cluster.kubectl("exec", "box", "-c", "main", "--", "sh", "-c",
                             "echo out; echo err >&2; exit 3", check=False)
    assert result.returncode == 3
    assert result.stdout == "out\n"
    assert result.stderr.startswith("err\n")
    assert "command terminated with exit code 3" in result.stderr

    missing = cluster.kubectl("exec", "box", "-c", "main", "--", "no-such-tool", check=False)
    assert missing.returncode != 0
    assert 'exec: "no-such-tool": executable file not found in $PATH' in missing.stderr

    # The no-bash image has a shell and tools, but no bash; emptyDir is shared.
    cluster.kubectl("exec", "box", "-c", "main", "--", "sh", "-c", "echo hi > /shared/note")
    assert cluster.kubectl("exec", "box", "-c", "slim", "--", "cat", "/shared/note").stdout == \
        "hi\n"
    assert cluster.kubectl("exec", "box", "-c", "main", "--", "bash", "-c", "echo yes").stdout \
        == "yes\n"
    for probe in (["bash", "-c", "true"], ["sh", "-c", "command -v bash"],
                  ["ls", "/bin/bash", "/usr/bin/bash"]):
        assert cluster.kubectl("exec", "box", "-c", "slim", "--", *probe,
                               check=False).returncode != 0, probe


def test_exec_faults_misbehave_only_on_the_matching_exec(kube_cluster):
    cluster = kube_cluster()
    create(cluster, pod("box", {"name": "main", "image": "debian:12"}))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/box", "--timeout=20s")

    def fault(**f):
        code, answer = cluster.api("POST", "/_test/faults", f, token="")
        assert code == 200, answer

    assert cluster.api("POST", "/_test/faults", {"exec": "nonsense"}, token="")[0] == 400
    # Other requests do not take an exec fault; the next exec gets its first stdin byte flipped.
    fault(path_regex="/exec", exec="flip_stdin")
    cluster.kubectl("get", "pod", "box")
    assert len(cluster.api("GET", "/_test/faults", token="")[1]["pending"]) == 1
    got = cluster.kubectl("exec", "-i", "box", "--", "sha256sum", input="hello").stdout
    assert got.split()[0] == hashlib.sha256(bytes([ord("h") ^ 0xFF]) + b"ello").hexdigest()
    assert cluster.api("GET", "/_test/faults", token="")[1]["pending"] == []

    # A stream ended cleanly without the command's Status: kubectl takes it for a success.
    fault(path_regex="/exec", exec="cut")
    assert cluster.kubectl("exec", "box", "--", "sh", "-c", "exit 3", check=False).returncode == 0
    assert cluster.kubectl("exec", "box", "--", "sh", "-c", "exit 3",
                           check=False).returncode == 3


def test_probes_drive_readiness_and_restarts(kube_cluster):
    cluster = kube_cluster()
    fast = {"periodSeconds": 1, "failureThreshold": 2, "timeoutSeconds": 2}
    create(cluster, pod(
        "probed",
        {"name": "main", "image": "busybox:1.36", "command": [
            "sh", "-c", "touch /tmp/healthy; sleep 2; rm /tmp/healthy; exec sleep 3600"],
         "livenessProbe": {"exec": {"command": ["cat", "/tmp/healthy"]}, **fast},
         "readinessProbe": {"exec": {"command": ["test", "-f", "/tmp/ready"]}, **fast}},
        terminationGracePeriodSeconds=1))

    # Not ready until the readiness probe passes.
    wait_for("running", lambda: "running" in container_state(cluster, "probed"))
    assert get(cluster, "probed")["status"]["containerStatuses"][0]["ready"] is False
    cluster.kubectl("exec", "probed", "--", "touch", "/tmp/ready")
    cluster.kubectl("wait", "--for=condition=Ready", "pod/probed", "--timeout=10s")

    # The liveness probe starts failing: Unhealthy events, then a restart.
    wait_for("a restart", lambda: get(cluster, "probed")["status"]["containerStatuses"][0][
        "restartCount"] >= 1, timeout=20)
    described = cluster.kubectl("describe", "pod", "probed").stdout
    assert "Unhealthy" in described
    assert "Liveness probe failed: cat: /tmp/healthy: No such file or directory" in described
    assert ("Killing", "Container main failed liveness probe, will be restarted") in \
        events(cluster, "probed")
    last = get(cluster, "probed")["status"]["containerStatuses"][0]["lastState"]["terminated"]
    assert last["exitCode"] == 137 and last["reason"] == "Error"


def test_image_catalogue_and_restart_policies(kube_cluster):
    cluster = kube_cluster({"images": {"example.com/tools/fails:2": {"exit_code": 2,
                                                                      "run_seconds": 0.2}}})
    cases = {
        # pod name: (image, pull policy, restart policy, expected state)
        "unpullable": ("registry.example/pull-fails:1", None, "Always",
                       ("waiting", "ImagePullBackOff")),
        "uppercase": ("Busybox", None, "Always", ("waiting", "InvalidImageName")),
        "never": ("never-pull:1", "Never", "Always", ("waiting", "ErrImageNeverPull")),
        "exits": ("quillbay/exit-3:1", None, "Never", ("terminated", "Error")),
        "crashes": ("example.com/tools/fails:2", None, "Always", ("waiting", "CrashLoopBackOff")),
        "done": ("busybox:1.36", None, "OnFailure", ("terminated", "Completed")),
    }
    manifests = []
    for name, (image, pull, restart, _) in cases.items():
        c = {"name": "main", "image": image}
        if pull:
            c["imagePullPolicy"] = pull
        if name == "done":
            c["command"] = ["true"]
        manifests.append(pod(name, c, restartPolicy=restart))
    create(cluster, *manifests)

    for name, (_, _, _, (state, reason)) in cases.items():
        wait_for(f"{name}: {reason}", lambda: container_state(cluster, name).get(
            state, {}).get("reason") == reason, timeout=25)

    assert ("Failed", "Error: ErrImagePull") in events(cluster, "unpullable")
    assert any(r == "Failed" and m.startswith(
        'Failed to pull image "registry.example/pull-fails:1": ')
        for r, m in events(cluster, "unpullable"))
    assert container_state(cluster, "uppercase")["waiting"]["message"] == (
        'Failed to apply default image tag "Busybox": couldn\'t parse image name "Busybox": '
        "invalid reference format: repository name (library/Busybox) must be lowercase")
    assert container_state(cluster, "never")["waiting"]["message"] == (
        'Container image "never-pull:1" is not present with pull policy of Never')
    phases = {name: get(cluster, name)["status"]["phase"] for name in cases}
    assert phases == {"unpullable": "Pending", "uppercase": "Pending", "never": "Pending",
                      "exits": "Failed", "crashes": "Running", "done": "Succeeded"}
    assert container_state(cluster, "exits")["terminated"]["exitCode"] == 3
    crashed = get(cluster, "crashes")["status"]["containerStatuses"][0]
    assert crashed["lastState"]["terminated"]["exitCode"] == 2
    assert crashed["restartCount"] >= 1
    described = cluster.kubectl("describe", "pod", "unpullable").stdout
    assert "ImagePullBackOff" in described


def test_scheduling_honours_taints_and_node_selectors(kube_cluster):
    cluster = kube_cluster({"nodes": [
        {"name": "node-1", "taints": [{"key": "dedicated", "value": "ci",
                                       "effect": "NoSchedule"}]},
        {"name": "node-2", "labels": {"disk": "hdd"}}]})
    sleeper = {"name": "main", "image": "busybox:1.36"}
    create(cluster,
           pod("tolerant", sleeper, nodeSelector={"kubernetes.io/hostname": "node-1"},
               tolerations=[{"key": "dedicated", "operator": "Equal", "value": "ci",
                             "effect": "NoSchedule"}]),
           pod("picky", sleeper, nodeSelector={"disk": "ssd"}))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/tolerant", "--timeout=20s")
    assert get(cluster, "tolerant")["spec"]["nodeName"] == "node-1"

    message = ("0/2 nodes are available: 1 node(s) didn't match Pod's node affinity/selector, "
               "1 node(s) had untolerated taint {dedicated: ci}. preemption: 0/2 nodes are "
               "available: 2 Preemption is not helpful for scheduling.")
    wait_for("FailedScheduling", lambda: ("FailedScheduling", message) in events(cluster, "picky"))
    scheduled = next(c for c in get(cluster, "picky")["status"]["conditions"]
                     if c["type"] == "PodScheduled")
    assert (scheduled["status"], scheduled["reason"]) == ("False", "Unschedulable")

    # A node that comes to match gets the pod.
    cluster.kubectl("label", "node", "node-2", "disk=ssd", "--overwrite")
    cluster.kubectl("wait", "--for=condition=Ready", "pod/picky", "--timeout=20s")
    assert get(cluster, "picky")["spec"]["nodeName"] == "node-2"


def test_delete_runs_the_pre_stop_hook_and_leaves_no_process(kube_cluster, marker, tmp_path):
    cluster = kube_cluster()
    out = tmp_path / "out"
    out.mkdir()
    create(cluster, pod(
        "stopper",
        {"name": "main", "image": "busybox:1.36",
         "command": ["sh", "-c", f'trap "echo term >> /out/log; exit 0" TERM; '
                                 f'sleep 3600 & wait; echo {marker}'],
         "lifecycle": {"preStop": {"exec": {"command": [
             "sh", "-c", "echo hook >> /out/log; sleep 1"]}}},
         "volumeMounts": [{"name": "out", "mountPath": "/out"}]},
        volumes=[{"name": "out", "hostPath": {"path": str(out)}}],
        terminationGracePeriodSeconds=10))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/stopper", "--timeout=20s")
    assert host_processes(marker)

    cluster.kubectl("delete", "pod", "stopper", "--cascade=foreground", "--timeout=20s")
    assert (out / "log").read_text() == "hook\nterm\n"
    assert host_processes(marker) == []
    assert ("Killing", "Stopping container main") in events(cluster, "stopper")
    gone = cluster.kubectl("get", "pod", "stopper", check=False)
    assert gone.returncode == 1 and 'pods "stopper" not found' in gone.stderr


def test_stopping_the_cluster_kills_every_container(kube_cluster, marker):
    cluster = kube_cluster()
    create(cluster, pod("a", {"name": "main", "image": "busybox:1.36",
                              "command": ["sh", "-c", f"sleep 3600; echo {marker}"]}))
    cluster.kubectl("wait", "--for=condition=Ready", "pod/a", "--timeout=20s")
    assert host_processes(marker)
    cluster.proc.stdin.close()
    cluster.proc.wait(timeout=15)
    assert host_processes(marker) == []


def test_a_shell_with_an_open_standard_input_keeps_running(kube_cluster, marker):
    """As a runtime attaches a standard input to a container with stdin (a terminal with tty),
    a shell as main process waits on it instead of ending; without stdin it ends at once."""
    cluster = kube_cluster()
    shell = {"image": "busybox:1.36", "command": ["/bin/sh", "-c", f"exec sh # {marker}"]}
    create(cluster,
           pod("attached", {"name": "main", **shell, "stdin": True}),
           pod("terminal", {"name": "main", **shell, "stdin": True, "tty": True}),
           pod("detached", {"name": "main", **shell}, restartPolicy="Never"))
    wait_for("detached ends", lambda: container_state(cluster, "detached").get(
        "terminated", {}).get("reason") == "Completed")
    for name in ("attached", "terminal"):
        wait_for(f"{name} running", lambda: "running" in container_state(cluster, name))
    time.sleep(1)
    for name in ("attached", "terminal"):
        assert "running" in container_state(cluster, name), name
    assert len(host_processes(marker)) >= 2
    cluster.kubectl("delete", "pod", "attached", "terminal", "--wait=true")
    wait_for("no process left", lambda: not host_processes(marker))
