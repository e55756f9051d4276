"""Turning reach on against the stand-in runtime and the Tailscale stand-in:
the port choice, the approval flow, each kind of failure, and a hang ended by
the user while a second run is refused. No test leaves a stand-in process
behind."""

import json
import os
import time
import unittest

from shared_home import SHELL_PAGE, SharedHome
from tailnet import APPROVAL, DEVICE, serve_site

# Its rows take seconds; each has a minute (see bounds.py).
ROW_BOUND_S = 60


class ReachOn(SharedHome):
    def test_publishing_on_443_or_8443(self):
        target = f"http://127.0.0.1:{self.port}"
        cases = [
            ("nothing served yet", {}, "https://" + DEVICE, 443),
            ("443 already ours, with a trailing slash", serve_site(443, target + "/"), "https://" + DEVICE, 443),
            ("443 taken by another proxy", serve_site(443, "http://127.0.0.1:1"), f"https://{DEVICE}:8443", 8443),
        ]
        for name, serve_status, url, https_port in cases:
            with self.subTest(name):
                self.tailscale.set("serve-status", {"stdout_json": serve_status})
                before = len(self.tailscale.calls("serve-bg"))
                self.assertEqual(self.reach(True), {"ok": True, "reply": {"ok": True, "url": url}})
                self.assertEqual(self.reach_events(), [{"stage": "sharing"}, {"stage": "restarting"}])
                self.assertEqual(self.tailscale.calls("serve-bg")[before:],
                                 [["serve", "--bg", f"--https={https_port}", target]])
                self.assertEqual(self.public_url_file(), url)
                self.assertEqual(self.saved(), (url, self.port))
                # The restarted home keeps its port and shows the shared address.
                status = self.status()
                self.assertEqual((status["phase"], status["publicUrl"], status["reach"], status["tailnetDown"]),
                                 ("running", url, True, False))
        self.assertTrue(all(c["be_cli"] == "1" for c in self._log()))

    def _log(self):
        with open(os.path.join(self.tailscale.scenario, "calls.jsonl")) as f:
            return [json.loads(line) for line in f if '"argv"' in line]

    def test_the_approval_flow_sends_one_approve_event(self):
        self.tailscale.set("serve-bg", {"lines": [
            {"text": "Serve is not enabled on your tailnet."},
            {"text": f"To enable, visit: {APPROVAL})."},
            {"text": f"To enable, visit: {APPROVAL}", "delay_ms": 100},
            {"text": "Success.", "delay_ms": 300}]})
        self.assertEqual(self.reach(True), {"ok": True, "reply": {"ok": True, "url": "https://" + DEVICE}})
        self.assertEqual(self.reach_events(), [{"stage": "sharing"}, {"stage": "approve", "url": APPROVAL},
                                               {"stage": "restarting"}])

    def test_failures_are_answered_in_the_result(self):
        cases = [
            ("https not enabled", {"stderr": "error: HTTPS Not Enabled for this tailnet\n", "exit": 1},
             {"reason": "https", "url": None}),
            ("an unknown failure", {"stderr": "backend error: lost connection\n", "exit": 1}, {"reason": "serve"}),
        ]
        for name, serve_bg, problem in cases:
            with self.subTest(name):
                self.tailscale.set("serve-bg", serve_bg)
                self.assertEqual(self.reach(True), {"ok": True, "reply": {"ok": False, "problem": problem}})
                self.assertEqual(self.reach_events(), [{"stage": "sharing"}])
                self.assertEqual(self.saved(), (None, None))
                self.assertIsNone(self.public_url_file())

    def test_a_client_that_is_missing_or_stopped_is_not_connected(self):
        self.tailscale.set("status", {"stdout_json": {"BackendState": "Stopped"}})
        not_connected = {"ok": True, "reply": {"ok": False, "problem": {"app": False, "reason": "notConnected"}}}
        self.assertEqual(self.reach(True), not_connected)
        self.tailscale.remove_program()
        self.assertEqual(self.reach(True), not_connected)
        self.assertEqual(self.reach_events(), [{"stage": "sharing"}] * 2)
        self.assertEqual(self.tailscale.calls("serve-bg"), [])

    def test_a_hang_ends_when_the_user_stops_it_and_a_second_run_is_refused_meanwhile(self):
        self.tailscale.set("serve-bg", {"then": "hang"})
        pending = self.reach(True, wait=False)["pending"]
        self.tailscale.wait_for_call("serve-bg")
        self.assertEqual(self.reach(True), {"ok": False, "error": "正在设置"})
        self.assertEqual(self.reach(False), {"ok": False, "error": "正在设置"})

        started = time.monotonic()
        self.assertEqual(self.drive.invoke("prefs", "local_server_reach_stop", url=SHELL_PAGE),
                         {"ok": True, "reply": None})
        answer = self.drive.send(op="answer", id=pending, timeoutMs=5000)
        elapsed = time.monotonic() - started
        self.assertEqual(answer, {"ok": True, "reply": {"ok": False, "problem": {"reason": "stopped"}}})
        # Well inside the 30 s the client would otherwise be given.
        self.assertLess(elapsed, 5.0)
        self.assertEqual(self.reach_events(), [{"stage": "sharing"}])
        # The flag is free again once the run has answered.
        self.tailscale.set("serve-bg", {})
        self.assertEqual(self.reach(True)["reply"]["ok"], True)



if __name__ == "__main__":
    unittest.main()
