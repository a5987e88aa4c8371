"""Server-side printing: meta.k8s.io/v1 Table rows for each resource, with the columns the real
API server's printers give (kubectl get asks for these and prints them as they are)."""

import datetime

_AGE = "CreationTimestamp is a timestamp representing the server time when this object was " \
       "created."
_NAME = "Name must be unique within a namespace."


def _col(name, type_="string", fmt="", description="", priority=0):
    return {"name": name, "type": type_, "format": fmt, "description": description,
            "priority": priority}


def parse_time(ts):
    if not ts:
        return None
    return datetime.datetime.strptime(ts[:19], "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc)


def human_duration(seconds):
    """The apimachinery HumanDuration format ("5s", "3m20s", "4h", "2d3h")."""
    s = int(seconds)
    if s < -1:
        return "<invalid>"
    if s < 0:
        return "0s"
    if s < 120:
        return f"{s}s"
    minutes = s // 60
    if minutes < 10:
        return f"{minutes}m" if s % 60 == 0 else f"{minutes}m{s % 60}s"
    if minutes < 180:
        return f"{minutes}m"
    hours = minutes // 60
    if hours < 8:
        return f"{hours}h" if minutes % 60 == 0 else f"{hours}h{minutes % 60}m"
    if hours < 48:
        return f"{hours}h"
    if hours < 24 * 8:
        return f"{hours // 24}d" if hours % 24 == 0 else f"{hours // 24}d{hours % 24}h"
    if hours < 24 * 365 * 2:
        return f"{hours // 24}d"
    if hours < 24 * 365 * 8:
        days = (hours // 24) % 365
        return f"{hours // 24 // 365}y" if days == 0 else f"{hours // 24 // 365}y{days}d"
    return f"{hours // 24 // 365}y"


def since(ts):
    t = parse_time(ts)
    if t is None:
        return "<unknown>"
    return human_duration((datetime.datetime.now(datetime.timezone.utc) - t).total_seconds())


def _age(obj):
    return since(obj["metadata"].get("creationTimestamp"))


def _pod_row(pod):
    spec, status = pod.get("spec", {}), pod.get("status", {})
    containers = spec.get("containers", [])
    reason = status.get("reason") or status.get("phase") or ""
    ready = restarts = 0
    last_restart = None
    initializing = False
    for i, cs in enumerate(status.get("initContainerStatuses", [])):
        restarts += cs.get("restartCount", 0)
        state = cs.get("state", {})
        if "terminated" in state and state["terminated"].get("exitCode") == 0:
            continue
        if "terminated" in state:
            t = state["terminated"]
            reason = "Init:" + (t.get("reason") or (f"Signal:{t['signal']}" if t.get("signal")
                                                    else f"ExitCode:{t.get('exitCode')}"))
        elif state.get("waiting", {}).get("reason") not in (None, "", "PodInitializing"):
            reason = "Init:" + state["waiting"]["reason"]
        else:
            reason = f"Init:{i}/{len(spec.get('initContainers', []))}"
        initializing = True
        break
    if not initializing:
        has_running = False
        for cs in reversed(status.get("containerStatuses", [])):
            restarts += cs.get("restartCount", 0)
            finished = cs.get("lastState", {}).get("terminated", {}).get("finishedAt")
            if finished and (last_restart is None or finished > last_restart):
                last_restart = finished
            state = cs.get("state", {})
            if state.get("waiting", {}).get("reason"):
                reason = state["waiting"]["reason"]
            elif "terminated" in state:
                t = state["terminated"]
                reason = t.get("reason") or (f"Signal:{t['signal']}" if t.get("signal")
                                             else f"ExitCode:{t.get('exitCode')}")
            elif "running" in state and cs.get("ready"):
                has_running = True
                ready += 1
        if reason == "Completed" and has_running:
            conditions = {c.get("type"): c.get("status") for c in status.get("conditions", [])}
            reason = "Running" if conditions.get("Ready") == "True" else "NotReady"
    if pod["metadata"].get("deletionTimestamp"):
        reason = "Unknown" if status.get("reason") == "NodeLost" else "Terminating"
    restarts_cell = str(restarts)
    if last_restart:
        restarts_cell = f"{restarts} ({since(last_restart)} ago)"
    gates = spec.get("readinessGates", [])
    gates_cell = "<none>"
    if gates:
        conditions = {c.get("type"): c.get("status") for c in status.get("conditions", [])}
        gates_cell = f"{sum(conditions.get(g['conditionType']) == 'True' for g in gates)}/" \
                     f"{len(gates)}"
    return [pod["metadata"]["name"], f"{ready}/{len(containers)}", reason, restarts_cell,
            _age(pod), status.get("podIP") or "<none>", spec.get("nodeName") or "<none>",
            status.get("nominatedNodeName") or "<none>", gates_cell]


def _node_row(node):
    status, spec = node.get("status", {}), node.get("spec", {})
    ready = [c for c in status.get("conditions", []) if c.get("type") == "Ready"]
    states = ["Ready" if ready and ready[0].get("status") == "True" else
              ("NotReady" if ready else "Unknown")]
    if spec.get("unschedulable"):
        states.append("SchedulingDisabled")
    roles = set()
    for key, value in (node["metadata"].get("labels") or {}).items():
        if key.startswith("node-role.kubernetes.io/"):
            roles.add(key.split("/", 1)[1])
        elif key == "kubernetes.io/role" and value:
            roles.add(value)
    info = status.get("nodeInfo", {})
    addresses = {a.get("type"): a.get("address") for a in status.get("addresses", [])}
    return [node["metadata"]["name"], ",".join(states), ",".join(sorted(roles)) or "<none>",
            _age(node), info.get("kubeletVersion", ""), addresses.get("InternalIP", "<none>"),
            addresses.get("ExternalIP", "<none>"), info.get("osImage", "<unknown>"),
            info.get("kernelVersion", "<unknown>"), info.get("containerRuntimeVersion",
                                                             "<unknown>")]


def _secret_row(secret):
    return [secret["metadata"]["name"], secret.get("type", ""), len(secret.get("data") or {}),
            _age(secret)]


def _event_row(ev):
    ref = ev.get("involvedObject", {})
    source = ev.get("source", {})
    source_cell = ", ".join(filter(None, [source.get("component"), source.get("host")])) or \
        ev.get("reportingComponent", "")
    last = ev.get("lastTimestamp") or ev.get("eventTime") or ev["metadata"].get(
        "creationTimestamp")
    first = ev.get("firstTimestamp") or ev.get("eventTime") or ev["metadata"].get(
        "creationTimestamp")
    return [since(last), ev.get("type", ""), ev.get("reason", ""),
            f"{(ref.get('kind') or '').lower()}/{ref.get('name', '')}",
            ref.get("fieldPath", ""), source_cell, (ev.get("message") or "").strip(),
            since(first), ev.get("count", 1), ev["metadata"]["name"]]


def _service_row(svc):
    spec = svc.get("spec", {})
    ports = ",".join(
        f"{p['port']}{':' + str(p['nodePort']) if p.get('nodePort') else ''}/"
        f"{p.get('protocol', 'TCP')}" for p in spec.get("ports", [])) or "<none>"
    external = spec.get("externalIPs") or [
        i.get("ip") or i.get("hostname") for i in
        svc.get("status", {}).get("loadBalancer", {}).get("ingress", [])]
    ext_cell = ",".join(external) if external else (
        "<pending>" if spec.get("type") == "LoadBalancer" else "<none>")
    if spec.get("type") == "ExternalName":
        ext_cell = spec.get("externalName", "<none>")
    selector = ",".join(f"{k}={v}" for k, v in sorted((spec.get("selector") or {}).items()))
    return [svc["metadata"]["name"], spec.get("type", "ClusterIP"),
            spec.get("clusterIP") or "<none>", ext_cell, ports, _age(svc), selector or "<none>"]


def _namespace_row(ns):
    return [ns["metadata"]["name"], ns.get("status", {}).get("phase", ""), _age(ns)]


def _gateway_row(gw):
    status = gw.get("status", {})
    addresses = [a.get("value") for a in status.get("addresses", [])]
    programmed = [c.get("status") for c in status.get("conditions", [])
                  if c.get("type") == "Programmed"]
    return [gw["metadata"]["name"], gw.get("spec", {}).get("gatewayClassName", ""),
            addresses[0] if addresses else None, programmed[0] if programmed else None,
            gw["metadata"].get("creationTimestamp")]  # "date" columns: kubectl shows the age


def _default_row(obj):
    return [obj["metadata"]["name"], obj["metadata"].get("creationTimestamp")]


PRINTERS = {
    "pods": ([_col("Name", fmt="name", description=_NAME),
              _col("Ready", description="The aggregate readiness state of this pod for "
                                        "accepting traffic."),
              _col("Status", description="The aggregate status of the containers in this "
                                         "pod."),
              _col("Restarts", description="The number of times the containers in this pod "
                                           "have been restarted and when the last container "
                                           "in this pod has restarted."),
              _col("Age", description=_AGE),
              _col("IP", description="IP address allocated to the pod.", priority=1),
              _col("Node", description="Name of the node the pod is assigned to.",
                   priority=1),
              _col("Nominated Node", description="Nominated node name.", priority=1),
              _col("Readiness Gates", description="Pod readiness gates.", priority=1)],
             _pod_row),
    "nodes": ([_col("Name", fmt="name", description=_NAME),
               _col("Status", description="The status of the node"),
               _col("Roles", description="The roles of the node"),
               _col("Age", description=_AGE),
               _col("Version", description="Kubelet Version reported by the node."),
               _col("Internal-IP", description="Internal IP address.", priority=1),
               _col("External-IP", description="External IP address.", priority=1),
               _col("OS-Image", description="OS Image reported by the node.", priority=1),
               _col("Kernel-Version", description="Kernel Version reported by the node.",
                    priority=1),
               _col("Container-Runtime", description="Container Runtime Version reported "
                                                     "by the node.", priority=1)],
              _node_row),
    "secrets": ([_col("Name", fmt="name", description=_NAME),
                 _col("Type", description="Used to facilitate programmatic handling of "
                                          "secret data."),
                 _col("Data", "integer", description="Data contains the secret data."),
                 _col("Age", description=_AGE)],
                _secret_row),
    "events": ([_col("Last Seen", description="The time at which the most recent occurrence "
                                              "of this event was recorded."),
                _col("Type", description="Type of this event (Normal, Warning)."),
                _col("Reason", description="This should be a short, machine understandable "
                                           "string that gives the reason for the transition "
                                           "into the object's current status."),
                _col("Object", description="The object that this event is about."),
                _col("Subobject", description="The specific part of the object that this "
                                              "event is about.", priority=1),
                _col("Source", description="The component reporting this event.",
                     priority=1),
                _col("Message", description="A human-readable description of the status of "
                                            "this operation."),
                _col("First Seen", description="The time at which the event was first "
                                               "recorded.", priority=1),
                _col("Count", description="The number of times this event has occurred.",
                     priority=1),
                _col("Name", fmt="name", description=_NAME, priority=1)],
               _event_row),
    "services": ([_col("Name", fmt="name", description=_NAME),
                  _col("Type", description="The type of the service."),
                  _col("Cluster-IP", description="The IP address of the service."),
                  _col("External-IP", description="The external IP addresses of the "
                                                  "service."),
                  _col("Port(s)", description="The ports of the service."),
                  _col("Age", description=_AGE),
                  _col("Selector", description="The selector of the service.", priority=1)],
                 _service_row),
    "namespaces": ([_col("Name", fmt="name", description=_NAME),
                    _col("Status", description="The status of the namespace"),
                    _col("Age", description=_AGE)],
                   _namespace_row),
    "gateways": ([_col("Name", fmt="name", description=_NAME),
                  _col("Class"), _col("Address"), _col("Programmed"),
                  _col("Age", "date")],
                 _gateway_row),
}

_DEFAULT = ([_col("Name", fmt="name", description=_NAME),
             _col("Created At", "date", description=_AGE)], _default_row)


def table(resource, objects, resource_version, include_object="PartialObjectMetadata",
          with_columns=True):
    columns, row_of = PRINTERS.get(resource, _DEFAULT)
    rows = []
    for obj in objects:
        row = {"cells": row_of(obj)}
        if include_object == "Object":
            row["object"] = obj
        elif include_object != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                             "metadata": obj["metadata"]}
        rows.append(row)
    result = {"kind": "Table", "apiVersion": "meta.k8s.io/v1",
              "metadata": {"resourceVersion": resource_version}, "columnDefinitions": None,
              "rows": rows}
    if with_columns:
        result["columnDefinitions"] = columns
    return result
