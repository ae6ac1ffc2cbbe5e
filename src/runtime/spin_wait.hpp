#pragma once
// Spin, then park. A thread about to block first polls its condition for a
// short window (a busy loop with the processor's pause instruction), and only
// then blocks in the kernel. Waking a parked thread costs 10-50 us on a
// virtual machine whose processors sleep when idle; a hand-off caught while
// spinning costs well under one.
//
// Spinning pays only when the wake comes soon and a processor is idle anyway,
// so each waiting point keeps a SpinWindow that adapts to what its waits were:
// a caught wake keeps the window open (up to the maximum), a spin that runs
// out halves it down to closed, and a parked wait that ended soon enough for a
// spin to have caught it opens it again. A thread parked for long (an idle
// cluster) does not spin at all. Each spin must also be admitted by the
// machine gate, which refuses when the machine has no idle processor left
// (the busiest of the last few samples of /proc/loadavg, taken every few
// milliseconds, not counting this process's spinners) or when half the
// processors already spin in this process.
//
// The process's settings come from ZELKOR_SPIN_US: the longest spin of one
// wait in microseconds; "0" or "off" turns spinning off.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>

#include "core/base/cpu_relax.hpp"

namespace zelkor::runtime {

struct SpinSettings {
  // Long enough to span a whole round trip on a loaded machine, so the
  // threads of a round trip can leave the state in which each of them parks
  // because the others park. On a quiet 8-core machine, with spinners that
  // yield their processor, five runs each of 300 and 1000 us over TCP: 1000
  // had the lower median round trip every time (8 worker processes: 400
  // against 539 us, p99 741 against 1048; 2 processes: 236 against 290)
  // and no lower no-op map or chain rate.
  static constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::microseconds(1000);
  static constexpr std::chrono::nanoseconds kLongestWindow = std::chrono::milliseconds(1);

  // The longest spin of one wait; zero turns spinning off.
  std::chrono::nanoseconds max_window = kDefaultWindow;

  bool enabled() const noexcept { return max_window > std::chrono::nanoseconds::zero(); }

  // The value of ZELKOR_SPIN_US (nullptr when unset): whole microseconds,
  // at most kLongestWindow; "0" or "off" for none. Anything else, or unset,
  // gives the default.
  static SpinSettings parse(const char* text);
};

// The process's settings, read from the environment once.
const SpinSettings& spin_settings();

// The adaptive spin window of one waiting point: a pure state machine fed
// with the outcome of each wait.
class SpinWindow {
 public:
  using Duration = std::chrono::nanoseconds;

  explicit SpinWindow(Duration max) noexcept : max_(max < Duration::zero() ? Duration::zero() : max) {}

  // How long the next wait may spin; zero when the window is closed.
  Duration current() const noexcept { return current_; }
  Duration max() const noexcept { return max_; }

  // A spin saw the condition `gap` after the wait began.
  void caught(Duration gap) noexcept;
  // A spin ran its whole window without seeing the condition.
  void missed() noexcept;
  // The wait parked without spinning and ended `gap` after it began.
  void parked(Duration gap) noexcept;

 private:
  void widen_for(Duration gap) noexcept;

  Duration max_;
  Duration current_{0};
};

// Admits spins. One process-wide instance reads the machine; tests use their
// own gates.
class SpinGate {
 public:
  // Whether one more thread may spin now; a true answer is paired with one
  // release() when the spin ends.
  virtual bool admit() noexcept = 0;
  virtual void release() noexcept = 0;

 protected:
  ~SpinGate() = default;
};

// Running threads on the machine, from the text of /proc/loadavg (the number
// before the slash in its fourth field); nothing for text of another shape.
std::optional<std::uint32_t> parse_running_threads(std::string_view loadavg) noexcept;

// Whether `spinners` threads of this process may spin at once, given that
// `others` threads were running elsewhere when the machine was last sampled:
// together they must fit the processors, and this process may spin on at
// most half of them (one at least).
bool spinners_fit(std::uint32_t spinners, std::uint32_t others, std::uint32_t processors) noexcept;

// The busiest of the last few samples of the running threads: the count
// swings from one moment to the next, and a spin admitted onto a processor
// that is wanted after all costs far more than a wake-up spared. It starts
// from the first sample recorded (no waiting for a full history); an
// unreadable sample counts as busiest until it has aged out.
class RecentLoad {
 public:
  static constexpr std::uint32_t kUnreadable = UINT32_MAX;
  static constexpr std::size_t kKept = 4;

