/*
 * Names the task states and takes task keys apart without allocating: the parts are views into the
 * key, so they live only as long as its text. key_split finds the prefix, and key_split_is answers
 * faster for keys that extend a known prefix. tuple_key_name and is_blank share the UTF-8 decoder
 * to step over white space.
 */
#include "core/base/types.hpp"

namespace zelkor::core {

std::string_view to_text(SchedulerTaskState s) noexcept {
  switch (s) {
    case SchedulerTaskState::Released: return "Released";
    case SchedulerTaskState::Waiting: return "Waiting";
    case SchedulerTaskState::Queued: return "Queued";
    case SchedulerTaskState::NoWorker: return "NoWorker";
    case SchedulerTaskState::Processing: return "Processing";
    case SchedulerTaskState::Memory: return "Memory";
    case SchedulerTaskState::Erred: return "Erred";
    case SchedulerTaskState::Forgotten: return "Forgotten";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string_view to_text(WorkerTaskState s) noexcept {
  switch (s) {
    case WorkerTaskState::Released: return "Released";
    case WorkerTaskState::Waiting: return "Waiting";
    case WorkerTaskState::WaitingOnDisk: return "WaitingOnDisk";
    case WorkerTaskState::Ready: return "Ready";
    case WorkerTaskState::Executing: return "Executing";
    case WorkerTaskState::Memory: return "Memory";
    case WorkerTaskState::Disk: return "Disk";
    case WorkerTaskState::Error: return "Error";
  }
  return "?";
}

namespace {

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_letters(std::string_view word) noexcept {
  // An empty word fails, so key_split stops at a doubled or trailing hyphen: a--b and a- both give
  // a.
  if (word.empty()) return false;
  for (char c : word)
    if (!is_ascii_letter(c)) return false;
  return true;
}

// Decodes one UTF-8 code point at `pos`; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) noexcept {
  auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Checked before the loop reads ahead, so a sequence cut off by the end gives 0 instead of
  // reading past the text.
  if (len == 0 || pos + len > s.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes 0xA0, the no-break
    // space.
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Unicode White_Space.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The characters of a tuple-form key that come before its name.
bool wraps_key_name(char c) noexcept { return c == '(' || c == '\'' || c == '"'; }

}  // namespace

// Grows the prefix over hyphenated words while they hold only letters. For ('my-task-0a1', 3) the
// opening ( and ' are skipped, task is accepted, and 0a1', 3) stops the loop, leaving my-task. The
// first word is not tested, and text with no hyphen, or with one at its front, comes back whole.
std::string_view key_split(std::string_view key) noexcept {
  std::size_t start = 0;
  while (start < key.size() && wraps_key_name(key[start])) ++start;
  std::string_view rest = key.substr(start);
  std::size_t first_hyphen = rest.find('-');
  if (rest.empty() || first_hyphen == std::string_view::npos || first_hyphen == 0) return rest;

  std::size_t end = first_hyphen;  // prefix is rest[0, end)
  std::size_t pos = first_hyphen;  // at a hyphen
  while (pos < rest.size()) {
    std::size_t next = rest.find('-', pos + 1);
    std::size_t word_end = next == std::string_view::npos ? rest.size() : next;
    if (!all_letters(rest.substr(pos + 1, word_end - pos - 1))) break;
    end = word_end;
    pos = word_end;
  }
  return rest.substr(0, end);
}

bool key_split_is(std::string_view key, std::string_view prefix) noexcept {
  // Past its first hyphen a prefix holds only words of letters, so the split
  // of prefix-W... stops at the prefix when W is not all letters.
  if (!prefix.empty() && key.size() > prefix.size() && key[prefix.size()] == '-' && key.starts_with(prefix) &&
      !wraps_key_name(key[0]) && key[0] != '-') {
    // With the prefix load-data, the key load-data-17 is settled by the 1 and load-data-a1 by the
    // whole word a1; load-data-more needs the full split, which gives a longer prefix and so
    // false.
    const std::string_view tail = key.substr(prefix.size() + 1);
    // Most keys number their tasks: a word that does not start with a letter
    // settles it without looking for its end.
    if (tail.empty() || !is_ascii_letter(tail[0])) return true;
    if (!all_letters(tail.substr(0, tail.find('-')))) return true;
  }
  return key_split(key) == prefix;
}

std::optional<std::string_view> tuple_key_name(std::string_view key) noexcept {
  if (key.empty() || key[0] != '(') return std::nullopt;
  std::size_t pos = 1;
  while (pos < key.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(key, pos, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    pos += len;
  }
  if (pos >= key.size() || (key[pos] != '\'' && key[pos] != '"')) return std::nullopt;
  char quote = key[pos];
  std::size_t close = key.find(quote, pos + 1);
  // An unclosed or empty name gives no result. Only the same quote closes it, so ("it's", 0)
  // yields it's.
  if (close == std::string_view::npos || close == pos + 1) return std::nullopt;
  return key.substr(pos + 1, close - pos - 1);
}

bool is_blank(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0 || !is_unicode_space(cp)) return false;
    pos += len;
  }
  return true;
}

}  // namespace zelkor::core
