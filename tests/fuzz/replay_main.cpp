// Runs a fuzz target over its checked-in corpus without libFuzzer:
//   fuzz_replay <target> <corpus dir or file>...
// Every file under the directories given (or each file given) is fed to the
// target once, in name order. A target that finds a fault aborts, which
// fails the run; an empty corpus fails too, so a lost directory is noticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

// Every target's entry point, renamed after the target (see CMakeLists.txt).
#define ZELKOR_FUZZ_TARGET(name) extern "C" int zelkor_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef ZELKOR_FUZZ_TARGET

namespace fs = std::filesystem;

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

constexpr Target kTargets[] = {
#define ZELKOR_FUZZ_TARGET(name) {#name, zelkor_fuzz_##name},
#include "fuzz_targets.inc"
#undef ZELKOR_FUZZ_TARGET
};

}  // namespace

int main(int argc, char** argv) {
  const Target* target = nullptr;
  for (const auto& t : kTargets) {
    if (argc > 1 && t.name == argv[1]) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <corpus dir or file>...; targets:");
    for (const auto& t : kTargets) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no corpus inputs found\n");
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of its own, so that a read past the end shows under ASan.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    std::fprintf(stderr, "%s (%zu bytes)\n", path.filename().c_str(), input.size());
    target->run(input.data(), input.size());
  }
  std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
