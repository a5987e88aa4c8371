"""The simulated node side of the test cluster: a scheduler and a kubelet for every configured
node, running each pod's containers as real process trees (containers.py) and reporting
through the store what a real node reports: status, conditions and events.

One dispatcher thread follows the store's changes: it schedules pending pods and hands pods
bound to a node to their pod worker, one thread per pod, which drives the pod's whole life
(images, containers, restarts, probes, termination).
"""

import base64
import copy
import os
import queue
import re
import secrets as _secrets
import shutil
import signal
import subprocess
import threading
import time

from . import containers as ct
from . import websocket as ws
from .pods import qos_class
from .store import NotFound, now_rfc3339

BACKOFF_START, BACKOFF_MAX = 10.0, 300.0
IMAGE_PULL_ERROR = ('rpc error: code = NotFound desc = failed to pull and unpack image "{ref}": '
                    'failed to resolve reference "{ref}": {ref}: not found')


def _rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class Backoff:
    """The kubelet's exponential back-off: the first retry is at once, then 10s, 20s, ... 300s;
    it starts over after a quiet spell of twice the maximum."""

    def __init__(self):
        self.duration = 0.0
        self.last = None

    def next(self, now):
        if self.last is not None and now - self.last > 2 * BACKOFF_MAX:
            self.duration = 0.0
        self.duration = BACKOFF_START if not self.duration else min(2 * self.duration,
                                                                    BACKOFF_MAX)
        self.last = now

    def until(self):
        return (self.last or 0) + self.duration


# --- scheduling


def _tolerates(tolerations, taint):
    for t in tolerations or []:
        if t.get("effect") and t["effect"] != taint.get("effect"):
            continue
        op = t.get("operator", "Equal")
        if not t.get("key") and op == "Exists":
            return True
        if t.get("key") != taint.get("key"):
            continue
        if op == "Exists" or t.get("value", "") == taint.get("value", ""):
            return True
    return False


def _match_expression(expr, labels):
    key, op, values = expr.get("key"), expr.get("operator"), expr.get("values") or []
    if op == "In":
        return key in labels and labels[key] in values
    if op == "NotIn":
        return key not in labels or labels[key] not in values
    if op == "Exists":
        return key in labels
    if op == "DoesNotExist":
        return key not in labels
    if op in ("Gt", "Lt") and key in labels and values:
        try:
            a, b = int(labels[key]), int(values[0])
        except ValueError:
            return False
        return a > b if op == "Gt" else a < b
    return False


def _affinity_matches(pod, node):
    labels = node["metadata"].get("labels") or {}
    for k, v in (pod["spec"].get("nodeSelector") or {}).items():
        if labels.get(k) != v:
            return False
    required = (((pod["spec"].get("affinity") or {}).get("nodeAffinity") or {})
                .get("requiredDuringSchedulingIgnoredDuringExecution") or {})
    terms = required.get("nodeSelectorTerms")
    if not terms:
        return True
    fields = {"metadata.name": node["metadata"]["name"]}
    for term in terms:
        exprs = term.get("matchExpressions") or []
        field_exprs = term.get("matchFields") or []
        if not exprs and not field_exprs:
            continue
        if (all(_match_expression(e, labels) for e in exprs)
                and all(_match_expression(e, fields) for e in field_exprs)):
            return True
    return False


def filter_node(pod, node):
    """Why the scheduler's filters reject `node` for `pod`, in their order, or None."""
    tolerations = pod["spec"].get("tolerations")
    if node.get("spec", {}).get("unschedulable") and not _tolerates(
            tolerations, {"key": "node.kubernetes.io/unschedulable", "effect": "NoSchedule"}):
        return "node(s) were unschedulable"
    wanted = pod["spec"].get("nodeName")
    if wanted and wanted != node["metadata"]["name"]:
        return "node(s) didn't match the requested node name"
    for taint in node.get("spec", {}).get("taints") or []:
        if taint.get("effect") in ("NoSchedule", "NoExecute") and not _tolerates(tolerations,
                                                                                 taint):
            return f"node(s) had untolerated taint {{{taint.get('key')}: {taint.get('value', '')}}}"
    if not _affinity_matches(pod, node):
        return "node(s) didn't match Pod's node affinity/selector"
    return None


def unschedulable_message(reasons, total):
    if not total:
        return "no nodes available to schedule pods"
    counts = {}
    for r in reasons:
        counts[r] = counts.get(r, 0) + 1
    parts = sorted(f"{n} {r}" for r, n in counts.items())
    return (f"0/{total} nodes are available: {', '.join(parts)}. preemption: 0/{total} nodes "
            f"are available: {total} Preemption is not helpful for scheduling.")


# --- one container of a pod


class ContainerSlot:
    """What the kubelet knows of one container of a pod across its restarts."""

    def __init__(self, spec, init):
        self.spec = spec
        self.name = spec["name"]
        self.init = init
        self.field_path = f"spec.{'initContainers' if init else 'containers'}{{{self.name}}}"
        self.state = {"waiting": {"reason": "ContainerCreating"}}
        self.last_state = {}
        self.restart_count = 0
        self.ready = False
        self.started = False
        self.run = None  # ct.Container of the current or last run
        self.container_id = None
        self.image = None
        self.image_id = None
        self.backoff = Backoff()
        self.pull_backoff = Backoff()
        self.pull_error = None
        self.fatal = False  # a waiting reason that no retry fixes
        self.done = False  # an init container that completed, or a container not restarted
        self.exited = False  # the current run ended and was not yet handled
        self.probers = []
        self.kill_reason = None
        self.retry_at = 0.0

    def status(self):
        s = {"name": self.name, "image": self.spec.get("image"),
             "imageID": self.image_id or "", "ready": self.ready,
             "restartCount": self.restart_count, "started": self.started,
             "state": copy.deepcopy(self.state), "lastState": copy.deepcopy(self.last_state)}
        if self.image is not None and self.image_id:
            s["image"] = self.image.reference
        if self.container_id:
            s["containerID"] = self.container_id
        if self.init:
            s["started"] = self.started
        return s


