"""Nothing of the program outlives it: a quit during a restore, an export or an
import ends the runtime's sub-command (and what it left in its group) and
records nothing of the cut work; what the backend left outside its group, in a
session of its own, goes at the quit; and after the program was killed while
its backend ignored it, the next launch ends that backend and runs exactly one."""

import array
import fcntl
import json
import os
import signal
import subprocess
import tarfile
import tempfile
import termios
import time
import unittest

from drive import SOURCE_DIR, Drive, standin_home

SHELL_PAGE = "app://localhost/shell/index.html"
ARGS = ("--poll-ms", "50", "--health-wait-ms", "60000")
# The quit must leave nothing of ours running after this long.
QUIT_BOUND_S = 5
# A slowed sub-command outlasts every test by far, unless it is killed.
SLOW_MS = 120_000


def processes():
    """(pid, command line as a list, working folder) of every process we may look at."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(f"/proc/{name}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            cwd = os.readlink(f"/proc/{name}/cwd")
        except OSError:
            continue
        if state != "Z":
            found.append((int(name), argv, cwd))
    return found


def ours(drive):
    """The live processes that work on this test's folders, the drive itself aside."""
    return sorted(pid for pid, argv, cwd in processes()
                  if pid != drive.proc.pid and (cwd.startswith(drive.home) or any(drive.home in a for a in argv)))


def backends(drive):
    """The backends serving this test's home."""
    home = os.path.join(drive.data_dir, "home")
    return sorted(pid for pid, argv, cwd in processes() if cwd == home and "server" in argv)


def read(path):
    with open(path) as f:
        return f.read()


def running(pid):
    return any(p == pid for p, _, _ in processes())


def parent(pid):
    """The parent of a process, live or a zombie; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


class ExitTest(unittest.TestCase):
    def drive(self, faults, args=(), **kwargs):
        drive = Drive(*ARGS, *args, prepare=standin_home(faults), **kwargs)
        self.addCleanup(self.end_processes, drive)
        self.addCleanup(drive.close)
        return drive

    def end_processes(self, drive):
        # A failing test leaves nothing running for the next.
        for pid in ours(drive):
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass

    def wait_until(self, drive, test, what, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if test():
                return
            if drive.proc.poll() is None:
                drive.send(op="wait", ms=50)
            else:
                time.sleep(0.05)
        self.fail("gave up waiting for " + what)

    def make_backup(self, drive, at=None):
        """An archive of the home as it is, in the backups folder, named for `at` (seconds; now unless
        given)."""
        folder = os.path.join(drive.data_dir, "backups")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        archive = os.path.join(folder, f"quillmar-{int(time.time()) if at is None else at}.tar.gz")
        home = os.path.join(drive.data_dir, "home")
        with tarfile.open(archive, "w:gz") as tar:
            for folder, _, names in os.walk(home):
                for path in (folder, *(os.path.join(folder, name) for name in names)):
                    try:
                        tar.add(path, arcname=os.path.normpath(os.path.join("home", os.path.relpath(path, home))),
                                recursive=False)
                    except FileNotFoundError:
                        pass  # a file the running backend replaced meanwhile
        return archive

    def start_restore(self, drive, archive):
        """Asks for a restore from `archive`, confirmed, and goes on while it runs; gives the call's id."""
        drive.send(op="dialogs", answers=[{"confirmed": True}])
        started = drive.invoke("prefs", "local_server_restore", url=SHELL_PAGE, args={"file": archive}, wait=False)
        self.assertEqual(started.keys(), {"pending"})
        return started["pending"]

    def wait_running(self, drive):
        phases = []

        def up():
            phases.extend(e["payload"]["phase"] for e in drive.send(op="events")["events"]
                          if e["event"] == "local-server://status")
            return "running" in phases
        self.wait_until(drive, up, "the home running")


