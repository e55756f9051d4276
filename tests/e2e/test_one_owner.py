"""A home a second program cannot take while the first runs it, whatever became of the data
folder's lock file: with `backend.lock` removed, removed and made again, or replaced by another
regular file, a second program on the same profile (launched with the home wished running, and
held) ends nothing of the first and changes nothing of the home, also while the first runs a
backup; every verb it is asked is refused as at a held lock. The first program then holds the
file the path names again, and a third is refused by the lock itself."""

import json
import os
import shutil
import tempfile

from bounds import bound
from drive import SOURCE_DIR, Drive
from test_exit_ends_work import ARGS, SHELL_PAGE, backends, read, running
from test_killed_during_work import WorkVerbs, lock_free

FOLDER_IN_USE = "另一个 Quillmar 服务器正在使用它的文件夹，所以没有改动任何内容。请先停止那个服务器，然后再试一次。"
# Long enough that the first program never looks at its lock again during a row that proves
# the second is kept out by the records alone.
NEVER_LOOKS_MS = "600000"


def remove(path):
    os.remove(path)


def remove_and_make_again(path):
    os.remove(path)
    with open(path, "w"):
        pass


def replace_with_another_file(path):
    other = path + ".new"
    with open(other, "w") as f:
        f.write("another file")
    os.replace(other, path)


LOCK_CHANGES = [("removed", remove), ("removed and made again", remove_and_make_again),
                ("replaced by another regular file", replace_with_another_file)]


def lock_holders(path):
    """The process ids /proc/locks names as holding a lock on the file `path` names now."""
    try:
        inode = os.lstat(path).st_ino
    except FileNotFoundError:
        return []
    holders = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            # "1: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"
            if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5].rsplit(":", 1)[-1] == str(inode):
                holders.append(int(fields[4]))
    return holders


def files_of(drive):
    """What a second program could take from the first's home: the data folder's entries (the lock
    file and the backend's log, which the first program's backend writes, aside) and the backups
    folder's, each by its inode, and the bytes of the records of what runs on the home."""
    def entries(folder, leave_out=()):
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return {}
        return {name: os.lstat(os.path.join(folder, name)).st_ino for name in names if name not in leave_out}

    def bytes_of(name):
        try:
            with open(os.path.join(drive.data_dir, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
    return (entries(drive.data_dir, ("backend.lock", "backend.log")),
            entries(os.path.join(drive.data_dir, "backups")),
            {name: bytes_of(name) for name in ("backend.pgid", "work.pgid")})


class OneOwner(WorkVerbs):
    def first_owner(self, backup, look_ms):
        """The first program with its home running, or with `backup` a backup whose tar hangs;
        what of it runs on the home: its backend, or the backup's tar."""
        tar = os.path.join(SOURCE_DIR, "stand-ins", "tar")
        hang = os.path.join(self.scratch(), "tar-pids")
        env = {"PATH": tar + ":" + os.environ.get("PATH", ""), "QM_TAR_STANDIN_HANG": hang} if backup else None
        first = self.drive({}, args=("--folder-look-ms", look_ms), env=env)
        self.wait_running(first)
        if not backup:
            served = backends(first)
            self.assertEqual(len(served), 1, "not one backend of the first program")
            return first, served
        self.backup(first)
        self.wait_until(first, lambda: os.path.exists(hang) and read(hang).endswith("\n"), "the first program's tar")
        backups = os.path.join(first.data_dir, "backups")
        self.wait_until(first, lambda: any(n.startswith(".partial-") for n in os.listdir(backups)),
                        "the backup's partial archive")
        return first, [int(read(hang).split()[0])]

    def scratch(self):
        folder = tempfile.mkdtemp(prefix="qm-e2e-owner-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def second_owner(self, first, held):
        """A second program on the first's profile, launched with the home held or wished running,
        once its launch is over."""
        state_file = os.path.join(first.state_dir, "local-server.json")
        with open(state_file, encoding="utf-8") as f:
            before = f.read()
        if held:
            with open(state_file, "w", encoding="utf-8") as f:
                json.dump({**json.loads(before), "held": True}, f)
        second = Drive(*ARGS, home=first.home)
        self.addCleanup(second.close)
        # Held, its launch only tries to settle the folder, before any verb it is asked (they go in turn).
        if not held:
            self.wait_until(second, lambda: self.status(second)["phase"] == "failing", "the second's start refused")
        return second, before

    def status(self, drive):
        return drive.invoke("prefs", "local_server_status", url=SHELL_PAGE, timeoutMs=10_000)["reply"]

    def call(self, drive, command):
        return drive.invoke("prefs", command, url=SHELL_PAGE, timeoutMs=20_000)

    @bound(600)
    def test_a_second_program_on_a_changed_lock_file_ends_nothing_and_changes_nothing(self):
        for during_backup in (False, True):
            for name, change in LOCK_CHANGES:
                with self.subTest(name, during_backup=during_backup):
                    first, workers = self.first_owner(during_backup, NEVER_LOOKS_MS)
                    change(os.path.join(first.data_dir, "backend.lock"))
                    kept = files_of(first)
                    for held in (False, True):
                        second, state_before = self.second_owner(first, held)
                        status = self.status(second)
                        if not held:
                            self.assertEqual((status["phase"], status.get("heldElsewhere")), ("failing", True))
                        self.assertEqual(self.call(second, "local_server_backup"),
                                         {"ok": False, "error": FOLDER_IN_USE})
                        self.assertEqual(self.call(second, "local_server_start"),
                                         {"ok": False, "error": FOLDER_IN_USE})
                        self.assertEqual(self.call(second, "local_server_erase"), {"ok": False, "error": "held"})
                        self.assertTrue(all(running(pid) for pid in workers), "the first program's child was ended")
                        self.assertEqual(backends(first), [] if during_backup else workers,
                                         "a backend was ended or started")
                        self.assertEqual(files_of(first), kept, "the second program changed the data folder")
                        # The refusing program lets the lock go again.
                        self.assertNotIn(second.proc.pid, lock_holders(os.path.join(first.data_dir, "backend.lock")))
                        self.assertEqual(second.send(op="quit"), {"exitCode": 0})
                        second.proc.wait(timeout=10)
                        with open(os.path.join(first.state_dir, "local-server.json"), "w", encoding="utf-8") as f:
                            f.write(state_before)
                    self.assertEqual(self.status(first)["phase"], "stopped" if during_backup else "running")
                    self.assertEqual(first.send(op="quit"), {"exitCode": 0})
                    first.close()

    @bound(300)
    def test_the_first_program_takes_the_lock_files_new_file_and_a_third_is_refused_by_it(self):
        for name, change in LOCK_CHANGES:
            with self.subTest(name):
                first, served = self.first_owner(False, "2000")
                lock = os.path.join(first.data_dir, "backend.lock")
                self.wait_until(first, lambda: first.proc.pid in lock_holders(lock), "the first holding its lock")
                change(lock)
                self.wait_until(first, lambda: first.proc.pid in lock_holders(lock),
                                "the first program holding the path's file again", timeout=10)
                # A third program is refused by the lock itself, not by anything it reads.
                self.assertFalse(lock_free(first), "the lock file's file is free")
                self.assertEqual(backends(first), served)
                self.assertEqual(self.status(first)["phase"], "running")
                self.assertEqual(first.send(op="quit"), {"exitCode": 0})
                first.close()
