"""The exec sub-resource over WebSocket (RFC 6455) with Kubernetes' channel protocols.

Every binary message starts with a channel byte: 0 stdin, 1 stdout, 2 stderr, 3 error (the
final JSON Status), 4 resize (terminal size as JSON). v5.channel.k8s.io adds channel 255: a
message [255, n] says that the sender closed stream n (kubectl closes stdin so).

One thread moves all the bytes of a session: with TLS, reading and writing the same connection
from two threads is not safe.
"""

import base64
import errno
import fcntl
import hashlib
import json
import os
import select
import signal
import ssl
import struct
import termios
import threading
import time

PROTOCOLS = ("v5.channel.k8s.io", "v4.channel.k8s.io")
_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

STDIN, STDOUT, STDERR, ERROR, RESIZE, CLOSE = 0, 1, 2, 3, 4, 255
MAX_PENDING_STDIN = 1 << 20  # standard input read ahead of the process


def send_status(handler, code, reason, message):
    """An HTTP error answer in the API's Status form (before any upgrade)."""
    body = json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {},
                       "status": "Failure", "message": message, "reason": reason,
                       "code": code}).encode()
    handler.send_response(code)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)
    handler.wfile.flush()


def negotiate(handler, supported=PROTOCOLS):
    """Checks the upgrade request and picks the protocol among `supported` (the server's order
    of preference), or answers the refusal itself and gives None."""
    headers = handler.headers
    key = headers.get("Sec-WebSocket-Key", "")
    if ("websocket" not in headers.get("Upgrade", "").lower()
            or "upgrade" not in headers.get("Connection", "").lower()
            or headers.get("Sec-WebSocket-Version", "") != "13"
            or len(_b64decode(key)) != 16):
        send_status(handler, 400, "BadRequest", "unable to upgrade: invalid WebSocket request")
        return None
    offered = [p.strip() for h in headers.get_all("Sec-WebSocket-Protocol") or []
               for p in h.split(",") if p.strip()]
    for protocol in supported:
        if protocol in offered:
            return protocol
    send_status(handler, 400, "BadRequest",
                "unable to upgrade: unsupported subprotocol(s) "
                f"{offered or ['<none>']}; supported: {list(supported)}")
    return None


def _b64decode(s):
    try:
        return base64.b64decode(s, validate=True)
    except ValueError:
        return b""


def accept(handler, protocol):
    accept_key = base64.b64encode(
        hashlib.sha1((handler.headers["Sec-WebSocket-Key"].strip() + _GUID).encode()).digest())
    handler.send_response_only(101, "Switching Protocols")
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept_key.decode())
    handler.send_header("Sec-WebSocket-Protocol", protocol)
    handler.end_headers()
    handler.wfile.flush()
    handler.close_connection = True


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Parser:
    """Incremental parser of client frames (masked); gives whole messages."""

    def __init__(self):
        self.buf = bytearray()
        self.parts = []
        self.opcode = None

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            if len(self.buf) < 2:
                return out
            b0, b1 = self.buf[0], self.buf[1]
            n, pos = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return out
                n, pos = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    return out
                n, pos = struct.unpack("!Q", self.buf[2:10])[0], 10
            masked = b1 & 0x80
            if len(self.buf) < pos + (4 if masked else 0) + n:
                return out
            if masked:
                mask = self.buf[pos:pos + 4]
                pos += 4
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.buf[pos:pos + n])) \
                    if n < 64 else _unmask(self.buf[pos:pos + n], mask)
            else:
                payload = bytes(self.buf[pos:pos + n])
            del self.buf[:pos + n]
            fin, opcode = b0 & 0x80, b0 & 0x0F
            if opcode >= 0x8:  # control frames are never fragmented
                out.append((opcode, payload))
                continue
            if opcode != 0:
                self.opcode, self.parts = opcode, []
            self.parts.append(payload)
            if fin:
                out.append((self.opcode, b"".join(self.parts)))
                self.parts = []


