"""Serve mode: take the launch ticket from standard input, then serve the home on loopback.

Credentials: the owner key from QUILLMAR_API_TOKEN as "Authorization: Bearer", the launch ticket as
"Authorization: Native" (native pairing only, once), and a session cookie that a handover code
buys. None of them is ever written to the log.
"""

import errno
import hashlib
import hmac
import http.cookies
import json
import mimetypes
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

from .home import FINISHED_STEP, Home
from .model_settings import read_model_settings
from .version import PROGRAM_DIR, runtime_version

TICKET_RE = re.compile(r"[a-z]{3}_[0-9a-f]{64}")
HEX32_RE = re.compile(r"[0-9a-f]{32}")
LAUNCH_LINE_LIMIT = 4096
BODY_LIMIT = 64 * 1024
SESSION_COOKIE = "quillmar_session"
SETUP_STEPS = ("purpose", "team", "presets", "model", "about", "invite", "done")
RETURN_SCHEMES = ("http", "https", "cursor")
TICKET_UNAVAILABLE = "本机启动票据不可用，服务未启动"
PARENT_POLL_SECONDS = 1.0
# How long a port another program took is waited for, unless the busy_port_wait_ms switch says.
BUSY_PORT_WAIT_MS = 30_000
BUSY_PORT_POLL_SECONDS = 0.05
LOOPBACK_HOSTS = {"127.0.0.1": socket.AF_INET, "localhost": socket.AF_INET, "::1": socket.AF_INET6}
# What the desktop app's server check looks for: the product name and the API generation we speak.
INSTANCE_NAME = "Quillmar"
INSTANCE_API = 1
INSTANCE_MIN_API = 1
# The desktop app's own pages (both spellings of its origin) may read the instance record across
# origins; nothing else of the home is offered to another origin.
APP_ORIGINS = ("app://localhost", "http://app.localhost")

CONNECTOR_PACKAGE = (
    "Quillmar computer connector\n"
    "Install this package on the computer that agents of your home may use.\n"
).encode("utf-8")
CONNECTOR_PACKAGE_ID = hashlib.md5(CONNECTOR_PACKAGE, usedforsecurity=False).hexdigest()
CONNECTOR_PACKAGE_NAME = "quillmar-computer-connector.txt"


def log(message: str) -> None:
    print(f"peldacode-runtime: {message}", file=sys.stderr, flush=True)


class LaunchLineError(Exception):
    """The launch line is missing or malformed; the text never carries the ticket."""


def read_launch_line(stream):
    """Read standard input to its end: exactly one compact line {"parent_pid":N,"ticket":"..."}."""
    data = b""
    while len(data) <= LAUNCH_LINE_LIMIT:
        chunk = stream.read(LAUNCH_LINE_LIMIT + 1 - len(data))
        if not chunk:
            break
        data += chunk
    if not data:
        raise LaunchLineError("no launch line on standard input")
    if len(data) > LAUNCH_LINE_LIMIT:
        raise LaunchLineError("launch line too long")
    if not data.endswith(b"\n") or data.count(b"\n") != 1:
        raise LaunchLineError("launch line must be exactly one line ended by a line feed")
    try:
        text = data[:-1].decode("utf-8")
        value = json.loads(text)
    except ValueError:
        raise LaunchLineError("launch line is not JSON") from None
    if not isinstance(value, dict):
        raise LaunchLineError("launch line is not a JSON object")
    pid, ticket = value.get("parent_pid"), value.get("ticket")
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        raise LaunchLineError("parent_pid is not a process id")
    if not isinstance(ticket, str) or not TICKET_RE.fullmatch(ticket):
        raise LaunchLineError("ticket is malformed")
    # Exactly these two members, in this order, without blanks: anything else is a fault of the sender.
    if json.dumps({"parent_pid": pid, "ticket": ticket}, separators=(",", ":")) != text:
        raise LaunchLineError("launch line is not exactly {\"parent_pid\":N,\"ticket\":\"...\"}")
    return pid, ticket


def parse_server_args(argv):
    """server --host H --port P [--native-computer-control]"""
    host, port, native = None, None, False
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg in ("--host", "--port") and args:
            value = args.pop(0)
            if arg == "--host":
                host = value
            else:
                port = value
        elif arg == "--native-computer-control":
            native = True
        else:
            raise ValueError(f"unexpected argument {arg!r}")
    if host not in LOOPBACK_HOSTS:
        raise ValueError("--host must be a loopback address")
    if port is None or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("--port must be a port number")
    return host, int(port), native


