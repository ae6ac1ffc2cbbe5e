#pragma once
// Field lists of the log and span records that travel inside messages, so
// that they encode and print like every other record.

#include "core/observe/log_entry.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/observe/span_wire.hpp"

namespace zelkor::core {

ZELKOR_NO_FIELDS_NAMED(LogSourceScheduler, "Scheduler")
ZELKOR_FIELDS_NAMED(LogSourceWorker, "Worker", address)
ZELKOR_FIELDS(LogEntry, timestamp_ns, level, target, message, source)
ZELKOR_FIELDS(SpanEventWire, trace_id, span_id, parent_span_id, name, start_ns, end_ns, count, keys, metadata)
ZELKOR_FIELDS(SpanFilter, name_prefix, min_duration_ns, task_key, start_ns, end_ns, limit, min_span_id)

}  // namespace zelkor::core
