#pragma once
// Termination dumps of earlier workers, read back when a worker starts: the
// newest recent dump written by a worker of this worker's own address, else
// the oldest recent dump of any address, is reported to the scheduler with
// the registration and then deleted. Only files of this user in a private
// directory, and none above a size bound, are read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::worker {

// Dumps older than this are not reported.
inline constexpr std::uint64_t kPriorDeathWindowNs = 300'000'000'000ull;
inline constexpr std::string_view kDumpFilePrefix = "zelkor-worker-sigterm-";
inline constexpr std::string_view kDumpFileSuffix = ".json";
// Larger files are not read: a dump is a few hundred keys, and whatever is
// read is sent to the scheduler whole.
inline constexpr std::size_t kMaxDumpFileBytes = 16u << 20;

// Where dumps are written and read: the value of ZELKOR_DEATH_DUMP_DIR when
// it is set (`configured`, any value), else the private per-user directory
// "zelkor-death-dumps-<uid>" in the system's temporary directory.
std::filesystem::path death_dump_dir(const std::optional<std::string>& configured);

// Reads ZELKOR_DEATH_DUMP_DIR now.
std::optional<std::string> death_dump_dir_from_env();

bool is_dump_file_name(std::string_view name);

struct DumpFile {
  std::string worker;  // the writer's address; empty when the dump names none
  std::string text;    // the whole file
  std::filesystem::path path;
  std::uint64_t timestamp_ns = 0;
};

// A dump's content: one JSON object with a non-negative integer
// "timestamp_ns"; "worker" counts when it is a string.
std::optional<DumpFile> parse_dump(std::string text, std::filesystem::path path);

// Index of the dump to report among `dumps` (in listing order), among those
// no later than `now` and at most the window old: the newest of `address`
// (between equal times the one listed later); without one, the oldest of any
// address (between equal times the one listed first).
std::optional<std::size_t> choose_prior_death(const std::vector<DumpFile>& dumps, std::string_view address,
                                              std::uint64_t now_ns);

// Lists `dir`, chooses, deletes the chosen file and returns its text.
// Anything unreadable, larger than kMaxDumpFileBytes or not owned by this
// user is skipped silently; nothing at all when the directory cannot be
// listed or is not private.
std::optional<std::string> take_prior_death(const std::filesystem::path& dir, std::string_view address,
                                            std::uint64_t now_ns);

}  // namespace zelkor::worker
