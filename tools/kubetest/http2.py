"""HTTP/2 for the test cluster's API server: connections that negotiated "h2" in ALPN, as
client-go and libcurl multiplex every REST call and watch over one connection to a real API
server. Uses Debian's python3-h2 (hyper-h2) for framing, HPACK and the stream state machine;
apiserver.serve() imports this module only when HTTP/2 is on.

Every stream is served by the same Handler as an HTTP/1.1 request: a worker thread runs it
on the stream, whose rfile gives the request as HTTP/1.1 bytes (request line, headers, the
body of the DATA frames, chunked when the client sent no content-length) and whose wfile takes
the HTTP/1.1 answer (status line, headers, a Content-Length, chunked or close-delimited body)
and sends it as HEADERS and DATA frames, each chunk as soon as it is written, so watch events
reach the client at once. An answer left unfinished (where the HTTP/1.1 path would drop the
connection) resets its stream; other streams go on.

One thread per connection does all the socket I/O (reading and writing one TLS connection from
two threads is not safe): it reads frames, answers PINGs and SETTINGS (h2 does), and writes
what the handler threads queued through the h2 state machine, which is only touched under the
connection's lock. A handler waits for the client's WINDOW_UPDATEs before it sends more than
the stream's and the connection's windows allow; a request body's window opens as the handler
reads it. A RST_STREAM from the client makes its handler see the client gone, as when an
HTTP/1.1 client closes its connection; a GOAWAY or a closed connection ends every stream.
"""

import os
import queue
import re
import select
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

# What kube-apiserver 1.32 announces: 256 KiB per stream and frame ("at least 99% of
# serialized resources ... were smaller than 256kb"), 100 streams (client-go's own initial
# limit), a connection window of a stream's window times the streams.
STREAM_WINDOW = 256 * 1024
MAX_STREAMS = 100
SETTINGS = {
    h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: MAX_STREAMS,
    h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: STREAM_WINDOW,
    h2.settings.SettingCodes.MAX_FRAME_SIZE: STREAM_WINDOW,
    h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: (1 << 20) + 320,
}
CONNECTION_WINDOW = STREAM_WINDOW * MAX_STREAMS
DEFAULT_WINDOW = 65535
# Frames queued but not yet written past which handlers wait (a client that does not read).
BACKLOG_LIMIT = 4 << 20

