"""Every command a page can call, walked in one run of the update-capable
headless drive: each is called from its own window, where its guard lets it
through, and from every window or page its guard refuses, where the answer is
exactly the guard's text and nothing the command could change has changed
(files under the drive's home, the windows, emitted events, the opener,
dialogs, evaluated scripts and the requests the rollout stand-in saw)."""

import hashlib
import os
import tempfile
import unittest
from collections import namedtuple

from drive import ABSENT, Drive, starting_page_home
from test_gray_update import HOST, RolloutService

HOME = "http://127.0.0.1:4100"
SHELL_PAGE = "app://localhost/shell/index.html"
STARTING_PAGE = "app://localhost/starting.html"
COMPUTERS_PAGE = "app://localhost/computers.html"
MODEL_PAGE = "app://localhost/model-settings.html"
VERSIONS_PAGE = "app://localhost/versions.html"
ENROLLMENT_PAGE = "app://localhost/gray-enrollment.html"
GRAY_REFUSAL = "此窗口无法执行该操作。"
SERVICE = f"https://{HOST}"

# own: the window (label, page) the guard accepts; wrong_label: an app window
# of another label on that very page; wrong_pages: the own label on pages the
# guard refuses (other paths, the home's origin, and the query, fragment, port
# or user name where the guard refuses those).
Guard = namedtuple("Guard", "own refusal unreadable wrong_label wrong_pages")


def gray_pages(page):
    path = page.removeprefix("app://localhost")
    return [page + "?x=1", page + "#top", page + "?", f"app://localhost:1430{path}", f"app://me@localhost{path}",
            f"app://:pw@localhost{path}", "app://localhost/index.html", HOME + path]


SHELL = Guard(("prefs", SHELL_PAGE), "这个窗口不能使用宿主命令", "无法核对窗口", "computers",
              [STARTING_PAGE, "app://localhost/shell/", "app://localhost/Shell/index.html", HOME + "/shell/index.html",
               "https://app.localhost/shell/index.html", "about:blank"])
COMPUTERS = Guard(("computers", COMPUTERS_PAGE), "只有本机电脑设置窗口可以使用此操作", "无法核对本机设置窗口", "prefs",
                  [COMPUTERS_PAGE + "?pair=1", COMPUTERS_PAGE + "#top", COMPUTERS_PAGE + "?", SHELL_PAGE,
                   HOME + "/computers.html"])
PREFERENCES = Guard(("prefs", SHELL_PAGE), "只有本机偏好设置可以打开电脑设置", "无法核对本机设置窗口", "welcome",
                    [COMPUTERS_PAGE, STARTING_PAGE, HOME + "/shell/index.html"])
MODEL = Guard(("model-settings", MODEL_PAGE), "只有模型配置窗口可以使用此操作。", "无法验证配置窗口", "prefs",
              ["app://localhost/model-settings.htm", SHELL_PAGE, HOME + "/model-settings.html"])
VERSIONS = Guard(("versions", VERSIONS_PAGE), GRAY_REFUSAL, GRAY_REFUSAL, "gray-enrollment",
                 gray_pages(VERSIONS_PAGE) + [ENROLLMENT_PAGE])
ENROLLMENT = Guard(("gray-enrollment", ENROLLMENT_PAGE), GRAY_REFUSAL, GRAY_REFUSAL, "versions",
                   gray_pages(ENROLLMENT_PAGE) + [VERSIONS_PAGE])
# gray_update_enroll answers every refused caller with its word "unavailable".
ENROLL = ENROLLMENT._replace(refusal="unavailable", unreadable="unavailable")
# gray_update_status: the enrollment pair for "gray-enrollment", the versions
# pair for every other label, so the computers window is refused.
STATUS = VERSIONS._replace(wrong_label="computers")

# Every text a guard answers with: an own-window call must answer none of them.
GUARD_TEXTS = {text for g in (SHELL, COMPUTERS, PREFERENCES, MODEL, VERSIONS) for text in (g.refusal, g.unreadable)}

