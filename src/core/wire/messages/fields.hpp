#pragma once
// Field lists of wire records. A record names its fields once, in wire order,
// with ZELKOR_FIELDS; the encoder, the size pass, the decoder and the text
// form all walk that one list, so they cannot disagree about order.
//
//   struct TraceContext { std::uint64_t trace_id; std::uint64_t span_id; };
//   ZELKOR_FIELDS(TraceContext, trace_id, span_id)
//
// expands (in the record's namespace) to visit_fields(record, visitor) for
// const and mutable records, where the visitor is called as v("name", field),
// and to record_name(const T*) giving the record's text-form name.

#include <string_view>
#include <type_traits>
#include <utility>

#define ZELKOR_DETAIL_PARENS ()
#define ZELKOR_DETAIL_EXPAND(...) ZELKOR_DETAIL_EXPAND4(ZELKOR_DETAIL_EXPAND4(ZELKOR_DETAIL_EXPAND4(ZELKOR_DETAIL_EXPAND4(__VA_ARGS__))))
#define ZELKOR_DETAIL_EXPAND4(...) ZELKOR_DETAIL_EXPAND3(ZELKOR_DETAIL_EXPAND3(ZELKOR_DETAIL_EXPAND3(ZELKOR_DETAIL_EXPAND3(__VA_ARGS__))))
#define ZELKOR_DETAIL_EXPAND3(...) ZELKOR_DETAIL_EXPAND2(ZELKOR_DETAIL_EXPAND2(ZELKOR_DETAIL_EXPAND2(ZELKOR_DETAIL_EXPAND2(__VA_ARGS__))))
#define ZELKOR_DETAIL_EXPAND2(...) ZELKOR_DETAIL_EXPAND1(ZELKOR_DETAIL_EXPAND1(ZELKOR_DETAIL_EXPAND1(ZELKOR_DETAIL_EXPAND1(__VA_ARGS__))))
#define ZELKOR_DETAIL_EXPAND1(...) __VA_ARGS__

// Applies macro(field) to every argument (up to 256 of them).
#define ZELKOR_DETAIL_FOR_EACH(macro, ...) \
  __VA_OPT__(ZELKOR_DETAIL_EXPAND(ZELKOR_DETAIL_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define ZELKOR_DETAIL_FOR_EACH_STEP(macro, a1, ...) \
  macro(a1) __VA_OPT__(ZELKOR_DETAIL_FOR_EACH_AGAIN ZELKOR_DETAIL_PARENS(macro, __VA_ARGS__))
#define ZELKOR_DETAIL_FOR_EACH_AGAIN() ZELKOR_DETAIL_FOR_EACH_STEP

#define ZELKOR_DETAIL_VISIT_FIELD(field) v(#field, x.field);

// A record whose text-form name differs from its type name.
#define ZELKOR_FIELDS_NAMED(Type, Name, ...)                                          \
  template <class V>                                                                \
  inline void visit_fields(Type& x, V&& v) {                                        \
    ZELKOR_DETAIL_FOR_EACH(ZELKOR_DETAIL_VISIT_FIELD, __VA_ARGS__)                  \
  }                                                                                 \
  template <class V>                                                                \
  inline void visit_fields(const Type& x, V&& v) {                                  \
    ZELKOR_DETAIL_FOR_EACH(ZELKOR_DETAIL_VISIT_FIELD, __VA_ARGS__)                  \
  }                                                                                 \
  constexpr std::string_view record_name(const Type*) noexcept { return Name; }

#define ZELKOR_FIELDS(Type, ...) ZELKOR_FIELDS_NAMED(Type, #Type, __VA_ARGS__)

// A record shown as an anonymous tuple "(a, b)"; its fields are named in code
// only. On the wire it is the same as any record.
// With a name, "Name(a, b)".
#define ZELKOR_TUPLE_FIELDS_NAMED(Type, Name, ...)                                  \
  ZELKOR_FIELDS_NAMED(Type, Name, __VA_ARGS__)                                      \
  constexpr bool record_is_tuple(const Type*) noexcept { return true; }
#define ZELKOR_TUPLE_FIELDS(Type, ...) ZELKOR_TUPLE_FIELDS_NAMED(Type, "", __VA_ARGS__)

// A record without fields: its tag alone on the wire, its name alone as text.
#define ZELKOR_NO_FIELDS_NAMED(Type, Name)                                          \
  template <class V>                                                                \
  inline void visit_fields(Type&, V&&) {}                                           \
  template <class V>                                                                \
  inline void visit_fields(const Type&, V&&) {}                                     \
  constexpr std::string_view record_name(const Type*) noexcept { return Name; }
#define ZELKOR_NO_FIELDS(Type) ZELKOR_NO_FIELDS_NAMED(Type, #Type)

namespace zelkor::core {

// A type that listed its fields with ZELKOR_FIELDS (found through ADL).
template <class T>
concept WireRecord = requires(const T& x) {
  { record_name(static_cast<const std::remove_cvref_t<T>*>(nullptr)) } -> std::convertible_to<std::string_view>;
};

}  // namespace zelkor::core
