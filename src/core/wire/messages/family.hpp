#pragma once
// A message family: a closed tagged variant whose declaration order is its
// wire tag. Families are distinct types (not aliases of std::variant) so that
// each carries its own wire bound and member functions; std::visit,
// std::get_if and holds_alternative work on them directly.

#include <cstdint>
#include <variant>

namespace zelkor::core {

template <class... Ts>
struct WireFamily : std::variant<Ts...> {
  using Variant = std::variant<Ts...>;
  using Variant::Variant;
  static constexpr std::uint32_t kVariantCount = sizeof...(Ts);

  Variant& as_variant() noexcept { return *this; }
  const Variant& as_variant() const noexcept { return *this; }
  friend bool operator==(const WireFamily&, const WireFamily&) = default;
};

// Declares a family's copy, move and destruction out of line, so that the
// variant machinery of a large family is compiled once, in its own source
// file (ZELKOR_DEFINE_FAMILY_MEMBERS), not in every file that passes
// messages around.
#define ZELKOR_FAMILY_MEMBERS(F)               \
  using WireFamily::WireFamily;                \
  F();                                         \
  F(const F&);                                 \
  F(F&&) noexcept;                             \
  F& operator=(const F&);                      \
  F& operator=(F&&) noexcept;                  \
  ~F();
#define ZELKOR_DEFINE_FAMILY_MEMBERS(F)        \
  F::F() = default;                            \
  F::F(const F&) = default;                    \
  F::F(F&&) noexcept = default;                \
  F& F::operator=(const F&) = default;         \
  F& F::operator=(F&&) noexcept = default;     \
  F::~F() = default;

// Any type derived from a WireFamily instantiation.
template <class T>
concept WireFamilyType = requires { T::kVariantCount; typename T::Variant; } &&
                         std::derived_from<T, typename T::Variant>;

}  // namespace zelkor::core