  // Keeps `others` (kUnreadable for an unreadable sample) in place of the
  // oldest sample and returns the busiest one kept.
  std::uint32_t record(std::uint32_t others) noexcept;

 private:
  // Zero until recorded: a slot not yet filled cannot be the busiest.
  std::atomic<std::uint32_t> samples_[kKept] = {0, 0, 0, 0};
  std::atomic<std::size_t> next_{0};
};

// The gate of the whole process: spins fit the idle processors of the
// machine, sampled at most every few milliseconds by whichever thread asks
// first after the sample went stale. An unreadable sample refuses spinning.
SpinGate& machine_gate() noexcept;

// Admits one spinner at a time among the threads that wait on one shared
// source (the receivers of one queue): a thread that finds another already
// spinning parks at once, since one spinner catches the next item as well
// as several would, and the others would only take processors and spinning
// room from the threads the item comes from. The source's claim is taken
// before the inner gate is asked and given back before the spinner parks.
// `Source` has try_claim_spin() -> bool and release_spin().
template <class Source>
class OneSpinnerGate final : public SpinGate {
 public:
  OneSpinnerGate(Source& source, SpinGate& inner) noexcept : source_(&source), inner_(&inner) {}

  bool admit() noexcept override {
    if (!source_->try_claim_spin()) return false;
    if (inner_->admit()) return true;
    source_->release_spin();
    return false;
  }
  void release() noexcept override {
    inner_->release();
    source_->release_spin();
  }

 private:
  Source* source_;
  SpinGate* inner_;
};

// One waiting point: spins for its window when admitted, then parks.
class SpinThenPark {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = Clock::time_point (*)();
  // Turns between two yields of the processor while spinning (a few
  // microseconds).
  static constexpr unsigned kTurnsPerYield = 64;

  explicit SpinThenPark(const SpinSettings& settings = spin_settings(), SpinGate& gate = machine_gate(),
                        NowFn now = &Clock::now) noexcept
      : window_(settings.max_window), gate_(&gate), now_(now) {}

  // Returns once `ready()` held or `park()` returned. `ready` is polled
  // while spinning and may take what it waits for (pop an item, run
  // handlers). `park` blocks until the condition holds or its own limit
  // passes; it must check the condition under the lock its wakers take, so
  // a wake between the last spin and the park is not lost. Returns whether
  // the spin saw the condition (no park then).
  template <class Ready, class Park>
  bool wait(Ready&& ready, Park&& park) {
    if (ready()) return true;
    const Clock::time_point start = now_();
    const SpinWindow::Duration spin = window_.current();
    if (spin > SpinWindow::Duration::zero() && gate_->admit()) {
      const Clock::time_point deadline = start + spin;
      for (unsigned i = 1;; ++i) {
        core::cpu_relax();
        if (ready()) {
          gate_->release();
          window_.caught(now_() - start);
          return true;
        }
        // The clock is read every few turns; a turn is well under a microsecond.
        if (i % 8 == 0 && now_() >= deadline) break;
        // A woken thread often lands on its waker's processor and preempts
        // it; spinning on there, it would keep the waker (runnable, with the
        // next message in hand) off for a whole time slice. Giving the
        // processor up every few microseconds lets such a thread run and
        // costs one system call when nobody else wants it.
        if (i % kTurnsPerYield == 0) std::this_thread::yield();
      }
      gate_->release();
      window_.missed();
      park();
      return false;
    }
    park();
    window_.parked(now_() - start);
    return false;
  }

  const SpinWindow& window() const noexcept { return window_; }

 private:
  SpinWindow window_;
  SpinGate* gate_;
  NowFn now_;
};

}  // namespace zelkor::runtime
