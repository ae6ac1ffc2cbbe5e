/*
 * Supplies the built-in execution and conversion used without an interpreter. Raw bytes travel in
 * the header alone, while arrays use a header plus data, and deserializing tries the array forms
 * before settling for bytes.
 */
#include "worker/base/callbacks.hpp"

#include "core/observe/log.hpp"

namespace zelkor::worker {

ExecuteOutcome DefaultExecutor::execute(std::span<const std::uint8_t> run_spec, const core::TextMap<DataValue>&,
                                        std::uint64_t, std::uint64_t, const TaskKey&) const {
  return Finished{.value = DataValue(core::Bytes(run_spec.begin(), run_spec.end())),
                  .startstops = {},
                  .nbytes = run_spec.size(),
                  .thread_id = 0};
}

core::Result<SerializedValue> DefaultSerializer::serialize(const DataValue& value) const {
  if (const auto* array = std::get_if<core::ArrayMeta>(&value)) return array->to_serialized();
  if (const auto* bytes = std::get_if<core::Bytes>(&value)) {
    SerializedValue out;
    out.header = *bytes;
    return out;
  }
  ZLOG_WARN("zelkor_worker::setup", "default_serializer called on Python value");
  return core::fail("default_serializer cannot convert a Python value");
}

DataValue DefaultDeserializer::deserialize(SerializedValue value) const {
  // Only the first owned buffer is used, moved into the array without copying its data. The move
  // happens after the header has parsed, so on a parse failure the value is still whole for the
  // attempts below.
  if (value.zero_copy_buffers.empty() && !value.buffers.empty()) {
    // A received array keeps the block its data arrived in.
    if (auto header = core::parse_array_header(value.header)) {
      return DataValue(core::ArrayMeta::owned(core::SharedBytes(std::move(value.buffers.front())),
                                              std::move(header->dtype), std::move(header->shape), header->itemsize));
    }
  }
  if (auto array = core::ArrayMeta::from_serialized(value)) return DataValue(std::move(*array));
  // Reached when neither attempt recognised an array.
  return DataValue(std::move(value.header));
}

}  // namespace zelkor::worker
