"""Decoding of the Kubernetes protobuf encoding for the few request bodies clients send that
way: kubectl's typed commands (`kubectl create secret`, `kubectl create namespace`) post
protobuf, not JSON. Only the fields of these kinds are known; others are dropped."""

import base64

MAGIC = b"k8s\x00"


class DecodeError(ValueError):
    pass


def _varint(data, i):
    shift = result = 0
    while True:
        if i >= len(data):
            raise DecodeError("truncated varint")
        b = data[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, i
        shift += 7


def fields(data):
    """Yields (field number, wire type, value): ints for varints, bytes for the rest."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(data, i)
        elif wire == 2:
            length, i = _varint(data, i)
            value, i = data[i:i + length], i + length
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise DecodeError(f"unsupported wire type {wire}")
        yield number, wire, value


def _map_entry(data):
    key = value = b""
    for number, _, v in fields(data):
        if number == 1:
            key = v
        elif number == 2:
            value = v
    return key.decode(), value


def _time(data):
    import datetime
    seconds = 0
    for number, _, v in fields(data):
        if number == 1:
            seconds = v
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def _owner_reference(data):
    names = {1: "kind", 3: "name", 4: "uid", 5: "apiVersion"}
    ref = {}
    for number, _, v in fields(data):
        if number in names:
            ref[names[number]] = v.decode()
        elif number == 6:
            ref["controller"] = bool(v)
        elif number == 7:
            ref["blockOwnerDeletion"] = bool(v)
    return ref


def object_meta(data):
    meta = {}
    strings = {1: "name", 2: "generateName", 3: "namespace", 5: "uid", 6: "resourceVersion"}
    for number, _, v in fields(data):
        if number in strings:
            if v:
                meta[strings[number]] = v.decode()
        elif number == 7:
            if v:
                meta["generation"] = v
        elif number == 8:
            if v:
                meta["creationTimestamp"] = _time(v)
        elif number in (11, 12):
            k, val = _map_entry(v)
            meta.setdefault("labels" if number == 11 else "annotations", {})[k] = val.decode()
        elif number == 13:
            meta.setdefault("ownerReferences", []).append(_owner_reference(v))
        elif number == 14:
            meta.setdefault("finalizers", []).append(v.decode())
    return meta


def secret(data):
    obj = {"apiVersion": "v1", "kind": "Secret", "metadata": {}}
    for number, _, v in fields(data):
        if number == 1:
            obj["metadata"] = object_meta(v)
        elif number == 2:
            k, val = _map_entry(v)
            obj.setdefault("data", {})[k] = base64.b64encode(val).decode()
        elif number == 3:
            if v:
                obj["type"] = v.decode()
        elif number == 4:
            k, val = _map_entry(v)
            obj.setdefault("stringData", {})[k] = val.decode()
        elif number == 5:
            obj["immutable"] = bool(v)  # only sent when set: it is optional
    return obj


def namespace(data):
    obj = {"apiVersion": "v1", "kind": "Namespace", "metadata": {}}
    for number, _, v in fields(data):
        if number == 1:
            obj["metadata"] = object_meta(v)
    return obj


DECODERS = {"Secret": secret, "Namespace": namespace}


def decode(body):
    """Gives the JSON form of a protobuf-encoded object. Raises DecodeError for kinds it does
    not know."""
    if not body.startswith(MAGIC):
        raise DecodeError("missing the protobuf envelope")
    api_version = kind = ""
    raw = b""
    for number, _, v in fields(body[len(MAGIC):]):
        if number == 1:
            for n, _, tv in fields(v):
                if n == 1:
                    api_version = tv.decode()
                elif n == 2:
                    kind = tv.decode()
        elif number == 2:
            raw = v
    if kind not in DECODERS:
        raise DecodeError(f"no protobuf decoding for {kind or 'this kind'}")
    obj = DECODERS[kind](raw)
    obj["apiVersion"] = api_version or obj["apiVersion"]
    return obj
