#!/usr/bin/env python3
"""Writes the dashboard's files as a sorted C++ table.

usage: embed_dashboard.py <dist dir> <output .cpp>
       embed_dashboard.py --placeholder <output .cpp>

Every file under the dist dir becomes one entry, its path relative to the dir
with "/" separators; the list file ".zelkor-dashboard-files" (every other
path, one per line) is added. Entries are sorted by the bytes of their path,
so that the server can binary-search them. The output depends only on the
files' paths and contents, and is rewritten only when it changes, so an
unchanged front end costs no recompilation.

--placeholder embeds a single page saying the front end was not built, for
builds without the front-end toolchain.
"""

import hashlib
import os
import sys

LIST_FILE = ".zelkor-dashboard-files"

PLACEHOLDER_PAGE = b"""<!doctype html>
<html lang="en">
<head><meta charset="UTF-8"><title>Zelkor \xc2\xb7 Dashboard</title></head>
<body><div id="root"><p>The dashboard's front end was not part of this build
(its npm packages were missing: run scripts/setup and build again).
The reports stay available under <a href="./api/cluster">./api/</a>.</p></div></body>
</html>
"""


def collect(dist):
    files = {}
    for dirpath, dirnames, filenames in os.walk(dist):
        dirnames.sort()
        for name in filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, dist).replace(os.sep, "/")
            with open(full, "rb") as f:
                files[rel.encode()] = f.read()
    return files


def c_literal(data):
    """The bytes as adjacent C string literals: printable ASCII kept, the
    rest as three-digit octal escapes (which never swallow a following
    digit, unlike hex escapes)."""
    lines, line = [], []
    width = 0
    previous = None
    for b in data:
        if b in (0x22, 0x5C):
            piece = "\\" + chr(b)
        elif b == 0x3F and previous == 0x3F:
            piece = "\\077"  # "??" would read as a trigraph to some compilers
        elif 0x20 <= b < 0x7F:
            piece = chr(b)
        elif b == 0x0A:
            piece = "\\n"
        else:
            piece = "\\%03o" % b
        previous = b
        line.append(piece)
        width += len(piece)
        if width >= 120 or b == 0x0A:
            lines.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n".join(lines)


def render(files):
    others = sorted(p for p in files if p != LIST_FILE.encode())
    files = dict(files)
    files[LIST_FILE.encode()] = b"".join(p + b"\n" for p in others)
    paths = sorted(files)
    out = [
        "// Generated from the dashboard's build output by cmake/embed_dashboard.py.",
        '#include "scheduler/dashboard/asset_table.hpp"',
        "",
        "namespace zelkor::scheduler::dashboard {",
        "namespace {",
        "",
    ]
    for i, path in enumerate(paths):
        out.append("// %s" % path.decode("utf-8", "replace"))
        out.append("constexpr char file_%d[] =\n%s;" % (i, c_literal(files[path])))
        out.append("")
    out.append("constexpr AssetEntry entries[] = {")
    for i, path in enumerate(paths):
        digest = ",".join("0x%02x" % b for b in hashlib.sha256(files[path]).digest())
        out.append(
            "    {%s, {file_%d, sizeof file_%d - 1}, {%s}},"
            % (c_literal(path), i, i, digest)
        )
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const AssetEntry> embedded_asset_table() { return entries; }")
    out.append("")
    out.append("}  // namespace zelkor::scheduler::dashboard")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "--placeholder":
        files, output = {b"index.html": PLACEHOLDER_PAGE}, argv[2]
    elif len(argv) == 3:
        files, output = collect(argv[1]), argv[2]
        if b"index.html" not in files:
            sys.exit("embed_dashboard: %s holds no index.html" % argv[1])
    else:
        sys.exit(__doc__)
    text = render(files)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main(sys.argv)
