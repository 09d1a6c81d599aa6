#!/usr/bin/env python3
"""Lists the functions in src/ longer than a limit (default 100 lines), longest first, as
file:line  lines  name. A function is a brace block at namespace level (or a member defined in a
class body) whose head ends in ')' (with qualifiers); lambdas count with the function they are in."""
import pathlib
import re
import sys

LIMIT = int(sys.argv[1]) if len(sys.argv) > 1 else 100
ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"
HEAD = re.compile(r"\)\s*(const|noexcept|override|final|->\s*[\w:<>]+|\s)*(:[^;{}]*)?$")


def strip(text):
    # Blanks comments, strings and character literals, keeping the line breaks.
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    text = strip(path.read_text(errors="replace"))
    depth, starts, found = 0, [], []
    for pos, c in enumerate(text):
        if c == "{":
            head = text[max(0, text.rfind(";", 0, pos), text.rfind("}", 0, pos), text.rfind("{", 0, pos)) + 1 : pos]
            is_fn = bool(HEAD.search(head.strip())) and not re.search(r"\b(if|for|while|switch|catch)\s*\(", head)
            starts.append((pos, is_fn and not any(s[1] for s in starts), head))
        elif c == "}" and starts:
            begin, is_fn, head = starts.pop()
            if is_fn:
                first = text.count("\n", 0, begin) + 1
                last = text.count("\n", 0, pos) + 1
                name = re.findall(r"([\w:~]+)\s*\(", head)
                found.append((last - first + 1, first, name[0] if name else "?"))
    return found


rows = []
for path in sorted(ROOT.rglob("*")):
    if path.suffix in (".cpp", ".h"):
        for lines, line, name in functions(path):
            if lines > LIMIT:
                rows.append((lines, f"{path.relative_to(ROOT.parent)}:{line}", name))
for lines, where, name in sorted(rows, reverse=True):
    print(f"{where}  {lines}  {name}")
