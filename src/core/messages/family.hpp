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

// Any type derived from a WireFamily instantiation.
template <class T>
concept WireFamilyType = requires { T::kVariantCount; typename T::Variant; } &&
                         std::derived_from<T, typename T::Variant>;

}  // namespace zelkor::core
