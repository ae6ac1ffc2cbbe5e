/*
 * Generates pseudo-random values of the wire types from a seed. A request for a value or for one
 * variant of a family ends in `fill`, which picks a branch by type at compile time and recurses
 * through containers, variants and record fields until it reaches scalars, texts and bytes. Every
 * draw advances one shared engine, so adding, dropping or reordering a draw changes the values
 * that follow it for a given seed.
 */
#pragma once
// Random messages for round-trip tests and benchmarks: every field of a
// record is filled from its type, so each variant of each family gets its own
// generator from its field list. Doubles stay finite so that decoded values
// compare equal; texts mix ASCII and multi-byte UTF-8.

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/wire/messages.hpp"

namespace zelkor::core::samples {

class SampleGen {
 public:
  explicit SampleGen(std::uint64_t seed) : rng_(seed) {}

  template <class T>
  T make() {
    T v{};
    fill(v);
    return v;
  }

  // A family value holding its variant number `index`.
  template <WireFamilyType F>
  F make_variant(std::size_t index) {
    // An `index` of kVariantCount or more matches no alternative and leaves `f` as
    // default-constructed.
    F f;
    set_variant(f.as_variant(), index, std::make_index_sequence<F::kVariantCount>{});
    return f;
  }

  template <class T>
  void fill(T& v) {
    // bool must come before the integral branch, which also accepts it: a cast from 64 random bits
    // would be true almost every time.
    if constexpr (std::is_same_v<T, bool>) {
      v = coin();
    } else if constexpr (std::is_floating_point_v<T>) {
      v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    } else if constexpr (std::is_integral_v<T>) {
      // The cast keeps the low bits, so the full range of T occurs, negative values included.
      v = static_cast<T>(rng_());
    } else if constexpr (std::is_enum_v<T>) {
      // Relies on the enumerators being numbered from 0 without gaps.
      v = static_cast<T>(upto(wire_enum_count(T{})));
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = text();
    } else if constexpr (std::is_same_v<T, SharedText>) {
      v = SharedText(text());
    } else if constexpr (std::is_same_v<T, SharedBytes>) {
      v = SharedBytes(bytes());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      v = bytes();
    } else if constexpr (std::is_same_v<T, TaskPriority>) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (std::is_same_v<T, SerializedValue>) {
      v.header = bytes();
      v.buffers.resize(upto(3));
      for (auto& b : v.buffers) b = bytes();
    } else if constexpr (std::is_same_v<T, PeerDataMap>) {
      // Draws up to three entries; a repeated text overwrites the earlier one, so the map may end
      // up smaller.
      for (std::size_t i = upto(4); i > 0; --i) v.insert_or_assign(SharedText(text()), bytes());
    } else if constexpr (is_vector<T>::value) {
      v.resize(upto(4));
      for (auto& e : v) fill(e);
    } else if constexpr (is_optional<T>::value) {
      if (coin()) fill(v.emplace());
      else v.reset();
    } else if constexpr (is_pair<T>::value) {
      fill(v.first);
      fill(v.second);
    } else if constexpr (is_array<T>::value) {
      for (auto& e : v) fill(e);
    } else if constexpr (WireFamilyType<T>) {
      v = make_variant<T>(upto(T::kVariantCount));
    } else if constexpr (is_variant<T>::value) {
      set_variant(v, upto(std::variant_size_v<T>), std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (WireRecord<T>) {
      // [&]: a record without fields never calls it, which would leave a [this] capture unused.
      visit_fields(v, [&](std::string_view, auto& f) { fill(f); });
    } else {
      // The condition depends on T, so it fires only when a type reaches this branch.
      static_assert(sizeof(T) == 0, "no sample generator for this type");
    }
  }

  // Result lies in 0 to n - 1, so upto(4) gives 0 to 3; zero is handled apart because `% 0` is
  // undefined.
  std::size_t upto(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool coin() { return rng_() & 1; }

 private:
  template <class T> struct is_vector : std::false_type {};
  template <class T> struct is_vector<std::vector<T>> : std::true_type {};
  template <class T> struct is_optional : std::false_type {};
  template <class T> struct is_optional<std::optional<T>> : std::true_type {};
  template <class T> struct is_pair : std::false_type {};
  template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
  template <class T> struct is_array : std::false_type {};
  template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
  template <class T> struct is_variant : std::false_type {};
  template <class... A> struct is_variant<std::variant<A...>> : std::true_type {};

  // `emplace` needs a compile-time index, so the fold compares the runtime one with each I: for
  // index 2 of 4, only I = 2 emplaces and fills.
  template <class V, std::size_t... I>
  void set_variant(V& v, std::size_t index, std::index_sequence<I...>) {
    ((index == I ? (fill(v.template emplace<I>()), 0) : 0), ...);
  }

  std::string text() {
    // Each piece holds whole characters, so any concatenation stays valid UTF-8.
    static constexpr std::string_view pieces[] = {"a", "key-", "x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "(", "'", "0", " "};
    std::string s;
    for (std::size_t i = upto(6); i > 0; --i) s += pieces[upto(std::size(pieces))];
    return s;
  }
  Bytes bytes() {
    Bytes b(upto(9));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }

  std::mt19937_64 rng_;
};

}  // namespace zelkor::core::samples
