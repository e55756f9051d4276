"""What the shell windows learn of the tailnet through the Tailscale stand-in:
the client's state (tailscale_status), the homes to add (discover), and
whether a shared home's tailnet is down (local_server_status)."""

import json
import os
import unittest

from drive import Drive, standin_home
from tailnet import DEVICE, Tailscale, free_port, peer, running_status

SHELL_PAGE = "app://localhost/shell/index.html"


class WithTailscale(unittest.TestCase):
    ARGS = ()
    PREPARE = None

    def setUp(self):
        self.tailscale = Tailscale()
        self.addCleanup(self.tailscale.close, self)
        self.drive = Drive(*self.ARGS, prepare=self.PREPARE, env=self.tailscale.env())
        self.addCleanup(self.quit)

    def quit(self):
        if self.drive.proc.poll() is None:
            self.drive.send(op="quit")
        self.drive.close()

    def call(self, command):
        return self.drive.invoke("prefs", command, url=SHELL_PAGE)


class TailscaleStatus(WithTailscale):
    ARGS = ("--tailscale-status-ms", "2500")

    def test_the_state_of_the_client(self):
        cases = [
            ("running", {"stdout_json": running_status("Desk.Tail1234.TS.net.")},
             {"device": DEVICE, "state": "on"}),
            ("stopped", {"stdout_json": {"BackendState": "Stopped", "Self": {"DNSName": DEVICE + "."}}},
             {"app": False, "state": "off"}),
            ("running but failing with its document", {"stdout_json": running_status(), "exit": 1},
             {"device": DEVICE, "state": "on"}),
            ("a warning on standard error", {"stdout_json": running_status(), "stderr": "Warning: old client\n"},
             {"app": False, "state": "off"}),
            ("slower than its limit", {"stdout_json": running_status(), "delay_ms": 6000},
             {"app": False, "state": "off"}),
            ("not JSON", {"stdout": "not json"}, {"app": False, "state": "off"}),
        ]
        for name, spec, view in cases:
            with self.subTest(name):
                self.tailscale.set("status", spec)
                self.assertEqual(self.call("tailscale_status"), {"ok": True, "reply": view})
        self.tailscale.remove_program()
        self.assertEqual(self.call("tailscale_status"), {"ok": True, "reply": {"state": "missing"}})
        self.assertEqual(self.drive.invoke("main", "tailscale_status", url="app://localhost/starting.html"),
                         {"ok": False, "error": "这个窗口不能使用宿主命令"})


class DiscoverWithoutHome(WithTailscale):
    def test_tailnet_homes_in_order_and_at_most_five_peers(self):
        peers = {f"n{i}": peer(f"quillmar-{name}.tail1234.ts.net") for i, name in
                 enumerate(["f", "b", "e", "a", "d", "c", "g"])}
        peers["other"] = peer("printer.tail1234.ts.net", host="printer")
        peers["off"] = peer("quillmar-0.tail1234.ts.net", online=False)
        self.tailscale.set("status", {"stdout_json": running_status(peers=peers)})
        tailnet = ["https://quillmar.tail1234.ts.net"] + \
            [f"https://quillmar-{n}.tail1234.ts.net" for n in "abcde"]
        self.assertEqual(self.call("discover"),
                         {"ok": True, "reply": [{"server": s, "where": "tailnet"} for s in tailnet]})

        # A client that is stopped, slow or gone adds nothing, and is no failure.
        self.tailscale.set("status", {"stdout_json": {"BackendState": "Stopped"}, "stderr": "stopped\n"})
        self.assertEqual(self.call("discover"), {"ok": True, "reply": []})
        self.tailscale.remove_program()
        self.assertEqual(self.call("discover"), {"ok": True, "reply": []})


class RunningSharedHome(WithTailscale):
    """A running home saved as shared on the tailnet for the port it comes up on."""
    ARGS = ("--poll-ms", "50", "--health-wait-ms", "60000")

    def setUp(self):
        self.port = free_port()
        home = standin_home()

        def prepare(drive):
            home(drive)
            os.makedirs(drive.state_dir, exist_ok=True)
            with open(os.path.join(drive.data_dir, "backend.port"), "w") as f:
                f.write(str(self.port))
            with open(os.path.join(drive.state_dir, "local-server.json"), "w") as f:
                json.dump({"installed": True, "run": True, "held": False, "heldUntil": None, "url": None,
                           "nightly": True, "copyTo": None, "erased": None, "ownerName": None,
                           "ownerEmail": None, "publicUrl": "https://" + DEVICE, "reachPort": self.port}, f)
        self.PREPARE = prepare
        super().setUp()
        self.tailscale.set("status", {"stdout_json": running_status()})
        self.origin = f"http://127.0.0.1:{self.port}"
        self.assertTrue(self.drive.wait_for("live", urlPrefix=self.origin + "/")["ok"])

    def test_discover_lists_the_running_home_first(self):
        self.assertEqual(self.call("discover"), {"ok": True, "reply": [
            {"server": self.origin, "where": "here"},
            {"server": "https://quillmar.tail1234.ts.net", "where": "tailnet"}]})

    def test_the_status_tells_whether_the_tailnet_is_down(self):
        cases = [
            ("running", {"stdout_json": running_status()}, False),
            ("stopped", {"stdout_json": {"BackendState": "Stopped"}}, True),
            ("a warning on standard error", {"stdout_json": running_status(), "stderr": "Warning\n"}, True),
        ]
        for name, spec, down in cases:
            with self.subTest(name):
                self.tailscale.set("status", spec)
                status = self.call("local_server_status")["reply"]
                self.assertEqual((status["publicUrl"], status["reach"], status["tailnetDown"]),
                                 ("https://" + DEVICE, True, down))
        self.tailscale.remove_program()
        self.assertTrue(self.call("local_server_status")["reply"]["tailnetDown"])
        # Published for the port it runs on: the start needed no refresh.
        self.assertEqual(self.tailscale.calls("serve-bg"), [])


if __name__ == "__main__":
    unittest.main()
