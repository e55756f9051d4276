"""Local server control through the assembled application against the stand-in
runtime: start, stop and hold, restart, backups with the system's tar (and a
failing one), restore (from a second mount of the data folder's disk too),
erase, diagnostics, the setup task, the server list and the links out. After
each stop the backend child is gone."""

import errno
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

from drive import Drive, SOURCE_DIR, standin_home

# Its rows take seconds; each has a minute (see bounds.py).
ROW_BOUND_S = 60

SHELL_PAGE = "app://localhost/shell/index.html"
TAR_STANDIN = os.path.join(SOURCE_DIR, "stand-ins", "tar")
ARGS = ("--poll-ms", "50", "--health-wait-ms", "60000")


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
            found.append(int(name))
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Shell(unittest.TestCase):
    PREPARE = staticmethod(standin_home())
    ENV = None
    WRAP = ()

    def setUp(self):
        self.drive = Drive(*ARGS, prepare=self.PREPARE, env=self.ENV, wrap=self.WRAP)
        self.addCleanup(self.drive.close)
        self.events = []

    def call(self, command, **args):
        return self.drive.invoke("prefs", command, url=SHELL_PAGE, args=args)

    def ok(self, command, **args):
        answer = self.call(command, **args)
        self.assertTrue(answer.get("ok"), (command, answer))
        return answer["reply"]

    def collect(self):
        self.events += self.drive.send(op="events")["events"]
        return self.events

    def phases(self):
        return [e["payload"]["phase"] for e in self.collect() if e["event"] == "local-server://status"]

    def wait_until(self, test, what, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if test():
                return
            self.drive.send(op="wait", ms=50)
        self.fail("gave up waiting for " + what + "\n" + self.diagnosis())

    def diagnosis(self):
        """What the program and its home showed when a wait gave up."""
        try:
            log = read(os.path.join(self.drive.data_dir, "backend.log"))[-2000:]
        except OSError as error:
            log = str(error)
        return (f"events: {json.dumps(self.events)[-3000:]}\n"
                f"status: {self.call('local_server_status')}\n"
                f"backend children: {self.backend_children()}\n"
                f"backend.log (end): {log}\n"
                f"stderr: {self.drive.stderr_so_far()[-3000:]}")

    def wait_phase(self, phase, count=1):
        self.wait_until(lambda: self.phases().count(phase) >= count, f"phase {phase} #{count}")

    def local_state(self):
        return json.loads(read(os.path.join(self.drive.state_dir, "local-server.json")))

    def backend_children(self):
        return children(self.drive.proc.pid)


class StartStopHold(Shell):
    def test_stop_hold_start_forget_and_restart(self):
        self.wait_phase("running")
        self.assertEqual(len(self.backend_children()), 1)

        self.assertIsNone(self.ok("local_server_stop", forget=False, minutes=None))
        self.assertEqual(self.phases()[-1], "stopped")
        self.assertEqual(self.backend_children(), [])
        state = self.local_state()
        self.assertEqual((state["run"], state["held"], state["heldUntil"]), (True, True, None))

        self.assertIsNone(self.ok("local_server_start"))
        self.wait_phase("running", 2)
        state = self.local_state()
        self.assertEqual((state["run"], state["held"], state["heldUntil"]), (True, False, None))

        before = int(time.time() * 1000)
        self.assertIsNone(self.ok("local_server_stop", forget=False, minutes=60))
        held_until = self.local_state()["heldUntil"]
        self.assertTrue(before + 3_600_000 <= held_until <= int(time.time() * 1000) + 3_600_000, held_until)
        self.assertEqual(self.backend_children(), [])

        # A restart starts a held home and writes nothing: the hold stays
        # saved for the next launch.
        saved = read(os.path.join(self.drive.state_dir, "local-server.json"))
        self.assertIsNone(self.ok("local_server_restart"))
        self.wait_phase("running", 3)
        self.assertEqual(len(self.backend_children()), 1)
        self.assertEqual(read(os.path.join(self.drive.state_dir, "local-server.json")), saved)
        self.assertEqual(self.local_state()["heldUntil"], held_until)

        self.assertIsNone(self.ok("local_server_stop", forget=True, minutes=30))
        state = self.local_state()
        self.assertEqual((state["run"], state["held"], state["heldUntil"]), (False, False, None))
        self.assertEqual(self.backend_children(), [])
        self.assertEqual(self.call("local_server_stop", forget=True, minutes=-1)["ok"], False)


class Backups(Shell):
    def test_backup_lists_the_home_and_the_owner_key_and_restarts_the_home(self):
        self.wait_phase("running")
        with open(os.path.join(self.drive.data_dir, "home", "marker.txt"), "w") as f:
            f.write("before")
        archive = self.ok("local_server_backup")
        self.assertTrue(os.path.basename(archive).startswith("quillmar-"), archive)
        self.assertEqual(os.stat(archive).st_mode & 0o777, 0o600)
        members = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True, check=True).stdout.split()
        self.assertIn("home/marker.txt", members)
        self.assertIn("owner-key", members)
        self.wait_phase("running", 2)
        # Stopped for the backup, its end, then the start that follows it.
        self.assertEqual(self.phases()[2:], ["stopped", "stopped", "starting", "running"])

        status = self.ok("local_server_status")
        self.assertEqual([f["path"] for f in status["backups"]["files"]], [archive])

    def test_a_backup_restores_the_home_it_was_made_from(self):
        self.wait_phase("running")
        marker = os.path.join(self.drive.data_dir, "home", "marker.txt")
        with open(marker, "w") as f:
            f.write("before")
        archive = self.ok("local_server_backup")
        self.wait_phase("running", 2)
        with open(marker, "w") as f:
            f.write("after")

        for file, error in (("", "没有这份备份"), ("/etc/passwd", "只能从这里的备份恢复"),
                            (archive + ".missing", "没有这份备份")):
            self.assertEqual(self.call("local_server_restore", file=file), {"ok": False, "error": error})
        self.drive.send(op="dialogs", answers=[{"confirmed": False}])
        self.assertEqual(self.call("local_server_restore", file=archive), {"ok": False, "error": "已取消恢复"})
        self.assertEqual(read(marker), "after")

        self.drive.send(op="dialogs", answers=[{"confirmed": True}])
        self.assertIsNone(self.ok("local_server_restore", file=archive))
        self.wait_phase("running", 3)
        self.assertEqual(read(marker), "before")
        self.assertEqual(self.phases()[-3:], ["stopped", "starting", "running"])
        shown = self.drive.send(op="shown")["dialogs"]
        self.assertEqual([d["title"] for d in shown], ["恢复这份家的备份", "恢复这份家的备份"])


