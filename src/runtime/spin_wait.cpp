#include "runtime/spin_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/base/env.hpp"

namespace zelkor::runtime {

SpinSettings SpinSettings::parse(const char* text) {
  SpinSettings out;
  if (text == nullptr) return out;
  const std::string_view value = core::trim_white_space(text);
  if (value == "off") {
    out.max_window = std::chrono::nanoseconds::zero();
    return out;
  }
  if (std::optional<std::uint64_t> us = core::parse_u64_decimal(value)) {
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(kLongestWindow).count();
    out.max_window = std::chrono::microseconds(std::min<std::uint64_t>(*us, static_cast<std::uint64_t>(longest)));
  }
  return out;
}

const SpinSettings& spin_settings() {
  static const SpinSettings settings = SpinSettings::parse(std::getenv("ZELKOR_SPIN_US"));
  return settings;
}

// A window shorter than this share of the maximum is closed: such a spin
// rarely catches a wake that parking would not also see soon.
constexpr int kSmallestShare = 8;

void SpinWindow::widen_for(Duration gap) noexcept {
  // Twice the gap leaves room for the next wait to come a little later.
  current_ = std::min(max_, std::max({current_, gap * 2, max_ / kSmallestShare}));
}

void SpinWindow::caught(Duration gap) noexcept { widen_for(gap); }

void SpinWindow::missed() noexcept {
  current_ /= 2;
  if (current_ < max_ / kSmallestShare || current_ <= Duration::zero()) current_ = Duration::zero();
}

void SpinWindow::parked(Duration gap) noexcept {
  // The gap of a park includes the wake-up itself, so it overstates the
  // spin that would have caught it; erring that way only reopens sooner.
  if (max_ > Duration::zero() && gap <= max_) {
    widen_for(gap);
  } else {
    missed();
  }
}

std::optional<std::uint32_t> parse_running_threads(std::string_view text) noexcept {
  // "0.43 3.15 5.03 2/345 12345"
  for (int field = 0; field < 3; ++field) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
  }
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::optional<std::uint64_t> running = core::parse_u64_decimal(text.substr(0, slash));
  if (!running || *running > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*running);
}

bool spinners_fit(std::uint32_t spinners, std::uint32_t others, std::uint32_t processors) noexcept {
  const std::uint32_t cap = std::max<std::uint32_t>(1, processors / 2);
  return spinners <= cap && std::uint64_t{spinners} + others <= processors;
}

std::uint32_t RecentLoad::record(std::uint32_t others) noexcept {
  samples_[next_.fetch_add(1, std::memory_order_relaxed) % kKept].store(others, std::memory_order_relaxed);
  std::uint32_t busiest = 0;
  for (const auto& sample : samples_) busiest = std::max(busiest, sample.load(std::memory_order_relaxed));
  return busiest;
}

namespace {

class MachineGate final : public SpinGate {
 public:
  MachineGate() noexcept
      : processors_(std::max(1u, std::thread::hardware_concurrency())),
        fd_(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {}

  bool admit() noexcept override {
    maybe_sample();
    const std::uint32_t others = others_.load(std::memory_order_relaxed);
    if (others == kUnknown) return false;
    const std::uint32_t spinners = spinning_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (spinners_fit(spinners, others, processors_)) return true;
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  void release() noexcept override { spinning_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kUnknown = RecentLoad::kUnreadable;
  static constexpr std::int64_t kSampleEveryNs = 5'000'000;

  void maybe_sample() noexcept {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t due = next_sample_ns_.load(std::memory_order_relaxed);
    if (now < due) return;
    // One thread samples; the others go on with the previous sample.
    if (!next_sample_ns_.compare_exchange_strong(due, now + kSampleEveryNs, std::memory_order_relaxed)) return;
    const std::uint32_t busiest = recent_.record(sample_others());
    others_.store(busiest, std::memory_order_relaxed);
  }

  // Threads running outside this process's spinners; the sampling thread
  // counts among them, which keeps one processor for whoever it waits for.
  std::uint32_t sample_others() noexcept {
    if (fd_ < 0) return kUnknown;
    char buf[128];
    const ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
    if (n <= 0) return kUnknown;
    const std::optional<std::uint32_t> running = parse_running_threads(std::string_view(buf, static_cast<std::size_t>(n)));
    if (!running) return kUnknown;
    const std::uint32_t ours = spinning_.load(std::memory_order_relaxed);
    return *running > ours ? *running - ours : 0;
  }

  const std::uint32_t processors_;
  const int fd_;
  std::atomic<std::int64_t> next_sample_ns_{0};
  std::atomic<std::uint32_t> others_{kUnknown};
  RecentLoad recent_;
  std::atomic<std::uint32_t> spinning_{0};
};

}  // namespace

SpinGate& machine_gate() noexcept {
  static MachineGate gate;
  return gate;
}

}  // namespace zelkor::runtime
