#!/usr/bin/env python3
"""A local Kubernetes test cluster: an API server that the real kubectl works against, plus
the simulated kubelet of tools/kubetest/kubelet.py when that module is present. For
development, demos and end-to-end tests. Python 3 standard library and the openssl CLI only
(and Debian's python3-h2 for --http2).

    tools/kube_test_cluster.py [--config cluster.json] [--port 0] [--kubeconfig-out PATH]
                               [--in-cluster-dir DIR] [--state-dir DIR] [--http2]

Cluster config (JSON, every key optional):

    {"namespace": "default",
     "nodes": [{"name": "node-1", "labels": {}, "taints": [], "unschedulable": false}],
     "images": {"<image>": {...}},                 # behaviours, read by the kubelet
     "tokens": {"<bearer token>": {"user": "ci", "groups": ["ci"],
                                   "deny": ["create pods/exec", "list nodes", "* secrets"],
                                   "allow": ["get pods", "watch events"]}},  # optional
     "users": {"<client certificate CN>": {"deny": [...]}},
     "kubernetes_version": "v1.32.0",
     "persistent_volume_claims": {"<claim>": "<host directory>"},  # shared by every pod that
                                         # mounts the claim; other claims get an empty dir
     "exec_protocols": ["v5.channel.k8s.io", "v4.channel.k8s.io"],  # exec's WebSocket
                                         # subprotocols; ["v4.channel.k8s.io"]: a server
                                         # older than Kubernetes 1.30
     "exec_idle_cut": 0,                 # seconds: exec connections without traffic either
                                         # way for that long are cut (an idle proxy); 0: never
     "watch_history": 1000,              # changes kept for watches; older: 410 Gone
     "bookmark_interval": 30,            # seconds between BOOKMARK events
     "foreground_deletion_delay": 0.5,   # how long a foreground deletion stays visible
     "http2": false,                     # true: as --http2
     "service_account_token": "...",     # the default token (default: generated)
     "state_dir": "..."}

A deny rule is "<verb> <resource> [<name>]" (resource may be a subresource such as pods/exec;
verb and resource may be "*"; a name limits the rule to that object): matching requests are
refused with 403 Forbidden, worded as the real server's RBAC refusals. A token may instead (or
as well) have "allow": [rules of the same form], as RBAC grants work: a request that no allow
rule matches is refused the same way.

Credentials: the server speaks HTTPS only, with a CA generated at start (STATE/ca.crt). It
accepts bearer tokens from the config plus a default token generated at start (user
"system:serviceaccount:<namespace>:default"), and client certificates signed by that CA (CN is
the user, O the groups). --kubeconfig-out writes a kubeconfig with two contexts: "kube-test"
(current; client certificate of user "kube-admin", group "system:masters") and
"kube-test-token" (the default token). --in-cluster-dir writes token, ca.crt and namespace as a
pod's service account mount holds them.

HTTP/2: with --http2 (or "http2": true) the server offers "h2" then "http/1.1" in ALPN, as a
real API server does. A connection that negotiates "h2" is served as HTTP/2: every REST call
and watch is a stream of it, many at once (as client-go and libcurl multiplex them), answered
by the same handlers as over HTTP/1.1; it announces what kube-apiserver 1.32 does (100
concurrent streams, a stream beyond them refused alone; 256 KiB stream windows and frames) and
honours the client's flow control,
PING, RST_STREAM (a reset watch ends as when an HTTP/1.1 client leaves) and GOAWAY (every
stream ends). Cut watches end their streams with END_STREAM; the connection and its other
streams go on. An answer left unfinished resets only its stream. A request with fields that
HTTP/2 forbids (Connection, Upgrade, Keep-Alive, Proxy-Connection, Transfer-Encoding, a TE
other than "trailers") gets Go's 400 'request header "Upgrade" is not valid in HTTP/2'; exec
without its upgrade is 400 "Upgrade request required". Exec's WebSocket always goes over
HTTP/1.1 (clients offer only "http/1.1", or no ALPN, for it), and so does every connection
that does not negotiate "h2". Without the option ALPN is not offered and everything is
HTTP/1.1.

Test endpoints (no Kubernetes credentials needed; loopback clients only):
    POST   /_test/faults        the next matching requests fail, e.g.
                                {"method": "GET", "path_regex": "/api/v1/namespaces/default/pods",
                                 "status": 429, "count": 1, "retry_after": 1}
                                status 429 answers TooManyRequests with a Retry-After header and
                                details.retryAfterSeconds (default 1); 500 InternalError; others
                                as given. "path_regex" is searched in the request target (path
                                and query string); "method" and "path_regex" absent match all;
                                "count" defaults to 1. A fault with "exec" instead
                                lets the next matching exec upgrade through and then
                                misbehaves: "cut" ends the stream cleanly without the
                                command's Status (the link behind the API server lost),
                                "flip_stdin" inverts the first byte of standard input on its
                                way to the process, "stall" stops reading and answering (no
                                pongs, no output) until the client goes away, "drop" ends the
                                stream cleanly without a Status as soon as standard input has
                                ended while the command runs on (its output is thrown away).
    GET    /_test/faults        the faults not yet taken: {"pending": [...]} (with the counts
                                left)
    DELETE /_test/faults        clear pending faults
    GET    /_test/watches       how many watch streams are open: {"open": <number>} (an idle
                                stream whose client closed its connection ends within a second)
    POST   /_test/cut-watches   end every open watch stream (answers {"cut": <number>})

Output: "KUBECONFIG <path>" when --kubeconfig-out is given, then one line
"READY https://127.0.0.1:<port>". The server binds 127.0.0.1 only and stops when its standard
input closes, on SIGTERM or on SIGINT; the kubelet is stopped then, killing every container
process.
"""