def mounts_of_its_own():
    """Whether a program can be run here in a mount namespace of its own, with a disk of memory mounted."""
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "probe", folder],
                              capture_output=True, timeout=60).returncode == 0


# The program in a mount namespace of its own, where a 16 MiB disk of memory holds the data folder and
# the copy folder, each through a mount of its own (a bind mount): one disk, yet the system links nothing
# from one to the other.
SECOND_MOUNT = ("unshare", "-m", "--propagation", "private", "sh", "-c", """set -e
mount -t tmpfs -o size=16m,mode=0700 quillmar-test "$HOME/disk"
mkdir "$HOME/disk/data" "$HOME/disk/usb"
cp -a "$HOME/data/." "$HOME/disk/data/"
mount --bind "$HOME/disk/data" "$HOME/data"
mount --bind "$HOME/disk/usb" "$HOME/usb"
exec "$@"
""", "sh")


def home_on_a_disk_of_its_own(drive):
    standin_home()(drive)
    for folder in ("disk", "usb"):
        os.makedirs(os.path.join(drive.home, folder))
    # Some 1 MiB that does not compress, so that the archive is as large.
    with open(os.path.join(drive.data_dir, "home", "photo.raw"), "wb") as f:
        f.write(os.urandom(1 << 20))


class OnADiskOfItsOwn(Shell):
    """The program with its data folder on a disk of memory of its own (SECOND_MOUNT)."""
    PREPARE = staticmethod(home_on_a_disk_of_its_own)
    WRAP = SECOND_MOUNT

    def setUp(self):
        if not mounts_of_its_own():
            self.skipTest("no mount namespace of its own can be made here")
        super().setUp()
        self.usb = os.path.join(self.drive.home, "usb")

    def seen(self, path):
        """The path as the program sees it, in its own mount namespace."""
        return f"/proc/{self.drive.proc.pid}/root{path}"


