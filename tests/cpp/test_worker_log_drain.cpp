// The worker's log drain: captured records land in the state's LogBuffer.

#include <gtest/gtest.h>

#include <thread>

#include "async_test_support.hpp"
#include "core/observe/log_capture.hpp"
#include "runtime/event_loop.hpp"
#include "worker/process/log_drain.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

namespace zelkor::worker {
namespace {

using core::LogLevel;

// A filter that sets only the limit, and sets it well above the few records these tests store, so
// a query gives back what the buffer holds.
core::LogFilter everything() {
  core::LogFilter f;
  f.limit = 100;
  return f;
}

TEST(LogDrain, AFullBufferKeepsTheNewestAndCountsEveryRecordAndEveryError) {
  auto [layer, captured] = core::LogCaptureLayer::make(core::LogSourceWorker{"w:1"});
  WorkerStateData state("w:1", 1);
  // Room for three records, so that the five logged below push out the two oldest.
  tables_for_setup(state).log_buffer = core::LogBuffer(3);
  const LogLevel levels[] = {LogLevel::Error, LogLevel::Error, LogLevel::Info, LogLevel::Warn, LogLevel::Info};
  for (int i = 0; i < 5; ++i) layer.on_event(levels[i], "lifecycle", "m" + std::to_string(i));
  // Runs the drain once by hand, with no event loop; the records waited in the captured queue
  // until now.
  drain_captured_logs(state, captured);

  std::vector<std::string> kept;
  for (const auto& e : state.view().log_buffer().query(everything())) kept.push_back(e.message);
  EXPECT_EQ(kept, (std::vector<std::string>{"m2", "m3", "m4"}));
  // The totals count what was added, not what is still held: five records in all, and m0 and m1 as
  // errors although both are gone.
  EXPECT_EQ(state.view().log_buffer().total_added(), 5u);
  EXPECT_EQ(state.view().log_buffer().error_log_count(), 2u);  // both overwritten by now
  EXPECT_EQ(std::get<core::LogSourceWorker>(state.view().log_buffer().query(everything())[0].source).address, "w:1");
}

TEST(LogDrain, ARecordLoggedOnAnotherThreadReachesTheBuffer) {
  auto [layer, captured] = core::LogCaptureLayer::make(core::LogSourceWorker{"w:1"});
  auto state = std::make_shared<WorkerStateCell>(core::WorkerAddress("w:1"), 1u);
  runtime::EventLoop loop;
  start_log_drain(loop.executor(), state, std::move(captured));

  // The thread gets its own copy of the layer and installs it there before logging, so the record
  // is captured from that thread.
  std::thread executor([layer = layer] {
    layer.install();
    ZLOG_ERROR("execution", "from an executor thread");
  });
  // Joined before polling begins, so the record has been logged by then and only the drain's own
  // delay remains.
  executor.join();

  bool seen = false;
  loop.block_on([&]() -> runtime::Async<void> {
    const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      // The guard below lives until the end of each pass, so the state is free during this sleep
      // and the drain can take the lock to store the record.
      co_await runtime::sleep_for(std::chrono::milliseconds(2));
      auto guard = co_await state->lock();
      auto entries = guard->view().log_buffer().query(everything());
      seen = !entries.empty() && entries.back().message == "from an executor thread";
      if (seen) {
        EXPECT_EQ(guard->view().log_buffer().error_log_count(), 1u);
      }
    }
  }());
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zelkor::worker
