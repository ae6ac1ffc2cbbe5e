/*
 * Builds a span event from times its caller has already measured and hands it to the tracer. The
 * single-key form wraps its key in a list and forwards to the other; fields not set here keep
 * their SpanEvent defaults.
 */
#include "worker/spill/spill_spans.hpp"

namespace zelkor::worker::spill {

void record_keys_span(core::SpanName name, std::uint64_t start_ns, std::uint64_t end_ns,
                      std::optional<std::uint64_t> count, std::vector<core::TaskKey> keys,
                      std::vector<std::pair<std::string, std::string>> metadata) {
  if (!core::tracing_enabled()) return;
  core::SpanEvent span;
  span.span_id = core::new_span_id();
  span.name = std::move(name);
  span.start_ns = start_ns;
  span.end_ns = end_ns;
  span.count = count;
  span.keys = std::move(keys);
  span.metadata = std::move(metadata);
  core::record_span(std::move(span));
}

void record_key_span(core::SpanName name, std::uint64_t start_ns, std::uint64_t end_ns,
                     std::optional<std::uint64_t> count, const core::TaskKey& key,
                     std::vector<std::pair<std::string, std::string>> metadata) {
  // Checked before forwarding too, so no key is copied into a vector while tracing is off.
  if (!core::tracing_enabled()) return;
  record_keys_span(std::move(name), start_ns, end_ns, count, {key}, std::move(metadata));
}

}  // namespace zelkor::worker::spill