# --- probes


class Prober(threading.Thread):
    """Runs one probe of one container run until the run ends."""

    def __init__(self, worker, slot, run, kind, probe):
        super().__init__(daemon=True, name=f"probe-{kind}-{slot.name}")
        self.worker, self.slot, self.run_, self.kind, self.probe = worker, slot, run, kind, probe
        self.stopped = threading.Event()

    def check(self):
        """(success, output) of one probe."""
        p = self.probe
        timeout = float(p.get("timeoutSeconds", 1) or 1)
        if p.get("exec"):
            command = p["exec"].get("command") or []
            code, out = self.run_.exec(command, timeout=timeout)
            if code is None:
                return False, f'command "{" ".join(command)}" timed out'
            return code == 0, out
        if p.get("tcpSocket") or p.get("httpGet"):
            return self._network(p, timeout)
        return True, ""

    def _network(self, p, timeout):
        import http.client
        import socket
        spec = p.get("tcpSocket") or p.get("httpGet")
        port = spec.get("port")
        if isinstance(port, str) and not port.isdigit():
            port = next((c.get("containerPort") for c in self.slot.spec.get("ports") or []
                         if c.get("name") == port), None)
        host = spec.get("host") or "127.0.0.1"  # containers share the node's network
        try:
            if p.get("tcpSocket"):
                socket.create_connection((host, int(port)), timeout=timeout).close()
                return True, ""
            conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
            conn.request("GET", spec.get("path") or "/")
            code = conn.getresponse().status
            conn.close()
            if 200 <= code < 400:
                return True, ""
            return False, f"HTTP probe failed with statuscode: {code}"
        except (OSError, ValueError, TypeError) as e:
            if p.get("tcpSocket"):
                return False, f"dial tcp {host}:{port}: connect: connection refused"
            return False, f'Get "http://{host}:{port}{spec.get("path") or "/"}": {e}'

    def run(self):
        p = self.probe
        period = float(p.get("periodSeconds", 10) or 10)
        success_needed = int(p.get("successThreshold", 1) or 1)
        failure_needed = int(p.get("failureThreshold", 3) or 3)
        if self.stopped.wait(float(p.get("initialDelaySeconds", 0) or 0)):
            return
        successes = failures = 0
        label = {"liveness": "Liveness", "readiness": "Readiness", "startup": "Startup"}[self.kind]
        while not self.stopped.is_set():
            if self.kind != "startup" and not self.slot.started:
                if self.stopped.wait(0.2):
                    return
                continue
            ok, output = self.check()
            if self.stopped.is_set():
                return
            if ok:
                successes, failures = successes + 1, 0
                if successes >= success_needed:
                    self.worker.probe_result(self.slot, self.run_, self.kind, True)
                    if self.kind == "startup":
                        return
            else:
                successes, failures = 0, failures + 1
                self.worker.event(self.slot, "Unhealthy", f"{label} probe failed: {output}",
                                  "Warning")
                if failures >= failure_needed:
                    self.worker.probe_result(self.slot, self.run_, self.kind, False)
                    if self.kind != "readiness":
                        return
            if self.stopped.wait(period):
                return


# --- one pod


