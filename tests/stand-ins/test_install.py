"""Both installations: the runtime executable beside the app, and the developer backend of backend.json."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from runtime_harness import (PYTHON, STANDIN_DIR, Installation, Runtime, bearer, install_runtime, last_json_line,
                             new_token, write_marker)


class RuntimeInstallTest(unittest.TestCase):
    def test_layout_next_to_the_app(self):
        inst = Installation()
        self.addCleanup(inst.close)
        self.assertTrue(os.access(inst.exe, os.X_OK))
        self.assertEqual(inst.exe.name, "peldacode-runtime.exe")
        self.assertTrue((inst.exe.parent / "src" / "runtime_entry.py").is_file())
        self.assertTrue((inst.web / "index.html").is_file())

    def test_copied_or_linked_runtime_finds_its_package(self):
        inst = Installation()
        self.addCleanup(inst.close)
        link = inst.root / "elsewhere" / "runtime-link"
        link.parent.mkdir()
        link.symlink_to(inst.exe)
        for name, program in [("installed", inst.exe), ("symbolic link", link)]:
            with self.subTest(name):
                done = subprocess.run([str(program), "model-capabilities"], cwd="/", env={},
                                      capture_output=True, timeout=15)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["native_tools_client"], True)

    def test_serves_the_web_folder_it_is_given(self):
        inst = Installation()
        self.addCleanup(inst.close)
        (inst.web / "index.html").write_text("<!doctype html><title>installed copy</title>", encoding="utf-8")
        rt = inst.serve()
        self.assertIn("installed copy", rt.get("/onboarding").text)

    def test_finds_its_own_web_folder_when_none_is_named(self):
        inst = Installation()
        self.addCleanup(inst.close)
        (inst.web / "index.html").write_text("<!doctype html><title>beside runtime</title>", encoding="utf-8")
        rt = inst.runtime()
        del rt.env["QUILLMAR_APP_UI_DIR"]
        rt.start()
        self.assertIn("beside runtime", rt.wait_healthy().get("/org/home/home").text)

    def test_version_stamp_and_no_web(self):
        with tempfile.TemporaryDirectory() as tmp:
            exe = install_runtime(Path(tmp), "--version", "1.2.3", "--no-web")
            self.assertFalse((Path(tmp) / "web").exists())
            rt = Runtime(Path(tmp) / "data", [str(exe)], web_dir=STANDIN_DIR / "web")
            try:
                rt.start()
                rt.wait_healthy()
                self.assertEqual(rt.get("/api/instance").json()["version"], "1.2.3")
            finally:
                rt.stop()

    def test_passes_the_install_self_check_steps_in_a_cleared_environment(self):
        inst = Installation("--version", "0.3.20")
        self.addCleanup(inst.close)
        profile = inst.root / "quillmar-installed-check"
        write_marker(profile / "home", {"ownerDisplayName": "Standalone installer fixture", "step": "purpose"})
        cleared = {name: str(profile) for name in ("HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP")}

        done = inst.run(["model-capabilities"], cwd=profile, env=cleared)
        self.assertEqual((done.returncode, json.loads(done.stdout)),
                         (0, {"native_tools_client": True, "inference_sent": False}))

        token = new_token()
        env = dict(cleared, PYTHONNOUSERSITE="1", QUILLMAR_WORKSPACE_SCOPE="general", QUILLMAR_ENABLE_BROWSER_CONTROL="0",
                   QUILLMAR_SUPERVISOR_PID=str(os.getpid()), QUILLMAR_IM="", QUILLMAR_CRON="0", QUILLMAR_HEARTBEAT="0",
                   QUILLMAR_BUNDLED_DESKTOP="1", QUILLMAR_BUNDLED_DESKTOP_VERSION="0.3.20", QUILLMAR_TURN_DIGEST="0")
        rt = Runtime(profile, [str(inst.exe)], web_dir=inst.web, env=env, token=token)
        self.addCleanup(rt.stop)
        rt.start()
        rt.wait_healthy()
        self.assertEqual(rt.get("/api/instance").json()["version"], "0.3.20")
        me = rt.get("/api/app/me", [bearer(token)])
        self.assertEqual(me.status, 200)
        self.assertEqual(me.json()["desktopSetup"]["step"], "purpose")
        self.assertEqual(me.json()["user"], {"name": "Standalone installer fixture", "email": ""})
        self.assertEqual(rt.get("/api/app/me").status, 401)
        self.assertEqual(rt.get("/onboarding").status, 200)
        code = rt.post("/api/auth/handover", [bearer(token)]).json()["code"]
        self.assertEqual(rt.get(f"/api/auth/handover/{code}").status, 303)


class DevInstallTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qm-standin-dev-")
        self.addCleanup(self._tmp.cleanup)
        self.root = Path(self._tmp.name)

    def install(self, *args):
        config = self.root / "config"
        subprocess.run([PYTHON, str(STANDIN_DIR / "install-as-dev"), str(config), *args],
                       check=True, stdout=subprocess.DEVNULL)
        return json.loads((config / "backend.json").read_text(encoding="utf-8"))

    def dev_runtime(self, backend, name="data"):
        """Started as the app starts the developer backend: python -m src.runtime_entry, PYTHONPATH = source."""
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": backend["source"], "PYTHONNOUSERSITE": "1"}
        rt = Runtime(self.root / name, [backend["python"], "-m", "src.runtime_entry"], web_dir=STANDIN_DIR / "web", env=env)
        self.addCleanup(rt.stop)
        rt.start()
        return rt.wait_healthy()

    def test_backend_json_names_the_interpreter_and_this_source_tree(self):
        backend = self.install()
        self.assertEqual(backend, {"python": "/usr/bin/python3", "source": str(STANDIN_DIR.resolve())})
        rt = self.dev_runtime(backend)
        self.assertEqual(rt.get("/api/app/me", [bearer(rt.token)]).status, 200)

    def test_private_copy_has_its_own_fault_file_and_web_folder(self):
        backend = self.install("--copy", str(self.root / "copy"), "--web", str(self.root / "resources"))
        self.assertEqual(backend["source"], str(self.root / "copy"))
        self.assertTrue((self.root / "resources" / "web" / "index.html").is_file())
        (self.root / "copy" / "standin-faults.json").write_text('{"instance_version": "7.7.7"}')
        rt = self.dev_runtime(backend)
        self.assertEqual(rt.get("/api/instance").json()["version"], "7.7.7")

    def test_developer_sub_commands_run_in_the_home(self):
        backend = self.install()
        home = self.root / "data" / "home"
        (home / ".quillmar").mkdir(parents=True)
        env = {"PYTHONPATH": backend["source"], "PYTHONNOUSERSITE": "1"}
        package = self.root / "move.tar.gz"

        def run(*args):
            done = subprocess.run([backend["python"], "-m", "src.runtime_entry", *args], cwd=home, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
            return last_json_line(done.stdout)

        self.assertEqual(run("home-export", str(package), "--move")["ok"], True)
        self.assertTrue(package.is_file())
        refused = run("home-import", str(package))
        self.assertEqual(refused["ok"], False)
        self.assertIn("已经有数据", refused["error"])


if __name__ == "__main__":
    unittest.main()
