// The transfer book: gate, deferred queues, drops and transfer failures.

#include "core/scheduler/perf.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using namespace zelkor::core;
using namespace zelkor::core::scheduler;
using namespace zelkor::core::scheduler::testing;

namespace {

class TransferTest : public SchedulerTest {
 protected:
  // Values "v-0".."v-{n-1}" of `nbytes` each, in memory on worker a.
  void values_on_a(int n, std::int64_t nbytes) {
    std::vector<TaskSpec> specs;
    std::vector<TaskKey> wanted;
    for (int i = 0; i < n; ++i) {
      specs.push_back(spec("v-" + std::to_string(i)));
      wanted.emplace_back("v-" + std::to_string(i));
    }
    add_worker("a", 64);
    submit(std::move(specs), wanted);
    for (int i = 0; i < n; ++i) finish("a", "v-" + std::to_string(i), nbytes);
  }
  void order(const std::string& key, const std::string& to, WorkerMessages& out, std::string holder = "a") {
    const TaskState& ts = t(key);
    TableSetup::issue_or_defer_send(state(), WorkerAddress(holder), ts.key, ts.nbytes, WorkerAddress(to),
                                    TaskKey("for-" + key), out);
  }
  // x is restricted to a, y (wanted) to b and needs x: once x is computed,
  // y is assigned to b and a is told to push x there.
  void x_on_a_for_y_on_b() {
    add_worker("a");
    add_worker("b");
    auto x = spec("x");
    x.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
    auto y = spec("y", {"x"});
    y.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
    submit({x, y}, keys({"y"}));
    auto m = finish("a", "x", 10);
    ASSERT_EQ(computed(m, "b"), std::vector<std::string>{"y"});
    ASSERT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"x", "b"}}));
  }
  std::size_t send_count(const WorkerMessages& out, std::string_view holder) {
    MessageMaps m;
    m.worker_messages = out;
    return sends(m, holder).size();
  }
};

TEST_F(TransferTest, CreditCountParksTheExcessUntilATransferEnds) {
  settings_.transfer_credit_count = 2;
  values_on_a(3, 10);
  add_worker("b");
  WorkerMessages out;
  for (int i = 0; i < 3; ++i) order("v-" + std::to_string(i), "b", out);
  EXPECT_EQ(send_count(out, "a"), 2u);
  EXPECT_EQ(w("b").incoming_count, 2u);
  EXPECT_EQ(w("b").deferred_bytes, 10);
  EXPECT_EQ(w("b").outbound.size(), 1u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 20);
  EXPECT_FALSE(state().view().pending_transfer_leases().contains(TransferId{TaskKey("v-2"), WorkerAddress("b")}));

  auto m = received(keys({"v-0"}), "a", "b");
  EXPECT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"v-2", "b"}}));
  EXPECT_EQ(w("b").deferred_bytes, 0);
  EXPECT_EQ(w("b").incoming_count, 2u);
  EXPECT_TRUE(state().view().pending_transfer_leases().contains(TransferId{TaskKey("v-2"), WorkerAddress("b")}));
}

TEST_F(TransferTest, MemoryShareGate) {
  struct Case {
    std::int64_t in_flight;
    std::int64_t order;
    bool waits;
  };
  // Limit 1000: the share is 200. Nothing in flight always passes.
  for (const Case& c : std::vector<Case>{{150, 50, false}, {150, 51, true}, {0, 10'000'000'000, false}}) {
    SchedWorkerState dest;
    dest.memory_limit = 1000;
    dest.incoming_bytes = c.in_flight;
    dest.incoming_count = c.in_flight > 0 ? 1 : 0;
    EXPECT_EQ(TableSetup::transfer_gate_closed(state(), dest, c.order), c.waits) << c.in_flight << "+" << c.order;
  }
  SchedWorkerState unlimited;
  unlimited.incoming_bytes = 1'000'000;
  unlimited.incoming_count = 100;
  EXPECT_FALSE(TableSetup::transfer_gate_closed(state(), unlimited, 1'000'000));
}

TEST_F(TransferTest, BlockedFrontEntryHoldsBackSmallerOnes) {
  values_on_a(3, 0);
  add_worker("b", 1, 1000);  // memory share 200
  WorkerMessages out;
  auto issue = [&](const char* key, std::int64_t n) {
    TableSetup::issue_or_defer_send(state(), WorkerAddress("a"), TaskKey(key), n, WorkerAddress("b"), std::nullopt,
                                    out);
  };
  issue("v-0", 150);
  issue("v-1", 100);  // 250 > 200: parked
  issue("v-2", 60);   // 210 > 200: parked behind it
  EXPECT_EQ(send_count(out, "a"), 1u);
  EXPECT_EQ(w("b").deferred_bytes, 160);
  // With 120 in flight the 60 would fit, but the 100 at the front does not.
  setup_w("b").incoming_bytes = 120;
  TableSetup::drain_outbound(state(), WorkerAddress("b"), out);
  EXPECT_EQ(send_count(out, "a"), 1u);
  setup_w("b").incoming_bytes = 150;
  // Dropping the order in flight frees the gate and the queue drains in order.
  TableSetup::drop_pending_transfer(state(), TaskKey("v-0"), WorkerAddress("b"), out);
  MessageMaps m;
  m.worker_messages = out;
  EXPECT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"v-0", "b"}, {"v-1", "b"}, {"v-2", "b"}}));
  EXPECT_EQ(w("b").incoming_bytes, 160);
  EXPECT_EQ(w("b").deferred_bytes, 0);
}

