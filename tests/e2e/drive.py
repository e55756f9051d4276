"""A headless-drive process for one test: its own XDG folders and resource
folder, one JSON line out per request, every read bounded in time.

`prepare` is called with the Drive before the application starts, to lay out
what start-up finds: see starting_page_home and standin_home below."""

import json
import os
import selectors
import shutil
import subprocess
import tempfile

DRIVE = os.environ.get("QM_HEADLESS_DRIVE", "")
SOURCE_DIR = os.environ.get("QM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
STANDIN = os.path.join(SOURCE_DIR, "stand-ins", "runtime")
READ_TIMEOUT_S = 60
ABSENT = object()
APP_FOLDER = os.path.join("com.pelda.quillmar", "desktop-home")


class Drive:
    def __init__(self, *args, prepare=None, env=None, home=None, wrap=()):
        """With `home` (the folder of an earlier Drive, closed after this one) the
        program runs again on that profile and leaves the folder in place. `wrap`:
        the command the program runs under (it gets the program's command line as
        its last arguments, and the environment, HOME included)."""
        if not DRIVE:
            raise RuntimeError("QM_HEADLESS_DRIVE names the headless-drive executable")
        self.owns_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="qm-e2e-")
        try:
            self._start(args, prepare, env, wrap)
        except BaseException:
            # No close() follows a failed start: a home of its own goes here.
            if self.owns_home:
                shutil.rmtree(self.home, ignore_errors=True)
            raise

    def _start(self, args, prepare, env, wrap):
        self.state_dir = os.path.join(self.home, "config", APP_FOLDER)
        self.data_dir = os.path.join(self.home, "data", APP_FOLDER)
        self.resources = os.path.join(self.home, "resources")
        self.downloads = os.path.join(self.home, "Downloads")
        os.makedirs(self.resources, exist_ok=not self.owns_home)
        os.makedirs(self.downloads, exist_ok=not self.owns_home)
        if prepare:
            prepare(self)
        full_env = dict(os.environ)
        full_env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_DOWNLOAD_DIR": self.downloads,
        })
        full_env.pop("DISPLAY", None)
        full_env.update(env or {})
        if "--resources" not in args:
            args = (*args, "--resources", self.resources)
        self.proc = subprocess.Popen([*wrap, DRIVE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.proc.stdout, selectors.EVENT_READ)

    def raw(self, line):
        """Sends one line as it is and gives the answer line, parsed."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        if not self.selector.select(READ_TIMEOUT_S):
            raise TimeoutError(f"no answer to {line}")
        answer = self.proc.stdout.readline()
        if not answer:
            raise EOFError(f"headless-drive ended before answering {line}")
        return json.loads(answer)

    def send(self, **request):
        return self.raw(json.dumps(request, ensure_ascii=False))

    def invoke(self, label, command, url=ABSENT, **extra):
        """command called from window label; url None is an unreadable address,
        no url the window's own."""
        request = {"op": "invoke", "label": label, "command": command, **extra}
        if url is not ABSENT:
            request["url"] = url
        return self.send(**request)

    def window(self, label):
        """The window's record, or None."""
        for w in self.send(op="windows")["windows"]:
            if w["label"] == label:
                return w
        return None

    def wait_for(self, label, timeout_ms=60000, **conditions):
        """Runs the application until the window is there (or gone, present=False)."""
        return self.send(op="await", label=label, timeoutMs=timeout_ms, **conditions)

    def stderr_so_far(self):
        """What the program has written to its standard error so far, read without waiting."""
        os.set_blocking(self.proc.stderr.fileno(), False)
        try:
            return (self.proc.stderr.read() or b"").decode(errors="replace")
        finally:
            os.set_blocking(self.proc.stderr.fileno(), True)

    def wait_exit(self):
        """Closes the input and gives the exit code and what was left on stderr."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=READ_TIMEOUT_S)
        return code, self.proc.stderr.read().decode()

    def close(self):
        """Ends the program as its input's end does, so that it ends what it started (its
        backend, which would otherwise write into the folder while it goes); killed only when
        it does not end in time."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=READ_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()
        self.selector.close()
        if self.owns_home:
            shutil.rmtree(self.home, ignore_errors=True)


def starting_page_home(drive):
    """A local home whose runtime counts as present but is no program: the main
    window opens on the starting page and the bring-up finds nothing to start."""
    os.makedirs(os.path.join(drive.resources, "runtime", "peldacode-runtime.exe"))
    os.makedirs(os.path.join(drive.data_dir, "home"))


def standin_home(faults=None, home=True):
    """A local home with the stand-in installed as its runtime, optionally with
    fault switches, brought up at start; without `home` only the runtime is
    there and start-up opens the welcome window."""
    def prepare(drive):
        subprocess.run([os.path.join(STANDIN, "install-as-runtime"), drive.resources], check=True,
                       capture_output=True, timeout=60)
        if faults is not None:
            with open(os.path.join(drive.resources, "runtime", "standin-faults.json"), "w") as f:
                json.dump(faults, f)
        if home:
            os.makedirs(os.path.join(drive.data_dir, "home"))
    return prepare
