"""An update-capable build (public identifier, NSIS installer type) against
the update-service stand-in: the check, the offer, the progress window, the
verification and the installer stand-in receiving the exact installer; and an
offer declined at start-up, which changes nothing."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from drive import Drive, SOURCE_DIR
from installer_record import check_installer_record

STANDINS = os.path.join(SOURCE_DIR, "stand-ins")
BUCKET = "releases.pelda.example"
INSTALLER = "Quillmar_0.3.21_windows-x64.exe"
MANIFEST_PATH = "/quillmar/desktop/latest.json"
MIRROR_PATH = "/pelda/Quillmar/releases/latest/download/latest.json"
INSTALLER_PATH = "/quillmar/desktop/" + INSTALLER


class StableUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qm-e2e-update-")
        cls.ca = os.path.join(cls.folder, "ca")
        subprocess.run([os.path.join(STANDINS, "tls", "make-test-ca"), cls.ca, "--name", BUCKET, "--name",
                        "github.com"], check=True, capture_output=True, timeout=60)
        public, secret = os.path.join(cls.folder, "release.pub"), os.path.join(cls.folder, "release.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], check=True, capture_output=True,
                       timeout=60)
        with open(public, "rb") as f:
            cls.pubkey = base64.b64encode(f.read()).decode()
        cls.payload = b"MZ" + os.urandom(400_000)
        cls.installer_file = os.path.join(cls.folder, INSTALLER)
        with open(cls.installer_file, "wb") as f:
            f.write(cls.payload)
        signature = cls.installer_file + ".minisig"
        subprocess.run(["minisign", "-S", "-s", secret, "-m", cls.installer_file, "-x", signature, "-t",
                        "timestamp:1700000000\tfile:" + INSTALLER + "\tversion:0.3.21"],
                       check=True, capture_output=True, timeout=60)
        with open(signature, "rb") as f:
            cls.signature = base64.b64encode(f.read()).decode()
        cls.scenario = os.path.join(cls.folder, "scenario.json")
        cls.log = os.path.join(cls.folder, "requests.log")
        cls.script({"status": 204})
        cls.service = subprocess.Popen(
            [os.path.join(STANDINS, "update-service", "update-service"), "--scenario", cls.scenario, "--tls-dir",
             cls.ca, "--log", cls.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        cls.port = json.loads(cls.service.stdout.readline())["port"]

    @classmethod
    def tearDownClass(cls):
        cls.service.stdin.close()
        cls.service.wait(timeout=30)
        cls.service.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def script(cls, latest, download=None):
        download = download or {"status": 200, "file": cls.installer_file}
        with open(cls.scenario, "w") as f:
            json.dump({"routes": [{"path": MANIFEST_PATH, "response": latest},
                                  {"path": MIRROR_PATH, "response": {"status": 500}},
                                  {"path": INSTALLER_PATH, "response": download}]}, f)

    @classmethod
    def offer(cls, download=None):
        manifest = {"version": "0.3.21", "platforms": {"windows-x86_64-nsis": {
            "url": "https://" + BUCKET + INSTALLER_PATH, "signature": cls.signature}}}
        cls.script({"status": 200, "json": manifest}, download)

    def requests_to(self, path):
        with open(self.log) as f:
            return sum(1 for line in f if line.strip() and json.loads(line)["path"] == path)

    def start(self):
        open(self.log, "w").close()
        # One record a test: an installer another test handed over runs on by itself and may
        # write its record late.
        self.record = os.path.join(self.folder, f"installer-record-{self._testMethodName}.json")
        if os.path.exists(self.record):
            os.remove(self.record)
        self.tmp = os.path.join(self.folder, "tmp")
        shutil.rmtree(self.tmp, ignore_errors=True)
        os.makedirs(self.tmp)

        def runtime_present(drive):
            os.makedirs(os.path.join(drive.resources, "runtime", "peldacode-runtime.exe"))

        # The records stay readable once the application ends by itself.
        drive = Drive("--stay-after-exit", "--identifier", "com.pelda.quillmar", "--installer-type", "nsis",
                      "--test-ca", os.path.join(self.ca, "ca.pem"), "--connect-to", f"{BUCKET}:443:{self.port}",
                      "--connect-to", f"github.com:443:{self.port}", "--update-pubkey", self.pubkey,
                      "--installer-launcher", os.path.join(STANDINS, "installer", "installer"),
                      prepare=runtime_present,
                      env={"TMPDIR": self.tmp, "QUILLMAR_INSTALLER_STANDIN_RECORD": self.record})
        self.addCleanup(drive.close)
        return drive

    def until(self, drive, what, timeout_s=30):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            value = what()
            if value:
                return value
            drive.send(op="wait", ms=50)
        self.fail("timed out")

    def next_dialog(self, drive, seen):
        """Runs the application until a dialog after the first `seen` is shown."""
        return self.until(drive, lambda: (lambda d: d[seen] if len(d) > seen else None)(
            drive.send(op="shown")["dialogs"]))

    def test_an_accepted_offer_reaches_the_installer_and_the_application_exits(self):
        drive = self.start()
        self.until(drive, lambda: self.requests_to(MANIFEST_PATH) == 1)
        drive.send(op="wait", ms=200)
        self.assertEqual(drive.send(op="shown")["dialogs"], [], "the quiet check found nothing to say")
        menu = [item.get("id") for item in drive.send(op="menu")["items"]]
        self.assertEqual(menu[-3:], ["versions", "check-update", "stable"])

        # The installer is held back a little, so that the page loads before it arrives.
        self.offer({"status": 200, "file": self.installer_file, "delay_ms": 400})
        drive.send(op="click", id="check-update")
        question = self.next_dialog(drive, 0)
        self.assertEqual(question["kind"], "confirm")
        self.assertEqual(question["message"],
                         "下载并安装 Quillmar 0.3.21？\n\n安装后 App 会自动重启，本机正在进行的对话会中断。")
        self.assertEqual((question["okLabel"], question["cancelLabel"]), ("更新并重启", "稍后"))
        drive.send(op="dialogs", answers=[{"confirmed": True}])

        window = drive.wait_for("update-progress-0")
        self.assertTrue(window["ok"], "the first progress window of the run ends in 0")
        window = window["window"]
        self.assertEqual(window["url"], "app://localhost/update-progress.html")
        self.assertEqual(window["title"], "Quillmar 更新")
        self.assertEqual((window["width"], window["height"], window["minWidth"], window["minHeight"]),
                         (480, 282, 350, 245))
        self.assertFalse(window["visible"])
        drive.send(op="loaded", label="update-progress-0")
        self.assertTrue(drive.window("update-progress-0")["visible"])

        snapshots = []
        exited = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pushed = drive.send(op="scripts")["scripts"].get("update-progress-0", [])
            snapshots += [json.loads(s[s.index("=") + 1:s.index(";window.")]) for s in pushed]
            if exited:
                break
            exited = drive.send(op="wait", ms=50).get("error") == "the application has exited"
        self.assertTrue(exited, "the application ends once the installer runs")
        self.assertEqual(drive.send(op="quit")["exitCode"], 0)
        self.assertEqual(drive.proc.wait(timeout=30), 0)

        phases = []
        for snapshot in snapshots:
            self.assertEqual(snapshot["version"], "0.3.21")
            if not phases or phases[-1] != snapshot["phase"]:
                phases.append(snapshot["phase"])
        self.assertEqual(phases, ["downloading", "verifying", "installing"])
        self.assertEqual(self.requests_to(INSTALLER_PATH), 1)

        # The installer runs on after the application (and the driver) ended.
        check_installer_record(self, self.record, self.payload, INSTALLER, self.tmp)

    def test_an_offer_declined_at_start_up_changes_nothing(self):
        self.offer()
        drive = self.start()
        question = self.next_dialog(drive, 0)
        self.assertEqual(question["kind"], "confirm", "the quiet check asks about an offer")
        windows = drive.send(op="windows")["windows"]
        drive.send(op="dialogs", answers=[{"confirmed": False}])
        drive.send(op="wait", ms=300)
        self.assertEqual(len(drive.send(op="shown")["dialogs"]), 1, "no message after declining")
        self.assertEqual(drive.send(op="windows")["windows"], windows)
        self.assertEqual(self.requests_to(INSTALLER_PATH), 0)
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(drive.send(op="quit")["exitCode"], 0)


if __name__ == "__main__":
    unittest.main()
