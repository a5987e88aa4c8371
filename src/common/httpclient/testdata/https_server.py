#!/usr/bin/env python3
"""HTTPS test server and CONNECT proxy for the HTTP client tests (standard library only).

Usage: https_server.py DIR [--tls-max=1.1]
Makes a test CA and a server certificate for 127.0.0.1/localhost in DIR with the openssl
command line (DIR/ca.pem is the CA to trust), serves HTTPS on 127.0.0.1 and a plain HTTP
CONNECT proxy on another port, and prints "READY <https_port> <proxy_port>". With
--tls-max=1.1 the server is an old one that offers TLS 1.1 and nothing newer.

It is driven by JSON lines on standard input, each answered by one JSON line:
  {"cmd": "script", "path": "/p", "responses": [{"status": 500, "body": "...",
      "headers": {"X": "y"}, "delay": 0.2, "body_delay": 5}]}   queue answers for a path
  {"cmd": "requests"}   every request so far: method, path, headers (in order), body
  {"cmd": "stats"}      {"connections": n, "proxy_connects": m}
  {"cmd": "reset"}      forget scripts, requests and counters
A path without a queued answer gets 200 with the body {}. End of input stops the server.
An answer with "chunks": [{"data": "...", "delay": 0.1}, ...] has a chunked body instead of
"body": each chunk is sent after its delay (seconds), like the events of a watch.
An answer header "X-Test-Body-File: <path>" is not sent: the body is that file's content instead,
streamed in 1 MiB pieces (for large binary bodies).
"""
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()
scripts = {}      # path -> list of answers
requests = []     # recorded requests
stats = {"connections": 0, "proxy_connects": 0}


def make_certs(d):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=quillbay test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        with lock:
            requests.append({"method": self.command, "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": body.decode("utf-8", "replace")})
            queue = scripts.get(path)
            answer = queue.pop(0) if queue else {"status": 200, "body": "{}"}
        time.sleep(answer.get("delay", 0))
        headers = dict(answer.get("headers", {}))
        body_file = headers.pop("X-Test-Body-File", None)
        if body_file:
            return self.send_file(answer, headers, body_file)
        if answer.get("chunks"):
            return self.send_chunks(answer, headers)
        payload = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        for k, v in headers.items():
            self.send_header(k, v)
        if answer.get("status", 200) not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if answer.get("body_delay"):
            self.wfile.write(payload[:1])
            self.wfile.flush()
            time.sleep(answer["body_delay"])
            payload = payload[1:]
        if answer.get("status", 200) not in (204, 304):
            self.wfile.write(payload)

    def send_file(self, answer, headers, path):
        self.send_response(answer.get("status", 200))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as f:
            first = True
            while chunk := f.read(1 << 20):
                if first and answer.get("body_delay"):
                    self.wfile.write(chunk[:1])
                    self.wfile.flush()
                    time.sleep(answer["body_delay"])
                    chunk = chunk[1:]
                first = False
                self.wfile.write(chunk)

    def send_chunks(self, answer, headers):
        self.send_response(answer.get("status", 200))
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for chunk in answer["chunks"]:
            time.sleep(chunk.get("delay", 0))
            data = chunk["data"].encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        # Headers and body go out in separate writes; without this, delayed ACKs stall each.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with lock:
            stats["connections"] += 1
        return sock, addr


class ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        with lock:
            stats["proxy_connects"] += 1
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection
        pending = self.rfile.peek() if hasattr(self.rfile, "peek") else b""
        if pending:
            upstream.sendall(self.rfile.read(len(pending)))
        socks = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(socks, [], [])
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    d = sys.argv[1]
    make_certs(d)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    if "--tls-max=1.1" in sys.argv[2:]:
        # An old server: TLS 1.1 at most (needs the lowest security level to be offered at all).
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1_1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    server = TLSServer(("127.0.0.1", 0), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    for s in (server, proxy):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY %d %d" % (server.server_address[1], proxy.server_address[1]), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        with lock:
            if cmd["cmd"] == "script":
                scripts.setdefault(cmd["path"], []).extend(cmd["responses"])
                out = {"ok": True}
            elif cmd["cmd"] == "requests":
                out = {"requests": list(requests)}
            elif cmd["cmd"] == "stats":
                out = dict(stats)
            elif cmd["cmd"] == "reset":
                scripts.clear()
                requests.clear()
                stats["connections"] = stats["proxy_connects"] = 0
                out = {"ok": True}
            else:
                out = {"error": "unknown command"}
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
