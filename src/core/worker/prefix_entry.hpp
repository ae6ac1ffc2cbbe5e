#pragma once
// Per-key-prefix metric tables keep at most kMaxMetricPrefixes named
// entries; a prefix that arrives after that shares the kOtherPrefix entry, so
// a stream of unique keys cannot grow a table without bound.

#include <string>
#include <string_view>

#include "core/wire/messages/worker_metrics.hpp"

namespace zelkor::core::worker {

// The entry of `prefix` in `table` (a map from std::string), made at zero
// when missing.
template <class Table>
typename Table::mapped_type& prefix_entry(Table& table, std::string_view prefix) {
  std::string name(prefix);
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (table.size() >= kMaxMetricPrefixes) name = kOtherPrefix;
  return table[std::move(name)];
}

}  // namespace zelkor::core::worker
