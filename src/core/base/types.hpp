#pragma once
// Identifiers every part of the system exchanges: task keys, worker
// addresses, client ids, task priorities and the two task-state enums.

#include <cstdint>
#include <compare>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/shared_text.hpp"

namespace zelkor::core {

using TaskKey = SharedText;
using WorkerAddress = SharedText;
using ClientId = SharedText;

template <class V>
using TextMap = boost::unordered_flat_map<SharedText, V, SharedTextHash, SharedTextEq>;
using TextSet = boost::unordered_flat_set<SharedText, SharedTextHash, SharedTextEq>;

// Lower runs earlier; compared first component, then second, both signed.
struct TaskPriority {
  std::int64_t first = 0;
  std::int32_t second = 0;
  friend constexpr auto operator<=>(const TaskPriority&, const TaskPriority&) = default;
};

enum class SchedulerTaskState : std::uint8_t {
  Released, Waiting, Queued, NoWorker, Processing, Memory, Erred, Forgotten,
};

enum class WorkerTaskState : std::uint8_t {
  Released, Waiting, WaitingOnDisk, Ready, Executing, Memory, Disk, Error,
};

std::string_view to_text(SchedulerTaskState s) noexcept;
std::string_view to_text(WorkerTaskState s) noexcept;

// A key's prefix: a view into the key's own text.
std::string_view key_split(std::string_view key) noexcept;
// key_split(key) == prefix, where `prefix` is itself what key_split gave for
// some key: a key that extends the prefix by a hyphen and a word that is
// not all letters is answered without splitting it.
bool key_split_is(std::string_view key, std::string_view prefix) noexcept;

// The quoted name at the start of a tuple-form key such as ('name', 0).
std::optional<std::string_view> tuple_key_name(std::string_view key) noexcept;

// Whether the text is empty or holds only Unicode white space (a byte that
// is not valid UTF-8 counts as visible).
bool is_blank(std::string_view text) noexcept;

}  // namespace zelkor::core
