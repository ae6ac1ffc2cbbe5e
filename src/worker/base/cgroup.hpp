#pragma once
// The memory figures of the control group (version 2) the worker process
// runs in: bytes charged to it now, the part of them that cannot be
// reclaimed, and its limit. Read from <root>/proc/self/cgroup,
// <root>/proc/self/mountinfo and the group's memory.current, memory.stat and
// memory.max files; `root` is "/" in a worker and a fixture directory in tests.
//
// Nothing is read where there is no version-2 hierarchy, the process's group
// is not found in it, or its memory controller is off (no memory.current).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker/cgroup_memory.hpp"

namespace zelkor::worker {

// The state keeps what is read here as it is.
using CgroupReading = core::worker::CgroupMemory;

// The group path of the version-2 line ("0::/path") of /proc/self/cgroup.
std::optional<std::string> cgroup2_path(std::string_view proc_self_cgroup);

struct Cgroup2Mount {
  std::string root;         // the part of the hierarchy mounted there
  std::string mount_point;  // where it is mounted
};
// The first cgroup2 mount of a /proc/self/mountinfo text.
std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo);

// memory.max: a byte count, or "max" for no limit (an empty optional inside);
// nothing when the text is neither.
std::optional<std::optional<std::uint64_t>> parse_memory_max(std::string_view text);

// current less the active and inactive file pages of a memory.stat text,
// not below 0; current itself when the text names neither.
std::uint64_t nonreclaimable_bytes(std::uint64_t current, std::string_view memory_stat);

std::optional<CgroupReading> read_cgroup_memory(const std::filesystem::path& root);

}  // namespace zelkor::worker
