"""The main road of the assembled application against the stand-in runtime:
the local home brought up into the live window, a backend that fails, the
workspace menu of each build, what each window may navigate to, the consent
window for an authorization request, the model settings request of the home's
web app, and its downloads."""

import json
import os
import urllib.request
import unittest

from drive import Drive, standin_home, starting_page_home

# Its rows take seconds; each has a minute (see bounds.py).
ROW_BOUND_S = 60

DOWNLOAD_ID = "0123456789abcdef0123456789abcdef"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class LiveHome(unittest.TestCase):
    """A home brought up with the stand-in as its runtime."""

    FAULTS = None
    ARGS = ("--poll-ms", "50", "--health-wait-ms", "60000")

    def setUp(self):
        self.drive = Drive(*self.ARGS, prepare=standin_home(self.FAULTS))
        self.addCleanup(self.drive.close)

    def bring_up(self):
        live = self.drive.wait_for("live", urlPrefix="http://127.0.0.1:")
        self.assertTrue(live["ok"], live)
        self.assertTrue(self.drive.wait_for("main", present=False)["ok"])
        self.origin = "/".join(live["window"]["url"].split("/")[:3])
        self.owner_key = read(os.path.join(self.drive.data_dir, "owner-key"))
        return live["window"]

    def backend(self, method, path, body):
        request = urllib.request.Request(self.origin + path, method=method, data=json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + self.owner_key,
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())


