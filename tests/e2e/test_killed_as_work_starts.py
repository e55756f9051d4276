"""The program killed at the first moment a piece of work's child could act (held there by the
drive's --hold-work-child): the next launch recovers as it does from a kill later, letting the
restore, export or import finish (or ending the backup's tar) before one backend serves `home`, and
finding no record left; and killed while the child is still held, before it ran anything, the child
never runs its program and the home is as it was."""

import os
import tempfile
import unittest

from drive import SOURCE_DIR, Drive, standin_home
from test_exit_ends_work import ARGS, backends, read, running
from test_killed_during_work import SLOW_MS, WorkVerbs, runs, servers

# Its row kills the program at each of several children's start: some twenty seconds.
ROW_BOUND_S = 180


class KilledAsWorkStarts(WorkVerbs):
    def held_drive(self, moment, faults, env):
        """A first launch whose work children are held at `moment`; and the file that names each."""
        folder = tempfile.TemporaryDirectory(prefix="qm-e2e-hold-")
        self.addCleanup(folder.cleanup)
        hold = os.path.join(folder.name, "held")
        drive = Drive(*ARGS, "--hold-work-child", f"{moment}:{hold}", prepare=standin_home(faults), env=env)
        self.addCleanup(self.end_processes, drive)
        self.addCleanup(drive.close)
        return drive, hold

    def test_a_kill_as_each_work_child_starts_is_recovered_as_one_later(self):
        tar = {"PATH": os.path.join(SOURCE_DIR, "stand-ins", "tar") + ":" + os.environ.get("PATH", ""),
               "QM_TAR_STANDIN_HANG": os.devnull}
        # (verb, where it is held, runtime fault switches, environment, how it starts, what its program
        # has among its arguments, the files in `home` afterwards)
        cases = [
            # The backup is made of the home with later.txt in it, and restored.txt added.
            ("restore", "let-go", {"desktop_home_restore_sleep_ms": SLOW_MS}, None, self.restore,
             "desktop-home-restore", {"restored.txt", "later.txt"}),
            ("export", "let-go", {"home_export_sleep_ms": SLOW_MS}, None, self.export, "home-export",
             {"later.txt"}),
            ("import", "let-go", {"home_import_sleep_ms": SLOW_MS}, None, self.import_, "home-import",
             {"later.txt"}),
            ("backup", "let-go", {}, tar, self.backup, "-czf", {"later.txt"}),
            ("restore", "held", {"desktop_home_restore_sleep_ms": SLOW_MS}, None, self.restore,
             "desktop-home-restore", {"later.txt"}),
            ("backup", "held", {}, tar, self.backup, "-czf", {"later.txt"}),
        ]
        for name, moment, faults, env, start, program, kept in cases:
            with self.subTest(f"{name}, {moment}"):
                first, hold = self.held_drive(moment, faults, env)
                self.wait_running(first)
                home = os.path.join(first.data_dir, "home")
                with open(os.path.join(home, "later.txt"), "w") as f:
                    f.write("written before the work")
                backups = os.path.join(first.data_dir, "backups")
                archives_before = set(os.listdir(backups)) if os.path.isdir(backups) else set()
                start(first)
                archives_before |= set(os.listdir(backups)) if os.path.isdir(backups) else set()
                self.wait_until(first, lambda: os.path.exists(hold) and read(hold).endswith("\n"),
                                f"the {name}'s child held")
                child = int(read(hold))

                second = self.relaunch(first)
                if moment == "held":
                    # Its parent gone before it was let go: it ends without running anything.
                    self.wait_until(second, lambda: not running(child), "the held child to end")
                self.wait_running(second)
                self.assertFalse(runs(second, program), "a backend runs while the killed program's work goes on")
                self.assertFalse(running(child))
                self.assertEqual(servers(second), [home], "not one backend serving home")
                self.assertEqual(len(backends(second)), 1)
                self.assertEqual({n for n in os.listdir(home) if n.endswith(".txt")}, kept)
                self.assertFalse(os.path.exists(os.path.join(second.data_dir, "work.pgid")), "a record was left")
                archives = set(os.listdir(backups)) if os.path.isdir(backups) else set()
                self.assertEqual(sorted(archives - archives_before), [], "an archive cut short was left")
                self.assertEqual(second.send(op="quit"), {"exitCode": 0})
                second.proc.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
