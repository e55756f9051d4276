"""The scripted HTTP(S) server behind the service stand-ins.

It listens on a loopback address only (127.0.0.1 unless --host names another), answers each
request from a scenario file (JSON, read again for every request, so a test may rewrite it
between requests) and logs every request it receives as one JSON line before it answers. Every connection carries one request and is closed after
the answer. See README.md beside this file for the scenario format."""

import base64
import hashlib
import ipaddress
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           422: "Unprocessable Entity", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable"}
# Bodies made from a repeated byte are written in pieces of this size.
FILL_PIECE = 1 << 16


class ScenarioError(Exception):
    pass


def body_bytes(spec, extra_bodies):
    """The body a response spec names, as bytes."""
    for kind, make in extra_bodies.items():
        if kind in spec:
            return make(spec[kind])
    if "json" in spec:
        return json.dumps(spec["json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if "body" in spec:
        return spec["body"].encode("utf-8")
    if "base64" in spec:
        return base64.b64decode(spec["base64"])
    if "file" in spec:
        with open(spec["file"], "rb") as handle:
            return handle.read()
    return b""


class Script:
    """The scenario file and how far each route's list of answers has been used."""

    def __init__(self, path, extra_bodies):
        self.path = path
        self.extra_bodies = extra_bodies
        self.lock = threading.Lock()
        self.used = {}
        self.digest = None

    def load(self):
        with open(self.path, "rb") as handle:
            raw = handle.read()
        digest = hashlib.sha256(raw).hexdigest()
        scenario = json.loads(raw.decode("utf-8"))
        if not isinstance(scenario, dict):
            raise ScenarioError("the scenario is not a JSON object")
        return scenario, digest

    def answer_for(self, method, path):
        """The response spec for a request, and the scenario's connection settings."""
        scenario, digest = self.load()
        with self.lock:
            if digest != self.digest:  # a rewritten scenario starts every list afresh
                self.digest = digest
                self.used = {}
            for index, route in enumerate(scenario.get("routes", [])):
                if route.get("method", method) != method:
                    continue
                if "path" in route and route["path"] != path:
                    continue
                if "path_prefix" in route and not path.startswith(route["path_prefix"]):
                    continue
                answers = route.get("responses") or [route.get("response", {})]
                turn = self.used.get(index, 0)
                self.used[index] = turn + 1
                return answers[min(turn, len(answers) - 1)], scenario
            return scenario.get("default", {"status": 404, "body": "no route"}), scenario


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in"
    sys_version = ""

    def setup(self):
        # The handshake happens here, in the connection's own thread, so a client that stalls
        # it holds up no one else.
        scenario_delay = 0
        try:
            scenario_delay = self.server.script.load()[0].get("handshake_delay_ms", 0)
        except Exception:  # noqa: BLE001 - a broken scenario shows when the request is answered
            pass
        if scenario_delay:
            time.sleep(scenario_delay / 1000)
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_CONNECT = do_GET

    def serve(self):
        self.close_connection = True
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        entry = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": query if "?" in self.path else None,
            "headers": [[name, value] for name, value in self.headers.items()],
            "tls": self.server.tls_context is not None,
        }
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(body).decode("ascii")
        if self.server.inspect:
            entry.update(self.server.inspect(entry, body))
        self.server.record(entry)
        try:
            spec, _ = self.server.script.answer_for(self.command, path)
            if self.server.choose:
                spec = self.server.choose(spec, entry)
            self.answer(spec)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            pass  # the client went away, as clients that hit a limit do
        except (OSError, ValueError, ScenarioError) as problem:
            sys.stderr.write(f"stand-in: cannot answer {self.command} {self.path}: {problem}\n")

    def answer(self, spec):
        if spec.get("delay_ms"):
            time.sleep(spec["delay_ms"] / 1000)
        if spec.get("drop"):
            return  # close without a word
        status = int(spec.get("status", 200))
        body = body_bytes(spec, self.server.extra_bodies)
        fill = spec.get("fill")
        body_length = fill["count"] if fill else len(body)
        has_body = self.command != "HEAD" and status not in (204, 304) and not (100 <= status < 200)

        lines = [f"HTTP/1.1 {status} {spec.get('reason', REASONS.get(status, 'Status'))}"]
        headers = spec.get("headers", [])
        if isinstance(headers, dict):  # a name given once each
            headers = list(headers.items())
        lines += [f"{name}: {value}" for name, value in headers]
        declared = spec.get("content_length", "auto")
        if spec.get("chunked"):
            lines.append("Transfer-Encoding: chunked")
        elif declared == "auto":
            if status not in (204, 304):
                lines.append(f"Content-Length: {body_length}")
        elif declared is not None:
            lines.append(f"Content-Length: {declared}")
        lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        self.wfile.flush()
        if not has_body:
            return

        pieces = self.pieces(body, fill, spec)
        sent = 0
        cut = spec.get("close_after_bytes")
        stall_at = spec.get("stall_after_bytes")
        stalled = False
        for piece in pieces:
            if cut is not None and sent + len(piece) > cut:
                piece = piece[: cut - sent]
            if stall_at is not None and not stalled and sent + len(piece) > stall_at:
                head, piece = piece[: stall_at - sent], piece[stall_at - sent:]
                self.write_piece(head, spec)
                sent += len(head)
                time.sleep(spec.get("stall_ms", 0) / 1000)
                stalled = True
            self.write_piece(piece, spec)
            sent += len(piece)
            if cut is not None and sent >= cut:
                return
            if spec.get("piece_delay_ms"):
                time.sleep(spec["piece_delay_ms"] / 1000)
        if spec.get("chunked"):
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    @staticmethod
    def pieces(body, fill, spec):
        size = int(spec.get("piece_bytes") or FILL_PIECE)
        if fill:
            byte = fill.get("byte", "x").encode("latin-1")
            count = int(fill["count"])
            while count > 0:
                take = min(size, count)
                yield byte * take
                count -= take
            return
        for start in range(0, len(body), size):
            yield body[start:start + size]

    def write_piece(self, piece, spec):
        if not piece:
            return
        if spec.get("chunked"):
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, script, log_path, tls_context, extra_bodies, inspect=None, choose=None,
                 host="127.0.0.1"):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.script = script
        self.inspect = inspect
        self.choose = choose
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.tls_context = tls_context
        self.extra_bodies = extra_bodies
        super().__init__((host, port), Handler)

    def handle_error(self, request, client_address):
        # A client that gives up on the handshake or the answer is what the tests provoke.
        problem = sys.exc_info()[1]
        if isinstance(problem, (ssl.SSLError, ConnectionError, socket.timeout, EOFError)):
            return
        super().handle_error(request, client_address)

    def record(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line)
            log.flush()


