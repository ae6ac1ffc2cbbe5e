#pragma once
// Diagnostic text forms of messages and records: a record is its name and
// each field as "name: value" in declaration order ("TraceContext { trace_id:
// 1, span_id: 2 }"), a family shows its active variant, texts are quoted,
// byte strings and lists are "[a, b]", optionals "Some(x)" or "None". Not part
// of the protocol; only for logs and test failures.

#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/shared_text.hpp"
#include "core/base/types.hpp"
#include "core/wire/wire.hpp"

namespace zelkor::core {

namespace text_detail {

using wire::is_spec;
using wire::is_std_array;
using wire::MapLike;

template <class T>
concept HasOwnText = requires(const T& v) {
  { to_text(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept TupleRecord = requires { record_is_tuple(static_cast<const T*>(nullptr)); };

// Shortest text that reads back to the same value, always with a fraction
// or an exponent ("1.0", "0.5", "1e20"); "NaN", "inf", "-inf".
void append_f64(std::string& out, double v);
// A finite value as its shortest round-trip decimal, the exponent without a
// plus sign or leading zeros ("1", "0.5", "1e20", "1e-7"); valid JSON.
void append_shortest_f64(std::string& out, double v);

template <class T>
void append(std::string& out, const T& v);

template <class Range>
void append_list(std::string& out, const Range& r) {
  out += '[';
  bool first = true;
  for (const auto& e : r) {
    if (!first) out += ", ";
    first = false;
    append(out, e);
  }
  out += ']';
}

template <class T>
void append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    append_f64(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", +v);
  } else if constexpr (HasOwnText<T>) {
    out += std::string_view(to_text(v));
  } else if constexpr (std::is_same_v<T, SharedText> || std::is_same_v<T, std::string>) {
    out += quote_text(v);
  } else if constexpr (std::is_same_v<T, TaskPriority>) {
    fmt::format_to(std::back_inserter(out), "({}, {})", v.first, v.second);
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    append_list(out, v.span());
  } else if constexpr (is_spec<T, std::vector>::value || is_std_array<T>::value) {
    append_list(out, v);
  } else if constexpr (is_spec<T, std::optional>::value) {
    if (v) {
      out += "Some(";
      append(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (is_spec<T, std::pair>::value || is_spec<T, std::tuple>::value) {
    out += '(';
    std::apply(
        [&out](const auto&... m) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, append(out, m)), ...);
        },
        v);
    out += ')';
  } else if constexpr (MapLike<T>) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out += ", ";
      first = false;
      append(out, key);
      out += ": ";
      append(out, value);
    }
    out += '}';
  } else if constexpr (WireFamilyType<T>) {
    std::visit([&out](const auto& alt) { append(out, alt); }, v.as_variant());
  } else if constexpr (is_spec<T, std::variant>::value) {
    std::visit([&out](const auto& alt) { append(out, alt); }, v);
  } else if constexpr (TupleRecord<T>) {
    out += record_name(static_cast<const T*>(nullptr));
    out += '(';
    bool first = true;
    visit_fields(v, [&](std::string_view, const auto& f) {
      if (!first) out += ", ";
      first = false;
      append(out, f);
    });
    out += ')';
  } else if constexpr (WireRecord<T>) {
    out += record_name(static_cast<const T*>(nullptr));
    bool first = true;
    visit_fields(v, [&](std::string_view name, const auto& f) {
      out += first ? " { " : ", ";
      first = false;
      out += name;
      out += ": ";
      append(out, f);
    });
    if (!first) out += " }";
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

}  // namespace text_detail

template <class T>
std::string text_form(const T& value) {
  std::string out;
  text_detail::append(out, value);
  return out;
}

}  // namespace zelkor::core

// fmt prints every record and family in its text form.
template <class T>
  requires(zelkor::core::WireRecord<T> || zelkor::core::WireFamilyType<T>)
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zelkor::core::text_form(value), ctx);
  }
};
