#!/usr/bin/env python3
"""Writes the dashboard's TypeScript types, dashboard/src/worker_rows.ts and
dashboard/src/types.ts, from the C++ lists they are sent from.

    scripts/dashboard_types.py [--check] [--root DIR]

The heartbeat's figures are listed once, with their types, in
src/core/wire/messages/worker_metric_list.hpp; the rows the scheduler sends
(the dashboard's worker row and the reports' worker row) list the figures they
carry and their own members in JSON order. The TypeScript interfaces are made
from those lists, so a figure added to a row reaches the dashboard's type
without a second edit; a group of figures that rows take in whole (a NAME(M)
list of the metric header) is written once, as an interface the rows extend.

The reports' records list their JSON members once (a NAME(F, S) macro, see
src/scheduler/observability/json_members.hpp): F(type, name) is always
written, S(type, name) only when set, which is `name?: T`. types.ts is made
from those lists (REPORTS). With --check, nothing is written: the exit status says whether
the checked-in files are what this script makes (a ctest runs it).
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
WORKER_ROWS = "dashboard/src/worker_rows.ts"

# interface, header, macro: the records whose member lists make types.ts,
# each after the records it uses.
REPORTS = (
    ("DashboardStatus", "src/scheduler/dashboard/update.hpp", "ZELKOR_DASHBOARD_STATUS_MEMBERS"),
    ("Startstop", "src/scheduler/dashboard/update.hpp", "ZELKOR_STARTSTOP_MEMBERS"),
    ("TaskStreamRow", "src/scheduler/dashboard/update.hpp", "ZELKOR_TASK_STREAM_ROW_MEMBERS"),
    ("ClientMetricsPoint", "src/scheduler/dashboard/update.hpp", "ZELKOR_CLIENT_METRICS_POINT_MEMBERS"),
    ("PrefixCores", "src/scheduler/dashboard/update.hpp", "ZELKOR_PREFIX_CORES_MEMBERS"),
    ("WorkerActivityRow", "src/scheduler/dashboard/update.hpp", "ZELKOR_WORKER_ACTIVITY_ROW_MEMBERS"),
    ("SchedulerSpanRow", "src/scheduler/dashboard/update.hpp", "ZELKOR_SCHEDULER_SPAN_ROW_MEMBERS"),
    ("ClientSpanRow", "src/scheduler/dashboard/update.hpp", "ZELKOR_CLIENT_SPAN_ROW_MEMBERS"),
    ("SchedulerTimeseriesPoint", "src/scheduler/dashboard/update.hpp", "ZELKOR_SCHEDULER_TIMESERIES_POINT_MEMBERS"),
    ("ActiveClientPhaseEvent", "src/scheduler/dashboard/update.hpp", "ZELKOR_ACTIVE_CLIENT_PHASE_EVENT_MEMBERS"),
    ("TaskPrefixProgress", "src/scheduler/observability/progress.hpp", "ZELKOR_TASK_PREFIX_PROGRESS_MEMBERS"),
    ("DashboardUpdate", "src/scheduler/dashboard/update.hpp", "ZELKOR_DASHBOARD_UPDATE_MEMBERS"),
    ("PrefixStats", "src/scheduler/observability/progress.hpp", "ZELKOR_PREFIX_STATS_MEMBERS"),
    ("ProgressReport", "src/scheduler/observability/progress.hpp", "ZELKOR_PROGRESS_REPORT_MEMBERS"),
    ("WorkerTaskRow", "src/scheduler/observability/workers.hpp", "ZELKOR_WORKER_TASK_ROW_MEMBERS"),
    ("WorkerDetailReport", "src/scheduler/observability/workers.hpp", "ZELKOR_WORKER_DETAIL_REPORT_MEMBERS"),
    ("GroupRow", "src/scheduler/observability/groups.hpp", "ZELKOR_GROUP_ROW_MEMBERS"),
    ("GroupsReport", "src/scheduler/observability/groups.hpp", "ZELKOR_GROUPS_REPORT_MEMBERS"),
    ("GroupGraphReport", "src/scheduler/observability/groups.hpp", "ZELKOR_GROUP_GRAPH_REPORT_MEMBERS"),
    ("TransferInfo", "src/scheduler/observability/transfers.hpp", "ZELKOR_TRANSFER_INFO_MEMBERS"),
    ("TransfersReport", "src/scheduler/observability/transfers.hpp", "ZELKOR_TRANSFERS_REPORT_MEMBERS"),
    ("StoryEvent", "src/scheduler/observability/events.hpp", "ZELKOR_STORY_EVENT_MEMBERS"),
    ("StoryReport", "src/scheduler/observability/events.hpp", "ZELKOR_STORY_REPORT_MEMBERS"),
    ("GraphTransitionsReport", "src/scheduler/observability/graph.hpp", "ZELKOR_GRAPH_TRANSITIONS_REPORT_MEMBERS"),
    ("LogInfo", "src/scheduler/observability/logs.hpp", "ZELKOR_LOG_ENTRY_MEMBERS"),
    ("LogsReport", "src/scheduler/observability/logs.hpp", "ZELKOR_LOGS_REPORT_MEMBERS"),
    ("SpanInfo", "src/scheduler/observability/spans.hpp", "ZELKOR_SPAN_INFO_MEMBERS"),
    ("SpansReport", "src/scheduler/observability/spans.hpp", "ZELKOR_SPANS_REPORT_MEMBERS"),
    ("TaskRow", "src/scheduler/observability/tasks.hpp", "ZELKOR_TASK_INFO_MEMBERS"),
    ("TasksReport", "src/scheduler/observability/tasks.hpp", "ZELKOR_TASKS_REPORT_MEMBERS"),
    ("TaskTreeRow", "src/scheduler/observability/task_detail.hpp", "ZELKOR_TASK_TREE_ROW_MEMBERS"),
    ("TaskDetailReport", "src/scheduler/observability/task_detail.hpp", "ZELKOR_TASK_DETAIL_REPORT_MEMBERS"),
    ("CodecBuckets", "src/scheduler/observability/prefix_metrics_json.hpp", "ZELKOR_CODEC_BUCKETS_MEMBERS"),
    ("TransferCounters", "src/scheduler/observability/prefix_metrics_json.hpp", "ZELKOR_TRANSFER_PREFIX_METRICS_MEMBERS"),
    ("SpillCounters", "src/scheduler/observability/prefix_metrics_json.hpp", "ZELKOR_SPILL_PREFIX_METRICS_MEMBERS"),
    ("CompressionPrefixRow", "src/scheduler/observability/compression.hpp", "ZELKOR_COMPRESSION_PREFIX_ROW_MEMBERS"),
    (
        "CompressionPrefixesReport",
        "src/scheduler/observability/compression.hpp",
        "ZELKOR_COMPRESSION_PREFIXES_REPORT_MEMBERS",
    ),
    ("TransferPrefixRow", "src/scheduler/observability/transfers.hpp", "ZELKOR_TRANSFER_PREFIX_ROW_MEMBERS"),
    ("TransferPrefixesReport", "src/scheduler/observability/transfers.hpp", "ZELKOR_TRANSFER_PREFIXES_REPORT_MEMBERS"),
    ("GraphReport", "src/scheduler/observability/graph.hpp", "ZELKOR_GRAPH_REPORT_MEMBERS"),
    ("ErredTaskInfo", "src/scheduler/observability/erred.hpp", "ZELKOR_ERRED_TASK_INFO_MEMBERS"),
    ("PrefixCount", "src/scheduler/observability/erred.hpp", "ZELKOR_PREFIX_COUNT_MEMBERS"),
    ("ErredGroupInfo", "src/scheduler/observability/erred.hpp", "ZELKOR_ERRED_GROUP_INFO_MEMBERS"),
    ("ErredReport", "src/scheduler/observability/erred.hpp", "ZELKOR_ERRED_REPORT_MEMBERS"),
)
# Records whose writer puts a member record's members beside those of its
# list (ZELKOR_JSON_MEMBERS_OF): their type extends that record's.
EXTENDS = {
    "TransferPrefixRow": "TransferCounters",
}
REPORT_TYPES = "dashboard/src/types.ts"

# C++ types whose TypeScript type has another name or form: aliases of types
# with a comma (which a macro argument cannot hold), records whose type has
# the dashboard's name, and values written by a writer of their own.
ALIASES = {
    "LogEntry": "LogInfo",
    "SourcedSpan": "SpanInfo",
    "TaskInfo": "TaskRow",
    "Metadata": "Metadata",
    "StateCounts": "number[]",
    "PrefixCounts": "Record<string, number>",
    "PrefixStatsByName": "Record<string, PrefixStats>",
    "TaskKey": "string",
    "WorkerAddress": "string",
    "StartstopAction": "string",
    "LogLevel": "string",
    "LogSource": "{ type: string; address?: string }",
    "SpanKeys": "string[]",
    "SpanMetadata": "Metadata",
    "StoryDetails": "Record<string, unknown>",
    "LossyText": "string",
    "CodecCounts": "number[]",
    "CodecLabels": "string[]",
    "TransferPrefixMetrics": "TransferCounters",
    "SpillPrefixMetrics": "SpillCounters",
}
# Written out in types.ts, for its types.
METADATA_ALIAS = "export type Metadata = [string, string][];"

# A double that is not finite is written as null.
TS_TYPES = {
    "std::uint64_t": "number",
    "std::int64_t": "number",
    "std::uint32_t": "number",
    "std::uint8_t": "number",
    "double": "number | null",
    "bool": "boolean",
    "std::string": "string",
    "std::string_view": "string",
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


def render_worker_rows(root: pathlib.Path) -> str:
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


REPORT_MEMBER = re.compile(r"\b([FS])\(\s*([^,()]+(?:<[^()]*>)?)\s*,\s*(\w+)\s*\)")


def unwrap(ctype: str, wrapper: str) -> str | None:
    """The argument of wrapper<...>, or None."""
    match = re.fullmatch(wrapper + r"<\s*(.+)\s*>", ctype)
    return match.group(1) if match else None


class ReportTypes:
    """C++ types of the member lists to TypeScript, noting the names used."""

    def __init__(self, known: set[str]):
        self.known = known
        self.used: set[str] = set()

    def ts(self, ctype: str, where: str) -> str:
        ctype = ctype.strip()
        if (inner := unwrap(ctype, "std::optional")) is not None:
            return self.ts(inner, where) + " | null"
        if (inner := unwrap(ctype, "std::vector")) is not None:
            item = self.ts(inner, where)
            return f"({item})[]" if "|" in item else item + "[]"
        if ctype in TS_TYPES:
            return TS_TYPES[ctype]
        name = ctype.rsplit("::", 1)[-1]
        if name in ALIASES:
            self.used.update(re.findall(r"\w+", ALIASES[name]))
            return ALIASES[name]
        if name in self.known:
            self.used.add(name)
            return name
        raise SystemExit(f"{where}: no TypeScript type for {ctype}")

    def member(self, kind: str, ctype: str, name: str, where: str) -> str:
        if kind == "F":
            return f"  {name}: {self.ts(ctype, where)};"
        # Written only when set: an optional's value, or a list that is not empty.
        inner = unwrap(ctype.strip(), "std::optional")
        return f"  {name}?: {self.ts(inner if inner is not None else ctype, where)};"


def render_report_types(root: pathlib.Path) -> str:
    rows = [interface for interface, _, _, _ in ROWS]
    made = [interface for interface, _, _ in REPORTS]
    types = ReportTypes(set(rows) | set(made))
    body = []
    for interface, header, macro in REPORTS:
        members = REPORT_MEMBER.findall(macro_body((root / header).read_text(), macro, "F, S"))
        if not members:
            raise SystemExit(f"{header}: no members in {macro}")
        extends = f" extends {EXTENDS[interface]}" if interface in EXTENDS else ""
        body.append(f"// {header}: {macro}")
        body.append(f"export interface {interface}{extends} {{")
        body += [types.member(kind, ctype, name, header) for kind, ctype, name in members]
        body.append("}")
        body.append("")
    out = [
        "// Made by scripts/dashboard_types.py from the report records' member",
        "// lists (the macro named above each type); do not edit. The JSON the",
        '// scheduler sends: the live update over "/ws" and the reports under',
        '// "/api".',
        "",
    ]
    from_rows = [name for name in rows if name in types.used or name in ("DashboardWorkerRow", "WorkerProgress")]
    out.append(f'import type {{ {", ".join(from_rows)} }} from "./worker_rows";')
    out.append("")
    out.append(f'export type {{ {", ".join(from_rows)} }};')
    out.append("")
    out.append(METADATA_ALIAS)
    out.append("")
    return "\n".join(out + body)


OUTPUTS = ((WORKER_ROWS, render_worker_rows), (REPORT_TYPES, render_report_types))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parent.parent))
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    stale = 0
    for output, render in OUTPUTS:
        made = render(root)
        target = root / output
        if not args.check:
            target.write_text(made)
        elif not target.exists() or target.read_text() != made:
            print(f"{output} is stale: run scripts/dashboard_types.py", file=sys.stderr)
            stale = 1
    return stale


if __name__ == "__main__":
    sys.exit(main())