class PodWorker(threading.Thread):
    def __init__(self, kubelet, pod, node):
        meta = pod["metadata"]
        super().__init__(daemon=True, name=f"pod-{meta['name']}")
        self.kubelet = kubelet
        self.store = kubelet.store
        self.namespace, self.name, self.uid = meta["namespace"], meta["name"], meta["uid"]
        self.node = node
        self.pod = pod
        self.cond = threading.Condition()
        self.gone = False  # removed from the store
        self.deleting = False
        self.grace_deadline = None
        self.finished = False
        spec = pod["spec"]
        self.init_slots = [ContainerSlot(c, True) for c in spec.get("initContainers") or []]
        self.slots = [ContainerSlot(c, False) for c in spec.get("containers") or []]
        if self.init_slots:
            for s in self.slots:
                s.state = {"waiting": {"reason": "PodInitializing"}}
        self.dir = os.path.join(kubelet.state_dir, "pods", self.uid)
        self.start_time = time.time()
        self.pod_ip = kubelet.allocate_ip(node)
        self.host_ip = kubelet.node_ip(node)
        self.conditions = {}
        self.volumes_ready = False
        self.last_status = None
        self.volume_dirs = {}

    # --- notifications from the dispatcher and other threads

    def update(self, pod):
        with self.cond:
            self.pod = pod
            meta = pod["metadata"]
            if meta.get("deletionTimestamp"):
                grace = float(meta.get("deletionGracePeriodSeconds", 30) or 0)
                deadline = time.monotonic() + grace
                if not self.deleting or deadline < self.grace_deadline:
                    self.grace_deadline = deadline
                self.deleting = True
            self.cond.notify_all()

    def removed(self):
        with self.cond:
            self.gone = self.deleting = True
            self.grace_deadline = time.monotonic()
            self.cond.notify_all()

    def poke(self):
        with self.cond:
            self.cond.notify_all()

    def event(self, slot, reason, message, type_="Normal"):
        if self.gone:
            return
        try:
            self.store.record_event(self.namespace, self.pod, reason, message, type=type_,
                                    component="kubelet", host=self.node,
                                    field_path=slot.field_path if slot else None)
        except NotFound:
            pass

    def probe_result(self, slot, run, kind, ok):
        with self.cond:
            if slot.run is not run or not run.running:
                return
            if kind == "readiness":
                slot.ready = ok
            elif kind == "startup" and ok:
                slot.started = True
                if not slot.spec.get("readinessProbe"):
                    slot.ready = True
            elif not ok:
                slot.kill_reason = f"Container {slot.name} failed {kind} probe, will be restarted"
            self.cond.notify_all()

    # --- the pod's life

    def run(self):
        try:
            self._live()
        except Exception as e:  # a bug here must not leave containers behind
            import traceback
            traceback.print_exc()
            self.kubelet.log(f"pod {self.namespace}/{self.name}: {e}")
        finally:
            self._stop_all(0)
            shutil.rmtree(self.dir, ignore_errors=True)
            self.kubelet.worker_done(self)

    def _live(self):
        os.makedirs(self.dir, exist_ok=True)
        self._set_condition("PodScheduled", True)
        self._set_condition("PodReadyToStartContainers", False)
        if self.init_slots:
            self._set_condition("Initialized", False, "ContainersNotInitialized",
                                self._not_initialized_message())
        else:
            self._set_condition("Initialized", True)
        self._publish()
        while True:
            with self.cond:
                if self.deleting or self.kubelet.stopping:
                    break
            self._sync()
            self._publish()
            with self.cond:
                if self.deleting or self.kubelet.stopping:
                    break
                self.cond.wait(self._next_wakeup())
        if self.kubelet.stopping:
            return
        self._terminate()

    def _next_wakeup(self):
        now = time.time()
        times = [s.retry_at for s in self.init_slots + self.slots if s.retry_at > now]
        return max(0.05, min(times) - now) if times else 5.0

    def _sleep(self, seconds):
        """Waits, but not past the start of a deletion. False when interrupted."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while not (self.deleting or self.kubelet.stopping):
                left = deadline - time.monotonic()
                if left <= 0:
                    return True
                self.cond.wait(left)
        return False

    def _sync(self):
        if not self.volumes_ready:
            if not self._prepare_volumes():
                return
            self.volumes_ready = True
            self._set_condition("PodReadyToStartContainers", True)
            self._publish()
        if self.finished:
            return
        policy = self.pod["spec"].get("restartPolicy", "Always")
        # Init containers one after the other; each must succeed before the next.
        for slot in self.init_slots:
            if slot.done:
                continue
            if slot.exited:
                self._handle_exit(slot, "OnFailure" if policy == "Always" else policy)
            if slot.done:
                continue
            if slot.run is not None and slot.run.running:
                return
            if slot.fatal:
                return
            if policy == "Never" and slot.state.get("terminated"):
                self._finish()
                return
            self._start(slot)
            return
        if self.init_slots and self.conditions["Initialized"]["status"] != "True":
            self._set_condition("Initialized", True)
            for s in self.slots:
                if s.state.get("waiting", {}).get("reason") == "PodInitializing":
                    s.state = {"waiting": {"reason": "ContainerCreating"}}
        for slot in self.slots:
            if slot.exited:
                self._handle_exit(slot, policy)
            if slot.run is not None and slot.run.running:
                if slot.kill_reason:
                    self._kill_for_probe(slot)
                continue
            if slot.done or slot.fatal:
                continue
            if self.deleting or self.kubelet.stopping:
                return
            self._start(slot)
        if all(s.done for s in self.slots):
            self._finish()

    def _finish(self):
        self.finished = True
        for s in self.slots + self.init_slots:
            s.ready = False

    def _handle_exit(self, slot, policy):
        """A run ended: records it and decides on the restart."""
        slot.exited = False
        for p in slot.probers:
            p.stopped.set()
        slot.probers = []
        run = slot.run
        code = run.wait()
        reason = run.start_error if getattr(run, "start_error", None) else (
            "Completed" if code == 0 else "Error")
        terminated = {"exitCode": code, "reason": reason,
                      "startedAt": _rfc3339(run.started_at),
                      "finishedAt": _rfc3339(run.finished_at or time.time()),
                      "containerID": slot.container_id}
        if getattr(run, "start_message", None):
            terminated["message"] = run.start_message
            terminated["reason"] = "StartError"
        slot.ready = False
        slot.started = False
        restart = policy == "Always" or (policy == "OnFailure" and code != 0)
        if not restart:
            slot.state = {"terminated": terminated}
            slot.done = slot.init and code == 0 or not slot.init
            if slot.init and code != 0:
                slot.done = False
                slot.fatal = True
                self._finish()
            return
        if slot.init and code == 0:
            slot.state = {"terminated": terminated}
            slot.done = True
            return
        slot.last_state = {"terminated": terminated}
        now = time.time()
        if slot.backoff.last is not None and now < slot.backoff.until():
            left = slot.backoff.until() - now
            slot.state = {"waiting": {
                "reason": "CrashLoopBackOff",
                "message": f"back-off {int(slot.backoff.duration)}s restarting failed "
                           f"container={slot.name} pod={self.name}_{self.namespace}({self.uid})"}}
            self.event(slot, "BackOff", f"Back-off restarting failed container {slot.name} in "
                                        f"pod {self.name}_{self.namespace}({self.uid})",
                       "Warning")
            slot.retry_at = now + left
        else:
            slot.retry_at = now
        slot.restarting = True

    def _kill_for_probe(self, slot):
        message, slot.kill_reason = slot.kill_reason, None
        self.event(slot, "Killing", message)
        grace = self.pod["spec"].get("terminationGracePeriodSeconds", 30)
        probe = slot.spec.get("livenessProbe") or {}
        grace = probe.get("terminationGracePeriodSeconds", grace)
        self._stop_container(slot, time.monotonic() + float(grace), hook=True)

    # --- starting a container

    def _start(self, slot):
        now = time.time()
        if now < slot.retry_at:
            return
        if not self._ensure_image(slot):
            return
        env, error = self._environment(slot)
        if error:
            slot.state = {"waiting": {"reason": "CreateContainerConfigError", "message": error}}
            self.event(slot, "Failed", f"Error: {error}", "Warning")
            slot.retry_at = time.time() + 2
            return
        command = self._command(slot, env)
        if getattr(slot, "restarting", False):
            slot.restart_count += 1
            slot.restarting = False
            slot.backoff.next(time.time())
        slot.container_id = "containerd://" + _secrets.token_hex(32)
        run_dir = os.path.join(self.dir, "containers",
                               f"{slot.name}-{slot.restart_count}")
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        working_dir = slot.spec.get("workingDir") or slot.image.working_dir
        run = ct.Container(run_dir, command, env, working_dir, self.pod["spec"].get(
            "hostname") or self.name, self._mounts(slot), slot.image,
            stdin=bool(slot.spec.get("stdin")), tty=bool(slot.spec.get("tty")))
        slot.run = run
        self.event(slot, "Created", f"Created container: {slot.name}")
        if ct.resolve(command[0] if command else "", env.get("PATH", ct.DEFAULT_PATH), "/",
                      slot.image.removed_paths) is None:
            # The runtime fails to start it: the container ends at once with exit code 128.
            message = ("failed to create containerd task: failed to create shim task: OCI "
                       "runtime create failed: runc create failed: unable to start container "
                       f'process: exec: "{command[0] if command else ""}": executable file not '
                       "found in $PATH: unknown")
            self.event(slot, "Failed", f"Error: {message}", "Warning")
            run.start_error, run.start_message = "StartError", message
            run.started_at = run.finished_at = time.time()
            run.exit_code = 128
            run.proc = _Ended(128)
            slot.exited = True
            self.poke()
            return
        run.start()
        threading.Thread(target=self._wait_run, args=(slot, run), daemon=True,
                         name=f"wait-{slot.name}").start()
        self.event(slot, "Started", f"Started container {slot.name}")
        slot.state = {"running": {"startedAt": _rfc3339(run.started_at)}}
        has_startup = bool(slot.spec.get("startupProbe"))
        slot.started = not has_startup
        slot.ready = not has_startup and not slot.spec.get("readinessProbe") and not slot.init
        post_start = ((slot.spec.get("lifecycle") or {}).get("postStart") or {}).get("exec")
        if post_start:
            code, _ = run.exec(post_start.get("command") or [],
                               timeout=float(self.pod["spec"].get(
                                   "terminationGracePeriodSeconds", 30)))
            if code != 0:
                self.event(slot, "FailedPostStartHook", "PostStartHook failed", "Warning")
                self._stop_container(slot, time.monotonic() + 2, hook=False,
                                     message="FailedPostStartHook")
                return
        for kind in ("startup", "liveness", "readiness"):
            probe = slot.spec.get(f"{kind}Probe")
            if probe:
                p = Prober(self, slot, run, kind, probe)
                slot.probers.append(p)
                p.start()

    def _wait_run(self, slot, run):
        run.wait()
        with self.cond:
            if slot.run is run:
                slot.exited = True
            self.cond.notify_all()

    def _ensure_image(self, slot):
        image_name = slot.spec.get("image", "")
        try:
            image = self.kubelet.catalogue.lookup(image_name)
        except ct.InvalidImageName as e:
            message = f"Failed to apply default image tag {ct._go_quote(image_name)}: {e}"
            slot.state = {"waiting": {"reason": "InvalidImageName", "message": message}}
            self.event(slot, "InspectFailed", message, "Warning")
            self.event(slot, "Failed", "Error: InvalidImageName", "Warning")
            slot.fatal = True
            return False
        present = self.kubelet.image_present(self.node, image)
        policy = slot.spec.get("imagePullPolicy") or "IfNotPresent"
        if policy == "Never":
            if present:
                slot.image, slot.image_id = image, image.image_id
                self.event(slot, "Pulled",
                           f"Container image {ct._go_quote(image_name)} already present on machine")
                return True
            message = (f"Container image {ct._go_quote(image_name)} is not present with pull "
                       "policy of Never")
            slot.state = {"waiting": {"reason": "ErrImageNeverPull", "message": message}}
            self.event(slot, "ErrImageNeverPull", message, "Warning")
            self.event(slot, "Failed", "Error: ErrImageNeverPull", "Warning")
            slot.fatal = True
            return False
        if present and policy == "IfNotPresent":
            slot.image, slot.image_id = image, image.image_id
            self.event(slot, "Pulled",
                       f"Container image {ct._go_quote(image_name)} already present on machine")
            return True
        now = time.time()
        if slot.pull_error and now < slot.pull_backoff.until():
            slot.state = {"waiting": {
                "reason": "ImagePullBackOff",
                "message": f"Back-off pulling image {ct._go_quote(image_name)}: ErrImagePull: "
                           f"{slot.pull_error}"}}
            self.event(slot, "BackOff", f"Back-off pulling image {ct._go_quote(image_name)}")
            self.event(slot, "Failed", "Error: ImagePullBackOff", "Warning")
            slot.retry_at = slot.pull_backoff.until()
            return False
        self.event(slot, "Pulling", f"Pulling image {ct._go_quote(image_name)}")
        started = time.monotonic()
        if not self._sleep(image.pull_seconds):
            return False
        if image.pull != "ok":
            error = IMAGE_PULL_ERROR.format(ref=image.reference)
            slot.pull_error = error
            self.event(slot, "Failed", f"Failed to pull image {ct._go_quote(image_name)}: {error}",
                       "Warning")
            self.event(slot, "Failed", "Error: ErrImagePull", "Warning")
            slot.state = {"waiting": {"reason": "ErrImagePull", "message": error}}
            slot.pull_backoff.next(time.time())
            slot.retry_at = time.time() + 1  # the next sync reports the back-off
            return False
        took = ct.go_duration(time.monotonic() - started)
        self.event(slot, "Pulled", f"Successfully pulled image {ct._go_quote(image_name)} in "
                                   f"{took} ({took} including waiting). Image size: "
                                   f"{image.size} bytes.")
        self.kubelet.image_pulled(self.node, image)
        slot.pull_error = None
        slot.image, slot.image_id = image, image.image_id
        return True

    def _environment(self, slot):
        """The container's environment, or (None, error) when a reference does not resolve."""
        env = {"PATH": ct.DEFAULT_PATH, "HOSTNAME": self.pod["spec"].get("hostname") or self.name,
               "HOME": "/root"}
        env.update(slot.image.env)
        for source in slot.spec.get("envFrom") or []:
            prefix = source.get("prefix", "")
            ref = source.get("secretRef")
            if ref:
                secret = self.store.get("secrets", self.namespace, ref.get("name"))
                if secret is None:
                    if ref.get("optional"):
                        continue
                    return None, f'secret "{ref.get("name")}" not found'
                for k, v in _secret_data(secret).items():
                    env[prefix + k] = v.decode(errors="replace")
            elif source.get("configMapRef"):
                ref = source["configMapRef"]
                if not ref.get("optional"):
                    return None, f'configmap "{ref.get("name")}" not found'
        for var in slot.spec.get("env") or []:
            name = var.get("name")
            if "valueFrom" not in var:
                env[name] = _expand(var.get("value", ""), env)
                continue
            vf = var["valueFrom"]
            if vf.get("secretKeyRef"):
                ref = vf["secretKeyRef"]
                secret = self.store.get("secrets", self.namespace, ref.get("name"))
                if secret is None:
                    if ref.get("optional"):
                        continue
                    return None, f'secret "{ref.get("name")}" not found'
                data = _secret_data(secret)
                if ref.get("key") not in data:
                    if ref.get("optional"):
                        continue
                    return None, (f"couldn't find key {ref.get('key')} in Secret "
                                  f"{self.namespace}/{ref.get('name')}")
                env[name] = data[ref["key"]].decode(errors="replace")
            elif vf.get("fieldRef"):
                env[name] = self._field(vf["fieldRef"].get("fieldPath", ""))
            elif vf.get("configMapKeyRef"):
                ref = vf["configMapKeyRef"]
                if not ref.get("optional"):
                    return None, f'configmap "{ref.get("name")}" not found'
            elif vf.get("resourceFieldRef"):
                env[name] = "0"
        return env, None

    def _field(self, path):
        meta = self.pod["metadata"]
        m = re.fullmatch(r"metadata\.(labels|annotations)\['([^']*)'\]", path)
        if m:
            return (meta.get(m.group(1)) or {}).get(m.group(2), "")
        return {"metadata.name": self.name, "metadata.namespace": self.namespace,
                "metadata.uid": self.uid, "spec.nodeName": self.node,
                "spec.serviceAccountName": self.pod["spec"].get("serviceAccountName", ""),
                "status.podIP": self.pod_ip, "status.hostIP": self.host_ip,
                "status.podIPs": self.pod_ip, "status.hostIPs": self.host_ip}.get(path, "")

    def _command(self, slot, env):
        spec = slot.spec
        if spec.get("command"):
            argv = list(spec["command"]) + list(spec.get("args") or [])
        elif spec.get("args"):
            argv = list(spec["args"])
        else:
            return list(slot.image.command)
        return [_expand(a, env) for a in argv]

    # --- volumes

    def _prepare_volumes(self):
        """Makes the pod's volume directories; False (with a FailedMount event) while a secret
        is missing."""
        for vol in self.pod["spec"].get("volumes") or []:
            name = vol.get("name")
            path = os.path.join(self.dir, "volumes", name)
            if name in self.volume_dirs:
                continue
            claim = (vol.get("persistentVolumeClaim") or {}).get("claimName")
            bound = (self.kubelet.config.get("persistent_volume_claims") or {}).get(claim)
            if bound:
                # A claim the cluster config binds to a host directory: shared by every pod
                # (and by processes on the host), as a ReadWriteMany volume is.
                self.volume_dirs[name] = bound
                continue
            if vol.get("hostPath"):
                self.volume_dirs[name] = vol["hostPath"].get("path")
                if vol["hostPath"].get("type") == "DirectoryOrCreate":
                    os.makedirs(self.volume_dirs[name], exist_ok=True)
                continue
            os.makedirs(path, exist_ok=True)
            if vol.get("secret"):
                src = vol["secret"]
                secret = self.store.get("secrets", self.namespace, src.get("secretName"))
                if secret is None and not src.get("optional"):
                    self.event(None, "FailedMount", f'MountVolume.SetUp failed for volume '
                                                    f'"{name}" : secret "{src.get("secretName")}"'
                                                    f' not found', "Warning")
                    for s in self.init_slots + self.slots:
                        s.retry_at = time.time() + 2
                    self._retry_volumes_at = time.time() + 2
                    return False
                _write_files(path, _secret_data(secret) if secret else {}, src.get("items"),
                             src.get("defaultMode", 420))
            elif vol.get("projected"):
                self._projected(path, vol["projected"])
            self.volume_dirs[name] = path
        return True

    def _projected(self, path, projected):
        files = {}
        for source in projected.get("sources") or []:
            if source.get("serviceAccountToken"):
                token = self.kubelet.config.get("service_account_token")
                if token:
                    files[source["serviceAccountToken"].get("path", "token")] = token.encode()
            elif source.get("configMap", {}).get("name") == "kube-root-ca.crt":
                ca = os.path.join(self.kubelet.config.get("state_dir", ""), "ca.crt")
                if os.path.exists(ca):
                    with open(ca, "rb") as f:
                        files["ca.crt"] = f.read()
            elif source.get("downwardAPI"):
                for item in source["downwardAPI"].get("items") or []:
                    field = (item.get("fieldRef") or {}).get("fieldPath", "")
                    files[item.get("path")] = self._field(field).encode()
            elif source.get("secret"):
                secret = self.store.get("secrets", self.namespace, source["secret"].get("name"))
                if secret:
                    for k, v in _secret_data(secret).items():
                        files[k] = v
        _write_files(path, files, None, projected.get("defaultMode", 420))

    def _mounts(self, slot):
        mounts = []
        for m in slot.spec.get("volumeMounts") or []:
            source = self.volume_dirs.get(m.get("name"))
            if source is None:
                continue
            if m.get("subPath"):
                source = os.path.join(source, m["subPath"])
                os.makedirs(source, exist_ok=True)
            mounts.append(ct.Mount(source, m.get("mountPath", "/"), bool(m.get("readOnly"))))
        return mounts

    # --- stopping

    def _stop_container(self, slot, deadline, hook=True, message=None):
        """Stops the current run: pre-stop hook, SIGTERM, SIGKILL at `deadline` (monotonic)."""
        run = slot.run
        if run is None or not run.running:
            return
        for p in slot.probers:
            p.stopped.set()
        pre_stop = ((slot.spec.get("lifecycle") or {}).get("preStop") or {}).get("exec")
        if hook and pre_stop:
            left = deadline - time.monotonic()
            if left > 0:
                code, _ = run.exec(pre_stop.get("command") or [], timeout=left)
                if code != 0:
                    self.event(slot, "FailedPreStopHook", "PreStopHook failed", "Warning")
                # The runtime gets at least two seconds after the hook.
                deadline = max(deadline, time.monotonic() + 2)
        run.signal(signal.SIGTERM)
        while run.running:
            left = deadline - time.monotonic()
            if self.gone or self.kubelet.stopping or left <= 0:
                break
            try:
                run.proc.wait(min(left, 0.1))
            except subprocess.TimeoutExpired:
                pass
        if run.running:
            run.kill()
        run.wait()

    def _stop_all(self, grace):
        """Stops every running container in parallel; grace None: the deletion's."""
        threads = []
        for slot in self.init_slots + self.slots:
            if slot.run is not None and slot.run.running:
                if grace is None and not self.gone:
                    self.event(slot, "Killing", f"Stopping container {slot.name}")
                deadline = time.monotonic() + (grace or 0) if grace is not None else \
                    self.grace_deadline
                t = threading.Thread(target=self._stop_container,
                                     args=(slot, deadline, grace is None), daemon=True)
                t.start()
                threads.append(t)
        for t in threads:
            t.join()

    def _terminate(self):
        self._stop_all(None)
        codes = []
        for slot in self.init_slots + self.slots:
            for p in slot.probers:
                p.stopped.set()
            if slot.run is not None and (slot.exited or slot.state.get("running")):
                code = slot.run.wait()
                codes.append(code)
                slot.state = {"terminated": {
                    "exitCode": code, "reason": "Completed" if code == 0 else "Error",
                    "startedAt": _rfc3339(slot.run.started_at),
                    "finishedAt": _rfc3339(slot.run.finished_at or time.time()),
                    "containerID": slot.container_id}}
                slot.exited = False
            slot.ready = slot.started = False
        if self.gone:
            return
        if not self.finished:
            self.finished = True
            self.terminal_phase = "Failed" if any(codes) else "Succeeded"
        self._set_condition("PodReadyToStartContainers", False)
        self._publish()
        try:
            self.store.remove("pods", self.namespace, self.name)
        except NotFound:
            pass

    # --- status

    def _not_initialized_message(self):
        pending = [s.name for s in self.init_slots if not s.done]
        return f"containers with incomplete status: [{' '.join(pending)}]"

    def _set_condition(self, type_, status, reason=None, message=None):
        value = "True" if status else "False"
        old = self.conditions.get(type_)
        cond = {"type": type_, "status": value, "lastProbeTime": None,
                "lastTransitionTime": old["lastTransitionTime"] if old and
                old["status"] == value else now_rfc3339()}
        if reason:
            cond["reason"] = reason
        if message:
            cond["message"] = message
        self.conditions[type_] = cond

    def _phase(self):
        if getattr(self, "terminal_phase", None):
            return self.terminal_phase
        if any(not s.done for s in self.init_slots) and any(
                s.fatal or s.state.get("terminated") for s in self.init_slots) and self.finished:
            return "Failed"
        if self.init_slots and not all(s.done for s in self.init_slots):
            return "Pending"
        states = [s.state for s in self.slots]
        if any("waiting" in st and not s.last_state for st, s in zip(states, self.slots)):
            return "Pending"
        if any("running" in st for st in states) or any("waiting" in st for st in states):
            return "Running"
        codes = [st["terminated"]["exitCode"] for st in states]
        return "Failed" if any(codes) else "Succeeded"

    def status(self):
        phase = self._phase()
        terminal = phase in ("Succeeded", "Failed")
        if self.init_slots:
            if all(s.done for s in self.init_slots):
                self._set_condition("Initialized", True, "PodCompleted" if terminal else None)
            else:
                self._set_condition("Initialized", False, "ContainersNotInitialized",
                                    self._not_initialized_message())
        unready = [s.name for s in self.slots if not s.ready]
        if terminal:
            self._set_condition("ContainersReady", False, "PodCompleted")
            self._set_condition("Ready", False, "PodCompleted")
        elif unready:
            msg = f"containers with unready status: [{' '.join(unready)}]"
            self._set_condition("ContainersReady", False, "ContainersNotReady", msg)
            self._set_condition("Ready", False, "ContainersNotReady", msg)
        else:
            self._set_condition("ContainersReady", True)
            self._set_condition("Ready", True)
        status = {
            "phase": phase,
            "conditions": [copy.deepcopy(self.conditions[t]) for t in (
                "PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady",
                "PodScheduled") if t in self.conditions],
            "hostIP": self.host_ip, "hostIPs": [{"ip": self.host_ip}],
            "startTime": _rfc3339(self.start_time),
            "containerStatuses": [s.status() for s in self.slots],
            "qosClass": qos_class(self.pod["spec"]),
        }
        if self.volumes_ready:
            status["podIP"] = self.pod_ip
            status["podIPs"] = [{"ip": self.pod_ip}]
        if self.init_slots:
            status["initContainerStatuses"] = [s.status() for s in self.init_slots]
        return status

    def _publish(self):
        if self.gone:
            return
        status = self.status()
        if status == self.last_status:
            return
        self.last_status = status

        def mutate(obj):
            if obj["metadata"].get("uid") != self.uid:
                return
            obj["status"] = copy.deepcopy(status)

        try:
            self.pod = self.store.update("pods", self.namespace, self.name, mutate)
        except NotFound:
            self.gone = True