def _unmask(data, mask):
    n = len(data)
    key = int.from_bytes((bytes(mask) * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(data, "big") ^ key).to_bytes(n, "big")


def exit_status(command, code):
    if code == 0:
        return {"metadata": {}, "status": "Success"}
    return {"metadata": {}, "status": "Failure",
            "message": "command terminated with non-zero exit code: error executing command "
                       f"[{' '.join(command)}], exit code {code}",
            "reason": "NonZeroExitCode",
            "details": {"causes": [{"reason": "ExitCode", "message": str(code)}]}}


def error_status(message, reason="InternalError", code=500):
    return {"metadata": {}, "status": "Failure", "message": message, "reason": reason,
            "details": {"causes": [{"message": message}]}, "code": code}


class Session:
    """An upgraded exec connection."""

    def __init__(self, handler, protocol, fault=None):
        self.handler = handler
        # A test fault (POST /_test/faults with "exec"): "cut" ends the stream cleanly without
        # the Status, "flip_stdin" inverts the first byte of standard input on its way to the
        # process, "stall" stops reading and answering (no pongs) as a hung peer does.
        self.fault = fault
        self.sock = handler.connection
        self.v5 = protocol.startswith("v5.")
        self.parser = Parser()
        self.peer_open = True
        self.sent_close = False
        # A middlebox's idle limit (cluster config "exec_idle_cut", seconds): a connection
        # without traffic either way for that long is cut without a close frame.
        cluster = getattr(handler, "cluster", None)
        config = getattr(cluster, "config", None) or {}
        self.idle_cut = float(config.get("exec_idle_cut") or 0)
        self.last_traffic = time.monotonic()

    def idle_expired(self):
        return self.idle_cut > 0 and time.monotonic() - self.last_traffic > self.idle_cut

    def cut(self):
        self.peer_open = False
        self.sent_close = True
        try:
            self.sock.shutdown(2)
        except OSError:
            pass

    def send(self, channel, data=b""):
        self._raw(frame(0x2, bytes([channel]) + data))

    def _raw(self, data):
        if self.sent_close:
            return
        self.last_traffic = time.monotonic()
        try:
            self.sock.sendall(data)
        except OSError:
            self.peer_open = False
            self.sent_close = True

    def close(self, status):
        """Sends the final Status (None: none) and closes the WebSocket."""
        if status is not None:
            self.send(ERROR, json.dumps(status).encode())
        self._raw(frame(0x8, struct.pack("!H", 1000)))
        self.sent_close = True
        # Give the client a moment to answer the close, so it sees a clean end.
        deadline = time.monotonic() + 1
        while self.peer_open and time.monotonic() < deadline:
            for opcode, _ in self._read(deadline - time.monotonic()):
                if opcode == 0x8:
                    self.peer_open = False
        try:
            self.sock.shutdown(2)
        except OSError:
            pass

    def readable(self):
        return isinstance(self.sock, ssl.SSLSocket) and self.sock.pending() > 0

    def _read(self, timeout):
        """Reads what has arrived (waiting up to `timeout`) and gives the messages."""
        if not self.peer_open:
            return []
        if not self.readable():
            r, _, _ = select.select([self.sock], [], [], max(timeout, 0))
            if not r:
                return []
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError, InterruptedError):
            return []
        except OSError:
            data = b""
        if not data:
            self.peer_open = False
            return []
        self.last_traffic = time.monotonic()
        messages = []
        for opcode, payload in self.parser.feed(data):
            if opcode == 0x9:
                self._raw(frame(0xA, payload))
            elif opcode == 0x8:
                self.peer_open = False
                if not self.sent_close:
                    self._raw(frame(0x8, payload[:2]))
                    self.sent_close = True
                messages.append((opcode, payload))
            elif opcode in (0x1, 0x2):
                messages.append((opcode, payload))
        return messages


def set_winsize(fd, width, height):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, 0, 0))


def pump(session, proc, stdin_fd, outputs, tty_fd=None):
    """Moves bytes until the process has ended and its output is drained.

    stdin_fd: where standard input goes (None without stdin); outputs: {fd: channel};
    tty_fd: the terminal's master side, for resizes. Gives the process's return code, or None
    when the client went away (the process is then killed).
    """
    if session.fault == "stall":
        for fd in [stdin_fd, *outputs]:
            if fd is not None and fd != tty_fd:
                os.close(fd)
        return _stall(session, proc)
    for fd in [stdin_fd, *outputs]:
        if fd is not None:
            os.set_blocking(fd, False)
    # Wakes the loop when the process ends, which can come after its output pipes closed: a
    # real server answers at once, not at the next poll.
    try:
        pidfd = os.pidfd_open(proc.pid)
    except (AttributeError, OSError):
        pidfd = None
    try:
        return _pump(session, proc, stdin_fd, outputs, tty_fd, pidfd)
    finally:
        if pidfd is not None:
            os.close(pidfd)


