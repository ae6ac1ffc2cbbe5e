// The send task's batching: merge rules of one push, and whole queues cut
// into batches.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "client/outgoing_batch.hpp"
#include "client_messages.hpp"

using namespace zelkor;
using namespace zelkor::test;
using client::assemble_send_batch;
using client::assemble_send_batches;
using client::push_client_send_message;
using core::Message;

namespace {

// Joins with single spaces, the way the expected shapes separate the entries of a batch: three
// times "D" gives "D D D".
std::string repeated(const std::string& item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + item;
  return out;
}

// Pushes the messages into one batch until one comes back.
struct PushOutcome {
  // In these shapes G(a:800/0) is an update of client a with 800 tasks and 0 keys, Gg one with
  // group g, R(a:12) a release of 12 keys and D a desire.
  std::string batch;
  std::string returned;  // empty: nothing returned
  // Passed by reference to each push, which adds the keys it places. It covers the releases of all
  // clients in the batch, not just the last entry.
  std::size_t released_keys = 0;
};

PushOutcome push_all(std::vector<Message> messages) {
  std::vector<Message> batch;
  PushOutcome out;
  for (auto& m : messages) {
    // What comes back did not fit: a whole message or the rest of a split release. Pushing stops
    // there, so later messages of the case are not tried.
    if (auto rest = push_client_send_message(batch, std::move(m), out.released_keys)) {
      out.returned = shape(*rest);
      break;
    }
  }
  out.batch = shape(batch);
  return out;
}

struct PushCase {
  std::string name;
  std::vector<Message> messages;
  PushOutcome expected;
};

class PushRules : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushRules, BatchAndReturnedMessage) {
  const auto& c = GetParam();
  auto got = push_all(c.messages);
  EXPECT_EQ(got.batch, c.expected.batch);
  EXPECT_EQ(got.returned, c.expected.returned);
  EXPECT_EQ(got.released_keys, c.expected.released_keys);
}

// Updates are merged whole or not at all: 400 + 400 gives 800, and a third 400 would make 1200, so
// it comes back intact. Releases are split at the budget instead: after 300 keys, 700 of the next
// 900 are placed and 200 come back.
INSTANTIATE_TEST_SUITE_P(
    Client, PushRules,
    ::testing::Values(
        PushCase{"ThreeTimes400", {graph_update("a", 400), graph_update("a", 400), graph_update("a", 400)},
                 {"G(a:800/0)", "G(a:400/0)", 0}},
        PushCase{"UpToExactly1000", {graph_update("a", 600, 10), graph_update("a", 400, 400)}, {"G(a:1000/410)", "", 0}},
        // The larger of the two counts is what fills an update.
        PushCase{"KeysCountToo", {graph_update("a", 1, 700), graph_update("a", 301)}, {"G(a:1/700)", "G(a:301/0)", 0}},
        PushCase{"OtherClient", {graph_update("a", 10), graph_update("b", 10)}, {"G(a:10/0)", "G(b:10/0)", 0}},
        // A grouped update is not small: it joins as an entry of its own.
        PushCase{"GroupedNew", {graph_update("a", 10), graph_update("a", 10, 0, "g")}, {"G(a:10/0) Gg(a:10/0)", "", 0}},
        PushCase{"AfterGrouped", {graph_update("a", 10, 0, "g"), graph_update("a", 10)}, {"Gg(a:10/0) G(a:10/0)", "", 0}},
        PushCase{"EmptyUpdateNotSmall", {graph_update("a", 10), graph_update("a", 0)}, {"G(a:10/0) G(a:0/0)", "", 0}},
        PushCase{"LargeUpdateNotSmall", {graph_update("a", 10), graph_update("a", 1001)}, {"G(a:10/0) G(a:1001/0)", "", 0}},
        PushCase{"AfterOtherKind", {desires("a", "x"), graph_update("a", 10)}, {"D G(a:10/0)", "", 0}},
        PushCase{"Release2500", {release("a", 2500)}, {"R(a:1000)", "R(a:1500)", 1000}},
        PushCase{"Release300Then900", {release("a", 300), release("a", 900, 300)}, {"R(a:1000)", "R(a:200)", 1000}},
        PushCase{"ReleasesMerge", {release("a", 5), release("a", 7)}, {"R(a:12)", "", 12}},
        PushCase{"ReleasesOfTwoClients", {release("a", 5), release("b", 7)}, {"R(a:5) R(b:7)", "", 12}},
        PushCase{"MessageBetweenReleases", {release("a", 5), desires("a", "x"), release("a", 7)},
                 {"R(a:5) D R(a:7)", "", 12}},
        PushCase{"EmptyReleaseDropped", {release("a", 5), release("a", 0), desires("a", "x")}, {"R(a:5) D", "", 5}},
        PushCase{"BudgetSpentReturnsAll", {release("a", 1000), release("b", 3)}, {"R(a:1000)", "R(b:3)", 1000}}),
    [](const auto& info) { return info.param.name; });

