"""A home a piece of work has stopped stays its program's until it runs again: at each moment
where neither the backend's nor the work child's record is on disk (the backend just stopped, the
child's record just gone, the restart about to go), a second program on the same profile, launched
just after `backend.lock` was made again, is refused as at a held lock and changes nothing; the
first program's backup (with a copy folder) or restore (of an archive copied for the hand-over)
finishes and its home runs again under its own record. A first program killed while only its
claim names it leaves the home to the next program. The holder's look keeps the home running while
another program holds the lock file's new file."""

import fcntl
import json
import os
import shutil
import tempfile

from bounds import bound
from drive import Drive
from test_exit_ends_work import ARGS, SHELL_PAGE, backends, read
from test_killed_during_work import WorkVerbs
from test_one_owner import FOLDER_IN_USE, lock_holders, remove_and_make_again

# The first program looks at its lock only where its work does: a second program is kept out by
# the records alone.
NEVER_LOOKS_MS = "600000"
MOMENTS = ("home-stopped", "record-gone", "before-restart")


def locked_new_file_at(path, removed_first):
    """Puts a new file at `path`, locked here before it gets there, so that the holder's look never
    takes it first; the open locked descriptor."""
    other = path + ".new"
    fd = os.open(other, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    if removed_first:
        os.remove(path)
    os.replace(other, path)
    return fd


def owner_of(path):
    """The process id a record names as its owner; None when there is no record."""
    try:
        return json.loads(read(path))["owner"]["pid"]
    except FileNotFoundError:
        return None


def snapshot(drive, copy_folder):
    """What a second program could take from the first's work: the data folder's entries (the lock
    file and the log aside) and those of its hand-over folders, the backups and the copy folder's
    entries, each by its inode, and the bytes of the records."""
    def entries(folder, leave_out=()):
        try:
            return {name: os.lstat(os.path.join(folder, name)).st_ino
                    for name in os.listdir(folder) if name not in leave_out}
        except FileNotFoundError:
            return {}
    data = entries(drive.data_dir, ("backend.lock", "backend.log"))
    handed = {name: entries(os.path.join(drive.data_dir, name))
              for name in data if name.startswith(".archive-for-restore-")}
    records = {}
    for name in ("claim.pid", "backend.pgid", "work.pgid"):
        try:
            records[name] = read(os.path.join(drive.data_dir, name))
        except FileNotFoundError:
            records[name] = None
    return (data, handed, entries(os.path.join(drive.data_dir, "backups")), entries(copy_folder), records)


class ClaimedHome(WorkVerbs):
    def scratch(self):
        folder = tempfile.mkdtemp(prefix="qm-e2e-claim-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def status(self, drive):
        return drive.invoke("prefs", "local_server_status", url=SHELL_PAGE, timeoutMs=10_000)["reply"]

    def call(self, drive, command):
        return drive.invoke("prefs", command, url=SHELL_PAGE, timeoutMs=20_000)

    def held_at(self, moment, look_ms=NEVER_LOOKS_MS):
        """The first program, its home running, holding its work at `moment` in the file it gives."""
        hold = os.path.join(self.scratch(), "hold")
        first = self.drive({}, args=("--folder-look-ms", look_ms, "--hold-work-at", f"{moment}:{hold}"))
        self.wait_running(first)
        return first, hold

    def second(self, first):
        """A second program on the first's profile, its launch's start refused."""
        second = Drive(*ARGS, home=first.home)
        self.addCleanup(self.end_processes, second)
        self.addCleanup(second.close)
        self.wait_until(second, lambda: self.status(second)["phase"] == "failing", "the second's start refused")
        return second

    @bound(900)
    def test_a_second_program_at_each_moment_of_the_work_is_refused_and_the_work_finishes(self):
        for moment in MOMENTS:
            for work in ("backup", "restore"):
                with self.subTest(moment=moment, work=work):
                    first, hold = self.held_at(moment)
                    copy_folder = self.scratch()
                    self.assertEqual(first.invoke("prefs", "local_server_backups_set", url=SHELL_PAGE,
                                                  args={"nightly": False, "copyTo": copy_folder}),
                                     {"ok": True, "reply": None})
                    if work == "backup":
                        pending = first.invoke("prefs", "local_server_backup", url=SHELL_PAGE, wait=False)["pending"]
                    else:
                        archive = self.make_backup(first)
                        # Writable by the group: handed over as a copy, never by a link.
                        os.chmod(archive, 0o664)
                        pending = self.start_restore(first, archive)
                    self.wait_until(first, lambda: os.path.exists(hold) and read(hold).endswith("\n"),
                                    f"the first program's work at {moment}")
                    self.assertEqual(owner_of(os.path.join(first.data_dir, "claim.pid")), first.proc.pid)
                    remove_and_make_again(os.path.join(first.data_dir, "backend.lock"))
                    kept = snapshot(first, copy_folder)
                    if work == "restore" and moment == "record-gone":
                        self.assertTrue(kept[1], "the archive was not handed over by then")

                    second = self.second(first)
                    self.assertTrue(self.status(second).get("heldElsewhere"), "the second's status")
                    self.assertEqual(self.call(second, "local_server_start"), {"ok": False, "error": FOLDER_IN_USE})
                    self.assertEqual(self.call(second, "local_server_backup"), {"ok": False, "error": FOLDER_IN_USE})
                    self.assertEqual(backends(first), [], "a backend was started on the first's stopped home")
                    self.assertEqual(snapshot(first, copy_folder), kept, "the second program changed the work's files")
                    self.assertNotIn(second.proc.pid, lock_holders(os.path.join(first.data_dir, "backend.lock")))
                    self.assertEqual(second.send(op="quit"), {"exitCode": 0})
                    second.proc.wait(timeout=10)

                    os.remove(hold)
                    answer = first.send(op="answer", id=pending, timeoutMs=60_000)
                    self.assertTrue(answer.get("ok"), answer)
                    if work == "backup":
                        self.assertEqual(os.listdir(copy_folder), [os.path.basename(answer["reply"])],
                                         "the copy folder does not hold the archive's copy")
                    else:
                        self.assertTrue(os.path.exists(os.path.join(first.data_dir, "home", "restored.txt")))
                    self.wait_until(first, lambda: self.status(first)["phase"] == "running",
                                    "the first program's home running again")
                    status = self.status(first)
                    self.assertIsNone(status["backups"].get("problem"))
                    self.assertEqual(len(backends(first)), 1)
                    self.assertEqual(owner_of(os.path.join(first.data_dir, "backend.pgid")), first.proc.pid)
                    self.assertFalse(os.path.exists(os.path.join(first.data_dir, "claim.pid")),
                                     "the claim stays while the home runs")
                    self.assertEqual(first.send(op="quit"), {"exitCode": 0})
                    first.close()

    @bound(300)
    def test_a_program_killed_while_only_its_claim_names_it_leaves_the_home_to_the_next(self):
        first, hold = self.held_at("home-stopped")
        first.invoke("prefs", "local_server_backup", url=SHELL_PAGE, wait=False)
        self.wait_until(first, lambda: os.path.exists(hold) and read(hold).endswith("\n"), "the backend stopped")
        self.assertEqual(owner_of(os.path.join(first.data_dir, "claim.pid")), first.proc.pid)
        self.assertFalse(os.path.exists(os.path.join(first.data_dir, "backend.pgid")))
        second = self.relaunch(first)
        self.wait_running(second)
        self.assertEqual(len(backends(second)), 1)
        self.assertEqual(owner_of(os.path.join(second.data_dir, "backend.pgid")), second.proc.pid)
        self.assertFalse(os.path.exists(os.path.join(second.data_dir, "claim.pid")), "a dead program's claim stays")
        self.assertEqual(second.send(op="quit"), {"exitCode": 0})

    @bound(300)
    def test_the_holder_runs_on_while_another_program_holds_the_lock_files_new_file(self):
        for name, removed_first in (("removed and made again", True), ("replaced by another regular file", False)):
            with self.subTest(name):
                first = self.drive({}, args=("--folder-look-ms", "50"))
                self.wait_running(first)
                served = backends(first)
                self.assertEqual(len(served), 1)
                lock = os.path.join(first.data_dir, "backend.lock")
                self.wait_until(first, lambda: first.proc.pid in lock_holders(lock), "the first holding its lock")
                fd = locked_new_file_at(lock, removed_first)
                try:
                    # Across several of the holder's looks, the home runs on its same backend.
                    for _ in range(10):
                        first.send(op="wait", ms=100)
                        self.assertEqual(backends(first), served, "the backend was ended or replaced")
                        self.assertEqual(self.status(first)["phase"], "running")
                finally:
                    os.close(fd)
                self.wait_until(first, lambda: first.proc.pid in lock_holders(lock),
                                "the first program holding the path's file again")
                self.assertEqual(backends(first), served)
                self.assertEqual(first.send(op="quit"), {"exitCode": 0})
                first.close()
