#pragma once
// SpanWriter: the wire archive that writes an encoding into memory made
// ready for it, at the exact size the size pass (wire_size) gave. It has no
// stage and no growth checks: each field is one copy to where it belongs.
// The size pass and this writer walk the same serialize functions, so the
// encoding fills the room exactly.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/wire/wire.hpp"

namespace zelkor::core {

class SpanWriter : public ArchiveBase<SpanWriter> {
 public:
  static constexpr bool reading = false;
  // Writes from `at` on; the room must hold the value's wire_size.
  explicit SpanWriter(std::uint8_t* at) noexcept : pos_(at) {}

  // Where the next byte goes.
  std::uint8_t* position() const noexcept { return pos_; }

  constexpr bool ok() const noexcept { return true; }
  constexpr bool enter() noexcept { return true; }
  constexpr void leave() noexcept {}

  template <class T>
  void number(T& v) noexcept {
    std::memcpy(pos_, &v, sizeof(T));
    pos_ += sizeof(T);
  }
  void boolean(bool& v) noexcept { *pos_++ = v ? 1 : 0; }
  void marker(bool& present) noexcept { *pos_++ = present ? 1 : 0; }
  void count(std::uint64_t& n) noexcept { number(n); }
  void tag(std::uint32_t& t, std::uint32_t) noexcept { number(t); }
  void text(SharedText& t) noexcept { prefixed(t.data(), t.size()); }
  void text(std::string& t) noexcept { prefixed(t.data(), t.size()); }
  void bytes(Bytes& b, bool /*bulk*/) noexcept { prefixed(b.data(), b.size()); }
  void bytes(SharedBytes& b) noexcept { prefixed(b.data(), b.size()); }
  void raw(void* p, std::size_t n) noexcept { put(p, n); }

 private:
  void put(const void* p, std::size_t n) noexcept {
    if (n == 0) return;  // empty bodies may have no address at all
    std::memcpy(pos_, p, n);
    pos_ += n;
  }
  void prefixed(const void* p, std::size_t n) noexcept {
    std::uint64_t len = n;
    number(len);
    put(p, n);
  }

  std::uint8_t* pos_;
};

}  // namespace zelkor::core
