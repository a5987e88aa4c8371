"""The object store behind the test cluster: objects by (kind, namespace, name), one global
resourceVersion counter, and a bounded change history for watches.

Kinds are plural resource names ("pods", "secrets", "nodes", ...). Every object handed out is a
deep copy, so callers may change what they get without affecting the store.
"""

import collections
import copy
import datetime
import queue
import secrets as _secrets
import threading
import time
import uuid

# kind -> (Kind, apiVersion, namespaced)
KINDS = {
    "pods": ("Pod", "v1", True),
    "secrets": ("Secret", "v1", True),
    "events": ("Event", "v1", True),
    "services": ("Service", "v1", True),
    "nodes": ("Node", "v1", False),
    "namespaces": ("Namespace", "v1", False),
    "gateways": ("Gateway", "gateway.networking.k8s.io/v1", True),
}


class NotFound(Exception):
    pass


class Conflict(Exception):
    pass


class Gone(Exception):
    """A watch asked for changes older than the retained history."""


def now_rfc3339(offset_seconds=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class Change:
    """One entry of the history: the object after the change and, for watches with selectors,
    the object before it (None for ADDED)."""

    __slots__ = ("rv", "type", "kind", "obj", "prev")

    def __init__(self, rv, type_, kind, obj, prev):
        self.rv, self.type, self.kind, self.obj, self.prev = rv, type_, kind, obj, prev


class Watcher:
    """Changes after a resourceVersion, delivered in order through `queue` (Change objects)."""

    def __init__(self, store):
        self.store = store
        self.queue = queue.Queue()

    def close(self):
        self.store._unwatch(self)


class Store:
    def __init__(self, history=1000):
        self.lock = threading.RLock()
        # Guarded by lock:
        self._objects = {}  # (kind, namespace, name) -> object
        self._rv = 0
        self._history = collections.deque(maxlen=history)
        self._subscribers = []  # public queues of (type, kind, obj)
        self._watchers = []

    # --- reading

    def get(self, kind, namespace, name):
        with self.lock:
            obj = self._objects.get((kind, namespace, name))
            return copy.deepcopy(obj) if obj is not None else None

    def list(self, kind, namespace=None):
        with self.lock:
            return [copy.deepcopy(o) for (k, ns, _), o in sorted(self._objects.items())
                    if k == kind and (namespace is None or ns == namespace)]

    def list_with_rv(self, kind, namespace=None):
        """The objects and the resourceVersion they are consistent with."""
        with self.lock:
            return self.list(kind, namespace), str(self._rv)

    @property
    def resource_version(self):
        with self.lock:
            return str(self._rv)

    # --- changing

    def _next_rv(self):
        self._rv += 1
        return str(self._rv)

    def _emit(self, type_, kind, obj, prev):
        change = Change(int(obj["metadata"]["resourceVersion"]), type_, kind,
                        copy.deepcopy(obj), prev)
        self._history.append(change)
        for q in self._subscribers:
            q.put((type_, kind, copy.deepcopy(obj)))
        for w in self._watchers:
            w.queue.put(change)

    def create(self, kind, namespace, obj):
        obj = copy.deepcopy(obj)
        meta = obj.setdefault("metadata", {})
        with self.lock:
            if not meta.get("name") and meta.get("generateName"):
                while True:  # the same five-character suffix alphabet as the real server
                    suffix = "".join(_secrets.choice("bcdfghjklmnpqrstvwxz2456789")
                                     for _ in range(5))
                    if (kind, namespace, meta["generateName"] + suffix) not in self._objects:
                        break
                meta["name"] = meta["generateName"] + suffix
            key = (kind, namespace, meta.get("name"))
            if key in self._objects:
                raise Conflict(meta.get("name"))
            if kind in KINDS:
                obj["kind"], obj["apiVersion"] = KINDS[kind][0], KINDS[kind][1]
            if namespace is not None:
                meta["namespace"] = namespace
            else:
                meta.pop("namespace", None)
            meta["uid"] = str(uuid.uuid4())
            meta["creationTimestamp"] = now_rfc3339()
            meta["resourceVersion"] = self._next_rv()
            meta.pop("deletionTimestamp", None)
            meta.pop("deletionGracePeriodSeconds", None)
            self._objects[key] = obj
            self._emit("ADDED", kind, obj, None)
            return copy.deepcopy(obj)

    def update(self, kind, namespace, name, mutate, _deleting=False):
        with self.lock:
            key = (kind, namespace, name)
            current = self._objects.get(key)
            if current is None:
                raise NotFound(name)
            obj = copy.deepcopy(current)
            mutate(obj)
            meta = obj["metadata"]
            # What identifies the object never changes through an update.
            for field in ("name", "namespace", "uid", "creationTimestamp"):
                if field in current["metadata"]:
                    meta[field] = current["metadata"][field]
                else:
                    meta.pop(field, None)
            if not _deleting:  # only a deletion sets it, and nothing takes it back
                if "deletionTimestamp" in current["metadata"]:
                    meta["deletionTimestamp"] = current["metadata"]["deletionTimestamp"]
                else:
                    meta.pop("deletionTimestamp", None)
            meta["resourceVersion"] = self._next_rv()
            self._objects[key] = obj
            self._emit("MODIFIED", kind, obj, current)
            if self._finished(kind, obj):
                self._delete(key)
            return copy.deepcopy(obj)

    def remove(self, kind, namespace, name):
        """Removes an object whose deletion is complete. With finalizers left it only marks the
        object deleted; the update that empties the finalizers then removes it. Removing an
        object that is already gone does nothing."""
        with self.lock:
            key = (kind, namespace, name)
            current = self._objects.get(key)
            if current is None:
                return
            meta = current["metadata"]
            if meta.get("finalizers"):
                if "deletionTimestamp" in meta and meta.get("deletionGracePeriodSeconds") == 0:
                    return
                obj = copy.deepcopy(current)
                obj["metadata"].setdefault("deletionTimestamp", now_rfc3339())
                obj["metadata"]["deletionGracePeriodSeconds"] = 0
                obj["metadata"]["resourceVersion"] = self._next_rv()
                self._objects[key] = obj
                self._emit("MODIFIED", kind, obj, current)
                return
            self._delete(key)

    def mark_deleted(self, kind, namespace, name, grace_seconds, finalizer=None):
        """Starts a graceful deletion: sets deletionTimestamp (now + grace) and
        deletionGracePeriodSeconds, optionally adding a finalizer. Gives the object."""

        def mutate(obj):
            meta = obj["metadata"]
            meta.setdefault("deletionTimestamp", now_rfc3339(grace_seconds))
            if finalizer and finalizer not in meta.setdefault("finalizers", []):
                meta["finalizers"].append(finalizer)
            meta["deletionGracePeriodSeconds"] = grace_seconds

        return self.update(kind, namespace, name, mutate, _deleting=True)

    def _finished(self, kind, obj):
        meta = obj["metadata"]
        if "deletionTimestamp" not in meta or meta.get("finalizers"):
            return False
        # A pod under graceful deletion stays until its kubelet has stopped it.
        return kind != "pods" or meta.get("deletionGracePeriodSeconds", 0) == 0

    def _delete(self, key):
        current = self._objects.pop(key)
        obj = copy.deepcopy(current)
        obj["metadata"]["resourceVersion"] = self._next_rv()
        self._emit("DELETED", key[0], obj, current)

    # --- change notification

    def subscribe(self):
        q = queue.Queue()
        with self.lock:
            self._subscribers.append(q)
        return q

    def unsubscribe(self, q):
        with self.lock:
            if q in self._subscribers:
                self._subscribers.remove(q)

    def watch(self, since=None):
        """A Watcher for every change after resourceVersion `since` (None: from now on).
        Raises Gone when the history no longer reaches back to `since`."""
        with self.lock:
            w = Watcher(self)
            if since is not None:
                since = int(since)
                oldest = self._history[0].rv if self._history else self._rv + 1
                if since < oldest - 1 and since < self._rv:
                    raise Gone(f"too old resource version: {since} ({oldest - 1})")
                for change in self._history:
                    if change.rv > since:
                        w.queue.put(change)
            self._watchers.append(w)
            return w

    def _unwatch(self, w):
        with self.lock:
            if w in self._watchers:
                self._watchers.remove(w)

    # --- events

    def record_event(self, namespace, involved, reason, message, type="Normal",
                     component="kubelet", host=None, field_path=None):
        """Records a core/v1 Event about a stored object. A repeat of the same event (same
        object, reason, message and source) raises the count of the existing one, as the
        real event recorder does."""
        meta = involved["metadata"]
        ref = {"kind": involved.get("kind"), "namespace": meta.get("namespace"),
               "name": meta["name"], "uid": meta.get("uid"),
               "apiVersion": involved.get("apiVersion"),
               "resourceVersion": meta.get("resourceVersion")}
        if field_path:
            ref["fieldPath"] = field_path
        ref = {k: v for k, v in ref.items() if v is not None}
        source = {"component": component}
        if host:
            source["host"] = host
        ts = now_rfc3339()
        with self.lock:
            for (k, ns, name), ev in self._objects.items():
                if (k == "events" and ns == namespace and ev["reason"] == reason
                        and ev["message"] == message and ev["source"] == source
                        and ev["involvedObject"].get("uid") == ref.get("uid")
                        and ev["involvedObject"].get("fieldPath") == ref.get("fieldPath")):
                    def bump(e):
                        e["count"] = e.get("count", 1) + 1
                        e["lastTimestamp"] = ts
                    return self.update("events", ns, name, bump)
            event = {
                # Named after the time, as the real recorder does: lists come out in order.
                "metadata": {"name": f"{meta['name']}.{time.time_ns():x}"},
                "involvedObject": ref, "reason": reason, "message": message,
                "source": source, "firstTimestamp": ts, "lastTimestamp": ts, "count": 1,
                "type": type, "eventTime": None, "reportingComponent": component,
                "reportingInstance": host or "",
            }
            return self.create("events", namespace, event)
