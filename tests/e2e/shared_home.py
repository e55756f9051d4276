"""A home brought up with the stand-in runtime beside a running Tailscale
stand-in, and what the reach tests read of it."""

import json
import os
import unittest

from drive import Drive, standin_home
from tailnet import Tailscale, running_status

SHELL_PAGE = "app://localhost/shell/index.html"
REACH_EVENT = "local-server://reach"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class SharedHome(unittest.TestCase):
    """A home brought up with the stand-in runtime, a running Tailscale client
    named desk.tail1234.ts.net with nothing served yet."""

    def setUp(self):
        self.tailscale = Tailscale()
        self.addCleanup(self.tailscale.close, self)
        self.tailscale.set("status", {"stdout_json": running_status()})
        self.tailscale.set("serve-status", {"stdout_json": {}})
        self.tailscale.set("serve-bg", {"stdout": "Available within your tailnet\n"})
        self.tailscale.set("serve-off", {})
        self.drive = Drive("--poll-ms", "50", "--health-wait-ms", "60000", prepare=standin_home(),
                           env=self.tailscale.env())
        self.addCleanup(self.quit)
        live = self.drive.wait_for("live", urlPrefix="http://127.0.0.1:")
        self.assertTrue(live["ok"], live)
        self.origin = "/".join(live["window"]["url"].split("/")[:3])
        self.port = int(self.origin.rsplit(":", 1)[1])
        self.drive.send(op="events")

    def quit(self):
        # The exit path stops the backend, so nothing started from the scenario outlives the test.
        if self.drive.proc.poll() is None:
            self.drive.send(op="quit")
        self.drive.close()

    def reach(self, on, **extra):
        return self.drive.invoke("prefs", "local_server_reach", url=SHELL_PAGE, args={"on": on}, **extra)

    def reach_events(self):
        return [e["payload"] for e in self.drive.send(op="events")["events"] if e["event"] == REACH_EVENT]

    def saved(self):
        state = json.loads(read(os.path.join(self.drive.state_dir, "local-server.json")))
        return state["publicUrl"], state["reachPort"]

    def public_url_file(self):
        path = os.path.join(self.drive.data_dir, "public-url")
        return read(path) if os.path.exists(path) else None

    def status(self):
        return self.drive.invoke("prefs", "local_server_status", url=SHELL_PAGE)["reply"]
