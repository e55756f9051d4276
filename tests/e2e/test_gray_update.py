"""The gray-update commands in the update-capable build (public identifier,
NSIS installer): enrolling from the enrollment window against the rollout
stand-in over TLS, opening the versions window, leaving, copying the machine
code, checking for a gray release and installing it through the shared flow
to the installer stand-in, and the refusal of every other window."""

import base64
import json
import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from drive import Drive, SOURCE_DIR, starting_page_home
from installer_record import check_installer_record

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

    def __init__(self, folder, also_serves=()):
        self.ca = make_test_ca(os.path.join(folder, "ca"), names=(HOST, *also_serves), ips=())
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
        versions_commands = ["gray_update_check", "gray_update_leave", "gray_update_machine_code",
                             "gray_update_open_enrollment"]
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


class GrayInstall(unittest.TestCase):
    """An enrolled device checks from the versions window, accepts the offer,
    and the installer stand-in runs with the exact bytes; the application ends."""

    BUCKET = "releases.pelda.example"
    INSTALLER = "Quillmar_0.3.21_windows-x64.exe"
    INSTALLER_PATH = API + "/download/" + "d" * 24 + "/" + INSTALLER

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qm-e2e-gray-install-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # The stable channel's hosts are answered by the same stand-in, so the
        # quiet check at start-up stays on this machine.
        self.service = RolloutService(self.folder, also_serves=(self.BUCKET, "github.com"))
        self.addCleanup(self.service.close)
        public, secret = os.path.join(self.folder, "release.pub"), os.path.join(self.folder, "release.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], check=True, capture_output=True,
                       timeout=60)
        with open(public, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.payload = b"MZ" + os.urandom(300_000)
        self.installer_file = os.path.join(self.folder, self.INSTALLER)
        with open(self.installer_file, "wb") as f:
            f.write(self.payload)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", self.installer_file, "-x", self.installer_file + ".sig",
                        "-t", "timestamp:1700000000\tfile:" + self.INSTALLER + "\tversion:0.3.21"],
                       check=True, capture_output=True, timeout=60)
        with open(self.installer_file + ".sig", "rb") as f:
            self.signature = base64.b64encode(f.read()).decode()
        self.record = os.path.join(self.folder, "installer-record.json")
        self.tmp = os.path.join(self.folder, "tmp")
        os.makedirs(self.tmp)

        def runtime_present(drive):
            os.makedirs(os.path.join(drive.resources, "runtime", "peldacode-runtime.exe"))

        self.script(check={"status": 204})
        connect = [arg for host in (HOST, self.BUCKET, "github.com")
                   for arg in ("--connect-to", f"{host}:443:{self.service.port}")]
        # The records stay readable once the application ends by itself.
        self.drive = Drive("--stay-after-exit", "--identifier", "com.pelda.quillmar", "--installer-type", "nsis",
                           "--test-ca", str(self.service.ca["ca"]), *connect, "--update-pubkey", pubkey,
                           "--installer-launcher", os.path.join(SOURCE_DIR, "stand-ins", "installer", "installer"),
                           prepare=runtime_present, env={"TMPDIR": self.tmp, "QUILLMAR_INSTALLER_STANDIN_RECORD": self.record})
        self.addCleanup(self.drive.close)

    def script(self, check, report=None):
        offer_url = "https://" + HOST + self.INSTALLER_PATH
        self.service.script([
            {"method": "POST", "path": API + "/enroll", "response": {"status": 201, "json": {"token": TOKEN}}},
            {"method": "POST", "path": API + "/check", "response": check},
            {"method": "POST", "path": API + "/report", "response": report or {"status": 204}},
            {"method": "GET", "path": self.INSTALLER_PATH, "response": {"status": 200, "file": self.installer_file,
                                                                        "delay_ms": 300}},
            {"path": "/quillmar/desktop/latest.json", "response": {"status": 204}},
        ])
        self.offer = {"version": "0.3.21", "platforms": {"windows-x86_64-nsis": {
            "url": offer_url, "signature": self.signature}}}

    def until(self, what, timeout_s=30):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            value = what()
            if value:
                return value
            self.drive.send(op="wait", ms=50)
        self.fail("timed out")

    def test_an_accepted_gray_offer_reaches_the_installer(self):
        drive, service = self.drive, self.service
        args = {"input": {"code": "abcdefghij0123456789", "name": "pc"}}
        # Enrolls once the quiet stable check of the start has let the gate go.
        enrolled = self.until(lambda: (lambda r: r if r != refused("busy") else None)(
            drive.invoke("gray-enrollment", "gray_update_enroll", url=ENROLLMENT_PAGE, args=args)))
        self.assertEqual(enrolled, ok(dict(STATUS, enrolled=True)))

        self.script(check={"status": 200, "json": self.offer})
        self.assertIn("pending", drive.invoke("versions", "gray_update_check", url=VERSIONS_PAGE, wait=False))
        question = self.until(lambda: drive.send(op="shown")["dialogs"])[0]
        self.assertEqual(question["kind"], "confirm")
        self.assertEqual(question["message"],
                         "下载并安装 Quillmar 0.3.21？\n\n安装后 App 会自动重启，本机正在进行的对话会中断。")
        drive.send(op="dialogs", answers=[{"confirmed": True}])
        self.assertTrue(drive.wait_for("update-progress-0")["ok"])
        drive.send(op="loaded", label="update-progress-0")

        exited = self.until(lambda: drive.send(op="wait", ms=50).get("error") == "the application has exited", 60)
        self.assertTrue(exited, "the application ends once the installer runs")
        self.assertEqual(drive.send(op="quit")["exitCode"], 0)

        requests = service.requests()
        reports = [json.loads(r["body"]) for r in requests if r["path"] == API + "/report"]
        self.assertEqual(reports, [{"release": "0.3.21", "status": "installing"}])
        (download,) = [r for r in requests if r["path"] == self.INSTALLER_PATH]
        self.assertIn(["authorization", "Bearer " + TOKEN], [[n.lower(), v] for n, v in download["headers"]])
        self.assertEqual([r["path"] for r in requests if r["path"] == "/quillmar/desktop/latest.json"],
                         ["/quillmar/desktop/latest.json"], "only the quiet check before enrolling")

        # The installer runs on after the application ended.
        check_installer_record(self, self.record, self.payload, self.INSTALLER, self.tmp)

if __name__ == "__main__":
    unittest.main()
