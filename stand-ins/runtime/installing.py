"""Copying the runtime and its web app into place; used by install-as-runtime and install-as-dev."""

import json
import os
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
SKIP = shutil.ignore_patterns("__pycache__", "*.pyc")


def replace_tree(source: Path, target: Path) -> None:
    """Make `target` an exact copy of `source` (an earlier copy is removed first)."""
    if target.is_symlink() or target.is_file():
        target.unlink()
    elif target.exists():
        shutil.rmtree(target)
    shutil.copytree(source, target, ignore=SKIP)


def install_package(folder: Path, version=None) -> None:
    """The `src` package (and a stamped VERSION) into `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    replace_tree(HERE / "src", folder / "src")
    if version is not None:
        (folder / "VERSION").write_text(version + "\n", encoding="utf-8")


def install_web(resource_dir: Path) -> Path:
    resource_dir.mkdir(parents=True, exist_ok=True)
    replace_tree(HERE / "web", resource_dir / "web")
    return resource_dir / "web"


def install_runtime(resource_dir: Path, version=None, web=True) -> Path:
    runtime_dir = resource_dir / "runtime"
    install_package(runtime_dir, version)
    exe = runtime_dir / "peldacode-runtime.exe"
    shutil.copyfile(HERE / "peldacode-runtime", exe)
    os.chmod(exe, 0o755)
    if web:
        install_web(resource_dir)
    return exe


def write_backend_json(config_dir: Path, source: Path) -> Path:
    config_dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = config_dir / "backend.json"
    text = json.dumps({"python": PYTHON, "source": str(source)}, indent=2) + "\n"
    tmp = path.with_name("backend.json.tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)
    return path


def fail(usage: str, message: str) -> None:
    print(f"{message}\nusage: {usage}", file=sys.stderr)
    sys.exit(2)