KEY = "k" * 24
CHOICE = {"choice": {"reach": True, "name": "Ada", "email": "ada@example.com"}}
MODEL_SAVE = {"input": {"services": [{"baseUrl": SERVICE + "/v1", "apiKey": KEY, "clearKey": False,
                                      "credentialProfileId": None, "models": [{"id": "m1", "model": "gpt-x"}]}],
                        "defaultId": "m1"}}
MODEL_LIST = {"input": {"id": "0123456789abcdef01234567", "baseUrl": SERVICE + "/v1", "apiKey": KEY,
                        "clearKey": False}}

# command, guard, arguments that would change something if the body ran, and
# for the own window (when given) arguments that end the body early instead.
Row = namedtuple("Row", "command guard args own_args", defaults=(None,))

# The keys each command reads, in the order it reads them; every other
# command reads none, whatever the page sends.
KEYS = {
    "show_window": ["name"],
    "hide_window": ["name"],
    "local_server_stop": ["forget", "minutes"],
    "local_server_backups_set": ["nightly", "copyTo"],
    "local_server_install": ["choice"],
    "local_server_restore": ["file"],
    "local_server_reach": ["on"],
    "server_choose": ["server", "page"],
    "server_remove": ["server"],
    "server_sign_out": ["server"],
    "open_external": ["url"],
    "reveal_folder": ["path"],
    "tailscale_open": ["page"],
    "computer_remove": ["registrationId"],
    "task_browser_set": ["enabled"],
    "computer_pair_preview": ["origin"],
    "computer_pair_confirm": ["previewId", "code", "name"],
    "computer_desktop_share": ["registrationId", "share", "allowControl"],
    "computer_browser_share": ["registrationId", "share", "taskCode", "allowControl", "allowLogin"],
    "computer_folder_settings": ["registrationId", "operation", "folderId", "read", "write"],
    "model_settings_save": ["input"],
    "model_settings_list_models": ["input"],
    "gray_update_enroll": ["input"],
}
# Wrong for every type a key has (text, boolean, number, record, optional or not).
WRONG = [1]
ROWS = [
    # Shell windows: the small replies, the windows and their take-once slots.
    Row("app_info", SHELL, {}),
    Row("keep_running", SHELL, {}),
    Row("notify", SHELL, {"title": "t", "body": "b"}),
    Row("notch_info", SHELL, {}),
    Row("show_window", SHELL, {"name": "welcome"}),
    Row("hide_window", SHELL, {"name": "prefs"}),
    Row("welcome_add", SHELL, {}),
    Row("welcome_mode_take", SHELL, {}),
    Row("link_take", SHELL, {}),
    Row("servers_get", SHELL, {}),
    # The local server.
    Row("local_server_status", SHELL, {}),
    Row("local_server_restart", SHELL, {}),
    Row("local_server_cancel", SHELL, {}),
    Row("local_server_reach_stop", SHELL, {}),
    Row("local_server_start", SHELL, {}),
    Row("local_server_stop", SHELL, {"forget": True, "minutes": 30}),
    Row("local_server_backup", SHELL, {}),
    Row("local_server_backups_set", SHELL, {"nightly": False, "copyTo": "/tmp"}),
    Row("local_server_diagnostics", SHELL, {}),
    Row("local_server_erase", SHELL, {}),
    Row("local_server_install", SHELL, CHOICE),
    Row("local_server_restore", SHELL, {"file": "/tmp/quillmar-home-1.tar.gz"}, {"file": "/nonexistent/none.tar.gz"}),
    Row("local_server_reach", SHELL, {"on": True}, {"on": False}),
    # The server list and the links out.
    Row("server_choose", SHELL, {"server": "http://127.0.0.1:4200", "page": "/org/a"}),
    Row("server_remove", SHELL, {"server": HOME}, {"server": "http://127.0.0.1:4300"}),
    Row("server_sign_out", SHELL, {"server": HOME}, {"server": "http://127.0.0.1:4300"}),
    Row("open_external", SHELL, {"url": "https://example.com/"}),
    Row("reveal_folder", SHELL, {"path": "/tmp"}),
    Row("tailscale_open", SHELL, {"page": "admin"}),
    Row("tailscale_status", SHELL, {}),
    Row("discover", SHELL, {}),
    # The calls this version answers without acting.
    *[Row(name, SHELL, {"enabled": True, "name": "x"}) for name in [
        "app_menu_set", "autostart_set", "local_server_sync", "local_server_usage", "network_ask", "notch_place",
        "notch_set", "notify_site_set", "open_system_settings", "pick_folder", "privacy_open", "runner_remove",
        "runner_send", "set_tray_state", "setup_state_get", "setup_state_set", "this_mac_listening",
        "this_mac_reply", "tray_visible", "update_cancel", "autostart_get", "disk_access", "pair_ask",
        "screen_access", "screen_request", "update_install", "runners_list", "workspaces_get", "site_fetch",
        "runner_add", "pair_link_info"]],
    # The computers window.
    Row("computers_open", PREFERENCES, {}),
    Row("task_browser_enabled", COMPUTERS, {}),
    Row("pair_link_take", COMPUTERS, {}),
    Row("computers_get", COMPUTERS, {}),
    Row("computer_remove", COMPUTERS, {"registrationId": "r1"}),
    Row("task_browser_set", COMPUTERS, {"enabled": True}),
    Row("computer_pair_preview", COMPUTERS, {"origin": SERVICE}),
    Row("computer_pair_confirm", COMPUTERS, {"previewId": "p1", "code": "123456", "name": "desk"}),
    Row("computer_desktop_share", COMPUTERS, {"registrationId": "r1", "share": True, "allowControl": True}),
    Row("computer_browser_share", COMPUTERS, {"registrationId": "r1", "share": True, "taskCode": "t",
                                              "allowControl": True, "allowLogin": True}),
    Row("computer_folder_settings", COMPUTERS, {"registrationId": "r1", "operation": "add", "folderId": "f1",
                                                "read": True, "write": True}),
    # Model settings.
    Row("model_settings_get", MODEL, {}),
    Row("model_settings_save", MODEL, MODEL_SAVE, {"input": {"defaultId": "nowhere"}}),
    Row("model_settings_list_models", MODEL, MODEL_LIST,
        {"input": {"id": "0123456789abcdef01234567", "baseUrl": "not an address", "apiKey": "", "clearKey": False}}),
    # Gray updates.
    Row("gray_update_status", STATUS, {}),
    Row("gray_update_check", VERSIONS, {}),
    Row("gray_update_enroll", ENROLL, {"input": {"code": "abcdefghij0123456789", "name": "desk"}},
        {"input": {"code": "", "name": ""}}),
    Row("gray_update_leave", VERSIONS, {}),
    Row("gray_update_machine_code", VERSIONS, {}),
    Row("gray_update_open_enrollment", VERSIONS, {}),
    Row("gray_update_open_versions", ENROLLMENT, {}),
    # Last: it ends the application.
    Row("quit_app", SHELL, {}),
]


