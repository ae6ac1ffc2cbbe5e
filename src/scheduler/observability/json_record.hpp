#pragma once
// Values written as JSON by their C++ type: numbers, texts, optionals (null
// when empty), lists (vectors, arrays, spans), pairs (a list of two), maps from text (objects), and
// records. A record is written by its own append_json(JsonTag, out, record)
// where it has one (found by argument-dependent lookup: see json_members.hpp),
// else by its field list (ZELKOR_FIELDS), members in field order: the
// reports that show metric records whole (transfer and spill figures, codec
// buckets) and report rows whose key order is the record's own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/wire/messages/fields.hpp"
#include "scheduler/observability/json_text.hpp"

namespace zelkor::scheduler::observability {

// Picks a record's own writer, append_json(JsonTag, out, record), by
// argument-dependent lookup in this namespace and the record's.
struct JsonTag {};

template <class T>
void append_json_value(std::string& out, const T& value);

// Each field of `record` as a member of `o`, in field order.
template <class R>
void append_fields(JsonObject& o, const R& record) {
  visit_fields(record, [&](std::string_view name, const auto& field) { append_json_value(o.raw(name), field); });
}

template <class R>
void append_record(std::string& out, const R& record) {
  JsonObject o(out);
  append_fields(o, record);
  o.close();
}

template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSpan : std::false_type {};
template <class T, std::size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
void append_json_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    append_json_double(out, static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_json_string(out, std::string_view(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      append_json_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (requires { append_json_list(out, value); }) {
    // Lists of numbers and texts with a writer of their own (long ones, as in the graph report).
    append_json_list(out, value);
  } else if constexpr (IsStdArray<T>::value || IsVector<T>::value || IsSpan<T>::value) {
    append_list(out, value, [](std::string& o, const auto& item) { append_json_value(o, item); });
  } else if constexpr (IsPair<T>::value) {
    out.push_back('[');
    append_json_value(out, value.first);
    out.push_back(',');
    append_json_value(out, value.second);
    out.push_back(']');
  } else if constexpr (IsTextMap<T>::value) {
    JsonObject o(out);
    for (const auto& [key, item] : value) append_json_value(o.raw(key), item);
    o.close();
  } else if constexpr (requires { append_json(JsonTag{}, out, value); }) {
    append_json(JsonTag{}, out, value);
  } else {
    append_record(out, value);
  }
}

}  // namespace zelkor::scheduler::observability