TEST_F(TransferTest, DropParkedVersusInFlightWithCopies) {
  settings_.transfer_credit_count = 1;
  values_on_a(2, 40);
  add_worker("b");
  WorkerMessages out;
  order("v-0", "b", out);
  order("v-1", "b", out);
  ASSERT_EQ(w("b").outbound.size(), 1u);
  // Parked: only the queue entry goes, the in-flight counters stay.
  TableSetup::drop_pending_transfer(state(), TaskKey("v-1"), WorkerAddress("b"), out);
  EXPECT_TRUE(w("b").outbound.empty());
  EXPECT_EQ(w("b").incoming_count, 1u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 40);
  // In flight with two copies: both copies' accounting is given back.
  transfers_for_setup(state()).pending_transfers.at(TransferId{TaskKey("v-0"), WorkerAddress("b")}).copies = 2;
  setup_w("b").incoming_count = 2;
  setup_w("b").incoming_bytes = 80;
  transfers_for_setup(state()).pending_transfer_bytes = 80;
  TableSetup::drop_pending_transfer(state(), TaskKey("v-0"), WorkerAddress("b"), out);
  EXPECT_EQ(w("b").incoming_count, 0u);
  EXPECT_EQ(w("b").incoming_bytes, 0);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 0);
  EXPECT_TRUE(state().view().pending_transfers().empty());
  EXPECT_TRUE(state().view().pending_transfer_leases().empty());
}

TEST_F(TransferTest, StaleParkedOrderIsRerouted) {
  settings_.transfer_credit_count = 1;
  values_on_a(2, 40);
  add_worker("b");
  add_worker("c");
  // v-1 also lives on c; the order from a for v-1 is parked behind v-0.
  replicate("v-1", "a", "c");
  WorkerMessages out;
  order("v-0", "b", out);
  order("v-1", "b", out);
  auto m = close_worker("a");
  // The order in flight from a is given back, so the re-routed order from c
  // goes out at once.
  EXPECT_EQ(w("b").incoming_count, 1u);
  EXPECT_TRUE(w("b").outbound.empty());
  EXPECT_EQ(sends(m, "c"), (std::vector<std::pair<std::string, std::string>>{{"v-1", "b"}}));
  EXPECT_EQ(state().view().pending_transfers().at(TransferId{TaskKey("v-1"), WorkerAddress("b")}).holder, "c");
}

TEST_F(TransferTest, RemovalChecksInvariantsOnceItsOrdersAreRerouted) {
  settings_.transfer_credit_count = 1;
  values_on_a(2, 40);
  add_worker("b");
  add_worker("c");
  replicate("v-1", "a", "c");
  WorkerMessages out;
  order("v-0", "b", out);
  order("v-1", "b", out);
  // y waits on b for v-1, whose order from a is parked there.
  auto y = spec("y", {"v-1"});
  y.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
  submit({y}, keys({"y"}));
  ASSERT_EQ(t("y").state, SchedulerTaskState::Processing);
  // Between the removal's transitions and the re-routing of the order, v-1
  // has no transfer to b: checking there found a violation and abandoned
  // the removal before the order was re-routed.
  struct Validation {
    Validation() { set_validation_enabled(true); }
    ~Validation() { set_validation_enabled(false); }
  } validation;
  MessageMaps m;
  ASSERT_NO_THROW(m = close_worker("a"));
  EXPECT_EQ(sends(m, "c"), (std::vector<std::pair<std::string, std::string>>{{"v-1", "b"}}));
}

