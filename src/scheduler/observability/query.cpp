/*
 * Parses the query strings of the report routes into typed fields. known_fields splits and decodes
 * the string through split_query and keeps only the names the route asks for; unsigned_field and
 * text_field then read single values from that map. Errors travel back as results with one shared
 * prefix, and the first one ends the parse. parse_limit_query shows the whole path for routes that
 * take just a limit.
 */
#include "scheduler/observability/query.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"
#include "scheduler/http/message.hpp"

namespace zelkor::scheduler::observability {

namespace {

constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

// Every refusal here is answered with 400.
std::unexpected<core::Error> refuse(std::string text) {
  return core::fail(std::move(text), core::ErrorCode::kInvalidArgument);
}

}  // namespace

std::string form_decode(std::string_view text) {
  // Plus signs must be replaced before the percent decoding, or an encoded plus would turn into a
  // space too: "a%2Bb+c" becomes "a+b c".
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return http::percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> split_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    // Without a further "&" the position is npos, and substr then takes all that is left.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(pair), std::string{});
    } else {
      // Splitting before decoding keeps an encoded "=" or "&" inside its side. Only the first "="
      // separates, so "k=a=b" gives "k" and "a=b".
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

core::Result<QueryFields> known_fields(std::string_view query,
                                                     std::initializer_list<std::string_view> names) {
  QueryFields fields;
  for (auto& [key, value] : split_query(query)) {
    // Unknown keys are dropped before the checks below, so repeating one or giving it invalid
    // bytes refuses nothing. Names are compared after decoding.
    if (std::find(names.begin(), names.end(), key) == names.end()) continue;
    if (fields.contains(key)) return refuse(std::string(kPrefix) + "duplicate field `" + key + "`");
    // Text fields travel on to the workers, whose decoder takes UTF-8 only.
    if (auto fault = core::check_utf8(value)) return refuse(std::string(kPrefix) + key + ": " + fault->text());
    fields.emplace(std::move(key), std::move(value));
  }
  return fields;
}

core::Result<std::uint64_t> parse_unsigned_field(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse("cannot parse integer from empty string");
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. At n =
    // 1844674407370955161 a next digit of 5 still fits and gives the 64-bit maximum, while 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return refuse("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

core::Result<std::optional<std::uint64_t>> unsigned_field(const QueryFields& fields,
                                                                        std::string_view name) {
  auto it = fields.find(name);
  // An absent field is a success with no value; a field present but empty goes on to the parser
  // and is refused.
  if (it == fields.end()) return std::optional<std::uint64_t>{};
  auto n = parse_unsigned_field(it->second);
  if (!n) return refuse(std::string(kPrefix) + std::string(name) + ": " + n.error().message);
  return std::optional<std::uint64_t>(*n);
}

std::optional<std::string> text_field(const QueryFields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

core::Result<LimitQuery> parse_limit_query(std::string_view query) {
  auto fields = known_fields(query, {"limit"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto limit = unsigned_field(*fields, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return LimitQuery{*limit};
}

std::uint64_t effective_limit(const LimitQuery& q) noexcept {
  // A limit of 5000 becomes 1000, and a given 0 stays 0 rather than falling back to the default.
  return q.limit ? std::min(*q.limit, kMaxLimit) : kDefaultLimit;
}

}  // namespace zelkor::scheduler::observability
