#pragma once
// Report records whose JSON members are listed once, in JSON order, by a
// macro NAME(F, S): F(type, name) is a member written always, S(type, name)
// one written only when it holds something (an optional with a value, a list
// that is not empty). The record's fields, its JSON writer and the
// dashboard's TypeScript type (scripts/dashboard_types.py reads the lists)
// are all made from the list, so a member added there reaches the three.
// A type in a list has no comma in it: give such a type an alias.
//
//   #define ZELKOR_SPAN_ROW_MEMBERS(F, S) F(std::string, name) S(std::optional<std::uint64_t>, count)
//   struct SpanRow { ZELKOR_JSON_FIELDS(ZELKOR_SPAN_ROW_MEMBERS) };
//   ZELKOR_JSON_WRITER_DECL(SpanRow);              // in the header
//   ZELKOR_JSON_WRITER(SpanRow, ZELKOR_SPAN_ROW_MEMBERS)  // in one .cpp
//
// Fields start value-initialized (zero, empty); a record that needs another
// start sets it where it is made.
//
// A record declared elsewhere (a core record) gets a writer from a list too:
// ZELKOR_JSON_WRITER checks that each listed type is the field's type. A
// writer that puts a member record's members beside its own writes them with
// ZELKOR_JSON_MEMBERS_OF (the TypeScript type extends the member record's).

#include <string>
#include <type_traits>

#include "scheduler/observability/json_record.hpp"

namespace zelkor::scheduler::observability {

template <class T>
bool json_member_set(const std::optional<T>& value) {
  return value.has_value();
}
template <class T>
bool json_member_set(const T& list) {
  return !list.empty();
}
template <class T>
void append_json_member_value(std::string& out, const std::optional<T>& value) {
  append_json_value(out, *value);
}
template <class T>
void append_json_member_value(std::string& out, const T& value) {
  append_json_value(out, value);
}

}  // namespace zelkor::scheduler::observability

#define ZELKOR_DETAIL_JSON_FIELD(type, name) type name{};
#define ZELKOR_JSON_FIELDS(LIST) LIST(ZELKOR_DETAIL_JSON_FIELD, ZELKOR_DETAIL_JSON_FIELD)

#define ZELKOR_DETAIL_JSON_TYPE(type, name) \
  static_assert(std::is_same_v<decltype(record.name), type>, "the list's type of " #name " is not the field's");
#define ZELKOR_DETAIL_JSON_ALWAYS(type, name) \
  ZELKOR_DETAIL_JSON_TYPE(type, name)         \
  ::zelkor::scheduler::observability::append_json_value(o.raw(#name), record.name);
#define ZELKOR_DETAIL_JSON_WHEN_SET(type, name)                                      \
  ZELKOR_DETAIL_JSON_TYPE(type, name)                                                \
  if (::zelkor::scheduler::observability::json_member_set(record.name)) {            \
    ::zelkor::scheduler::observability::append_json_member_value(o.raw(#name), record.name); \
  }

// The members of LIST of `value`, written into the open JsonObject `o`.
#define ZELKOR_JSON_MEMBERS_OF(LIST, value)                                         \
  [&o](const auto& record) { LIST(ZELKOR_DETAIL_JSON_ALWAYS, ZELKOR_DETAIL_JSON_WHEN_SET) }(value);

// In the record's namespace, so that append_json_value finds the writer.
#define ZELKOR_JSON_WRITER_DECL(Type) \
  void append_json(::zelkor::scheduler::observability::JsonTag, std::string& out, const Type& record)
#define ZELKOR_JSON_WRITER(Type, LIST)                                          \
  ZELKOR_JSON_WRITER_DECL(Type) {                                               \
    ::zelkor::scheduler::observability::JsonObject o(out);                      \
    LIST(ZELKOR_DETAIL_JSON_ALWAYS, ZELKOR_DETAIL_JSON_WHEN_SET)                \
    o.close();                                                                  \
  }