TEST_F(TransferTest, DrainDropsOrderForDataTheDestinationAlreadyHas) {
  settings_.transfer_credit_count = 1;
  values_on_a(2, 40);
  add_worker("b");
  WorkerMessages out;
  order("v-0", "b", out);
  order("v-1", "b", out);
  // b gets v-1 some other way and a loses its copy: the parked entry is stale.
  setup_t("v-1").who_has.insert(WorkerAddress("b"));
  setup_w("b").has_what.insert(TaskKey("v-1"));
  setup_t("v-1").who_has.remove(WorkerAddress("a"));
  setup_w("a").has_what.erase(TaskKey("v-1"));
  auto m = received(keys({"v-0"}), "a", "b");
  EXPECT_TRUE(sends(m, "a").empty());
  EXPECT_TRUE(w("b").outbound.empty());
  EXPECT_FALSE(state().view().pending_transfers().contains(TransferId{TaskKey("v-1"), WorkerAddress("b")}));
}

TEST_F(TransferTest, FailureTowardsRemovedDestination) {
  values_on_a(2, 30);
  add_worker("b");
  WorkerMessages out;
  order("v-0", "b", out);
  order("v-1", "b", out);
  close_worker("b");
  // Removal already dropped them; put one back as a stray record.
  transfers_for_setup(state()).pending_transfers.emplace(TransferId{TaskKey("v-0"), WorkerAddress("b")},
                                    PendingTransfer{TaskKey("v-0"), WorkerAddress("a"), 30, 2});
  transfers_for_setup(state()).pending_transfer_bytes = 60;
  const auto before = count_events(state(), 4);
  auto m = transfer_failed(keys({"v-0", "v-1"}), "a", "b", "boom");
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(count_events(state(), 4), before + 2);
  EXPECT_TRUE(state().view().pending_transfers().empty());
  EXPECT_EQ(state().view().pending_transfer_bytes(), 0);
}

TEST_F(TransferTest, TimeoutFromOnlyHolderSendsSecondCopyOutsideTheGate) {
  settings_.transfer_credit_count = 1;
  values_on_a(1, 25);
  add_worker("b");
  WorkerMessages out;
  order("v-0", "b", out);
  auto m = transfer_failed(keys({"v-0"}), "a", "b",
                           "transfer timed out after 120.000s without DataReceived or TransferFailed");
  EXPECT_EQ(sends(m, "a").size(), 1u);
  const TransferId id{TaskKey("v-0"), WorkerAddress("b")};
  EXPECT_EQ(state().view().pending_transfers().at(id).copies, 2u);
  EXPECT_EQ(w("b").incoming_count, 2u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 50);
  received(keys({"v-0"}), "a", "b");
  EXPECT_EQ(state().view().pending_transfers().at(id).copies, 1u);
  EXPECT_EQ(w("b").incoming_count, 1u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 25);
}

TEST_F(TransferTest, TimeoutWithSecondHolderMovesTheOrder) {
  values_on_a(1, 25);
  add_worker("b");
  add_worker("c");
  replicate("v-0", "a", "c");
  WorkerMessages out;
  order("v-0", "b", out);
  auto m = transfer_failed(keys({"v-0"}), "a", "b",
                           "transfer timed out after 1.000s without DataReceived or TransferFailed");
  const auto& rec = state().view().pending_transfers().at(TransferId{TaskKey("v-0"), WorkerAddress("b")});
  EXPECT_EQ(rec.holder, "c");
  EXPECT_EQ(rec.copies, 1u);
  EXPECT_EQ(rec.for_task, "for-v-0");
  EXPECT_EQ(sends(m, "c").size(), 1u);
  EXPECT_EQ(w("b").incoming_count, 1u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 25);
}

TEST_F(TransferTest, StaleFailureReportChangesOnlyTheLog) {
  values_on_a(1, 25);
  add_worker("b");
  add_worker("c");
  replicate("v-0", "a", "c");
  WorkerMessages out;
  order("v-0", "b", out, "c");
  auto m = transfer_failed(keys({"v-0"}), "a", "b", "broken pipe");
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(state().view().pending_transfers().at(TransferId{TaskKey("v-0"), WorkerAddress("b")}).holder, "c");
  EXPECT_EQ(w("b").incoming_count, 1u);
}

