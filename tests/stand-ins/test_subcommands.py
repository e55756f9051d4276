"""One-shot sub-commands: model capabilities, home export and import, restore from a backup."""

import io
import json
import os
import random
import subprocess
import tarfile
import unittest
from pathlib import Path

from runtime_harness import Installation, last_json_line

CONNECTOR_ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "PYTHONNOUSERSITE": "1"}


def tree(folder: Path) -> dict:
    """Relative path -> file bytes, link target or 'dir', for comparing folders."""
    found = {}
    for current, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(current) / name
            key = path.relative_to(folder).as_posix()
            if path.is_symlink():
                found[key] = ("link", os.readlink(path))
            elif path.is_dir():
                found[key] = "dir"
            else:
                found[key] = path.read_bytes()
    return found


def make_home(folder: Path, label: str):
    (folder / ".quillmar").mkdir(parents=True)
    (folder / ".quillmar" / "home.json").write_text(json.dumps({"label": label}))
    (folder / "chats" / "2026").mkdir(parents=True)
    (folder / "chats" / "2026" / "笔记.md").write_text(f"{label} 的聊天", encoding="utf-8")
    (folder / "empty").mkdir()
    (folder / "tool.sh").write_text("#!/bin/sh\n")
    os.chmod(folder / "tool.sh", 0o755)
    os.symlink("chats/2026/笔记.md", folder / "latest")
    os.symlink("../tool.sh", folder / "chats" / "tool")


