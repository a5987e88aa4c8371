"""The Kubernetes API server of the test cluster: HTTPS with a generated CA, bearer-token and
client-certificate authentication, per-token deny lists, discovery, REST for the resources in
RESOURCES, watches, Status errors, server-side Table printing, kubeconfig and in-cluster files,
and the test endpoints (faults, cutting watches). tools/kube_test_cluster.py starts it.
"""

import base64
import binascii
import copy
import http.server
import json
import os
import pathlib
import platform
import queue
import re
import secrets as _secrets
import select
import ssl
import subprocess
import threading
import time
import urllib.parse
import uuid

from . import protobuf, selectors, tables
from .pods import qos_class
from .store import KINDS, Conflict, Gone, NotFound, Store, now_rfc3339

GATEWAY_GROUP = "gateway.networking.k8s.io"
# How often an idle watch looks whether its client went away (seconds).
GONE_CHECK_INTERVAL = 1.0
# How a faulted exec misbehaves after its upgrade (see kubetest/websocket.py).
EXEC_FAULTS = ("cut", "flip_stdin", "stall", "drop")
ALL_VERBS = ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]

# (group, resource) -> discovery and behaviour
RESOURCES = {
    ("", "pods"): {"shortNames": ["po"], "categories": ["all"]},
    ("", "pods/exec"): {"kind": "PodExecOptions", "verbs": ["create", "get"]},
    ("", "pods/log"): {"kind": "Pod", "verbs": ["get"]},
    ("", "pods/status"): {"kind": "Pod", "verbs": ["get", "patch", "update"]},
    ("", "secrets"): {},
    ("", "events"): {"shortNames": ["ev"]},
    ("", "services"): {"shortNames": ["svc"], "categories": ["all"]},
    ("", "nodes"): {"shortNames": ["no"]},
    ("", "namespaces"): {"shortNames": ["ns"]},
    (GATEWAY_GROUP, "gateways"): {"shortNames": ["gtw"], "categories": ["gateway-api"]},
}

DNS1123_SUBDOMAIN = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*"
DNS1123_LABEL = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?"
SUBDOMAIN_MSG = ("a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                 "characters, '-' or '.', and must start and end with an alphanumeric character "
                 "(e.g. 'example.com', regex used for validation is '" + DNS1123_SUBDOMAIN + "')")
LABEL_MSG = ("a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
             "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
             "'123-abc', regex used for validation is '" + DNS1123_LABEL + "')")
SECRET_KEY_RE = r"[-._a-zA-Z0-9]+"


# --- errors


class ApiError(Exception):
    """Answered as a metav1 Status."""

    def __init__(self, code, reason, message, details=None, headers=()):
        super().__init__(message)
        self.code, self.reason, self.message = code, reason, message
        self.details, self.headers = details, list(headers)

    def status(self):
        s = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
             "message": self.message, "reason": self.reason, "code": self.code}
        if self.details:
            s["details"] = self.details
        return s


def _rule_matches(rule, verb, resource, name):
    """Whether an access rule "<verb> <resource> [<name>]" covers the request."""
    parts = rule.split()
    if len(parts) not in (2, 3):
        return False
    v, r = parts[:2]
    only = parts[2] if len(parts) == 3 else None  # like RBAC's resourceNames
    if only is not None and only != name:
        return False
    return v in ("*", verb) and r in ("*", resource)


def group_of(resource):
    return GATEWAY_GROUP if resource == "gateways" else ""


def qualified(resource):
    """"pods" or "gateways.gateway.networking.k8s.io", as messages name resources."""
    group = group_of(resource)
    return f"{resource}.{group}" if group else resource


def _details(resource, name):
    d = {"name": name, "kind": resource}
    if group_of(resource):
        d["group"] = group_of(resource)
    return d


def not_found(resource, name):
    return ApiError(404, "NotFound", f'{qualified(resource)} "{name}" not found',
                    _details(resource, name))


def already_exists(resource, name):
    return ApiError(409, "AlreadyExists", f'{qualified(resource)} "{name}" already exists',
                    _details(resource, name))


def conflict(resource, name, why):
    return ApiError(409, "Conflict", f'Operation cannot be fulfilled on {qualified(resource)} '
                                     f'"{name}": {why}', _details(resource, name))


def bad_request(message):
    return ApiError(400, "BadRequest", message)


def invalid(resource, name, causes):
    """causes: (field, reason, message) with reason FieldValueRequired, FieldValueInvalid,
    FieldValueForbidden, ..."""
    kind = KINDS[resource][0]
    if group_of(resource):
        kind = f"{kind}.{group_of(resource)}"
    texts = [f"{field}: {message}" for field, _, message in causes]
    joined = texts[0] if len(texts) == 1 else "[" + ", ".join(texts) + "]"
    details = _details(resource, name)
    details["kind"] = KINDS[resource][0]
    details["causes"] = [{"reason": r, "message": m, "field": f} for f, r, m in causes]
    return ApiError(422, "Invalid", f'{kind} "{name}" is invalid: {joined}', details)


# --- validation and defaults


def _name_causes(meta, label=False):
    name = meta.get("name") or ""
    if not name:
        if meta.get("generateName"):
            return []
        return [("metadata.name", "FieldValueRequired",
                 "Required value: name or generateName is required")]
    pattern, msg, limit = ((DNS1123_LABEL, LABEL_MSG, 63) if label
                           else (DNS1123_SUBDOMAIN, SUBDOMAIN_MSG, 253))
    causes = []
    if len(name) > limit:
        causes.append(("metadata.name", "FieldValueInvalid",
                       f'Invalid value: "{name}": must be no more than {limit} characters'))
    if not re.fullmatch(pattern, name):
        causes.append(("metadata.name", "FieldValueInvalid", f'Invalid value: "{name}": {msg}'))
    return causes


def _meta_causes(obj):
    causes = []
    meta = obj.get("metadata") or {}
    for field in ("labels", "annotations"):
        value = meta.get(field)
        if value is not None and (not isinstance(value, dict) or
                                  not all(isinstance(v, str) for v in value.values())):
            causes.append((f"metadata.{field}", "FieldValueInvalid",
                           "Invalid value: must be a map of strings"))
    for key, value in (meta.get("labels") or {}).items():
        if isinstance(value, str) and (len(value) > 63 or not re.fullmatch(
                r"(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?", value)):
            causes.append(("metadata.labels", "FieldValueInvalid",
                           f'Invalid value: "{value}": a valid label must be an empty string '
                           f"or consist of alphanumeric characters, '-', '_' or '.', and must "
                           f"start and end with an alphanumeric character (e.g. 'MyValue',  or "
                           f"'my_value',  or '12345', regex used for validation is "
                           f"'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"))
    return causes


def decode_base64_value(value):
    """Gives the decoded bytes or the Go-style error text (json decoding of []byte)."""
    if not isinstance(value, str):
        return None, "illegal base64 data at input byte 0"
    stripped = value.replace("\r", "").replace("\n", "")
    for i, ch in enumerate(stripped):
        if not (ch.isascii() and (ch.isalnum() or ch in "+/=")):
            return None, f"illegal base64 data at input byte {i}"
    try:
        return base64.b64decode(stripped, validate=True), None
    except (binascii.Error, ValueError):
        return None, f"illegal base64 data at input byte {max(len(stripped) - 1, 0)}"


PROBE_DEFAULTS = {"timeoutSeconds": 1, "periodSeconds": 10, "successThreshold": 1,
                  "failureThreshold": 3}