def tls_context_for(tls_dir=None, cert=None, key=None):
    cert = cert or os.path.join(tls_dir, "server.pem")
    key = key or os.path.join(tls_dir, "server.key")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def loopback_address(text):
    """A loopback address to listen on; anything else is refused, so a stand-in never listens
    where another computer can reach it."""
    if not ipaddress.ip_address(text).is_loopback:
        raise ValueError(text)
    return text


def add_arguments(parser, tls_default):
    parser.add_argument("--scenario", required=True, help="the scenario file (JSON)")
    parser.add_argument("--log", help="append one JSON line per request received to this file")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--host", type=loopback_address, default="127.0.0.1",
                        help="loopback address to listen on: 127.0.0.1 (default), another of 127.0.0.0/8, or ::1")
    parser.add_argument("--tls-dir", help="serve TLS with server.pem and server.key of this folder")
    parser.add_argument("--cert", help="serve TLS with this certificate chain")
    parser.add_argument("--key", help="the certificate's private key")
    if not tls_default:
        return
    parser.add_argument("--plain", action="store_true", help="serve plain http instead of TLS")


def run(args, extra_bodies=None, tls_default=True, inspect=None, choose=None):
    """Serves until standard input ends or the process is told to stop. Prints one JSON line
    {"port": N, "scheme": "https"|"http"} once it listens.

    A stand-in with logic of its own passes inspect(entry, body) -> dict, whose fields join the
    request's log line, and choose(spec, entry) -> spec, which may replace the scripted answer
    using what inspect found."""
    wants_tls = bool(args.tls_dir or args.cert)
    if tls_default and not getattr(args, "plain", False) and not wants_tls:
        sys.stderr.write("stand-in: TLS needs --tls-dir (or --cert and --key), or --plain\n")
        return 2
    context = tls_context_for(args.tls_dir, args.cert, args.key) if wants_tls else None
    server = Server(args.port, Script(args.scenario, extra_bodies or {}), args.log, context, extra_bodies or {},
                    inspect, choose, getattr(args, "host", "127.0.0.1"))
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    print(json.dumps({"port": server.server_address[1], "scheme": "https" if context else "http"}), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    # The owner ends us by closing our standard input (or by SIGTERM), so no server outlives
    # the test that started it.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()
    try:
        stop.wait()
    except KeyboardInterrupt:
        pass
    server.shutdown()
    server.server_close()
    return 0