def package_with(members, manifest=True):
    """A moving package built member by member: (name, kind, data or link target)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        if manifest:
            add_member(tar, ("quillmar-move.json", "file",
                             json.dumps({"format": "quillmar-home-package", "format_version": 1}).encode()))
        add_member(tar, ("home", "dir", None))
        for member in members:
            add_member(tar, member)
    return buffer.getvalue()


def add_member(tar, member):
    name, kind, value = member
    info = tarfile.TarInfo(name)
    if kind == "file":
        info.size = len(value)
        tar.addfile(info, io.BytesIO(value))
        return
    info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                 "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE}[kind]
    if kind in ("symlink", "hardlink"):
        info.linkname = value
    tar.addfile(info)


class SubcommandTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.root = self.inst.root
        self.data = self.root / "data"
        self.home = self.data / "home"
        self.home.mkdir(parents=True)

    def tearDown(self):
        self.inst.close()

    def run_in_home(self, *args, home=None):
        return self.inst.run(list(args), cwd=home or self.home)


class ModelCapabilitiesTest(SubcommandTest):
    def test_reports_its_client_under_a_cleared_environment(self):
        done = self.inst.run(["model-capabilities"], cwd=self.root, env={"HOME": str(self.root), "TEMP": str(self.root)})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"native_tools_client": True, "inference_sent": False})


class HomeMoveTest(SubcommandTest):
    def export(self, package, home=None):
        done = self.run_in_home("home-export", str(package), "--move", home=home)
        return done, last_json_line(done.stdout)

    def test_export_then_import_moves_the_whole_home(self):
        make_home(self.home, "old")
        package = self.root / "quillmar-home-1.tar.gz"
        done, result = self.export(package)
        self.assertEqual(result["ok"], True, done.stdout)
        self.assertEqual(os.stat(package).st_mode & 0o777, 0o600)
        with tarfile.open(package) as tar:
            manifest = json.load(tar.extractfile("quillmar-move.json"))
        self.assertEqual(manifest["moved"], True)

        new_home = self.root / "elsewhere" / "home"
        new_home.mkdir(parents=True)
        done = self.run_in_home("home-import", str(package), home=new_home)
        self.assertEqual(last_json_line(done.stdout)["ok"], True, done.stdout)
        self.assertEqual(tree(new_home), tree(self.home))
        self.assertTrue(os.access(new_home / "tool.sh", os.X_OK))
        self.assertEqual((new_home / "latest").read_text(encoding="utf-8"), "old 的聊天")

    def test_import_into_a_home_with_data_asks_for_replace(self):
        make_home(self.home, "old")
        package = self.root / "p.tar.gz"
        self.export(package)
        other = self.root / "other" / "home"
        other.mkdir(parents=True)
        make_home(other, "here")
        before = tree(other)

        done = self.run_in_home("home-import", str(package), home=other)
        result = last_json_line(done.stdout)
        self.assertEqual(result["ok"], False)
        self.assertIn("已经有数据", result["error"])
        self.assertEqual(tree(other), before)

        done = self.run_in_home("home-import", str(package), "--replace", home=other)
        self.assertEqual(last_json_line(done.stdout)["ok"], True, done.stdout)
        self.assertEqual(tree(other), tree(self.home))
        aside = [p for p in other.parent.iterdir() if p.name.startswith("replaced-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(tree(aside[0]), before)
        self.assertEqual(sorted(p.name for p in other.parent.iterdir()), sorted(["home", aside[0].name]))

    def test_export_refusals(self):
        make_home(self.home, "old")
        bare = self.root / "bare" / "home"
        bare.mkdir(parents=True)
        cases = [
            ("relative path", "p.tar.gz", self.home, "绝对路径"),
            ("inside the home", str(self.home / "p.tar.gz"), self.home, "不能放在家的文件夹里"),
            ("nothing to export", str(self.root / "q.tar.gz"), bare, "还没有可以导出的家"),
            ("folder missing", str(self.root / "nowhere" / "p.tar.gz"), self.home, "搬家包没有写成"),
        ]
        for name, package, home, error in cases:
            with self.subTest(name):
                done, result = self.export(package, home=home)
                self.assertEqual(result["ok"], False)
                self.assertIn(error, result["error"])
        self.assertEqual(sorted(p.name for p in self.root.iterdir()), ["bare", "data", "resources"])
        self.assertFalse((self.home / "p.tar.gz").exists())

    def test_hostile_packages_are_refused_before_anything_is_written(self):
        cases = [
            ("absolute name", package_with([("/tmp/qm-evil", "file", b"x")])),
            ("dot-dot name", package_with([("home/../../outside", "file", b"x")])),
            ("link leading out", package_with([("home/link", "symlink", "../../outside")])),
            ("absolute link", package_with([("home/link", "symlink", "/etc")])),
            ("link chain leading out", package_with([("home/x", "dir", None), ("home/x/a", "symlink", ".."),
                                                      ("home/x/c", "symlink", "a/../..")])),
            ("link that leads out through a later link", package_with([("home/a", "symlink", "b/../.."),
                                                                        ("home/b", "symlink", ".")])),
            ("write through a link", package_with([("home/d", "symlink", "."), ("home/d/f", "file", b"x")])),
            ("hard link to an unknown file", package_with([("home/h", "hardlink", "../outside")])),
            ("pipe", package_with([("home/p", "fifo", None)])),
            ("device", package_with([("home/c", "chardev", None)])),
            ("twice the same file", package_with([("home/f", "file", b"1"), ("home/f", "file", b"2")])),
            ("file beside the home", package_with([("notes.txt", "file", b"x")])),
            ("no manifest", package_with([("home/f", "file", b"x")], manifest=False)),
            ("not an archive", b"just some bytes"),
        ]
        for index, (name, data) in enumerate(cases):
            with self.subTest(name):
                data_dir = self.root / f"hostile-{index}"
                home = data_dir / "home"
                home.mkdir(parents=True)
                package = self.root / f"hostile-{index}.tar.gz"
                package.write_bytes(data)
                done = self.run_in_home("home-import", str(package), home=home)
                result = last_json_line(done.stdout)
                self.assertEqual(result["ok"], False, done.stdout)
                self.assertTrue(result["error"], result)
                self.assertEqual(list(home.iterdir()), [])
                self.assertEqual(sorted(p.name for p in data_dir.iterdir()), ["home"])
                self.assertFalse(os.path.lexists("/tmp/qm-evil"))

    def test_damaged_packages_are_refused(self):
        make_home(self.home, "old")
        (self.home / "blob").write_bytes(random.Random(7).randbytes(100_000))
        package = self.root / "p.tar.gz"
        self.export(package)
        data = package.read_bytes()
        cases = {"flipped byte": len(data) // 2, "flipped byte near the end": len(data) - 12, "cut short": None}
        for index, (name, offset) in enumerate(cases.items()):
            with self.subTest(name):
                damaged = bytearray(data[: len(data) - 100] if offset is None else data)
                if offset is not None:
                    damaged[offset] ^= 0xFF
                copy = self.root / f"damaged-{index}.tar.gz"
                copy.write_bytes(damaged)
                home = self.root / f"target-{index}" / "home"
                home.mkdir(parents=True)
                done = self.run_in_home("home-import", str(copy), home=home)
                self.assertEqual(last_json_line(done.stdout), {"ok": False, "error": "搬家包打不开或已损坏"})
                self.assertEqual(list(home.iterdir()), [])

    def test_links_that_stay_inside_are_kept(self):
        package = self.root / "p.tar.gz"
        package.write_bytes(package_with([
            ("home/docs", "dir", None),
            ("home/notes.txt", "file", b"hello"),
            ("home/docs/up", "symlink", "../notes.txt"),
            ("home/same", "hardlink", "home/notes.txt"),
        ]))
        done = self.run_in_home("home-import", str(package))
        self.assertEqual(last_json_line(done.stdout)["ok"], True, done.stdout)
        self.assertEqual((self.home / "docs" / "up").read_bytes(), b"hello")
        self.assertEqual(os.stat(self.home / "same").st_ino, os.stat(self.home / "notes.txt").st_ino)


class RestoreTest(SubcommandTest):
    """Restore from the archive the app's backup makes with the system tar."""

    def backup(self, *members):
        archive = self.root / "quillmar-1.tar.gz"
        with open(archive, "wb") as out:
            subprocess.run(["tar", "-czf", "-", "-C", str(self.data), *members], stdout=out, check=True)
        return archive

    def restore(self, archive):
        return subprocess.run([str(self.inst.exe), "desktop-home-restore", "--data-dir", str(self.data),
                               "--archive", str(archive)], cwd=self.data, env=CONNECTOR_ENV,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=15)

    def test_restore_puts_the_home_back_and_keeps_the_rest_aside(self):
        make_home(self.home, "backed up")
        (self.data / "owner-key").write_text("a" * 64)
        (self.data / "model.env").write_text("{}\n")
        archive = self.backup("home", "owner-key", "model.env")
        backed_up = tree(self.home)
        (self.home / "chats" / "2026" / "笔记.md").write_text("newer", encoding="utf-8")
        (self.data / "owner-key").write_text("b" * 64)
        newer = tree(self.home)

        done = self.restore(archive)
        self.assertEqual((done.returncode, done.stdout), (0, b'{"ok": true}\n'))
        self.assertEqual(tree(self.home), backed_up)
        self.assertEqual((self.data / "owner-key").read_text(), "b" * 64)
        folders = {p.name.rsplit("-", 1)[0]: p for p in self.data.iterdir() if p.is_dir() and p.name != "home"}
        self.assertEqual(set(folders), {"home-before-restore", "restore-extras"})
        self.assertEqual(tree(folders["home-before-restore"]), newer)
        self.assertEqual(sorted(tree(folders["restore-extras"])), ["model.env", "owner-key"])

    def test_restore_without_extras_leaves_no_extra_folder(self):
        make_home(self.home, "only home")
        archive = self.backup("home")
        done = self.restore(archive)
        self.assertEqual((done.returncode, done.stdout), (0, b'{"ok": true}\n'))
        self.assertEqual(sorted(p.name.rsplit("-", 1)[0] for p in self.data.iterdir()), ["home", "home-before-restore"])

    def test_failed_restores_change_nothing(self):
        make_home(self.home, "current")
        (self.data / "owner-key").write_text("a" * 64)
        before = tree(self.data)
        no_home = self.backup("owner-key")
        hostile = self.root / "hostile.tar.gz"
        hostile.write_bytes(package_with([("home/link", "symlink", "../../..")], manifest=False))
        broken = self.root / "broken.tar.gz"
        broken.write_bytes(b"\x1f\x8b broken")
        for name, archive in [("no home", no_home), ("link leading out", hostile), ("broken", broken),
                              ("missing", self.root / "absent.tar.gz")]:
            with self.subTest(name):
                done = self.restore(archive)
                self.assertNotEqual(done.returncode, 0)
                result = json.loads(done.stdout)
                self.assertEqual(result["ok"], False)
                self.assertTrue(result["error"])
                self.assertEqual(tree(self.data), before)


if __name__ == "__main__":
    unittest.main()
