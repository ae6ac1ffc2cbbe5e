// The task list, task rows, task detail and relation reports, from scheduler
// states driven through their own operations; and the task, story, event,
// graph and group routes end to end.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/routes.hpp"
#include "scheduler/observability/task_detail.hpp"
#include "scheduler/observability/tasks.hpp"
#include "scheduler_fixture.hpp"

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::SchedulerTest;
using core::scheduler::testing::keys;
using core::scheduler::testing::spec;

// Keeps the report's order, so a test can check the sorting itself; tests that don't care about it
// sort the result.
std::vector<std::string> row_keys(const std::vector<TaskInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

class TasksReportTest : public SchedulerTest {
 protected:
  // Two workers: the a tasks run, b-0 and c-0 wait for a-0 and a-2; then
  // a-0 finishes on its worker and b-0 runs.
  void small_graph() {
    add_worker("w1");
    add_worker("w2");
    submit({spec("a-0"), spec("a-1"), spec("a-2"), spec("b-0", {"a-0"}), spec("c-0", {"a-2"})},
           keys({"a-0", "a-1", "a-2", "b-0", "c-0"}));
    // Which worker gets a-0 is left to the scheduler, so the tests ask instead of assuming. It has
    // to be read while a-0 is running, since processing_on is dereferenced without a check.
    a0_worker = std::string(t("a-0").processing_on->view());
    finish(a0_worker, "a-0", 64);
  }
  // The task must be processing, because its worker is taken from processing_on. The address is
  // copied out before the failure is reported, as that changes the record.
  void erred(std::string key, std::string traceback) {
    std::string worker(t(key).processing_on->view());
    task_erred(key, worker, "pickled", traceback);
  }
  std::string a0_worker;
};

TEST_F(TasksReportTest, LimitsRowsButCountsEveryMatch) {
  std::vector<core::TaskSpec> specs;
  // 130 is above the largest number of rows the report gives, so the cap can be told apart from
  // having run out of tasks.
  for (int i = 0; i < 130; ++i) specs.push_back(spec("x-" + std::to_string(i)));
  submit(std::move(specs), {});
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t rows;
  };
  // No limit gives the default of 20, whereas an explicit 0 gives no rows. 1000 is cut to 100.
  // total_matching stays at 130 each time, as it counts matches before the cut.
  for (const Case c : {Case{std::nullopt, 20}, Case{0, 0}, Case{7, 7}, Case{1000, 100}}) {
    TasksReport r = compute_tasks_report(state(), TasksQuery{.limit = c.limit}, 5);
    EXPECT_EQ(r.tasks.size(), c.rows);
    EXPECT_EQ(r.total_matching, 130u);
  }
}

TEST_F(TasksReportTest, FiltersByStatePrefixAndWorker) {
  small_graph();
  // Leaves one task or more in each state the cases ask for: a-0 in memory, a-1 erred, a-2 and b-0
  // processing, c-0 waiting.
  erred("a-1", "Traceback\nValueError: bad\n");
  struct Case {
    TasksQuery query;
    std::vector<std::string> keys;  // sorted
  };
  // States and prefixes are comma-separated lists whose entries are trimmed. States ignore case,
  // prefixes don't: "A" finds nothing. The empty entry after "Waiting ," adds no match, and a
  // state filter that is empty altogether selects no task, unlike one that is absent. Filters
  // narrow each other: "memory" and prefix "b" both match something, but no task matches both.
  const Case cases[] = {
      {{.state = "memory, ERRED"}, {"a-0", "a-1"}},
      {{.state = " Waiting ,"}, {"c-0"}},
      {{.state = ""}, {}},
      {{.state = "processing"}, {"a-2", "b-0"}},
      {{.prefix = "a"}, {"a-0", "a-1", "a-2"}},
      {{.prefix = "A"}, {}},
      {{.prefix = "b , zz"}, {"b-0"}},
      {{.state = "memory", .prefix = "b"}, {}},
      {{.worker = "nobody"}, {}},
  };
  for (const auto& c : cases) {
    TasksReport r = compute_tasks_report(state(), c.query, 0);
    auto got = row_keys(r.tasks);
    // Sorted so that these cases say nothing about the order of rows.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.keys) << c.query.state.value_or("-") << " / " << c.query.prefix.value_or("-");
    EXPECT_EQ(r.total_matching, c.keys.size());
  }
  // The worker filter takes tasks held there as well as those running there.
  TasksReport on_worker = compute_tasks_report(state(), {.worker = a0_worker}, 0);
  auto got = row_keys(on_worker.tasks);
  // The other tasks on this worker depend on placement, so a-0 is the one expected by name. The
  // loop below then checks that no row from another worker slipped in.
  EXPECT_NE(std::find(got.begin(), got.end(), "a-0"), got.end());
  for (const auto& row : on_worker.tasks) EXPECT_EQ(row.worker, a0_worker) << row.key;
}

