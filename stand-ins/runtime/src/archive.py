"""gzip-compressed tar archives of a home: written from a folder, read back only after checking.

A package comes from outside (another computer, a download, a backup folder), so nothing in it may
reach beyond the folder it is unpacked into: absolute names, "..", devices, pipes and links that
lead outside are refused before anything is written, and every file is created fresh, without
following links, with private permissions and without the owners recorded in the archive.
"""

import gzip
import io
import os
import shutil
import stat
import tarfile
import zlib
from pathlib import Path, PurePosixPath

from .files import private_replacement

READ_CHUNK = 1 << 20
# What reading a damaged or truncated archive raises (gzip's own errors are OSErrors).
UNREADABLE_DATA = (tarfile.TarError, EOFError, zlib.error)
UNREADABLE = (OSError, *UNREADABLE_DATA)


class ArchiveError(Exception):
    """A user-facing failure text."""


def _inside(root: Path, path: str) -> bool:
    real = Path(os.path.realpath(path))
    return real == root or root in real.parents


def _plain_name(raw: str):
    """The member name as a relative path without '.' parts, or None when it is not acceptable."""
    if not raw or "\\" in raw or raw.startswith("/") or (len(raw) > 1 and raw[1] == ":"):
        return None
    parts = [p for p in PurePosixPath(raw).parts if p != "."]
    if not parts or ".." in parts:
        return None
    return "/".join(parts)


def checked_members(tar: tarfile.TarFile, broken_text: str):
    """Every member as (name, member), after refusing names and kinds that could reach outside.

    Where a symbolic link leads can only be judged once all of them exist (one may pass through
    another), so extract_checked tests that after unpacking."""
    seen = {}
    members = []
    for member in tar.getmembers():
        if member.isdir() and member.name.strip("/") in ("", "."):
            continue
        name = _plain_name(member.name)
        if name is None:
            raise ArchiveError(broken_text)
        if member.issym():
            if not member.linkname:
                raise ArchiveError(broken_text)
        elif member.islnk():
            target = _plain_name(member.linkname)
            if target is None or target not in seen or not seen[target].isreg():
                raise ArchiveError(broken_text)
        elif not (member.isreg() or member.isdir()):
            raise ArchiveError(broken_text)
        seen[name] = member
        members.append((name, member))
    return members


def _verify_gzip(path: Path) -> None:
    # tar stops reading at its end marker, before gzip's checksum; read the whole stream first so a
    # damaged file is refused instead of unpacked.
    with gzip.open(path, "rb") as stream:
        while stream.read(READ_CHUNK):
            pass


def open_archive(path: Path, broken_text: str):
    """(tar, checked members) of an intact gzip tar file; the caller closes the tar."""
    try:
        _verify_gzip(path)
        tar = tarfile.open(path, mode="r:gz")
    except UNREADABLE:
        raise ArchiveError(broken_text) from None
    try:
        return tar, checked_members(tar, broken_text)
    except UNREADABLE:
        tar.close()
        raise ArchiveError(broken_text) from None
    except ArchiveError:
        tar.close()
        raise


def extract_checked(tar, members, root: Path, broken_text: str) -> None:
    """Unpack checked members into the existing empty folder `root`.

    Every folder is made before any link exists, so nothing is written through a link; links
    come last and must all lead inside `root` once they all exist."""
    root = Path(os.path.realpath(root))
    links = []
    try:
        for name, member in members:
            dest = root / name
            if member.isdir():
                dest.mkdir(mode=0o700, parents=True, exist_ok=True)
                continue
            dest.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            if member.issym() or member.islnk():
                links.append((dest, member))
                continue
            mode = 0o700 if member.mode & 0o100 else 0o600
            fd = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
            with os.fdopen(fd, "wb") as out, tar.extractfile(member) as src:
                shutil.copyfileobj(src, out, READ_CHUNK)
            os.utime(dest, (member.mtime, member.mtime), follow_symlinks=False)
        for dest, member in links:
            if member.issym():
                os.symlink(member.linkname, dest)
            else:
                os.link(root / _plain_name(member.linkname), dest, follow_symlinks=False)
        if not all(_inside(root, str(dest)) for dest, member in links if member.issym()):
            raise ArchiveError(broken_text)
    except (*UNREADABLE_DATA, FileExistsError):
        raise ArchiveError(broken_text) from None


def write_archive(package: Path, entries, folder_name: str, folder: Path) -> int:
    """Write `entries` ((name, bytes) pairs) and then `folder` as `folder_name/...` into `package`.

    A failed run never leaves a half-written package under the chosen name. Answers the file count.
    """
    count = 0
    with private_replacement(package) as raw:
        with tarfile.open(fileobj=raw, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
            for name, data in entries:
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(data), 0o600
                tar.addfile(info, io.BytesIO(data))
            tar.add(folder, arcname=folder_name, recursive=False, filter=_anonymous)
            for current, dirs, files in os.walk(folder):
                dirs.sort()
                for entry in sorted(dirs) + sorted(files):
                    path = Path(current) / entry
                    if not _archivable(path):
                        continue
                    arcname = f"{folder_name}/{path.relative_to(folder).as_posix()}"
                    tar.add(path, arcname=arcname, recursive=False, filter=_anonymous)
                    count += 0 if path.is_dir() and not path.is_symlink() else 1
    return count


def _archivable(path: Path) -> bool:
    mode = os.lstat(path).st_mode
    return stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)


def _anonymous(info: tarfile.TarInfo) -> tarfile.TarInfo:
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mode &= 0o700
    return info
