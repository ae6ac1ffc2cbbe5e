#!/usr/bin/env python3
"""Writes the dashboard's TypeScript types of the worker rows,
dashboard/src/worker_rows.ts, from the C++ lists they are sent from.

    scripts/dashboard_types.py [--check] [--root DIR]

The heartbeat's figures are listed once, with their types, in
src/core/wire/messages/worker_metric_list.hpp; the rows the scheduler sends
(the dashboard's worker row and the reports' worker row) list the figures they
carry and their own members in JSON order. The TypeScript interfaces are made
from those lists, so a figure added to a row reaches the dashboard's type
without a second edit. With --check, nothing is written: the exit status says
whether the checked-in file is what this script makes (a ctest runs it).
"""
import argparse
import pathlib
import re
import sys

METRICS = "src/core/wire/messages/worker_metric_list.hpp"
ROWS = (
    # interface, header, macro, members the row writes after its list
    ("DashboardWorkerRow", "src/scheduler/dashboard/update.hpp", "ZELKOR_DASHBOARD_WORKER_MEMBERS", ()),
    (
        "WorkerProgress",
        "src/scheduler/observability/worker_progress.hpp",
        "ZELKOR_WORKER_PROGRESS_MEMBERS",
        (
            ("prefixes", "Record<string, { processing: number; memory: number }>"),
            ("prefixes_truncated", "boolean"),
        ),
    ),
)
OUTPUT = "dashboard/src/worker_rows.ts"

# A double that is not finite is written as null.
TS_TYPES = {
    "std::uint64_t": "number",
    "double": "number | null",
    "bool": "boolean",
    "std::string": "string",
    "std::optional<std::string>": "string | null",
    "std::optional<std::uint64_t>": "number | null",
}

METRIC = re.compile(r'X\(\s*([^,]+?)\s*,\s*(\w+)\s*,\s*"([^"]*)"\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)')
MEMBER = re.compile(r"\b(?:M\(\s*(\w+)\s*\)|O\(\s*([^()]+?)\s*,\s*(\w+)\s*\))")


def macro_body(text: str, name: str, params: str = "M, O") -> str:
    match = re.search(r"^#define " + re.escape(name) + r"\(" + params + r"\)(.*?)(?<!\\)\n", text, re.M | re.S)
    if not match:
        raise SystemExit(f"no #define {name}({params})")
    return match.group(1)


def expand_groups(body: str, metrics_text: str) -> str:
    """Puts the figures of a group of the metric list (NAME(M)) in its place."""
    return re.sub(r"\b(ZELKOR_\w+)\(M\)", lambda m: macro_body(metrics_text, m.group(1), "M"), body)


def read_metrics(text: str) -> dict:
    metrics = {name: (ctype, unit, help_text) for ctype, name, unit, help_text in METRIC.findall(text)}
    if not metrics:
        raise SystemExit(f"no figures in {METRICS}")
    return metrics


def ts_type(ctype: str, where: str) -> str:
    if ctype not in TS_TYPES:
        raise SystemExit(f"{where}: no TypeScript type for {ctype}")
    return TS_TYPES[ctype]


def render(root: pathlib.Path) -> str:
    metrics_text = (root / METRICS).read_text()
    metrics = read_metrics(metrics_text)
    out = [
        f"// Made by scripts/dashboard_types.py from {METRICS}",
        "// and the rows' member lists; do not edit.",
        "",
    ]
    for interface, header, macro, tail in ROWS:
        out.append(f"// {header}")
        out.append(f"export interface {interface} {{")
        for figure, own_type, own_name in MEMBER.findall(
            expand_groups(macro_body((root / header).read_text(), macro), metrics_text)
        ):
            if figure:
                if figure not in metrics:
                    raise SystemExit(f"{header}: {figure} is not a figure of {METRICS}")
                ctype, unit, help_text = metrics[figure]
                out.append(f"  {figure}: {ts_type(ctype, header)}; // {unit}: {help_text}")
            else:
                out.append(f"  {own_name}: {ts_type(own_type, header)};")
        for name, ts in tail:
            out.append(f"  {name}: {ts};")
        out.append("}")
        out.append("")
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent))
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    made = render(root)
    target = root / OUTPUT
    if args.check:
        if not target.exists() or target.read_text() != made:
            print(f"{OUTPUT} is stale: run scripts/dashboard_types.py", file=sys.stderr)
            return 1
        return 0
    target.write_text(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())
