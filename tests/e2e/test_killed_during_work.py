"""The program killed during a piece of work and launched again at once: by the time the new
launch's home runs, the runtime's sub-command the killed program left has finished (or the
backup's tar was ended), so one backend serves `home` with what the work made of it and no
archive cut short is left; a data folder left between a restore's two renames gets the home that
restore set aside back at launch, whether or not the home starts then (and the windows say so),
never an earlier one; and an erase killed between its moves
and its save is finished at the next launch, which says where the data went instead of making a new
empty home."""

import fcntl
import json
import os
import signal
import time
import unittest

from drive import SOURCE_DIR, Drive, standin_home
from test_exit_ends_work import ARGS, SHELL_PAGE, ExitTest, backends, processes, read

# Long enough that the killed program's sub-command still runs when the next launch gets going.
SLOW_MS = 4000


def runs(drive, what):
    """Whether a process working on this test's folders has `what` among its arguments."""
    return any(what in argv for _, argv, _ in processes() if any(drive.home in a for a in argv))


def lock_free(drive):
    """Whether this process can take the data folder's lock now (and lets it go at once)."""
    try:
        fd = os.open(os.path.join(drive.data_dir, "backend.lock"), os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def servers(drive):
    """The working folders of every backend of this test's folders."""
    return sorted(cwd for _, argv, cwd in processes() if "server" in argv and cwd.startswith(drive.home))


class WorkVerbs(ExitTest):
    """Starting each piece of work, and launching the program again after killing it."""

    def relaunch(self, first, **kwargs):
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
        second = Drive(*ARGS, home=first.home, **kwargs)
        self.addCleanup(self.end_processes, second)
        self.addCleanup(second.close)
        return second

    def make_backup(self, drive, at=None):
        """An archive of the home holding restored.txt, which the home itself then lacks."""
        home = os.path.join(drive.data_dir, "home")
        with open(os.path.join(home, "restored.txt"), "w") as f:
            f.write("from the backup")
        # Taken while the backend runs, which replaces its files meanwhile.
        archive = super().make_backup(drive, int(time.time()) - 100 if at is None else at)
        os.remove(os.path.join(home, "restored.txt"))
        return archive

    def restore(self, drive):
        self.start_restore(drive, self.make_backup(drive))

    def export(self, drive):
        drive.send(op="dialogs", answers=[{"confirmed": True},
                                          {"path": os.path.join(drive.downloads, "home.tar.gz")}])
        self.assertEqual(drive.send(op="click", id="move-out"), {"ok": True})

    def import_(self, drive):
        # No package there: the import runs, and fails once it looks.
        drive.send(op="dialogs", answers=[{"path": os.path.join(drive.downloads, "home.tar.gz")}])
        self.assertEqual(drive.send(op="click", id="move-in"), {"ok": True})

    def backup(self, drive):
        self.assertEqual(drive.invoke("prefs", "local_server_backup", url=SHELL_PAGE, wait=False).keys(),
                         {"pending"})

    def wait_killed(self, drive, timeout=60):
        """The program's exit code once it has ended; it runs its work only while it is spoken to."""
        end = time.monotonic() + timeout
        while drive.proc.poll() is None and time.monotonic() < end:
            try:
                drive.send(op="wait", ms=50)
            except (EOFError, OSError):
                break
        return drive.proc.wait(timeout=10)


class KilledDuringWork(WorkVerbs):
    def test_the_next_launch_lets_the_work_end_before_one_backend_serves_home(self):
        tar_dir = os.path.join(SOURCE_DIR, "stand-ins", "tar")
        # (verb, runtime fault switches, environment of the killed program, how it starts, what its
        # program has among its arguments, the files in `home` afterwards)
        cases = [
            ("restore", {"desktop_home_restore_sleep_ms": SLOW_MS}, None, self.restore, "desktop-home-restore",
             {"restored.txt"}),
            ("export", {"home_export_sleep_ms": SLOW_MS}, None, self.export, "home-export", {"later.txt"}),
            ("backup", {}, {"PATH": tar_dir + ":" + os.environ.get("PATH", "")}, self.backup, "-czf",
             {"later.txt"}),
        ]
        for name, faults, env, start, program, kept in cases:
            with self.subTest(name):
                first = self.drive(faults, env=env and {**env, "QM_TAR_STANDIN_HANG": os.devnull})
                self.wait_running(first)
                backups = os.path.join(first.data_dir, "backups")
                archives_before = set(os.listdir(backups)) if os.path.isdir(backups) else set()
                start(first)
                home = os.path.join(first.data_dir, "home")
                with open(os.path.join(home, "later.txt"), "w") as f:
                    f.write("written before the work")
                archives_before |= set(os.listdir(backups)) if os.path.isdir(backups) else set()
                self.wait_until(first, lambda: runs(first, program), f"the {name}'s program")

                second = self.relaunch(first)
                self.wait_running(second)
                self.assertFalse(runs(second, program), "a backend runs while the killed program's work goes on")
                # Had the work gone on, it would show in a while: wait for it to end, bounded.
                self.wait_until(second, lambda: not runs(second, program), f"the {name}'s program to end")
                self.assertEqual(servers(second), [home], "not one backend serving home")
                self.assertEqual(len(backends(second)), 1)
                self.assertEqual({n for n in os.listdir(home) if n.endswith(".txt")}, kept)
                archives = set(os.listdir(backups)) if os.path.isdir(backups) else set()
                self.assertEqual(sorted(archives - archives_before), [], "an archive cut short was left")
                self.assertEqual(second.send(op="quit"), {"exitCode": 0})
                second.proc.wait(timeout=10)

    def test_a_restore_cut_between_its_renames_gets_its_home_back_at_launch_whatever_the_wish(self):
        # (the wish the killed program left, whether the launch starts the home)
        cases = [
            ("running", {"installed": True, "run": True}, True),
            ("held until started", {"installed": True, "run": True, "held": True}, False),
            ("held for a time", {"installed": True, "run": True, "held": True,
                                 "heldUntil": int(time.time() * 1000) + 3_600_000}, False),
            ("stopped here", {"installed": True, "run": False}, False),
        ]
        for name, wish, starts in cases:
            with self.subTest(name):
                self.cut_restore_put_back(wish, starts)

    def cut_restore_put_back(self, wish, starts):
        def lay_out(drive):
            standin_home(home=False)(drive)
            # An earlier restore's set-aside home, newer by name: not this restore's.
            earlier = os.path.join(drive.data_dir, "home-before-restore-200")
            os.makedirs(earlier)
            aside = os.path.join(drive.data_dir, "home-before-restore-100")
            os.makedirs(aside)
            with open(os.path.join(aside, "marker.txt"), "w") as f:
                f.write("kept")
            # The record the cut restore left: it found the home that is now set aside.
            found = os.lstat(aside)
            with open(os.path.join(drive.data_dir, "work.pgid"), "w") as f:
                json.dump({"pid": 4194304, "start": 1, "boot": "the boot it was cut in", "finish": True,
                           "exe": {"dev": 1, "ino": 1, "path": "/runtime"},
                           "restore": {"home": {"dev": found.st_dev, "ino": found.st_ino}}}, f)
            os.makedirs(os.path.join(drive.data_dir, ".restore-1a2b3c", "home"))
            with open(os.path.join(drive.data_dir, ".restore-1a2b3c", "home", "restored.txt"), "w") as f:
                f.write("unpacked")
            # The state the killed program left.
            os.makedirs(drive.state_dir, exist_ok=True)
            with open(os.path.join(drive.state_dir, "local-server.json"), "w") as f:
                json.dump(wish, f)

        drive = Drive(*ARGS, prepare=lay_out)
        self.addCleanup(self.end_processes, drive)
        self.addCleanup(drive.close)
        home = os.path.join(drive.data_dir, "home")
        seen = []

        def statuses():
            seen.extend(e["payload"] for e in drive.send(op="events")["events"]
                        if e["event"] == "local-server://status")
            return seen
        if starts:
            self.wait_until(drive, lambda: any(s["phase"] == "running" for s in statuses()), "the home running")
            self.assertEqual(servers(drive), [home])
        else:
            self.wait_until(drive, lambda: os.path.exists(os.path.join(home, "marker.txt")), "the home put back")
            # Settled, and the folder let go: another program may take it.
            self.wait_until(drive, lambda: lock_free(drive), "the data folder let go")
            self.assertEqual(backends(drive), [])
        self.assertEqual(read(os.path.join(home, "marker.txt")), "kept")
        self.assertEqual(sorted(n for n in os.listdir(drive.data_dir) if "restore" in n), ["home-before-restore-200"])
        self.assertFalse(os.path.exists(os.path.join(drive.data_dir, "work.pgid")))
        # Said by the windows, in the user's language: the status carries it to the first that asks.
        self.wait_until(drive, lambda: any("putBack" in s for s in statuses()), "the news of the home put back")
        # Nothing of the killed run was left running: the settle never showed as work.
        self.assertEqual([s["work"] for s in statuses() if "work" in s], [])
        first = drive.invoke("prefs", "local_server_status", url=SHELL_PAGE)["reply"]
        self.assertIsInstance(first.get("putBack", {}).get("at"), int)
        self.assertNotIn("putBack", drive.invoke("welcome", "local_server_status", url=SHELL_PAGE)["reply"])
        self.assertEqual([d for d in drive.send(op="shown")["dialogs"] if d["kind"] == "message"], [])
        if not starts:
            self.assertEqual(backends(drive), [], "a home the wish keeps stopped was started")
        self.assertEqual(drive.send(op="quit"), {"exitCode": 0})
        drive.proc.wait(timeout=10)
        self.assertIn("home-before-restore-100", drive.proc.stderr.read().decode())

    def test_an_erase_killed_before_its_save_is_finished_at_the_next_launch(self):
        first = Drive(*ARGS, "--kill-erase-at", "moved", prepare=standin_home())
        self.addCleanup(self.end_processes, first)
        self.addCleanup(first.close)
        self.wait_running(first)
        data = first.data_dir
        with open(os.path.join(data, "home", "chat.txt"), "w") as f:
            f.write("the user's")
        key = read(os.path.join(data, "owner-key"))
        self.assertEqual(first.invoke("prefs", "local_server_erase", url=SHELL_PAGE, wait=False).keys(),
                         {"pending"})
        self.assertEqual(self.wait_killed(first), -signal.SIGKILL)
        erased = [n for n in os.listdir(data) if n.startswith("erased-")]
        self.assertEqual(len(erased), 1)
        folder = os.path.join(data, erased[0])
        # Cut where it was asked to be: everything moved, the state not yet saved.
        self.assertFalse(os.path.exists(os.path.join(data, "home")))
        with open(os.path.join(first.state_dir, "local-server.json"), encoding="utf-8") as f:
            self.assertTrue(json.load(f)["installed"])

        second = Drive(*ARGS, home=first.home)
        self.addCleanup(self.end_processes, second)
        self.addCleanup(second.close)
        # The welcome window is told to show the owner's screen once the erase is done; the page
        # takes that mode when it loads, as this does.
        self.wait_until(second, lambda: second.invoke("welcome", "welcome_mode_take", url=SHELL_PAGE)
                        == {"ok": True, "reply": "owner"}, "the welcome window in owner mode")
        status = second.invoke("welcome", "local_server_status", url=SHELL_PAGE)["reply"]
        self.assertEqual((status["installed"], status["erased"]), ("none", folder))
        self.assertTrue(second.window("welcome")["visible"])
        self.assertIsNone(second.window("main"))
        self.assertFalse(os.path.exists(os.path.join(data, "home")), "a new home was made")
        self.assertFalse(os.path.exists(os.path.join(data, "owner-key")), "a new owner key was made")
        self.assertEqual(backends(second), [])
        self.assertEqual(read(os.path.join(folder, "home", "chat.txt")), "the user's")
        self.assertEqual(read(os.path.join(folder, "owner-key")), key)
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
