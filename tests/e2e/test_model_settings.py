"""Model settings end to end: a model service over TLS (a CA made for the test, reached through
headless-drive's connect-to route) lists its models to the model settings window, the window saves
two services, the local home (the stand-in runtime) comes up again with the new model.env, and
model_settings_get reads the saved services back without their key."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

from drive import SOURCE_DIR, Drive, standin_home

PAGE = "app://localhost/model-settings.html"
SERVICE_HOST = "models.test"
KEY = "sk-e2e-secret-0123456789"


def start_model_service(folder):
    """The model service stand-in over TLS with a CA made now; answers its process and port."""
    ca_dir = os.path.join(folder, "ca")
    subprocess.run([os.path.join(SOURCE_DIR, "stand-ins", "tls", "make-test-ca"), ca_dir, "--name", SERVICE_HOST],
                   check=True, capture_output=True, timeout=60)
    scenario = os.path.join(folder, "scenario.json")
    with open(scenario, "w") as f:
        json.dump({"routes": [{"path": "/v1/models", "response": {"models": ["gpt-x", "gpt-y"]}}]}, f)
    service = subprocess.Popen(
        [os.path.join(SOURCE_DIR, "stand-ins", "model-service", "model-service"), "--scenario", scenario,
         "--tls-dir", ca_dir, "--log", os.path.join(folder, "requests.log")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    port = json.loads(service.stdout.readline())["port"]
    return service, port, os.path.join(ca_dir, "ca.pem")


class ModelSettings(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qm-e2e-models-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.service, port, ca_file = start_model_service(self.folder)
        self.addCleanup(self.stop_service)
        self.drive = Drive("--poll-ms", "50", "--health-wait-ms", "60000", "--test-ca", ca_file,
                           "--connect-to", f"{SERVICE_HOST}:443:{port}", prepare=standin_home())
        self.addCleanup(self.drive.close)
        self.seen_phases = []

    def stop_service(self):
        self.service.stdin.close()
        self.service.wait(timeout=30)
        self.service.stdout.close()

    def live_origin(self):
        live = self.drive.wait_for("live", urlPrefix="http://127.0.0.1:")
        self.assertTrue(live["ok"], live)
        return "/".join(live["window"]["url"].split("/")[:3])

    def home_settings(self, origin):
        """What the running home says it was started with; None while it does not answer."""
        with open(os.path.join(self.drive.data_dir, "owner-key")) as f:
            owner_key = f.read()
        request = urllib.request.Request(origin + "/api/debug/model-settings",
                                         headers={"Authorization": "Bearer " + owner_key})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.loads(answer.read())
        except OSError:
            return None

    def open_window(self):
        self.assertEqual(self.drive.send(op="click", id="models"), {"ok": True})
        opened = self.drive.wait_for("model-settings", urlPrefix=PAGE)
        self.assertTrue(opened["ok"], opened)

    def from_window(self, command, **args):
        return self.drive.invoke("model-settings", command, args=args)

    def phases(self):
        """Every phase the status events carried so far (the driver hands out only new events)."""
        self.seen_phases += [e["payload"]["phase"] for e in self.drive.send(op="events")["events"]
                             if e["event"] == "local-server://status"]
        return self.seen_phases

    def test_save_from_the_window_restarts_the_home_with_the_new_file(self):
        origin = self.live_origin()
        self.assertEqual(self.phases(), ["starting", "running"])
        before = self.home_settings(origin)
        self.assertEqual(before["file"], None)

        self.open_window()
        self.assertEqual(self.from_window("model_settings_get"),
                         {"ok": True, "reply": {"profiles": [], "defaultId": None}})
        listed = self.from_window("model_settings_list_models", input={
            "id": "0123456789abcdef01234567", "baseUrl": f"https://{SERVICE_HOST}/v1/", "apiKey": KEY,
            "clearKey": False})
        self.assertEqual(listed, {"ok": True, "reply": {"models": ["gpt-x", "gpt-y"]}})
        with open(os.path.join(self.folder, "requests.log")) as f:
            request = json.loads(f.readline())
        self.assertEqual((request["path"], request["tls"]), ("/v1/models", True))
        self.assertIn(["Authorization", "Bearer " + KEY], request["headers"])

        saved = self.from_window("model_settings_save", input={
            "services": [
                {"baseUrl": f"https://{SERVICE_HOST}/v1", "apiKey": KEY, "clearKey": False,
                 "credentialProfileId": None, "models": [{"id": "m1", "model": "gpt-x"}, {"id": "m2", "model": "gpt-y"}]},
                {"baseUrl": "http://127.0.0.1:11434/v1", "apiKey": "", "clearKey": False,
                 "credentialProfileId": None, "models": [{"id": "m3", "model": "llama3"}]},
            ],
            "defaultId": "m2"})
        self.assertEqual(saved, {"ok": True, "reply": None})
        self.assertTrue(self.drive.wait_for("model-settings", present=False)["ok"])

        model_env = os.path.join(self.drive.data_dir, "model.env")
        self.assertEqual(stat.S_IMODE(os.stat(model_env).st_mode), 0o600)
        with open(model_env, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(json.loads(lines[0][len("# Quillmar model profiles: "):]), {
            "version": 1, "default_id": "m2", "additional": [
                {"id": "m1", "base_url": f"https://{SERVICE_HOST}/v1", "model": "gpt-x", "api_key": KEY},
                {"id": "m3", "base_url": "http://127.0.0.1:11434/v1", "model": "llama3", "api_key": ""}]})
        self.assertEqual(lines[1:], ['DEFAULT_MODEL="gpt-y"', f'OPENAI_API_BASE="https://{SERVICE_HOST}/v1"',
                                     f'OPENAI_API_KEY="{KEY}"'])

        # The home comes up again, and this time it was handed the file.
        deadline = time.monotonic() + 60
        after = None
        while time.monotonic() < deadline:
            self.drive.send(op="wait", ms=50)
            if self.phases() == ["starting", "running", "starting", "running"]:
                after = self.home_settings(self.live_origin())
                if after and after["pid"] != before["pid"]:
                    break
        self.assertIsNotNone(after)
        self.assertEqual(self.phases(), ["starting", "running", "starting", "running"])
        self.assertNotEqual(after["pid"], before["pid"])
        self.assertEqual((after["file"], after["default_model"], after["base_url"], after["has_key"],
                          after["additional"]),
                         (model_env, "gpt-y", f"https://{SERVICE_HOST}/v1", True, ["m1", "m3"]))

        self.open_window()
        shown = self.from_window("model_settings_get")
        self.assertEqual(shown, {"ok": True, "reply": {"profiles": [
            {"id": "m2", "baseUrl": f"https://{SERVICE_HOST}/v1", "model": "gpt-y", "hasKey": True, "serviceId": "m1"},
            {"id": "m1", "baseUrl": f"https://{SERVICE_HOST}/v1", "model": "gpt-x", "hasKey": True, "serviceId": "m1"},
            {"id": "m3", "baseUrl": "http://127.0.0.1:11434/v1", "model": "llama3", "hasKey": False,
             "serviceId": "m3"}], "defaultId": "m2"}})
        self.assertNotIn(KEY, json.dumps(shown))

        # The stored key lists the same service again without the page ever holding it.
        listed = self.from_window("model_settings_list_models", input={
            "id": "m1", "baseUrl": f"https://{SERVICE_HOST}/v1", "apiKey": "", "clearKey": False})
        self.assertEqual(listed, {"ok": True, "reply": {"models": ["gpt-x", "gpt-y"]}})
        with open(os.path.join(self.folder, "requests.log")) as f:
            last = [json.loads(line) for line in f if line.strip()][-1]
        self.assertIn(["Authorization", "Bearer " + KEY], last["headers"])


if __name__ == "__main__":
    unittest.main()
