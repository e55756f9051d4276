"""Each folder of src/ with a CMakeLists.txt is a room with its own library.
A room may include the headers of the rooms it names as dependencies in its
CMakeLists.txt (directly or through them), and the dependencies never lead
back to the room itself: so no room reaches up into one above it.

A header named *_private.h is its room's alone: only the room's own files and
its tests (tests/<room>/) include it.

The README's Layout gives the rooms' order ("platform → net, records → ...");
a room depends on and includes only rooms that the order puts below it. A
nested room (framework/gtk) stands where its top folder stands."""

import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[2]))

LIBRARY = re.compile(r"qm_library\(\s*(\w+)((?:[^()]|\([^()]*\))*)\)")
PACKED = re.compile(r"qm_pack_bundle\(\s*(\w+)")
EXECUTABLE_LINKS = re.compile(r"target_link_libraries\(\s*\$?\{?\w+\}?\s+PRIVATE([^)]*)\)")
TARGET = re.compile(r"\bqm_\w+")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ARROW = "→"


def read_rooms(src):
    """room -> set of rooms it depends on directly, from the CMakeLists files."""
    rooms = sorted(p.parent.relative_to(src).as_posix() for p in src.rglob("CMakeLists.txt") if p.parent != src)
    owner = {}  # library target -> room
    declared = {}  # room -> targets named as dependencies
    for room in rooms:
        text = re.sub(r"#.*", "", (src / room / "CMakeLists.txt").read_text())
        deps = set()
        for name, rest in LIBRARY.findall(text):
            owner["qm_" + name] = room
            deps |= set(TARGET.findall(rest))
        for name in PACKED.findall(text):
            owner[name] = room
        for linked in EXECUTABLE_LINKS.findall(text):
            deps |= set(TARGET.findall(linked))
        declared[room] = deps
    graph = {}
    for room, deps in declared.items():
        unknown = sorted(d for d in deps if d not in owner)
        if unknown:
            raise AssertionError(f"{room} depends on {unknown}, which no room declares")
        graph[room] = {owner[d] for d in deps} - {room}
    return graph


def room_of(path, rooms):
    """The deepest room whose folder holds path (a path relative to src)."""
    best = None
    for room in rooms:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def reachable(graph, start):
    seen, stack = set(), list(graph[start])
    while stack:
        room = stack.pop()
        if room not in seen:
            seen.add(room)
            stack.extend(graph[room])
    return seen


def read_order(readme):
    """room -> its level in the README's Layout order (0 lowest): the text from
    the first line with an arrow to the line that ends with a full stop, with
    what stands in parentheses left out."""
    text = readme.read_text()
    start = text.find("## Layout")
    if start < 0:
        raise AssertionError(f"{readme} has no Layout section")
    lines, taking = [], False
    for line in text[start:].splitlines()[1:]:
        if line.startswith("## "):
            break
        taking = taking or ARROW in line
        if taking:
            lines.append(line.strip())
            if line.rstrip().endswith("."):
                break
    if not lines:
        raise AssertionError(f"the Layout section of {readme} gives no order of the rooms")
    order = re.sub(r"\([^()]*\)", "", " ".join(lines)).split(":", 1)[-1].replace("`", "").strip().rstrip(".")
    return {name.strip(): level for level, names in enumerate(order.split(ARROW)) for name in names.split(",")}


def top(room):
    return room.split("/")[0]


def against_order(order, room, target):
    """Whether the README's order puts target on room's level or above it."""
    own, other = top(room), top(target)
    return own != other and own in order and other in order and order[other] >= order[own]


def order_problems(graph, order):
    found = []
    tops = {top(room) for room in graph}
    found += [f"{room} is not in the README's order" for room in sorted(tops - order.keys())]
    found += [f"the README's order names {name}, which is no room" for name in sorted(order.keys() - tops)]
    for room in sorted(graph):
        for dep in sorted(graph[room]):
            if against_order(order, room, dep):
                found.append(f"{room} depends on {dep}, which the README's order does not put below it")
    return found


def problems(src, readme=None):
    """What breaks the rooms' rules in src; the README's order is checked too
    when a README is given."""
    graph = read_rooms(src)
    order = read_order(readme) if readme is not None else None
    found = order_problems(graph, order) if order is not None else []
    for room in graph:
        if room in reachable(graph, room):
            found.append(f"{room} depends on itself through other rooms")
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        own = room_of(file.relative_to(src).as_posix(), graph)
        if own is None:
            continue
        allowed = reachable(graph, own) | {own}
        for header in INCLUDE.findall(file.read_text(errors="replace")):
            target = room_of(str(Path(header).parent.as_posix()), graph)
            if target is None:
                continue
            if target not in allowed:
                found.append(f"{file.relative_to(src)} includes {header} of {target}, which {own} does not depend on")
            elif order is not None and against_order(order, own, target):
                found.append(f"{file.relative_to(src)} includes {header} of {target}, "
                             f"which the README's order does not put below {own}")
    return found