TEST(ClientPushRules, MergesKeepArrivalOrder) {
  std::vector<Message> batch;
  std::size_t released = 0;
  // No returned message means that everything was placed. The last argument of graph_update is the
  // first number used, so the second update continues with t-2 and k-2.
  ASSERT_FALSE(push_client_send_message(batch, graph_update("a", 2, 2, std::nullopt, 0), released));
  ASSERT_FALSE(push_client_send_message(batch, graph_update("a", 2, 1, std::nullopt, 2), released));
  // Both updates must have ended up in this single entry, the tasks and the keys each appended in
  // the order they came.
  const auto& g = std::get<core::to_scheduler::UpdateGraph>(std::get<core::ToScheduler>(batch[0]).msg);
  std::vector<std::string> tasks, keys;
  for (const auto& t : g.tasks) tasks.push_back(t.key.str());
  for (const auto& k : g.keys) keys.push_back(k.str());
  EXPECT_EQ(tasks, (std::vector<std::string>{"t-0", "t-1", "t-2", "t-3"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"k-0", "k-1", "k-2"}));

  // The keys past the budget are the last ones, in order.
  std::vector<Message> releases;
  // Starts with 990 of the 1000 keys already spent, so 10 of the 15 fit: r-0 to r-9 are placed,
  // and r-10 to r-14 come back under the same client.
  released = 990;
  auto rest = push_client_send_message(releases, release("a", 15), released);
  ASSERT_TRUE(rest);
  const auto& placed = std::get<core::to_scheduler::ClientReleasesKeys>(std::get<core::ToScheduler>(releases[0]).msg);
  const auto& left = std::get<core::to_scheduler::ClientReleasesKeys>(std::get<core::ToScheduler>(*rest).msg);
  ASSERT_EQ(placed.keys.size(), 10u);
  EXPECT_EQ(placed.keys.back(), "r-9");
  ASSERT_EQ(left.keys.size(), 5u);
  EXPECT_EQ(left.keys.front(), "r-10");
  EXPECT_EQ(left.client, "a");
}

// Drains a whole queue as the send task does: each turn starts from the
// message carried over from the last one (or the queue's next) and hands
// `turn` the first message, the queue's taker and the carry slot.
template <class Turn>
void drain(std::vector<Message> queued, Turn turn) {
  std::deque<Message> queue(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
  // Never waits: an empty queue yields nothing, which tells the batching code to finish with what
  // it has.
  auto take_now = [&]() -> std::optional<Message> {
    if (queue.empty()) return std::nullopt;
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  };
  std::optional<Message> carry;
  while (carry || !queue.empty()) {
    // The carried message goes first, as it is older than whatever is still queued. Without one,
    // the loop condition guarantees that the queue has a message to take.
    Message first = carry ? std::move(*carry) : *take_now();
    // Moving out of an optional leaves it engaged, so without this reset the used message would
    // count as carried over again.
    carry.reset();
    turn(std::move(first), take_now, carry);
  }
}

// Cuts a whole queue into batches as the send task does, skipping empty ones.
std::vector<std::string> cut(std::vector<Message> queued) {
  std::vector<std::string> batches;
  drain(std::move(queued), [&](Message first, auto& take_now, std::optional<Message>& carry) {
    auto batch = assemble_send_batch(std::move(first), take_now, carry);
    // A turn can end with nothing to send, for instance when the queue held just a release of no
    // keys.
    if (!batch.empty()) batches.push_back(shape(batch));
  });
  return batches;
}

// The index lets a case number its tasks or keys consecutively, or alternate between kinds of
// message.
template <class Make>
std::vector<Message> many(std::size_t n, Make make) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

struct CutCase {
  std::string name;
  std::vector<Message> queued;
  // For the Writes tests below, each string is a whole write with its batches separated by bars.
  std::vector<std::string> batches;
};

class Batches : public ::testing::TestWithParam<CutCase> {};

TEST_P(Batches, QueueCutIntoBatches) { EXPECT_EQ(cut(GetParam().queued), GetParam().batches); }

// An ungrouped update shares its batch only with updates merged into it, so "G, D, D" is cut into
// G and then D D. In MergedReleasesOneEntry the 300 messages form 100 groups of two releases and a
// desire; each group takes two entries, so the limit of 100 entries is reached after 50 groups.
INSTANTIATE_TEST_SUITE_P(
    Client, Batches,
    ::testing::Values(
        CutCase{"ThreeTimes400", {graph_update("a", 400), graph_update("a", 400), graph_update("a", 400)},
                {"G(a:800/0)", "G(a:400/0)"}},
        CutCase{"OneTaskUpdates150", many(150, [](std::size_t i) { return graph_update("a", 1, 1, std::nullopt, i); }),
                {"G(a:150/150)"}},
        CutCase{"OneKeyReleases150", many(150, [](std::size_t i) { return release("a", 1, i); }), {"R(a:150)"}},
        CutCase{"Release2500", {release("a", 2500)}, {"R(a:1000)", "R(a:1000)", "R(a:500)"}},
        CutCase{"Release300Then900", {release("a", 300), release("a", 900)}, {"R(a:1000)", "R(a:200)"}},
        CutCase{"GroupBetweenReleases", {release("a", 1), graph_update("a", 5, 0, "g"), release("a", 1)},
                {"R(a:1)", "Gg(a:5/0)", "R(a:1)"}},
        CutCase{"ReleasesOfTwoClients", {release("a", 1), release("b", 1), release("a", 1)}, {"R(a:1) R(b:1) R(a:1)"}},
        CutCase{"FullUpdateGoesAlone", {graph_update("a", 1000), graph_update("a", 1)}, {"G(a:1000/0)", "G(a:1/0)"}},
        CutCase{"UpdateThenOther", {graph_update("a", 3), desires("a", "x"), desires("a", "y")}, {"G(a:3/0)", "D D"}},
        CutCase{"OtherThenUpdate", {desires("a", "x"), graph_update("a", 3), graph_update("a", 3)}, {"D", "G(a:6/0)"}},
        CutCase{"LargeUpdateAlone", {graph_update("a", 1500), desires("a", "x")}, {"G(a:1500/0)", "D"}},
        CutCase{"HundredEntriesAtMost", many(120, [](std::size_t i) { return desires("a", "x"); }),
                {repeated("D", 100), repeated("D", 20)}},
        // Merged releases take one entry however many messages they hold.
        CutCase{"MergedReleasesOneEntry",
                many(300, [](std::size_t i) { return i % 3 == 2 ? desires("a", "x") : release("a", 1, i); }),
                {repeated("R(a:2) D", 50), repeated("R(a:2) D", 50)}},
        CutCase{"EmptyReleaseNeverSent", {release("a", 0)}, {}},
        CutCase{"EmptyReleaseThenOthers", {release("a", 0), desires("a", "x")}, {"D"}}),
    [](const auto& info) { return info.param.name; });

// As repeated, but with the bar that cut_writes puts between the batches of one write.
std::string joined(const std::string& item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " | " : "") + item;
  return out;
}

