"""Installs the runtime into a throw-away folder, starts it as the desktop app does and talks to it
over loopback with the app's own request form (one connection per request, read to the close)."""

import json
import os
import secrets
import socket
import subprocess
import tempfile
import time
from pathlib import Path

STANDIN_DIR = Path(os.environ.get("QM_STANDIN_DIR") or Path(__file__).resolve().parents[2] / "stand-ins" / "runtime")
PYTHON = "/usr/bin/python3"
TICKET_PREFIX = "qmt_"
START_BOUND_SECONDS = 15
IO_TIMEOUT_SECONDS = 5


def new_ticket() -> str:
    return TICKET_PREFIX + secrets.token_hex(32)


def new_token() -> str:
    return secrets.token_hex(32)


def launch_line(ticket: str, pid=None) -> bytes:
    return b'{"parent_pid":%d,"ticket":"%s"}\n' % (pid or os.getpid(), ticket.encode())


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def base_env(**extra) -> dict:
    """A small fixed environment, so switches set in the developer's shell never leak in."""
    env = {"PATH": "/usr/bin:/bin", "PYTHONNOUSERSITE": "1"}
    env.update(extra)
    return env


def install_runtime(resource_dir: Path, *args) -> Path:
    subprocess.run([PYTHON, str(STANDIN_DIR / "install-as-runtime"), str(resource_dir), *args],
                   check=True, stdout=subprocess.DEVNULL)
    return resource_dir / "runtime" / "peldacode-runtime.exe"


class Reply:
    def __init__(self, raw: bytes):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8")


def request(port, method, path, headers=(), body=b"") -> Reply:
    """One request in the desktop app's form, read until the server closes the connection."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{name}: {value}" for name, value in headers]
    lines += [f"Content-Length: {len(body)}", "Connection: close", "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT_SECONDS) as sock:
        sock.sendall("\r\n".join(lines).encode("utf-8") + body)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return Reply(b"".join(chunks))


def bearer(token):
    return ("Authorization", f"Bearer {token}")


def json_body(value):
    return [("Content-Type", "application/json")], json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class Runtime:
    """One serving runtime process with its own home, log, owner key and launch ticket."""

    def __init__(self, workdir: Path, command, web_dir=None, env=None, stdin=None, ticket=None, token=None):
        self.workdir = workdir
        self.home = workdir / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.log_path = workdir / "backend.log"
        self.command = list(command)
        self.ticket = ticket or new_ticket()
        self.token = token if token is not None else new_token()
        self.stdin = launch_line(self.ticket) if stdin is None else stdin
        self.env = dict(env or base_env())
        # A start here chooses its own port and starts again on a new one if it was taken.
        self.env.setdefault("QUILLMAR_STANDIN_FAULT_BUSY_PORT_WAIT_MS", "0")
        if self.token:
            self.env["QUILLMAR_API_TOKEN"] = self.token
        if web_dir is not None:
            self.env["QUILLMAR_APP_UI_DIR"] = str(web_dir)
        self.proc = None
        self.port = None
        self.fixed_port = False

    def start(self, port=None):
        """Start on the given port, or on a free one; answers the process."""
        self.fixed_port = port is not None
        self.port = port or free_port()
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                self.command + ["server", "--host", "127.0.0.1", "--port", str(self.port), "--native-computer-control"],
                cwd=self.home, env=self.env, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.proc.stdin.write(self.stdin)
        except BrokenPipeError:
            pass
        finally:
            self.proc.stdin.close()
        return self.proc

    def wait_healthy(self):
        """Poll health until 200; a free port taken by a racing process meanwhile means a new start."""
        for _ in range(5):
            deadline = time.monotonic() + START_BOUND_SECONDS
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                try:
                    if request(self.port, "GET", "/api/health/quick").status == 200:
                        return self
                except OSError:
                    pass
                time.sleep(0.02)
            else:
                raise AssertionError("runtime did not become healthy:\n" + self.log())
            if self.fixed_port or "cannot listen" not in self.log():
                raise AssertionError(f"runtime exited with {self.proc.returncode}:\n{self.log()}")
            self.start()
        raise AssertionError("no free port could be used")

    def wait_exit(self, bound=START_BOUND_SECONDS) -> int:
        return self.proc.wait(timeout=bound)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log(self) -> str:
        try:
            return self.log_path.read_text(encoding="utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def get(self, path, headers=()):
        return request(self.port, "GET", path, headers)

    def post(self, path, headers=(), body=b""):
        return request(self.port, "POST", path, headers, body)

    def login(self):
        """Handover with the owner key; answers the session cookie header."""
        code = self.post("/api/auth/handover", [bearer(self.token)]).json()["code"]
        reply = self.get(f"/api/auth/handover/{code}")
        assert reply.status == 303, reply.raw
        return ("Cookie", reply.header("set-cookie").split(";")[0])


class Installation:
    """The runtime installed the way the app finds it: <resources>/runtime/peldacode-runtime.exe and <resources>/web."""

    def __init__(self, *install_args):
        self._tmp = tempfile.TemporaryDirectory(prefix="qm-standin-")
        self.root = Path(self._tmp.name)
        self.resources = self.root / "resources"
        self.exe = install_runtime(self.resources, *install_args)
        self.web = self.resources / "web"
        self._runtimes = []

    def faults(self, table: dict):
        (self.exe.parent / "standin-faults.json").write_text(json.dumps(table), encoding="utf-8")

    def runtime(self, name="data", **kwargs) -> Runtime:
        runtime = Runtime(self.root / name, [str(self.exe)], web_dir=self.web, **kwargs)
        self._runtimes.append(runtime)
        return runtime

    def serve(self, name="data", **kwargs) -> Runtime:
        runtime = self.runtime(name, **kwargs)
        runtime.start()
        return runtime.wait_healthy()

    def run(self, args, cwd, env=None, stdin=subprocess.DEVNULL):
        return subprocess.run([str(self.exe), *args], cwd=cwd, env=env or base_env(), stdin=stdin,
                              capture_output=True, timeout=START_BOUND_SECONDS)

    def close(self):
        for runtime in self._runtimes:
            runtime.stop()
        self._tmp.cleanup()


def last_json_line(stdout: bytes):
    lines = [line for line in stdout.decode("utf-8").splitlines() if line.strip()]
    return json.loads(lines[-1])


def write_marker(home: Path, value: dict):
    (home / ".quillmar").mkdir(parents=True, exist_ok=True)
    (home / ".quillmar" / "desktop-setup.json").write_text(
        json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True), encoding="utf-8")