TEST_F(TasksReportTest, NoWorkerStateIsSelectedByItsLowerCasedName) {
  submit({spec("n-0")}, {});
  // The report reads only the record's state.
  setup_t("n-0").state = core::SchedulerTaskState::NoWorker;
  // The filter takes the state's name run together, without a separator between the two words.
  EXPECT_EQ(compute_tasks_report(state(), {.state = "noworker"}, 0).total_matching, 1u);
}

TEST_F(TasksReportTest, RowsInJson) {
  add_worker("w1");
  // The quote in the metadata checks the escaping in the full row below.
  submit_group({spec("g-0")}, keys({"g-0"}), "grp", std::string("m\"eta"));
  erred("g-0", "Traceback\nKeyError: 'k'\n");
  // A row in the list leaves out the group, its metadata and the exception text, which the single
  // row below carries. The worker is null although g-0 ran on w1, since the failed task is no
  // longer processing there. The average of -1.0 stands for no measured duration.
  EXPECT_EQ(
      tasks_json(compute_tasks_report(state(), {}, 42)),
      R"({"timestamp_ms":42,"tasks":[{"key":"g-0","prefix":"g","state":"Erred","nbytes":0,"worker":null,)"
      R"("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0}],"total_matching":1})");
  std::string full;
  append_json_value(full, make_task_info(state(), "g-0"));
  EXPECT_EQ(full,
            R"({"key":"g-0","prefix":"g","group":"grp","group_metadata":"m\"eta","state":"Erred","nbytes":0,)"
            R"("worker":null,"n_dependencies":0,"n_dependents":0,"duration_avg":-1.0,)"
            R"("exception_text":"Traceback\nKeyError: 'k'\n"})");
}

TEST_F(TasksReportTest, UnknownKeysAndStalePrefixIndexGiveNeutralRows) {
  std::string unknown;
  // No record exists for this key, so the prefix is cut from its text: q"z-3 gives q"z. The rest
  // are neutral values, and the group, its metadata and the exception text are left out.
  append_json_value(unknown, make_task_info(state(), "q\"z-3"));
  EXPECT_EQ(unknown,
            R"({"key":"q\"z-3","prefix":"q\"z","state":"Unknown","nbytes":0,"worker":null,)"
            R"("n_dependencies":0,"n_dependents":0,"duration_avg":-1.0})");

  small_graph();
  // Shows that a-0 has a real average after finishing, so the -1.0 below can come from nothing but
  // the changed index.
  EXPECT_GT(make_task_info(state(), "a-0").duration_avg, 0.0);
  // An index far past the few prefixes this graph creates. The lookup has to notice that and give
  // the neutral value instead of reading beyond the table.
  setup_t("a-0").prefix = 999;
  EXPECT_EQ(make_task_info(state(), "a-0").duration_avg, -1.0);
}

TEST(TasksQueryTest, ParsesTextsAndRefusesBadLimits) {
  // The plus sign decodes to a space and %2C to a comma, so an encoded list of states arrives as
  // one text for the filter to split. The unknown x=1 is ignored.
  auto q = parse_tasks_query("state=memory%2Cerred&prefix=a+b&worker=tcp%3A%2F%2Fh%3A1&limit=3&x=1");
  ASSERT_TRUE(q.has_value()) << q.error().message;
  EXPECT_EQ(q->state, "memory,erred");
  EXPECT_EQ(q->prefix, "a b");
  EXPECT_EQ(q->worker, "tcp://h:1");
  EXPECT_EQ(q->limit, 3u);
  for (const char* bad : {"limit=-1", "limit=x", "state=a&state=b"}) EXPECT_FALSE(parse_tasks_query(bad)) << bad;
}