import argparse
import importlib
import json
import os
import pathlib
import secrets
import shutil
import signal
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from kubetest import apiserver  # noqa: E402


def load_kubelet():
    """The kubelet module when it exists; the cluster works without one (pods stay Pending)."""
    try:
        return importlib.import_module("kubetest.kubelet")
    except ModuleNotFoundError as e:
        if e.name != "kubetest.kubelet":
            raise
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", help="cluster config (JSON)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any)")
    parser.add_argument("--kubeconfig-out", metavar="PATH", help="write a kubeconfig here")
    parser.add_argument("--in-cluster-dir", metavar="DIR",
                        help="write token, ca.crt and namespace here")
    parser.add_argument("--state-dir", metavar="DIR",
                        help="certificates, keys and kubelet state (default: a new temporary "
                             "directory, removed at exit)")
    parser.add_argument("--http2", action="store_true",
                        help='offer HTTP/2 in ALPN ("h2", then "http/1.1"), as a real API '
                             'server does; needs python3-h2 (also the config key "http2")')
    args = parser.parse_args()

    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    state_dir = args.state_dir or config.get("state_dir")
    own_state = state_dir is None
    state = pathlib.Path(state_dir or tempfile.mkdtemp(prefix="kube-test-"))
    state.mkdir(parents=True, exist_ok=True)
    config["state_dir"] = str(state)  # the kubelet keeps its state and reads ca.crt there
    namespace = config.get("namespace", "default")

    cluster = apiserver.Cluster(config, apiserver.new_store(config))
    # Pods' service account volumes get this token, which works, as on a real cluster.
    default_token = config.get("service_account_token") or secrets.token_urlsafe(32)
    config["service_account_token"] = default_token
    cluster.tokens[default_token] = {
        "user": f"system:serviceaccount:{namespace}:default",
        "groups": ["system:serviceaccounts", f"system:serviceaccounts:{namespace}",
                   "system:authenticated"], "deny": []}
    for token, info in (config.get("tokens") or {}).items():
        cluster.tokens[token] = {"user": info.get("user", "user"),
                                 "groups": list(info.get("groups", [])) +
                                 ["system:authenticated"],
                                 "deny": list(info.get("deny", [])),
                                 "allow": (list(info["allow"]) if "allow" in info else None)}
    apiserver.populate(cluster)

    ca = apiserver.make_ca(state)
    cert, key = apiserver.issue_certificate(
        state, "apiserver", "/CN=kube-apiserver", "serverAuth",
        "IP:127.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,"
        "DNS:kubernetes.default.svc,IP:10.96.0.1")
    admin_crt, admin_key = apiserver.issue_client_certificate(state, "kube-admin",
                                                              ["system:masters"])
    http2 = args.http2 or bool(config.get("http2"))
    try:
        server = apiserver.serve(cluster, args.port, ca, cert, key, http2=http2)
    except ModuleNotFoundError as e:
        if e.name not in ("h2", "hpack", "hyperframe"):
            raise
        sys.exit(f"HTTP/2 needs the h2 module (Debian's python3-h2): {e}")
    url = f"https://127.0.0.1:{server.server_port}"

    kubelet = None
    module = load_kubelet()
    if module is not None:
        kubelet = module.Kubelet(cluster.store, config)
        cluster.kubelet = kubelet
        kubelet.start()

    if args.kubeconfig_out:
        apiserver.write_kubeconfig(args.kubeconfig_out, url, ca, namespace,
                                   ("kube-admin", admin_crt, admin_key),
                                   (f"{namespace}-default-token", default_token))
        print(f"KUBECONFIG {args.kubeconfig_out}", flush=True)
    if args.in_cluster_dir:
        apiserver.write_in_cluster_files(args.in_cluster_dir, ca, default_token, namespace)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def watch_stdin():  # the parent going away closes our standard input
        # os.read, not sys.stdin: a daemon thread blocked inside the buffered reader holds its
        # lock and makes the interpreter abort at exit.
        while os.read(0, 4096):
            pass
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"READY {url}", flush=True)
    try:
        stop.wait()
    finally:
        if kubelet is not None:
            kubelet.stop()
        cluster.cut_watches()
        server.shutdown()
        server.server_close()
        if own_state:
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