def _pump(session, proc, stdin_fd, outputs, tty_fd, pidfd):
    pending = bytearray()
    close_stdin = False
    exited_at = None
    while True:
        if session.fault == "drop" and close_stdin and not pending:
            # The link behind the API server is lost once the command has its input: the
            # stream ends cleanly without the command's Status, and the command runs on.
            session.fault = None
            session.close(None)
            threading.Thread(target=_drain, args=(proc, outputs), daemon=True).start()
            return None
        if proc.poll() is not None and exited_at is None:
            exited_at = time.monotonic()
        if exited_at is not None and (not outputs or time.monotonic() - exited_at > 1):
            break
        if session.idle_expired():
            session.cut()
            _kill(proc)
            return None
        rlist = list(outputs)
        if pidfd is not None and exited_at is None:
            rlist.append(pidfd)
        # Like a real server, stop reading while the process has not taken what came: the
        # client's writes then block (TCP flow control) instead of piling up here.
        take_input = session.peer_open and len(pending) < MAX_PENDING_STDIN
        if take_input:
            rlist.append(session.sock)
        wlist = [stdin_fd] if stdin_fd is not None and pending else []
        timeout = 0 if take_input and session.readable() else 0.1
        try:
            r, w, _ = select.select(rlist, wlist, [], timeout)
        except InterruptedError:
            continue
        if session.sock in r or (take_input and session.readable()):
            for opcode, payload in session._read(0):
                if opcode == 0x8 or not payload:
                    continue
                channel, data = payload[0], payload[1:]
                if channel == STDIN and stdin_fd is not None and not close_stdin:
                    if session.fault == "flip_stdin" and data:
                        data = bytes([data[0] ^ 0xFF]) + data[1:]
                        session.fault = None
                    pending += data
                elif channel == RESIZE and tty_fd is not None:
                    try:
                        size = json.loads(data)
                        set_winsize(tty_fd, int(size.get("Width", 0)), int(size.get("Height", 0)))
                    except (ValueError, OSError, AttributeError):
                        pass
                elif channel == CLOSE and session.v5 and data[:1] == bytes([STDIN]):
                    close_stdin = True
            if not session.peer_open and proc.poll() is None:
                _kill(proc)
                return None
        if stdin_fd is not None and pending and (stdin_fd in w or not wlist):
            try:
                n = os.write(stdin_fd, pending)
                del pending[:n]
            except BlockingIOError:
                pass
            except OSError:  # the process closed its standard input
                pending.clear()
                close_stdin = True
        if stdin_fd is not None and close_stdin and not pending and tty_fd is None:
            os.close(stdin_fd)
            stdin_fd = None
        for fd in [fd for fd in r if fd in outputs]:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                continue
            except OSError as e:  # EIO: the terminal's last user is gone
                if e.errno != errno.EIO:
                    raise
                data = b""
            if data:
                if outputs[fd] is not None:  # a stream the client did not ask for
                    session.send(outputs[fd], data)
            else:
                del outputs[fd]
                if fd != tty_fd:
                    os.close(fd)
    if stdin_fd is not None and stdin_fd != tty_fd:
        os.close(stdin_fd)
    return proc.wait()


def _drain(proc, outputs):
    """Reads a command's output to its end (where nobody sees it), then reaps it."""
    for fd in outputs:
        os.set_blocking(fd, True)
    for fd in outputs:
        while os.read(fd, 65536):
            pass
        os.close(fd)
    proc.wait()


def _stall(session, proc, limit=600):
    """Neither reads nor writes the connection until the client goes away (or `limit` seconds
    pass); then kills the process. Gives None (no Status is sent)."""
    poller = select.poll()
    poller.register(session.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not poller.poll(100):
        pass
    session.cut()
    _kill(proc)
    return None


def _kill(proc):
    """Kills an exec: nsenter and the command it runs inside the container."""
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            for pid in f.read().split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
    except OSError:
        pass
    try:
        proc.kill()
    except ProcessLookupError:
        pass
    proc.wait()
