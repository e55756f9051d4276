"""The gray-update commands in the update-capable build (public identifier,
NSIS installer): enrolling from the enrollment window against the rollout
stand-in over TLS, opening the versions window, leaving, copying the machine
code, and the refusal of every other window."""

import json
import os
import selectors
import subprocess
import sys
import tempfile
import unittest

from drive import Drive, SOURCE_DIR, starting_page_home

sys.path.insert(0, os.path.join(SOURCE_DIR, "stand-ins", "tls"))
from testca import make_test_ca  # noqa: E402

HOST = "quillmar.pelda.example"
API = "/api/desktop-rollout"
VERSIONS_PAGE = "app://localhost/versions.html"
ENROLLMENT_PAGE = "app://localhost/gray-enrollment.html"
REFUSAL = "此窗口无法执行该操作。"
TOKEN = "t" * 40
STATUS = {"supported": True, "enrolled": False, "version": "0.3.20", "platform": "windows-x86_64-nsis"}


def ok(reply):
    return {"ok": True, "reply": reply}


def refused(error):
    return {"ok": False, "error": error}


class RolloutService:
    """rollout-service on loopback with a CA made for this test."""

    def __init__(self, folder):
        self.ca = make_test_ca(os.path.join(folder, "ca"), names=(HOST,), ips=())
        self.scenario = os.path.join(folder, "scenario.json")
        self.log = os.path.join(folder, "requests.log")
        self.script([])
        self.proc = subprocess.Popen(
            [os.path.join(SOURCE_DIR, "stand-ins", "rollout-service", "rollout-service"), "--scenario", self.scenario,
             "--tls-dir", os.path.join(folder, "ca"), "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            if not selector.select(30):
                raise TimeoutError("the rollout stand-in did not start")
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def script(self, routes):
        with open(self.scenario, "w") as f:
            json.dump({"routes": routes}, f)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class GrayUpdate(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="qm-e2e-rollout-")
        self.addCleanup(self.folder.cleanup)
        self.service = RolloutService(self.folder.name)
        self.addCleanup(self.service.close)
        self.drive = Drive("--identifier", "com.pelda.quillmar", "--installer-type", "nsis",
                           "--test-ca", str(self.service.ca["ca"]), "--connect-to", f"{HOST}:443:{self.service.port}",
                           prepare=starting_page_home)
        self.addCleanup(self.drive.close)

    def test_enroll_from_the_enrollment_window_then_leave(self):
        drive, service = self.drive, self.service
        self.assertEqual(drive.invoke("versions", "gray_update_status", url=VERSIONS_PAGE), ok(STATUS))
        self.assertEqual(drive.invoke("versions", "gray_update_open_enrollment", url=VERSIONS_PAGE), ok(None))
        self.assertEqual(drive.window("gray-enrollment")["title"], "Quillmar · 设备登记")

        service.script([{"method": "POST", "path": API + "/enroll", "response": {"status": 201, "json": {"token": TOKEN}}}])
        enrolled = dict(STATUS, enrolled=True)
        self.assertEqual(drive.invoke("gray-enrollment", "gray_update_enroll",
                                      args={"input": {"code": " abcdefghij0123456789\n", "name": "书房电脑"}}),
                         ok(enrolled))
        (enroll,) = service.requests()
        self.assertEqual(json.loads(enroll["body"]), {"code": "abcdefghij0123456789", "name": "书房电脑",
                                                      "platform": "windows-x86_64-nsis", "version": "0.3.20"})
        self.assertEqual(drive.invoke("gray-enrollment", "gray_update_enroll",
                                      args={"input": {"code": "x", "name": "y"}}), refused("already_enrolled"))
        self.assertEqual(drive.invoke("gray-enrollment", "gray_update_open_versions"), ok(None))
        self.assertIsNotNone(drive.window("versions"))
        self.assertEqual(drive.invoke("versions", "gray_update_machine_code", url=VERSIONS_PAGE),
                         refused("请先退出当前灰度，再复制机器码。"))

        service.script([{"method": "POST", "path": API + "/leave", "response": {"status": 204}}])
        self.assertEqual(drive.invoke("versions", "gray_update_leave", url=VERSIONS_PAGE), ok(STATUS))
        leave = service.requests()[-1]
        self.assertEqual(leave["path"], API + "/leave")
        self.assertIn(["authorization", "Bearer " + TOKEN], [[n.lower(), v] for n, v in leave["headers"]])
        self.assertEqual(drive.invoke("gray-enrollment", "gray_update_open_versions", url=ENROLLMENT_PAGE),
                         refused("这台设备尚未登记。"))

    def test_the_machine_code_is_the_same_each_time(self):
        first = self.drive.invoke("versions", "gray_update_machine_code", url=VERSIONS_PAGE)
        self.assertTrue(first["ok"], first)
        self.assertRegex(first["reply"], r"^win-[0-9a-f]{64}$")
        self.assertEqual(self.drive.invoke("versions", "gray_update_machine_code", url=VERSIONS_PAGE), first)
        self.assertEqual(self.service.requests(), [])

    def test_every_other_window_is_refused(self):
        versions_commands = ["gray_update_leave", "gray_update_machine_code", "gray_update_open_enrollment"]
        enrollment_commands = ["gray_update_enroll", "gray_update_open_versions"]
        callers = [
            ("main", "app://localhost/starting.html"),
            ("live", "http://127.0.0.1:4100/"),
            ("welcome", "app://localhost/shell/index.html"),
            ("prefs", "app://localhost/shell/index.html"),
            ("computers", "app://localhost/computers.html"),
            ("model-settings", "app://localhost/model-settings.html"),
            ("versions", "app://localhost/versions.html?tab=1"),
            ("versions", "app://localhost/versions.html#"),
            ("gray-enrollment", "app://localhost/gray-enrollment.html?"),
        ]
        args = {"input": {"code": "abcdefghij0123456789", "name": "pc"}}
        for label, url in callers:
            for command in versions_commands + enrollment_commands + ["gray_update_status"]:
                with self.subTest(label=label, url=url, command=command):
                    expected = refused("unavailable" if command == "gray_update_enroll" else REFUSAL)
                    self.assertEqual(self.drive.invoke(label, command, url=url, args=args), expected)
        # A versions command from the enrollment window, and the reverse.
        for command in versions_commands:
            self.assertEqual(self.drive.invoke("gray-enrollment", command, url=ENROLLMENT_PAGE, args=args),
                             refused(REFUSAL))
        for command in enrollment_commands:
            expected = refused("unavailable" if command == "gray_update_enroll" else REFUSAL)
            self.assertEqual(self.drive.invoke("versions", command, url=VERSIONS_PAGE, args=args), expected)
        self.assertEqual(self.service.requests(), [])


if __name__ == "__main__":
    unittest.main()
