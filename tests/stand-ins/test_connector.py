"""The connector child protocol: a request line in, JSON lines out, driven by a scenario file that
the child finds under the cleared environment the desktop app gives it."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from runtime_harness import PYTHON, STANDIN_DIR

ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "PYTHONNOUSERSITE": "1", "PYTHONPATH": str(STANDIN_DIR)}
HOME = "0123456789abcdef0123456789abcdef"
CONNECTOR = "c" * 32
BOUND = 15


class ConnectorChildTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.work = Path(self._tmp.name)
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(BOUND)
            for stream in (child.stdin, child.stdout):
                if stream:
                    stream.close()
        self._tmp.cleanup()

    def scenario(self, table):
        (self.work / "connector-scenario.json").write_text(json.dumps(table))

    def start(self, request, command="computer-connector"):
        child = subprocess.Popen([PYTHON, "-m", "src.runtime_entry", command], cwd=self.work, env=ENV,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(child)
        line = request if isinstance(request, bytes) else json.dumps(request, separators=(",", ":")).encode()
        child.stdin.write(line + b"\n")
        child.stdin.flush()
        return child

    def answer(self, request, command="computer-connector"):
        child = self.start(request, command)
        line = child.stdout.readline()
        child.stdin.close()
        self.assertEqual(child.wait(BOUND), 0)
        return json.loads(line)

    def log(self, kind=None):
        path = self.work / "connector-log.jsonl"
        events = [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
        return [e for e in events if kind is None or e["event"] == kind]

    def test_default_answers_of_the_three_operations(self):
        identity = self.answer({"operation": "identity", "origin": "https://h", "allow_loopback_http": False})
        self.assertEqual(identity, {"type": "identity", "home_instance_id": HOME, "protocol_min": 1,
                                    "protocol_max": 1, "features": ["control-only"]})
        paired = self.answer({"operation": "pair", "home_instance_id": HOME, "connector_id": CONNECTOR,
                              "code": "ABCDEFGH2345", "name": "n"})
        self.assertEqual(paired["type"], "paired")
        self.assertEqual((paired["home_instance_id"], paired["connector_id"]), (HOME, CONNECTOR))
        self.assertTrue(32 <= len(paired["token"]) <= 512)
        status = self.answer({"operation": "connect", "home_instance_id": HOME, "connector_id": CONNECTOR})
        self.assertEqual(status, {"type": "status", "home_instance_id": HOME, "connector_id": CONNECTOR,
                                  "state": "online"})

    def test_logs_the_request_environment_and_later_lines_byte_for_byte(self):
        child = self.start({"operation": "connect", "home_instance_id": HOME, "connector_id": CONNECTOR,
                            "token": "t" * 40})
        child.stdout.readline()
        child.stdin.write(b'{"generation":"g","type":"browser_preview_stop"}\n')
        child.stdin.close()
        self.assertEqual(child.wait(BOUND), 0)
        start = self.log("start")[0]
        self.assertIn('"token":"' + "t" * 40 + '"', start["request"])
        self.assertEqual(start["env"]["PATH"], ENV["PATH"])
        self.assertEqual(start["cwd"], str(self.work))
        self.assertEqual([e["raw"] for e in self.log("line")], ['{"generation":"g","type":"browser_preview_stop"}\n'])
        self.assertEqual(len(self.log("eof")), 1)
        self.assertEqual(os.stat(self.work / "connector-log.jsonl").st_mode & 0o777, 0o600)

    def test_scenario_steps_reactions_and_substitutions(self):
        self.scenario({"connect": {
            "steps": [{"send": {"type": "status", "home_instance_id": "{home_instance_id}", "state": "online"}},
                      {"raw": "ab", "repeat": 3}, {"raw": "\n"}],
            "on_line": {"desktop_preview_start": [{"send": {"generation": "{generation}", "state": "sharing"}}]},
            "exit": 4}})
        child = self.start({"operation": "connect", "home_instance_id": HOME, "connector_id": CONNECTOR})
        self.assertEqual(json.loads(child.stdout.readline())["home_instance_id"], HOME)
        self.assertEqual(child.stdout.readline(), b"ababab\n")
        child.stdin.write(b'{"generation":"' + b"e" * 32 + b'","type":"desktop_preview_start"}\n')
        child.stdin.flush()
        self.assertEqual(json.loads(child.stdout.readline()), {"generation": "e" * 32, "state": "sharing"})
        child.stdin.close()
        self.assertEqual(child.wait(BOUND), 4)

    def test_a_child_that_ignores_the_end_of_its_input_runs_until_killed(self):
        self.scenario({"connect": {"steps": [], "on_eof": "ignore"}})
        child = self.start({"operation": "connect"})
        child.stdin.close()
        deadline = time.monotonic() + BOUND
        while not self.log("eof") and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIsNone(child.poll())
        child.kill()
        self.assertEqual(child.wait(BOUND), -signal.SIGKILL)

    def test_the_scenario_beside_the_program_serves_when_the_folder_has_none(self):
        with tempfile.TemporaryDirectory() as install:
            subprocess.run([PYTHON, str(STANDIN_DIR / "install-as-runtime"), install, "--no-web"], check=True,
                           stdout=subprocess.DEVNULL)
            program = Path(install) / "runtime"
            (program / "connector-scenario.json").write_text(json.dumps(
                {"identity": {"steps": [{"send": {"type": "beside"}}]}}))
            self.assertEqual(self.identity_from(program), {"type": "beside"})
            # One in the working folder wins.
            self.scenario({"identity": {"steps": [{"send": {"type": "here"}}]}})
            self.assertEqual(self.identity_from(program), {"type": "here"})

    def identity_from(self, program):
        """The identity answer of the installed runtime, started with the environment the app gives it."""
        child = subprocess.Popen([str(program / "peldacode-runtime.exe"), "computer-connector"], cwd=self.work,
                                 env={"PATH": ENV["PATH"], "PYTHONNOUSERSITE": "1"},
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.children.append(child)
        out, _ = child.communicate(b'{"operation":"identity"}\n', timeout=BOUND)
        return json.loads(out)

    def test_folder_grants_are_kept_per_pairing(self):
        binding = {"connector_id": CONNECTOR, "credential_epoch": "2" * 32, "home_instance_id": HOME,
                   "paired_principal_id": "1" * 32, "trust_epoch": "3" * 32}
        grant = {"operation": "grant", "binding": binding, "alias": "项目", "directory": "/x/项目",
                 "directory_identity": ["a", "b"], "read": True, "write": False}
        granted = self.answer(grant, "computer-folder-settings")
        self.assertTrue(granted["ok"])
        [folder] = granted["folders"]
        self.assertEqual((folder["alias"], folder["read"], folder["write"]), ("项目", True, False))
        other = dict(binding, home_instance_id="f" * 32)
        self.assertEqual(self.answer({"operation": "list", "binding": other}, "computer-folder-settings"),
                         {"ok": True, "folders": []})
        revoke = {"operation": "revoke", "binding": binding, "folder_id": folder["folder_id"]}
        self.assertEqual(self.answer(revoke, "computer-folder-settings"), {"ok": True, "folders": []})
        self.assertEqual(self.answer(revoke, "computer-folder-settings"), {"ok": False, "error": "没有这项文件夹授权"})

    def test_a_request_that_is_not_json_ends_the_child(self):
        child = self.start(b"not json")
        child.stdin.close()
        self.assertEqual(child.wait(BOUND), 2)
        self.assertEqual(child.stdout.read(), b"")


if __name__ == "__main__":
    unittest.main()
