// Decodes arbitrary bytes as a records blob with two group names. Any input
// gives tasks or an error text, and never a crash or an allocation sized by a
// declared count; every decoded task's arguments emit as a framed pickle.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/payload/records_proto.hpp"
#include "core/payload/task_specs.hpp"

using namespace zelkor::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SharedBytes identity(std::string_view("identity"));
  static const std::vector<std::optional<std::string>> groups{std::string("g"), std::nullopt};
  auto tasks = records_proto::decode_blob(std::span<const std::uint8_t>(data, size), groups, identity);
  if (!tasks) {
    if (tasks.error().message.empty()) std::abort();
    return 0;
  }
  for (const records_proto::Pending& task : *tasks) {
    const Bytes pickle = payload::argument_pickle(std::get<pickle_emit::PickleValue>(task.arguments));
    if (pickle.size() < 3 || pickle.front() != pickle_emit::kProto || pickle.back() != pickle_emit::kStop) std::abort();
  }
  return 0;
}