def prepare_pod(pod, namespace, default_sa_mount=True):
    """Validates a new pod and fills the defaults the real API server and its admission
    plugins fill. Raises ApiError."""
    meta = pod.setdefault("metadata", {})
    spec = pod.get("spec")
    causes = _name_causes(meta) + _meta_causes(pod)
    if not isinstance(spec, dict):
        spec = pod["spec"] = {}
    containers = spec.get("containers")
    if not containers:
        causes.append(("spec.containers", "FieldValueRequired", "Required value"))
    names = set()
    for group in ("initContainers", "containers"):
        for i, c in enumerate(spec.get(group) or []):
            path = f"spec.{group}[{i}]"
            cname = c.get("name") or ""
            if not cname:
                causes.append((f"{path}.name", "FieldValueRequired", "Required value"))
            elif not re.fullmatch(DNS1123_LABEL, cname) or len(cname) > 63:
                causes.append((f"{path}.name", "FieldValueInvalid",
                               f'Invalid value: "{cname}": {LABEL_MSG}'))
            elif cname in names:
                causes.append((f"{path}.name", "FieldValueDuplicate",
                               f'Duplicate value: "{cname}"'))
            names.add(cname)
            if not c.get("image"):
                causes.append((f"{path}.image", "FieldValueRequired", "Required value"))
    if spec.get("restartPolicy") not in (None, "Always", "OnFailure", "Never"):
        causes.append(("spec.restartPolicy", "FieldValueNotSupported",
                       f'Unsupported value: "{spec["restartPolicy"]}": supported values: '
                       f'"Always", "OnFailure", "Never"'))
    if causes:
        raise invalid("pods", meta.get("name") or meta.get("generateName", ""), causes)

    spec.setdefault("restartPolicy", "Always")
    spec.setdefault("terminationGracePeriodSeconds", 30)
    spec.setdefault("dnsPolicy", "ClusterFirst")
    spec.setdefault("securityContext", {})
    spec.setdefault("schedulerName", "default-scheduler")
    spec.setdefault("serviceAccountName", spec.get("serviceAccount") or "default")
    spec["serviceAccount"] = spec["serviceAccountName"]
    spec.setdefault("enableServiceLinks", True)
    spec.setdefault("preemptionPolicy", "PreemptLowerPriority")
    spec.setdefault("priority", 0)
    tolerations = spec.setdefault("tolerations", [])
    for taint in ("node.kubernetes.io/not-ready", "node.kubernetes.io/unreachable"):
        if not any(t.get("key") == taint for t in tolerations):
            tolerations.append({"key": taint, "operator": "Exists", "effect": "NoExecute",
                                "tolerationSeconds": 300})
    mount = None
    if default_sa_mount and spec.get("automountServiceAccountToken", True):
        volume = "kube-api-access-" + "".join(
            _secrets.choice("bcdfghjklmnpqrstvwxz2456789") for _ in range(5))
        spec.setdefault("volumes", []).append({"name": volume, "projected": {
            "defaultMode": 420, "sources": [
                {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
                {"configMap": {"name": "kube-root-ca.crt",
                               "items": [{"key": "ca.crt", "path": "ca.crt"}]}},
                {"downwardAPI": {"items": [{"path": "namespace", "fieldRef": {
                    "apiVersion": "v1", "fieldPath": "metadata.namespace"}}]}}]}})
        mount = {"name": volume, "readOnly": True,
                 "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount"}
    for group in ("initContainers", "containers"):
        for c in spec.get(group) or []:
            image = c["image"]
            tag_part = image.rsplit("/", 1)[-1]
            latest = "@" not in image and (":" not in tag_part or tag_part.endswith(":latest"))
            c.setdefault("imagePullPolicy", "Always" if latest else "IfNotPresent")
            c.setdefault("terminationMessagePath", "/dev/termination-log")
            c.setdefault("terminationMessagePolicy", "File")
            c.setdefault("resources", {})
            for port in c.get("ports") or []:
                port.setdefault("protocol", "TCP")
            for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
                if isinstance(c.get(probe), dict):
                    for k, v in PROBE_DEFAULTS.items():
                        c[probe].setdefault(k, v)
            if mount and not any(m.get("mountPath") == mount["mountPath"]
                                 for m in c.get("volumeMounts") or []):
                c.setdefault("volumeMounts", []).append(dict(mount))
    pod["status"] = {"phase": "Pending", "qosClass": qos_class(spec)}


def prepare_secret(secret, old=None):
    """Folds stringData into data, validates, defaults the type. Raises ApiError."""
    meta = secret.setdefault("metadata", {})
    name = meta.get("name") or meta.get("generateName", "")
    data = secret.get("data")
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise bad_request('Secret in version "v1" cannot be handled as a Secret: json: cannot '
                          'unmarshal into Go struct field Secret.data of type map[string][]uint8')
    for key, value in data.items():
        _, err = decode_base64_value(value)
        if err:  # the real server fails while decoding the request, before validation
            raise bad_request(f'Secret in version "v1" cannot be handled as a Secret: {err}')
    string_data = secret.pop("stringData", None) or {}
    for key, value in string_data.items():
        data[key] = base64.b64encode(str(value).encode()).decode()
    if data or "data" in secret:
        secret["data"] = data
    if not secret.get("type"):
        secret["type"] = "Opaque"
    causes = _name_causes(meta) + _meta_causes(secret)
    for key in data:
        if not re.fullmatch(SECRET_KEY_RE, key) or key in (".", ".."):
            causes.append((f"data[{key}]", "FieldValueInvalid",
                           f"Invalid value: \"{key}\": a valid config key must consist of "
                           f"alphanumeric characters, '-', '_' or '.' (e.g. 'key.name',  or "
                           f"'KEY_NAME',  or 'key-name', regex used for validation is "
                           f"'{SECRET_KEY_RE}')"))
    stype = secret["type"]
    required = {"kubernetes.io/dockerconfigjson": ".dockerconfigjson",
                "kubernetes.io/dockercfg": ".dockercfg"}.get(stype)
    if required:
        if required not in data:
            causes.append((f"data[{required}]", "FieldValueRequired", "Required value"))
        else:
            raw, _ = decode_base64_value(data[required])
            try:
                json.loads(raw)
            except ValueError as e:
                causes.append((f"data[{required}]", "FieldValueInvalid",
                               f'Invalid value: "<secret contents redacted>": {e}'))
    if stype == "kubernetes.io/basic-auth" and not ({"username", "password"} & set(data)):
        causes.append(("data[username]", "FieldValueRequired", "Required value"))
    if stype == "kubernetes.io/ssh-auth" and "ssh-privatekey" not in data:
        causes.append(("data[ssh-privatekey]", "FieldValueRequired", "Required value"))
    if stype == "kubernetes.io/tls":
        for key in ("tls.crt", "tls.key"):
            if key not in data:
                causes.append((f"data[{key}]", "FieldValueRequired", "Required value"))
    if sum(len(decode_base64_value(v)[0]) for v in data.values()) > 1024 * 1024:
        causes.append(("data", "FieldValueTooLong", "Too long: must have at most 1048576 bytes"))
    if old is not None:
        if old.get("type") != stype:
            causes.append(("type", "FieldValueInvalid",
                           f'Invalid value: "{stype}": field is immutable'))
        if old.get("immutable"):
            if (old.get("data") or {}) != data:
                causes.append(("data", "FieldValueForbidden",
                               "Forbidden: field is immutable when `immutable` is set"))
            if not secret.get("immutable"):
                causes.append(("immutable", "FieldValueForbidden",
                               "Forbidden: field is immutable when `immutable` is set"))
    if causes:
        raise invalid("secrets", name, causes)


def prepare_service(svc, allocate_ip):
    meta = svc.setdefault("metadata", {})
    spec = svc.setdefault("spec", {})
    causes = _name_causes(meta, label=True) + _meta_causes(svc)
    stype = spec.setdefault("type", "ClusterIP")
    if stype not in ("ClusterIP", "NodePort", "LoadBalancer", "ExternalName"):
        causes.append(("spec.type", "FieldValueNotSupported",
                       f'Unsupported value: "{stype}": supported values: "ClusterIP", '
                       f'"ExternalName", "LoadBalancer", "NodePort"'))
    if stype != "ExternalName" and not spec.get("ports"):
        causes.append(("spec.ports", "FieldValueRequired", "Required value"))
    if causes:
        raise invalid("services", meta.get("name", ""), causes)
    for p in spec.get("ports") or []:
        p.setdefault("protocol", "TCP")
        p.setdefault("targetPort", p.get("port"))
    if stype != "ExternalName":
        if not spec.get("clusterIP"):
            spec["clusterIP"] = allocate_ip()
        spec.setdefault("clusterIPs", [spec["clusterIP"]])
        spec.setdefault("ipFamilies", ["IPv4"])
        spec.setdefault("ipFamilyPolicy", "SingleStack")
        spec.setdefault("internalTrafficPolicy", "Cluster")
    spec.setdefault("sessionAffinity", "None")
    svc.setdefault("status", {"loadBalancer": {}})


def prepare_gateway(gw):
    meta = gw.setdefault("metadata", {})
    spec = gw.get("spec") or {}
    causes = _name_causes(meta) + _meta_causes(gw)
    if not spec.get("gatewayClassName"):
        causes.append(("spec.gatewayClassName", "FieldValueRequired", "Required value"))
    if not spec.get("listeners"):
        causes.append(("spec.listeners", "FieldValueRequired", "Required value"))
    if causes:
        raise invalid("gateways", meta.get("name", ""), causes)
    meta.setdefault("generation", 1)
    # The CRD's default status, until a controller takes the gateway.
    pending = {"lastTransitionTime": "1970-01-01T00:00:00Z", "message": "Waiting for controller",
               "reason": "Pending", "status": "Unknown"}
    gw.setdefault("status", {"conditions": [dict(pending, type="Accepted"),
                                            dict(pending, type="Programmed")]})


# --- field validation

META_FIELDS = {"name", "generateName", "namespace", "selfLink", "uid", "resourceVersion",
               "generation", "creationTimestamp", "deletionTimestamp",
               "deletionGracePeriodSeconds", "labels", "annotations", "ownerReferences",
               "finalizers", "managedFields"}
TOP_FIELDS = {
    "pods": {"spec", "status"}, "services": {"spec", "status"}, "nodes": {"spec", "status"},
    "namespaces": {"spec", "status"}, "gateways": {"spec", "status"},
    "secrets": {"data", "stringData", "type", "immutable"},
    "events": {"involvedObject", "reason", "message", "source", "firstTimestamp",
               "lastTimestamp", "count", "type", "eventTime", "series", "action", "related",
               "reportingComponent", "reportingInstance"},
}
POD_SPEC_FIELDS = {
    "activeDeadlineSeconds", "affinity", "automountServiceAccountToken", "containers",
    "dnsConfig", "dnsPolicy", "enableServiceLinks", "ephemeralContainers", "hostAliases",
    "hostIPC", "hostNetwork", "hostPID", "hostUsers", "hostname", "imagePullSecrets",
    "initContainers", "nodeName", "nodeSelector", "os", "overhead", "preemptionPolicy",
    "priority", "priorityClassName", "readinessGates", "resourceClaims", "resources",
    "restartPolicy", "runtimeClassName", "schedulerName", "schedulingGates", "securityContext",
    "serviceAccount", "serviceAccountName", "setHostnameAsFQDN", "shareProcessNamespace",
    "subdomain", "terminationGracePeriodSeconds", "tolerations", "topologySpreadConstraints",
    "volumes"}
CONTAINER_FIELDS = {
    "args", "command", "env", "envFrom", "image", "imagePullPolicy", "lifecycle",
    "livenessProbe", "name", "ports", "readinessProbe", "resizePolicy", "resources",
    "restartPolicy", "securityContext", "startupProbe", "stdin", "stdinOnce",
    "terminationMessagePath", "terminationMessagePolicy", "tty", "volumeDevices",
    "volumeMounts", "workingDir", "targetContainerName"}


def drop_unknown_fields(resource, obj):
    """Removes the fields the type does not have (top level, metadata, pod spec, containers);
    gives their paths, as the real decoder names them."""
    unknown = []

    def check(node, known, prefix):
        if not isinstance(node, dict):
            return
        for key in list(node):
            if key not in known:
                unknown.append(prefix + key)
                del node[key]

    if resource not in TOP_FIELDS:
        return unknown
    check(obj, TOP_FIELDS[resource] | {"apiVersion", "kind", "metadata"}, "")
    check(obj.get("metadata"), META_FIELDS, "metadata.")
    if resource == "pods" and isinstance(obj.get("spec"), dict):
        spec = obj["spec"]
        check(spec, POD_SPEC_FIELDS, "spec.")
        for group in ("initContainers", "containers", "ephemeralContainers"):
            for i, c in enumerate(spec.get(group) or []):
                check(c, CONTAINER_FIELDS, f"spec.{group}[{i}].")
    return unknown


# --- patches


def merge_patch(target, patch):
    """RFC 7386 JSON merge patch."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = copy.deepcopy(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


def strategic_merge_patch(target, patch):
    """A strategic merge patch without schema knowledge: maps merge like a JSON merge patch,
    lists of objects with a "name" merge by name (the merge key of containers, env, ports,
    volumes), other lists are replaced. Enough for labels, annotations, images, env."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = copy.deepcopy(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if key.startswith("$"):
            continue
        if value is None:
            result.pop(key, None)
        elif (isinstance(value, list) and isinstance(result.get(key), list) and value and
              all(isinstance(v, dict) and "name" in v for v in value + result[key])):
            merged = {v["name"]: v for v in result[key]}
            order = [v["name"] for v in result[key]]
            for v in value:
                if v.get("$patch") == "delete":
                    merged.pop(v["name"], None)
                    continue
                if v["name"] not in merged:
                    order.append(v["name"])
                merged[v["name"]] = strategic_merge_patch(merged.get(v["name"]), v)
            result[key] = [merged[n] for n in order if n in merged]
        else:
            result[key] = strategic_merge_patch(result.get(key), value)
    return result


def json_patch(target, ops):
    """RFC 6902 JSON patch (add, remove, replace, test, copy, move)."""
    doc = copy.deepcopy(target)

    def split(path):
        if path == "":
            return []
        return [p.replace("~1", "/").replace("~0", "~") for p in path.split("/")[1:]]

    def parent(path):
        parts = split(path)
        node = doc
        for p in parts[:-1]:
            node = node[int(p)] if isinstance(node, list) else node[p]
        return node, parts[-1]

    def get(path):
        node = doc
        for p in split(path):
            node = node[int(p)] if isinstance(node, list) else node[p]
        return node

    def add(path, value):
        node, last = parent(path)
        if isinstance(node, list):
            node.insert(len(node) if last == "-" else int(last), value)
        else:
            node[last] = value

    def remove(path):
        node, last = parent(path)
        if isinstance(node, list):
            return node.pop(int(last))
        return node.pop(last)

    try:
        for op in ops:
            kind, path = op["op"], op["path"]
            if kind == "add":
                add(path, copy.deepcopy(op["value"]))
            elif kind == "remove":
                remove(path)
            elif kind == "replace":
                remove(path)
                add(path, copy.deepcopy(op["value"]))
            elif kind == "test":
                if get(path) != op["value"]:
                    raise ApiError(422, "Invalid", f"the server rejected our request due to an "
                                                   f"error in our request: testing value {path}"
                                                   f" failed")
            elif kind in ("copy", "move"):
                value = copy.deepcopy(get(op["from"]))
                if kind == "move":
                    remove(op["from"])
                add(path, value)
            else:
                raise bad_request(f"Unexpected kind: {kind}")
    except (KeyError, IndexError, ValueError, TypeError) as e:
        raise ApiError(422, "Invalid", f"the server rejected our request due to an error in "
                                       f"our request: {e}")
    return doc


# --- certificates, kubeconfig, in-cluster files


def _openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def make_ca(d):
    _openssl("req", "-x509", *EC_KEY, "-keyout", d / "ca.key", "-out", d / "ca.crt",
             "-days", "7", "-subj", "/CN=kube-test-ca",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature")
    return d / "ca.crt"


def issue_certificate(d, stem, subject, usage, alt_names=None):
    """A certificate signed by the CA in d: d/stem.crt and d/stem.key."""
    _openssl("req", "-new", *EC_KEY, "-keyout", d / f"{stem}.key", "-out", d / f"{stem}.csr",
             "-subj", subject)
    ext = (f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
           f"extendedKeyUsage={usage}\nsubjectKeyIdentifier=hash\n"
           f"authorityKeyIdentifier=keyid,issuer\n")
    if alt_names:
        ext += f"subjectAltName={alt_names}\n"
    (d / f"{stem}.ext").write_text(ext)
    _openssl("x509", "-req", "-in", d / f"{stem}.csr", "-CA", d / "ca.crt", "-CAkey",
             d / "ca.key", "-CAcreateserial", "-out", d / f"{stem}.crt", "-days", "7",
             "-extfile", d / f"{stem}.ext")
    return d / f"{stem}.crt", d / f"{stem}.key"


def issue_client_certificate(d, user, groups=()):
    subject = f"/CN={user}" + "".join(f"/O={g}" for g in groups)
    stem = "client-" + re.sub(r"[^A-Za-z0-9_.-]", "_", user)
    return issue_certificate(d, stem, subject, "clientAuth")


def _b64file(path):
    return base64.b64encode(pathlib.Path(path).read_bytes()).decode()


def write_kubeconfig(path, url, ca, namespace, cert_user, token_user):
    """A kubeconfig with two contexts: "kube-test" (client certificate, current) and
    "kube-test-token" (bearer token). cert_user: (name, crt, key); token_user: (name, token)."""
    name, crt, key = cert_user
    tname, token = token_user
    text = f"""apiVersion: v1
kind: Config
clusters:
- name: kube-test
  cluster:
    server: {url}
    certificate-authority-data: {_b64file(ca)}
users:
- name: {name}
  user:
    client-certificate-data: {_b64file(crt)}
    client-key-data: {_b64file(key)}
- name: {tname}
  user:
    token: {token}
contexts:
- name: kube-test
  context:
    cluster: kube-test
    user: {name}
    namespace: {namespace}
- name: kube-test-token
  context:
    cluster: kube-test
    user: {tname}
    namespace: {namespace}
current-context: kube-test
preferences: {{}}
"""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def write_in_cluster_files(directory, ca, token, namespace):
    """token, ca.crt and namespace, as a pod's service account volume holds them."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    (d / "ca.crt").write_bytes(pathlib.Path(ca).read_bytes())
    (d / "namespace").write_text(namespace)
    fd = os.open(d / "token", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token)


# --- the server


class Cluster:
    """What the handlers share: store, configuration, the kubelet (or None), faults, open
    watches."""

    def __init__(self, config, store, version="v1.32.0"):
        self.config = config
        self.store = store
        self.version = config.get("kubernetes_version", version)
        self.namespace = config.get("namespace", "default")
        self.kubelet = None
        self.tokens = {}  # token -> {"user", "groups", "deny"}
        self.users = config.get("users", {})  # user name -> {"deny"}, for certificate users
        self.lock = threading.Lock()
        self.faults = []  # guarded by lock
        self.watches = set()  # guarded by lock; Watcher objects
        self.bookmark_interval = float(config.get("bookmark_interval", 30))
        self.deletion_delay = float(config.get("foreground_deletion_delay", 0.5))
        self._next_ip = 10
        self.boot = time.time()

    def allocate_service_ip(self):
        with self.lock:
            self._next_ip += 1
            n = self._next_ip
        return f"10.96.{n // 256}.{n % 256}"

    def take_fault(self, method, target, exec_upgrade=False):
        with self.lock:
            for f in self.faults:
                if f.get("method") not in (None, method):
                    continue
                if f.get("exec") and not exec_upgrade:
                    continue
                if f.get("path_regex") and not re.search(f["path_regex"], target):
                    continue
                f["count"] -= 1
                if f["count"] <= 0:
                    self.faults.remove(f)
                return f
        return None

    def cut_watches(self):
        with self.lock:
            watches = list(self.watches)
        for w in watches:
            w.queue.put(None)
        return len(watches)


def node_object(spec, version):
    name = spec["name"]
    labels = {"kubernetes.io/arch": "amd64", "kubernetes.io/os": "linux",
              "kubernetes.io/hostname": name, "beta.kubernetes.io/arch": "amd64",
              "beta.kubernetes.io/os": "linux"}
    labels.update(spec.get("labels") or {})
    now = now_rfc3339()
    cpus = str(os.cpu_count() or 1)
    try:
        memory = f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') // 1024}Ki"
    except (ValueError, OSError):
        memory = "4194304Ki"

    def condition(type_, status, reason, message):
        return {"type": type_, "status": status, "reason": reason, "message": message,
                "lastHeartbeatTime": now, "lastTransitionTime": now}

    node = {
        "metadata": {"name": name, "labels": labels,
                     "annotations": {"node.alpha.kubernetes.io/ttl": "0"}},
        "spec": {"podCIDR": spec.get("podCIDR", "10.244.0.0/24"),
                 "podCIDRs": [spec.get("podCIDR", "10.244.0.0/24")]},
        "status": {
            "capacity": {"cpu": cpus, "memory": memory, "pods": "110",
                         "ephemeral-storage": "61202244Ki", "hugepages-2Mi": "0"},
            "allocatable": {"cpu": cpus, "memory": memory, "pods": "110",
                            "ephemeral-storage": "56403987978", "hugepages-2Mi": "0"},
            "conditions": [
                condition("MemoryPressure", "False", "KubeletHasSufficientMemory",
                          "kubelet has sufficient memory available"),
                condition("DiskPressure", "False", "KubeletHasNoDiskPressure",
                          "kubelet has no disk pressure"),
                condition("PIDPressure", "False", "KubeletHasSufficientPID",
                          "kubelet has sufficient PID available"),
                condition("Ready", "True", "KubeletReady", "kubelet is posting ready status")],
            "addresses": [{"type": "InternalIP", "address": spec.get("address", "127.0.0.1")},
                          {"type": "Hostname", "address": name}],
            "daemonEndpoints": {"kubeletEndpoint": {"Port": 10250}},
            "nodeInfo": {
                "machineID": _secrets.token_hex(16), "systemUUID": str(uuid.uuid4()),
                "bootID": str(uuid.uuid4()),
                "kernelVersion": platform.release(), "osImage": "Debian GNU/Linux 12 (bookworm)",
                "containerRuntimeVersion": "containerd://1.7.22", "kubeletVersion": version,
                "kubeProxyVersion": version, "operatingSystem": "linux",
                "architecture": "amd64"},
        },
    }
    if spec.get("taints"):
        node["spec"]["taints"] = spec["taints"]
    if spec.get("unschedulable"):
        node["spec"]["unschedulable"] = True
    return node


def populate(cluster):
    """The objects a fresh cluster has: namespaces, nodes, the kubernetes service."""
    store = cluster.store
    for ns in dict.fromkeys(["default", "kube-system", "kube-public", "kube-node-lease",
                             cluster.namespace]):
        store.create("namespaces", None, {
            "metadata": {"name": ns, "labels": {"kubernetes.io/metadata.name": ns}},
            "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}})
    nodes = cluster.config.get("nodes") or [{"name": "node-1"}]
    for spec in nodes:
        store.create("nodes", None, node_object(spec, cluster.version))
    store.create("services", "default", {
        "metadata": {"name": "kubernetes", "labels": {"component": "apiserver",
                                                      "provider": "kubernetes"}},
        "spec": {"type": "ClusterIP", "clusterIP": "10.96.0.1", "clusterIPs": ["10.96.0.1"],
                 "ipFamilies": ["IPv4"], "ipFamilyPolicy": "SingleStack",
                 "internalTrafficPolicy": "Cluster", "sessionAffinity": "None",
                 "ports": [{"name": "https", "port": 443, "protocol": "TCP",
                            "targetPort": 6443}]},
        "status": {"loadBalancer": {}}})


OPENAPI_HASH = "0" * 128
# An OpenAPI v2 document (gnostic protobuf) with swagger "2.0", info {title, version} and
# nothing else.
OPENAPI_V2_PROTOBUF = (b"\x0a\x032.0" + b"\x12\x15" + b"\x0a\x0aKubernetes" +
                       b"\x12\x07v1.32.0")


def openapi_document(group):
    """An OpenAPI v3 document with the operations of a group version but no schemas. kubectl
    reads it to learn that the server validates fields itself (fieldValidation), so it leaves
    validation to the server instead of needing schemas."""
    paths = {}
    field_validation = {"name": "fieldValidation", "in": "query", "schema": {
        "type": "string", "uniqueItems": True}, "description": "fieldValidation instructs the "
        "server on how to handle objects in the request containing unknown or duplicate "
        "fields."}
    for (g, res), _ in RESOURCES.items():
        if g != group or "/" in res:
            continue
        kind, api_version, namespaced = KINDS[res]
        gvk = {"group": group, "version": "v1", "kind": kind}
        prefix = f"/apis/{group}/v1" if group else "/api/v1"
        base = f"{prefix}/namespaces/{{namespace}}/{res}" if namespaced else f"{prefix}/{res}"

        def op(action, params=()):
            return {"operationId": f"{action}{kind}", "x-kubernetes-action": action,
                    "x-kubernetes-group-version-kind": gvk, "parameters": list(params),
                    "responses": {"200": {"description": "OK"}}}
        paths[base] = {"get": op("list"), "post": op("post", [field_validation]),
                       "delete": op("deletecollection")}
        paths[base + "/{name}"] = {"get": op("get"), "put": op("put", [field_validation]),
                                   "patch": op("patch", [field_validation]),
                                   "delete": op("delete")}
    return {"openapi": "3.0.0", "info": {"title": "Kubernetes", "version": "v1.32.0"},
            "paths": paths, "components": {}}


def _truthy(value):
    return value in ("true", "1", "True")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kube-test-apiserver"
    # Headers and body go out in separate writes; without this, Nagle's algorithm and the
    # client's delayed ACK add 40 ms to every answer with a body.
    disable_nagle_algorithm = True
    cluster = None  # set by serve()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

    # --- plumbing

    def answer(self, status, body, headers=()):
        data = json.dumps(body, separators=(",", ":")).encode() + b"\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-cache, private")
        for name, value in headers:
            self.send_header(name, value)
        for warning in getattr(self, "warnings", ()):
            quoted = warning.replace("\\", "\\\\").replace('"', '\\"')
            self.send_header("Warning", f'299 - "{quoted}"')
        self.warnings = []
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def answer_text(self, status, text, content_type="text/plain; charset=utf-8"):
        data = text if isinstance(text, bytes) else text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def json_body(self, raw, required=True):
        if not raw:
            if required:
                raise bad_request("the body of the request was in an unknown format - "
                                  "accepted media types include: application/json, "
                                  "application/yaml, application/vnd.kubernetes.protobuf")
            return None
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip()
        if ctype == "application/vnd.kubernetes.protobuf":
            try:
                return protobuf.decode(raw)
            except (protobuf.DecodeError, UnicodeDecodeError) as e:
                raise ApiError(415, "UnsupportedMediaType",
                               f"the body of the request was in an unknown format - accepted "
                               f"media types include: application/json ({e})")
        try:
            return json.loads(raw)
        except ValueError as e:
            raise bad_request(f"the body of the request was in an unknown format: {e}")

    def dispatch(self):
        self.warnings = []
        url = urllib.parse.urlsplit(self.path)
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.query_multi = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = url.path.rstrip("/") or "/"
        try:
            if path.startswith("/_test/"):
                if self.client_address[0] not in ("127.0.0.1", "::1"):
                    raise ApiError(403, "Forbidden", "test endpoints are for loopback only")
                return self.test_api(path, self.read_body())
            upgrade = self.headers.get("Upgrade", "").lower() == "websocket"
            raw = b"" if upgrade else self.read_body()
            fault = self.cluster.take_fault(self.command, self.path,
                                            upgrade and path.endswith("/exec"))
            self.exec_fault = None
            if fault and fault.get("exec"):
                self.exec_fault = fault["exec"]  # the exec goes ahead and misbehaves
            elif fault:
                return self.inject(fault)
            self.user = self.authenticate()
            self.route(path, raw)
        except ApiError as e:
            try:
                self.answer(e.code, e.status(), e.headers)
            except OSError:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def inject(self, fault):
        status = int(fault.get("status", 500))
        retry = fault.get("retry_after")
        if status == 429:
            retry = 1 if retry is None else retry
            raise ApiError(429, "TooManyRequests", fault.get(
                "message", "Too many requests, please try again later."),
                {"retryAfterSeconds": int(retry)}, [("Retry-After", str(int(retry)))])
        reasons = {500: "InternalError", 503: "ServiceUnavailable", 504: "Timeout",
                   409: "Conflict", 400: "BadRequest", 403: "Forbidden", 404: "NotFound"}
        details = {"retryAfterSeconds": int(retry)} if retry is not None else None
        headers = [("Retry-After", str(int(retry)))] if retry is not None else []
        message = fault.get("message")
        if message is None:
            message = ("Internal error occurred: injected fault" if status == 500
                       else "injected fault")
        if status == 500 and details is None:
            details = {"causes": [{"message": "injected fault"}]}
        raise ApiError(status, reasons.get(status, "Unknown"), message, details, headers)

    # --- authentication and authorization

    def authenticate(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            token = auth[len("Bearer "):].strip()
            info = self.cluster.tokens.get(token)
            if info:
                return info
            raise ApiError(401, "Unauthorized", "Unauthorized")
        cert = self.peer_certificate()
        if cert:
            subject = [kv for rdn in cert.get("subject", ()) for kv in rdn]
            user = next((v for k, v in subject if k == "commonName"), None)
            groups = [v for k, v in subject if k == "organizationName"]
            if user:
                deny = self.cluster.users.get(user, {}).get("deny", [])
                return {"user": user, "groups": groups + ["system:authenticated"],
                        "deny": deny, "allow": self.cluster.users.get(user, {}).get("allow")}
        raise ApiError(401, "Unauthorized", "Unauthorized")

    def peer_certificate(self):
        if isinstance(self.connection, ssl.SSLSocket):
            return self.connection.getpeercert()
        return None

    def authorize(self, verb, resource, namespace, name=None):
        allow = self.user.get("allow")
        if allow is not None and not any(_rule_matches(r, verb, resource, name) for r in allow):
            self.forbid(verb, resource, namespace, name)
        for rule in self.user.get("deny") or []:
            if _rule_matches(rule, verb, resource, name):
                self.forbid(verb, resource, namespace, name)

    def forbid(self, verb, resource, namespace, name):
        base = resource.split("/")[0]
        group = group_of(base)
        what = f'{qualified(base)} "{name}"' if name else qualified(base)
        scope = (f'in the namespace "{namespace}"' if namespace is not None
                 else "at the cluster scope")
        raise ApiError(403, "Forbidden",
                       f'{what} is forbidden: User "{self.user["user"]}" cannot {verb} '
                       f'resource "{resource}" in API group "{group}" {scope}',
                       _details(base, name) if name else {"kind": base})

    # --- routing

    def route(self, path, raw):
        parts = [urllib.parse.unquote(p) for p in path.split("/")[1:]] if path != "/" else []
        if self.command == "GET" or self.command == "HEAD":
            simple = self.discovery(path, parts)
            if simple is not None:
                return simple
        if parts[:2] == ["api", "v1"]:
            group, rest = "", parts[2:]
        elif len(parts) >= 3 and parts[:3] == ["apis", GATEWAY_GROUP, "v1"]:
            group, rest = GATEWAY_GROUP, parts[3:]
        else:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        namespace = None
        if len(rest) >= 3 and rest[0] == "namespaces" and (group, rest[2]) in RESOURCES:
            namespace, rest = rest[1], rest[2:]
        if not rest or (group, rest[0]) not in RESOURCES:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        resource = rest[0]
        name = rest[1] if len(rest) > 1 else None
        sub = "/".join(rest[2:]) or None
        namespaced = KINDS[resource][2]
        if namespaced and len(rest) > 1 and namespace is None:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        if not namespaced:
            namespace = None
        if sub and (group, f"{resource}/{sub}") not in RESOURCES:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        self.rest(resource, namespace, name, sub, raw)

    def discovery(self, path, parts):
        c = self.cluster
        if path in ("/healthz", "/livez", "/readyz"):
            self.answer_text(200, "ok")
            return True
        if path == "/version":
            major, minor = c.version.lstrip("v").split(".")[:2]
            self.answer(200, {
                "major": major, "minor": minor, "gitVersion": c.version,
                "gitCommit": "0000000000000000000000000000000000000000",
                "gitTreeState": "clean", "buildDate": "2024-12-11T00:00:00Z",
                "goVersion": "go1.23.4", "compiler": "gc", "platform": "linux/amd64"})
            return True
        if path == "/api":
            self.answer(200, {"kind": "APIVersions", "versions": ["v1"],
                              "serverAddressByClientCIDRs": [{
                                  "clientCIDR": "0.0.0.0/0",
                                  "serverAddress": f"127.0.0.1:{self.server.server_port}"}]})
            return True
        if path == "/api/v1":
            self.answer(200, self.resource_list("", "v1"))
            return True
        gv = {"groupVersion": f"{GATEWAY_GROUP}/v1", "version": "v1"}
        group = {"name": GATEWAY_GROUP, "versions": [gv], "preferredVersion": gv}
        if path == "/apis":
            self.answer(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": [group]})
            return True
        if path == f"/apis/{GATEWAY_GROUP}":
            self.answer(200, dict(group, kind="APIGroup", apiVersion="v1"))
            return True
        if path == f"/apis/{GATEWAY_GROUP}/v1":
            self.answer(200, self.resource_list(GATEWAY_GROUP, "v1"))
            return True
        if path == "/openapi/v3":
            self.answer(200, {"paths": {
                gv: {"serverRelativeURL": f"/openapi/v3/{gv}?hash={OPENAPI_HASH}"}
                for gv in ("api/v1", f"apis/{GATEWAY_GROUP}/v1")}})
            return True
        if path == "/openapi/v3/api/v1":
            self.answer(200, openapi_document(""))
            return True
        if path == f"/openapi/v3/apis/{GATEWAY_GROUP}/v1":
            self.answer(200, openapi_document(GATEWAY_GROUP))
            return True
        if path == "/openapi/v2":
            # kubectl validates the items of a "kind: List" against this; with no definitions
            # it leaves them to the server. Clients ask for the protobuf form.
            self.answer_text(200, OPENAPI_V2_PROTOBUF,
                             "application/com.github.proto-openapi.spec.v2.v1.0+protobuf")
            return True
        if parts and parts[0] == "openapi":
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        return None

    def resource_list(self, group, version):
        resources = []
        for (g, res), info in RESOURCES.items():
            if g != group:
                continue
            base = res.split("/")[0]
            kind, _, namespaced = KINDS[base]
            entry = {"name": res, "singularName": "" if "/" in res else kind.lower(),
                     "namespaced": namespaced, "kind": info.get("kind", kind),
                     "verbs": info.get("verbs", ALL_VERBS)}
            if "shortNames" in info:
                entry["shortNames"] = info["shortNames"]
            if "categories" in info:
                entry["categories"] = info["categories"]
            resources.append(entry)
        return {"kind": "APIResourceList", "apiVersion": "v1",
                "groupVersion": f"{group}/{version}" if group else version,
                "resources": resources}

    # --- REST

    def rest(self, resource, namespace, name, sub, raw):
        method = self.command
        store = self.cluster.store
        if namespace is not None and method == "POST" and name is None:
            if store.get("namespaces", None, namespace) is None:
                raise not_found("namespaces", namespace)
        if sub == "exec":
            return self.exec(namespace, name)
        if sub == "log":
            self.authorize("get", "pods/log", namespace, name)
            return self.logs(namespace, name)
        if name is None:
            if method in ("GET", "HEAD"):
                watch = _truthy(self.query.get("watch", ""))
                self.authorize("watch" if watch else "list", resource, namespace)
                return self.watch(resource, namespace) if watch else self.list(resource,
                                                                               namespace)
            if method == "POST":
                self.authorize("create", resource, namespace)
                return self.create(resource, namespace, self.json_body(raw))
            if method == "DELETE":
                self.authorize("deletecollection", resource, namespace)
                return self.delete_collection(resource, namespace, raw)
            raise ApiError(405, "MethodNotAllowed",
                           "the server does not allow this method on the requested resource")
        target = f"{resource}/{sub}" if sub else resource
        if method in ("GET", "HEAD"):
            self.authorize("get", target, namespace, name)
            obj = store.get(resource, namespace, name)
            if obj is None:
                raise not_found(resource, name)
            return self.answer_object(resource, obj)
        if method == "PUT":
            self.authorize("update", target, namespace, name)
            return self.replace(resource, namespace, name, sub, self.json_body(raw))
        if method == "PATCH":
            self.authorize("patch", target, namespace, name)
            return self.patch(resource, namespace, name, sub, self.json_body(raw))
        if method == "DELETE" and not sub:
            self.authorize("delete", resource, namespace, name)
            return self.delete(resource, namespace, name, self.json_body(raw, required=False))
        raise ApiError(405, "MethodNotAllowed",
                       "the server does not allow this method on the requested resource")

    def wants_table(self):
        accept = self.headers.get("Accept", "")
        first = accept.split(",")[0]
        return "as=Table" in first and "g=meta.k8s.io" in first

    def answer_object(self, resource, obj, status=200):
        if self.wants_table():
            return self.answer(status, tables.table(resource, [obj], obj["metadata"].get(
                "resourceVersion", ""), self.query.get("includeObject",
                                                       "PartialObjectMetadata")))
        self.answer(status, obj)

    def selectors(self, resource):
        try:
            labels = selectors.parse_labels(self.query.get("labelSelector", ""))
            fields = selectors.parse_fields(self.query.get("fieldSelector", ""), resource)
        except selectors.SelectorError as e:
            raise bad_request(str(e))

        def match(obj):
            return (selectors.labels_match(labels, obj["metadata"].get("labels"))
                    and selectors.fields_match(fields, obj))
        return match

    def list(self, resource, namespace):
        match = self.selectors(resource)
        objects, rv = self.cluster.store.list_with_rv(resource, namespace)
        objects = [o for o in objects if match(o)]
        if self.wants_table():
            return self.answer(200, tables.table(resource, objects, rv, self.query.get(
                "includeObject", "PartialObjectMetadata")))
        kind, api_version, _ = KINDS[resource]
        if not group_of(resource):  # typed lists leave kind and apiVersion off their items
            for o in objects:
                o.pop("kind", None)
                o.pop("apiVersion", None)
        self.answer(200, {"kind": f"{kind}List", "apiVersion": api_version,
                          "metadata": {"resourceVersion": rv}, "items": objects})

    def create(self, resource, namespace, obj):
        if not isinstance(obj, dict):
            raise bad_request("the body of the request was in an unknown format")
        kind, api_version, _ = KINDS[resource]
        if obj.get("kind") not in (None, kind) or obj.get("apiVersion") not in (None,
                                                                                 api_version):
            raise bad_request(f"the API version in the data ({obj.get('apiVersion')}) does not "
                              f"match the expected API version ({api_version})"
                              if obj.get("apiVersion") not in (None, api_version) else
                              f"the kind in the data ({obj.get('kind')}) does not match the "
                              f"expected kind ({kind})")
        self.validate_fields(resource, obj)
        meta = obj.setdefault("metadata", {})
        if not isinstance(meta, dict):
            raise bad_request("metadata must be an object")
        if meta.get("namespace") not in (None, "", namespace) and namespace is not None:
            raise bad_request("the namespace of the provided object does not match the "
                              "namespace sent on the request")
        for field in ("uid", "resourceVersion", "creationTimestamp", "deletionTimestamp",
                      "deletionGracePeriodSeconds", "selfLink", "managedFields", "generation"):
            meta.pop(field, None)
        if resource == "pods":
            prepare_pod(obj, namespace)
        elif resource == "secrets":
            prepare_secret(obj)
        elif resource == "services":
            prepare_service(obj, self.cluster.allocate_service_ip)
        elif resource == "gateways":
            prepare_gateway(obj)
        elif resource == "namespaces":
            causes = _name_causes(meta, label=True)
            if causes:
                raise invalid(resource, meta.get("name", ""), causes)
            meta.setdefault("labels", {})["kubernetes.io/metadata.name"] = meta.get("name")
            obj["spec"] = {"finalizers": ["kubernetes"]}
            obj["status"] = {"phase": "Active"}
        else:
            causes = _name_causes(meta) + _meta_causes(obj)
            if causes:
                raise invalid(resource, meta.get("name", ""), causes)
        if _truthy(self.query.get("dryRun", "")) or self.query.get("dryRun") == "All":
            obj["kind"], obj["apiVersion"] = kind, api_version
            meta.setdefault("namespace", namespace) if namespace else None
            return self.answer(201, obj)
        try:
            created = self.cluster.store.create(resource, namespace, obj)
        except Conflict:
            raise already_exists(resource, meta.get("name"))
        self.answer_object(resource, created, 201)

    def validate_fields(self, resource, obj):
        """fieldValidation: Strict refuses unknown fields, Warn (the default) drops them with
        a Warning header, Ignore drops them silently."""
        directive = self.query.get("fieldValidation") or "Warn"
        if directive not in ("Strict", "Warn", "Ignore"):
            raise bad_request(f'fieldValidation parameter unsupported: {directive}')
        unknown = drop_unknown_fields(resource, obj)
        if not unknown:
            return
        if directive == "Strict":
            kind = KINDS[resource][0]
            what = ", ".join(f'unknown field "{u}"' for u in unknown)
            raise bad_request(f'{kind} in version "v1" cannot be handled as a {kind}: strict '
                              f'decoding error: {what}')
        if directive == "Warn":
            self.warnings = [f'unknown field "{u}"' for u in unknown]

    def _check_update(self, resource, namespace, name, new, old, sub):
        """Validates new against old (an update); fills what an update keeps."""
        meta = new.setdefault("metadata", {})
        if meta.get("name") not in (None, name):
            raise bad_request("the name of the object "
                              f"({meta.get('name')}) does not match the name on the URL "
                              f"({name})")
        rv = meta.get("resourceVersion")
        if rv and rv != old["metadata"]["resourceVersion"]:
            raise conflict(resource, name, "the object has been modified; please apply your "
                                           "changes to the latest version and try again")
        if not rv and resource in ("pods", "nodes"):
            raise invalid(resource, name, [("metadata.resourceVersion", "FieldValueInvalid",
                                            "Invalid value: 0x0: must be specified for an "
                                            "update")])
        if resource == "secrets":
            prepare_secret(new, old)
        causes = _meta_causes(new)
        if causes:
            raise invalid(resource, name, causes)
        if resource == "pods":
            if sub == "status":  # the status endpoint changes only the status
                new["spec"] = old.get("spec")
            else:
                old_spec, new_spec = old.get("spec", {}), new.get("spec", {})
                changed = {k for k in set(old_spec) | set(new_spec)
                           if old_spec.get(k) != new_spec.get(k)}
                allowed = {"activeDeadlineSeconds", "tolerations", "terminationGracePeriodSeconds"}
                images_only = [dict(c, image=None) for c in old_spec.get("containers", [])] == \
                    [dict(c, image=None) for c in new_spec.get("containers", [])]
                if changed - allowed - ({"containers"} if images_only else set()):
                    raise invalid("pods", name, [(
                        "spec", "FieldValueForbidden",
                        "Forbidden: pod updates may not change fields other than "
                        "`spec.containers[*].image`,`spec.initContainers[*].image`,"
                        "`spec.activeDeadlineSeconds`,`spec.tolerations` (only additions to "
                        "existing tolerations),`spec.terminationGracePeriodSeconds` (allow it "
                        "to be set to 1 if it was previously negative)")])
                new["status"] = old.get("status")
        for field in ("uid", "creationTimestamp", "deletionTimestamp",
                      "deletionGracePeriodSeconds", "generation"):
            if field in old["metadata"]:
                meta[field] = old["metadata"][field]
            else:
                meta.pop(field, None)
        if resource == "gateways" and sub != "status" and \
                new.get("spec") != old.get("spec"):
            meta["generation"] = old["metadata"].get("generation", 1) + 1
        new["kind"], new["apiVersion"] = KINDS[resource][0], KINDS[resource][1]

    def _store_update(self, resource, namespace, name, sub, compute):
        """Applies compute(old) -> new under the store lock, validated like an update."""
        result = {}

        def mutate(obj):
            new = compute(copy.deepcopy(obj))
            if not isinstance(new, dict):
                raise bad_request("the body of the request was in an unknown format")
            self._check_update(resource, namespace, name, new, obj, sub)
            obj.clear()
            obj.update(new)

        try:
            result = self.cluster.store.update(resource, namespace, name, mutate)
        except NotFound:
            raise not_found(resource, name)
        self.answer_object(resource, result)

    def replace(self, resource, namespace, name, sub, body):
        if not isinstance(body, dict):
            raise bad_request("the body of the request was in an unknown format")
        self.validate_fields(resource, body)
        if self.cluster.store.get(resource, namespace, name) is None:
            raise not_found(resource, name)
        self._store_update(resource, namespace, name, sub, lambda old: body)

    def patch(self, resource, namespace, name, sub, body):
        ctype = self.headers.get("Content-Type", "").split(";")[0].strip()
        if ctype == "application/merge-patch+json":
            apply_patch = merge_patch
        elif ctype == "application/strategic-merge-patch+json":
            if group_of(resource):
                raise ApiError(415, "UnsupportedMediaType",
                               "the body of the request was in an unknown format - accepted "
                               "media types include: application/json-patch+json, "
                               "application/merge-patch+json, application/apply-patch+yaml")
            apply_patch = strategic_merge_patch
        elif ctype == "application/json-patch+json":
            apply_patch = json_patch
        else:
            raise ApiError(415, "UnsupportedMediaType",
                           "the body of the request was in an unknown format - accepted media "
                           "types include: application/json-patch+json, "
                           "application/merge-patch+json, application/apply-patch+yaml, "
                           "application/strategic-merge-patch+json")

        def compute(old):
            new = apply_patch(old, body)
            # A patch that does not name a resourceVersion does not ask for one.
            if isinstance(body, dict) and "resourceVersion" not in (body.get("metadata") or {}):
                new.setdefault("metadata", {})["resourceVersion"] = \
                    old["metadata"]["resourceVersion"]
            return new

        self._store_update(resource, namespace, name, sub, compute)

    # --- deletion

    def delete_options(self, body):
        opts = dict(body or {})
        for key in ("propagationPolicy", "gracePeriodSeconds", "orphanDependents"):
            if key in self.query and key not in opts:
                opts[key] = self.query[key]
        policy = opts.get("propagationPolicy")
        if opts.get("orphanDependents") in (True, "true") and not policy:
            policy = "Orphan"
        if policy not in (None, "Foreground", "Background", "Orphan"):
            raise invalid_delete(policy)
        grace = opts.get("gracePeriodSeconds")
        if grace is not None:
            try:
                grace = int(grace)
            except (TypeError, ValueError):
                raise bad_request(f"invalid gracePeriodSeconds: {grace}")
        return policy, grace, opts.get("preconditions") or {}

    def delete(self, resource, namespace, name, body):
        obj, done = self.delete_one(resource, namespace, name, body)
        if not done or resource in ("pods", "services"):
            return self.answer(200, obj)
        self.answer(200, {"kind": "Status", "apiVersion": "v1", "metadata": {},
                          "status": "Success", "details": {
                              **_details(resource, name), "uid": obj["metadata"]["uid"]}})

    def delete_one(self, resource, namespace, name, body):
        """Starts or finishes a deletion; gives (object, whether it is gone)."""
        store = self.cluster.store
        policy, grace, preconditions = self.delete_options(body)
        with store.lock:
            obj = store.get(resource, namespace, name)
            if obj is None:
                raise not_found(resource, name)
            meta = obj["metadata"]
            if preconditions.get("uid") not in (None, meta["uid"]):
                raise conflict(resource, name, f"Precondition failed: UID in precondition: "
                                               f"{preconditions['uid']}, UID in object meta: "
                                               f"{meta['uid']}")
            if preconditions.get("resourceVersion") not in (None, meta["resourceVersion"]):
                raise conflict(resource, name, f"Precondition failed: ResourceVersion in "
                                               f"precondition: {preconditions['resourceVersion']}"
                                               f", ResourceVersion in object meta: "
                                               f"{meta['resourceVersion']}")
            finalizer = {"Foreground": "foregroundDeletion", "Orphan": "orphan"}.get(policy)
            if resource == "pods":
                if grace is None:
                    grace = obj.get("spec", {}).get("terminationGracePeriodSeconds", 30)
                grace = max(grace, 0)
                # Without a kubelet to stop it, an unscheduled pod is gone at once.
                if not obj.get("spec", {}).get("nodeName") or self.cluster.kubelet is None:
                    grace = 0
                if obj.get("status", {}).get("phase") in ("Succeeded", "Failed"):
                    grace = 0  # nothing left to stop
            else:
                grace = 0
            if "deletionTimestamp" in meta and not (resource == "pods" and grace == 0):
                return obj, False  # already being deleted
            if grace == 0 and not finalizer and not meta.get("finalizers"):
                store.remove(resource, namespace, name)
                return obj, True
            obj = store.mark_deleted(resource, namespace, name, grace, finalizer)
            if grace == 0:
                store.remove(resource, namespace, name)
            gone = store.get(resource, namespace, name) is None
        if finalizer:
            self.schedule_gc(resource, namespace, name, meta["uid"], finalizer)
        return obj, gone

    def schedule_gc(self, resource, namespace, name, uid, finalizer):
        """The garbage collector: these objects have no dependents, so it drops the
        foregroundDeletion/orphan finalizer shortly after the deletion started."""
        store = self.cluster.store

        def collect():
            def drop(obj):
                obj["metadata"]["finalizers"] = [
                    f for f in obj["metadata"].get("finalizers", []) if f != finalizer]
                if not obj["metadata"]["finalizers"]:
                    del obj["metadata"]["finalizers"]
            with store.lock:
                obj = store.get(resource, namespace, name)
                if obj is None or obj["metadata"]["uid"] != uid:
                    return
                store.update(resource, namespace, name, drop)

        timer = threading.Timer(self.cluster.deletion_delay, collect)
        timer.daemon = True
        timer.start()

    def delete_collection(self, resource, namespace, raw):
        match = self.selectors(resource)
        body = self.json_body(raw, required=False)
        deleted = []
        for obj in self.cluster.store.list(resource, namespace):
            if match(obj):
                try:
                    gone_obj, _ = self.delete_one(resource, namespace,
                                                  obj["metadata"]["name"], body)
                    deleted.append(gone_obj)
                except ApiError:
                    continue
        kind, api_version, _ = KINDS[resource]
        self.answer(200, {"kind": f"{kind}List", "apiVersion": api_version,
                          "metadata": {"resourceVersion": self.cluster.store.resource_version},
                          "items": deleted})

    # --- watch

    def watch(self, resource, namespace):
        match = self.selectors(resource)
        store = self.cluster.store
        rv = self.query.get("resourceVersion")
        timeout = self.query.get("timeoutSeconds")
        deadline = time.monotonic() + float(timeout) if timeout else None
        bookmarks = _truthy(self.query.get("allowWatchBookmarks", ""))
        as_table = self.wants_table()
        include = self.query.get("includeObject", "PartialObjectMetadata")
        initial, gone = [], None
        with store.lock:
            try:
                if rv in (None, "", "0"):
                    initial = [o for o in store.list(resource, namespace) if match(o)]
                    watcher = store.watch()
                else:
                    if not rv.isdigit():
                        raise bad_request(f'invalid resource version: strconv.ParseUint: parsing '
                                          f'"{rv}": invalid syntax')
                    watcher = store.watch(since=rv)
            except Gone as e:
                gone, watcher = str(e), None
            last_rv = store.resource_version
        if watcher:
            with self.cluster.lock:
                self.cluster.watches.add(watcher)
        kind, api_version, _ = KINDS[resource]

        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-cache, private")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        first = [True]

        def send(type_, obj):
            if as_table and type_ in ("ADDED", "MODIFIED", "DELETED"):
                obj = tables.table(resource, [obj], obj["metadata"]["resourceVersion"],
                                   include, with_columns=first[0])
                first[0] = False
            line = json.dumps({"type": type_, "object": obj}, separators=(",", ":")) + "\n"
            data = line.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        try:
            if gone:
                send("ERROR", {"kind": "Status", "apiVersion": "v1", "metadata": {},
                               "status": "Failure", "message": gone, "reason": "Expired",
                               "code": 410})
                return self.end_chunks()
            for obj in initial:
                send("ADDED", obj)
            next_bookmark = time.monotonic() + self.cluster.bookmark_interval
            while True:
                now = time.monotonic()
                wait = next_bookmark - now if bookmarks else 3600
                if deadline is not None:
                    wait = min(wait, deadline - now)
                try:
                    change = watcher.queue.get(timeout=max(min(wait, GONE_CHECK_INTERVAL), 0))
                except queue.Empty:
                    if self.client_gone():
                        self.close_connection = True
                        return  # nobody left to tell; as the real server ends the request
                    if deadline is not None and time.monotonic() >= deadline:
                        break
                    if bookmarks and time.monotonic() >= next_bookmark:
                        send("BOOKMARK", {"kind": kind, "apiVersion": api_version,
                                          "metadata": {"resourceVersion": last_rv,
                                                       "creationTimestamp": None}})
                        next_bookmark = time.monotonic() + self.cluster.bookmark_interval
                    continue
                if change is None:  # cut
                    break
                last_rv = str(change.rv)
                if change.kind != resource:
                    continue
                if namespace is not None and \
                        change.obj["metadata"].get("namespace") != namespace:
                    continue
                event = self.watch_event(change, match)
                if event:
                    send(*event)
            self.end_chunks()
        finally:
            if watcher:
                watcher.close()
                with self.cluster.lock:
                    self.cluster.watches.discard(watcher)

    def client_gone(self):
        """True when the client closed the connection of a watch: it sends nothing while the
        stream is open, so anything readable is its FIN or TLS close_notify."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    @staticmethod
    def watch_event(change, match):
        """The event a watcher with selector `match` sees for a change: an object that starts
        matching is ADDED, one that stops matching is DELETED (as its last matching state,
        with the new resourceVersion), as the real watch cache sends them."""
        now = match(change.obj)
        before = change.prev is not None and match(change.prev)
        if change.type == "ADDED":
            return ("ADDED", change.obj) if now else None
        if change.type == "DELETED":
            return ("DELETED", change.obj) if now or before else None
        if now and before:
            return "MODIFIED", change.obj
        if now:
            return "ADDED", change.obj
        if before:
            obj = copy.deepcopy(change.prev)
            obj["metadata"]["resourceVersion"] = str(change.rv)
            return "DELETED", obj
        return None

    def end_chunks(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self.close_connection = True

    # --- pod sub-resources

    def exec(self, namespace, name):
        if self.command not in ("GET", "POST"):
            raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on "
                                                    "the requested resource")
        # Both the WebSocket GET and the POST need "create" on pods/exec.
        self.authorize("create", "pods/exec", namespace, name)
        pod = self.cluster.store.get("pods", namespace, name)
        if pod is None:
            raise not_found("pods", name)
        # The checks of the real server, in its order; a client falling back from WebSocket
        # to SPDY gets the same answer twice.
        if not self.query_multi.get("command"):
            raise bad_request("you must specify at least 1 command")
        spec = pod.get("spec", {})
        containers = [c["name"] for c in spec.get("containers", [])]
        others = [c["name"] for group in ("initContainers", "ephemeralContainers")
                  for c in spec.get(group) or []]
        container = self.query.get("container")
        if not container:
            if len(containers) != 1:
                raise bad_request(f"a container name must be specified for pod {name}, choose "
                                  f"one of: [{' '.join(containers)}]")
            container = containers[0]
        if container not in containers + others:
            raise bad_request(f"container {container} is not valid for pod {name}")
        kubelet = self.cluster.kubelet
        if not spec.get("nodeName") or kubelet is None:
            raise bad_request(f"pod {name} does not have a host assigned")
        upgrade = self.headers.get("Upgrade", "").lower()
        if upgrade != "websocket":
            if upgrade:
                raise bad_request("this test cluster supports exec over WebSocket only "
                                  "(v5.channel.k8s.io, v4.channel.k8s.io), not " + upgrade)
            raise bad_request("Upgrade request required")
        command = self.query_multi["command"]
        flags = [_truthy(self.query.get(k, "")) for k in ("stdin", "stdout", "stderr", "tty")]
        try:
            kubelet.exec(self, namespace, name, container, command, *flags)
        except NotFound:
            raise bad_request(f"container {container} is not valid for pod {name}")
        self.close_connection = True

    def logs(self, namespace, name):
        pod = self.cluster.store.get("pods", namespace, name)
        if pod is None:
            raise not_found("pods", name)
        kubelet = self.cluster.kubelet
        containers = [c["name"] for c in pod.get("spec", {}).get("containers", [])]
        container = self.query.get("container") or (containers[0] if len(containers) == 1
                                                    else None)
        if container is None:
            raise bad_request(f"a container name must be specified for pod {name}, choose one "
                              f"of: [{' '.join(containers)}]")
        if container not in containers:
            raise bad_request(f"container {container} is not valid for pod {name}")
        if kubelet is None or not hasattr(kubelet, "logs") or not pod["spec"].get("nodeName"):
            raise bad_request(f'container "{container}" in pod "{name}" is waiting to start: '
                              f'ContainerCreating')
        try:
            data = kubelet.logs(namespace, name, container)
        except NotFound:
            raise bad_request(f"container {container} is not valid for pod {name}")
        self.answer_text(200, data or b"")

    # --- test endpoints

    def test_api(self, path, raw):
        c = self.cluster
        if (self.command, path) == ("POST", "/_test/faults"):
            try:
                fault = json.loads(raw)
                fault["count"] = int(fault.get("count", 1))
                if fault.get("exec") not in (None, *EXEC_FAULTS):
                    raise ValueError(f"exec must be one of {list(EXEC_FAULTS)}")
                if fault.get("path_regex"):
                    re.compile(fault["path_regex"])
            except (ValueError, TypeError, AttributeError, re.error) as e:
                raise bad_request(f"bad fault: {e}")
            with c.lock:
                c.faults.append(fault)
            return self.answer(200, {})
        if (self.command, path) == ("GET", "/_test/faults"):
            with c.lock:
                return self.answer(200, {"pending": [dict(f) for f in c.faults]})
        if (self.command, path) == ("DELETE", "/_test/faults"):
            with c.lock:
                c.faults.clear()
            return self.answer(200, {})
        if (self.command, path) == ("GET", "/_test/watches"):
            with c.lock:
                return self.answer(200, {"open": len(c.watches)})
        if (self.command, path) == ("POST", "/_test/cut-watches"):
            return self.answer(200, {"cut": c.cut_watches()})
        raise ApiError(404, "NotFound", "no such test endpoint")


def invalid_delete(policy):
    return ApiError(422, "Invalid", f'DeleteOptions.meta.k8s.io "" is invalid: propagationPolicy: '
                                    f'Unsupported value: "{policy}": supported values: '
                                    f'"Foreground", "Background", "Orphan", "nil"')


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    http2 = None  # the kubetest.http2 module when HTTP/2 is on

    def handle_error(self, request, client_address):
        pass  # a client going away mid-request is routine here

    def finish_request(self, request, client_address):
        if self.http2 is not None:
            # ALPN is known only after the handshake (in the connection's own thread).
            try:
                request.do_handshake()
            except OSError:
                return
            if request.selected_alpn_protocol() == "h2":
                return self.http2.serve_connection(request, client_address, self)
        super().finish_request(request, client_address)


def serve(cluster, port, ca, cert, key, http2=False):
    """Starts the HTTPS server in a thread; gives it (server.server_port is the port). With
    http2, connections that negotiate "h2" in ALPN are served as HTTP/2 (kubetest/http2.py,
    which needs python3-h2), others as HTTP/1.1."""
    handler = type("BoundHandler", (Handler,), {"cluster": cluster})
    server = Server(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_OPTIONAL  # a client certificate is one way to log in
    if http2:
        from . import http2 as http2_module  # only here: HTTP/1.1 alone needs no python3-h2
        server.http2 = http2_module
        context.set_alpn_protocols(["h2", "http/1.1"])
    # The handshake happens in the connection's own thread, so a stalled client cannot hold
    # up the accept loop.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def new_store(config):
    return Store(history=int(config.get("watch_history", 1000)))