# Connection-specific fields, which HTTP/2 has no place for (RFC 9113 8.2.2): not sent in
# answers; in a request, refused as Go's server refuses them, in its order and wording.
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}
GO_CONN_HEADERS = ("Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                   "Upgrade")
FIELD_NAME = re.compile(rb"[!#$%&'*+\-.^_`|~0-9a-z]+")


class H2Connection(h2.connection.H2Connection):
    """h2 ends the whole connection when a client opens more streams than announced; Go's
    server, and so the API server, refuses only that stream (Connection._start does)."""

    @property
    def open_inbound_streams(self):
        super().open_inbound_streams  # noqa: B018 - it also forgets closed streams
        return 0


class Malformed(Exception):
    """A request HTTP/2 calls malformed: a stream error (RST_STREAM PROTOCOL_ERROR)."""


def request_head(headers, ended):
    """The HTTP/1.1 request head of a stream's header list (`ended`: the HEADERS frame ended
    the stream), and whether its body needs chunked framing (a body without content-length);
    or a 400 answer's text when the request carries a field HTTP/2 forbids. Raises
    Malformed."""
    pseudo, fields = {}, []
    for name, value in headers:
        if b"\r" in value or b"\n" in value or b"\0" in value:
            raise Malformed()
        if name.startswith(b":"):
            if fields or name in pseudo:
                raise Malformed()
            pseudo[name] = value
            continue
        if not FIELD_NAME.fullmatch(name):
            raise Malformed()  # upper case or otherwise not a field name
        fields.append((name.decode("latin-1"), value.decode("latin-1")))
    method, path = pseudo.get(b":method"), pseudo.get(b":path")
    # CONNECT (and RFC 8441's extended CONNECT, which this server does not announce) has no
    # place in the API.
    if (not method or not path or not pseudo.get(b":scheme") or method == b"CONNECT"
            or b":protocol" in pseudo or set(pseudo) - {b":method", b":path", b":scheme",
                                                      b":authority"}):
        raise Malformed()
    present = {n for n, _ in fields}
    for name in GO_CONN_HEADERS:
        if name.lower() in present:
            return None, False, f'request header "{name}" is not valid in HTTP/2'
    te = [v for n, v in fields if n == "te"]
    if te and (len(te) > 1 or te[0] not in ("trailers", "")):
        return None, False, 'request header "TE" may only be "trailers" in HTTP/2'
    lines = [f"{method.decode('latin-1')} {path.decode('latin-1')} HTTP/1.1"]
    if "host" not in present and pseudo.get(b":authority"):
        lines.append(f"Host: {pseudo[b':authority'].decode('latin-1')}")
    lines += [f"{n}: {v}" for n, v in fields]
    chunked = not ended and "content-length" not in present
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"), chunked, None


class RequestReader:
    """The handler's rfile: the request head, then the body as DATA frames bring it. Reading
    blocks until the bytes are there or the body ended (the stream ended, was reset, or the
    connection went)."""

    def __init__(self, stream, head, chunked):
        self.stream = stream
        self.buf = bytearray(head)
        self.chunked = chunked
        self.ended = False
        self.fed = 0  # body bytes received and not yet handed back to the client's window

    def feed(self, data):  # under the connection's lock
        if self.ended:
            return False
        if self.chunked and data:
            self.buf += b"%x\r\n%s\r\n" % (len(data), data)
        else:
            self.buf += data
        self.fed += len(data)
        return True

    def end(self):  # under the connection's lock
        if not self.ended:
            self.ended = True
            if self.chunked:
                self.buf += b"0\r\n\r\n"

    def _acknowledge(self, consumed):  # under the connection's lock
        if consumed > 0:
            self.stream.conn.acknowledge(self.stream.id, consumed)
            self.fed -= consumed

    def _wait(self):
        # A reader waiting for more takes what is there: its window opens, else a body
        # larger than the window could never arrive.
        self._acknowledge(self.fed)
        self.stream.conn.cond.wait(1.0)

    def _take(self, n):
        data = bytes(self.buf[:n])
        del self.buf[:n]
        # What left the buffer was read; framing bytes make this undercount, never over.
        self._acknowledge(self.fed - len(self.buf))
        return data

    def read(self, n=-1):
        with self.stream.conn.cond:
            while not self.ended and (n < 0 or len(self.buf) < n):
                self._wait()
            return self._take(len(self.buf) if n < 0 else n)

    def readline(self, limit=-1):
        with self.stream.conn.cond:
            while True:
                end = self.buf.find(b"\n")
                if end >= 0:
                    end += 1
                    break
                if self.ended or 0 <= limit <= len(self.buf):
                    end = len(self.buf)
                    break
                self._wait()
            return self._take(end if limit < 0 else min(end, limit))

    def close(self):
        pass


class ResponseWriter:
    """The handler's wfile: parses the HTTP/1.1 answer as it is written and sends it on the
    stream. Writing to a stream the client reset, or on a connection gone, raises
    ConnectionResetError, as writing to a closed HTTP/1.1 connection does."""

    def __init__(self, stream):
        self.stream = stream
        self.buf = bytearray()
        self.state = "head"  # head, body, trailer, done
        self.mode = None  # length, chunked, close
        self.left = 0  # length: bytes of the body to come; chunked: of the chunk
        self.crlf = False  # chunked: the CRLF after a chunk's data is due

    def write(self, data):
        if self.stream.gone:
            raise ConnectionResetError("the stream was reset")
        self.buf += data
        self._process()
        return len(data)

    def flush(self):
        pass

    def close(self):
        pass

    def _process(self):
        while self.buf and self.state != "done":
            if self.state == "head":
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = bytes(self.buf[:end]).decode("latin-1")
                del self.buf[:end + 4]
                self._head(head)
            elif self.state == "trailer":
                end = self.buf.find(b"\r\n")
                if end < 0:
                    return
                line = self.buf[:end]
                del self.buf[:end + 2]
                if not line:  # trailers are not passed on; none are written
                    self.stream.send_data(b"", end=True)
                    self.state = "done"
            elif self.mode == "length":
                data = bytes(self.buf[:self.left])
                del self.buf[:len(data)]
                self.left -= len(data)
                self.stream.send_data(data, end=self.left == 0)
                if self.left == 0:
                    self.state = "done"
            elif self.mode == "close":
                data = bytes(self.buf)
                self.buf.clear()
                self.stream.send_data(data)
            elif self.crlf:
                if len(self.buf) < 2:
                    return
                del self.buf[:2]
                self.crlf = False
            elif self.left:
                data = bytes(self.buf[:self.left])
                del self.buf[:len(data)]
                self.left -= len(data)
                self.crlf = self.left == 0
                self.stream.send_data(data)
            else:
                end = self.buf.find(b"\r\n")
                if end < 0:
                    return
                size = int(bytes(self.buf[:end]).split(b";")[0].strip() or b"0", 16)
                del self.buf[:end + 2]
                if size == 0:
                    self.state = "trailer"
                else:
                    self.left = size
        if self.state == "done":
            self.buf.clear()  # nothing follows a complete answer on a stream

    def _head(self, head):
        lines = head.split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        fields = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields.append((name.strip().lower(), value.strip()))
        if status == 101:
            raise ConnectionResetError("no upgrades on HTTP/2")
        headers = [(":status", str(status))] + [(n, v) for n, v in fields
                                               if n not in HOP_BY_HOP and n != "te"]
        if status < 200:  # 100 Continue
            self.stream.send_headers(headers, end=False)
            return
        values = dict(fields)
        length = values.get("content-length")
        if self.stream.method == "HEAD" or status in (204, 304) or length == "0":
            self.stream.send_headers(headers, end=True)
            self.state = "done"
            return
        self.state = "body"
        if "chunked" in values.get("transfer-encoding", "").lower():
            self.mode = "chunked"
        elif length is not None:
            self.mode, self.left = "length", int(length)
        else:
            self.mode = "close"
        # A body of known length follows at once: HEADERS go out with its DATA, in one
        # write. A streamed one (a watch) may take its time: its HEADERS go now.
        self.stream.send_headers(headers, end=False, flush=self.mode != "length")

    def finish(self):
        """After the handler: ends the stream of a close-delimited answer; resets one whose
        answer is unfinished, as the HTTP/1.1 path would drop the connection."""
        if self.state == "body" and self.mode == "close" and not self.buf:
            self.stream.send_data(b"", end=True)
        elif self.state != "done":
            self.stream.reset(h2.errors.ErrorCodes.INTERNAL_ERROR)


class Stream:
    """One request of an HTTP/2 connection, served by a handler in its own thread. Also the
    handler's `request`, so the handler finds it again."""

    def __init__(self, conn, stream_id, method):
        self.conn, self.id, self.method = conn, stream_id, method
        self.gone = False  # reset by the client, or the connection ended
        self.request_ended = False  # the client sent END_STREAM
        self.reader = None
        self.response = ResponseWriter(self)

    def _h2_call(self, call, flush=True):
        """Runs call(h2 connection) under the lock and, with flush, has the I/O thread write
        the frames; a stream closed under it raises ConnectionResetError."""
        conn = self.conn
        with conn.cond:
            if self.gone:
                raise ConnectionResetError("the stream was reset")
            try:
                call(conn.h2)
            except h2.exceptions.ProtocolError as e:
                raise ConnectionResetError(f"stream {self.id}: {e}")
            if flush:
                conn.wake()

    def send_headers(self, headers, end, flush=True):
        self._h2_call(lambda c: c.send_headers(self.id, headers, end_stream=end), flush)

    def send_data(self, data, end=False):
        conn = self.conn
        view = memoryview(data)
        if not view and not end:
            return
        with conn.cond:
            while True:
                if self.gone:
                    raise ConnectionResetError("the stream was reset")
                try:
                    window = conn.h2.local_flow_control_window(self.id)
                except h2.exceptions.ProtocolError as e:
                    raise ConnectionResetError(f"stream {self.id}: {e}")
                size = min(window, conn.h2.max_outbound_frame_size, len(view))
                if (view and size == 0) or len(conn.out) > BACKLOG_LIMIT:
                    conn.cond.wait(1.0)  # for a WINDOW_UPDATE, or the socket to drain
                    continue
                last = size == len(view)
                chunk = bytes(view[:size])
                self._h2_call(lambda c: c.send_data(self.id, chunk, end_stream=end and last))
                view = view[size:]
                if last:
                    return

    def reset(self, code):
        try:
            self._h2_call(lambda c: c.reset_stream(self.id, code))
        except ConnectionResetError:
            pass

    def run(self, handler_class, refusal):
        try:
            if refusal is not None:  # Go's http.Error, before any API handler runs
                body = (refusal + "\n").encode()
                self.response.write(b"HTTP/1.1 400 Bad Request\r\n"
                                    b"Content-Type: text/plain; charset=utf-8\r\n"
                                    b"X-Content-Type-Options: nosniff\r\n"
                                    b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            else:
                handler_class(self, self.conn.client_address, self.conn.server)
            self.response.finish()
        except Exception:  # noqa: BLE001 - whatever broke, the stream ends, not the server
            self.reset(h2.errors.ErrorCodes.INTERNAL_ERROR)
        finally:
            self.conn.stream_done(self)


class StreamHandlerMixin:
    """Runs the API server's Handler on a Stream instead of a connection: one request, its
    rfile and wfile the stream's."""

    def setup(self):
        self.stream = self.request
        self.connection = self.request
        self.rfile = self.stream.reader
        self.wfile = self.stream.response

    def handle(self):
        self.close_connection = True
        self.handle_one_request()

    def finish(self):
        pass

    def client_gone(self):
        return self.stream.gone

    def peer_certificate(self):
        return self.stream.conn.peer_cert


class Workers:
    """The threads that run streams' handlers. Starting a thread costs more than a small
    request (the starter waits until it runs), so finished ones wait for the next stream; a
    new one starts only when none is idle (a watch keeps its thread while it lasts)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.idle = 0
        self.jobs = queue.SimpleQueue()

    def run(self, job):
        with self.lock:
            start = self.idle == 0
            if not start:
                self.idle -= 1  # that one takes it
        self.jobs.put(job)
        if start:
            threading.Thread(target=self._work, name="h2-stream", daemon=True).start()

    def _work(self):
        while True:
            self.jobs.get()()
            with self.lock:
                self.idle += 1


WORKERS = Workers()


class Connection:
    """One HTTP/2 connection: the I/O loop in the connection's thread, handlers in workers'."""

    def __init__(self, sock, client_address, server, handler_class):
        self.sock, self.client_address, self.server = sock, client_address, server
        self.handler_class = handler_class
        config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                           validate_inbound_headers=False)
        # The inbound checks are request_head's: h2's would end the whole connection for a
        # field that is only this request's error.
        self.h2 = H2Connection(config=config)
        self.cond = threading.Condition()  # guards h2, out, streams
        self.out = bytearray()  # frames for the socket
        self.streams = {}
        self.closing = False
        self.unacked_settings = 2  # the preface's and SETTINGS'
        self.woken = False
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.peer_cert = sock.getpeercert()

    def wake(self):  # under the lock: the I/O thread has frames to write
        if not self.woken and not self.closing:  # closing: the pipe may be gone
            self.woken = True
            try:
                os.write(self.wake_w, b"w")
            except BlockingIOError:
                pass

    def acknowledge(self, stream_id, n):  # under the lock
        if not self.closing:
            self.h2.acknowledge_received_data(n, stream_id)
            self.wake()

    def serve(self):
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.setblocking(False)
            with self.cond:
                self.h2.initiate_connection()
                self.h2.update_settings(SETTINGS)
                self.h2.increment_flow_control_window(CONNECTION_WINDOW - DEFAULT_WINDOW)
            self._loop()
        except OSError:
            pass
        finally:
            self._close()

    def _loop(self):
        while True:
            with self.cond:
                self.out += self.h2.data_to_send()
                if not self._write():
                    return
                if self.closing and not self.out:
                    return
                want_write = bool(self.out)
            readable, _, _ = select.select([self.sock, self.wake_r],
                                           [self.sock] if want_write else [], [])
            if self.wake_r in readable:
                with self.cond:
                    self.woken = False
                    try:
                        while os.read(self.wake_r, 4096):
                            pass
                    except BlockingIOError:
                        pass
            if self.sock in readable and not self._read():
                return

    def _write(self):  # under the lock; False when the connection is gone
        full = len(self.out) > BACKLOG_LIMIT
        while self.out:
            try:
                # Retried with the same bytes at the front, as a non-blocking TLS write
                # wants; at most 256 KiB a call.
                n = self.sock.send(self.out[:1 << 18])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                break
            except OSError:
                return False
            del self.out[:n]
        if full and len(self.out) <= BACKLOG_LIMIT:
            self.cond.notify_all()
        return True

    def _read(self):  # False when the connection ended
        while True:
            try:
                data = self.sock.recv(1 << 18)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return True
            except OSError:  # reset, or a TLS error (SSLZeroReturnError: close_notify)
                return False
            if not data:
                return False
            started = []
            with self.cond:
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.closing = True  # h2 queued the GOAWAY; it goes out, then we close
                    self._end_streams()
                    return True
                for event in events:
                    self._event(event, started)
            # Out of the lock, which a new handler's first read takes.
            for job in started:
                WORKERS.run(job)

    def _event(self, event, started):  # under the lock
        if isinstance(event, h2.events.RequestReceived):
            self._start(event.stream_id, event.headers, event.stream_ended is not None, started)
        elif isinstance(event, h2.events.DataReceived):
            stream = self.streams.get(event.stream_id)
            padding = event.flow_controlled_length - len(event.data)
            if stream is None or stream.reader is None or not stream.reader.feed(event.data):
                padding = event.flow_controlled_length  # nobody reads it: give it back now
            if padding:
                self.h2.acknowledge_received_data(padding, event.stream_id)
            self.cond.notify_all()
        elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
            stream = self.streams.get(event.stream_id)
            if stream is not None:
                if isinstance(event, h2.events.StreamReset):
                    stream.gone = True
                else:
                    stream.request_ended = True
                if stream.reader is not None:
                    stream.reader.end()
            self.cond.notify_all()
        elif isinstance(event, h2.events.ConnectionTerminated):
            # The client's GOAWAY: it opens no more streams and is about to close; every
            # stream ends now, as when the connection closes.
            self.closing = True
            self._end_streams()
            try:
                self.h2.close_connection()
            except h2.exceptions.ProtocolError:
                pass
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.cond.notify_all()
        elif isinstance(event, h2.events.SettingsAcknowledged):
            self.unacked_settings -= 1

    def _start(self, stream_id, headers, ended, started):  # under the lock
        method = dict(headers).get(b":method", b"").decode("latin-1")
        try:
            head, chunked, refusal = request_head(headers, ended)
        except Malformed:
            head, chunked, refusal = None, False, None
        # Malformed, or over the announced limit: a stream error, as in Go's server (which
        # takes a stream too many before its SETTINGS were acknowledged for a race).
        if head is None and refusal is None:
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.PROTOCOL_ERROR)
            return
        if len(self.streams) >= MAX_STREAMS:
            self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM
                                 if self.unacked_settings else
                                 h2.errors.ErrorCodes.PROTOCOL_ERROR)
            return
        stream = Stream(self, stream_id, method)
        stream.request_ended = ended
        if head is not None:
            stream.reader = RequestReader(stream, head, chunked)
            if ended:
                stream.reader.end()
        self.streams[stream_id] = stream
        started.append(lambda: stream.run(self.handler_class, refusal))

    def stream_done(self, stream):
        with self.cond:
            self.streams.pop(stream.id, None)
            if self.closing:
                return
            reader = stream.reader
            # What was never read goes back to the connection's window (data still to come
            # finds no stream and goes back as it arrives).
            if reader is not None and reader.fed:
                self.h2.acknowledge_received_data(reader.fed, stream.id)
                reader.fed = 0
            if stream.gone:
                self.wake()
                return
            if not stream.request_ended:
                # The answer is complete but the client is still sending: it may stop
                # (RFC 9113 8.1), as Go's server tells it.
                try:
                    self.h2.reset_stream(stream.id, h2.errors.ErrorCodes.NO_ERROR)
                except h2.exceptions.ProtocolError:
                    pass  # reset already, for an unfinished answer
            self.wake()

    def _end_streams(self):  # under the lock
        for stream in self.streams.values():
            stream.gone = True
            if stream.reader is not None:
                stream.reader.end()
        self.cond.notify_all()

    def _close(self):
        with self.cond:
            self.closing = True
            self._end_streams()
            self.out += self.h2.data_to_send()
            pending = bytes(self.out)
            self.out.clear()
        try:
            if pending:  # the GOAWAY, if any
                self.sock.settimeout(1.0)
                self.sock.sendall(pending)
        except OSError:
            pass
        for fd in (self.wake_r, self.wake_w):
            os.close(fd)


_stream_handlers = {}
_stream_handlers_lock = threading.Lock()


def serve_connection(sock, client_address, server):
    """Serves one TLS connection that negotiated "h2", until it ends; in the connection's
    thread. Requests go to server.RequestHandlerClass."""
    with _stream_handlers_lock:
        base = server.RequestHandlerClass
        handler = _stream_handlers.get(base)
        if handler is None:
            handler = _stream_handlers[base] = type("StreamHandler",
                                                    (StreamHandlerMixin, base), {})
    Connection(sock, client_address, server, handler).serve()