def refused_callers(guard):
    """(label, url) of every caller the guard refuses, with the text it answers."""
    label, page = guard.own
    callers = [("live", ABSENT, guard.refusal),  # the home's web app, at its own address
               ("live", page, guard.refusal),
               ("main", STARTING_PAGE, guard.refusal),
               ("main", page, guard.refusal),
               (guard.wrong_label, page, guard.refusal),
               (label, None, guard.unreadable)]
    callers += [(label, url, guard.refusal) for url in guard.wrong_pages]
    return callers


def tree(folder):
    """Every file and folder under `folder`, with the bytes' digest for files."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            found[os.path.relpath(os.path.join(root, d), folder) + "/"] = None
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, folder)] = hashlib.sha256(handle.read()).hexdigest()
    return found


class CommandWalk(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="qm-e2e-walk-")
        self.addCleanup(self.folder.cleanup)
        self.service = RolloutService(self.folder.name)
        self.addCleanup(self.service.close)
        self.drive = Drive("--identifier", "com.pelda.quillmar", "--installer-type", "nsis", "--tailscale-status-ms",
                           "200", "--test-ca", str(self.service.ca["ca"]), "--connect-to",
                           f"{HOST}:443:{self.service.port}", prepare=starting_page_home)
        self.addCleanup(self.drive.close)

    def snapshot(self):
        """What a command could change. The drive's event, script and opener
        records give what is new since the last look, so after a look they
        must stay empty."""
        d = self.drive
        return {
            "files": tree(d.home),
            "windows": d.send(op="windows")["windows"],
            "events": d.send(op="events")["events"],
            "scripts": d.send(op="scripts")["scripts"],
            "opened": d.send(op="opened")["opened"],
            "dialogs": d.send(op="shown")["dialogs"],
            "requests": self.service.requests(),
            # The status but its suggested folder for an erase, named from the clock.
            "status": {k: v for k, v in d.invoke(SHELL.own[0], "local_server_status", url=SHELL.own[1])["reply"].items()
                       if k != "eraseTo"},
        }

    def make_windows(self):
        """A home in the server list, the live window on its address, and a
        record of every window a caller below calls from, so that calling
        makes none."""
        d = self.drive
        self.assertEqual(d.invoke(SHELL.own[0], "server_choose", url=SHELL.own[1], args={"server": HOME}),
                         {"ok": True, "reply": None})
        self.assertIn("not found", d.invoke("live", "no_such_command", url=HOME + "/").get("error", ""))
        for row in ROWS:
            for label, url, _ in [(*row.guard.own, None), *refused_callers(row.guard)]:
                if url not in (None, ABSENT) and d.window(label) is None:
                    self.assertIn("not found", d.invoke(label, "no_such_command", url=url).get("error", ""))
        d.send(op="wait", ms=100)

    def test_every_command_runs_only_for_its_own_window(self):
        d = self.drive
        self.assertEqual(len(ROWS), 84)
        self.assertEqual(len({r.command for r in ROWS}), 84)
        self.make_windows()

        # Refused callers: the guard's exact text, and nothing changes.
        before = self.snapshot()
        for row in ROWS:
            for label, url, text in refused_callers(row.guard):
                with self.subTest(command=row.command, label=label, url="(its own)" if url is ABSENT else url):
                    self.assertEqual(d.invoke(label, row.command, url=url, args=row.args),
                                     {"ok": False, "error": text})
        # Keys are read before the guard runs: a wrong value answers for its key,
        # whoever calls, and a page's own "window" or "app" is ignored.
        for row in ROWS:
            keys = KEYS.get(row.command, [])
            self.assertEqual(keys, [k for k in row.args if k in keys], row.command)
            for i, key in enumerate(keys):
                args = {**{k: row.args[k] for k in keys[:i]}, key: WRONG}
                with self.subTest(command=row.command, wrong=key):
                    answer = d.invoke("main", row.command, url=STARTING_PAGE, args=args)
                    self.assertFalse(answer.get("ok"), answer)
                    self.assertTrue(answer["error"].startswith(f"invalid args `{key}` for command `{row.command}`: "),
                                    answer)
            with self.subTest(command=row.command, window="given by the page"):
                self.assertEqual(d.invoke("main", row.command, url=STARTING_PAGE,
                                          args={**row.args, "window": SHELL.own[0], "app": {}}),
                                 {"ok": False, "error": row.guard.refusal})
        d.send(op="wait", ms=100)  # anything a refused call had posted would run now
        after = self.snapshot()
        for key in before:
            with self.subTest(unchanged=key):
                self.assertEqual(after[key], before[key])

        # The own window: the guard lets the call through to its body.
        d.send(op="dialogs", answers=[{"confirmed": False}] * 20)
        own_windows = {"gray_update_status": [VERSIONS.own, ENROLLMENT.own]}
        for row in ROWS:
            args = row.args if row.own_args is None else row.own_args
            for label, url in own_windows.get(row.command, [row.guard.own]):
                with self.subTest(command=row.command, label=label):
                    answer = d.invoke(label, row.command, url=url, args=args)
                    self.assertIn(answer.get("ok"), (True, False), answer)
                    if not answer["ok"]:
                        error = answer["error"]
                        self.assertNotEqual(error, f"Command {row.command} not found")
                        self.assertNotIn(error, GUARD_TEXTS | {row.guard.refusal})
                        self.assertFalse(str(error).startswith("invalid args"), error)
        self.assertEqual(d.wait_exit()[0], 0)


if __name__ == "__main__":
    unittest.main()
