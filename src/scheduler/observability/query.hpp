#pragma once
// Query strings of the report routes: split at "&", each pair at its first
// "=", both sides form-decoded. Unknown keys are ignored; a known key given
// twice, a known field whose decoded value is not UTF-8, or an integer that
// is not plain unsigned decimal, is refused with a text that the route
// answers with 400.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace zelkor::scheduler::observability {

// "+" as a space and "%XX" as its byte; a "%" without two hex digits stays.
std::string form_decode(std::string_view text);

// Every pair of the query string, decoded, in order. Empty pieces (from
// "&&" or a leading "&") are skipped.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view query);

// The known fields of a query string, field name to decoded value; the error
// text (beginning "Failed to deserialize query string") on a duplicate or a
// value that is not UTF-8.
using QueryFields = std::map<std::string, std::string, std::less<>>;
core::Result<QueryFields> known_fields(std::string_view query, std::initializer_list<std::string_view> names);

// Unsigned decimal digits with one optional leading "+", within 64 bits.
core::Result<std::uint64_t> parse_unsigned_field(std::string_view value);

// The field's text when present.
std::optional<std::string> text_field(const QueryFields& fields, std::string_view name);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

// The field as an unsigned integer when present, or the query error naming it.
core::Result<std::optional<std::uint64_t>> unsigned_field(const QueryFields& fields, std::string_view name);

// The field's text when present.
std::optional<std::string> text_field(const QueryFields& fields, std::string_view name);

struct LimitQuery {
  std::optional<std::uint64_t> limit;
};

core::Result<LimitQuery> parse_limit_query(std::string_view query);

inline constexpr std::uint64_t kDefaultLimit = 50;
inline constexpr std::uint64_t kMaxLimit = 1000;

// Given: at most kMaxLimit; absent: kDefaultLimit.
std::uint64_t effective_limit(const LimitQuery& q) noexcept;

}  // namespace zelkor::scheduler::observability
