"""The commands a shell window may call that this version answers with fixed
values: accepted from the welcome and preferences windows on the shell page,
refused from every other window or page with the shell guard's text."""

import base64
import unittest

from drive import Drive

# Its rows take seconds; each has a minute (see bounds.py).
ROW_BOUND_S = 60

SHELL_PAGE = "app://localhost/shell/index.html"
NOT_THIS_WINDOW = "这个窗口不能使用宿主命令"

ANSWERS = {
    **{name: (True, None) for name in [
        "app_menu_set", "autostart_set", "local_server_sync", "local_server_usage", "network_ask",
        "notch_place", "notch_set", "notify_site_set", "open_system_settings", "pick_folder",
        "privacy_open", "runner_remove", "runner_send", "set_tray_state", "setup_state_get",
        "setup_state_set", "this_mac_listening", "this_mac_reply", "tray_visible", "update_cancel",
        "notify", "notch_info"]},
    **{name: (True, False) for name in [
        "autostart_get", "disk_access", "pair_ask", "screen_access", "screen_request", "update_install"]},
    "runners_list": (True, []),
    "workspaces_get": (True, []),
    "site_fetch": (False, "这一版还没有这项功能"),
    "runner_add": (False, "这一版还不能把这台电脑接给 agent 用"),
    "pair_link_info": (False, "unreachable"),
    "keep_running": (True, {"autoLogin": None, "autoRestart": None}),
    "app_info": (True, {"arch": "x86_64", "graphics": None, "os": "windows", "system": None,
                        "version": "0.3.20"}),
}


def expected(ok, value):
    return {"ok": True, "reply": value} if ok else {"ok": False, "error": value}


class ShellWindowCommands(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.close)

    def test_shell_windows_get_the_fixed_answers(self):
        for label in ("welcome", "prefs"):
            for name, (ok, value) in ANSWERS.items():
                with self.subTest(label=label, command=name):
                    self.assertEqual(self.drive.invoke(label, name, url=SHELL_PAGE, args={"on": True}),
                                     expected(ok, value))
                    # Nothing the page sends is read, a byte payload included.
                    self.assertEqual(
                        self.drive.invoke(label, name, bytes=base64.b64encode(b"\x00\xff").decode()),
                        expected(ok, value))

    def test_replies_are_compact_and_keep_their_key_order(self):
        self.drive.proc.stdin.write(
            b'{"op":"invoke","label":"prefs","url":"app://localhost/shell/index.html#/about","command":"app_info"}\n')
        self.drive.proc.stdin.flush()
        line = self.drive.proc.stdout.readline().decode()
        self.assertEqual(
            line,
            '{"ok":true,"reply":{"arch":"x86_64","graphics":null,"os":"windows","system":null,"version":"0.3.20"}}\n')

    def test_every_other_window_or_page_is_refused(self):
        others = [
            ("main", "app://localhost/starting.html"),
            ("main", SHELL_PAGE),
            ("live", "http://127.0.0.1:4100/org/a/home"),
            ("consent", "http://127.0.0.1:4100/autorizar?req=1"),
            ("computers", "app://localhost/computers.html"),
            ("Welcome", SHELL_PAGE),
            ("prefs", "about:blank"),
            ("prefs", "app://localhost/starting.html"),
            ("welcome", "https://evil.example/shell/index.html"),
        ]
        for label, url in others:
            for name in ANSWERS:
                with self.subTest(label=label, url=url, command=name):
                    self.assertEqual(self.drive.invoke(label, name, url=url),
                                     {"ok": False, "error": NOT_THIS_WINDOW})

    def test_an_unreadable_page_address_is_refused_with_its_own_text(self):
        for name in ANSWERS:
            with self.subTest(command=name):
                self.assertEqual(self.drive.invoke("prefs", name, url=None),
                                 {"ok": False, "error": "无法核对窗口"})

    def test_a_web_view_that_is_not_its_windows_only_one_is_refused(self):
        self.assertEqual(self.drive.invoke("prefs", "notify", url=SHELL_PAGE, sole=False),
                         {"ok": False, "error": "current webview is not a WebviewWindow"})

    def test_unknown_names_are_not_found(self):
        for name in ["App_info", "APP_INFO", "notify ", "notify\n", " notify", "notifyx", "noti", "",
                     "app-info", "app_info\u0000", "nichts"]:
            with self.subTest(command=name):
                self.assertEqual(self.drive.invoke("prefs", name, url=SHELL_PAGE),
                                 {"ok": False, "error": f"Command {name} not found"})


if __name__ == "__main__":
    unittest.main()