// ---- detail and relations

class TaskDetailTest : public SchedulerTest {
 protected:
  // A released record per key with the given byte size and dependencies:
  // enough for the walks, which read only the links and sizes.
  void graph(std::vector<std::pair<std::string, std::vector<std::string>>> tasks) {
    std::vector<core::TaskSpec> specs;
    for (auto& [key, deps] : tasks) specs.push_back(spec(key, deps));
    // With no wanted keys nothing is scheduled, so the records stay Released. A test may call this
    // more than once; the graphs then share one state and need distinct keys.
    submit(std::move(specs), {});
  }
  // Writes the record directly, so a task can have a size without having run.
  void size(const std::string& key, std::int64_t nbytes) { setup_t(key).nbytes = nbytes; }

  // Writes a row as key@depth<parent, with "-" for no parent and a final "+" when some
  // dependencies are not shown. "d-4@0<-+" is d-4 at the top level, without a parent, with more
  // inputs than listed.
  static std::vector<std::string> tree_text(const std::vector<TaskTreeRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r.task.key + "@" + std::to_string(r.depth) + "<" + r.parent_key.value_or("-") +
                    (r.has_more_deps ? "+" : ""));
    return out;
  }
};

TEST_F(TaskDetailTest, DependencyTreeStartsFromTheLargestThree) {
  std::vector<std::pair<std::string, std::vector<std::string>>> tasks;
  std::vector<std::string> deps;
  for (int i = 0; i < 10; ++i) deps.push_back("d-" + std::to_string(i));
  // d-4 has four inputs of its own, d-7 one.
  tasks.push_back({"e-0", {}});
  tasks.push_back({"e-1", {}});
  tasks.push_back({"e-2", {}});
  tasks.push_back({"e-3", {}});
  for (const auto& d : deps) {
    if (d == "d-4") {
      tasks.push_back({d, {"e-0", "e-1", "e-2", "e-3"}});
    } else if (d == "d-7") {
      tasks.push_back({d, {"e-0"}});
    } else {
      tasks.push_back({d, {}});
    }
  }
  tasks.push_back({"t-0", deps});
  graph(tasks);
  size("d-4", 500);
  size("d-7", 700);
  size("d-1", 500);  // as large as d-4 but earlier in the list
  for (const char* e : {"e-0", "e-1", "e-2", "e-3"}) size(e, 10);
  // The three picked for d-4 are e-3 with 20 bytes, then e-0 and e-1 with 10 each in list order.
  // e-0 is already listed under d-7, so two rows remain. e-2 does not move up to take the free
  // place, which shows that the cut to three comes before the check for repeats.
  size("e-3", 20);

  auto r = compute_task_detail(state(), "t-0", 9);
  ASSERT_TRUE(r.has_value());
  // The row counts all ten inputs, although the tree starts from three of them.
  EXPECT_EQ(r->task.n_dependencies, 10u);
  // The dependencies of d-7 and d-4, three of the latter, the largest first;
  // e-0 comes through d-7 first.
  EXPECT_EQ(tree_text(r->dependency_tree),
            (std::vector<std::string>{"d-7@0<-", "d-1@0<-", "d-4@0<-+", "e-0@1<d-7", "e-3@1<d-4", "e-1@1<d-4"}));
  EXPECT_TRUE(r->dependents_tree.empty());
  EXPECT_TRUE(r->waiting_on.empty());  // released: waits for nothing
}

