#include "core/base/shared_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace zelkor::core {
namespace {

inline std::uint64_t read64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t read32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

std::uint64_t fast_hash(const void* data, std::size_t len, std::uint64_t seed) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  seed ^= mix(seed ^ k0, k1);
  std::uint64_t a = 0, b = 0;
  if (len <= 16) {
    if (len >= 4) {
      a = (read32(p) << 32) | read32(p + ((len >> 3) << 2));
      b = (read32(p + len - 4) << 32) | read32(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = (static_cast<std::uint64_t>(p[0]) << 16) | (static_cast<std::uint64_t>(p[len >> 1]) << 8) | p[len - 1];
    }
  } else {
    std::size_t i = len;
    if (i > 48) {
      std::uint64_t s1 = seed, s2 = seed;
      do {
        seed = mix(read64(p) ^ k1, read64(p + 8) ^ seed);
        s1 = mix(read64(p + 16) ^ k2, read64(p + 24) ^ s1);
        s2 = mix(read64(p + 32) ^ k0, read64(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= s1 ^ s2;
    }
    while (i > 16) {
      seed = mix(read64(p) ^ k1, read64(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    a = read64(p + i - 16);
    b = read64(p + i - 8);
  }
  return mix(k1 ^ len, mix(a ^ k1, b ^ seed));
}

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SharedText too long");
  rep_ = make_rep(text, fast_hash(text.data(), text.size()));
}

SharedText::Rep* SharedText::make_rep(std::string_view text, std::uint64_t hash) {
  void* mem = std::malloc(offsetof(Rep, data) + text.size() + 1);
  if (!mem) throw std::bad_alloc();
  Rep* rep = static_cast<Rep*>(mem);
  new (&rep->refs) std::atomic<std::uint32_t>(1);
  rep->len = static_cast<std::uint32_t>(text.size());
  rep->hash = hash;
  std::memcpy(rep->data, text.data(), text.size());
  rep->data[text.size()] = '\0';
  return rep;
}

namespace {

// The texts `recent` made on this thread, one per slot of their hash: a
// newer text takes the slot of an older one. 1024 slots hold the keys of a
// few round trips of a busy scheduler; texts longer than 256 bytes are not
// kept.
constexpr std::size_t kRecentSlots = 1024;
constexpr std::size_t kRecentLongest = 256;
// One thread-local object, so a call finds both with one lookup.
struct ThreadTexts {
  SharedText recent[kRecentSlots];
  std::shared_ptr<const KnownTexts> known;
};
thread_local ThreadTexts t_texts;

}  // namespace

void set_thread_known_texts(std::shared_ptr<const KnownTexts> known) noexcept { t_texts.known = std::move(known); }

SharedText SharedText::recent(std::string_view text) {
  if (text.empty() || text.size() > kRecentLongest) return SharedText(text);
  const std::uint64_t hash = fast_hash(text.data(), text.size());
  ThreadTexts& texts = t_texts;
  SharedText& slot = texts.recent[hash & (kRecentSlots - 1)];
  if (slot.rep_ == nullptr || slot.rep_->hash != hash || slot.view() != text) {
    if (const SharedText* known = texts.known ? texts.known->find(text, hash) : nullptr) {
      slot = *known;
    } else {
      SharedText made;
      made.rep_ = make_rep(text, hash);
      slot = std::move(made);
    }
  }
  return slot;
}

std::uint64_t SharedText::empty_hash() noexcept {
  static const std::uint64_t h = fast_hash("", 0);
  return h;
}

bool SharedText::equal_bytes(const SharedText& a, const SharedText& b) noexcept {
  return a.hash() == b.hash() && a.view() == b.view();
}

void SharedText::drop_rep() noexcept {
  if (rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->refs.~atomic();
    std::free(rep_);
  }
  rep_ = nullptr;
}

namespace {

// Appends c as it reads in a diagnostic: control characters as escapes, and
// backslashes (and, inside quotes, double quotes) escaped so that an escape
// in the text cannot pass for one made here.
void append_escaped(std::string& out, unsigned char c, bool in_quotes) {
  switch (c) {
    case '"':
      if (in_quotes) {
        out += "\\\"";
      } else {
        out.push_back('"');
      }
      break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
  }
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) append_escaped(out, c, true);
  out.push_back('"');
  return out;
}

std::string printable_text(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = std::min(text.size(), max_bytes);
  // Never inside a character: back up over continuation bytes.
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  out.reserve(cut + 16);
  for (std::size_t i = 0; i < cut; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080 to U+009F) steer terminals as the C0 ones do.
    if (c == 0xC2 && i + 1 < cut && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    append_escaped(out, c, false);
  }
  if (cut < text.size()) out += fmt::format("... ({} more bytes)", text.size() - cut);
  return out;
}

}  // namespace zelkor::core