class QuitDuringWork(ExitTest):
    def local_state(self, drive):
        try:
            with open(os.path.join(drive.state_dir, "local-server.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def test_a_quit_ends_the_sub_command_and_records_nothing_of_it(self):
        def restore(drive):
            archive = self.make_backup(drive)
            self.start_restore(drive, archive)
            return [os.path.basename(archive)]

        def export(drive):
            drive.send(op="dialogs", answers=[{"confirmed": True},
                                              {"path": os.path.join(drive.downloads, "home.tar.gz")}])
            self.assertEqual(drive.send(op="click", id="move-out"), {"ok": True})

        def import_(drive):
            drive.send(op="dialogs", answers=[{"path": os.path.join(drive.downloads, "home.tar.gz")}])
            self.assertEqual(drive.send(op="click", id="move-in"), {"ok": True})

        def backup(drive):
            self.assertEqual(drive.invoke("prefs", "local_server_backup", url=SHELL_PAGE, wait=False).keys(),
                             {"pending"})

        def runs(subcommand):
            return lambda drive: any(subcommand in argv for _, argv, _ in processes()
                                     if any(drive.home in a for a in argv))

        # (verb, runtime fault switches, environment, how it starts (answering the archives it
        # made), when its program runs).
        tar = {"PATH": os.path.join(SOURCE_DIR, "stand-ins", "tar") + ":" + os.environ.get("PATH", "")}
        cases = [
            ("restore", {"desktop_home_restore_sleep_ms": SLOW_MS}, {}, restore, runs("desktop-home-restore")),
            ("export", {"home_export_sleep_ms": SLOW_MS}, {}, export, runs("home-export")),
            ("import", {"home_import_sleep_ms": SLOW_MS}, {}, import_, runs("home-import")),
            ("backup", {}, tar, backup, runs("-czf")),
        ]
        for name, faults, env, start, started in cases:
            with self.subTest(name):
                pid_dir = tempfile.TemporaryDirectory(prefix="qm-e2e-pids-")
                self.addCleanup(pid_dir.cleanup)
                pids = os.path.join(pid_dir.name, "pids")
                drive = self.drive({**faults, "leave_helper": pids},
                                   env={**env, "QM_TAR_STANDIN_HANG": pids} if env else None)
                self.wait_running(drive)
                marker = os.path.join(drive.data_dir, "home", "marker.txt")
                with open(marker, "w") as f:
                    f.write("kept")
                state_before = self.local_state(drive)
                data_before = set(os.listdir(drive.data_dir))
                backups = os.path.join(drive.data_dir, "backups")

                archives_before = set(os.listdir(backups)) if os.path.isdir(backups) else set()

                archives_before |= set(start(drive) or ())
                self.wait_until(drive, lambda: started(drive), f"the {name}'s program")
                # The backend's helper came first; the program's own (or the tar) comes next.
                self.wait_until(drive, lambda: read(pids).count("\n") >= 2, "the program's process id")
                helper = int(read(pids).split()[-1])

                self.assertEqual(drive.send(op="quit"), {"exitCode": 0})
                drive.proc.wait(timeout=QUIT_BOUND_S)
                quit_at = time.monotonic()
                while ours(drive) and time.monotonic() - quit_at < QUIT_BOUND_S:
                    time.sleep(0.05)
                self.assertEqual(ours(drive), [], "left running after the quit")
                self.assertFalse(running(helper), "what the program left in its group was left running")

                # Nothing of the cut work counts as done: the home is where it was, as it was, and
                # no archive was begun that looks made.
                self.assertEqual(read(marker), "kept")
                self.assertEqual(self.local_state(drive), state_before)
                self.assertEqual(sorted(set(os.listdir(drive.data_dir)) - data_before - {"backups"}), [])
                archives = set(os.listdir(backups)) if os.path.isdir(backups) else set()
                self.assertEqual(sorted(a for a in archives - archives_before if a.endswith(".tar.gz")), [])


class HelpersTheBackendLeft(ExitTest):
    def test_what_the_backend_leaves_comes_to_the_program_and_goes_no_later_than_its_quit(self):
        pid_dir = tempfile.TemporaryDirectory(prefix="qm-e2e-pids-")
        self.addCleanup(pid_dir.cleanup)
        files = {name: os.path.join(pid_dir.name, name) for name in ("session", "orphaned")}
        drive = self.drive({"leave_session_helper": files["session"], "leave_orphaned_helper": files["orphaned"]},
                           args=("--reap-ms", "50"))
        self.wait_running(drive)
        self.wait_until(drive, lambda: all(os.path.exists(f) and read(f).endswith("\n") for f in files.values()),
                        "the backend's helpers")
        session, orphaned = (int(read(files[name])) for name in ("session", "orphaned"))
        for pid in (session, orphaned):
            self.addCleanup(lambda pid=pid: running(pid) and os.kill(pid, signal.SIGKILL))
        # The helper whose parent ended at once came to the program, not to init.
        self.assertEqual(parent(orphaned), drive.proc.pid)

        # A stop ends the backend's group: the helper in it goes, and is reaped by the program,
        # while the one in a session of its own runs on, now the program's child.
        self.assertEqual(drive.invoke("prefs", "local_server_stop", url=SHELL_PAGE,
                                      args={"forget": False, "minutes": None}), {"ok": True, "reply": None})
        self.wait_until(drive, lambda: parent(orphaned) != drive.proc.pid, "the helper in the group reaped")
        self.assertTrue(running(session))
        self.assertEqual(parent(session), drive.proc.pid)

        self.assertEqual(drive.send(op="quit"), {"exitCode": 0})
        drive.proc.wait(timeout=QUIT_BOUND_S)
        # Ended before the program did, not left to end later.
        self.assertFalse(running(session), "the helper in a session of its own outlived the quit")


class SignalsThatAskToEnd(ExitTest):
    def awaiting_a_restore(self, drive):
        """A restore, confirmed, runs its (slowed) program, and the program waits for its answer."""
        pending = self.start_restore(drive, self.make_backup(drive))
        self.wait_until(drive, lambda: any("desktop-home-restore" in argv for _, argv, _ in processes()
                                           if any(drive.home in a for a in argv)), "the restore's program")
        # Its answer is not read: the program waits in this call when the signal comes.
        drive.proc.stdin.write((json.dumps({"op": "answer", "id": pending, "timeoutMs": 60_000}) + "\n").encode())
        drive.proc.stdin.flush()
        unread = array.array("i", [0])

        def taken():
            fcntl.ioctl(drive.proc.stdin.fileno(), termios.FIONREAD, unread)
            return unread[0] == 0
        end = time.monotonic() + 60
        while not taken():
            self.assertLess(time.monotonic(), end, "the program never read the wait for the answer")
            time.sleep(0.01)

    def test_each_ends_the_program_as_its_quit_does(self):
        # A kill or a service manager (SIGTERM), the session's end (SIGHUP): the backend, the
        # helper in its group and the one in a session of its own go; a call the program waits
        # on then goes unanswered, and the program ends no later.
        # (name, signal, runtime fault switches, what the program is doing when the signal comes).
        cases = [
            ("SIGTERM", signal.SIGTERM, {}, None),
            ("SIGHUP", signal.SIGHUP, {}, None),
            ("SIGTERM while a confirmed restore's answer is awaited", signal.SIGTERM,
             {"desktop_home_restore_sleep_ms": SLOW_MS}, self.awaiting_a_restore),
        ]
        for name, sig, faults, waiting in cases:
            with self.subTest(name):
                pid_dir = tempfile.TemporaryDirectory(prefix="qm-e2e-pids-")
                self.addCleanup(pid_dir.cleanup)
                files = {name: os.path.join(pid_dir.name, name) for name in ("group", "session")}
                drive = self.drive({**faults, "leave_helper": files["group"], "leave_session_helper": files["session"]})
                self.wait_running(drive)
                self.wait_until(drive, lambda: all(os.path.exists(f) and read(f).endswith("\n")
                                                   for f in files.values()), "the backend's helpers")
                helpers = [int(pid) for name in ("group", "session") for pid in read(files[name]).split()]
                for pid in helpers:
                    self.addCleanup(lambda pid=pid: running(pid) and os.kill(pid, signal.SIGKILL))
                self.assertNotEqual(backends(drive), [])
                if waiting:
                    waiting(drive)

                drive.proc.send_signal(sig)
                try:
                    code = drive.proc.wait(timeout=QUIT_BOUND_S)
                except subprocess.TimeoutExpired:
                    self.fail(f"the program still runs {QUIT_BOUND_S} s after the signal")
                # Ended before the program did, not left to end later.
                self.assertEqual([pid for pid in helpers if running(pid)], [], "a helper outlived the program")
                self.assertEqual(ours(drive), [], "left running after the program ended")
                self.assertEqual(code, 0, "not the exit of a quit")


class KilledProgram(ExitTest):
    def test_the_next_launch_ends_the_backend_a_killed_program_left_and_runs_one(self):
        first = self.drive({"ignore_supervisor": True})
        self.wait_running(first)
        [orphan] = backends(first)
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
        # Twice as long as the backend would take to notice, did it watch us.
        time.sleep(2)
        self.assertTrue(running(orphan), "the backend did not outlive the program: nothing to test")

        second = Drive(*ARGS, home=first.home)
        self.addCleanup(second.close)
        self.wait_running(second)
        self.assertFalse(running(orphan), "the earlier backend still runs")
        [backend] = backends(second)
        with open(f"/proc/{backend}/stat") as f:
            self.assertEqual(int(f.read().rsplit(")", 1)[1].split()[1]), second.proc.pid)
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
        second.proc.wait(timeout=QUIT_BOUND_S)


if __name__ == "__main__":
    unittest.main()
