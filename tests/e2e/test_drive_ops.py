"""Every operation of headless-drive on the assembled application: windows,
menu, navigation, page loads, the app origin, the records it hands out, dialog
answers, waiting, and the ways the application ends."""

import hashlib
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from drive import DRIVE, SOURCE_DIR, Drive, starting_page_home

# Its rows take a fraction of a second; each has half a minute (see bounds.py).
ROW_BOUND_S = 30

MAIN_WINDOW = {"label": "main", "url": "app://localhost/starting.html", "title": "Quillmar", "width": 1440,
               "height": 960, "minWidth": 900, "minHeight": 600, "visible": True}


class DriveOps(unittest.TestCase):
    def setUp(self):
        self.drive = Drive(prepare=starting_page_home)
        self.addCleanup(self.drive.close)

    def test_windows_lists_the_main_window_and_the_callers(self):
        self.assertEqual(self.drive.send(op="windows"), {"windows": [MAIN_WINDOW]})
        self.drive.invoke("prefs", "notify", url="app://localhost/shell/index.html")
        windows = self.drive.send(op="windows")["windows"]
        self.assertEqual([w["label"] for w in windows], ["main", "prefs"])
        self.assertEqual(windows[1]["url"], "app://localhost/shell/index.html")

    def test_menu_gives_the_applications_own_submenu(self):
        menu = self.drive.send(op="menu")
        self.assertEqual(menu["title"], "开发版")
        self.assertEqual(menu["items"][0], {"id": "connect", "label": "连接本机后端", "enabled": True})
        self.assertIn({"separator": True}, menu["items"])

    def test_navigate_goes_through_the_windows_guard(self):
        for url, allowed in [("https://example.com/", False), ("http://127.0.0.1:4100/", False),
                             ("app://localhost/model-settings.html", True), ("about:blank", True)]:
            with self.subTest(url=url):
                self.assertEqual(self.drive.send(op="navigate", label="main", url=url), {"allowed": allowed})
        self.assertEqual(self.drive.send(op="windows")["windows"][0]["url"], "about:blank")
        self.assertEqual(self.drive.send(op="navigate", label="nowhere", url="about:blank"), {"allowed": False})

    def test_loaded_fires_the_page_load(self):
        self.assertEqual(self.drive.send(op="loaded", label="main"), {"ok": True})

    def test_get_answers_from_the_bundle(self):
        with open(os.path.join(SOURCE_DIR, "pages", "static", "starting.html"), "rb") as f:
            page = f.read()
        got = self.drive.send(op="get", url="app://localhost/starting.html")
        self.assertEqual(got["status"], 200)
        self.assertEqual(got["headers"]["Content-Type"], "text/html")
        self.assertTrue(got["headers"]["Content-Security-Policy"].startswith("default-src 'self'"))
        self.assertEqual(got["headers"]["Access-Control-Allow-Origin"], "app://localhost")
        self.assertEqual(got["bodyLength"], len(page))
        self.assertEqual(got["bodySha256"], hashlib.sha256(page).hexdigest())

        # A page of another origin is never given leave to read the bundle.
        foreign = self.drive.send(op="get", url="app://localhost/starting.css", origin="http://127.0.0.1:4100")
        self.assertEqual(foreign["status"], 200)
        self.assertEqual(foreign["headers"]["Access-Control-Allow-Origin"], "app://localhost")
        self.assertEqual(self.drive.send(op="get", url="app://localhost/nope.html")["status"], 500)

    def test_the_records_start_empty(self):
        self.assertEqual(self.drive.send(op="events"), {"events": []})
        self.assertEqual(self.drive.send(op="scripts"), {"scripts": {}})
        self.assertEqual(self.drive.send(op="opened"), {"opened": []})
        self.assertEqual(self.drive.send(op="shown"), {"dialogs": []})

    def test_dialog_answers_are_queued(self):
        self.assertEqual(self.drive.send(op="dialogs", answers=[{"confirmed": True}, {"path": "/tmp/x"}]),
                         {"ok": True, "queued": 2})
        self.assertEqual(self.drive.send(op="dialogs", answers=[]), {"ok": True, "queued": 0})
        self.assertIn("error", self.drive.send(op="dialogs", answers={"confirmed": True}))

    def test_wait_pumps_and_answers(self):
        self.assertEqual(self.drive.send(op="wait", ms=20), {"ok": True})
        self.assertIn("error", self.drive.send(op="wait", ms=-1))

    def test_requests_it_cannot_carry_out(self):
        for line in ["not json", "[1,2]", '{"op":"fly"}', '{"op":"invoke","command":"notify"}',
                     '{"op":"navigate","label":"main"}', '{"op":"invoke","label":"prefs","command":"notify","bytes":"**"}',
                     '{"op":5}']:
            with self.subTest(line=line):
                self.assertIn("error", self.drive.raw(line))
        # The application still answers afterwards.
        self.assertEqual(self.drive.send(op="windows"), {"windows": [MAIN_WINDOW]})

    def test_quit_runs_the_exit_path(self):
        self.assertEqual(self.drive.send(op="quit"), {"exitCode": 0})
        code, _ = self.drive.wait_exit()
        self.assertEqual(code, 0)

    def test_the_end_of_input_ends_the_application(self):
        code, _ = self.drive.wait_exit()
        self.assertEqual(code, 0)

    def test_closing_the_last_window_ends_the_application(self):
        self.drive.invoke("prefs", "notify", url="app://localhost/shell/index.html")
        self.assertEqual(self.drive.send(op="click", id="close_window", window="main"), {"ok": True})
        self.assertEqual([w["label"] for w in self.drive.send(op="windows")["windows"]], ["prefs"])
        self.assertEqual(self.drive.send(op="click", id="close_window", window="prefs"), {"ok": True})
        self.assertEqual(self.drive.proc.stdout.readline(), b"", "the driver ends with the application")
        self.assertEqual(self.drive.proc.wait(timeout=30), 0)

    def test_a_menu_id_nothing_answers_to_does_nothing(self):
        self.assertEqual(self.drive.send(op="click", id="no-such-item"), {"ok": True})
        self.assertEqual(self.drive.send(op="windows"), {"windows": [MAIN_WINDOW]})


