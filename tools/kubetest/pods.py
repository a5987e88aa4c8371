"""Pod facts that both the API server and the kubelet derive from a pod's spec."""


def qos_class(spec):
    """The QoS class the real control plane gives a pod, from its containers' resources."""
    requests = limits = 0
    guaranteed = True
    for c in (spec.get("containers") or []) + (spec.get("initContainers") or []):
        r = c.get("resources") or {}
        req, lim = r.get("requests") or {}, r.get("limits") or {}
        requests += len(req)
        limits += len(lim)
        for res in ("cpu", "memory"):
            if res not in lim or req.get(res, lim[res]) != lim[res]:
                guaranteed = False
    if not requests and not limits:
        return "BestEffort"
    return "Guaranteed" if guaranteed else "Burstable"