TEST_F(TransferTest, FailureForKeyTheDestinationHoldsRetiresTheOrder) {
  values_on_a(1, 25);
  add_worker("b");
  WorkerMessages out;
  order("v-0", "b", out);
  setup_t("v-0").who_has.insert(WorkerAddress("b"));
  setup_w("b").has_what.insert(TaskKey("v-0"));
  auto m = transfer_failed(keys({"v-0"}), "a", "b", "broken pipe");
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(state().view().pending_transfers().empty());
  EXPECT_EQ(w("b").incoming_count, 0u);
  EXPECT_EQ(state().view().pending_transfer_bytes(), 0);
}

TEST_F(TransferTest, LostSourceWithLastReplicaRecomputes) {
  ASSERT_NO_FATAL_FAILURE(x_on_a_for_y_on_b());
  auto m = transfer_failed(keys({"x"}), "a", "b", "data not found on source worker");
  // x lost its only copy: it is computed again, and y waits for it anew.
  EXPECT_EQ(st("x"), S::Processing);
  EXPECT_EQ(computed(m, "a"), std::vector<std::string>{"x"});
  EXPECT_EQ(worker_msgs<zelkor::core::to_worker::CancelCompute>(m, "b").size(), 1u);
  EXPECT_EQ(st("y"), S::Waiting);
  EXPECT_TRUE(state().view().pending_transfers().empty());
  EXPECT_EQ(w("b").incoming_count, 0u);
}

// x, computed on a, must reach y on b, and a is its only holder. A failed
// push is retried from a, but not for ever: a value a cannot serialize
// becomes the key's error, any other failure counts as a's copy lost.
TEST_F(TransferTest, AHolderThatKeepsFailingToSendIsAskedNoMore) {
  struct Case {
    std::string reason;
    bool key_fails;
  };
  for (const Case& c : {Case{"value of x could not be serialized: cannot pickle", true},
                        Case{"peer send pipeline closed before write", false}}) {
    s_.reset();
    ASSERT_NO_FATAL_FAILURE(x_on_a_for_y_on_b());
    MessageMaps m;
    const TransferId id{TaskKey("x"), WorkerAddress("b")};
    auto fail = [&] {
      auto out = transfer_failed(keys({"x"}), "a", "b", c.reason);
      return out;
    };
    for (std::uint32_t i = 1; i < kMaxHolderSendFailures; ++i) {
      m = fail();
      EXPECT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"x", "b"}})) << c.reason;
      EXPECT_EQ(state().view().pending_transfers().at(id).failures, i) << c.reason;
    }
    m = fail();
    EXPECT_TRUE(sends(m, "a").empty()) << c.reason;
    EXPECT_TRUE(state().view().pending_transfers().empty()) << c.reason;
    EXPECT_EQ(w("b").incoming_count, 0u) << c.reason;
    EXPECT_EQ(state().view().pending_transfer_bytes(), 0) << c.reason;
    EXPECT_FALSE(t("x").who_has.contains(WorkerAddress("a"))) << c.reason;
    ASSERT_EQ(worker_msgs<zelkor::core::to_worker::FreeKeys>(m, "a").size(), 1u) << c.reason;
    if (c.key_fails) {
      EXPECT_EQ(st("x"), S::Erred);
      EXPECT_EQ(std::string(t("x").exception->view()), c.reason);
      EXPECT_EQ(st("y"), S::Erred);
      auto erred = client_msgs<zelkor::core::to_client::TaskErred>(m, "c1");
      ASSERT_EQ(erred.size(), 1u);
      EXPECT_EQ(erred[0]->key, TaskKey("y"));
      EXPECT_EQ(std::string(erred[0]->exception.begin(), erred[0]->exception.end()), c.reason);
    } else {
      // Computed again; y waits for it anew.
      EXPECT_EQ(st("x"), S::Processing);
      EXPECT_EQ(computed(m, "a"), std::vector<std::string>{"x"});
      EXPECT_EQ(st("y"), S::Waiting);
      EXPECT_TRUE(client_msgs<zelkor::core::to_client::TaskErred>(m, "c1").empty());
    }
  }
}

