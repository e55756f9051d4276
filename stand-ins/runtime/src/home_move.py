"""Moving a home between computers, and restoring it from a backup archive.

Moving package: a gzip tar holding `quillmar-move.json` (what the package is) and the home folder
as `home/...`. A backup archive is the desktop app's own tar of the data folder (`home`, and the
`owner-key` and `model.env` files beside it).

Each command answers a dict for its JSON result line, or raises Failure with the text to show.
Neither the old home nor anything in it is ever deleted: what a command replaces is moved aside.
"""

import json
import os
import secrets
import shutil
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

from . import home as home_store
from .archive import ArchiveError, extract_checked, open_archive, write_archive
from .failure import BAD_ARGUMENTS, Failure
from .version import runtime_version

MANIFEST = "quillmar-move.json"
MANIFEST_LIMIT = 64 * 1024
PACKAGE_FORMAT = "quillmar-home-package"
PACKAGE_FORMAT_VERSION = 1

NOTHING_TO_EXPORT = "这里还没有可以导出的家"
PATH_NOT_ABSOLUTE = "搬家包的路径必须是绝对路径"
PACKAGE_INSIDE_HOME = "搬家包不能放在家的文件夹里"
PACKAGE_MISSING = "找不到这个搬家包"
PACKAGE_BROKEN = "搬家包打不开或已损坏"
NOT_A_PACKAGE = "这不是 Quillmar 搬家包"
HOME_HAS_DATA = "这台电脑上的家里已经有数据"
BACKUP_BROKEN = "备份文件打不开或已损坏"
BACKUP_WITHOUT_HOME = "备份里没有家的数据"
DATA_DIR_INVALID = "要恢复到的数据目录不对"
HOME_DIR_INVALID = "家的文件夹不对"


def progress(text: str) -> None:
    print(text, flush=True)


def _io_failure(prefix: str, err: OSError) -> Failure:
    return Failure(prefix + (err.strerror or str(err)))


def _options(args, flags, valued=()):
    """Split args into positionals, the set of given flags and a dict of valued options."""
    positional, given, values = [], set(), {}
    args = list(args)
    while args:
        arg = args.pop(0)
        if arg in flags:
            given.add(arg)
        elif arg in valued and args:
            values[arg] = args.pop(0)
        elif arg.startswith("--"):
            raise Failure(f"{BAD_ARGUMENTS}：{arg}")
        else:
            positional.append(arg)
    return positional, given, values


def _current_home() -> Path:
    folder = Path(os.path.realpath(os.getcwd()))
    if folder.parent == folder:
        raise Failure(HOME_DIR_INVALID)
    return folder


def _unique_path(parent: Path, stem: str) -> Path:
    candidate, n = parent / stem, 1
    while os.path.lexists(candidate):
        n += 1
        candidate = parent / f"{stem}-{n}"
    return candidate


def _move_entries(source: Path, target: Path):
    """Rename every entry of `source` into `target`; on failure put back what moved and re-raise."""
    moved = []
    try:
        for entry in sorted(source.iterdir()):
            os.rename(entry, target / entry.name)
            moved.append(entry.name)
    except OSError:
        for name in reversed(moved):
            try:
                os.rename(target / name, source / name)
            except OSError:
                pass
        raise
    return moved


def _open_checked(path: Path, broken_text: str):
    try:
        return open_archive(path, broken_text)
    except ArchiveError as err:
        raise Failure(str(err)) from None


@contextmanager
def _staging(parent: Path, name: str, failure_prefix: str):
    """A private folder in `parent` to unpack into, removed at the end (unless renamed away meanwhile).
    Archive and file errors inside the block become the command's failure."""
    staging = parent / f".{name}-{secrets.token_hex(6)}"
    try:
        staging.mkdir(mode=0o700)
        yield staging
    except ArchiveError as err:
        raise Failure(str(err)) from None
    except OSError as err:
        raise _io_failure(failure_prefix, err) from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _package_command(args, flag):
    """(home, package path, given flags) of `<package> [flag]`; the package path must be absolute."""
    positional, flags, _ = _options(args, {flag})
    if len(positional) != 1:
        raise Failure(BAD_ARGUMENTS)
    package = Path(positional[0])
    if not package.is_absolute():
        raise Failure(PATH_NOT_ABSOLUTE)
    return _current_home(), package, flags


def home_export(args) -> dict:
    home, package, flags = _package_command(args, "--move")
    package = Path(os.path.realpath(package))
    if home == package or home in package.parents:
        raise Failure(PACKAGE_INSIDE_HOME)
    if not (home / home_store.STATE_DIR).is_dir():
        raise Failure(NOTHING_TO_EXPORT)
    manifest = {
        "format": PACKAGE_FORMAT,
        "format_version": PACKAGE_FORMAT_VERSION,
        "created_at": int(time.time()),
        "home_instance_id": home_store.instance_id(home),
        "runtime_version": runtime_version(),
        "moved": "--move" in flags,
    }
    progress(f"正在导出家：{home}")
    try:
        count = write_archive(package, [(MANIFEST, json.dumps(manifest, ensure_ascii=False).encode("utf-8"))], "home", home)
    except OSError as err:
        raise _io_failure("搬家包没有写成：", err) from None
    progress(f"已导出 {count} 个文件到 {package}")
    return {"ok": True, "error": "", "files": count}


