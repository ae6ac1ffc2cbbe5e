#pragma once
// Immutable, reference-counted UTF-8 text with its hash computed once.
// Task keys, worker addresses and client ids are all SharedText: copying
// shares the bytes, equality and hashing go by content.

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zelkor::core {

// Fast non-cryptographic 64-bit hash of a byte range (wyhash-style mixing).
std::uint64_t fast_hash(const void* data, std::size_t len, std::uint64_t seed = 0) noexcept;

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view text);  // NOLINT: implicit from text is the point
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}

  // The same text, sharing the bytes of a copy this thread made with
  // `recent` not long ago when there is one. A decoder meets the same keys,
  // addresses and client ids again and again (a completion, then the value
  // for the client; the worker's address on every batch), and each would
  // otherwise cost an allocation. Short texts only, so what the thread keeps
  // stays small. Without such a copy, the thread's KnownTexts are asked.
  static SharedText recent(std::string_view text);

  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { retain(); }
  SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    if (rep_ != other.rep_) {
      other.retain();
      release();
      rep_ = other.rep_;
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->data, rep_->len) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return rep_ ? rep_->data : ""; }
  std::size_t size() const noexcept { return rep_ ? rep_->len : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::uint64_t hash() const noexcept { return rep_ ? rep_->hash : empty_hash(); }
  // Hint that the text (and its hash) is about to be read.
  void prefetch() const noexcept {
    if (rep_) __builtin_prefetch(rep_);
  }
  // Whether both share one copy of the bytes: equal then, without comparing.
  bool shares_bytes_with(const SharedText& o) const noexcept { return rep_ == o.rep_; }
  // Number of holders of the same bytes (0 for the empty text); for tests.
  std::uint32_t use_count() const noexcept {
    return rep_ ? rep_->refs.load(std::memory_order_relaxed) : 0;
  }

  // Copies of one text share their bytes: that case is answered inline.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || equal_bytes(a, b);
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, SharedText>)
  friend bool operator==(const SharedText& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t len;
    std::uint64_t hash;
    char data[1];
  };
  static std::uint64_t empty_hash() noexcept;
  // A rep of `text` (not empty) with its hash, owned once.
  static Rep* make_rep(std::string_view text, std::uint64_t hash);
  static bool equal_bytes(const SharedText& a, const SharedText& b) noexcept;
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Inline for the empty and moved-from texts, which are released most often.
  void release() noexcept {
    if (rep_) drop_rep();
  }
  void drop_rep() noexcept;

  Rep* rep_ = nullptr;
};

// Texts a thread holds elsewhere already, asked by SharedText::recent
// before it makes a copy: a text known there costs no allocation however
// long ago it last came by (the scheduler's thread answers with its tasks'
// keys).
class KnownTexts {
 public:
  virtual ~KnownTexts() = default;
  // A text equal to `text`, whose hash is `hash`, or null.
  virtual const SharedText* find(std::string_view text, std::uint64_t hash) const noexcept = 0;
};

// Installs the calling thread's known texts (null removes them).
void set_thread_known_texts(std::shared_ptr<const KnownTexts> known) noexcept;

// Hasher for boost::unordered_flat_map / set: returns the cached hash.
struct SharedTextHash {
  using is_transparent = void;
  using is_avalanching = void;
  std::size_t operator()(const SharedText& t) const noexcept { return t.hash(); }
  std::size_t operator()(std::string_view t) const noexcept { return fast_hash(t.data(), t.size()); }
};
struct SharedTextEq {
  using is_transparent = void;
  bool operator()(const SharedText& a, const SharedText& b) const noexcept { return a == b; }
  bool operator()(const SharedText& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const SharedText& b) const noexcept { return a == b.view(); }
};

// Text form of a string as it appears in diagnostics: double-quoted, with
// quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

// Text from a peer made safe to print on one line, unquoted: control
// characters (C0, DEL and C1) and backslashes escaped as quote_text does, and
// anything past max_bytes (cut at a character boundary) replaced by a note
// of how many bytes were left out.
std::string printable_text(std::string_view text, std::size_t max_bytes);

}  // namespace zelkor::core

template <>
struct std::hash<zelkor::core::SharedText> {
  std::size_t operator()(const zelkor::core::SharedText& t) const noexcept { return t.hash(); }
};