def _match_secret(given: str, expected: str) -> bool:
    return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), expected.encode("utf-8"))


def _handover_code(fault):
    if fault == "short":
        return secrets.token_hex(10)[:19]
    if fault == "long":
        return (secrets.token_hex(101))[:201]
    if fault == "bad_chars":
        return secrets.token_hex(10) + ".x"
    return secrets.token_urlsafe(32)


class Runtime:
    """Everything the request handlers share; guarded by one lock."""

    def __init__(self, home: Home, web_root: Path, token: str, ticket: str, faults: dict, started: float):
        self.home = home
        self.web_root = web_root
        self.token = token
        self.faults = faults
        self.started = started
        self.version = runtime_version()
        self.lock = threading.Lock()
        self.ticket = ticket
        self.handover_codes = set()
        self.health_asks = 0
        self.sessions = set()
        self.requests = []
        self.model_settings = read_model_settings()

    def healthy(self) -> bool:
        if self.faults.get("never_healthy"):
            return False
        if "health_after_asks" in self.faults:
            # Counted, not timed: the first N asks fail however slow the machine is.
            with self.lock:
                self.health_asks += 1
                return self.health_asks > self.faults["health_after_asks"]
        delay = self.faults.get("health_delay_ms", 0) / 1000.0
        return time.monotonic() - self.started >= delay

    def issue_handover_code(self) -> str:
        code = _handover_code(self.faults.get("handover_code"))
        if "handover_code" not in self.faults:
            with self.lock:
                self.handover_codes.add(code)
        return code

    def redeem_handover_code(self, code: str):
        """Trade a code for a new session id, once; None for an unknown or used code."""
        with self.lock:
            found = next((c for c in self.handover_codes if _match_secret(code, c)), None)
            if found is None:
                return None
            self.handover_codes.discard(found)
            session = secrets.token_urlsafe(32)
            self.sessions.add(session)
            return session

    def has_session(self, session: str) -> bool:
        with self.lock:
            return any(_match_secret(session, s) for s in self.sessions)

    def take_ticket(self, given: str):
        """'ok' the first time the launch ticket is shown, 'used' afterwards, 'wrong' for any other value."""
        with self.lock:
            if self.ticket is None:
                return "used"
            if not _match_secret(given, self.ticket):
                return "wrong"
            self.ticket = None
            return "ok"

    def add_request(self, request_id, client_name, return_url):
        with self.lock:
            self.requests.append({
                "id": request_id,
                "client_name": client_name,
                "return_url": return_url,
                "created_at": int(time.time()),
            })

    def pending_requests(self):
        with self.lock:
            return [{k: r[k] for k in ("id", "client_name", "created_at")} for r in self.requests]

    def find_request(self, request_id: str, remove=False):
        with self.lock:
            for index, request in enumerate(self.requests):
                if request["id"] == request_id:
                    if remove:
                        del self.requests[index]
                    return dict(request)
        return None


