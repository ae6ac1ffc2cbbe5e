/*
 * Gives a worker one spill directory that no other live worker uses, with an flock on a lock file
 * beside it as the sign of ownership. create_spill_directory prepares the root, sweeps orphans,
 * locks, and only then makes the directory; the SpillLock it returns owns the descriptor, and
 * remove_all later takes everything down. The kernel drops an flock once its open file is closed,
 * also when a process dies, so a crashed worker's directory becomes free for the next sweep.
 */
#include "worker/spill_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/utf8.hpp"
#include "core/observe/log.hpp"
#include "worker/base/os_error.hpp"
#include "worker/base/private_dir.hpp"

namespace zelkor::worker {

namespace {

// spill_paths builds names from these two and the sweep recognises them by the same two; if they
// differed, orphans would go unnoticed.
constexpr std::string_view kPrefix = "spill-";
constexpr std::string_view kLockSuffix = ".lock";
// Tries to lock a lock file that another worker unlinked under our feet.
constexpr int kLockAttempts = 5;

// The descriptor still names the file at `path` (it was not unlinked or
// replaced between our open and our lock).
bool same_file(int fd, const std::filesystem::path& path) {
  // lstat does not follow a symlink, so a link put at the path never matches. Inode numbers are
  // unique only within one file system, hence the device check. A missing path makes lstat fail
  // and counts as replaced.
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string sanitize_address(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    if (c == ':') c = '-';
  }
  for (char& c : out) {
    if (c == '/') c = '_';
  }
  return out;
}

SpillPaths spill_paths(const std::filesystem::path& base, std::string_view address) {
  SpillPaths p;
  p.root = base / per_user_name("zelkor");
  const std::string name = std::string(kPrefix) + sanitize_address(address);
  p.dir = p.root / name;
  p.lock = p.root / (name + std::string(kLockSuffix));
  return p;
}

SpillLock& SpillLock::operator=(SpillLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose the lock.
  if (this != &other) {
    close();
    dir_ = std::move(other.dir_);
    lock_ = std::move(other.lock_);
    // The source is left with -1, so its destructor cannot close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SpillLock::close() noexcept {
  // Resetting to -1 makes a second call do nothing, which the destructor needs after remove_all.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SpillLock::remove_all() {
  // The lock stays held until both are gone, so no sweep or new worker sees
  // a half-removed directory as free.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) {
    ZLOG_WARN("zelkor_worker::loops", "Failed to remove spill directory {}: {}", path_debug(dir_),
              os_error_text(ec.value()));
  } else {
    ZLOG_DEBUG("zelkor_worker::loops", "Cleaned up spill directory {}", path_debug(dir_));
  }
  // A lock file that is already gone is as good as removed, so ENOENT is not logged.
  if (::unlink(lock_.c_str()) != 0 && errno != ENOENT) {
    ZLOG_WARN("zelkor_worker::loops", "Failed to remove lock file {}: {}", path_debug(lock_), os_error_text(errno));
  }
  close();
}

void cleanup_orphaned_spill_dirs(const std::filesystem::path& root) {
  std::error_code ec;
  // A root that cannot be opened, for instance because it does not exist, ends the sweep quietly.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path lock_path = it->path();
    const std::string name = lock_path.filename().native();
    // The sweep goes by lock files: a spill directory without one beside it is left alone.
    if (core::check_utf8(name) || !name.starts_with(kPrefix) || !name.ends_with(kLockSuffix)) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and O_NOFOLLOW refuses a
    // symlink.
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // A refused lock means a live owner. A lock on a file that is no longer at the path says
    // nothing about who owns the directory, so that entry is skipped too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_file(fd, lock_path)) {
      ::close(fd);
      continue;
    }
    const std::string& text = lock_path.native();
    const std::filesystem::path dir(text.substr(0, text.size() - kLockSuffix.size()));
    std::error_code dir_ec;
    // symlink_status looks at the entry itself, so a dangling link still counts as existing, and
    // remove_all then removes the link and not its target.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, dir_ec))) {
      std::filesystem::remove_all(dir, dir_ec);
      if (dir_ec) {
        ZLOG_WARN("zelkor_worker::setup", "Failed to remove orphaned spill directory {}: {}", path_debug(dir),
                  os_error_text(dir_ec.value()));
      } else {
        ZLOG_INFO("zelkor_worker::setup", "Cleaned up orphaned spill directory {}", path_debug(dir));
      }
    }
    // Unlinked while still locked: a worker that opened it meanwhile finds
    // its lock on a file no longer at the path and opens a fresh one.
    if (::unlink(lock_path.c_str()) != 0) {
      ZLOG_WARN("zelkor_worker::setup", "Failed to remove orphaned lock file {}: {}", path_debug(lock_path),
                os_error_text(errno));
    }
    ::close(fd);
  }
}

std::optional<SpillLock> create_spill_directory(const std::filesystem::path& base, std::string_view address,
                                               std::uint64_t memory_limit) {
  const SpillPaths paths = spill_paths(base, address);
  if (auto ok = ensure_private_dir(paths.root); !ok) {
    ZLOG_WARN("lifecycle", "Failed to create zelkor temp directory {}: {}", path_debug(paths.root),
              ok.error().message);
    return std::nullopt;
  }
  // This must come before our own lock: a sweep would find that lock held and skip the leftovers
  // of an earlier worker at the same address.
  cleanup_orphaned_spill_dirs(paths.root);

  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    fd = ::open(paths.lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ZLOG_WARN("lifecycle", "Failed to create lock file {}: {}", path_debug(paths.lock), os_error_text(errno));
      return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      ZLOG_WARN("lifecycle", "Failed to acquire lock on {}: {}. Another worker may be using this address.",
                path_debug(paths.lock), os_error_text(err));
      return std::nullopt;
    }
    if (same_file(fd, paths.lock)) break;
    // A sweep removed the file between our open and our lock: start over.
    ::close(fd);
    // Attempts count from 0, so with kLockAttempts at 5 the fifth replaced file ends the loop.
    if (attempt + 1 == kLockAttempts) {
      ZLOG_WARN("lifecycle", "Failed to acquire lock on {}: lock file keeps being replaced. Another worker may be using this address.",
                path_debug(paths.lock));
      return std::nullopt;
    }
  }
  // From here the SpillLock owns the descriptor, so each later return releases the lock or hands
  // it on.
  SpillLock lock(paths.dir, paths.lock, fd);

  // A directory that the sweep could not remove is reused, hence EEXIST is accepted.
  if (::mkdir(paths.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ZLOG_WARN("lifecycle", "Failed to create spill directory {}: {}", path_debug(paths.dir), os_error_text(errno));
    return std::nullopt;  // the lock is released, the lock file stays
  }
  ZLOG_DEBUG("lifecycle", "Worker {} using spill directory {} with memory limit {} bytes", address,
             path_debug(paths.dir), memory_limit);
  return lock;
}

}  // namespace zelkor::worker
