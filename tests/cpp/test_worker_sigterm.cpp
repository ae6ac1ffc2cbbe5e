// A network worker in its own process, ended with SIGTERM: it dies by the
// signal and leaves one dump naming its address; the next worker started on
// that address reports the dump to the scheduler and deletes it; a worker
// with no dump of its own address reports the oldest recent one of another.
// The scheduler is faked on TCP loopback in this process.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "async_test_support.hpp"
#include "comm/tcp.hpp"
#include "core/base/clock.hpp"
#include "worker/death_dump/prior_death.hpp"
#include "worker_dirs.hpp"

extern char** environ;

namespace zelkor::worker {
namespace {

namespace fs = std::filesystem;
using core::to_scheduler::RegisterWorker;
using runtime::Async;

pid_t spawn_worker(const std::string& scheduler, const std::string& listen) {
  std::string path = SIGTERM_WORKER_PATH;
  char* argv[] = {path.data(), const_cast<char*>(scheduler.c_str()), const_cast<char*>(listen.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Whether the process has a handler installed for SIGTERM.
bool catches_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigCgt:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1u;
    }
  }
  return false;
}

Async<bool> until_catches_sigterm(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  while (!catches_sigterm(pid)) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

// The child's wait status; a child still alive at the deadline is killed.
Async<int> wait_child(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "worker process " << pid << " did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return status;
}

Async<std::optional<RegisterWorker>> registration(comm::Comm& c) {
  auto m = co_await c.recv();
  if (!m) co_return std::nullopt;
  auto* to = std::get_if<core::ToScheduler>(&*m);
  if (!to) co_return std::nullopt;
  auto* reg = std::get_if<RegisterWorker>(&to->msg);
  if (!reg) co_return std::nullopt;
  co_return *reg;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WorkerSigterm : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir);
    ::setenv("ZELKOR_DEATH_DUMP_DIR", dir.c_str(), 1);
    // A recent dump of another address: the first worker, with none of its
    // own, reports it.
    std::ofstream(dir / other) << planted;
  }
  void TearDown() override { ::unsetenv("ZELKOR_DEATH_DUMP_DIR"); }

  // Dumps in the directory other than the planted one.
  std::vector<fs::path> own_dumps() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != other) out.push_back(e.path());
    return out;
  }

  test::TempDir tmp;
  fs::path dir = tmp.path() / "dumps";
  const std::string other = "zelkor-worker-sigterm-1-1.json";
  const std::string planted =
      R"({"timestamp_ns":)" + std::to_string(core::wall_clock_now_ns() - 1'000'000'000) + R"(,"worker":"127.0.0.1:1"})";
};

TEST_F(WorkerSigterm, AKilledWorkerLeavesOneDumpThatItsSuccessorReports) {
  test::run_bounded([&]() -> Async<void> {
    auto tcp = std::make_shared<comm::TcpTransport>();
    auto listen = tcp->listen("127.0.0.1:0");
    auto listener = co_await std::move(listen);
    CO_ASSERT_TRUE(listener);
    const std::string scheduler((*listener)->address());

    // The first worker registers, takes SIGTERM over once its loops run,
    // and is sent two SIGTERMs.
    const pid_t first = spawn_worker(scheduler, "127.0.0.1:0");
    CO_ASSERT_TRUE(first > 0);
    auto accepted = co_await (*listener)->accept();
    CO_ASSERT_TRUE(accepted);
    auto reg = co_await registration(**accepted);
    CO_ASSERT_TRUE(reg);
    EXPECT_EQ(reg->prior_death, planted);
    EXPECT_FALSE(fs::exists(dir / other));
    const std::string address = reg->address.str();
    const bool caught = co_await until_catches_sigterm(first);
    EXPECT_TRUE(caught);
    ::kill(first, SIGTERM);
    ::kill(first, SIGTERM);
    const int status = co_await wait_child(first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;

    const auto dumps = own_dumps();
    CO_ASSERT_EQ(dumps.size(), 1u);
    const std::string text = read_file(dumps[0]);
    const auto dump = boost::json::parse(text).as_object();
    EXPECT_EQ(dump.at("worker").as_string(), address);
    EXPECT_EQ(dump.at("dump_path").as_string(), dumps[0].string());
    EXPECT_EQ(dump.at("pid").to_number<pid_t>(), first);

    // The next worker on the same address reports that dump and deletes it.
    const pid_t second = spawn_worker(scheduler, address);
    CO_ASSERT_TRUE(second > 0);
    auto accepted2 = co_await (*listener)->accept();
    CO_ASSERT_TRUE(accepted2);
    auto reg2 = co_await registration(**accepted2);
    CO_ASSERT_TRUE(reg2);
    EXPECT_EQ(reg2->address.str(), address);
    EXPECT_EQ(reg2->prior_death, text);
    EXPECT_TRUE(own_dumps().empty());

    core::Message close(core::ToWorker{reg2->address, core::to_worker::Close{"bye"}});
    auto send = (*accepted2)->send(std::move(close));
    co_await std::move(send);
    const int status2 = co_await wait_child(second);
    EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0) << "wait status " << status2;
    EXPECT_TRUE(own_dumps().empty()) << "a worker closed by its scheduler leaves no dump";
  }());
}

}  // namespace
}  // namespace zelkor::worker
