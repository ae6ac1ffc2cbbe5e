/*
 * Creates and checks directories and opens files that must belong to the effective user. The
 * checks run on an open descriptor, so the entry examined is the one opened, even if its path is
 * changed meanwhile. ensure_private_dir creates first and then vets with tightening,
 * check_private_dir only vets, and open_private_file hands its descriptor to the caller, who must
 * close it.
 */
#include "worker/base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/base/shared_text.hpp"
#include "worker/base/os_error.hpp"

namespace zelkor::worker {

namespace {

// Checks an open directory; tightens its mode when it is ours.
core::Result<void> vet_dir_fd(int fd, bool tighten) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return core::fail("not a directory");
  if (st.st_uid != ::geteuid()) {
    return core::fail(fmt::format("owned by another user (uid {})", st.st_uid));
  }
  // Mode 0755 has 055 under the mask and is reset to 0700; mode 0700 has nothing there and is left
  // alone.
  if (tighten && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    return core::fail(os_error_text(errno));
  }
  return {};
}

core::Result<void> open_and_vet(const std::filesystem::path& path, bool tighten) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first because the lstat below may overwrite errno.
    const int err = errno;
    // O_NOFOLLOW on a symbolic link fails with ELOOP; with O_DIRECTORY some
    // kernels report ENOTDIR instead, so look at the entry itself.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return core::fail("is a symbolic link");
    return core::fail(os_error_text(err));
  }
  auto out = vet_dir_fd(fd, tighten);
  ::close(fd);
  return out;
}

}  // namespace

std::string per_user_name(std::string_view stem) { return fmt::format("{}-{}", stem, ::geteuid()); }

core::Result<void> ensure_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(os_error_text(ec.value()));
  }
  // EEXIST says only that some entry has this name, perhaps a file or a link; the vetting that
  // follows decides whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error_text(errno));
  return open_and_vet(path, true);
}

core::Result<void> check_private_dir(const std::filesystem::path& path) { return open_and_vet(path, false); }

core::Result<int> open_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::fail("not a regular file of this user");
  }
  return fd;
}

std::string path_debug(const std::filesystem::path& path) { return core::quote_text(path.native()); }

}  // namespace zelkor::worker
