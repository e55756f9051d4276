"""Files of /proc are read through platform::read_file. A stream (ifstream,
istreambuf_iterator, fopen) reads them too, but when the process ends while
its file is read, the read fails with ESRCH and the stream's buffer throws
out of istreambuf_iterator: a file of a process that ended must be no text,
never an exception, in the program and in the tests alike.

The check looks at the C and C++ sources of src/, stand-ins/ and tests/: a
stream reader used within a few lines of a mention of /proc (a path or a
comment that says what is read) is a read of /proc through a stream. So is a
call, near such a mention, of a function that reads through a stream, when
the function is defined in the same file or in a header it includes."""

import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
FOLDERS = ("src", "stand-ins", "tests")
SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
NEAR = 8  # lines either side of a mention of /proc

PROC = re.compile(r"/proc\b")
STREAM = re.compile(r"\b(?:basic_)?i?fstream\b|\bfilebuf\b|\bistreambuf_iterator\b|\bfopen\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
DEFINITION = re.compile(r"\b(\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^;{}]*)?\{")
PROC_PATH = re.compile(r'"/proc\b')
NAMED_PROC = re.compile(r'\b(\w+)\s*(?:=[^;]*|\([^()]*\)\s*\{[^;]*|\()"/proc\b')
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept"}


def code_only(text):
    """The text with comments and the insides of string and character literals
    blanked out, line breaks kept, so that line numbers stay."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_ = text.find("(", i)
            delimiter = text[i + 2:open_]
            end = text.find(")" + delimiter + '"', open_)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:end - 1]) + '"')
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def stream_functions(code, known):
    """Names of the functions defined in `code` whose bodies read through a
    stream or call one of `known`."""
    found = set()
    for match in DEFINITION.finditer(code):
        name = match.group(1)
        if name in NOT_FUNCTIONS or name.isupper():  # a test's macro is no function
            continue
        depth, end = 0, match.end() - 1
        for end in range(match.end() - 1, len(code)):
            depth += {"{": 1, "}": -1}.get(code[end], 0)
            if depth == 0:
                break
        body = code[match.end():end]
        if STREAM.search(body) or any(True for _ in helper_calls(body, known)):
            found.add(name)
    return found


def helper_calls(line, readers):
    """The arguments of each call on the line of a function in `readers` (none
    of the platform room), as far as the line shows them."""
    for match in re.finditer(r"(?<![\w.>:])((?:\w+::)*)(\w+)\s*\(([^;]*)", line):
        if match.group(2) in readers and not match.group(1).endswith("platform::"):
            yield match.group(3)


def proc_names(line):
    """What a line names after a path of /proc: a variable it sets, a loop
    variable, or a function whose body starts with it."""
    if not PROC_PATH.search(line):
        return set()
    return {m.group(1) for m in NAMED_PROC.finditer(line)} - NOT_FUNCTIONS


def included(file, roots, seen=None):
    """The file and the project headers it includes, directly or through others."""
    seen = set() if seen is None else seen
    if file in seen:
        return seen
    seen.add(file)
    for header in INCLUDE.findall(file.read_text(errors="replace")):
        for base in (file.parent, *roots):
            candidate = (base / header).resolve()
            if candidate.is_file():
                included(candidate, roots, seen)
                break
    return seen


def problems(root):
    """Each line that reads a file of /proc through a stream, as "path:line"."""
    roots = [root / folder for folder in FOLDERS]
    files = sorted(p for folder in roots if folder.is_dir() for p in folder.rglob("*")
                   if p.suffix in SUFFIXES and p.is_file())
    code_of = {}

    def code(path):
        if path not in code_of:
            code_of[path] = code_only(path.read_text(errors="replace"))
        return code_of[path]

    found = []
    for file in files:
        text = file.read_text(errors="replace")
        if not PROC.search(text):
            continue
        lines = text.splitlines()
        readers = set()
        sources = included(file, roots)
        while True:
            more = set().union(*(stream_functions(code(s), readers) for s in sources))
            if more <= readers:
                break
            readers |= more
        near_proc, names = set(), set()
        for number, line in enumerate(lines):
            if PROC.search(line):
                near_proc.update(range(number - NEAR, number + NEAR + 1))
            names |= proc_names(line)
        for number, line in enumerate(code(file).splitlines()):
            if line.lstrip().startswith("#"):
                continue
            # A stream near a mention of /proc; a reading function given a path of /proc.
            direct = number in near_proc and STREAM.search(line)
            given = any(PROC_PATH.search(lines[number]) or any(re.search(rf"\b{n}\b", a) for n in names)
                        for a in helper_calls(line, readers))
            if direct or given:
                found.append(f"{file.relative_to(root).as_posix()}:{number + 1}")
    return found


SLURP = ("inline std::string slurp(const fs::path& p) {\n"
         "    std::ifstream in(p, std::ios::binary);\n"
         "    return std::string(std::istreambuf_iterator<char>(in), {});\n"
         "}\n")
FAR = "\n" * (2 * NEAR)


class ProcReads(unittest.TestCase):
    def test_files_of_proc_are_read_through_read_file(self):
        self.assertEqual(problems(SOURCE), [])

    def test_the_check_sees_a_stream_on_proc_and_nothing_else(self):
        cases = {
            "a stream on a path of /proc": (
                {"src/a/x.cpp": 'std::ifstream in("/proc/self/stat");'}, ["src/a/x.cpp:1"]),
            "a stream in a reader whose comment says it reads /proc": (
                {"src/a/x.cpp": "// Files of /proc report no size.\n"
                                "std::string read_proc(const fs::path& f) {\n"
                                "    std::ifstream in(f);\n    std::string s;\n    std::getline(in, s);\n"
                                "    return s;\n}"}, ["src/a/x.cpp:3"]),
            "fopen on a path of /proc": (
                {"tests/a/x_test.cpp": 'FILE* f = fopen(("/proc/" + pid + "/stat").c_str(), "r");'},
                ["tests/a/x_test.cpp:1"]),
            "a reading function of an included header given a loop's entry of /proc": (
                {"tests/h/read.h": SLURP,
                 "tests/a/x_test.cpp": '#include "h/read.h"\n' + FAR +
                                       'for (fs::directory_iterator it("/proc"), end; it != end; ++it)\n'
                                       '    n += slurp(it->path() / "stat").size();'},
                [f"tests/a/x_test.cpp:{2 * NEAR + 3}"]),
            "a reading function given a path of /proc, far from its definition": (
                {"stand-ins/a/x.cpp": SLURP + FAR + 'auto s = slurp("/proc/self/maps");'},
                [f"stand-ins/a/x.cpp:{2 * NEAR + 5}"]),
            "read_file of the platform room": (
                {"src/a/x.cpp": 'auto s = platform::read_file("/proc/self/stat", 4096);'}, []),
            "a function of that name from a header not included": (
                {"tests/h/read.h": SLURP, "tests/a/x_test.cpp": FAR + 'auto s = slurp("/proc/self/stat");'}, []),
            "a stream of another file, away from /proc": (
                {"src/a/x.cpp": 'std::ifstream in("config.json");' + FAR + 'fs::exists("/proc/1");'}, []),
            "a reading function given another file near /proc": (
                {"tests/a/x_test.cpp": SLURP + FAR + 'auto c = slurp(dir / "config.json");\n'
                                                     'EXPECT_TRUE(fs::exists("/proc/self"));'}, []),
            "streams named in comments and strings": (
                {"src/a/x.cpp": '// never std::ifstream on /proc\nconst char* s = "std::ifstream /proc";'}, []),
            "a stream on /proc outside the checked folders": (
                {"bench/x.cpp": 'std::ifstream in("/proc/self/stat");'}, []),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
                    (Path(root) / path).write_text(text + "\n")
                self.assertEqual(problems(Path(root)), expected)


if __name__ == "__main__":
    unittest.main()
