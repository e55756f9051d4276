"""The serving runtime against the contract the desktop app relies on."""

import http.client
import json
import re
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

from runtime_harness import (START_BOUND_SECONDS, Installation, base_env, bearer, json_body, launch_line, new_ticket, new_token,
                             write_marker)

CODE_RE = re.compile(r"[A-Za-z0-9_-]{20,200}")
HEX32_RE = re.compile(r"[0-9a-f]{32}")
OWNER = "Standalone installer fixture"
CHECK_MODULE = Path(__file__).resolve().parents[2] / "pages" / "shell" / "src" / "platform" / "check.js"


class LaunchLineTest(unittest.TestCase):
    """Anything but one compact line {"parent_pid":N,"ticket":"..."} and then end of input refuses to serve."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def test_malformed_launch_lines_refuse_to_serve(self):
        ticket = new_ticket()
        pid = 4242
        cases = {
            "nothing": b"",
            "no line end": launch_line(ticket)[:-1],
            "second line": launch_line(ticket) + b"\n",
            "spaces": b'{"parent_pid": %d, "ticket": "%s"}\n' % (pid, ticket.encode()),
            "keys swapped": b'{"ticket":"%s","parent_pid":%d}\n' % (ticket.encode(), pid),
            "extra key": b'{"parent_pid":%d,"ticket":"%s","x":1}\n' % (pid, ticket.encode()),
            "pid as text": b'{"parent_pid":"%d","ticket":"%s"}\n' % (pid, ticket.encode()),
            "pid zero": b'{"parent_pid":0,"ticket":"%s"}\n' % ticket.encode(),
            "upper-case hex": launch_line(ticket[:4] + ticket[4:].upper()),
            "short ticket": launch_line(ticket[:-1]),
            "prefix without underscore": launch_line("qmtx" + ticket[4:]),
            "not JSON": b"ticket please\n",
        }
        for index, (name, stdin) in enumerate(cases.items()):
            with self.subTest(name):
                runtime = self.inst.runtime(f"bad-{index}", stdin=stdin, ticket=ticket)
                runtime.start()
                self.assertEqual(runtime.wait_exit(), 3)
                log = runtime.log()
                self.assertIn("本机启动票据不可用，服务未启动", log)
                self.assertNotIn(ticket[4:40], log)

    def test_no_owner_key_refuses_to_serve(self):
        runtime = self.inst.runtime("no-token", token="")
        runtime.start()
        self.assertEqual(runtime.wait_exit(), 3)
        self.assertIn("QUILLMAR_API_TOKEN", runtime.log())

    def test_busy_port_fails_with_an_exit(self):
        first = self.inst.serve("first")
        second = self.inst.runtime("second")
        second.start(port=first.port)
        self.assertEqual(second.wait_exit(), 1)
        self.assertIn("cannot listen", second.log())

    def test_a_port_in_use_is_waited_for_while_the_switch_allows(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            runtime = self.inst.runtime("late", env=dict(base_env(), QUILLMAR_STANDIN_FAULT_BUSY_PORT_WAIT_MS="60000"))
            runtime.start(port=holder.getsockname()[1])
            deadline = time.monotonic() + START_BOUND_SECONDS
            while "in use; waiting" not in runtime.log() and runtime.proc.poll() is None:
                self.assertLess(time.monotonic(), deadline, runtime.log())
                time.sleep(0.02)
            self.assertIsNone(runtime.proc.poll(), runtime.log())
        finally:
            holder.close()
        runtime.wait_healthy()
        self.assertEqual(runtime.get("/api/health/quick").status, 200)

    def test_stops_when_the_desktop_app_is_gone(self):
        parent = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        try:
            runtime = self.inst.runtime("orphan", stdin=launch_line(new_ticket(), pid=parent.pid))
            runtime.start()
            runtime.wait_healthy()
        finally:
            parent.kill()
            parent.wait()
        self.assertEqual(runtime.wait_exit(bound=10), 0)
        self.assertIn("has gone", runtime.log())

    def test_ignoring_the_supervisor_it_serves_on_after_the_desktop_app_is_gone(self):
        parent = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
        env = base_env(QUILLMAR_STANDIN_FAULT_IGNORE_SUPERVISOR="true")
        runtime = self.inst.runtime("ignoring", stdin=launch_line(new_ticket(), pid=parent.pid), env=env)
        self.addCleanup(runtime.stop)
        try:
            runtime.start()
            runtime.wait_healthy()
        finally:
            parent.kill()
            parent.wait()
        # Three times as long as the watch would take to notice.
        with self.assertRaises(subprocess.TimeoutExpired):
            runtime.wait_exit(bound=3)
        self.assertEqual(runtime.get("/api/health/quick").status, 200)
        self.assertIn("not watching the desktop app", runtime.log())
        self.assertNotIn("has gone", runtime.log())


class ServeContractTest(unittest.TestCase):
    """One runtime on a home whose setup marker the desktop app wrote, as in the install self-check."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation()
        cls.rt = cls.inst.runtime()
        write_marker(cls.rt.home, {"ownerDisplayName": OWNER, "step": "purpose"})
        cls.rt.start()
        cls.rt.wait_healthy()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def test_instance_reports_the_runtime_version(self):
        reply = self.rt.get("/api/instance")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["version"], "0.3.20")

    def test_instance_passes_the_desktop_apps_server_check(self):
        # The shell app's own check, run by node against this home, is the judge of the record.
        script = (
            "const { checkServer } = await import(process.argv[1]);"
            "console.log(JSON.stringify(await checkServer(process.argv[2])));"
        )
        server = f"http://127.0.0.1:{self.rt.port}"
        done = subprocess.run(["node", "--input-type=module", "-e", script, CHECK_MODULE.as_uri(), server],
                              capture_output=True, timeout=30, check=True)
        result = json.loads(done.stdout)
        self.assertEqual(result, {"ok": True, "server": server, "instance": result.get("instance")}, done.stderr)
        self.assertEqual(result["instance"]["name"], "Quillmar")

    def test_only_the_app_origin_may_read_the_instance_across_origins(self):
        cases = [
            ("app://localhost", "app://localhost"),
            ("http://app.localhost", "http://app.localhost"),
            (None, None),
            ("null", None),
            ("app://localhost.example", None),
            ("http://app.localhost:8080", None),
            ("https://example.com", None),
            ("http://127.0.0.1:3000", None),
        ]
        for origin, allowed in cases:
            with self.subTest(origin=origin):
                reply = self.rt.get("/api/instance", headers=[("Origin", origin)] if origin else [])
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.header("Access-Control-Allow-Origin"), allowed)
                self.assertEqual(reply.header("Vary"), "Origin")
        # The rest of the home stays closed to other origins, the app's included.
        for path in ("/api/computers/identity", "/api/health/quick"):
            with self.subTest(path=path):
                reply = self.rt.get(path, headers=[("Origin", "app://localhost")])
                self.assertIsNone(reply.header("Access-Control-Allow-Origin"))

    def test_account_needs_the_owner_key_or_a_session(self):
        cases = [
            ("no credential", [], 401),
            ("wrong key", [bearer(new_token())], 401),
            ("key under another scheme", [("Authorization", f"Native {self.rt.token}")], 401),
            ("lower-case scheme", [("Authorization", f"bearer {self.rt.token}")], 401),
            ("made-up session", [("Cookie", "quillmar_session=abc")], 401),
            ("owner key", [bearer(self.rt.token)], 200),
            ("session", [self.rt.login()], 200),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.rt.get("/api/app/me", headers).status, status)

    def test_account_names_the_owner_from_the_setup_marker(self):
        me = self.rt.get("/api/app/me", [bearer(self.rt.token)]).json()
        self.assertEqual(me["desktopSetup"]["step"], "purpose")
        self.assertEqual(me["user"], {"name": OWNER, "email": ""})

    def test_handover_code_works_once_and_leads_into_onboarding(self):
        self.assertEqual(self.rt.post("/api/auth/handover").status, 401)
        reply = self.rt.post("/api/auth/handover", [bearer(self.rt.token)])
        self.assertEqual(reply.status, 200)
        code = reply.json()["code"]
        self.assertRegex(code, CODE_RE)
        first = self.rt.get(f"/api/auth/handover/{code}")
        self.assertEqual(first.status, 303)
        self.assertEqual(first.header("location"), "/onboarding")
        cookie = first.header("set-cookie")
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Lax", cookie)
        self.assertEqual(self.rt.get(f"/api/auth/handover/{code}").status, 404)
        self.assertEqual(self.rt.get("/api/auth/handover/" + "x" * 43).status, 404)

    def test_pages_are_public_and_assets_stay_in_the_web_folder(self):
        (self.inst.root / "secret.txt").write_text("outside the web folder")
        for path in ("/onboarding", "/org/home/home", "/org/home/settings/about", "/autorizar?req=abc", "/"):
            with self.subTest(path):
                reply = self.rt.get(path)
                self.assertEqual(reply.status, 200)
                self.assertIn('src="/assets/app.js"', reply.text)
        self.assertEqual(self.rt.get("/assets/app.js").header("content-type"), "text/javascript; charset=utf-8")
        for path in ("/assets/missing.js", "/../secret.txt", "/%2e%2e/%2e%2e/secret.txt", "/assets/..%2f..%2fsecret.txt"):
            with self.subTest(path):
                self.assertNotIn(b"outside the web folder", self.rt.get(path).body)

    def test_authorize_requests_are_listed_until_decided(self):
        owner = [bearer(self.rt.token)]
        self.assertEqual(self.rt.get("/api/app/authorize-requests").status, 401)
        headers, body = json_body({"id": "req-0123456789abcdefghij", "client_name": "Editor",
                                   "return_url": "cursor://quillmar/done"})
        self.assertEqual(self.rt.post("/api/debug/authorize-requests", headers, body).status, 401)
        self.assertEqual(self.rt.post("/api/debug/authorize-requests", owner + headers, body).status, 201)
        requests = self.rt.get("/api/app/authorize-requests", owner).json()["requests"]
        self.assertIn("req-0123456789abcdefghij", [r["id"] for r in requests])

        session = [self.rt.login()]
        path = "/api/app/authorize-requests/req-0123456789abcdefghij"
        self.assertEqual(self.rt.get(path).status, 401)
        self.assertEqual(self.rt.get(path, session).json()["client_name"], "Editor")
        headers, body = json_body({"allow": True})
        self.assertEqual(self.rt.post(path + "/decision", session, body).status, 415)
        decided = self.rt.post(path + "/decision", session + headers, body)
        self.assertEqual(decided.json(), {"allowed": True, "return_url": "cursor://quillmar/done"})
        requests = self.rt.get("/api/app/authorize-requests", owner).json()["requests"]
        self.assertNotIn("req-0123456789abcdefghij", [r["id"] for r in requests])
        self.assertEqual(self.rt.post(path + "/decision", session + headers, body).status, 404)

    def test_debug_requests_take_any_id_but_only_safe_return_addresses(self):
        owner = [bearer(self.rt.token)]
        cases = [
            ({"id": "short"}, 201),
            ({"id": 17}, 201),
            ({}, 201),
            ({"return_url": "https://example.invalid/back"}, 201),
            ({"return_url": "javascript:alert(1)"}, 400),
            ({"return_url": "file:///etc/passwd"}, 400),
            ({"client_name": ""}, 400),
        ]
        for value, status in cases:
            with self.subTest(value):
                headers, body = json_body(value)
                reply = self.rt.post("/api/debug/authorize-requests", owner + headers, body)
                self.assertEqual(reply.status, status)
                if status == 201 and "id" in value:
                    self.assertEqual(reply.json()["id"], value["id"])
        ids = [r["id"] for r in self.rt.get("/api/app/authorize-requests", owner).json()["requests"]]
        self.assertIn("short", ids)
        self.assertIn(17, ids)

    def test_identity_answers_the_protocol(self):
        identity = self.rt.get("/api/computers/identity").json()
        self.assertRegex(identity["home_instance_id"], HEX32_RE)
        self.assertEqual((identity["protocol_min"], identity["protocol_max"], identity["features"]),
                         (1, 1, ["control-only"]))

    def test_computer_package_download_needs_a_session(self):
        session = [self.rt.login()]
        link = self.rt.get("/api/app/me", session).json()["computerDownload"]
        self.assertRegex(link, r"^/api/computers/downloads/[0-9a-f]{32}$")
        self.assertEqual(self.rt.get(link).status, 401)
        reply = self.rt.get(link, session)
        self.assertEqual(reply.status, 200)
        self.assertIn("attachment", reply.header("content-disposition"))
        self.assertEqual(self.rt.get("/api/computers/downloads/" + "0" * 32, session).status, 404)

    def test_onboarding_moves_the_setup_marker_on(self):
        session = [self.rt.login()]
        cases = [
            ({"mode": "team", "step": "model"}, 400),
            ({"mode": "team", "name": "   ", "step": "model"}, 400),
            ({"mode": "solo", "step": "model"}, 400),
            ({"step": "later"}, 400),
            ({"step": "model", "owner": "x"}, 400),
        ]
        for value, status in cases:
            with self.subTest(value):
                headers, body = json_body(value)
                self.assertEqual(self.rt.post("/api/app/desktop-setup", session + headers, body).status, status)
        headers, body = json_body({"mode": "team", "name": "Lab", "step": "model"})
        self.assertEqual(self.rt.post("/api/app/desktop-setup", headers, body).status, 401)
        self.assertEqual(self.rt.post("/api/app/desktop-setup", session + headers, body).status, 200)
        marker = json.loads((self.rt.home / ".quillmar" / "desktop-setup.json").read_text(encoding="utf-8"))
        self.assertEqual(marker, {"mode": "team", "name": "Lab", "ownerDisplayName": OWNER, "step": "model"})
        me = self.rt.get("/api/app/me", session).json()
        self.assertEqual((me["desktopSetup"]["step"], me["org"]["name"]), ("model", "Lab"))
        # Put the marker back for the other tests of this class.
        write_marker(self.rt.home, {"ownerDisplayName": OWNER, "step": "purpose"})

    def test_refused_posts_leave_a_kept_alive_connection_usable(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.rt.port, timeout=5)
        self.addCleanup(connection.close)
        for path in ("/api/app/desktop-setup", "/api/debug/authorize-requests", "/api/auth/handover",
                     "/api/computers/native-pair"):
            with self.subTest(path):
                connection.request("POST", path, body=b'{"step":"model"}', headers={"Content-Type": "application/json"})
                reply = connection.getresponse()
                reply.read()
                self.assertEqual(reply.status, 401)
                connection.request("GET", "/api/health/quick")
                reply = connection.getresponse()
                self.assertEqual((reply.status, reply.read()), (200, b'{"status": "ok"}'))

    def test_bodies_must_be_sized_and_small(self):
        owner = [bearer(self.rt.token), ("Content-Type", "application/json")]
        self.assertEqual(self.rt.post("/api/debug/authorize-requests", owner, b" " * (64 * 1024 + 1)).status, 413)
        chunked = owner + [("Transfer-Encoding", "chunked")]
        self.assertEqual(self.rt.post("/api/debug/authorize-requests", chunked, b"{}").status, 411)
        self.assertEqual(self.rt.post("/api/debug/authorize-requests", owner, b"{").status, 400)

    def test_unknown_api_paths_are_not_the_web_app(self):
        self.assertEqual(self.rt.get("/api/nothing-here").status, 404)
        self.assertEqual(self.rt.post("/onboarding").status, 405)


class HomeIdentityTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()

    def tearDown(self):
        self.inst.close()

    def test_home_keeps_its_identity_across_restarts(self):
        first = self.inst.serve()
        identity = first.get("/api/computers/identity").json()["home_instance_id"]
        first.stop()
        second = self.inst.serve()
        self.assertEqual(second.get("/api/computers/identity").json()["home_instance_id"], identity)

    def test_finished_onboarding_hands_over_into_the_org_home(self):
        rt = self.inst.serve()
        code = rt.post("/api/auth/handover", [bearer(rt.token)]).json()["code"]
        reply = rt.get(f"/api/auth/handover/{code}")
        self.assertEqual(reply.header("location"), "/org/home/home")
        me = rt.get("/api/app/me", [bearer(rt.token)]).json()
        self.assertEqual(me["desktopSetup"]["step"], "done")


class NativePairTest(unittest.TestCase):
    """The launch ticket pairs one computer, once, and only as the Native credential."""

    PAIR = {"connector_id": "0123456789abcdef0123456789abcdef", "name": "这台电脑"}

    def setUp(self):
        self.inst = Installation()
        self.rt = self.inst.serve()

    def tearDown(self):
        self.inst.close()

    def pair(self, credential, value=None):
        headers, body = json_body(self.PAIR if value is None else value)
        return self.rt.post("/api/computers/native-pair", [("Authorization", credential)] + headers, body)

    def test_ticket_pairs_once(self):
        reply = self.pair(f"Native {self.rt.ticket}")
        self.assertEqual(reply.status, 200)
        answer = reply.json()
        self.assertEqual(set(answer), {"home_instance_id", "connector_id", "token", "paired_principal_id",
                                       "credential_epoch", "trust_epoch"})
        self.assertEqual(answer["connector_id"], self.PAIR["connector_id"])
        identity = self.rt.get("/api/computers/identity").json()
        self.assertEqual(answer["home_instance_id"], identity["home_instance_id"])
        for key in ("paired_principal_id", "credential_epoch", "trust_epoch"):
            self.assertRegex(answer[key], HEX32_RE)
        self.assertRegex(answer["token"], r"^[\x21-\x7e]{32,512}$")
        self.assertEqual(self.pair(f"Native {self.rt.ticket}").status, 403)
        stored = (self.rt.home / ".quillmar" / "computers.json").read_text(encoding="utf-8")
        self.assertIn(self.PAIR["connector_id"], stored)
        self.assertNotIn(answer["token"], stored)

    def test_refused_credentials_leave_the_ticket_usable(self):
        cases = [
            ("another ticket", f"Native {new_ticket()}", 403),
            ("owner key", f"Bearer {self.rt.token}", 401),
            ("ticket as bearer", f"Bearer {self.rt.ticket}", 401),
            ("no scheme", self.rt.ticket, 401),
        ]
        for name, credential, status in cases:
            with self.subTest(name):
                self.assertEqual(self.pair(credential).status, status)
        self.assertEqual(self.pair(f"Native {self.rt.ticket}").status, 200)

    def test_malformed_requests_are_refused(self):
        cases = [
            ("no name", {"connector_id": self.PAIR["connector_id"]}),
            ("upper-case id", {"connector_id": self.PAIR["connector_id"].upper(), "name": "x"}),
            ("empty name", {"connector_id": self.PAIR["connector_id"], "name": ""}),
            ("control character", {"connector_id": self.PAIR["connector_id"], "name": "a\u0007"}),
            ("name too long", {"connector_id": self.PAIR["connector_id"], "name": "n" * 65}),
        ]
        for name, value in cases:
            with self.subTest(name):
                fresh = self.inst.serve(f"pair-{name}")
                headers, body = json_body(value)
                reply = fresh.post("/api/computers/native-pair",
                                   [("Authorization", f"Native {fresh.ticket}")] + headers, body)
                self.assertEqual(reply.status, 400)