def _safe_log_path(path: str) -> str:
    path = urlsplit(path).path
    if path.startswith("/api/auth/handover/"):
        path = "/api/auth/handover/<code>"
    path = "".join(ch if ch.isprintable() else "?" for ch in path)
    return path[:200]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as two writes: without this the body would wait
    # for the client's delayed acknowledgement of the headers (about 40 ms).
    disable_nagle_algorithm = True

    def version_string(self):
        return "peldacode-runtime/" + self.rt.version

    # The request line may hold a handover code: log only the method, a redacted path and the status.
    def log_request(self, code="-", size="-"):
        method = getattr(self, "command", None) or "-"
        log(f"{method} {_safe_log_path(getattr(self, 'path', '') or '')} {code}")

    def log_error(self, format, *args):
        log(f"request refused ({args[0] if args else '?'})")

    @property
    def rt(self) -> Runtime:
        return self.server.runtime

    # ---- responses ---------------------------------------------------------------------------

    def send_body(self, status, body: bytes, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, headers=()):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_body(status, body, "application/json; charset=utf-8", (("Cache-Control", "no-store"), *headers))

    def send_error_json(self, status, error):
        self.send_json(status, {"error": error})

    # ---- request parts -----------------------------------------------------------------------

    def read_body(self):
        """The request body bytes, or None after an error answer (the connection then closes)."""
        length = self.headers.get("Content-Length", "0").strip() or "0"
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            refusal = (411, "length_required")
        elif not length.isdigit():
            refusal = (400, "bad_content_length")
        elif int(length) > BODY_LIMIT:
            refusal = (413, "body_too_large")
        else:
            return self.rfile.read(int(length))
        self.close_connection = True
        self.send_error_json(*refusal)
        return None

    def json_body(self):
        """(ok, value): the body, which must be sent as application/json; ok False after an error answer."""
        body = self.body
        if self.headers.get("Content-Type", "").split(";")[0].strip().lower() != "application/json":
            self.send_error_json(415, "json_required")
            return False, None
        try:
            return True, json.loads(body.decode("utf-8")) if body else None
        except ValueError:
            self.send_error_json(400, "invalid_json")
            return False, None

    def authorization(self, scheme):
        value = self.headers.get("Authorization", "")
        prefix = scheme + " "
        return value[len(prefix):] if value.startswith(prefix) else None

    def bearer_ok(self) -> bool:
        given = self.authorization("Bearer")
        return given is not None and _match_secret(given, self.rt.token)

    def session_ok(self) -> bool:
        try:
            cookie = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            return False
        morsel = cookie.get(SESSION_COOKIE)
        return morsel is not None and self.rt.has_session(morsel.value)

    def require(self, bearer_only=False) -> bool:
        if self.bearer_ok() or (not bearer_only and self.session_ok()):
            return True
        self.send_error_json(401, "unauthorized")
        return False

    # ---- dispatch ----------------------------------------------------------------------------

    def do_GET(self):
        self.dispatch("GET")

    def do_HEAD(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        path = urlsplit(self.path).path
        self.body = b""
        # Read the whole body before any answer, so an early refusal never leaves it on a kept-alive connection.
        if method == "POST":
            body = self.read_body()
            if body is None:
                return
            self.body = body
        try:
            for route_method, pattern, name in ROUTES:
                match = pattern.fullmatch(path)
                if match and route_method == method:
                    getattr(self, name)(*[unquote(g) for g in match.groups()])
                    return
            if path.startswith("/api/"):
                self.send_error_json(404, "not_found")
            elif method == "GET":
                self.serve_page(path)
            else:
                self.send_error_json(405, "method_not_allowed")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:
            log("internal error while answering " + _safe_log_path(self.path))
            traceback.print_exc(file=sys.stderr)
            self.close_connection = True
            try:
                self.send_error_json(500, "internal_error")
            except OSError:
                pass

    # ---- endpoints ---------------------------------------------------------------------------

    def get_health(self):
        if self.rt.faults.get("health_silent"):
            # Holds the connection without a word until the client gives up.
            log("health check held without an answer")
            self.close_connection = True
            self.connection.settimeout(None)
            try:
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            return
        if self.rt.healthy():
            self.send_json(200, {"status": "ok"})
        else:
            self.send_json(503, {"status": "starting"})

    def get_instance(self):
        version = self.rt.faults.get("instance_version", self.rt.version)
        origin = self.headers.get("Origin")
        headers = [("Vary", "Origin")]
        if origin in APP_ORIGINS:
            headers.append(("Access-Control-Allow-Origin", origin))
        self.send_json(200, {
            "name": INSTANCE_NAME,
            "api": INSTANCE_API,
            "minApi": INSTANCE_MIN_API,
            "version": version,
            "home_instance_id": self.rt.home.info["home_instance_id"],
        }, headers)

    def post_handover(self):
        if not self.require(bearer_only=True):
            return
        code = self.rt.issue_handover_code()
        body = {} if self.rt.faults.get("handover_code") == "missing" else {"code": code}
        self.send_json(self.rt.faults.get("handover_status", 200), body)
        log("handover code issued")

    def get_handover(self, code):
        session = self.rt.redeem_handover_code(code)
        if session is None:
            log("handover code refused")
            page = "<!doctype html><meta charset=utf-8><title>Quillmar</title><p>这个登录链接无效或已经用过。</p>"
            self.send_body(404, page.encode("utf-8"), "text/html; charset=utf-8", (("Cache-Control", "no-store"),))
            return
        log("handover code redeemed")
        info = self.rt.home.info
        target = "/onboarding" if self.rt.home.setup_state()[0] != FINISHED_STEP else f"/org/{info['org']['slug']}/home"
        cookie = f"{SESSION_COOKIE}={session}; Path=/; HttpOnly; SameSite=Lax"
        status = self.rt.faults.get("handover_redeem_status", 303)
        self.send_body(status, b"", "text/plain", (("Location", target), ("Set-Cookie", cookie), ("Cache-Control", "no-store")))

    def get_me(self):
        if not self.rt.faults.get("me_open") and not self.require():
            return
        info = self.rt.home.info
        step, mode = self.rt.home.setup_state()
        self.send_json(200, {
            "desktopSetup": {"step": step, "mode": mode},
            "user": {"name": info["owner"]["name"], "email": info["owner"]["email"]},
            "org": dict(info["org"]),
            "computerDownload": f"/api/computers/downloads/{CONNECTOR_PACKAGE_ID}",
        })

    def post_desktop_setup(self):
        if not self.require():
            return
        ok, body = self.json_body()
        if not ok:
            return
        changes, error = _setup_changes(body)
        if error:
            self.send_error_json(400, error)
            return
        marker = self.rt.home.update_marker(changes)
        self.send_json(200, {"desktopSetup": {"step": marker.get("step"), "mode": marker.get("mode")}})

    def get_authorize_requests(self):
        if self.require():
            self.send_json(200, {"requests": self.rt.pending_requests()})

    def get_authorize_request(self, request_id):
        if not self.require():
            return
        request = self.rt.find_request(request_id)
        if request is None:
            self.send_error_json(404, "not_found")
        else:
            self.send_json(200, {k: request[k] for k in ("id", "client_name", "created_at")})

    def post_authorize_decision(self, request_id):
        if not self.require():
            return
        ok, body = self.json_body()
        if not ok:
            return
        if not isinstance(body, dict) or not isinstance(body.get("allow"), bool):
            self.send_error_json(400, "allow_required")
            return
        request = self.rt.find_request(request_id, remove=True)
        if request is None:
            self.send_error_json(404, "not_found")
            return
        log("authorization request " + ("allowed" if body["allow"] else "denied"))
        self.send_json(200, {"allowed": body["allow"], "return_url": request["return_url"]})

    def post_debug_authorize_request(self):
        if not self.require(bearer_only=True):
            return
        ok, body = self.json_body()
        if not ok:
            return
        if not isinstance(body, dict):
            self.send_error_json(400, "object_required")
            return
        request_id = body["id"] if "id" in body else secrets.token_urlsafe(18)
        client_name = body.get("client_name", "AI 应用")
        return_url = body.get("return_url")
        if not isinstance(client_name, str) or not client_name.strip():
            self.send_error_json(400, "client_name_invalid")
            return
        if return_url is not None and (not isinstance(return_url, str) or urlsplit(return_url).scheme not in RETURN_SCHEMES):
            self.send_error_json(400, "return_url_invalid")
            return
        self.rt.add_request(request_id, client_name, return_url)
        self.send_json(201, {"id": request_id})

    def get_debug_model_settings(self):
        if not self.require(bearer_only=True):
            return
        self.send_json(200, dict(self.rt.model_settings, pid=os.getpid()))

    def get_identity(self):
        faults = self.rt.faults
        if "identity_body_raw" in faults:
            self.send_body(faults.get("identity_status", 200), faults["identity_body_raw"].encode("utf-8"), "application/json")
            return
        body = faults.get("identity_body", {
            "home_instance_id": self.rt.home.info["home_instance_id"],
            "protocol_min": 1,
            "protocol_max": 1,
            "features": ["control-only"],
        })
        self.send_json(faults.get("identity_status", 200), body)

    def post_native_pair(self):
        faults = self.rt.faults
        if "pair_status" in faults or "pair_body" in faults or "pair_body_raw" in faults:
            status = faults.get("pair_status", 200)
            if "pair_body_raw" in faults:
                self.send_body(status, faults["pair_body_raw"].encode("utf-8"), "application/json")
            else:
                self.send_json(status, faults.get("pair_body", {}))
            return
        given = self.authorization("Native")
        if given is None:
            self.send_error_json(401, "native_credential_required")
            return
        outcome = self.rt.take_ticket(given)
        if outcome != "ok":
            log(f"native pairing refused ({outcome} launch ticket)")
            self.send_error_json(403, "ticket_used" if outcome == "used" else "ticket_invalid")
            return
        ok, body = self.json_body()
        if not ok:
            return
        if not isinstance(body, dict) or set(body) != {"connector_id", "name"}:
            self.send_error_json(400, "connector_id_and_name_required")
            return
        connector_id, name = body["connector_id"], body["name"]
        if not isinstance(connector_id, str) or not HEX32_RE.fullmatch(connector_id):
            self.send_error_json(400, "connector_id_invalid")
            return
        if not isinstance(name, str) or not 0 < len(name.strip()) <= 64 or any(_is_control(c) for c in name):
            self.send_error_json(400, "name_invalid")
            return
        if self.rt.home.has_computer(connector_id):
            self.send_error_json(409, "connector_exists")
            return
        token = secrets.token_urlsafe(48)
        entry = self.rt.home.add_computer(connector_id, name.strip(), hashlib.sha256(token.encode()).hexdigest())
        log("computer paired through the launch channel")
        info = self.rt.home.info
        self.send_json(200, {
            "home_instance_id": info["home_instance_id"],
            "connector_id": connector_id,
            "token": token,
            "paired_principal_id": info["owner"]["principal_id"],
            "credential_epoch": entry["credential_epoch"],
            "trust_epoch": entry["trust_epoch"],
        })

    def get_download(self, package_id):
        if not self.require():
            return
        if package_id != CONNECTOR_PACKAGE_ID:
            self.send_error_json(404, "not_found")
            return
        self.send_body(200, CONNECTOR_PACKAGE, "application/octet-stream", (
            ("Content-Disposition", f'attachment; filename="{CONNECTOR_PACKAGE_NAME}"'),
            ("Cache-Control", "no-store"),
        ))

    # ---- the web app -------------------------------------------------------------------------

    def serve_page(self, path):
        root = self.rt.web_root
        relative = unquote(path).lstrip("/")
        if relative:
            candidate = Path(os.path.realpath(root / relative))
            inside = candidate == root or root in candidate.parents
            if inside and candidate.is_file():
                self.send_file(candidate)
                return
            # A missing asset is a 404; any other path is a route of the single-page app.
            if relative.startswith("assets/") or "." in relative.rsplit("/", 1)[-1]:
                self.send_body(404, b"not found\n", "text/plain; charset=utf-8")
                return
        self.send_file(root / "index.html", no_store=True)

    def send_file(self, path: Path, no_store=False):
        try:
            data = path.read_bytes()
        except OSError:
            self.send_body(404, b"not found\n", "text/plain; charset=utf-8")
            return
        content_type = mimetypes.guess_type(path.name)[0] or "application/octet-stream"
        if content_type.startswith("text/") or content_type in ("application/javascript", "application/json"):
            content_type += "; charset=utf-8"
        headers = (("Cache-Control", "no-store"),) if no_store else ()
        self.send_body(200, data, content_type, headers)


def _is_control(ch: str) -> bool:
    code = ord(ch)
    return code < 0x20 or 0x7F <= code <= 0x9F


def _setup_changes(body):
    """The marker keys a setup request may change, or an error word."""
    if not isinstance(body, dict) or not set(body) <= {"mode", "name", "step"}:
        return None, "mode_name_step_only"
    if body.get("step") not in SETUP_STEPS:
        return None, "step_invalid"
    if "mode" in body and body["mode"] not in ("personal", "team"):
        return None, "mode_invalid"
    if "name" in body:
        name = body["name"]
        if not isinstance(name, str) or len(name) > 64 or any(_is_control(c) for c in name):
            return None, "name_invalid"
    if body.get("mode") == "team" and not str(body.get("name", "")).strip():
        return None, "team_name_required"
    return dict(body), None


ROUTES = [
    ("GET", re.compile(r"/api/health/quick"), "get_health"),
    ("GET", re.compile(r"/api/instance"), "get_instance"),
    ("POST", re.compile(r"/api/auth/handover"), "post_handover"),
    ("GET", re.compile(r"/api/auth/handover/([^/]+)"), "get_handover"),
    ("GET", re.compile(r"/api/app/me"), "get_me"),
    ("POST", re.compile(r"/api/app/desktop-setup"), "post_desktop_setup"),
    ("GET", re.compile(r"/api/app/authorize-requests"), "get_authorize_requests"),
    ("GET", re.compile(r"/api/app/authorize-requests/([^/]+)"), "get_authorize_request"),
    ("POST", re.compile(r"/api/app/authorize-requests/([^/]+)/decision"), "post_authorize_decision"),
    ("POST", re.compile(r"/api/debug/authorize-requests"), "post_debug_authorize_request"),
    ("GET", re.compile(r"/api/debug/model-settings"), "get_debug_model_settings"),
    ("GET", re.compile(r"/api/computers/identity"), "get_identity"),
    ("POST", re.compile(r"/api/computers/native-pair"), "post_native_pair"),
    ("GET", re.compile(r"/api/computers/downloads/([0-9a-f]{32})"), "get_download"),
]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, host, port, runtime):
        self.address_family = LOOPBACK_HOSTS[host]
        self.runtime = runtime
        super().__init__(("127.0.0.1" if host == "localhost" else host, port), Handler)


