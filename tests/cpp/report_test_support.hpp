#pragma once
// Reading reports in tests: member order of their JSON, keys of their rows.

#include <string>
#include <vector>

#include <boost/json.hpp>

namespace zelkor::test {

// The member names of a JSON object, in the order written.
inline std::vector<std::string> member_names(const boost::json::value& object) {
  std::vector<std::string> out;
  for (const auto& m : object.as_object()) out.emplace_back(m.key());
  return out;
}

// The "key" of every row, in order.
template <class Rows>
std::vector<std::string> row_keys(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

}  // namespace zelkor::test
