"""A headless-drive process for one test: its own XDG folders, one JSON line
out per request, every read bounded in time."""

import json
import os
import selectors
import shutil
import subprocess
import tempfile

DRIVE = os.environ.get("QM_HEADLESS_DRIVE", "")
READ_TIMEOUT_S = 30
ABSENT = object()


class Drive:
    def __init__(self, *args):
        if not DRIVE:
            raise RuntimeError("QM_HEADLESS_DRIVE names the headless-drive executable")
        self.home = tempfile.mkdtemp(prefix="qm-e2e-")
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
        })
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([DRIVE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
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

    def wait_exit(self):
        """Closes the input and gives the exit code and what was left on stderr."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=READ_TIMEOUT_S)
        return code, self.proc.stderr.read().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                stream.close()
        self.selector.close()
        shutil.rmtree(self.home, ignore_errors=True)
