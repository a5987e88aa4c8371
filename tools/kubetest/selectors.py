"""Label and field selectors as the Kubernetes API server parses and applies them."""

import re

_KEY = r"(?:[a-z0-9A-Z.\-]+/)?[a-zA-Z0-9]([-a-zA-Z0-9_.]*[a-zA-Z0-9])?"
_VALUE = r"(?:[a-zA-Z0-9]([-a-zA-Z0-9_.]*[a-zA-Z0-9])?)?"


class SelectorError(ValueError):
    pass


def _split_top(text):
    """Splits at commas outside parentheses."""
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


def parse_labels(text):
    """Gives a list of (key, op, values) requirements; op is one of "=", "!=", "in",
    "notin", "exists", "!", "gt", "lt"."""
    reqs = []
    if not text or not text.strip():
        return reqs
    for part in _split_top(text):
        p = part.strip()
        m = re.fullmatch(r"!\s*(" + _KEY + r")", p)
        if m:
            reqs.append((m.group(1), "!", ()))
            continue
        m = re.fullmatch(r"(" + _KEY + r")\s+(in|notin)\s*\(([^()]*)\)", p)
        if m:
            values = tuple(v.strip() for v in m.group(4).split(","))
            if m.group(3) == "in" and values == ("",):
                raise SelectorError("unable to parse requirement: for 'in', 'notin' operators, "
                                    "values set can't be empty")
            reqs.append((m.group(1), m.group(3), values))
            continue
        m = re.fullmatch(r"(" + _KEY + r")\s*(==|!=|=|>|<)\s*(\S*)", p)
        if m:
            op, value = m.group(3), m.group(4)
            if op in (">", "<"):
                if not re.fullmatch(r"-?\d+", value):
                    raise SelectorError("unable to parse requirement: for 'Gt', 'Lt' "
                                        "operators, the value must be an integer")
                reqs.append((m.group(1), "gt" if op == ">" else "lt", (int(value),)))
                continue
            if not re.fullmatch(_VALUE, value) or len(value) > 63:
                raise SelectorError(f"unable to parse requirement: values[0][{m.group(1)}]: "
                                    f"Invalid value: \"{value}\": a valid label must be an "
                                    f"empty string or consist of alphanumeric characters, '-', "
                                    f"'_' or '.', and must start and end with an alphanumeric "
                                    f"character")
            reqs.append((m.group(1), "!=" if op == "!=" else "=", (value,)))
            continue
        m = re.fullmatch(_KEY, p)
        if m:
            reqs.append((p, "exists", ()))
            continue
        raise SelectorError(f"unable to parse requirement: found '{p}', expected: "
                            f"identifier, '!', 'in', 'notin', '=', '==', '!='")
    return reqs


def labels_match(reqs, labels):
    labels = labels or {}
    for key, op, values in reqs:
        has = key in labels
        v = labels.get(key)
        if op == "=" and v != values[0]:
            return False
        if op == "!=" and has and v == values[0]:
            return False
        if op == "in" and (not has or v not in values):
            return False
        if op == "notin" and has and v in values:
            return False
        if op == "exists" and not has:
            return False
        if op == "!" and has:
            return False
        if op in ("gt", "lt"):
            try:
                n = int(v)
            except (TypeError, ValueError):
                return False
            if (op == "gt" and not n > values[0]) or (op == "lt" and not n < values[0]):
                return False
    return True


def _dig(obj, path):
    for part in path.split("."):
        if not isinstance(obj, dict):
            return None
        obj = obj.get(part)
    return obj


# Field labels each resource supports (the metadata ones are common to all).
FIELDS = {
    "pods": ("spec.nodeName", "spec.restartPolicy", "spec.schedulerName",
             "spec.serviceAccountName", "spec.hostNetwork", "status.phase", "status.podIP",
             "status.nominatedNodeName"),
    "events": ("involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
               "involvedObject.uid", "involvedObject.apiVersion",
               "involvedObject.resourceVersion", "involvedObject.fieldPath", "reason",
               "reportingComponent", "source", "type"),
    "secrets": ("type",),
    "nodes": ("spec.unschedulable",),
    "namespaces": ("status.phase",),
}


def field_value(obj, field):
    if field == "source":
        v = _dig(obj, "source.component")
    elif field == "spec.hostNetwork" or field == "spec.unschedulable":
        v = bool(_dig(obj, field))
    else:
        v = _dig(obj, field)
    if isinstance(v, bool):
        return "true" if v else "false"
    return "" if v is None else str(v)


def parse_fields(text, resource):
    """Gives a list of (field, op, value); op "=" or "!=". Raises SelectorError for syntax
    errors and unsupported fields (the message the real server gives)."""
    reqs = []
    if not text or not text.strip():
        return reqs
    allowed = ("metadata.name", "metadata.namespace") + FIELDS.get(resource, ())
    # Backslash escapes a comma or an operator character inside a value.
    parts, cur, i = [], "", 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            cur += text[i:i + 2]
            i += 2
            continue
        if text[i] == ",":
            parts.append(cur)
            cur = ""
        else:
            cur += text[i]
        i += 1
    parts.append(cur)
    for part in parts:
        m = re.fullmatch(r"([^=!\\]+)(==|!=|=)(.*)", part)
        if not m:
            raise SelectorError(f"invalid selector: '{text}'; can't understand '{part}'")
        field, op, value = m.group(1), m.group(2), re.sub(r"\\(.)", r"\1", m.group(3))
        if field not in allowed:
            raise SelectorError(f"field label not supported: {field}")
        reqs.append((field, "!=" if op == "!=" else "=", value))
    return reqs


def fields_match(reqs, obj):
    for field, op, value in reqs:
        v = field_value(obj, field)
        if (op == "=") != (v == value):
            return False
    return True
