#!/usr/bin/env python3
"""Prints how the source tree's rooms hang together, for reviewing structure.

    scripts/include_report.py [--src DIR] [--includers HEADER ...]

- files per room: the .hpp/.cpp files directly in each folder of src/;
- includes running back up: per top-level folder, the includes from a file in
  a sub-room to a header of a room above it (src/worker/spill/x.cpp including
  "worker/worker.hpp"), the shape a room should not need;
- includers: for each HEADER (as included, "core/scheduler/state.hpp"), the
  files that include it directly, counted per top-level folder.
"""
import argparse
import collections
import pathlib
import re

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".hpp", ".cpp", ".h", ".cc")


def sources(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix in SUFFIXES:
            yield path


def includes(path: pathlib.Path):
    for line in path.read_text(errors="replace").splitlines():
        match = INCLUDE.match(line)
        if match:
            yield match.group(1)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--src", default="src")
    parser.add_argument("--includers", nargs="*", default=[])
    args = parser.parse_args()
    src = pathlib.Path(args.src).resolve()

    rooms = collections.Counter()
    back_up = collections.Counter()
    includers = {header: collections.Counter() for header in args.includers}
    for path in sources(src):
        room = path.parent.relative_to(src)
        rooms[room.as_posix()] += 1
        for target in includes(path):
            if target in includers:
                includers[target][room.parts[0]] += 1
            target_room = pathlib.PurePosixPath(target).parent
            if target_room != room and target_room in room.parents:
                back_up[room.parts[0]] += 1

    print("files per room")
    for room, count in sorted(rooms.items()):
        print(f"  {count:4d}  {room}")
    print("includes running back up, per top-level folder")
    for top in sorted({pathlib.PurePosixPath(r).parts[0] for r in rooms}):
        print(f"  {back_up[top]:4d}  {top}")
    for header, counts in includers.items():
        print(f"includers of {header}: {sum(counts.values())}")
        for top, count in sorted(counts.items()):
            print(f"  {count:4d}  {top}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