def _check_manifest(tar, members):
    entry = next((m for name, m in members if name == MANIFEST), None)
    if entry is None or not entry.isreg() or entry.size > MANIFEST_LIMIT:
        raise Failure(NOT_A_PACKAGE)
    try:
        with tar.extractfile(entry) as src:
            manifest = json.loads(src.read().decode("utf-8"))
    except (OSError, ValueError):
        raise Failure(NOT_A_PACKAGE) from None
    if not isinstance(manifest, dict) or manifest.get("format") != PACKAGE_FORMAT:
        raise Failure(NOT_A_PACKAGE)
    if manifest.get("format_version") != PACKAGE_FORMAT_VERSION:
        raise Failure(NOT_A_PACKAGE)
    home_members = [(n, m) for n, m in members if n == "home" or n.startswith("home/")]
    if len(home_members) + 1 != len(members) or not any(n == "home" and m.isdir() for n, m in home_members):
        raise Failure(NOT_A_PACKAGE)
    return home_members


def home_import(args) -> dict:
    home, package, flags = _package_command(args, "--replace")
    if not package.is_file():
        raise Failure(PACKAGE_MISSING)
    tar, members = _open_checked(package, PACKAGE_BROKEN)
    with tar:
        home_members = _check_manifest(tar, members)
        holds_data = any(home.iterdir())
        if holds_data and "--replace" not in flags:
            raise Failure(HOME_HAS_DATA)
        progress(f"正在导入搬家包：{package}")
        with _staging(home.parent, "home-import", "导入没有完成：") as staging:
            extract_checked(tar, home_members, staging, PACKAGE_BROKEN)
            aside = None
            if holds_data:
                aside = _unique_path(home.parent, f"replaced-{int(time.time())}")
                aside.mkdir(mode=0o700)
                _move_entries(home, aside)
            try:
                _move_entries(staging / "home", home)
            except OSError:
                if aside is not None:
                    _move_entries(aside, home)
                raise
    if aside is not None:
        progress(f"原来的家挪到了 {aside}")
    progress("导入完成")
    return {"ok": True, "error": "", "replaced": str(aside) if aside is not None else None}


def list_backup_in_child(args) -> None:
    """The fault switch desktop_home_restore_unpack_in_child: before the restore, the archive named by
    --archive is listed by the system's tar in a child started with close_fds, as a runtime that unpacks
    through a helper program does; a name that child cannot open fails the restore as a broken backup."""
    _, _, values = _options(args, set(), ("--data-dir", "--archive"))
    archive = values.get("--archive", "")
    listed = subprocess.run(["tar", "-tzf", archive], close_fds=True, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if listed.returncode != 0:
        sys.stderr.write(listed.stderr.decode("utf-8", "replace"))
        raise Failure(BACKUP_BROKEN)


def log_restore(args, log) -> None:
    """The switch desktop_home_restore_log: appends one JSON line to the file `log` saying which
    --archive the restore was given, and the mode and owner of the folder that holds it as they are
    while the restore runs (the app removes that folder once the restore has ended)."""
    _, _, values = _options(args, set(), ("--data-dir", "--archive"))
    archive = values.get("--archive", "")
    entry = {"archive": archive, "folder_mode": None, "folder_uid": None}
    try:
        folder = os.lstat(os.path.dirname(archive))
        entry["folder_mode"], entry["folder_uid"] = folder.st_mode & 0o7777, folder.st_uid
    except OSError:
        pass
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def desktop_home_restore(args) -> dict:
    positional, _, values = _options(args, set(), ("--data-dir", "--archive"))
    if positional or set(values) != {"--data-dir", "--archive"}:
        raise Failure(BAD_ARGUMENTS)
    data_dir, archive = Path(values["--data-dir"]), Path(values["--archive"])
    if not data_dir.is_absolute() or not data_dir.is_dir():
        raise Failure(DATA_DIR_INVALID)
    if not archive.is_absolute() or not archive.is_file():
        raise Failure(BACKUP_BROKEN)
    data_dir = Path(os.path.realpath(data_dir))
    tar, members = _open_checked(archive, BACKUP_BROKEN)
    with tar:
        if not any(name == "home" and m.isdir() for name, m in members):
            raise Failure(BACKUP_WITHOUT_HOME)
        with _staging(data_dir, "restore", "恢复没有完成：") as staging:
            extract_checked(tar, members, staging, BACKUP_BROKEN)
            stamp = int(time.time())
            current = data_dir / "home"
            aside = None
            if os.path.lexists(current):
                aside = _unique_path(data_dir, f"home-before-restore-{stamp}")
                os.rename(current, aside)
            try:
                os.rename(staging / "home", current)
            except OSError:
                if aside is not None:
                    os.rename(aside, current)
                raise
            # The owner key, model settings and anything else in the backup are kept for the user to
            # pick from, not put in place: the desktop app owns those files.
            if any(staging.iterdir()):
                os.rename(staging, _unique_path(data_dir, f"restore-extras-{stamp}"))
    return {"ok": True}