// x was pushed from a to b for y; the client lets go of both before the push
// lands, and a new client computes x again on a. The old push then reaches b:
// b holds the earlier value of x, which no order asked for, so b must not
// become a holder of the new x and is told to drop its copy.
TEST_F(TransferTest, LatePushOfAReleasedValueIsNotAReplicaOfItsNextValue) {
  ASSERT_NO_FATAL_FAILURE(x_on_a_for_y_on_b());
  release_keys(keys({"y"}), "c1");
  ASSERT_FALSE(exists("x"));
  ASSERT_TRUE(state().view().pending_transfers().empty());
  auto x = spec("x");
  x.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("a")};
  submit({x}, keys({"x"}), "c2");
  finish("a", "x", 10);
  ASSERT_EQ(st("x"), S::Memory);

  auto m = received(keys({"x"}), "a", "b");
  EXPECT_FALSE(t("x").who_has.contains(WorkerAddress("b")));
  EXPECT_FALSE(w("b").has_what.contains(TaskKey("x")));
  EXPECT_EQ(w("b").managed_bytes, 0);
  auto freed = worker_msgs<zelkor::core::to_worker::FreeKeys>(m, "b");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0]->keys, keys({"x"}));

  // A copy that was ordered still lands, and a second arrival of a copy b
  // already holds (a retried push) is not taken for a stale one.
  WorkerMessages out;
  order("x", "b", out);
  m = received(keys({"x"}), "a", "b");
  EXPECT_TRUE(t("x").who_has.contains(WorkerAddress("b")));
  EXPECT_TRUE(worker_msgs<zelkor::core::to_worker::FreeKeys>(m, "b").empty());
  m = received(keys({"x"}), "a", "b");
  EXPECT_TRUE(t("x").who_has.contains(WorkerAddress("b")));
  EXPECT_TRUE(worker_msgs<zelkor::core::to_worker::FreeKeys>(m, "b").empty());
}

// x was computed on a and pushed to b for y, which runs on b; then b reports
// that it freed its pushed copy of x (a FreeKeys sent before the push reached
// b after it).
class PushedDataFreedTest : public SchedulerTest {
 protected:
  void SetUp() override {
    add_worker("a");
    auto y = spec("y", {"x"});
    y.worker_restrictions = std::vector<WorkerAddress>{WorkerAddress("b")};
    submit({spec("x"), y}, keys({"y"}));
    add_worker("b");
    auto m = finish("a", "x", 10);
    ASSERT_EQ(computed(m, "b"), std::vector<std::string>{"y"});
    ASSERT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"x", "b"}}));
    received(keys({"x"}), "a", "b");
    ASSERT_TRUE(t("x").who_has.contains(WorkerAddress("b")));
  }
  MessageMaps freed_on_b() {
    auto m = pushed_freed(keys({"x"}), "b");
    return m;
  }
};

TEST_F(PushedDataFreedTest, DependentOnTheWorkerGetsTheValueAgain) {
  auto m = freed_on_b();
  EXPECT_EQ(t("x").who_has.to_vector(), std::vector<WorkerAddress>{WorkerAddress("a")});
  EXPECT_FALSE(w("b").has_what.contains(TaskKey("x")));
  EXPECT_EQ(worker_msgs<zelkor::core::to_worker::CancelCompute>(m, "b").size(), 1u);
  EXPECT_EQ(computed(m, "b"), std::vector<std::string>{"y"});
  EXPECT_EQ(sends(m, "a"), (std::vector<std::pair<std::string, std::string>>{{"x", "b"}}));
  EXPECT_EQ(st("y"), S::Processing);
}

TEST_F(PushedDataFreedTest, LastCopyIsComputedAgain) {
  close_worker("a");
  ASSERT_EQ(t("x").who_has.to_vector(), std::vector<WorkerAddress>{WorkerAddress("b")});
  auto m = freed_on_b();
  // y is cancelled on b; b's thread is free again once b answers (y had not
  // started), and x is computed there.
  ASSERT_EQ(worker_msgs<zelkor::core::to_worker::CancelCompute>(m, "b").size(), 1u);
  m = cancel_done(keys({"y"}), "b");
  EXPECT_EQ(st("x"), S::Processing);
  EXPECT_EQ(computed(m, "b"), std::vector<std::string>{"x"});
  EXPECT_EQ(st("y"), S::Waiting);
}

// The usual case: the FreeKeys was current and the copy already let go of.
TEST_F(PushedDataFreedTest, ReportForACopyNotCountedChangesNothing) {
  add_worker("c");
  EXPECT_TRUE(pushed_freed(keys({"x", "never"}), "c").empty());
  EXPECT_TRUE(pushed_freed(keys({"x"}), "gone").empty());
  EXPECT_EQ(t("x").who_has.size(), 2u);
  EXPECT_EQ(st("y"), S::Processing);
  release_keys(keys({"y"}), "c1");
  ASSERT_FALSE(exists("x"));
  EXPECT_TRUE(freed_on_b().empty());
}

}  // namespace