class RestoreFromASecondMount(OnADiskOfItsOwn):
    """A restore from the copy folder, on the data folder's disk but through a mount of its own: the
    link planned there is refused, so the archive is copied into the data folder first, and unpacked
    there too. Without room for it twice (in whole pages, and 1 MiB besides) it is refused before the home
    stops, with the room it needs and the room there is."""
    NO_ROOM = re.compile(r"数据文件夹所在的磁盘空间不够恢复这份备份：至少需要 ([0-9]+) 字节可用，现在只有 ([0-9]+) 字节")

    def wait_running_after(self, told):
        self.wait_until(lambda: "running" in self.phases()[told:], "the phase running")

    def marked_backup_in_the_copy_folder(self):
        """A backup of the home marked "before", copied into the copy folder, then the mark changed; the
        copy's path."""
        self.wait_phase("running")
        marker = self.seen(os.path.join(self.drive.data_dir, "home", "marker.txt"))
        with open(marker, "w") as f:
            f.write("before")
        self.assertIsNone(self.ok("local_server_backups_set", nightly=False, copyTo=self.usb))
        # The settings' status tells the phase too: what counts is what follows the backup.
        told = len(self.phases())
        archive = self.ok("local_server_backup")
        self.wait_running_after(told)
        with open(marker, "w") as f:
            f.write("after")
        copy = os.path.join(self.usb, os.path.basename(archive))
        self.assertTrue(os.path.isfile(self.seen(copy)), copy)
        return copy

    def test_with_room_for_it_twice_the_home_is_restored(self):
        copy = self.marked_backup_in_the_copy_folder()
        told = len(self.phases())
        self.drive.send(op="dialogs", answers=[{"confirmed": True}])
        self.assertIsNone(self.ok("local_server_restore", file=copy))
        self.wait_running_after(told)
        self.assertEqual(read(self.seen(os.path.join(self.drive.data_dir, "home", "marker.txt"))), "before")

    def test_with_room_for_it_once_it_is_refused_and_the_home_runs_on(self):
        copy = self.marked_backup_in_the_copy_folder()
        size = os.stat(self.seen(copy)).st_size
        disk = os.statvfs(self.seen(self.drive.data_dir))
        # Room for the archive and half as much again.
        with open(self.seen(os.path.join(self.drive.home, "disk", "filler")), "wb") as f:
            os.posix_fallocate(f.fileno(), 0, disk.f_bavail * disk.f_frsize - size * 3 // 2)
        told = len(self.phases())
        running = self.backend_children()
        self.assertEqual(len(running), 1)
        # Should the question come, the restore goes ahead.
        self.drive.send(op="dialogs", answers=[{"confirmed": True}])
        reply = self.call("local_server_restore", file=copy)
        self.assertFalse(reply["ok"], reply)
        refused = self.NO_ROOM.fullmatch(reply["error"])
        self.assertIsNotNone(refused, reply)
        need, free = int(refused[1]), int(refused[2])
        self.assertEqual(need, 2 * ((size + 4095) // 4096 * 4096) + (1 << 20))
        self.assertLess(free, need)
        self.assertEqual(self.drive.send(op="shown")["dialogs"], [])
        self.assertNotIn("stopped", self.phases()[told:])
        self.assertEqual(self.backend_children(), running)
        self.assertEqual(read(self.seen(os.path.join(self.drive.data_dir, "home", "marker.txt"))), "after")


class WorkOnADiskThatRefusesWrites(OnADiskOfItsOwn):
    """Back up now and erase, where the data folder's disk is full or has gone read-only under the
    running home: each is refused with the disk's own sentence naming the data folder, and the home runs
    on, the same backend process, never told stopped."""

    def fill_the_disk(self):
        """Takes every block left, however much the running home writes meanwhile."""
        data = self.seen(self.drive.data_dir)
        with open(self.seen(os.path.join(self.drive.home, "disk", "filler")), "wb") as f:
            for _ in range(100):
                disk = os.statvfs(data)
                if disk.f_bavail == 0:
                    return
                try:
                    os.posix_fallocate(f.fileno(), os.fstat(f.fileno()).st_size, disk.f_bavail * disk.f_frsize)
                except OSError as error:
                    # The home took some of it first: what is left is asked for again.
                    if error.errno != errno.ENOSPC:
                        raise
        self.fail("the disk did not fill up")

    def make_read_only(self):
        # A read-only mount of its own over the data folder: the files the home has open for writing
        # keep the mount under it, which therefore cannot be made read-only itself.
        subprocess.run(["nsenter", "-t", str(self.drive.proc.pid), "-m", "sh", "-c",
                        'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1"', "sh", self.drive.data_dir],
                       check=True, capture_output=True, timeout=60)

    def refused_with(self, make, sentence):
        self.wait_phase("running")
        running = self.backend_children()
        self.assertEqual(len(running), 1)
        make()
        told = len(self.phases())
        expected = {"ok": False, "error": f"数据文件夹 {self.drive.data_dir} {sentence}"}
        for verb in ("local_server_backup", "local_server_erase"):
            with self.subTest(verb=verb):
                self.assertEqual(self.call(verb), expected)
                self.assertEqual(self.backend_children(), running)
                self.assertNotIn("stopped", self.phases()[told:])
        self.assertEqual(self.ok("local_server_status")["phase"], "running")

    def test_a_full_disk(self):
        self.refused_with(self.fill_the_disk, "所在的磁盘已满，所以没有改动任何内容。请腾出一些空间后再试。")

    def test_a_read_only_disk(self):
        self.refused_with(self.make_read_only, "所在的磁盘是只读的，所以没有改动任何内容。请让它可以写入后再试。")


class FailingTar(Shell):
    ENV = {"PATH": TAR_STANDIN + ":" + os.environ.get("PATH", "")}

    def test_a_failing_tar_leaves_no_archive_and_the_home_comes_back(self):
        self.wait_phase("running")
        self.assertEqual(self.call("local_server_backup"), {"ok": False, "error": "备份没有完成"})
        self.assertEqual(os.listdir(os.path.join(self.drive.data_dir, "backups")), [])
        self.wait_phase("running", 2)


class EraseAndDiagnostics(Shell):
    def test_erase_moves_the_home_aside_and_opens_the_welcome_window(self):
        self.wait_phase("running")
        origin = self.ok("local_server_status")["url"]
        erased = self.ok("local_server_erase")
        self.assertTrue(os.path.basename(erased).startswith("erased-"), erased)
        self.assertTrue(os.path.isdir(os.path.join(erased, "home")))
        self.assertTrue(os.path.isfile(os.path.join(erased, "owner-key")))
        self.assertEqual(self.backend_children(), [])
        self.assertEqual(self.phases()[-1], "off")
        self.assertNotIn(origin, self.ok("servers_get")["servers"])
        self.assertIsNone(self.drive.window("live"))
        self.assertIsNotNone(self.drive.window("welcome"))
        self.assertEqual(self.drive.invoke("welcome", "welcome_mode_take", url=SHELL_PAGE)["reply"], "owner")
        self.assertEqual(self.call("local_server_start"), {"ok": False, "error": "这台电脑上还没有设置服务"})

    def test_diagnostics_never_show_the_secrets_the_log_holds(self):
        self.wait_phase("running")
        owner_key = read(os.path.join(self.drive.data_dir, "owner-key")).strip()
        ticket = "abc_" + "0123456789abcdef" * 4
        with open(os.path.join(self.drive.data_dir, "backend.log"), "a") as f:
            f.write(f"token={owner_key}\nlaunch {{\"ticket\":\"{ticket}\"}}\nGET /api/auth/handover/Code123 302\n")
        text = self.ok("local_server_diagnostics")
        self.assertTrue(text.startswith("Quillmar 0.3.20 · windows x86_64\n状态：{"), text[:80])
        tail = text.split("后端日志（末尾）：\n", 1)[1]
        for secret in (owner_key, ticket, "Code123"):
            self.assertNotIn(secret, text)
        self.assertIn("GET /api/auth/handover/[已隐去] 302", tail)
        self.assertLessEqual(len(tail.split("\n")), 40)


class ServerList(Shell):
    def test_choosing_removing_and_the_links_out(self):
        self.wait_phase("running")
        # The home's own window opens once its handover is made, after "running":
        # a choice made before then would be followed by that window.
        self.assertTrue(self.drive.wait_for("live", urlPrefix="http://127.0.0.1:")["ok"])
        self.assertIsNone(self.ok("server_choose", server="https://Team.Example/x", page="/org"))
        self.assertEqual(self.ok("servers_get")["current"], "https://team.example")
        self.assertEqual(self.drive.wait_for("live", urlPrefix="https://team.example/org")["ok"], True)
        self.assertEqual(self.call("server_choose", server="http://example.com"),
                         {"ok": False, "error": "只能打开 https 地址，或这台电脑上的 http 地址"})
        self.assertIsNone(self.ok("server_remove", server="https://team.example"))
        self.assertNotIn("https://team.example", self.ok("servers_get")["servers"])
        gone = self.drive.wait_for("live", present=False)
        self.assertTrue(gone["ok"], f"{gone}\n{self.drive.send(op='windows')}\n{self.diagnosis()}")

        self.assertIsNone(self.ok("open_external", url="https://example.com/help"))
        self.assertEqual(self.call("open_external", url="mailto:a@example.com"),
                         {"ok": False, "error": "只能打开网页地址"})
        self.assertIsNone(self.ok("reveal_folder", path=os.path.join(self.drive.data_dir, "home")))
        self.assertEqual(self.call("reveal_folder", path=self.drive.home),
                         {"ok": False, "error": "只能显示 App 自己的数据"})
        self.assertIsNone(self.ok("tailscale_open", page="https"))
        self.assertEqual(self.drive.send(op="opened")["opened"], [
            {"kind": "open", "target": "https://example.com/help"},
            {"kind": "open", "target": os.path.join(self.drive.data_dir, "home")},
            {"kind": "open", "target": "https://login.tailscale.com/admin/dns"},
        ])


class Install(Shell):
    PREPARE = staticmethod(standin_home(home=False))

    def steps(self):
        return [(e["payload"]["step"], e["payload"]["state"]) for e in self.collect()
                if e["event"] == "local-server://step"]

    def test_install_reports_every_step_and_brings_the_home_up(self):
        self.assertIsNotNone(self.drive.wait_for("welcome")["window"])
        answer = self.drive.invoke("welcome", "local_server_install", url=SHELL_PAGE, timeoutMs=60000,
                                   args={"choice": {"name": " Ada ", "email": "ada@example.com", "reach": False}})
        self.assertEqual(answer, {"ok": True, "reply": None})
        self.assertEqual(self.steps(), [("database", "active"), ("database", "done"), ("start", "active"),
                                        ("start", "done"), ("account", "done"), ("computer", "done")])
        state = self.local_state()
        self.assertEqual((state["ownerName"], state["ownerEmail"], state["run"]), ("Ada", "ada@example.com", True))
        self.assertTrue(self.drive.wait_for("live", urlPrefix="http://127.0.0.1:")["ok"])


class InstallCancelled(Install):
    PREPARE = staticmethod(standin_home({"health_delay_ms": 1500}, home=False))

    def test_a_cancel_while_the_home_starts_ends_the_start_and_sets_nothing_up(self):
        self.assertIsNotNone(self.drive.wait_for("welcome")["window"])
        line = json.dumps({"op": "invoke", "label": "welcome", "url": SHELL_PAGE, "command": "local_server_install",
                           "args": {"choice": {}}, "timeoutMs": 100})
        self.assertEqual(self.drive.raw(line), {"answered": False})
        self.wait_until(lambda: ("start", "active") in self.steps(), "the start step")
        self.assertEqual(self.drive.invoke("welcome", "local_server_install", url=SHELL_PAGE, args={"choice": {}}),
                         {"ok": False, "error": "正在设置"})
        # The setup's beginning was told with the phase it found; the cancel's comes after it.
        told = len(self.phases())
        self.assertIsNone(self.drive.invoke("welcome", "local_server_cancel", url=SHELL_PAGE)["reply"])
        self.wait_until(lambda: "off" in self.phases()[told:], "the phase off")
        # Ended where it was, before its home ever answered.
        self.assertEqual(self.steps()[-1], ("start", "active"))
        state = self.local_state()
        self.assertEqual((state["run"], state["installed"]), (False, False))
        self.assertEqual(self.backend_children(), [])
        self.assertIsNone(self.drive.window("live"))


if __name__ == "__main__":
    unittest.main()
