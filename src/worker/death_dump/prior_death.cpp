/*
 * Picks the one termination dump a starting worker reports. take_prior_death checks the directory,
 * sends each file with a matching name through read_whole and parse_dump, lets choose_prior_death
 * select an index, then removes that file and hands back its text. A file that cannot be read or
 * parsed drops out without ending the scan. Nothing is kept in memory between calls; the directory
 * itself carries the state from one process to the next.
 */
#include "worker/death_dump/prior_death.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/base/env.hpp"
#include "core/base/utf8.hpp"
#include "core/observe/log.hpp"
#include "worker/base/private_dir.hpp"

namespace zelkor::worker {

namespace {

// The file's text, when it is no larger than the cap (checked as read, not
// only as listed: the file may grow meanwhile).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto fd = open_private_file(path);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    // Tested before each read, so a file of exactly the cap passes and one byte more is refused;
    // the text held never exceeds the cap by more than one 64 KiB buffer.
    if (out.size() > kMaxDumpFileBytes) {
      ::close(*fd);
      return std::nullopt;
    }
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(*fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace

std::filesystem::path death_dump_dir(const std::optional<std::string>& configured) {
  // Presence decides, not content: a configured empty value is still used as given.
  if (configured) return std::filesystem::path(*configured);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / per_user_name("zelkor-death-dumps");
}

std::optional<std::string> death_dump_dir_from_env() { return core::env_text("ZELKOR_DEATH_DUMP_DIR"); }

bool is_dump_file_name(std::string_view name) {
  // check_utf8 yields a fault for bad text, so its absence means the name is valid. What lies
  // between prefix and suffix is not examined: "zelkor-worker-sigterm-.json" passes.
  return !core::check_utf8(name) && name.size() >= kDumpFilePrefix.size() && name.starts_with(kDumpFilePrefix) &&
         name.ends_with(kDumpFileSuffix);
}

std::optional<DumpFile> parse_dump(std::string text, std::filesystem::path path) {
  if (core::check_utf8(text)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  const auto* ts = obj.if_contains("timestamp_ns");
  if (!ts) return std::nullopt;
  std::uint64_t timestamp = 0;
  // The parser stores integers that fit as int64 and uses uint64 only above that range, so
  // ordinary timestamps arrive through the second branch. A value written as 1e18 is a double and
  // is refused.
  if (ts->is_uint64()) {
    timestamp = ts->get_uint64();
  } else if (ts->is_int64() && ts->get_int64() >= 0) {
    timestamp = static_cast<std::uint64_t>(ts->get_int64());
  } else {
    return std::nullopt;
  }
  DumpFile out;
  if (const auto* w = obj.if_contains("worker"); w && w->is_string()) out.worker = std::string(w->get_string());
  out.text = std::move(text);
  out.path = std::move(path);
  out.timestamp_ns = timestamp;
  return out;
}

std::optional<std::size_t> choose_prior_death(const std::vector<DumpFile>& dumps, std::string_view address,
                                              std::uint64_t now_ns) {
  auto in_window = [&](const DumpFile& d) {
    // The first test must come first: for a later timestamp the unsigned subtraction would wrap.
    // An age of exactly 300 s still counts.
    return d.timestamp_ns <= now_ns && now_ns - d.timestamp_ns <= kPriorDeathWindowNs;
  };
  std::optional<std::size_t> own;
  // A worker restarted on a new port (ports are mostly the system's choice)
  // never finds its own address: then the oldest recent dump of any address,
  // so that restarts take their predecessors' dumps in the order they died.
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    const DumpFile& d = dumps[i];
    if (!in_window(d)) continue;
    // With >= a later equal entry wins, while the strict < below keeps the first. Own dumps at
    // times 10, 20, 20 give the third.
    if (d.worker == address && (!own || d.timestamp_ns >= dumps[*own].timestamp_ns)) own = i;
    if (!oldest || d.timestamp_ns < dumps[*oldest].timestamp_ns) oldest = i;
  }
  return own ? own : oldest;
}

std::optional<std::string> take_prior_death(const std::filesystem::path& dir, std::string_view address,
                                            std::uint64_t now_ns) {
  std::error_code ec;
  if (auto ok = check_private_dir(dir); !ok) {
    // A missing directory just means no dump; anything else is worth saying.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
      ZLOG_WARN("lifecycle", "Ignoring death dump directory {}: {}", path_debug(dir), ok.error().message);
    }
    return std::nullopt;
  }
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<DumpFile> dumps;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still leaves the dumps gathered so far to choose from.
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (!is_dump_file_name(path.filename().native())) continue;
    auto text = read_whole(path);
    if (!text) continue;
    if (auto dump = parse_dump(std::move(*text), path)) dumps.push_back(std::move(*dump));
  }
  auto chosen = choose_prior_death(dumps, address, now_ns);
  // Dumps that were not chosen stay on disk, where later starts can consider them.
  if (!chosen) return std::nullopt;
  ::unlink(dumps[*chosen].path.c_str());
  return std::move(dumps[*chosen].text);
}

}  // namespace zelkor::worker