class MainRoad(LiveHome):
    def test_the_local_home_comes_up_in_the_live_window(self):
        live = self.bring_up()
        port = self.origin.rsplit(":", 1)[1]
        self.assertTrue(live["url"].startswith(self.origin + "/api/auth/handover/"))
        self.assertEqual((live["title"], live["width"], live["height"], live["minWidth"], live["minHeight"]),
                         ("Quillmar", 1440, 960, 900, 600))
        self.assertEqual([w["label"] for w in self.drive.send(op="windows")["windows"]], ["live"])

        statuses = [e for e in self.drive.send(op="events")["events"] if e["event"] == "local-server://status"]
        self.assertEqual([e["payload"]["phase"] for e in statuses], ["starting", "running"])
        self.assertEqual(statuses[-1]["payload"]["url"], self.origin)

        self.assertEqual(read(os.path.join(self.drive.state_dir, "local-server.json")),
                         '{\n  "installed": true,\n  "run": true,\n  "held": false,\n  "heldUntil": null,\n'
                         f'  "url": "{self.origin}",\n  "nightly": true,\n  "copyTo": null,\n  "erased": null,\n'
                         '  "ownerName": null,\n  "ownerEmail": null,\n  "publicUrl": null,\n  "reachPort": null\n}')
        self.assertEqual(read(os.path.join(self.drive.state_dir, "servers.json")),
                         f'{{\n  "current": "{self.origin}",\n  "servers": [\n    "{self.origin}"\n  ]\n}}')
        self.assertTrue(port.isdigit())

    def test_the_live_window_keeps_to_its_home(self):
        self.bring_up()
        cases = [
            (self.origin + "/org/home/home", True, None),
            (self.origin + "/org/home/settings/about?tab=1#v", True, None),
            ("https://example.com/docs", False, "https://example.com/docs"),
            ("http://localhost:" + self.origin.rsplit(":", 1)[1] + "/", False,
             "http://localhost:" + self.origin.rsplit(":", 1)[1] + "/"),
            (self.origin + "/settings/native-check-update", False, None),
            ("https://example.com/settings/native-check-update", False, None),
            ("about:blank", False, None),
            ("file:///etc/passwd", False, None),
        ]
        for url, allowed, opened in cases:
            with self.subTest(url=url):
                self.assertEqual(self.drive.send(op="navigate", label="live", url=url), {"allowed": allowed})
                self.assertEqual(self.drive.send(op="opened")["opened"],
                                 [{"kind": "open", "target": opened}] if opened else [])

    def test_a_new_authorization_request_opens_the_consent_window(self):
        self.bring_up()
        first = self.backend("POST", "/api/debug/authorize-requests", {})["id"]
        consent = self.drive.wait_for("consent", urlPrefix=f"{self.origin}/autorizar?req={first}")
        self.assertTrue(consent["ok"], consent)
        self.assertEqual((consent["window"]["title"], consent["window"]["width"], consent["window"]["height"]),
                         ("连接 AI 应用", 560, 760))
        # Ids the backend should not have given are skipped.
        self.backend("POST", "/api/debug/authorize-requests", {"id": "short"})
        self.backend("POST", "/api/debug/authorize-requests", {"id": 12345678901234567890123})
        second = self.backend("POST", "/api/debug/authorize-requests", {})["id"]
        self.assertTrue(self.drive.wait_for("consent", urlPrefix=f"{self.origin}/autorizar?req={second}")["ok"])

        # The consent window follows the backend's own pages; links out leave it and close it.
        for url, allowed in [(self.origin + "/autorizar?req=" + second, True), ("mailto:a@example.com", False),
                             ("about:blank", False)]:
            with self.subTest(url=url):
                self.assertEqual(self.drive.send(op="navigate", label="consent", url=url), {"allowed": allowed})
        self.assertEqual(self.drive.send(op="opened")["opened"], [])
        self.assertEqual(self.drive.send(op="navigate", label="consent", url="cursor://client/back?ok=1"),
                         {"allowed": False})
        self.assertEqual(self.drive.send(op="opened")["opened"], [{"kind": "open", "target": "cursor://client/back?ok=1"}])
        self.assertTrue(self.drive.wait_for("consent", present=False)["ok"])

    def test_model_settings_from_the_home_page_and_the_onboarding(self):
        self.bring_up()
        request = self.origin + "/onboarding/native-model-settings"

        # The onboarding before the model step: nothing opens.
        self.backend("POST", "/api/app/desktop-setup", {"mode": "personal", "step": "purpose"})
        self.assertEqual(self.drive.send(op="navigate", label="live", url=self.origin + "/onboarding"),
                         {"allowed": True})
        self.assertEqual(self.drive.send(op="navigate", label="live", url=request), {"allowed": False})
        self.assertFalse(self.drive.wait_for("model-settings", timeout_ms=300)["ok"])

        self.backend("POST", "/api/app/desktop-setup", {"mode": "personal", "step": "model"})
        self.assertEqual(self.drive.send(op="navigate", label="live", url=request), {"allowed": False})
        opened = self.drive.wait_for("model-settings")
        self.assertTrue(opened["ok"])
        self.assertEqual((opened["window"]["url"], opened["window"]["title"], opened["window"]["width"],
                          opened["window"]["height"]),
                         ("app://localhost/model-settings.html", "配置模型", 620, 690))
        self.drive.send(op="click", id="close_window", window="model-settings")
        self.assertTrue(self.drive.wait_for("model-settings", present=False)["ok"])

        # From an organisation's home page, whatever the onboarding says.
        self.backend("POST", "/api/app/desktop-setup", {"mode": "personal", "step": "purpose"})
        self.drive.send(op="navigate", label="live", url=self.origin + "/org/home/home")
        self.assertEqual(self.drive.send(op="navigate", label="live", url=request), {"allowed": False})
        self.assertTrue(self.drive.wait_for("model-settings")["ok"])

    def test_downloads_of_the_live_window(self):
        self.bring_up()
        good = f"{self.origin}/api/computers/downloads/{DOWNLOAD_ID}"
        target = os.path.join(self.drive.downloads, "connector.zip")
        os.makedirs(os.path.join(self.drive.downloads, "sub"))
        with open(os.path.join(self.drive.downloads, "taken.zip"), "w") as f:
            f.write("x")
        cases = [
            ("new file in Downloads", good, target, True),
            ("sub-folder", good, os.path.join(self.drive.downloads, "sub", "connector.zip"), False),
            ("existing file", good, os.path.join(self.drive.downloads, "taken.zip"), False),
            ("upper-case id", good.upper().replace("HTTP://", "http://"), target, False),
            ("with a query", good + "?x=1", target, False),
            ("another origin", f"http://localhost:{self.origin.rsplit(':', 1)[1]}/api/computers/downloads/{DOWNLOAD_ID}",
             target, False),
            ("another file of the home", self.origin + "/assets/app.js", target, False),
        ]
        for name, url, destination, allowed in cases:
            with self.subTest(name):
                self.assertEqual(self.drive.send(op="download", label="live", url=url, destination=destination),
                                 {"allowed": allowed})


class FailingBackend(LiveHome):
    FAULTS = {"exit_after_ticket": 3}

    def test_the_starting_window_and_standard_error_tell_why(self):
        failed = self.drive.wait_for("main", title="Quillmar · 没有连上后端：")
        self.assertTrue(failed["ok"], failed)
        reason = "后端已退出（exit code: 3），详见日志"
        self.assertEqual(failed["window"]["title"], "Quillmar · 没有连上后端：" + reason)
        phases = [e["payload"]["phase"] for e in self.drive.send(op="events")["events"]
                  if e["event"] == "local-server://status"]
        self.assertEqual(phases, ["starting", "failing"])
        self.assertEqual(self.drive.send(op="quit"), {"exitCode": 0})
        _, err = self.drive.wait_exit()
        self.assertIn("连接后端失败: " + reason + "\n", err)


class SilentBackend(LiveHome):
    FAULTS = {"never_healthy": True}
    ARGS = ("--health-wait-ms", "300")

    def test_a_backend_that_never_answers_runs_out_of_time(self):
        failed = self.drive.wait_for("main", title="Quillmar · 没有连上后端：")
        self.assertEqual(failed["window"]["title"], "Quillmar · 没有连上后端：后端在 90 秒内没有应答，详见日志")


