// Builds an indexed task graph from arbitrary bytes and orders it. Any
// input gives one priority per task or an OrderError with a text; the
// walk's own invariants (OrderInternalError) never break.
//
// Layout: n tasks (byte), m external keys (byte), then per task a key byte
// (keys repeat when bytes do), a flags byte (bit 0: a real task) and a
// dependency count byte followed by that many node ids (bytes, which may
// name nodes that do not exist).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/order/order.hpp"

using namespace zelkor::core::order;

namespace {

struct InputReader {
  const std::uint8_t* at;
  const std::uint8_t* end;
  std::uint8_t next() { return at < end ? *at++ : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader r{data, data + size};
  const std::size_t n = r.next() % 64;
  const std::size_t m = r.next() % 8;
  std::vector<std::string> key_texts;
  std::vector<std::uint32_t> dep_ends;
  std::vector<std::uint32_t> dep_targets;
  std::vector<std::uint8_t> is_task;
  for (std::size_t i = 0; i < n; ++i) {
    key_texts.push_back("k" + std::to_string(r.next()));
    is_task.push_back(r.next());
    const std::size_t deps = r.next() % 8;
    for (std::size_t d = 0; d < deps; ++d) dep_targets.push_back(r.next());
    dep_ends.push_back(static_cast<std::uint32_t>(dep_targets.size()));
  }
  std::vector<std::string> external_texts;
  for (std::size_t j = 0; j < m; ++j) external_texts.push_back("x" + std::to_string(r.next()));
  std::vector<std::string_view> keys(key_texts.begin(), key_texts.end());
  std::vector<std::string_view> external(external_texts.begin(), external_texts.end());
  try {
    auto result = order_indexed(keys, dep_ends, dep_targets, is_task, external);
    if (result ? result->size() != n : result.error().display().empty()) std::abort();
  } catch (const OrderInternalError&) {
    std::abort();
  }
  return 0;
}
