#pragma once
// The worker's spill directory: one directory per worker address under a
// private per-user root, guarded by an exclusively locked lock file beside
// it so that two live workers never share one. Directories left behind by
// workers whose lock is no longer held (orphans) are removed before a
// worker takes its own.
//
//   root            base / "zelkor-<uid>"            (0700, see private_dir)
//   spill directory root / "spill-<sanitized address>"
//   lock file       root / "spill-<sanitized address>.lock"
//
// All calls are synchronous file-system calls; they run on the worker's
// event loop before its loops start and after they stop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelkor::worker {

// Every ":" becomes "-", then every "/" becomes "_".
std::string sanitize_address(std::string_view address);

struct SpillPaths {
  std::filesystem::path root;
  std::filesystem::path dir;
  std::filesystem::path lock;
};

SpillPaths spill_paths(const std::filesystem::path& base, std::string_view address);

// The held lock of one spill directory. Destroying it releases the lock and
// leaves directory and lock file in place (an orphan for a later sweep).
class SpillLock {
 public:
  SpillLock(std::filesystem::path dir, std::filesystem::path lock, int fd) noexcept
      : dir_(std::move(dir)), lock_(std::move(lock)), fd_(fd) {}
  SpillLock(SpillLock&& other) noexcept
      : dir_(std::move(other.dir_)), lock_(std::move(other.lock_)), fd_(std::exchange(other.fd_, -1)) {}
  SpillLock& operator=(SpillLock&& other) noexcept;
  SpillLock(const SpillLock&) = delete;
  SpillLock& operator=(const SpillLock&) = delete;
  ~SpillLock() { close(); }

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::filesystem::path& lock_path() const noexcept { return lock_; }
  bool held() const noexcept { return fd_ >= 0; }

  // Teardown: removes the directory with its contents, then the lock file,
  // then releases the lock; each failure is logged and the rest still runs.
  void remove_all();
  void close() noexcept;

 private:
  std::filesystem::path dir_;
  std::filesystem::path lock_;
  int fd_ = -1;
};

// Creates the root, sweeps orphans, takes the lock and creates the spill
// directory. Every failure is logged at warn level and yields nothing: the
// worker then runs without spilling.
std::optional<SpillLock> create_spill_directory(const std::filesystem::path& base, std::string_view address,
                                               std::uint64_t memory_limit);

// Removes every spill directory under `root` whose lock file is not held,
// with its lock file.
void cleanup_orphaned_spill_dirs(const std::filesystem::path& root);

}  // namespace zelkor::worker