TEST_F(TaskDetailTest, ChainDiamondAndWideTrees) {
  // Each level follows the one before, so the depth grows by one per row and the parent is the key
  // above it.
  graph({{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}});
  EXPECT_EQ(tree_text(compute_task_detail(state(), "a", 0)->dependents_tree),
            (std::vector<std::string>{"b@0<-", "c@1<b", "d@2<c"}));
  EXPECT_EQ(tree_text(compute_task_detail(state(), "d", 0)->dependency_tree),
            (std::vector<std::string>{"c@0<-", "b@1<c", "a@2<b"}));

  graph({{"p", {}}, {"q", {"p"}}, {"r", {"p"}}, {"s", {"q", "r"}}});
  auto diamond = tree_text(compute_task_detail(state(), "p", 0)->dependents_tree);
  // q, r and s: the last is reachable through both q and r but is listed once. The test leaves
  // open which of the two is named as its parent.
  ASSERT_EQ(diamond.size(), 3u);
  EXPECT_EQ(std::count_if(diamond.begin(), diamond.end(), [](const std::string& s) { return s.starts_with("s@1<"); }),
            1);

  // Three levels of fan-out three would be 39 rows: the tree stops at 20.
  std::vector<std::pair<std::string, std::vector<std::string>>> wide{{"root", {}}};
  for (int i = 0; i < 3; ++i) {
    const std::string l1 = "l1_" + std::to_string(i);
    wide.push_back({l1, {"root"}});
    // Four dependents, one more than a level shows, so that the first row must report
    // has_more_deps. The count is still 3 + 9 + 27 = 39 possible rows, since three are followed
    // for each task.
    for (int j = 0; j < 4; ++j) {
      const std::string l2 = l1 + "_" + std::to_string(j);
      wide.push_back({l2, {l1}});
      for (int k = 0; k < 3; ++k) wide.push_back({l2 + "_" + std::to_string(k), {l2}});
    }
  }
  graph(wide);
  auto rows = compute_task_detail(state(), "root", 0)->dependents_tree;
  EXPECT_EQ(rows.size(), kDetailRows);
  EXPECT_TRUE(rows[0].has_more_deps);  // four dependents, three shown
}

TEST_F(TaskDetailTest, WaitingOnHoldsAtMostTwentyRows) {
  add_worker("w1");
  std::vector<core::TaskSpec> specs;
  std::vector<std::string> deps;
  for (int i = 0; i < 30; ++i) {
    deps.push_back("in-" + std::to_string(i));
    specs.push_back(spec(deps.back()));
  }
  specs.push_back(spec("sum", deps));
  // Just the sum is wanted; its thirty inputs are scheduled because it needs them. None of them
  // finishes, so it keeps waiting for all thirty and the list has to be cut.
  submit(std::move(specs), keys({"sum"}));
  auto r = compute_task_detail(state(), "sum", 0);
  EXPECT_EQ(r->waiting_on.size(), kDetailRows);
  EXPECT_EQ(r->task.state, "Waiting");
}

TEST_F(TaskDetailTest, RelationListsTakeTheLimitBeforeSorting) {
  graph({{"i-0", {}}, {"i-1", {}}, {"i-2", {}}, {"i-3", {}}, {"i-4", {}}, {"o", {"i-0", "i-1", "i-2", "i-3", "i-4"}}});
  size("i-0", 5);
  // Larger than i-0, but i-1 is also put in memory below. The two sort rules then disagree, and
  // the test sees which one counts first.
  size("i-1", 9);
  size("i-4", 1000);
  setup_t("i-1").state = core::SchedulerTaskState::Memory;
  // The limit takes the first two inputs as listed, i-0 and i-1, and sorts just those. i-4 would
  // lead by its 1000 bytes but is not among them. total still counts all five.
  auto deps = compute_task_relations(state(), "o", Relation::Dependencies, 2, 3);
  ASSERT_TRUE(deps.has_value());
  EXPECT_EQ(deps->total, 5u);
  EXPECT_EQ(row_keys(deps->tasks), (std::vector<std::string>{"i-0", "i-1"}));  // not in memory first
  EXPECT_EQ(task_relation_json(*compute_task_relations(state(), "o", Relation::Dependencies, 0, 3)),
            R"({"timestamp_ms":3,"key":"o","total":5,"returned":0,"tasks":[]})");
  // With room for all five, i-4 leads with 1000 bytes, then i-0 with 5, then i-2 and i-3, which
  // tie at 0 and stay in list order. i-1 comes last despite its 9 bytes because it is in memory.
  EXPECT_EQ(row_keys(compute_task_relations(state(), "o", Relation::Dependencies, 50, 0)->tasks),
            (std::vector<std::string>{"i-4", "i-0", "i-2", "i-3", "i-1"}));

  auto dependents = compute_task_relations(state(), "i-0", Relation::Dependents, 50, 0);
  EXPECT_EQ(dependents->total, 1u);
  EXPECT_EQ(row_keys(dependents->tasks), (std::vector<std::string>{"o"}));

  // An unknown key gives no report at all, not an empty one. The routes below answer such a key
  // with 404.
  for (Relation rel : {Relation::Dependencies, Relation::Dependents})
    EXPECT_FALSE(compute_task_relations(state(), "nope", rel, 50, 0).has_value());
  EXPECT_FALSE(compute_task_detail(state(), "nope", 0).has_value());
}

