/*
 * Wraps the core tracing calls: record assembles a SpanEvent from its arguments and hands it over,
 * without checking on() itself.
 */
#include "comm/spans.hpp"

#include "core/base/clock.hpp"
#include "core/observe/tracing.hpp"

namespace zelkor::comm::spans {

std::uint64_t now_ns() { return core::now_ns(); }

bool on() { return core::tracing_enabled(); }

void record(const char* name, std::uint64_t start_ns, std::uint64_t end_ns,
            std::optional<std::uint64_t> count, std::vector<std::string> keys,
            Attributes attributes) {
  core::SpanEvent span;
  span.span_id = core::new_span_id();
  span.name = core::SpanName::constant(name);
  span.start_ns = start_ns;
  span.end_ns = end_ns;
  span.count = count;
  span.keys.reserve(keys.size());
  for (auto& k : keys) span.keys.emplace_back(k);
  span.metadata = std::move(attributes);
  core::record_span(std::move(span));
}

Attributes byte_metadata(std::uint64_t uncompressed, std::uint64_t compressed) {
  return core::byte_metadata(uncompressed, compressed);
}

BatchSpan::BatchSpan() : start_ns_(now_ns()) {}
// Runs on every way out of the scope, so a receive that fails early is recorded too, with no count
// unless set_count was called. Tracing is checked again here because it may have changed since
// construction.
BatchSpan::~BatchSpan() {
  if (on()) record("comm.recv", start_ns_, now_ns(), count_, {}, {});
}

}  // namespace zelkor::comm::spans
