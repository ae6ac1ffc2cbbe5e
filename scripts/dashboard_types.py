#!/usr/bin/env python3
"""Writes the dashboard's TypeScript types of the worker rows,
dashboard/src/worker_rows.ts, from the C++ lists they are sent from.

    scripts/dashboard_types.py [--check] [--root DIR]

The heartbeat's figures are listed once, with their types, in
src/core/wire/messages/worker_metric_list.hpp; the rows the scheduler sends
(the dashboard's worker row and the reports' worker row) list the figures they
carry and their own members in JSON order. The TypeScript interfaces are made
from those lists, so a figure added to a row reaches the dashboard's type
without a second edit; a group of figures that rows take in whole (a NAME(M)
list of the metric header) is written once, as an interface the rows extend. With --check, nothing is written: the exit status says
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


GROUP = re.compile(r"\b(ZELKOR_\w+)\(M\)")


def group_interface(macro: str) -> str:
    """ZELKOR_WORKER_MEMORY_FIGURES -> WorkerMemoryFigures."""
    return "".join(word.capitalize() for word in macro.removeprefix("ZELKOR_").split("_"))


def split_groups(body: str) -> tuple[str, list[str]]:
    """A row's own list without its groups of the metric list (NAME(M)), and
    the groups it takes in: each becomes one interface the row extends."""
    return GROUP.sub("", body), GROUP.findall(body)


def read_metrics(text: str) -> dict:
    metrics = {name: (ctype, unit, help_text) for ctype, name, unit, help_text in METRIC.findall(text)}
    if not metrics:
        raise SystemExit(f"no figures in {METRICS}")
    return metrics


def ts_type(ctype: str, where: str) -> str:
    if ctype not in TS_TYPES:
        raise SystemExit(f"{where}: no TypeScript type for {ctype}")
    return TS_TYPES[ctype]


def figure_line(figure: str, metrics: dict, where: str) -> str:
    if figure not in metrics:
        raise SystemExit(f"{where}: {figure} is not a figure of {METRICS}")
    ctype, unit, help_text = metrics[figure]
    return f"  {figure}: {ts_type(ctype, where)}; // {unit}: {help_text}"


def render(root: pathlib.Path) -> str:
    metrics_text = (root / METRICS).read_text()
    metrics = read_metrics(metrics_text)
    out = [
        f"// Made by scripts/dashboard_types.py from {METRICS}",
        "// and the rows' member lists; do not edit.",
        "",
    ]
    rows = []
    groups = []
    for interface, header, macro, tail in ROWS:
        body, used = split_groups(macro_body((root / header).read_text(), macro))
        rows.append((interface, header, body, used, tail))
        groups += [g for g in used if g not in groups]
    # A group of figures that several rows carry is one interface they extend.
    for group in groups:
        out.append(f"// {METRICS}: {group}")
        out.append(f"export interface {group_interface(group)} {{")
        for figure in re.findall(r"\bM\(\s*(\w+)\s*\)", macro_body(metrics_text, group, "M")):
            out.append(figure_line(figure, metrics, METRICS))
        out.append("}")
        out.append("")
    for interface, header, body, used, tail in rows:
        extends = " extends " + ", ".join(group_interface(g) for g in used) if used else ""
        out.append(f"// {header}")
        out.append(f"export interface {interface}{extends} {{")
        for figure, own_type, own_name in MEMBER.findall(body):
            if figure:
                out.append(figure_line(figure, metrics, header))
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