class SecretsStayOutOfTheLogTest(unittest.TestCase):
    def test_no_credential_reaches_the_log(self):
        inst = Installation()
        try:
            rt = inst.serve()
            owner = [bearer(rt.token)]
            code = rt.post("/api/auth/handover", owner).json()["code"]
            redeemed = rt.get(f"/api/auth/handover/{code}")
            session = redeemed.header("set-cookie").split(";")[0].split("=", 1)[1]
            rt.get(f"/api/auth/handover/{code}")
            rt.get("/api/app/me", [("Cookie", f"quillmar_session={session}")])
            headers, body = json_body(NativePairTest.PAIR)
            paired = rt.post("/api/computers/native-pair", [("Authorization", f"Native {rt.ticket}")] + headers, body)
            rt.post("/api/computers/native-pair", [("Authorization", f"Native {rt.ticket}")] + headers, body)
            rt.get("/api/app/me", [bearer(rt.token + "x")])
            rt.stop()
            log = rt.log()
            self.assertIn("launch ticket received", log)
            self.assertIn("handover code redeemed", log)
            for name, secret in [("owner key", rt.token), ("ticket", rt.ticket), ("handover code", code),
                                 ("session", session), ("computer token", paired.json()["token"])]:
                with self.subTest(name):
                    self.assertNotIn(secret, log)
        finally:
            inst.close()