// Cuts a whole queue into writes as the send task does: each write's
// batches as "|"-separated shapes.
std::vector<std::string> cut_writes(std::vector<Message> queued) {
  std::vector<std::string> writes;
  drain(std::move(queued), [&](Message first, auto& take_now, std::optional<Message>& carry) {
    std::string write;
    // Each turn may now yield several batches, which leave together; what does not fit is carried
    // into the next turn's write.
    for (const auto& batch : assemble_send_batches(std::move(first), take_now, carry)) {
      write += (write.empty() ? "" : " | ") + shape(batch);
    }
    // Unlike cut, this also records a turn that produced nothing, so a lone empty release shows up
    // as one empty string.
    writes.push_back(write);
  });
  return writes;
}

class Writes : public ::testing::TestWithParam<CutCase> {};

TEST_P(Writes, QueueCutIntoWrites) { EXPECT_EQ(cut_writes(GetParam().queued), GetParam().batches); }

// BatchesUpToTheLimit alternates ten grouped updates with ten desires, each a batch of its own: 16
// batches, or 8 pairs, fill the first write and 2 pairs remain. In FillsUpToTheEntryBudget, 600 +
// 400 reaches 1000 exactly, so the desires wait for the next write, where they share one batch.
INSTANTIATE_TEST_SUITE_P(
    Client, Writes,
    ::testing::Values(
        // The previous key's release, the next graph and its desire: one write.
        CutCase{"ReleaseGraphDesires", {release("a", 1), graph_update("a", 1, 1), desires("a", "x")},
                {"R(a:1) | G(a:1/1) | D"}},
        CutCase{"BatchesUpToTheLimit",
                many(20, [](std::size_t i) { return i % 2 ? desires("a", "x") : graph_update("a", 1, 1, "g", i); }),
                {joined("Gg(a:1/1) | D", 8), joined("Gg(a:1/1) | D", 2)}},
        // Only what carries fewer than 1000 entries takes another batch.
        CutCase{"LargeUpdateLeavesAlone", {graph_update("a", 1500, 0, "g"), desires("a", "x")}, {"Gg(a:1500/0)", "D"}},
        CutCase{"FillsUpToTheEntryBudget",
                {graph_update("a", 600, 0, "g"), graph_update("a", 400, 0, "h"), desires("a", "x"), desires("a", "y")},
                {"Gg(a:600/0) | Gg(a:400/0)", "D D"}},
        CutCase{"EmptyReleaseTakesNoPlace", {release("a", 0), desires("a", "x")}, {"D"}},
        CutCase{"NothingButAnEmptyRelease", {release("a", 0)}, {""}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
