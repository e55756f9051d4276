"""The program killed during a restore and launched again: the launch waits for the restore the
killed program left running before it puts the data folder right, whether the home is held then
or the launch's own start waits for it. While it waits, that wait is work on the home the status
names: a stop or hold is answered and recorded at once, other work is refused with the busy
sentence, what the killed run recorded and handed over stays, and no backend runs; once the
restore has ended the status names no work, and the home is as the wish then says."""

import json
import os
import signal
import time
import unittest

from drive import Drive
from test_exit_ends_work import ARGS, SHELL_PAGE, backends, processes, running
from test_killed_during_work import WorkVerbs, lock_free, runs

SETTLE_BUSY = "本机服务正在收尾上次运行留下的工作，请等它完成后再试。"
HANDED_PREFIX = ".archive-for-restore-"
# How long a row looks again at a wait it expects to go on: many times as long as the wait takes to
# notice that it was called off, were it to be.
LOOK_AGAIN_S = 1.5


class LaunchSettle(WorkVerbs):
    def killed_during_restore(self, held):
        """A program killed while its restore runs, launched again with the home held or wished
        running; the new launch and the restore the killed one left (which outlasts the test
        unless the test ends it)."""
        first = self.drive({"desktop_home_restore_sleep_ms": 120_000})
        self.wait_running(first)
        self.restore(first)
        self.wait_until(first, lambda: runs(first, "desktop-home-restore"), "the restore's program")
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
        if held:
            state_file = os.path.join(first.state_dir, "local-server.json")
            with open(state_file, encoding="utf-8") as f:
                state = json.load(f)
            with open(state_file, "w", encoding="utf-8") as f:
                json.dump({**state, "held": True}, f)
        second = Drive(*ARGS, home=first.home)
        self.addCleanup(self.end_processes, second)
        self.addCleanup(second.close)
        orphan = [pid for pid, argv, _ in processes()
                  if "desktop-home-restore" in argv and any(second.home in a for a in argv)]
        self.assertEqual(len(orphan), 1, "not one restore left by the killed program")
        return second, orphan[0]

    def status(self, drive):
        return drive.invoke("prefs", "local_server_status", url=SHELL_PAGE, timeoutMs=5000)["reply"]

    def wait_for_settle(self, drive, orphan):
        """Waits until the status names the launch's wait, while the killed run's restore runs."""
        self.wait_until(drive, lambda: self.status(drive).get("work") == "settle" or not running(orphan),
                        "the launch's wait shown as work", timeout=30)
        self.assertTrue(running(orphan), "the killed run's restore ended before the wait showed")
        self.assertEqual(self.status(drive).get("work"), "settle", "the launch's wait is not shown as work")

    def left_by_the_killed_run(self, drive):
        """The killed run's work record and the folders its restore handed its archive over in."""
        record = os.path.exists(os.path.join(drive.data_dir, "work.pgid"))
        return record, sorted(n for n in os.listdir(drive.data_dir) if n.startswith(HANDED_PREFIX))

    def settle_runs(self, drive):
        """How many times the statuses told so far began to name the launch's wait, and the work the
        last of them names."""
        works = [e["payload"].get("work") for e in drive.send(op="events")["events"]
                 if e["event"] == "local-server://status"]
        began = sum(1 for before, now in zip([None, *works], works) if now == "settle" and before != "settle")
        return began, works[-1] if works else None

    def stays(self, drive, test, what, seconds=LOOK_AGAIN_S):
        """Fails unless `test` holds at every look for `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertTrue(test(), what)
            drive.send(op="wait", ms=50)

    def start_files(self, drive):
        """What a start makes or empties in the data folder, as it is: the backend's log, the port file and
        the owner key, each with its bytes and which file it is."""
        def state(name):
            path = os.path.join(drive.data_dir, name)
            try:
                info = os.stat(path)
            except FileNotFoundError:
                return None
            with open(path, "rb") as f:
                return f.read(), info.st_ino, info.st_mtime_ns
        return {name: state(name) for name in ("backend.log", "backend.port", "owner-key")}

    def end_restore(self, drive, orphan):
        """Ends the killed run's restore and waits for the launch's wait to end with it."""
        os.kill(orphan, signal.SIGKILL)
        self.wait_until(drive, lambda: not running(orphan), "the killed run's restore to end")
        self.wait_until(drive, lambda: "work" not in self.status(drive), "the launch's wait to end")

    def test_verbs_during_a_launchs_wait_for_the_killed_runs_restore_are_answered_at_once(self):
        second, orphan = self.killed_during_restore(held=True)
        self.wait_for_settle(second, orphan)

        # Other work is refused with the busy sentence; a stop is answered and recorded.
        self.assertEqual(second.invoke("prefs", "local_server_backup", url=SHELL_PAGE, timeoutMs=10_000),
                         {"ok": False, "error": SETTLE_BUSY})
        self.assertEqual(second.invoke("prefs", "local_server_stop", url=SHELL_PAGE,
                                       args={"forget": False, "minutes": None}, timeoutMs=10_000),
                         {"ok": True, "reply": None})
        self.assertTrue(running(orphan), "the stop was answered only once the restore had ended")
        self.assertEqual(self.status(second).get("work"), "settle")

        self.end_restore(second, orphan)
        self.assertFalse(os.path.exists(os.path.join(second.data_dir, "work.pgid")))
        after = self.status(second)
        self.assertEqual((after["phase"], after["held"]), ("stopped", True))
        self.assertEqual(backends(second), [], "a backend runs after the stop")
        self.wait_until(second, lambda: lock_free(second), "the data folder let go")
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=10)

    def test_work_asked_while_the_launchs_start_waits_for_the_killed_runs_restore_is_refused(self):
        def backup(drive):
            return drive.invoke("prefs", "local_server_backup", url=SHELL_PAGE, timeoutMs=10_000)

        def restore(drive):
            archive = self.make_backup(drive)
            drive.send(op="dialogs", answers=[{"confirmed": True}])
            return drive.invoke("prefs", "local_server_restore", url=SHELL_PAGE, args={"file": archive},
                                timeoutMs=10_000)

        def export(drive):
            drive.send(op="dialogs", answers=[{"confirmed": True},
                                              {"path": os.path.join(drive.downloads, "home.tar.gz")}])
            self.assertEqual(drive.send(op="click", id="move-out"), {"ok": True})

            def said():
                return [d["message"] for d in drive.send(op="shown")["dialogs"] if d["kind"] == "message"]
            self.wait_until(drive, said, "the export's answer")
            return {"ok": False, "error": said()[0]}

        def erase(drive):
            return drive.invoke("prefs", "local_server_erase", url=SHELL_PAGE, timeoutMs=10_000)

        for name, ask in [("backup", backup), ("restore", restore), ("export", export), ("erase", erase)]:
            with self.subTest(name):
                second, orphan = self.killed_during_restore(held=False)
                self.wait_for_settle(second, orphan)
                left = self.left_by_the_killed_run(second)
                self.assertEqual((left[0], len(left[1])), (True, 1), "the killed run left no record or hand-over")

                self.assertEqual(ask(second), {"ok": False, "error": SETTLE_BUSY})
                self.assertTrue(running(orphan))
                self.assertEqual(self.left_by_the_killed_run(second), left, "what the killed run left was touched")
                self.assertEqual(backends(second), [], "a backend runs beside the killed run's restore")
                self.assertEqual(self.status(second).get("work"), "settle")
                self.assertEqual(os.listdir(second.downloads), [], "a package was made")

                self.end_restore(second, orphan)
                self.wait_until(second, lambda: self.status(second)["phase"] == "running", "the home running")
                self.assertEqual(self.left_by_the_killed_run(second), (False, []))
                self.assertEqual(len(backends(second)), 1)
                self.assertEqual(self.settle_runs(second), (1, None), "the wait shown again, or still, after it ended")
                self.assertEqual(second.send(op="quit"), {"exitCode": 0})
                second.proc.wait(timeout=10)

    def test_a_hold_while_the_launchs_start_waits_is_answered_at_once_and_the_wait_goes_on(self):
        second, orphan = self.killed_during_restore(held=False)
        self.wait_for_settle(second, orphan)
        left = self.left_by_the_killed_run(second)
        files = self.start_files(second)
        self.assertIsNotNone(files["backend.log"], "the killed run left no log")

        self.assertEqual(second.invoke("prefs", "local_server_stop", url=SHELL_PAGE,
                                       args={"forget": False, "minutes": None}, timeoutMs=10_000),
                         {"ok": True, "reply": None})
        self.assertTrue(running(orphan), "the hold was answered only once the restore had ended")
        during = self.status(second)
        self.assertEqual((during.get("work"), during["phase"], during["held"]), ("settle", "stopped", True))
        self.assertEqual(self.left_by_the_killed_run(second), left, "what the killed run left was touched")

        # The hold called the start off, not the wait: it goes on for as long as the restore runs.
        self.stays(second, lambda: self.status(second).get("work") == "settle",
                   "the wait ended with the start while the killed run's restore runs")
        self.assertTrue(running(orphan))
        self.assertEqual(second.invoke("prefs", "local_server_backup", url=SHELL_PAGE, timeoutMs=10_000),
                         {"ok": False, "error": SETTLE_BUSY})
        self.assertEqual(self.left_by_the_killed_run(second), left, "what the killed run left was touched")

        self.end_restore(second, orphan)
        after = self.status(second)
        self.assertEqual((after["phase"], after["held"]), ("stopped", True))
        self.assertEqual(self.left_by_the_killed_run(second), (False, []))
        self.assertEqual(backends(second), [], "a backend runs after the hold")
        self.wait_until(second, lambda: lock_free(second), "the data folder let go")
        self.assertEqual(backends(second), [], "a backend runs after the hold")
        # The start called off went no further once the wait was over: the killed run's log is there to be
        # read, and nothing of a start was made.
        self.assertEqual(self.start_files(second), files, "the start called off went on after the wait")
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=10)

    def test_a_start_then_a_stop_during_a_held_homes_wait_are_each_told_and_the_wait_goes_on(self):
        def told(drive):
            return [(e["payload"]["phase"], e["payload"]["held"], e["payload"].get("work"))
                    for e in drive.send(op="events")["events"] if e["event"] == "local-server://status"]

        def now(drive):
            status = self.status(drive)
            return status["phase"], status["held"], status.get("work")

        second, orphan = self.killed_during_restore(held=True)
        self.wait_for_settle(second, orphan)
        told(second)  # what the launch told so far

        # The start is taken and shown at once; the home starts once the wait is over.
        self.assertEqual(second.invoke("prefs", "local_server_start", url=SHELL_PAGE, timeoutMs=10_000),
                         {"ok": True, "reply": None})
        since_start = []
        self.wait_until(second, lambda: since_start.extend(told(second)) or ("starting", False, "settle") in since_start,
                        "the start during the wait told")
        self.assertTrue(running(orphan))
        self.assertEqual(now(second), ("starting", False, "settle"))

        # A stop calls the waiting start off, not the wait.
        self.assertEqual(second.invoke("prefs", "local_server_stop", url=SHELL_PAGE,
                                       args={"forget": False, "minutes": None}, timeoutMs=10_000),
                         {"ok": True, "reply": None})
        since_stop = []
        self.wait_until(second, lambda: since_stop.extend(told(second)) or ("stopped", True, "settle") in since_stop,
                        "the stop during the wait told")
        self.assertTrue(running(orphan), "the stop was answered only once the restore had ended")
        self.assertEqual(now(second), ("stopped", True, "settle"))

        self.end_restore(second, orphan)
        self.assertEqual(now(second), ("stopped", True, None))
        self.wait_until(second, lambda: lock_free(second), "the data folder let go")
        since_stop.extend(told(second))
        self.assertEqual([t for t in since_stop if t[0] != "stopped" or not t[1]], [],
                         "the home left stopped and held after the stop")
        self.assertEqual(backends(second), [], "a backend runs after the stop")
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
