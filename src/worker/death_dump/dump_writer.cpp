/*
 * Turns a dump into text, prints it to an error stream and then tries to store the same text in a
 * new file. Printing comes first, so a directory or file error does not lose the dump; such an
 * error is printed as a further line and not returned. write_dump supplies the process's own
 * settings to write_dump_to, while reraise_sigterm separately ends the process.
 */
#include "worker/death_dump/dump_writer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "worker/base/os_error.hpp"
#include "worker/base/private_dir.hpp"
#include "worker/death_dump/dump_contents.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker/death_dump/sorted_json.hpp"

namespace zelkor::worker::death_dump {

namespace {

namespace fs = std::filesystem;

// The stream lock spans all the writes, so output of other threads through the same stream cannot
// split the line. The flush matters because death by a signal does not empty stdio buffers.
void print_line(std::FILE* err, std::string_view a, std::string_view b) {
  ::flockfile(err);
  std::fwrite(a.data(), 1, a.size(), err);
  std::fwrite(b.data(), 1, b.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
  ::funlockfile(err);
}

void print_write_error(std::FILE* err, const fs::path& path, std::string_view error) {
  print_line(err, kWriteErrorMarker, fmt::format("{} error={}", core::replace_invalid_utf8(path.native()), error));
}

// The default directory is made private; a configured one is created
// private when missing and otherwise only checked, since the user chose it.
// The empty path is the working directory.
core::Result<void> prepare_dir(const fs::path& dir, bool configured) {
  if (dir.empty()) return {};
  if (!configured) return ensure_private_dir(dir);
  std::error_code ec;
  if (dir.has_parent_path()) {
    // Missing parents get the usual permissions; only the last directory is created with 0700.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return core::fail(os_error_text(ec.value()));
  }
  // An existing entry is no error here, since check_private_dir decides whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error_text(errno));
  return check_private_dir(dir);
}

core::Result<void> write_file(const fs::path& path, std::string_view text) {
  // O_EXCL makes an existing file of that name an error instead of overwriting it, and 0600 limits
  // access to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(os_error_text(errno));
  core::Result<void> out;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = core::fail(os_error_text(errno));
      break;
    }
    if (n == 0) {
      out = core::fail("failed to write whole buffer");
      break;
    }
    // write may accept only part of the text: if 60 of 100 bytes went out, the next round sends
    // the other 40.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string dump_file_name(std::uint32_t pid, std::uint64_t wall_ns) {
  return fmt::format("{}{}-{}{}", kDumpFilePrefix, pid, wall_ns, kDumpFileSuffix);
}

// The doubled braces are fmt's escapes for single ones. The error is cleaned to valid UTF-8 and
// quoted so that the result stays valid JSON.
std::string fallback_text(std::string_view error) {
  return fmt::format("{{\"kind\":\"{}\",\"serialization_error\":{}}}", kDumpKind,
                     json_quote(core::replace_invalid_utf8(error)));
}

// A returned error and a thrown std::exception both end in the fallback text.
std::string dump_text(const boost::json::value& dump) {
  try {
    auto text = serialize_sorted(dump);
    if (text) return std::move(*text);
    return fallback_text(text.error().message);
  } catch (const std::exception& e) {
    return fallback_text(e.what());
  }
}

fs::path write_dump_to(boost::json::value dump, const DumpTarget& target) {
  const bool configured = target.configured_dir.has_value();
  const fs::path dir = death_dump_dir(target.configured_dir);
  const fs::path path = dir / dump_file_name(target.pid, target.wall_ns);
  // Added before serialization so that the printed text and the file both carry it; a dump that is
  // not an object goes without.
  if (auto* obj = dump.if_object()) (*obj)["dump_path"] = core::replace_invalid_utf8(path.native());
  const std::string text = dump_text(dump);
  print_line(target.err, kStderrMarker, text);
  // A directory that cannot be made or is not private gets no file.
  if (auto ready = prepare_dir(dir, configured); !ready) {
    print_write_error(target.err, path, ready.error().message);
    // The caller gets the intended path even when no file was written.
    return path;
  }
  if (auto written = write_file(path, text); !written) print_write_error(target.err, path, written.error().message);
  return path;
}

void write_dump(boost::json::value dump) {
  write_dump_to(std::move(dump), DumpTarget{.configured_dir = death_dump_dir_from_env(),
                                            .pid = static_cast<std::uint32_t>(::getpid()),
                                            .wall_ns = core::wall_clock_now_ns(),
                                            .err = stderr});
}

// Restoring the default action lets the parent see a death by SIGTERM and not an ordinary exit.
// raise targets the calling thread, so the signal is unblocked there first. Should raise return,
// _exit gives 128 + 15 = 143.
void reraise_sigterm() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTERM, &dfl, nullptr);
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::raise(SIGTERM);
  ::_exit(128 + SIGTERM);
}

}  // namespace zelkor::worker::death_dump
