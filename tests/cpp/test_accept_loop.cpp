// The shared accept path: transient failures pause it, a failure of the
// listener ends it, and every connection's handshake and first message run
// in that connection's own task under a deadline, so a slow or failing peer
// neither stops nor delays the others. Connections turned away are logged
// once per peer host and interval. Connection tasks given a task set end
// with it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "comm/server/accept_loop.hpp"
#include "comm/server/peer_line_limit.hpp"
#include "runtime/task_set.hpp"
#include "server_test_support.hpp"

using namespace zelkor;
using namespace zelkor::comm;
using namespace zelkor::comm::server;
using core::LogLevel;
using runtime::Async;
using test::run_bounded;
using test::wait_until;

namespace {

constexpr std::string_view kTarget = "zelkor_test::accept";

// How a connection's first message goes.
enum class First { Ready, Silent, Oversized, Gone };

// A connection that is never used past its first message; the tests only
// count them.
class IdleComm final : public Comm {
 public:
  explicit IdleComm(First first = First::Ready) : first_(first) {}
  Async<CommResult<void>> read_first_message(std::uint64_t max_bytes) override {
    switch (first_) {
      case First::Ready: break;
      case First::Silent: co_await runtime::sleep_for(std::chrono::hours(1)); break;
      case First::Oversized:
        co_return comm_fail(CommError::serialization(fmt::format("frame body of 5000 bytes exceeds the limit of {} bytes", max_bytes)));
      case First::Gone: co_return comm_fail(CommError::io("early eof"));
    }
    co_return CommResult<void>{};
  }
  Async<CommResult<void>> send(core::Message) override { co_return comm_fail(CommError::channel_closed()); }
  Async<CommResult<core::Message>> recv() override { co_return comm_fail(CommError::channel_closed()); }
  Async<CommResult<void>> send_batch(std::vector<core::Message>) override {
    co_return comm_fail(CommError::channel_closed());
  }
  Async<CommResult<std::vector<core::Message>>> recv_batch(std::size_t) override {
    co_return comm_fail(CommError::channel_closed());
  }
  void close() override { ++closed_count(); }
  static int& closed_count() {
    static int n = 0;
    return n;
  }

