#pragma once
// Leaving a termination dump behind: one line on standard error, then a file
// in the dump directory that the next start on the same address reads back
// (prior_death.hpp). Runs in place on the worker's event-loop thread just
// before the process ends, with plain blocking calls.
//
// The directory is private to the user: the default one is created 0700
// and refused when it is a symbolic link or belongs to someone else; a
// configured one is created 0700 when missing and refused on the same
// grounds. The file is new (never one that exists, never through a symbolic
// link) and readable by its owner only.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zelkor::worker::death_dump {

inline constexpr std::string_view kStderrMarker = "ZELKOR_WORKER_SIGTERM_DUMP ";
inline constexpr std::string_view kWriteErrorMarker = "ZELKOR_WORKER_SIGTERM_DUMP_WRITE_ERROR path=";

// "zelkor-worker-sigterm-<pid>-<ns>.json"
std::string dump_file_name(std::uint32_t pid, std::uint64_t wall_ns);

// What the dump is written as: compact JSON with sorted keys, or, when that
// fails, a two-member object naming the failure (always valid JSON).
std::string dump_text(const boost::json::value& dump);
std::string fallback_text(std::string_view error);

// Where and how one dump is written; write_dump fills it from the process.
struct DumpTarget {
  // ZELKOR_DEATH_DUMP_DIR when set; the private default directory else.
  std::optional<std::string> configured_dir;
  std::uint32_t pid = 0;
  std::uint64_t wall_ns = 0;  // names the file
  std::FILE* err = stderr;
};

// Sets "dump_path" on an object dump, prints it on `target.err` and writes
// the file; failures are reported as lines on `target.err` and otherwise
// ignored. Returns the file's path (written or not).
std::filesystem::path write_dump_to(boost::json::value dump, const DumpTarget& target);

// write_dump_to with this process's id, the wall clock now, the directory
// from the environment and standard error.
void write_dump(boost::json::value dump);

// Ends the process with SIGTERM's default action: the default is restored,
// SIGTERM unblocked in this thread and raised; should the process survive
// that, it exits with status 143 (128 + 15), never 0.
[[noreturn]] void reraise_sigterm() noexcept;

}  // namespace zelkor::worker::death_dump