TEST_F(TaskDetailTest, NeverSubmittedInputShowsAsUnknownRow) {
  // missing-1 is named as an input but never submitted itself. Its row must stay, since it is the
  // reason late can't run.
  graph({{"late", {"missing-1"}}});
  auto r = compute_task_detail(state(), "late", 0);
  ASSERT_EQ(r->dependency_tree.size(), 1u);
  EXPECT_EQ(r->dependency_tree[0].task.state, "Unknown");
  EXPECT_FALSE(r->dependency_tree[0].has_more_deps);
  EXPECT_EQ(compute_task_relations(state(), "late", Relation::Dependencies, 50, 0)->tasks[0].state, "Unknown");
}

TEST_F(TaskDetailTest, ReleasedTaskNamesTheWorkerOfItsLastEventInTheDetailOnly) {
  add_worker("w1");
  // b-0 alone is wanted, so the value of a-0 is needed just until b-0 has finished. That makes the
  // order of the two finish calls matter: b-0 can't run before a-0 is done.
  submit({spec("a-0"), spec("b-0", {"a-0"})}, keys({"b-0"}));
  finish("w1", "a-0");
  finish("w1", "b-0");
  // Nobody needs a's value any more: it is dropped, the record stays for b.
  ASSERT_EQ(st("a-0"), core::SchedulerTaskState::Released);
  // Plain rows and relation lists read the worker from the record, which no longer has one. The
  // detail goes back to the last event that names a worker, both for rows in the tree and for the
  // task asked about.
  EXPECT_EQ(make_task_info(state(), "a-0").worker, std::nullopt);
  EXPECT_EQ(compute_task_relations(state(), "b-0", Relation::Dependencies, 50, 0)->tasks[0].worker, std::nullopt);
  auto detail = compute_task_detail(state(), "b-0", 0);
  ASSERT_EQ(detail->dependency_tree.size(), 1u);
  EXPECT_EQ(detail->dependency_tree[0].task.worker, "w1");
  EXPECT_EQ(compute_task_detail(state(), "a-0", 0)->task.worker, "w1");
}

TEST_F(TaskDetailTest, DetailJsonKeyOrder) {
  graph({{"a", {}}, {"b", {"a"}}});
  // Compared as a whole text, so the order of keys is fixed along with the values. waiting_on is
  // empty although b has an input, because a released task isn't waiting, and a parent_key that is
  // absent is written as null.
  EXPECT_EQ(task_detail_json(*compute_task_detail(state(), "b", 8)),
            R"({"timestamp_ms":8,"task":{"key":"b","prefix":"b","state":"Released","nbytes":0,"worker":null,)"
            R"("n_dependencies":1,"n_dependents":0,"duration_avg":-1.0},"waiting_on":[],"dependents_tree":[],)"
            R"("dependency_tree":[{"task":{"key":"a","prefix":"a","state":"Released","nbytes":0,"worker":null,)"
            R"("n_dependencies":0,"n_dependents":1,"duration_avg":-1.0},"depth":0,"parent_key":null,)"
            R"("has_more_deps":false}]})");
}

// ---- through the routes

using http::HttpRequest;
using http::HttpResponse;

class TaskRoutesTest : public SchedulerTest {
 protected:
  // The router is held by reference across the suspension, so it must outlive the returned
  // coroutine.
  runtime::Async<HttpResponse> get(const http::Router& router, std::string target) {
    auto routing = router.route(HttpRequest{"GET", target});
    co_return co_await std::move(routing);
  }
};

