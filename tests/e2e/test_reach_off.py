"""Turning reach off with and without a saved address, and the serve
refresher after a restart on another port, against the stand-in runtime and
the Tailscale stand-in. No test leaves a stand-in process behind."""

import os
import time
import unittest

from shared_home import SHELL_PAGE, SharedHome
from tailnet import DEVICE, free_port, serve_site


class ReachOff(SharedHome):
    def test_off_without_a_saved_address_runs_no_client(self):
        self.assertEqual(self.reach(False), {"ok": True, "reply": {"ok": True, "url": self.origin}})
        self.assertEqual(self.tailscale.calls(), [])
        self.assertEqual(self.reach_events(), [{"stage": "restarting"}])
        self.assertEqual(self.saved(), (None, None))

    def test_off_with_a_saved_address_removes_the_site(self):
        self.tailscale.set("serve-status", {"stdout_json": serve_site(443, "http://127.0.0.1:1")})
        self.assertEqual(self.reach(True)["reply"], {"ok": True, "url": f"https://{DEVICE}:8443"})
        self.reach_events()
        self.assertEqual(self.reach(False), {"ok": True, "reply": {"ok": True, "url": self.origin}})
        self.assertEqual(self.tailscale.calls("serve-off"), [["serve", "--https=8443", "off"]])
        self.assertEqual(self.reach_events(), [{"stage": "restarting"}])
        self.assertEqual(self.saved(), (None, None))
        self.assertIsNone(self.public_url_file())
        status = self.status()
        self.assertEqual((status["publicUrl"], status["reach"], status["tailnetDown"]), (None, False, False))


class Refresher(SharedHome):
    def restart_on(self, port):
        """Restarts the home on `port` and waits until it runs there."""
        with open(os.path.join(self.drive.data_dir, "backend.port"), "w") as f:
            f.write(str(port))
        self.assertEqual(self.drive.invoke("prefs", "local_server_restart", url=SHELL_PAGE),
                         {"ok": True, "reply": None})
        live = self.drive.wait_for("live", urlPrefix=f"http://127.0.0.1:{port}/")
        self.assertTrue(live["ok"], live)

    def wait_for_reach_port(self, port, timeout_s=20):
        deadline = time.monotonic() + timeout_s
        while self.saved()[1] != port and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.saved()[1]

    def test_a_restart_on_another_port_publishes_it_again(self):
        self.assertEqual(self.reach(True)["reply"], {"ok": True, "url": "https://" + DEVICE})
        # The site on 443 still forwards to the old port: the refresher publishes on 8443.
        self.tailscale.set("serve-status", {"stdout_json": serve_site(443, f"http://127.0.0.1:{self.port}")})
        new_port = free_port()
        self.restart_on(new_port)
        self.assertEqual(self.wait_for_reach_port(new_port), new_port)
        self.assertEqual(self.tailscale.calls("serve-bg")[-1],
                         ["serve", "--bg", "--https=8443", f"http://127.0.0.1:{new_port}"])
        # The saved public address stays as reach made it.
        self.assertEqual(self.saved()[0], "https://" + DEVICE)
        self.assertEqual(self.public_url_file(), "https://" + DEVICE)

    def test_reach_off_ends_a_refresh_and_none_runs_afterwards(self):
        self.assertEqual(self.reach(True)["reply"], {"ok": True, "url": "https://" + DEVICE})
        self.tailscale.set("serve-bg", {"then": "hang"})
        self.restart_on(free_port())
        self.tailscale.wait_for_call("serve-bg", count=2)

        self.assertEqual(self.reach(False)["reply"]["ok"], True)
        self.assertEqual(self.saved(), (None, None))
        calls = len(self.tailscale.calls("serve-bg"))
        self.restart_on(free_port())
        self.drive.send(op="wait", ms=300)
        self.assertEqual(len(self.tailscale.calls("serve-bg")), calls)
        self.assertEqual(self.saved(), (None, None))



if __name__ == "__main__":
    unittest.main()
