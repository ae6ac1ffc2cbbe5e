#!/usr/bin/env python3
"""Fails when a source file includes a layer it may not use.

Layers, each allowed the ones listed for it: the core stands alone, the runtime
toolkit on the core, comm on both, and each role on those three; roles never
include each other, and only the Python extension sees everything. Heavy
outside headers are kept out of the core so it builds fast and stays pure.
"""
import pathlib
import re
import sys

ALLOWED = {
    "core": {"core"},
    "runtime": {"core", "runtime"},
    "comm": {"core", "runtime", "comm"},
    "scheduler": {"core", "runtime", "comm", "scheduler"},
    "worker": {"core", "runtime", "comm", "worker"},
    "client": {"core", "runtime", "comm", "client"},
    "python": {"core", "runtime", "comm", "scheduler", "worker", "client", "python"},
}
# Outside headers a layer must not see, by prefix.
FORBIDDEN_SYSTEM = {
    "core": ("boost/asio", "boost/beast", "openssl/", "Python.h", "nanobind/", "oneapi/tbb", "zstd", "lz4"),
    "runtime": ("boost/beast", "openssl/", "Python.h", "nanobind/"),
    "comm": ("Python.h", "nanobind/"),
    "scheduler": ("Python.h", "nanobind/"),
    "worker": ("Python.h", "nanobind/"),
    "client": ("Python.h", "nanobind/"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(2)
            where = f"{path.relative_to(src.parent)}:{number}"
            first = target.split("/", 1)[0]
            if match.group(1) == '"' and first in ALLOWED and first not in ALLOWED[layer]:
                problems.append(f"{where}: layer {layer} includes {target}")
            for prefix in FORBIDDEN_SYSTEM.get(layer, ()):
                if target.startswith(prefix):
                    problems.append(f"{where}: layer {layer} includes {target}")
    return problems


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} forbidden include(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
