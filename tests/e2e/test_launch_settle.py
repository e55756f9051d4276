"""The program killed during a restore and launched again with its home held: the launch waits for
the restore the killed program left running before it puts the data folder right, and while it
waits, that wait is work on the home the status names: a stop is answered and recorded at once,
other work is refused with the busy sentence, and once the restore has ended the status names no
work and the home stays as the stop left it."""

import json
import os
import signal
import unittest

from drive import Drive
from test_exit_ends_work import ARGS, SHELL_PAGE, backends, processes, running
from test_killed_during_work import WorkVerbs, lock_free, runs


class LaunchSettle(WorkVerbs):
    def test_verbs_during_a_launchs_wait_for_the_killed_runs_restore_are_answered_at_once(self):
        # The restore's program outlasts the test unless the test ends it.
        first = self.drive({"desktop_home_restore_sleep_ms": 120_000})
        self.wait_running(first)
        self.restore(first)
        self.wait_until(first, lambda: runs(first, "desktop-home-restore"), "the restore's program")
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
        # Held meanwhile: the next launch starts nothing and only puts the folder right.
        state_file = os.path.join(first.state_dir, "local-server.json")
        with open(state_file, encoding="utf-8") as f:
            state = json.load(f)
        with open(state_file, "w", encoding="utf-8") as f:
            json.dump({**state, "held": True}, f)
        second = Drive(*ARGS, home=first.home)
        self.addCleanup(self.end_processes, second)
        self.addCleanup(second.close)

        def status():
            return second.invoke("prefs", "local_server_status", url=SHELL_PAGE, timeoutMs=5000)["reply"]
        self.wait_until(second, lambda: status().get("work") == "settle", "the launch's wait shown as work")
        orphan = [pid for pid, argv, _ in processes()
                  if "desktop-home-restore" in argv and any(second.home in a for a in argv)]
        self.assertEqual(len(orphan), 1, "not one restore left by the killed program")

        # Other work is refused with the busy sentence; a stop is answered and recorded.
        self.assertEqual(second.invoke("prefs", "local_server_backup", url=SHELL_PAGE, timeoutMs=10_000),
                         {"ok": False, "error": "本机服务正在收尾上次运行留下的工作，请等它完成后再试。"})
        self.assertEqual(second.invoke("prefs", "local_server_stop", url=SHELL_PAGE,
                                       args={"forget": False, "minutes": None}, timeoutMs=10_000),
                         {"ok": True, "reply": None})
        self.assertTrue(running(orphan[0]), "the stop was answered only once the restore had ended")
        self.assertEqual(status().get("work"), "settle")

        os.kill(orphan[0], signal.SIGKILL)
        self.wait_until(second, lambda: "work" not in status(), "the launch's wait to end")
        self.assertFalse(running(orphan[0]))
        self.assertFalse(os.path.exists(os.path.join(second.data_dir, "work.pgid")))
        after = status()
        self.assertEqual((after["phase"], after["held"]), ("stopped", True))
        self.assertEqual(backends(second), [], "a backend runs after the stop")
        self.wait_until(second, lambda: lock_free(second), "the data folder let go")
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=10)



if __name__ == "__main__":
    unittest.main()
