// The main of every test executable. An executable holds the tests of many
// files; `--unit=<name>` runs only those of tests/cpp/test_<name>.cpp, so
// that each file still runs in a process of its own, as its own CTest test.
// Any --gtest_filter narrows the unit further (the death tests' re-run of
// the executable passes one).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// gtest's glob: '*' any run of characters, '?' any one character.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_matches(std::string_view patterns, std::string_view name) {
  while (!patterns.empty()) {
    const auto colon = patterns.find(':');
    if (glob_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) break;
    patterns.remove_prefix(colon + 1);
  }
  return false;
}

// "positive[-negative]", as --gtest_filter reads it.
bool filter_matches(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  const auto positive = filter.substr(0, dash);
  if (!any_matches(positive.empty() ? std::string_view("*") : positive, name)) return false;
  return dash == std::string_view::npos || !any_matches(filter.substr(dash + 1), name);
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string unit;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--unit=", 7) == 0) {
      unit = argv[i] + 7;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::testing::InitGoogleTest(&count, args.data());
  if (unit.empty()) return RUN_ALL_TESTS();

  const std::string file = "test_" + unit + ".cpp";
  const std::string given = GTEST_FLAG_GET(filter);
  std::string filter;
  bool any_in_unit = false;
  const auto& all = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const auto& suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const auto& test = *suite.GetTestInfo(t);
      if (base_name(test.file()) != file) continue;
      any_in_unit = true;
      const std::string name = std::string(suite.name()) + "." + test.name();
      if (!filter_matches(given, name)) continue;
      filter += filter.empty() ? "" : ":";
      filter += name;
    }
  }
  if (!any_in_unit) {
    std::fprintf(stderr, "no tests of unit %s (%s) in this executable\n", unit.c_str(), file.c_str());
    return 1;
  }
  // A filter matching nothing at all: gtest then runs no test and passes.
  GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  return RUN_ALL_TESTS();
}