def _process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _listen(host, port, runtime, parent_pid, faults):
    """The server on the port the app chose. The port was free only when it was chosen: a program
    that bound it since (tests run side by side, each choosing free ports) holds it a while, so a
    busy port is waited for while the app lives, up to the switch's bound; then the error stands."""
    deadline = time.monotonic() + faults.get("busy_port_wait_ms", BUSY_PORT_WAIT_MS) / 1000
    told = False
    while True:
        try:
            return Server(host, port, runtime)
        except OSError as err:
            if err.errno != errno.EADDRINUSE or time.monotonic() >= deadline or not _process_alive(parent_pid):
                raise
            if not told:
                log(f"{host}:{port} is in use; waiting for it")
                told = True
            time.sleep(BUSY_PORT_POLL_SECONDS)


def _watch_parent(pid: int, server: Server):
    # The desktop app stops us itself; this only covers the app dying without doing so.
    while True:
        time.sleep(PARENT_POLL_SECONDS)
        if not _process_alive(pid):
            log("the desktop app has gone; stopping")
            server.shutdown()
            return


def _web_root() -> Path:
    """The web folder the app names; else our own, beside the package (source tree) or beside `runtime/`."""
    candidates = [os.environ.get("QUILLMAR_APP_UI_DIR"), PROGRAM_DIR / "web", PROGRAM_DIR.parent / "web"]
    for folder in filter(None, candidates):
        if (Path(folder) / "index.html").is_file():
            return Path(os.path.realpath(folder))
    return Path(os.path.realpath(PROGRAM_DIR / "web"))