class _Ended:
    """Stands for the process of a container that never started."""

    def __init__(self, code):
        self.returncode = code
        self.pid = -1

    def poll(self):
        return self.returncode

    def wait(self, timeout=None):
        return self.returncode

    def kill(self):
        pass


def _secret_data(secret):
    data = {}
    for k, v in (secret.get("data") or {}).items():
        try:
            data[k] = base64.b64decode(v or "")
        except ValueError:
            data[k] = b""
    for k, v in (secret.get("stringData") or {}).items():
        data[k] = v.encode()
    return data


def _write_files(directory, files, items, mode):
    if items:
        files = {i.get("path"): files[i.get("key")] for i in items if i.get("key") in files}
    for rel, content in files.items():
        if not rel:
            continue
        path = os.path.join(directory, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, int(mode) & 0o777)


def _expand(value, env):
    """$(VAR) references to earlier variables, as the kubelet expands them; $$ escapes."""
    def sub(m):
        if m.group(0) == "$$":
            return "$"
        return env.get(m.group(1), m.group(0))
    return re.sub(r"\$\$|\$\(([A-Za-z_][A-Za-z0-9_.-]*)\)", sub, value)


# --- the kubelet


class Kubelet:
    def __init__(self, store, config=None):
        self.store = store
        self.config = dict(config or {})
        self.catalogue = ct.Catalogue(self.config.get("images"))
        base = self.config.get("state_dir")
        self.own_state = base is None
        if base is None:
            import tempfile
            base = tempfile.mkdtemp(prefix="kubelet-")
        self.state_dir = os.path.join(base, "kubelet")
        os.makedirs(self.state_dir, exist_ok=True)
        self.lock = threading.Lock()
        self.workers = {}  # uid -> PodWorker; guarded by lock
        self.images = {}  # node -> set of image references; guarded by lock
        self.ips = {}  # node -> next host number
        self.stopping = False
        self.queue = None
        self.thread = None

    def log(self, message):
        import sys
        print(f"kubelet: {message}", file=sys.stderr, flush=True)

    def node_names(self):
        return [n["metadata"]["name"] for n in self.store.list("nodes")]

    # --- images present on the nodes

    def image_present(self, node, image):
        with self.lock:
            return image.preloaded or image.reference in self.images.get(node, set())

    def image_pulled(self, node, image):
        with self.lock:
            self.images.setdefault(node, set()).add(image.reference)

    def allocate_ip(self, node):
        # Containers share the host's network, so a pod's address is a loopback one: what
        # listens in a pod is reachable there, and no traffic goes anywhere else.
        nodes = sorted(self.node_names())
        index = nodes.index(node) + 1 if node in nodes else 250
        with self.lock:
            n = self.ips.get(node, 1) + 1
            self.ips[node] = n
        return f"127.244.{index}.{n % 254 + 1}"

    def node_ip(self, node):
        obj = self.store.get("nodes", None, node)
        for a in ((obj or {}).get("status") or {}).get("addresses") or []:
            if a.get("type") == "InternalIP":
                return a.get("address")
        return "127.0.0.1"

    # --- life

    def start(self):
        self.queue = self.store.subscribe()
        self.thread = threading.Thread(target=self._dispatch, daemon=True, name="kubelet")
        self.thread.start()

    def stop(self):
        self.stopping = True
        if self.queue is not None:
            self.queue.put(None)
        if self.thread is not None:
            self.thread.join(10)
        with self.lock:
            workers = list(self.workers.values())
        for w in workers:
            w.poke()
        for w in workers:
            w.join(15)
        for w in workers:  # one stuck in a hook must not leave its containers running
            for slot in w.init_slots + w.slots:
                if slot.run is not None and slot.run.running:
                    slot.run.kill()
        if hasattr(self.store, "unsubscribe") and self.queue is not None:
            self.store.unsubscribe(self.queue)
        if self.own_state:
            shutil.rmtree(os.path.dirname(self.state_dir), ignore_errors=True)
        else:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def worker_done(self, worker):
        with self.lock:
            if self.workers.get(worker.uid) is worker:
                del self.workers[worker.uid]

    def _dispatch(self):
        for pod in self.store.list("pods"):
            self._pod_changed("ADDED", pod)
        while not self.stopping:
            try:
                item = self.queue.get(timeout=5)
            except queue.Empty:
                continue
            if item is None:
                return
            type_, kind, obj = item
            try:
                if kind == "pods":
                    self._pod_changed(type_, obj)
                elif kind == "nodes" or (kind == "pods" and type_ == "DELETED"):
                    self._retry_pending()
                elif kind == "secrets":
                    with self.lock:
                        workers = [w for w in self.workers.values()
                                   if w.namespace == obj["metadata"].get("namespace")]
                    for w in workers:
                        w.poke()
            except Exception as e:  # one bad object must not stop the node
                import traceback
                traceback.print_exc()
                self.log(f"{kind} {obj.get('metadata', {}).get('name')}: {e}")

    def _pod_changed(self, type_, pod):
        meta = pod["metadata"]
        uid = meta.get("uid")
        with self.lock:
            worker = self.workers.get(uid)
        if type_ == "DELETED":
            if worker:
                worker.removed()
            return
        node = pod.get("spec", {}).get("nodeName")
        if not node:
            if not meta.get("deletionTimestamp"):
                self._schedule(pod)
            return
        if worker:
            worker.update(pod)
            return
        if node not in self.node_names() or self.stopping:
            return
        phase = (pod.get("status") or {}).get("phase")
        if meta.get("deletionTimestamp") or phase in ("Succeeded", "Failed") and (
                pod.get("status") or {}).get("containerStatuses"):
            # Nothing of it runs here (any more): its deletion is complete.
            if meta.get("deletionTimestamp"):
                self.store.remove("pods", meta["namespace"], meta["name"])
            return
        worker = PodWorker(self, pod, node)
        with self.lock:
            self.workers[uid] = worker
        worker.update(pod)
        worker.start()

    def _retry_pending(self):
        for pod in self.store.list("pods"):
            if not pod.get("spec", {}).get("nodeName") and not pod["metadata"].get(
                    "deletionTimestamp"):
                self._schedule(pod)

    def _schedule(self, pod):
        if pod["spec"].get("schedulerName", "default-scheduler") != "default-scheduler":
            return
        nodes = self.store.list("nodes")
        reasons, feasible = [], []
        for node in nodes:
            why = filter_node(pod, node)
            if why:
                reasons.append(why)
            else:
                feasible.append(node["metadata"]["name"])
        meta = pod["metadata"]
        ns, name = meta["namespace"], meta["name"]
        if not feasible:
            message = unschedulable_message(reasons, len(nodes))
            conds = (pod.get("status") or {}).get("conditions") or []
            current = next((c for c in conds if c.get("type") == "PodScheduled"), None)
            if current and current.get("message") == message:
                return  # nothing new since the last attempt

            def unschedulable(obj):
                if obj["metadata"]["uid"] != meta["uid"] or obj["spec"].get("nodeName"):
                    return
                status = obj.setdefault("status", {})
                status.setdefault("phase", "Pending")
                status["conditions"] = [c for c in status.get("conditions") or []
                                        if c.get("type") != "PodScheduled"] + [{
                    "type": "PodScheduled", "status": "False", "lastProbeTime": None,
                    "lastTransitionTime": now_rfc3339(), "reason": "Unschedulable",
                    "message": message}]

            try:
                pod = self.store.update("pods", ns, name, unschedulable)
            except NotFound:
                return
            self.store.record_event(ns, pod, "FailedScheduling", message, type="Warning",
                                    component="default-scheduler")
            return
        with self.lock:
            load = {n: 0 for n in feasible}
            for w in self.workers.values():
                if w.node in load:
                    load[w.node] += 1
        target = min(feasible, key=lambda n: (load[n], feasible.index(n)))

        def bind(obj):
            if obj["metadata"]["uid"] != meta["uid"] or obj["spec"].get("nodeName"):
                raise _AlreadyBound()
            obj["spec"]["nodeName"] = target
            status = obj.setdefault("status", {})
            status["conditions"] = [c for c in status.get("conditions") or []
                                    if c.get("type") != "PodScheduled"] + [{
                "type": "PodScheduled", "status": "True", "lastProbeTime": None,
                "lastTransitionTime": now_rfc3339()}]

        try:
            pod = self.store.update("pods", ns, name, bind)
        except (NotFound, _AlreadyBound):
            return
        self.store.record_event(ns, pod, "Scheduled",
                                f"Successfully assigned {ns}/{name} to {target}",
                                component="default-scheduler")

    # --- for the API server

    def _find(self, namespace, name):
        pod = self.store.get("pods", namespace, name)
        if pod is None:
            raise NotFound(name)
        with self.lock:
            worker = self.workers.get(pod["metadata"]["uid"])
        return pod, worker

    def _slot(self, pod, worker, container):
        spec = pod["spec"]
        names = [c["name"] for c in (spec.get("containers") or []) +
                 (spec.get("initContainers") or [])]
        if not container:
            container = names[0] if names else None
        if container not in names:
            raise NotFound(container)
        if worker is None:
            return container, None
        for s in worker.slots + worker.init_slots:
            if s.name == container:
                return container, s
        return container, None

    def logs(self, namespace, name, container):
        pod, worker = self._find(namespace, name)
        container, slot = self._slot(pod, worker, container)
        if slot is None or slot.run is None:
            return b""
        return slot.run.logs()

    def exec(self, handler, namespace, name, container, command, stdin, stdout, stderr, tty):
        pod, worker = self._find(namespace, name)
        container, slot = self._slot(pod, worker, container)
        phase = (pod.get("status") or {}).get("phase")
        if phase in ("Succeeded", "Failed"):
            ws.send_status(handler, 400, "BadRequest", "cannot exec into a container in a "
                                                       f"completed pod; current phase is {phase}")
            return
        protocol = ws.negotiate(handler, handler.cluster.config.get("exec_protocols",
                                                                    ws.PROTOCOLS))
        if protocol is None:
            return
        ws.accept(handler, protocol)
        session = ws.Session(handler, protocol, getattr(handler, "exec_fault", None))
        run = slot.run if slot is not None else None
        if run is None or not run.running:
            session.close(ws.error_status(f'container not found ("{container}")', "NotFound",
                                          404))
            return
        try:
            argv = run.exec_argv(command, tty)
        except LookupError:
            message = ("Internal error occurred: error executing command in container: failed "
                       f'to exec in container: failed to start exec "{_secrets.token_hex(32)}": '
                       "OCI runtime exec failed: exec failed: unable to start container "
                       f'process: exec: "{command[0]}": executable file not found in $PATH: '
                       "unknown")
            session.close(ws.error_status(message))
            return
        except ProcessLookupError:
            session.close(ws.error_status(f'container not found ("{container}")', "NotFound",
                                          404))
            return
        code = _run_exec(session, argv, run.env, stdin, stdout, stderr, tty)
        if code is None:
            return
        # "cut": the link behind the API server was lost, which it ends cleanly, without the
        # command's Status.
        session.close(None if session.fault == "cut" else ws.exit_status(command, code))


class _AlreadyBound(Exception):
    pass


def _run_exec(session, argv, env, stdin, stdout, stderr, tty):
    """Runs an exec process and pumps its streams; gives its exit code (None: client gone)."""
    if tty:
        import fcntl
        import pty
        import termios
        master, slave = pty.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                start_new_session=True, preexec_fn=controlling_terminal)
        os.close(slave)
        try:
            code = ws.pump(session, proc, master if stdin else None,
                           {master: ws.STDOUT if stdout else None}, tty_fd=master)
        finally:
            os.close(master)
    else:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # The pump owns raw descriptors; the file objects must not close them again.
        stdin_fd = None
        if stdin:
            stdin_fd = os.dup(proc.stdin.fileno())
            proc.stdin.close()
        outputs = {}
        for f, channel, wanted in ((proc.stdout, ws.STDOUT, stdout),
                                   (proc.stderr, ws.STDERR, stderr)):
            outputs[os.dup(f.fileno())] = channel if wanted else None
            f.close()
        code = ws.pump(session, proc, stdin_fd, outputs)
    if code is None:
        return None
    return 128 - code if code < 0 else code
