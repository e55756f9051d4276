"""Fault switches, from the file beside the program and from the environment."""

import os
import re
import socket
import select
import signal
import subprocess
import time
import unittest

from runtime_harness import START_BOUND_SECONDS, Installation, base_env, bearer, json_body, last_json_line

PAIR = {"connector_id": "0123456789abcdef0123456789abcdef", "name": "这台电脑"}


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()

    def tearDown(self):
        self.inst.close()

    def test_environment_wins_over_the_file(self):
        self.inst.faults({"instance_version": "9.9.9"})
        self.assertEqual(self.inst.serve("file").get("/api/instance").json()["version"], "9.9.9")
        env = base_env(QUILLMAR_STANDIN_FAULT_INSTANCE_VERSION="1.2.3")
        self.assertEqual(self.inst.serve("env", env=env).get("/api/instance").json()["version"], "1.2.3")

    def test_bad_switches_stop_the_program(self):
        cases = [
            ("unknown name in file", {"instance_versio": "1"}, {}),
            ("wrong kind in file", {"health_delay_ms": "100"}, {}),
            ("bool given as number", {"never_healthy": 1}, {}),
            ("unknown handover fault", {"handover_code": "weird"}, {}),
            ("helper file not absolute in file", {"leave_helper": "helper.pids"}, {}),
            ("helper file not absolute in env", {}, {"QUILLMAR_STANDIN_FAULT_LEAVE_HELPER": "helper.pids"}),
            ("session helper file not absolute", {"leave_session_helper": "helper.pids"}, {}),
            ("orphaned helper file not absolute", {}, {"QUILLMAR_STANDIN_FAULT_LEAVE_ORPHANED_HELPER": "h.pids"}),
            ("unknown name in env", {}, {"QUILLMAR_STANDIN_FAULT_NOPE": "1"}),
            ("env not JSON", {}, {"QUILLMAR_STANDIN_FAULT_PAIR_STATUS": "four hundred"}),
        ]
        for name, table, env in cases:
            with self.subTest(name):
                self.inst.faults(table)
                done = self.inst.run(["model-capabilities"], cwd=self.inst.root, env=base_env(**env))
                self.assertEqual(done.returncode, 2)
                self.assertIn(b"fault switch", done.stderr)
                self.assertEqual(done.stdout, b"")

    def test_exit_after_ticket(self):
        self.inst.faults({"exit_after_ticket": 7})
        rt = self.inst.runtime()
        rt.start()
        self.assertEqual(rt.wait_exit(), 7)
        self.assertIn("launch ticket received", rt.log())

    def test_exit_on_sigusr1_ends_a_serving_runtime_with_the_code(self):
        self.inst.faults({"exit_on_sigusr1": 4})
        rt = self.inst.runtime()
        rt.start()
        rt.wait_healthy()
        self.assertIsNone(rt.proc.poll())
        rt.proc.send_signal(signal.SIGUSR1)
        self.assertEqual(rt.wait_exit(), 4)
        self.assertIn("exiting with 4 on SIGUSR1", rt.log())

    def test_slow_health_answers_503_first(self):
        self.inst.faults({"health_delay_ms": 1500})
        rt = self.inst.runtime()
        rt.start()
        statuses = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and 200 not in statuses:
            try:
                statuses.append(rt.get("/api/health/quick").status)
            except OSError:
                pass
            time.sleep(0.05)
        self.assertEqual(statuses[0], 503)
        self.assertEqual(statuses[-1], 200)
        self.assertEqual(set(statuses), {503, 200})

    def test_health_after_asks_counts_the_asks(self):
        self.inst.faults({"health_after_asks": 2})
        rt = self.inst.runtime()
        rt.start()
        deadline = time.monotonic() + 15
        statuses = []
        while len(statuses) < 4:
            try:
                statuses.append(rt.get("/api/health/quick").status)
            except OSError:
                self.assertLess(time.monotonic(), deadline, rt.log())
                time.sleep(0.02)
        self.assertEqual(statuses, [503, 503, 200, 200])

    def instance_once_serving(self, rt):
        """/api/instance, asked until the runtime serves (at most 15 s)."""
        deadline = time.monotonic() + 15
        while True:
            try:
                return rt.get("/api/instance")
            except OSError:
                self.assertLess(time.monotonic(), deadline, rt.log())
                time.sleep(0.02)

    def test_never_healthy_still_serves_the_rest(self):
        self.inst.faults({"never_healthy": True})
        rt = self.inst.runtime()
        rt.start()
        self.assertEqual(self.instance_once_serving(rt).status, 200)
        self.assertEqual([rt.get("/api/health/quick").status for _ in range(3)], [503] * 3)

    def test_health_silent_holds_the_health_check_without_an_answer(self):
        self.inst.faults({"health_silent": True})
        rt = self.inst.runtime()
        rt.start()
        self.assertEqual(self.instance_once_serving(rt).status, 200)
        with socket.create_connection(("127.0.0.1", rt.port), timeout=0.5) as sock:
            sock.sendall(b"GET /api/health/quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            with self.assertRaises(socket.timeout):
                sock.recv(1)
        # The silent check held nothing else up, and the runtime says it holds one.
        self.assertEqual(rt.get("/api/instance").status, 200)
        self.assertIn("health check held without an answer", rt.log())

    def test_handover_faults(self):
        cases = [
            ({"handover_code": "short"}, 200, lambda code: len(code) == 19 and re.fullmatch(r"[0-9a-f]+", code)),
            ({"handover_code": "long"}, 200, lambda code: len(code) == 201),
            ({"handover_code": "bad_chars"}, 200, lambda code: "." in code and len(code) >= 20),
            ({"handover_code": "missing"}, 200, lambda code: code is None),
            ({"handover_status": 201}, 201, lambda code: 20 <= len(code) <= 200),
        ]
        for index, (table, status, check) in enumerate(cases):
            with self.subTest(table):
                self.inst.faults(table)
                rt = self.inst.serve(f"h{index}")
                reply = rt.post("/api/auth/handover", [bearer(rt.token)])
                self.assertEqual(reply.status, status)
                self.assertTrue(check(reply.json().get("code")), reply.body)

    def test_handover_redeem_status_and_open_account(self):
        self.inst.faults({"handover_redeem_status": 200, "me_open": True})
        rt = self.inst.serve()
        code = rt.post("/api/auth/handover", [bearer(rt.token)]).json()["code"]
        self.assertEqual(rt.get(f"/api/auth/handover/{code}").status, 200)
        self.assertEqual(rt.get("/api/app/me").status, 200)

    def test_pairing_and_identity_answers(self):
        cases = [
            ({"pair_status": 409}, "/api/computers/native-pair", 409, b"{}"),
            ({"pair_status": 403, "pair_body": {"error": "denied"}}, "/api/computers/native-pair", 403, b'{"error": "denied"}'),
            ({"pair_body_raw": "<html>"}, "/api/computers/native-pair", 200, b"<html>"),
            ({"identity_body": {"protocol_max": 2}}, "/api/computers/identity", 200, b'{"protocol_max": 2}'),
            ({"identity_status": 500, "identity_body_raw": "oops"}, "/api/computers/identity", 500, b"oops"),
        ]
        for index, (table, path, status, body) in enumerate(cases):
            with self.subTest(table):
                self.inst.faults(table)
                rt = self.inst.serve(f"p{index}")
                headers, payload = json_body(PAIR)
                if path.endswith("native-pair"):
                    reply = rt.post(path, [("Authorization", f"Native {rt.ticket}")] + headers, payload)
                else:
                    reply = rt.get(path)
                self.assertEqual((reply.status, reply.body), (status, body))

    def test_traceback_goes_to_the_log_without_secrets(self):
        self.inst.faults({"traceback": True})
        rt = self.inst.runtime()
        rt.start()
        self.assertEqual(rt.wait_exit(), 1)
        log = rt.log()
        self.assertRegex(log, r'File "[^"]+/serve\.py", line \d+, in ')
        self.assertRegex(log, r"(?m)^RuntimeError: ")
        self.assertNotIn(rt.ticket, log)
        self.assertNotIn(rt.token, log)


class SubcommandFaultTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.home = self.inst.root / "home"
        self.home.mkdir()

    def tearDown(self):
        self.inst.close()

    def test_answers_replaced_by_switches(self):
        package = str(self.inst.root / "p.tar.gz")
        archive = str(self.inst.root / "b.tar.gz")
        cases = [
            ({"model_capabilities_output": "not json\n"}, ["model-capabilities"], 0, b"not json\n"),
            ({"model_capabilities_exit": 5}, ["model-capabilities"], 5,
             b'{"native_tools_client": true, "inference_sent": false}\n'),
            ({"model_capabilities_output": '{"native_tools_client": false, "inference_sent": false}',
              "model_capabilities_exit": 0}, ["model-capabilities"], 0,
             b'{"native_tools_client": false, "inference_sent": false}'),
            ({"home_export_output": "log line\n"}, ["home-export", package, "--move"], 0, b"log line\n"),
            ({"home_import_output": "", "home_import_exit": 3}, ["home-import", package], 3, b""),
            ({"desktop_home_restore_output": '{"ok": true, "x": 1}\n'},
             ["desktop-home-restore", "--data-dir", str(self.inst.root), "--archive", archive], 0, b'{"ok": true, "x": 1}\n'),
        ]
        for table, args, code, stdout in cases:
            with self.subTest(table):
                self.inst.faults(table)
                done = self.inst.run(args, cwd=self.home)
                self.assertEqual((done.returncode, done.stdout), (code, stdout))

    def test_errors_replaced_by_switches(self):
        cases = [
            ({"home_export_error": "磁盘满了"}, ["home-export", str(self.inst.root / "p.tar.gz"), "--move"]),
            ({"home_import_error": "这台电脑上的家里已经有数据"}, ["home-import", str(self.inst.root / "p.tar.gz")]),
            ({"desktop_home_restore_error": "坏了"},
             ["desktop-home-restore", "--data-dir", str(self.inst.root), "--archive", str(self.inst.root / "b")]),
        ]
        for table, args in cases:
            with self.subTest(table):
                self.inst.faults(table)
                done = self.inst.run(args, cwd=self.home)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(last_json_line(done.stdout), {"ok": False, "error": next(iter(table.values()))})
        self.assertEqual(list(self.home.iterdir()), [])
        self.assertFalse((self.inst.root / "p.tar.gz").exists())


class LeftHelperTest(unittest.TestCase):
    """A command that leaves a helper behind in its process group, holding its output open."""

    def setUp(self):
        self.inst = Installation()
        self.pids = self.inst.root / "helpers.pids"
        self.started = []

    def tearDown(self):
        for proc in self.started:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        self.inst.close()

    def start(self, args, env):
        proc = subprocess.Popen([str(self.inst.exe), *args], cwd=self.inst.root, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.started.append(proc)
        return proc

    def test_helper_outlives_the_command_in_its_group_and_holds_its_output(self):
        cases = [
            ("from the file", {"leave_helper": str(self.pids)}, base_env()),
            ("from the environment", {}, base_env(QUILLMAR_STANDIN_FAULT_LEAVE_HELPER=str(self.pids))),
        ]
        for name, table, env in cases:
            with self.subTest(name):
                self.pids.unlink(missing_ok=True)
                self.inst.faults(table)
                proc = self.start(["model-capabilities"], env)
                self.assertEqual(proc.wait(timeout=START_BOUND_SECONDS), 0)
                helper = int(self.pids.read_text().split()[0])
                self.assertEqual(os.getpgid(helper), proc.pid)
                # The command has ended and printed its line, yet its output has not ended.
                self.assertIn(b"native_tools_client", proc.stdout.readline())
                self.assertEqual(select.select([proc.stdout], [], [], 0.2)[0], [])
                os.killpg(proc.pid, signal.SIGKILL)
                self.assertEqual(proc.stdout.read(), b"")

    def test_session_and_orphaned_helpers_outlive_the_command(self):
        def group_and_session(pid):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[2]), int(fields[3])

        def ended(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True

        # (switch, the helper's group and session given the command's id and its own, whether a
        # kill of the command's group reaches it)
        cases = [
            ("leave_session_helper", lambda command, helper: (helper, helper), False),
            ("leave_orphaned_helper", lambda command, helper: (command, command), True),
        ]
        for switch, expected, reached in cases:
            with self.subTest(switch):
                self.pids.unlink(missing_ok=True)
                self.inst.faults({switch: str(self.pids)})
                proc = self.start(["model-capabilities"], base_env())
                self.assertEqual(proc.wait(timeout=START_BOUND_SECONDS), 0)
                helper = int(self.pids.read_text().split()[0])
                self.addCleanup(lambda pid=helper: ended(pid) or os.kill(pid, signal.SIGKILL))
                self.assertFalse(ended(helper), "the helper did not outlive the command")
                self.assertEqual(group_and_session(helper), expected(proc.pid, helper))
                # It holds none of the command's output.
                self.assertIn(b"native_tools_client", proc.stdout.readline())
                self.assertEqual(proc.stdout.read(), b"")
                proc.stdout.close()
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                deadline = time.monotonic() + START_BOUND_SECONDS
                while reached and not ended(helper) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(ended(helper), reached)

if __name__ == "__main__":
    unittest.main()