class DriveOptions(unittest.TestCase):
    def test_help_names_every_operation(self):
        done = subprocess.run([DRIVE, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        for op in ["invoke", "windows", "menu", "click", "navigate", "loaded", "download", "await", "get",
                   "events", "scripts", "opened", "dialogs", "shown", "wait", "quit"]:
            self.assertIn(f'"op":"{op}"', done.stdout)

    def test_bad_options_are_refused(self):
        for args in [["--installer-type", "exe"], ["--identifier"], ["--colour", "red"], ["--poll-ms", "-1"],
                     ["--health-wait-ms", "soon"]]:
            with self.subTest(args=args):
                done = subprocess.run([DRIVE, *args], capture_output=True, text=True, timeout=30,
                                      stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage:", done.stderr)

    def test_the_public_build_with_each_installer_type_starts(self):
        for installer_type in ["nsis", "msi", "none"]:
            with self.subTest(installer_type=installer_type):
                drive = Drive("--identifier", "com.pelda.quillmar", "--installer-type", installer_type,
                              prepare=starting_page_home)
                try:
                    self.assertEqual(drive.send(op="windows"), {"windows": [MAIN_WINDOW]})
                    self.assertEqual(drive.invoke("welcome", "notify", url="app://localhost/shell/index.html"),
                                     {"ok": True, "reply": None})
                    self.assertEqual(drive.send(op="quit"), {"exitCode": 0})
                finally:
                    drive.close()



class DriveStart(unittest.TestCase):
    def test_a_drive_that_cannot_start_leaves_no_folder(self):
        def broken(drive):
            raise RuntimeError("the home cannot be prepared")

        cases = [("preparing the home fails", DRIVE, broken), ("the program is missing", "/nonexistent/headless-drive", None)]
        for name, program, prepare in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch, \
                    mock.patch.object(tempfile, "tempdir", scratch), mock.patch("drive.DRIVE", program):
                with self.assertRaises(OSError if prepare is None else RuntimeError):
                    Drive(prepare=prepare)
                self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main()
