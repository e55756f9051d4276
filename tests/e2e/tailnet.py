"""The Tailscale stand-in for end-to-end tests: a folder of its own put first
on the application's PATH, holding a link to the stand-in program that a test
can take away (no client at all), and the scenario folder that says what each
sub-command prints and how it ends. Every call is logged there."""

import json
import os
import shutil
import socket
import tempfile
import time

from drive import SOURCE_DIR

PROGRAM = os.path.join(SOURCE_DIR, "stand-ins", "tailscale", "tailscale")
DEVICE = "desk.tail1234.ts.net"
APPROVAL = "https://login.tailscale.com/f/serve?node=n1234"


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def running_status(device=DEVICE + ".", peers=None, suffix="tail1234.ts.net"):
    return {"BackendState": "Running",
            "Self": {"DNSName": device, "HostName": "desk", "Online": True},
            "CurrentTailnet": {"MagicDNSSuffix": suffix},
            "Peer": peers or {}}


def peer(name, host="quillmar", online=True):
    return {"DNSName": name + ".", "HostName": host, "Online": online}


def serve_site(port, proxy):
    """serve status --json with the site on `port` forwarding "/" to `proxy`."""
    return {"Web": {f"{DEVICE}:{port}": {"Handlers": {"/": {"Proxy": proxy}}}}}


class Tailscale:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qm-e2e-tailscale-")
        self.bin = os.path.join(self.root, "bin")
        self.scenario = os.path.join(self.root, "scenario")
        os.makedirs(self.bin)
        os.makedirs(self.scenario)
        os.symlink(PROGRAM, os.path.join(self.bin, "tailscale"))

    def env(self):
        return {"PATH": self.bin + ":/usr/bin:/bin", "QUILLMAR_TAILSCALE_SCENARIO": self.scenario}

    def set(self, key, spec):
        with open(os.path.join(self.scenario, key + ".json"), "w") as f:
            json.dump(spec, f)

    def remove_program(self):
        os.remove(os.path.join(self.bin, "tailscale"))

    def calls(self, key=None):
        """The argument vectors of the logged calls (of one key), in order."""
        try:
            with open(os.path.join(self.scenario, "calls.jsonl")) as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [e["argv"] for e in entries if "argv" in e and (key is None or e["key"] == key)]

    def wait_for_call(self, key, count=1, timeout_s=20):
        deadline = time.monotonic() + timeout_s
        while len(self.calls(key)) < count:
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {key} call")
            time.sleep(0.02)
        return self.calls(key)

    def processes(self):
        """Processes still alive that were started from this scenario."""
        marker = ("QUILLMAR_TAILSCALE_SCENARIO=" + self.scenario).encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        with open(f"/proc/{name}/stat") as s:
                            if s.read().split(") ", 1)[1][0] != "Z":
                                found.append(int(name))
            except OSError:
                continue
        return found

    def close(self, test=None):
        """Removes the folder and gives the stand-in processes that outlived
        their caller; fails `test` when there are any."""
        deadline = time.monotonic() + 5
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.02)
        left = self.processes()
        shutil.rmtree(self.root, ignore_errors=True)
        if test:
            test.assertEqual(left, [], "a tailscale stand-in process was left behind")
        return left