 private:
  First first_;
};

// A handshake that takes far longer than any deadline of these tests.
class StuckIncoming final : public Incoming {
 public:
  Async<CommResult<std::unique_ptr<Comm>>> establish() override {
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return std::make_unique<IdleComm>();
  }
};

class FailingIncoming final : public Incoming {
 public:
  Async<CommResult<std::unique_ptr<Comm>>> establish() override {
    co_return comm_fail(CommError::io("handshake: bad certificate"));
  }
};

enum class Step { Ready, Stuck, BadHandshake, Transient, Fatal, Silent, Oversized, Gone };

// Answers accept_incoming from a script; past its end the listener fails.
class ScriptedListener final : public Listener {
 public:
  explicit ScriptedListener(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  Async<CommResult<std::unique_ptr<Comm>>> accept() override { co_return comm_fail(CommError::channel_closed()); }
  std::string_view address() const override { return "scripted"; }

  Async<std::expected<std::unique_ptr<Incoming>, AcceptError>> accept_incoming() override {
    Step step = Step::Fatal;
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    switch (step) {
      case Step::Ready: co_return ready_incoming(std::make_unique<IdleComm>(), "10.0.0.1");
      case Step::Silent: co_return ready_incoming(std::make_unique<IdleComm>(First::Silent), "10.0.0.2");
      case Step::Oversized: co_return ready_incoming(std::make_unique<IdleComm>(First::Oversized), "10.0.0.3");
      case Step::Gone: co_return ready_incoming(std::make_unique<IdleComm>(First::Gone), "10.0.0.4");
      case Step::Stuck: co_return std::make_unique<StuckIncoming>();
      case Step::BadHandshake: co_return std::make_unique<FailingIncoming>();
      case Step::Transient:
        co_return std::unexpected(AcceptError{CommError::io("Too many open files"), true});
      case Step::Fatal: break;
    }
    co_return std::unexpected(AcceptError{CommError::io("listener gone"), false});
  }

 private:
  std::deque<Step> steps_;
};

AcceptSettings quick(std::chrono::nanoseconds handshake_timeout) {
  AcceptSettings s;
  s.log_target = kTarget;
  s.handshake_timeout = handshake_timeout;
  s.first_message_timeout = handshake_timeout;
  s.refusal_log_interval = std::chrono::nanoseconds(0);  // a line per connection
  s.first_backoff = std::chrono::milliseconds(1);
  s.max_backoff = std::chrono::milliseconds(2);
  return s;
}

struct Served {
  std::size_t count = 0;
};

Async<CommError> run_script(std::vector<Step> steps, AcceptSettings settings, std::shared_ptr<Served> served) {
  ScriptedListener listener(std::move(steps));
  ServeConnection serve = [served](std::shared_ptr<Comm>) -> Async<void> {
    ++served->count;
    co_return;
  };
  co_return co_await accept_connections(listener, settings, serve);
}

TEST(AcceptLoop, TransientFailuresPauseAndOnlyTheListenersOwnFailureEndsIt) {
  test::LogRecorder logs{std::string(kTarget)};
  auto served = std::make_shared<Served>();
  run_bounded([](std::shared_ptr<Served> served, test::LogRecorder& logs) -> Async<void> {
    std::vector<Step> steps = {Step::Transient, Step::Transient, Step::Transient, Step::Ready,
                               Step::Transient, Step::Ready, Step::Fatal, Step::Ready};
    auto ended = co_await run_script(steps, quick(std::chrono::seconds(10)), served);
    EXPECT_EQ(ended, CommError::io("listener gone"));
    co_await wait_until([&] { return served->count == 2; });
    // The pause doubles up to its ceiling and starts over after a connection.
    EXPECT_EQ(logs.count(LogLevel::Warn,
                         "Accepting a connection failed: Io(\"Too many open files\"); accepting again in 1 ms"),
              2u);
    EXPECT_EQ(logs.count(LogLevel::Warn,
                         "Accepting a connection failed: Io(\"Too many open files\"); accepting again in 2 ms"),
              2u);
  }(served, logs));
}

TEST(AcceptLoop, ASlowHandshakeDelaysNoOtherConnection) {
  auto served = std::make_shared<Served>();
  run_bounded([](std::shared_ptr<Served> served) -> Async<void> {
    std::vector<Step> steps = {Step::Stuck, Step::Stuck, Step::Ready, Step::Fatal};
    auto ended = co_await run_script(steps, quick(std::chrono::seconds(10)), served);
    EXPECT_EQ(ended, CommError::io("listener gone"));
    co_await wait_until([&] { return served->count == 1; });
  }(served));
}

TEST(AcceptLoop, AFailedOrOverdueHandshakeIsLoggedAndDropped) {
  test::LogRecorder logs{std::string(kTarget)};
  auto served = std::make_shared<Served>();
  run_bounded([](std::shared_ptr<Served> served, test::LogRecorder& logs) -> Async<void> {
    std::vector<Step> steps = {Step::Stuck, Step::BadHandshake, Step::Ready, Step::Fatal};
    co_await run_script(steps, quick(std::chrono::milliseconds(5)), served);
    co_await wait_until([&] {
      return logs.count(LogLevel::Info,
                        "Closed connection from an unknown peer: handshake not finished within 0.005s") == 1;
    });
    EXPECT_EQ(logs.count(LogLevel::Debug, "Closed connection from an unknown peer: handshake failed: "
                                          "Io(\"handshake: bad certificate\")"),
              1u);
    EXPECT_EQ(served->count, 1u);
  }(served, logs));
}

TEST(AcceptLoop, ConnectionTasksGivenASetEndWhenItIsAborted) {
  struct Serving {
    std::size_t started = 0;
    std::size_t ended = 0;
  };
  // Counts the end of a connection task, however it ends.
  struct EndCount {
    std::shared_ptr<Serving> serving;
    ~EndCount() { ++serving->ended; }
  };
  auto serving = std::make_shared<Serving>();
  run_bounded([](std::shared_ptr<Serving> serving) -> Async<void> {
    auto tasks = std::make_shared<runtime::TaskSet>(*runtime::current_executor());
    ServeConnection serve = [serving](std::shared_ptr<Comm>) -> Async<void> {
      EndCount end{serving};
      ++serving->started;
      co_await runtime::sleep_for(std::chrono::hours(1));
    };
    ScriptedListener listener({Step::Ready, Step::Ready, Step::Fatal});
    auto accepting = accept_connections(listener, quick(std::chrono::seconds(10)), serve, tasks);
    auto ended = co_await std::move(accepting);
    EXPECT_EQ(ended, CommError::io("listener gone"));
    co_await wait_until([&] { return serving->started == 2; });
    EXPECT_EQ(serving->ended, 0u);
    tasks->abort_all();
    co_await wait_until([&] { return serving->ended == 2; });
    EXPECT_EQ(tasks->running(), 0u);
  }(serving));
}

// Only connections whose first message came whole, in time and within the
// limit are served; each of the others is closed and logged with its host
// and why, at a level by how it went.
TEST(AcceptLoop, AConnectionIsServedOnlyOnceItsFirstMessageHasComeWithinTheLimits) {
  test::LogRecorder logs{std::string(kTarget)};
  auto served = std::make_shared<Served>();
  IdleComm::closed_count() = 0;
  run_bounded([](std::shared_ptr<Served> served, test::LogRecorder& logs) -> Async<void> {
    AcceptSettings settings = quick(std::chrono::milliseconds(5));
    settings.first_message_limit = 4096;
    std::vector<Step> steps = {Step::Silent, Step::Oversized, Step::Gone, Step::Ready, Step::Fatal};
    co_await run_script(steps, settings, served);
    co_await wait_until([&] { return IdleComm::closed_count() == 3; });
    EXPECT_EQ(served->count, 1u);
    EXPECT_EQ(logs.count(LogLevel::Info, "Closed connection from 10.0.0.2: no whole first message within 0.005s"), 1u);
    EXPECT_EQ(logs.count(LogLevel::Warn, "Closed connection from 10.0.0.3: refused its first message: "
                                         "Serialization(\"frame body of 5000 bytes exceeds the limit of 4096 bytes\")"),
              1u);
    EXPECT_EQ(logs.count(LogLevel::Debug, "Closed connection from 10.0.0.4: gone before its first message: "
                                          "Io(\"early eof\")"),
              1u);
    EXPECT_EQ(logs.count(LogLevel::Debug, "Closed connection from 10.0.0.1"), 0u);
  }(served, logs));
}

// A scan does not flood the log: one line per host and interval.
TEST(AcceptLoop, RefusalsFromOneHostAreLoggedOncePerInterval) {
  test::LogRecorder logs{std::string(kTarget)};
  auto served = std::make_shared<Served>();
  IdleComm::closed_count() = 0;
  run_bounded([](std::shared_ptr<Served> served, test::LogRecorder& logs) -> Async<void> {
    AcceptSettings settings = quick(std::chrono::seconds(10));
    settings.refusal_log_interval = std::chrono::hours(1);
    std::vector<Step> steps(20, Step::Oversized);
    steps.push_back(Step::Gone);
    steps.push_back(Step::Fatal);
    co_await run_script(steps, settings, served);
    co_await wait_until([&] { return IdleComm::closed_count() == 21; });
    EXPECT_EQ(logs.count(LogLevel::Warn, "Closed connection from 10.0.0.3: "), 1u);
    EXPECT_EQ(logs.count(LogLevel::Debug, "Closed connection from 10.0.0.4: "), 1u);
  }(served, logs));
}

TEST(PeerLineLimit, WritesTheFirstLinePerHostAndIntervalAndCountsTheOthers) {
  struct Line {
    std::string host;
    std::uint64_t at_ns;
    std::optional<std::uint64_t> held;  // what admit answers
  };
  const std::vector<Line> lines = {
      {"a", 0, 0},          {"a", 5, std::nullopt}, {"b", 6, 0}, {"a", 9, std::nullopt},
      {"a", 10, 2},         // the interval (10) has passed: the two held back go with it
      {"a", 19, std::nullopt}, {"b", 16, 0},
      {"c", 20, 0},         // a third host finds no room: "a" (written at 10) is forgotten
      {"a", 21, 0},         // back, but no room and nothing stale: written, not remembered
      {"a", 22, 0},         // and so every time
      {"c", 23, std::nullopt},
  };
  PeerLineLimit limit(std::chrono::nanoseconds(10), 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(limit.admit(lines[i].host, lines[i].at_ns), lines[i].held) << i << " " << lines[i].host;
  }
}

}  // namespace
