#pragma once
// The binary wire encoding: positional and little-endian, with no field names,
// framing or padding. Every encodable type T has one free function template,
// found by argument-dependent lookup in T's namespace:
//
//     template <class Ar> void serialize(Ar& ar, T& value) { ar(value.a, value.b); }
//
// It lists the fields in wire order and drives all three archives below, so the
// size pass, the writer and the reader cannot disagree:
//   SizeCounter  exact encoded length (no allocation)
//   Writer       appends the bytes to a buffer
//   Reader       decodes from a byte span, checking every byte it consumes; the
//                first failure sticks, later reads do nothing, and the caller
//                gets the failure's text
//
// Built in: bool, the fixed-width numbers, text (SharedText, std::string),
// Bytes and SharedBytes (length, then the bytes), std::vector (list), maps and
// sets (count, then entries), std::optional (marker byte), std::pair /
// std::tuple / std::array (members in order, no count), std::variant (u32 tag,
// then the alternative) and enums (u32 tag; declare their number of values with
// `constexpr std::uint32_t wire_enum_count(E) { return N; }` beside the enum or
// anywhere ADL finds it). Empty structs encode as nothing.
//
// Two field wrappers choose another form for one field:
//   bulk(x)     Bytes or a list of Bytes whose declared length is checked
//               against the remaining input before anything is copied; a
//               shortfall fails with the bare "io error: " text
//   as_byte(x)  an enum, or optional enum, as one plain byte with no range
//               check (instead of a u32 tag)
// Plain Bytes and SharedBytes fields fail on a short body with the
// end-of-file text, as if read one byte at a time.
//
// Other codecs may call wire::field(ar, x) (one field by its type) and
// wire::variant(ar, v) directly, for types that wrap a variant.
//
// Decoded values never point into the input. Counts are trusted only as far as
// the bytes present: list and map storage reserved up front is at most 1 MiB,
// and nesting deeper than kWireMaxDepth levels is refused.

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/shared_text.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {

static_assert(std::endian::native == std::endian::little, "the wire encoding is written for little-endian hosts");

inline constexpr std::string_view kWireEofText = "io error: unexpected end of file";
inline constexpr std::string_view kWireShortBodyText = "io error: ";
// Deepest nesting of records, lists, maps, optionals and variants a reader follows.
inline constexpr std::size_t kWireMaxDepth = 100;
// Most storage a list or map reserves before its elements have arrived.
inline constexpr std::size_t kWireReserveBytes = std::size_t{1} << 20;

// ---- field wrappers -------------------------------------------------------

template <class T>
struct Bulk {
  T& value;
};
// `Bytes` or `std::vector<Bytes>` read in one piece after a length check.
template <class T>
Bulk<T> bulk(T& value) {
  static_assert(std::is_same_v<T, Bytes> || std::is_same_v<T, std::vector<Bytes>>);
  return {value};
}

template <class T>
struct AsByte {
  T& value;
};
// An enum, or std::optional of one, travelling as one unchecked byte.
template <class T>
AsByte<T> as_byte(T& value) {
  return {value};
}

template <class Ar>
void serialize(Ar& ar, TaskPriority& p) {
  ar(p.first, p.second);
}

namespace wire {
template <class Ar, class T>
void field(Ar& ar, T& value);
}  // namespace wire

// ---- archives --------------------------------------------------------------

template <class Derived>
class ArchiveBase {
 public:
  // Visits the fields in order.
  template <class... Ts>
  Derived& operator()(Ts&&... fields) {
    (wire::field(static_cast<Derived&>(*this), fields), ...);
    return static_cast<Derived&>(*this);
  }
};

class SizeCounter : public ArchiveBase<SizeCounter> {
 public:
  static constexpr bool reading = false;
  std::size_t size() const noexcept { return size_; }
  constexpr bool ok() const noexcept { return true; }
  constexpr bool enter() noexcept { return true; }
  constexpr void leave() noexcept {}

  template <class T>
  void number(T&) noexcept {
    size_ += sizeof(T);
  }
  void boolean(bool&) noexcept { size_ += 1; }
  void marker(bool&) noexcept { size_ += 1; }
  void count(std::uint64_t&) noexcept { size_ += 8; }
  void tag(std::uint32_t&, std::uint32_t) noexcept { size_ += 4; }
  void text(SharedText& t) noexcept { size_ += 8 + t.size(); }
  void text(std::string& t) noexcept { size_ += 8 + t.size(); }
  void bytes(Bytes& b, bool /*bulk*/) noexcept { size_ += 8 + b.size(); }
  void bytes(SharedBytes& b) noexcept { size_ += 8 + b.size(); }
  // A run of fixed-width numbers stored contiguously.
  void raw(void*, std::size_t n) noexcept { size_ += n; }

 private:
  std::size_t size_ = 0;
};

class Writer : public ArchiveBase<Writer> {
 public:
  static constexpr bool reading = false;
  // Appends to `out`, after whatever it already holds. Small pieces gather in
  // a stage first; they are all in `out` once the outermost call returns.
  explicit Writer(Bytes& out) noexcept : out_(out) {}
  ~Writer() { flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  template <class... Ts>
  Writer& operator()(Ts&&... fields) {
    ++calls_;
    (wire::field(*this, fields), ...);
    if (--calls_ == 0) flush();
    return *this;
  }

  constexpr bool ok() const noexcept { return true; }
  constexpr bool enter() noexcept { return true; }
  constexpr void leave() noexcept {}

  template <class T>
  void number(T& v) {
    put(&v, sizeof(T));
  }
  void boolean(bool& v) { put_byte(v ? 1 : 0); }
  void marker(bool& present) { put_byte(present ? 1 : 0); }
  void count(std::uint64_t& n) { put(&n, 8); }
  void tag(std::uint32_t& t, std::uint32_t) { put(&t, 4); }
  void text(SharedText& t) { prefixed(t.data(), t.size()); }
  void text(std::string& t) { prefixed(t.data(), t.size()); }
  void bytes(Bytes& b, bool /*bulk*/) { prefixed(b.data(), b.size()); }
  void bytes(SharedBytes& b) { prefixed(b.data(), b.size()); }
  void raw(void* p, std::size_t n) { put(p, n); }

  void flush() {
    if (used_ == 0) return;
    out_.insert(out_.end(), stage_, stage_ + used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kStage = 512;

  void put_byte(std::uint8_t b) {
    if (used_ == kStage) flush();
    stage_[used_++] = b;
  }
  void put(const void* p, std::size_t n) {
    if (n == 0) return;  // empty bodies may have no address at all
    if (n <= kStage - used_) {
      std::memcpy(stage_ + used_, p, n);
      used_ += n;
      return;
    }
    flush();
    if (n <= kStage) {
      std::memcpy(stage_, p, n);
      used_ = n;
      return;
    }
    // Large pieces go straight to the output, copied once.
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void prefixed(const void* p, std::size_t n) {
    std::uint64_t len = n;
    put(&len, 8);
    put(p, n);
  }

  Bytes& out_;
  std::size_t used_ = 0;
  int calls_ = 0;
  std::uint8_t stage_[kStage];
};

class Reader : public ArchiveBase<Reader> {
 public:
  static constexpr bool reading = true;
  explicit Reader(std::span<const std::uint8_t> input) noexcept
      : begin_(input.data()), pos_(input.data()), end_(input.data() + input.size()) {}

  bool ok() const noexcept { return !failed_; }
  // The first failure's text; meaningful once ok() is false.
  const Error& error() const noexcept { return error_; }
  Error take_error() noexcept { return std::move(error_); }
  std::size_t consumed() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  // Nesting guard around every composite value; false once too deep.
  bool enter() {
    if (failed_) return false;
    if (++depth_ > kWireMaxDepth) {
      fail(too_deep_text());
      return false;
    }
    return true;
  }
  void leave() noexcept { --depth_; }

  template <class T>
  void number(T& v) {
    if (!need(sizeof(T))) {
      v = T{};
      return;
    }
    std::memcpy(&v, pos_, sizeof(T));
    pos_ += sizeof(T);
  }
  void boolean(bool& v);
  void marker(bool& present);
  void count(std::uint64_t& n) { number(n); }
  void tag(std::uint32_t& t, std::uint32_t bound);
  void text(SharedText& t);
  void text(std::string& t);
  void bytes(Bytes& b, bool bulk);
  void bytes(SharedBytes& b);
  // `n` bytes into `p`, all or nothing (end-of-file when fewer remain).
  void raw(void* p, std::size_t n) {
    if (!need(n)) return;
    if (n) std::memcpy(p, pos_, n);
    pos_ += n;
  }

  // Records a failure (only the first one counts).
  void fail(std::string text);

 private:
  bool need(std::size_t n) {
    if (failed_) return false;
    if (remaining() < n) {
      fail(std::string(kWireEofText));
      return false;
    }
    return true;
  }
  // Length-prefixed body checked against the remaining input and as UTF-8.
  bool text_body(std::string_view& body);
  static std::string too_deep_text();

  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  Error error_;
};

// ---- the dispatch from a field's type to its encoding --------------------

namespace wire {

template <class T, template <class...> class Tmpl>
struct is_spec : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct is_spec<Tmpl<A...>, Tmpl> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
concept MapLike = requires(T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.size();
  m.clear();
};
template <class T>
concept SetLike = !MapLike<T> && requires(T& s) {
  typename T::key_type;
  typename T::value_type;
  s.insert(std::declval<typename T::key_type>());
  s.size();
  s.clear();
} && std::is_same_v<typename T::key_type, typename T::value_type>;

template <class T>
inline constexpr bool is_plain_number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Keeps the reader's nesting depth across one composite value.
template <class Ar>
class Level {
 public:
  explicit Level(Ar& ar) : ar_(ar), entered_(ar.enter()) {}
  ~Level() {
    if (entered_) ar_.leave();
  }
  explicit operator bool() const noexcept { return entered_; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  Ar& ar_;
  bool entered_;
};

// Count, then the elements. Reading clears `c` and hands the count to
// `read_all(n)`; the other archives call `write_all()`.
template <class Ar, class C, class ReadAll, class WriteAll>
void counted(Ar& ar, C& c, ReadAll read_all, WriteAll write_all) {
  Level<Ar> level(ar);
  if (!level) return;
  std::uint64_t n = c.size();
  ar.count(n);
  if constexpr (Ar::reading) {
    c.clear();
    if (ar.ok()) read_all(n);
  } else {
    write_all();
  }
}

// Reads `n` elements one by one with `read_one()`, reserving room for at most
// kWireReserveBytes / ItemBytes of them up front, and stops at the first failure.
template <std::size_t ItemBytes, class Ar, class C, class ReadOne>
void read_each(Ar& ar, C& c, std::uint64_t n, ReadOne read_one) {
  if constexpr (requires { c.reserve(std::size_t{}); }) {
    constexpr std::uint64_t per = kWireReserveBytes / ItemBytes;
    c.reserve(static_cast<std::size_t>(n < per ? n : per));
  }
  for (std::uint64_t i = 0; i < n && ar.ok(); ++i) read_one();
}

template <class Ar, class T>
void list(Ar& ar, std::vector<T>& v) {
  static_assert(!std::is_empty_v<T>, "elements that encode as nothing make counts unbounded");
  if constexpr (is_plain_number<T>) {
    // Fixed-width elements travel as one block.
    counted(
        ar, v,
        [&](auto n) {
          if constexpr (Ar::reading) {
            if (n > ar.remaining() / sizeof(T)) return ar.fail(std::string(kWireEofText));
            v.resize(static_cast<std::size_t>(n));
            ar.raw(v.data(), v.size() * sizeof(T));
          }
        },
        [&] { ar.raw(v.data(), v.size() * sizeof(T)); });
  } else if constexpr (std::is_same_v<T, bool>) {
    counted(
        ar, v,
        [&](auto n) {
          read_each<sizeof(bool)>(ar, v, n, [&] {
            bool b = false;
            wire::field(ar, b);
            v.push_back(b);
          });
        },
        [&] {
          for (bool b : v) wire::field(ar, b);
        });
  } else {
    counted(
        ar, v, [&](auto n) { read_each<sizeof(T)>(ar, v, n, [&] { wire::field(ar, v.emplace_back()); }); },
        [&] {
          for (auto& e : v) wire::field(ar, e);
        });
  }
}

// Hash tables allocate up to about twice their element count in slots.
inline constexpr std::size_t kHashSlack = 2;

template <class Ar, class M>
void map(Ar& ar, M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  counted(
      ar, m,
      [&](auto n) {
        read_each<kHashSlack * sizeof(typename M::value_type)>(ar, m, n, [&] {
          K key{};
          V value{};
          wire::field(ar, key);
          wire::field(ar, value);
          if (ar.ok()) m.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps its last value
        });
      },
      [&] {
        for (auto& [key, value] : m) {
          wire::field(ar, const_cast<K&>(key));
          wire::field(ar, value);
        }
      });
}

template <class Ar, class S>
void set(Ar& ar, S& s) {
  using K = typename S::key_type;
  counted(
      ar, s,
      [&](auto n) {
        read_each<kHashSlack * sizeof(K)>(ar, s, n, [&] {
          K key{};
          wire::field(ar, key);
          if (ar.ok()) s.insert(std::move(key));
        });
      },
      [&] {
        for (auto& key : s) wire::field(ar, const_cast<K&>(key));
      });
}

// Marker byte, then the value through `inner(value&)` when present.
template <class Ar, class T, class Inner>
void optional(Ar& ar, std::optional<T>& v, Inner inner) {
  Level<Ar> level(ar);
  if (!level) return;
  bool present = v.has_value();
  ar.marker(present);
  if constexpr (Ar::reading) {
    if (!ar.ok()) return;
    if (!present) {
      v.reset();
      return;
    }
    inner(v.emplace());
  } else if (present) {
    inner(*v);
  }
}

template <class Ar, class V, std::size_t... I>
void read_alternative(Ar& ar, V& v, std::uint32_t tag, std::index_sequence<I...>) {
  using Fn = void (*)(Ar&, V&);
  static constexpr Fn table[] = {+[](Ar& a, V& x) { wire::field(a, x.template emplace<I>()); }...};
  table[tag](ar, v);
}

template <class Ar, class... Alts>
void variant(Ar& ar, std::variant<Alts...>& v) {
  constexpr std::uint32_t bound = sizeof...(Alts);
  Level<Ar> level(ar);
  if (!level) return;
  std::uint32_t tag = static_cast<std::uint32_t>(v.index());
  ar.tag(tag, bound);
  if constexpr (Ar::reading) {
    if (!ar.ok()) return;
    wire::read_alternative(ar, v, tag, std::index_sequence_for<Alts...>{});
  } else {
    std::visit([&ar](auto& alt) { wire::field(ar, alt); }, v);
  }
}

template <class Ar, class E>
void enum_tag(Ar& ar, E& e) {
  constexpr std::uint32_t bound = wire_enum_count(E{});
  std::uint32_t tag = static_cast<std::uint32_t>(e);
  ar.tag(tag, bound);
  if constexpr (Ar::reading) {
    if (ar.ok()) e = static_cast<E>(tag);
  }
}

template <class Ar, class T>
void as_byte(Ar& ar, T& v) {
  if constexpr (is_spec<T, std::optional>::value) {
    wire::optional(ar, v, [&ar](auto& e) { wire::as_byte(ar, e); });
  } else {
    static_assert(std::is_enum_v<T> && sizeof(T) == 1);
    auto b = static_cast<std::uint8_t>(v);
    ar.number(b);
    if constexpr (Ar::reading) {
      if (ar.ok()) v = static_cast<T>(b);
    }
  }
}

template <class Ar, class T>
void bulk_bytes(Ar& ar, T& v) {
  if constexpr (std::is_same_v<T, Bytes>) {
    ar.bytes(v, true);
  } else {
    counted(
        ar, v, [&](auto n) { read_each<sizeof(Bytes)>(ar, v, n, [&] { ar.bytes(v.emplace_back(), true); }); },
        [&] {
          for (auto& b : v) ar.bytes(b, true);
        });
  }
}

template <class Ar, class T>
void field(Ar& ar, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    ar.boolean(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    ar.number(value);
  } else if constexpr (std::is_enum_v<T>) {
    wire::enum_tag(ar, value);
  } else if constexpr (std::is_same_v<T, SharedText> || std::is_same_v<T, std::string>) {
    ar.text(value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    ar.bytes(value, false);
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    ar.bytes(value);
  } else if constexpr (is_spec<T, Bulk>::value) {
    wire::bulk_bytes(ar, value.value);
  } else if constexpr (is_spec<T, AsByte>::value) {
    wire::as_byte(ar, value.value);
  } else if constexpr (is_spec<T, std::vector>::value) {
    wire::list(ar, value);
  } else if constexpr (is_spec<T, std::optional>::value) {
    wire::optional(ar, value, [&ar](auto& inner) { wire::field(ar, inner); });
  } else if constexpr (is_spec<T, std::variant>::value) {
    wire::variant(ar, value);
  } else if constexpr (is_spec<T, std::pair>::value || is_spec<T, std::tuple>::value) {
    std::apply([&ar](auto&... members) { (wire::field(ar, members), ...); }, value);
  } else if constexpr (is_std_array<T>::value) {
    for (auto& e : value) wire::field(ar, e);
  } else if constexpr (MapLike<T>) {
    wire::map(ar, value);
  } else if constexpr (SetLike<T>) {
    wire::set(ar, value);
  } else if constexpr (requires { serialize(ar, value); }) {
    Level<Ar> level(ar);
    if (level) serialize(ar, value);
  } else if constexpr (std::is_class_v<T> && std::is_empty_v<T>) {
    // A field-less record (such as a variant alternative without fields).
  } else {
    static_assert(sizeof(T) == 0, "no wire encoding for this type: declare `template <class Ar> void serialize(Ar&, T&)`");
  }
}

}  // namespace wire

// ---- entry points ------------------------------------------------------------

// Exact encoded length of `value`.
template <class T>
std::size_t wire_size(const T& value) {
  SizeCounter counter;
  wire::field(counter, const_cast<T&>(value));  // archives that do not read never modify
  return counter.size();
}

// Appends the encoding of `value` to `out`.
template <class T>
void wire_append(Bytes& out, const T& value) {
  Writer writer(out);
  wire::field(writer, const_cast<T&>(value));
  writer.flush();
}

// The encoding of `value` in a buffer allocated once, at its exact size.
template <class T>
Bytes wire_encode(const T& value) {
  Bytes out;
  const std::size_t n = wire_size(value);
  out.reserve(n);
  wire_append(out, value);
  assert(out.size() == n);
  return out;
}

// Decodes one T from the start of `input`; bytes after it are not examined.
template <class T>
Result<T> wire_decode(std::span<const std::uint8_t> input) {
  Reader reader(input);
  T value{};
  wire::field(reader, value);
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return value;
}

}  // namespace zelkor::core