def private_problems(root):
    """Includes of a room's *_private.h from outside that room and its tests."""
    found = []
    for base in ("src", "tests"):
        folder = root / base
        if not folder.is_dir():
            continue
        for file in sorted(folder.rglob("*")):
            if file.suffix not in (".h", ".cpp") or not file.is_file():
                continue
            own = file.relative_to(folder).parts[0]
            for header in INCLUDE.findall(file.read_text(errors="replace")):
                owner = Path(header).parts[0]
                if header.endswith("_private.h") and owner != own:
                    found.append(f"{base}/{file.relative_to(folder).as_posix()} includes {header}, "
                                 f"which is private to {owner}")
    return found


class RoomDependencies(unittest.TestCase):
    def test_every_room_includes_only_rooms_below_it(self):
        self.assertEqual(problems(SOURCE / "src", SOURCE / "README.md"), [])

    def test_a_rooms_private_headers_stay_in_the_room_and_its_tests(self):
        self.assertEqual(private_problems(SOURCE), [])

    def test_the_check_sees_a_private_header_included_from_outside(self):
        cases = {
            "the room itself": ("src/home/a.cpp", []),
            "the room's tests": ("tests/home/a_test.cpp", []),
            "another room": ("src/shell/b.cpp", ["src/shell/b.cpp includes home/owner_private.h, which is private to home"]),
            "another room's tests": ("tests/shell/b_test.cpp",
                                     ["tests/shell/b_test.cpp includes home/owner_private.h, which is private to home"]),
        }
        for name, (path, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                file = Path(root) / path
                file.parent.mkdir(parents=True)
                file.write_text('#include "home/owner_private.h"\n#include "home/verbs.h"\n')
                self.assertEqual(private_problems(Path(root)), expected)

    def test_the_check_sees_an_include_upwards_and_a_cycle(self):
        cases = {
            "fine": ({"low": "qm_library(low)", "high": "qm_library(high DEPS qm_low)"},
                     {"high/a.cpp": '#include "low/b.h"'}, []),
            "include upwards": ({"low": "qm_library(low)", "high": "qm_library(high DEPS qm_low)"},
                                {"low/b.cpp": '#include "high/a.h"'},
                                ["low/b.cpp includes high/a.h of high, which low does not depend on"]),
            "cycle": ({"low": "qm_library(low DEPS qm_high)", "high": "qm_library(high DEPS qm_low)"}, {},
                      ["high depends on itself through other rooms", "low depends on itself through other rooms"]),
            "through a room between": ({"a": "qm_library(a)", "b": "qm_library(b DEPS qm_a)",
                                        "c": "qm_library(c DEPS qm_b nlohmann_json::nlohmann_json)"},
                                       {"c/x.cpp": '#include "a/y.h"\n#include <vector>'}, []),
        }
        for name, (rooms, files, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src = Path(root)
                for room, cmake in rooms.items():
                    (src / room).mkdir(parents=True, exist_ok=True)
                    (src / room / "CMakeLists.txt").write_text(cmake + "\n")
                for path, text in files.items():
                    (src / path).write_text(text + "\n")
                self.assertEqual(problems(src), expected)

    def test_the_check_holds_the_rooms_to_the_readmes_order(self):
        rooms = {"low": "qm_library(low)", "high": "qm_library(high DEPS qm_low)",
                 "high/engine": "qm_library(high_engine DEPS qm_high)", "top": "qm_library(top DEPS qm_high)"}
        include = {"high/a.cpp": '#include "low/b.h"', "high/engine/c.cpp": '#include "high/a.h"'}
        upwards = ["high depends on low, which the README's order does not put below it",
                   "high/a.cpp includes low/b.h of low, which the README's order does not put below high"]
        cases = {
            "in order": ("low → high (its engine in `high/engine`) → top.", rooms, include, []),
            "on one level": ("low, high → top.", rooms, include, upwards),
            "against the order": ("high →\n  low → top.", rooms, include, upwards),
            "a room left out, a name of none": ("low → middle → top.", rooms, include,
                                                 ["high is not in the README's order",
                                                  "the README's order names middle, which is no room"]),
        }
        for name, (order, rooms, files, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                src = Path(root) / "src"
                for room, cmake in rooms.items():
                    (src / room).mkdir(parents=True, exist_ok=True)
                    (src / room / "CMakeLists.txt").write_text(cmake + "\n")
                for path, text in files.items():
                    (src / path).write_text(text + "\n")
                readme = Path(root) / "README.md"
                readme.write_text(f"# Fixture\n\n## Layout\n\n- `src/<room>/`: the rooms, lowest first:\n  {order}\n"
                                  "- `tests/`: the tests.\n\n## Next\n")
                self.assertEqual(problems(src, readme), expected)


if __name__ == "__main__":
    unittest.main()
