#pragma once
// Wire encoding of records and message families: a record is its fields in
// declaration order (as listed by ZELKOR_FIELDS), a family is its u32 tag
// followed by the active variant. Found by argument-dependent lookup through
// the archive, whatever namespace the record lives in.

#include <string_view>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/wire.hpp"

namespace zelkor::core {

template <class Ar, WireRecord T>
void serialize(Ar& ar, T& record) {
  visit_fields(record, [&ar](std::string_view, auto& field) { wire::field(ar, field); });
}

template <class Ar, WireFamilyType F>
void serialize(Ar& ar, F& family) {
  wire::variant(ar, family.as_variant());
}

}  // namespace zelkor::core

// Each family's encoder, size pass and decoder are compiled once, in the
// family's own source file (ZELKOR_DEFINE_FAMILY_CODEC), instead of in every
// file that encodes a message; the non-template overloads win over the
// generic one above.
#define ZELKOR_DECLARE_FAMILY_CODEC(F)           \
  void serialize(SizeCounter& ar, F& family);    \
  void serialize(Writer& ar, F& family);         \
  void serialize(Reader& ar, F& family);
#define ZELKOR_DEFINE_FAMILY_CODEC(F)                                                  \
  void serialize(SizeCounter& ar, F& family) { wire::variant(ar, family.as_variant()); } \
  void serialize(Writer& ar, F& family) { wire::variant(ar, family.as_variant()); }      \
  void serialize(Reader& ar, F& family) { wire::variant(ar, family.as_variant()); }
