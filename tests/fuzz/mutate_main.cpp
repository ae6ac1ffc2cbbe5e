// A small mutational driver for the fuzz targets where libFuzzer is not
// available (any compiler; build it with the sanitizers). It starts from the
// corpus, mutates inputs at random (bit flips, interesting integers, byte
// runs inserted, cut or copied from another input) and feeds each to the
// target until the time is up. It has no coverage feedback: it finds what
// lies a few mutations away from the corpus.
//
//   mutate_<name> <seconds> <seed> <corpus dir or file>...
//
// Before each run the input is kept in memory; a crash (sanitizer report,
// abort or fault) writes it to ./crash-<name>-<seed> first, so the run can
// be replayed with the corpus replayer.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

namespace {

// The input being run, where the crash handlers can reach it.
const Input* current = nullptr;
char crash_path[256];

void save_current() {
  static volatile sig_atomic_t saved = 0;
  if (saved || current == nullptr) return;
  saved = 1;
  const int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < current->size()) {
    const ssize_t n = ::write(fd, current->data() + done, current->size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "mutate: the crashing input is saved\n";
  (void)!::write(2, note, sizeof note - 1);
}

void on_signal(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr std::uint64_t kInteresting[] = {0,          1,          0x7f,       0x80,        0xff,       0x100,
                                          0x7fff,     0x8000,     0xffff,     0x10000,     0x7fffffff, 0x80000000,
                                          0xffffffff, 1ULL << 32, 1ULL << 62, 1ULL << 63, ~0ULL,      0x400000};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Input mutate(const Input& base, const std::vector<Input>& corpus) {
    Input in = base;
    const std::size_t rounds = 1 + below(4);
    for (std::size_t r = 0; r < rounds; ++r) step(in, corpus);
    if (in.size() > kMaxSize) in.resize(kMaxSize);
    return in;
  }

 private:
  static constexpr std::size_t kMaxSize = 1 << 16;

  void put_int(Input& in, std::uint64_t v) {
    const std::size_t width = std::size_t{1} << below(4);  // 1, 2, 4 or 8 bytes
    if (in.size() < width) return;
    const std::size_t at = below(in.size() - width + 1);
    const bool big = below(2) == 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (big ? width - 1 - i : i);
      in[at + i] = static_cast<std::uint8_t>(shift < 64 ? v >> shift : 0);
    }
  }

  void step(Input& in, const std::vector<Input>& corpus) {
    switch (below(9)) {
      case 0:
        if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!in.empty()) in[below(in.size())] = static_cast<std::uint8_t>(below(256));
        break;
      case 2:
        put_int(in, kInteresting[below(std::size(kInteresting))]);
        break;
      case 3:
        if (!in.empty()) put_int(in, kInteresting[below(std::size(kInteresting))] + below(3) - 1);
        break;
      case 4: {  // insert random bytes
        const std::size_t at = below(in.size() + 1);
        const std::size_t n = 1 + below(16);
        Input bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(below(256));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 5: {  // cut a run
        if (in.empty()) break;
        const std::size_t at = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - at, 64));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // copy a run within the input
        if (in.size() < 2) break;
        const std::size_t from = below(in.size());
        const std::size_t n = 1 + below(std::min<std::size_t>(in.size() - from, 64));
        const Input run(in.begin() + static_cast<std::ptrdiff_t>(from),
                        in.begin() + static_cast<std::ptrdiff_t>(from + n));
        const std::size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      case 7: {  // splice in a run of another input
        const Input& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        const std::size_t from = below(other.size());
        const std::size_t n = 1 + below(other.size() - from);
        const std::size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                  other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      default:  // truncate
        if (!in.empty()) in.resize(below(in.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <seconds> <seed> <corpus dir or file>...\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  std::vector<Input> corpus;
  for (int i = 3; i < argc; ++i) {
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (corpus.empty()) corpus.emplace_back();

  const std::string name = fs::path(argv[0]).filename().string();
  std::snprintf(crash_path, sizeof crash_path, "crash-%s-%llu", name.c_str(), static_cast<unsigned long long>(seed));
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_signal);

  Mutator mutator(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t execs = 0;
  // The corpus as given first, then mutants.
  for (const Input& in : corpus) {
    current = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++execs;
  }
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      const Input in = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
      current = &in;
      LLVMFuzzerTestOneInput(in.data(), in.size());
      ++execs;
    }
  }
  current = nullptr;
  std::printf("%s: %llu execs in %.0f s, no crash\n", name.c_str(), static_cast<unsigned long long>(execs), seconds);
  return 0;
}