def _load_model_client():
    raise RuntimeError("model client could not be loaded")


def _start_services(faults):
    if faults.get("traceback"):
        _load_model_client()


def run(argv, faults) -> int:
    started = time.monotonic()
    try:
        host, port, _native = parse_server_args(argv)
    except ValueError as err:
        log(str(err))
        return 2
    try:
        parent_pid, ticket = read_launch_line(sys.stdin.buffer)
    except LaunchLineError as err:
        log(str(err))
        print(TICKET_UNAVAILABLE, file=sys.stderr, flush=True)
        return 3
    log("launch ticket received")
    if "exit_after_ticket" in faults:
        log("exiting after the launch ticket (fault switch)")
        return faults["exit_after_ticket"]
    token = os.environ.get("QUILLMAR_API_TOKEN", "")
    if not token:
        log("QUILLMAR_API_TOKEN is not set; refusing to serve without an owner key")
        return 3
    _start_services(faults)

    home = Home(Path.cwd())
    home.open()
    web_root = _web_root()
    runtime = Runtime(home, web_root, token, ticket, faults, started)
    try:
        server = _listen(host, port, runtime, parent_pid, faults)
    except OSError as err:
        log(f"cannot listen on {host}:{port}: {err.strerror}")
        return 1
    if faults.get("ignore_supervisor"):
        log("not watching the desktop app (fault switch)")
    else:
        threading.Thread(target=_watch_parent, args=(parent_pid, server), daemon=True).start()
    if "exit_on_sigusr1" in faults:
        code = faults["exit_on_sigusr1"]

        def _exit_now(_signum, _frame):
            log(f"exiting with {code} on SIGUSR1 (fault switch)")
            os._exit(code)

        signal.signal(signal.SIGUSR1, _exit_now)
    log(f"{runtime.version} serving home {home.folder} on http://{host}:{port} (web {web_root})")
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
