/*
 * Works out which directory holds the process's own control group and reads its memory figures.
 * One proc text gives the group's path, the other gives the mount point and the part of the
 * hierarchy mounted there; read_cgroup_memory joins the two under root. The parsers work on text
 * alone and open no files. Without a membership, a mount or a current figure there is no reading,
 * while a missing stat or limit file still leaves one.
 */
#include "worker/base/cgroup.hpp"

#include <vector>

#include "core/observe/process_metrics.hpp"
#include "worker/base/proc_text.hpp"

namespace zelkor::worker {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three characters after the backslash; a shorter tail is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit of at most 3 keeps the value within one byte: \040 gives 0 + 32 + 0 = 32, a
      // space, and \377 gives 192 + 56 + 7 = 255.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Empty fields are kept, so "/a/b" split at '/' gives "", "a" and "b", and an empty line gives one
// empty field. The views point into `line`, which must outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = line.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(line.substr(at));
      return out;
    }
    out.push_back(line.substr(at, next - at));
    at = next + 1;
  }
}

// Joins a hierarchy path below `base`, refusing any step upwards.
std::optional<std::filesystem::path> below(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path out = base;
  for (auto part : split(relative, '/')) {
    // Skipping empty parts drops the leading slash. No part contains a slash, so each one is
    // appended; an absolute path given to /= would replace `base`.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

}  // namespace

std::optional<std::string> cgroup2_path(std::string_view proc_self_cgroup) {
  std::optional<std::string> out;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    // The callback cannot end the walk over the lines, so the check on `out` keeps the first
    // match.
    if (!out && line.starts_with("0::")) out = std::string(line.substr(3));
  });
  return out;
}

std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo) {
  std::optional<Cgroup2Mount> out;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (out) return;
    // "id parent major:minor root mount_point options [optional...] - fstype source super_options"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    const auto after = split(line.substr(dash + 3), ' ');
    if (after.empty() || after[0] != "cgroup2") return;
    // Optional fields vary in number but come after the mount point, so indexes 3 and 4 hold on
    // every line.
    const auto before = split(line.substr(0, dash), ' ');
    if (before.size() < 5) return;
    // Unescaping must follow the split, or a decoded space would cut a path in two.
    out = Cgroup2Mount{unescape_octal(before[3]), unescape_octal(before[4])};
  });
  return out;
}

// The outer optional tells whether the text was understood, the inner one whether there is a
// limit.
std::optional<std::optional<std::uint64_t>> parse_memory_max(std::string_view text) {
  text = trim(text);
  if (text == "max") return std::optional<std::uint64_t>{};
  auto value = whole_number(text);
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>{*value};
}

std::uint64_t nonreclaimable_bytes(std::uint64_t current, std::string_view memory_stat) {
  std::uint64_t file_pages = 0;
  for_each_line(memory_stat, [&](std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    const auto name = line.substr(0, space);
    if (name != "active_file" && name != "inactive_file") return;
    if (auto v = whole_number(trim(line.substr(space + 1)))) file_pages += *v;
  });
  // The two figures come from separate reads, so the file pages can exceed `current`; a plain
  // subtraction would then wrap around to a huge count.
  return current > file_pages ? current - file_pages : 0;
}

std::optional<CgroupReading> read_cgroup_memory(const std::filesystem::path& root) {
  const auto membership = core::read_small_file(root / "proc/self/cgroup");
  const auto mountinfo = core::read_small_file(root / "proc/self/mountinfo");
  if (!membership || !mountinfo) return std::nullopt;
  auto path = cgroup2_path(*membership);
  auto mount = find_cgroup2_mount(*mountinfo);
  if (!path || !mount) return std::nullopt;
  // A mount of part of the hierarchy shows paths from that part's root.
  std::string_view relative = *path;
  // The character after the prefix must end a path component: with root "/a", "/a/b" becomes "/b",
  // but "/ab" is left whole.
  if (mount->root != "/" && relative.starts_with(mount->root) &&
      (relative.size() == mount->root.size() || relative[mount->root.size()] == '/')) {
    relative.remove_prefix(mount->root.size());
  }
  // relative_path() drops the mount point's leading slash; joined as an absolute path it would
  // discard `root`.
  auto dir = below(root / std::filesystem::path(mount->mount_point).relative_path(), relative);
  if (!dir) return std::nullopt;

  const auto current_text = core::read_small_file(*dir / "memory.current");
  if (!current_text) return std::nullopt;
  const auto current = whole_number(trim(*current_text));
  if (!current) return std::nullopt;
  CgroupReading reading;
  reading.current_bytes = *current;
  const auto stat = core::read_small_file(*dir / "memory.stat");
  // Without memory.stat no file pages are known, so all of `current` counts as nonreclaimable.
  reading.nonreclaimable_bytes = nonreclaimable_bytes(*current, stat ? *stat : std::string_view{});
  if (auto max_text = core::read_small_file(*dir / "memory.max")) {
    if (auto max = parse_memory_max(*max_text)) reading.limit_bytes = *max;
  }
  return reading;
}

}  // namespace zelkor::worker
