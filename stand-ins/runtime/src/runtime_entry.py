"""Entry point: `peldacode-runtime <command> ...`, or `python -m src.runtime_entry <command> ...`.

Commands:
  server --host 127.0.0.1 --port N [--native-computer-control]   serve the home in the working directory
  home-export <package> [--move]                                  write the home into a moving package
  home-import <package> [--replace]                               unpack a moving package into the home
  desktop-home-restore --data-dir D --archive A                   restore the home from a backup archive
  model-capabilities                                              report what the built-in model client can do
  computer-connector                                              a connector child: one request line on standard input
  computer-folder-settings                                        a folder grant operation: one request line
"""

import importlib
import json
import os
import subprocess
import time
import sys

from .failure import Failure
from .faults import FaultConfigError, load_faults

USAGE = __doc__.split("Commands:")[1]

# One-shot commands print their result as the last line of standard output. Each names its module
# and function, so a run loads only what its command needs.
ONE_SHOT = {
    "home-export": ("home_move", "home_export"),
    "home-import": ("home_move", "home_import"),
    "desktop-home-restore": ("home_move", "desktop_home_restore"),
    "model-capabilities": ("model_client", "model_capabilities"),
}


def _command(name):
    module, function = ONE_SHOT[name]
    return getattr(importlib.import_module(f"{__package__}.{module}"), function)


def _result_line(value) -> str:
    return json.dumps(value, ensure_ascii=False)


def run_one_shot(name, args, faults) -> int:
    key = name.replace("-", "_")
    exit_fault = faults.get(f"{key}_exit")
    if f"{key}_sleep_ms" in faults:
        time.sleep(faults[f"{key}_sleep_ms"] / 1000)
    if f"{key}_output" in faults:
        sys.stdout.write(faults[f"{key}_output"])
        sys.stdout.flush()
        return 0 if exit_fault is None else exit_fault
    try:
        if f"{key}_error" in faults:
            raise Failure(faults[f"{key}_error"])
        if "desktop_home_restore_log" in faults and name == "desktop-home-restore":
            importlib.import_module(".home_move", __package__).log_restore(args, faults["desktop_home_restore_log"])
        if faults.get("desktop_home_restore_unpack_in_child") and name == "desktop-home-restore":
            importlib.import_module(".home_move", __package__).list_backup_in_child(args)
        result = _command(name)(args)
        code = 0
    except Failure as failure:
        result = {"ok": False, "error": str(failure)}
        code = 1
    print(_result_line(result), flush=True)
    return code if exit_fault is None else exit_fault


# How long a left helper lives unless it is killed: far longer than any test waits for it.
HELPER_SECONDS = 600


def leave_helper(pid_file) -> None:
    """Start a helper that stays in our process group holding our standard output and error open,
    as a browser or a screen-sharing helper of the real runtime might, and that knows nothing of the
    desktop app (it never looks at the supervisor's pid). Its id is appended to pid_file."""
    helper = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({HELPER_SECONDS})"],
                              stdin=subprocess.DEVNULL)
    _record_helper(pid_file, helper.pid)


def _record_helper(pid_file, pid) -> None:
    fd = os.open(pid_file, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.write(fd, f"{pid}\n".encode())
    finally:
        os.close(fd)


def _sleeper(**popen):
    """A helper that sleeps for ten minutes holding none of our streams."""
    return subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({HELPER_SECONDS})"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **popen)


def leave_session_helper(pid_file) -> None:
    """Start a helper in a session of its own (as a daemon that calls setsid does): no signal to our
    process group reaches it, and it sleeps for ten minutes whatever becomes of us. Its id is
    appended to pid_file."""
    _record_helper(pid_file, _sleeper(start_new_session=True).pid)


def leave_orphaned_helper(pid_file) -> None:
    """Start a helper through a child that ends at once (a double fork), so that the helper is
    orphaned from the start; it stays in our process group and sleeps for ten minutes. Its id is
    appended to pid_file once its parent has ended."""
    read_end, write_end = os.pipe()
    middle = os.fork()
    if middle == 0:
        try:
            os.close(read_end)
            os.write(write_end, f"{_sleeper().pid}\n".encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as channel:
        helper = int(channel.read())
    os.waitpid(middle, 0)
    _record_helper(pid_file, helper)


# Children of the computer connector: a request line in, JSON lines out (module `connector`).
CONNECTOR = ("computer-connector", "computer-folder-settings")


def main(argv) -> int:
    # The app reads our output as UTF-8 whatever locale (often none) it gives us.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding="utf-8", errors="replace", line_buffering=True)
    if not argv or argv[0] not in ONE_SHOT and argv[0] not in CONNECTOR and argv[0] != "server":
        print("usage: peldacode-runtime <command> ...\ncommands:" + USAGE, file=sys.stderr)
        return 2
    try:
        faults = load_faults()
    except FaultConfigError as err:
        print(f"peldacode-runtime: {err}", file=sys.stderr, flush=True)
        return 2
    if "leave_helper" in faults:
        leave_helper(faults["leave_helper"])
    if "leave_session_helper" in faults:
        leave_session_helper(faults["leave_session_helper"])
    if "leave_orphaned_helper" in faults:
        leave_orphaned_helper(faults["leave_orphaned_helper"])
    if argv[0] in CONNECTOR:
        from . import connector
        return connector.run(argv[0], argv[1:])
    if argv[0] == "server":
        from . import serve
        return serve.run(argv[1:], faults)
    return run_one_shot(argv[0], argv[1:], faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