TEST_F(TaskRoutesTest, ReportsAnswerOverTheRouter) {
  add_worker("w1");
  submit({spec("a-0"), spec("b-0", {"a-0"})}, keys({"b-0"}));
  // The state lives in the fixture; the executor only borrows it.
  std::shared_ptr<core::scheduler::SchedulerState> shared(std::shared_ptr<void>{}, &state());
  auto [tx, rx] = request_channel();
  auto obs_state =
      std::make_shared<const ObservabilityState>(ObservabilityState{tx, std::make_shared<const Versions>()});
  // Gives up the test's own copy of the sending end; the one inside obs_state is what the routes
  // use.
  tx.reset();
  const http::Router router = observability::router(obs_state);
  // mutable because the receiving end is moved out of the capture below.
  test::run_bounded([&, rx = std::move(rx)]() mutable -> runtime::Async<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The handlers pass their requests through the channel, so the executor has to run before the
    // first of them is awaited; without it nobody would take the request and the await would not
    // finish. The routes below must answer with the four other context members null.
    runtime::spawn(ex, run_executor(std::move(rx), ExecutorContext{shared, nullptr, nullptr, nullptr, nullptr}));
    struct Case {
      std::string target;
      unsigned status;
      std::string body_start;
    };
    // Bodies are checked by their beginning, as the timestamps differ from run to run. %2B5
    // decodes to +5, which is accepted as a limit. An unknown key gives 404 under /task but 200
    // under /story, where having no events is a valid answer. Its %2F stays inside one path
    // segment and is decoded afterwards.
    const Case cases[] = {
        {"/tasks?state=waiting&limit=%2B5", 200, R"({"timestamp_ms":)"},
        {"/tasks?limit=-1", 400, "Failed to deserialize query string"},
        {"/task/b-0", 200, R"({"timestamp_ms":)"},
        {"/task/nope", 404, ""},
        {"/task/a-0/dependents?limit=1", 200, R"({"timestamp_ms":)"},
        {"/task/b-0/dependencies", 200, R"({"timestamp_ms":)"},
        {"/task/nope/dependencies", 404, ""},
        {"/task/b-0/dependents?limit=1&limit=2", 400, "Failed to deserialize query string"},
        {"/story/a-0", 200, R"({"timestamp_ms":)"},
        {"/story/never%2Fsubmitted", 200, R"({"timestamp_ms":)"},
        {"/events?kind=placed&limit=1", 200, R"({"timestamp_ms":)"},
        {"/events?since_us=x", 400, "Failed to deserialize query string"},
        {"/graph", 200, R"({"generation":1,"cursor":)"},
        {"/graph/transitions?since=0", 200, R"({"cursor":)"},
        {"/graph/transitions?since=-3", 400, "Failed to deserialize query string"},
        {"/groups", 200, R"({"timestamp_ms":)"},
        {"/groups/graph", 200, R"({"timestamp_ms":)"},
    };
    for (const auto& c : cases) {
      HttpResponse r = co_await get(router, c.target);
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.target << ": " << r.body;
      // The expected beginning of a 404 is empty and any text starts with that, so the empty body
      // needs its own check.
      if (c.status == 404) {
        EXPECT_EQ(r.body, "");
      }
    }
    // a-0 is running on w1 and b-0 waits for it, so b-0 is the first row.
    HttpResponse waiting = co_await get(router, "/tasks?state=waiting");
    EXPECT_NE(waiting.body.find(R"("tasks":[{"key":"b-0","prefix":"b","state":"Waiting",)"), std::string::npos)
        << waiting.body;
    EXPECT_EQ(waiting.content_type, "application/json");
    HttpResponse story = co_await get(router, "/story/never%2Fsubmitted");
    EXPECT_NE(story.body.find(R"("key":"never/submitted","events":[],)"), std::string::npos) << story.body;
    // a-0 has no inputs and went to w1 at once, hence the reason no_deps.
    HttpResponse placed = co_await get(router, "/events?kind=placed");
    EXPECT_NE(placed.body.find(R"("kind":"placed","key":"a-0","worker":"w1","reason":"no_deps"})"),
              std::string::npos)
        << placed.body;
    // The relation can be read from the input's side even though a-0 has not finished: total and
    // returned both count b-0.
    HttpResponse dependents = co_await get(router, "/task/a-0/dependents");
    EXPECT_NE(dependents.body.find(R"("key":"a-0","total":1,"returned":1,"tasks":[{"key":"b-0")"), std::string::npos)
        << dependents.body;
  }());
}

}  // namespace
}  // namespace zelkor::scheduler::observability