class ModelSettingsHookTest(unittest.TestCase):
    """What the runtime was started with, as the app's end-to-end tests read it back: never a key."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation()

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def serve_with(self, name, text):
        env = base_env()
        if text is not None:
            path = self.inst.root / f"{name}.env"
            path.write_text(text, encoding="utf-8")
            env["QUILLMAR_DESKTOP_MODEL_SETTINGS_FILE"] = str(path)
        rt = self.inst.runtime(name, env=env)
        rt.start()
        return rt.wait_healthy()

    def test_reports_the_file_it_was_started_with(self):
        secret = "sk-" + new_token()
        text = ('# Quillmar model profiles: {"version":1,"default_id":"a","additional":'
                '[{"id":"b","base_url":"http://127.0.0.1:1/v1","model":"m2","api_key":""}]}\n'
                'DEFAULT_MODEL="m\\1\\"x\\$"\nOPENAI_API_BASE="https://models.test/v1"\n'
                f'OPENAI_API_KEY="{secret}"\n')
        cases = [
            ("with file", text, {"default_model": 'm\\1"x$', "base_url": "https://models.test/v1", "has_key": True,
                                 "additional": ["b"]}),
            ("blank key", 'OPENAI_API_KEY="  "\n', {"default_model": None, "base_url": None, "has_key": False,
                                                    "additional": None}),
            ("no file", None, {"file": None, "default_model": None, "base_url": None, "has_key": False,
                               "additional": None}),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                rt = self.serve_with(name.replace(" ", "-"), content)
                self.assertEqual(rt.get("/api/debug/model-settings").status, 401)
                reply = rt.get("/api/debug/model-settings", [bearer(rt.token)])
                self.assertEqual(reply.status, 200)
                seen = reply.json()
                self.assertEqual(seen["pid"], rt.proc.pid)
                if content is not None:
                    self.assertEqual(seen["file"], str(self.inst.root / f"{name.replace(' ', '-')}.env"))
                for key, value in expected.items():
                    self.assertEqual(seen[key], value, key)
                self.assertNotIn(secret, reply.text)
                rt.stop()


if __name__ == "__main__":
    unittest.main()
