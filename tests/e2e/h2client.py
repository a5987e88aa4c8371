"""A small HTTP/2 client for the tests (Debian's python3-h2), for what curl and kubectl cannot
be told to do: reset one stream, send GOAWAY or PING, hold back WINDOW_UPDATEs, send fields
HTTP/2 forbids. Single-threaded (one TLS connection is never read and written from two
threads): every wait pumps the socket until its condition holds."""

import select
import socket
import ssl
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.settings


class UnlimitedConnection(h2.connection.H2Connection):
    """Opens streams beyond the server's MAX_CONCURRENT_STREAMS, as a faulty client would."""

    @property
    def open_outbound_streams(self):
        super().open_outbound_streams  # noqa: B018 - it also forgets closed streams
        return 0


class Stream:
    def __init__(self):
        self.status = None
        self.headers = []
        self.data = bytearray()
        self.ended = False
        self.reset = None  # the error code of a RST_STREAM

    def header(self, name):
        return next((v for n, v in self.headers if n == name), None)

    def lines(self):
        return [line for line in bytes(self.data).split(b"\n") if line]


class H2Client:
    """One connection to url. window: the initial stream window announced to the server;
    auto_ack=False holds back every WINDOW_UPDATE until acknowledge() is called; validate=False
    sends fields as given (upper case, connection-specific); limit=False opens more streams
    than the server allows."""

    def __init__(self, url, ca, token=None, window=None, auto_ack=True, validate=True,
                 limit=True):
        parts = urllib.parse.urlsplit(url)
        self.authority = parts.netloc
        self.token = token
        self.auto_ack = auto_ack
        context = ssl.create_default_context(cafile=ca)
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection((parts.hostname, parts.port), timeout=10)
        self.sock = context.wrap_socket(raw, server_hostname=parts.hostname)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.sock.setblocking(False)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                           validate_outbound_headers=validate,
                                           normalize_outbound_headers=validate)
        self.conn = (h2.connection.H2Connection if limit else UnlimitedConnection)(config=config)
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.streams = {}
        self.unacked = {}  # stream id -> flow-controlled bytes not yet given back
        self.pings = 0
        self.terminated = None  # the server's GOAWAY
        self.closed = False
        self._flush()

    def request(self, method, path, body=None, headers=(), end=True):
        """Opens a stream; body (bytes) is sent at once unless end=False, which leaves the
        stream open for send()."""
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":path", path), (":scheme", "https"),
                  (":authority", self.authority)]
        if self.token:
            fields.append(("authorization", f"Bearer {self.token}"))
        fields += list(headers)
        self.streams[sid] = Stream()
        self.conn.send_headers(sid, fields, end_stream=body is None and end)
        self._flush()
        if body is not None:
            self.send(sid, body, end=end)
        return sid

    def send(self, sid, data, end=True, timeout=15):
        """Sends data on the stream as the server's windows allow."""
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while True:
            size = min(len(view), self.conn.local_flow_control_window(sid),
                       self.conn.max_outbound_frame_size)
            if view and size == 0:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the server's window on stream {sid} stayed shut")
                self.pump(0.1)
                continue
            self.conn.send_data(sid, bytes(view[:size]), end_stream=end and size == len(view))
            self._flush()
            view = view[size:]
            if not view:
                return

    def reset(self, sid):
        self.conn.reset_stream(sid, 8)  # CANCEL, as client-go and curl cancel a request
        self._flush()

    def ping(self, timeout=10):
        before = self.pings
        self.conn.ping(b"qbping01")
        self._flush()
        self.wait(lambda: self.pings > before, timeout, "a PING ACK")

    def goaway(self):
        self.conn.close_connection()
        self._flush()

    def acknowledge(self):
        for sid, n in self.unacked.items():
            if n:
                self.conn.acknowledge_received_data(n, sid)
        self.unacked.clear()
        self._flush()

    def response(self, sid, timeout=15):
        """Waits until the stream ended (or was reset); gives it."""
        stream = self.streams[sid]
        self.wait(lambda: stream.ended or stream.reset is not None, timeout,
                  f"stream {sid} to end")
        return stream

    def wait(self, predicate, timeout=15, what="the condition"):
        deadline = time.monotonic() + timeout
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}")
            if self.closed:
                raise AssertionError(f"connection closed while waiting for {what}")
            self.pump(min(left, 0.2))

    def pump(self, timeout):
        """Reads and handles what arrives within timeout."""
        readable, _, _ = select.select([self.sock], [], [], timeout)
        while readable or self.sock.pending():
            readable = False
            try:
                data = self.sock.recv(1 << 16)
            except (ssl.SSLWantReadError, BlockingIOError):
                return
            except OSError:
                data = b""
            if not data:
                self.closed = True
                for stream in self.streams.values():
                    stream.ended = stream.ended or stream.reset is not None
                return
            for event in self.conn.receive_data(data):
                self._event(event)
            self._flush()

    def _event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            stream = self.streams[event.stream_id]
            stream.headers = list(event.headers)
            stream.status = int(stream.header(":status"))
        elif isinstance(event, h2.events.DataReceived):
            self.streams[event.stream_id].data += event.data
            if self.auto_ack:
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            else:
                self.unacked[event.stream_id] = (self.unacked.get(event.stream_id, 0) +
                                                 event.flow_controlled_length)
        elif isinstance(event, h2.events.StreamEnded):
            self.streams[event.stream_id].ended = True
        elif isinstance(event, h2.events.StreamReset):
            self.streams[event.stream_id].reset = event.error_code
        elif isinstance(event, h2.events.PingAckReceived):
            self.pings += 1
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event

    def _flush(self):
        data = self.conn.data_to_send()
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except (ssl.SSLWantWriteError, BlockingIOError):
                select.select([], [self.sock], [], 1)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
