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
        result = _command(name)(args)
        code = 0
    except Failure as failure:
        result = {"ok": False, "error": str(failure)}
        code = 1
    print(_result_line(result), flush=True)
    return code if exit_fault is None else exit_fault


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
    if argv[0] in CONNECTOR:
        from . import connector
        return connector.run(argv[0], argv[1:])
    if argv[0] == "server":
        from . import serve
        return serve.run(argv[1:], faults)
    return run_one_shot(argv[0], argv[1:], faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