class Menus(unittest.TestCase):
    HEAD = [("connect", "连接本机后端"), ("models", "模型配置…"), ("computers", "连接的电脑…"), None]
    MIDDLE = [("settings", "偏好设置…"), ("welcome", "添加或切换服务…"), ("move-out", "搬家：导出并停用这里…"),
              ("move-in", "从搬家包导入…")]
    DEV = HEAD + [("desktop", "桌面界面（示例数据）"), ("characters", "史莱姆外观")] + MIDDLE + \
        [("preferences", "偏好设置预览（示例数据）"), None, ("versions", "版本管理"), ("stable", "公开稳定版下载…"),
         ("releases", "管理 GitHub 发布…")]
    PUBLIC = HEAD + MIDDLE + [None, ("versions", "版本管理"), ("stable", "下载最新版本…")]
    PUBLIC_NSIS = HEAD + MIDDLE + [None, ("versions", "版本管理"), ("check-update", "检查更新…"),
                                   ("stable", "下载最新版本…")]

    def test_each_build_has_its_workspace_menu(self):
        cases = [
            ((), "开发版", self.DEV),
            (("--identifier", "com.pelda.quillmar", "--installer-type", "nsis"), "工作区", self.PUBLIC_NSIS),
            (("--identifier", "com.pelda.quillmar", "--installer-type", "msi"), "工作区", self.PUBLIC),
            (("--identifier", "com.pelda.quillmar", "--installer-type", "none"), "工作区", self.PUBLIC),
        ]
        for args, title, items in cases:
            with self.subTest(args=args):
                drive = Drive(*args, prepare=starting_page_home)
                try:
                    menu = drive.send(op="menu")
                    self.assertEqual(menu["title"], title)
                    self.assertEqual(menu["items"], [{"separator": True} if i is None else
                                                     {"id": i[0], "label": i[1], "enabled": True} for i in items])
                finally:
                    drive.close()

    def test_a_public_build_without_its_runtime_does_not_start(self):
        drive = Drive("--identifier", "com.pelda.quillmar", "--installer-type", "nsis")
        try:
            code, err = drive.wait_exit()
            self.assertEqual(code, 101)
            self.assertIn("正式版缺少随包后端，请重新安装 Quillmar", err)
        finally:
            drive.close()


class HomeMoveItems(unittest.TestCase):
    """The two home-move items of the workspace menu start their dialogs."""

    def setUp(self):
        self.drive = Drive(prepare=starting_page_home)
        self.addCleanup(self.drive.close)

    def shown_after_click(self, item):
        self.assertEqual(self.drive.send(op="click", id=item).get("error"), None)
        for _ in range(100):
            shown = self.drive.send(op="shown")["dialogs"]
            if shown:
                return shown
            self.drive.send(op="wait", ms=50)
        self.fail(f"{item} showed no dialog")

    def test_move_in_asks_for_a_package(self):
        self.drive.send(op="dialogs", answers=[{"path": None}])
        shown = self.shown_after_click("move-in")
        self.assertEqual([d["kind"] for d in shown], ["open_file"])
        self.assertEqual(shown[0]["filters"], [{"name": "Quillmar 搬家包", "extensions": ["gz"]}])

    def test_move_out_without_a_home_says_so(self):
        self.drive.send(op="dialogs", answers=[{"confirmed": True}])
        shown = self.shown_after_click("move-out")
        self.assertEqual([(d["kind"], d["title"], d["message"]) for d in shown],
                         [("message", "搬家", "这台电脑上还没有可以搬的家。")])


class StartingWindow(unittest.TestCase):
    def test_the_starting_window_stays_on_the_app_origin(self):
        drive = Drive(prepare=starting_page_home)
        self.addCleanup(drive.close)
        self.assertEqual(drive.window("main")["url"], "app://localhost/starting.html")
        for url, allowed in [("app://localhost/versions.html", True), ("http://app.localhost/x", True),
                             ("about:blank", True), ("https://example.com/", False),
                             ("http://127.0.0.1:4100/", False), ("file:///etc/passwd", False)]:
            with self.subTest(url=url):
                self.assertEqual(drive.send(op="navigate", label="main", url=url), {"allowed": allowed})
        self.assertEqual(drive.send(op="opened")["opened"], [])

    def test_the_welcome_window_when_no_home_is_set_up(self):
        drive = Drive()
        self.addCleanup(drive.close)
        self.assertEqual([(w["label"], w["url"]) for w in drive.send(op="windows")["windows"]],
                         [("welcome", "app://localhost/shell/index.html")])


if __name__ == "__main__":
    unittest.main()
