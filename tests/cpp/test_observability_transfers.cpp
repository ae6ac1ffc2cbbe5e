// The data-movement reports: pending transfers folded per key and source,
// the transfer figures per prefix, and the transfer and spill figures side
// by side, from hand-built scheduler states.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "scheduler/observability/compression.hpp"
#include "scheduler/observability/transfers.hpp"
#include "scheduler_fixture.hpp"
#include "core/scheduler/table_setup.hpp"

using zelkor::core::scheduler::testing::TableSetup;

namespace zelkor::scheduler::observability {
namespace {

using core::scheduler::testing::tables_for_setup;
using core::scheduler::testing::transfers_for_setup;

using core::SpillPrefixMetrics;
using core::TransferPrefixMetrics;
using core::scheduler::PendingTransfer;
using core::scheduler::TransferId;
using core::scheduler::testing::SchedulerTest;
namespace ev = core::scheduler::ev;

// Builds pending transfers, transfer-start events and per-prefix byte counters by hand, then
// checks the reports computed from them, both as structs and as exact JSON. The fixture's two
// helpers write straight into the scheduler state: one fills the pending table, the other moves
// the state's clock and logs an event, which the report later matches to pending rows to work out
// ages. The prefix tests bypass those helpers and assign counters to live workers and to the
// tables of departed ones, so that the sums must draw on both.
class TransfersTest : public SchedulerTest {
 protected:
  // The table key is the data key plus the destination, while the source sits in the value. Tests
  // therefore vary `to` to get several entries for one data key. An empty `for_task` makes the
  // data key its own requesting task.
  void pending(std::string key, std::string from, std::string to, std::int64_t nbytes, std::uint64_t copies,
               std::string for_task = "") {
    transfers_for_setup(state()).pending_transfers.emplace(
        TransferId{core::TaskKey(key), core::WorkerAddress(to)},
        PendingTransfer{core::TaskKey(for_task.empty() ? key : for_task), core::WorkerAddress(from), nbytes, copies});
  }
  // A transfer_start event stamped `us` microseconds after the state's creation.
  void started(std::string key, std::string from, std::string to, std::uint64_t us) {
    // The clock has to move before the event is logged, because the event takes its stamp from the
    // state's time. Microseconds become nanoseconds here: 500 gives `mono_ns_` + 500,000. The wall
    // clock stays put.
    TableSetup::set_time(state(), core::scheduler::Time{now_ns_, mono_ns_ + us * 1000});
    TableSetup::log_event(state(), ev::TransferStart{core::TaskKey(key), core::WorkerAddress(from),
                                                     core::WorkerAddress(to), 0, std::nullopt});
  }
};

TEST_F(TransfersTest, FoldsDestinationsWeighsRequestsAndRanksByBytes) {
  pending("x", "A", "C", 100, 1, "t");
  pending("x", "A", "B", 100, 1, "t");
  pending("x", "E", "F", 100, 1);  // the same key from another holder: a row of its own
  pending("y", "A", "B", 10, 3);   // three requests share it
  pending("z", "A", "D", 50, 0);   // a count of 0 still weighs 1
  started("x", "A", "C", 500);
  started("x", "A", "C", 3000);  // a later start of the same pair replaces the earlier
  started("x", "A", "B", 1000);
  started("x", "E", "F", 9000);  // after "now": no negative age

  // The arguments after the state are the row limit, the timestamp to print and "now" in
  // microseconds since the state's creation, the same scale `started` uses.
  TransfersReport r = compute_transfers_report(state(), 50, 7, 5000);
  // Five pending entries fold into four rows, since the two transfers of x from A differ just in
  // destination.
  EXPECT_EQ(r.total, 5u);
  EXPECT_EQ(r.returned, 4u);
  // Weighted sizes in turn: x from A is 2 * 100, x from E is 100, y is 10 * 3 and z is 50 * 1,
  // which makes 380. The rows rank by these products, so z at 50 comes before y at 30.
  EXPECT_EQ(r.total_bytes, 200 + 100 + 30 + 50);
  ASSERT_EQ(r.transfers.size(), 4u);
  const TransferInfo& x = r.transfers[0];
  EXPECT_EQ(x.data_key, "x");
  EXPECT_EQ(x.from_worker, "A");
  EXPECT_EQ(x.to_workers, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(x.for_task, "t");
  // `nbytes` stays the size of one copy, while `total_bytes` adds up both destinations.
  EXPECT_EQ((std::array{x.nbytes, x.total_bytes}), (std::array<std::int64_t, 2>{100, 200}));
  // The start at 500 was replaced by the one at 3000, so B's 1000 is the oldest left: (5000 -
  // 1000) / 1000 = 4 ms. Had the replaced start counted, the wait would have been measured from
  // 500.
  EXPECT_EQ(x.oldest_age_ms, 4u);  // the older of the two starts, 1000 us
  EXPECT_EQ(r.transfers[1].from_worker, "E");
  EXPECT_EQ(r.transfers[1].oldest_age_ms, 0u);
  EXPECT_EQ(r.transfers[2].data_key, "z");
  EXPECT_EQ(r.transfers[2].total_bytes, 50);
  // No start was logged for z, so its age is absent, which differs from the 0 given to a start
  // later than "now".
  EXPECT_FALSE(r.transfers[2].oldest_age_ms.has_value());
  EXPECT_EQ(r.transfers[3].total_bytes, 30);

  // The limit cuts the rows but not the totals: one row is returned while `total` stays 5 and
  // `total_bytes` stays 380.
  EXPECT_EQ(transfers_json(compute_transfers_report(state(), 1, 7, 5000)),
            R"({"timestamp_ms":7,"total":5,"returned":1,"total_bytes":380,"transfers":[)"
            R"({"data_key":"x","from_worker":"A","to_workers":["B","C"],"for_task":"t","nbytes":100,)"
            R"("total_bytes":200,"oldest_age_ms":4}]})");
  TransfersReport none = compute_transfers_report(state(), 0, 7, 5000);
  EXPECT_EQ((std::array<std::int64_t, 3>{static_cast<std::int64_t>(none.total),
                                         static_cast<std::int64_t>(none.returned), none.total_bytes}),
            (std::array<std::int64_t, 3>{5, 0, 380}));
}

TEST_F(TransfersTest, HugeSizesSaturate) {
  // Three times half of INT64_MAX does not fit in 64 signed bits, so the row's product must clamp.
  // The second entry then adds to a sum already at the maximum, which checks the clamp on the
  // grand total as well.
  pending("big", "A", "B", INT64_MAX / 2, 3);
  pending("big2", "A", "B", INT64_MAX / 2, 1);
  TransfersReport r = compute_transfers_report(state(), 50, 0, 0);
  EXPECT_EQ(r.transfers[0].total_bytes, INT64_MAX);
  EXPECT_EQ(r.total_bytes, INT64_MAX);
}

TEST_F(TransfersTest, NothingPending) {
  EXPECT_EQ(transfers_json(compute_transfers_report(state(), 50, 3, 0)),
            R"({"timestamp_ms":3,"total":0,"returned":0,"total_bytes":0,"transfers":[]})");
}

// Sets the two logical byte counts, which are the figures the ranking tests depend on; the other
// members keep their defaults.
TransferPrefixMetrics net(std::uint64_t send, std::uint64_t recv) {
  TransferPrefixMetrics m;
  m.send_logical_bytes = send;
  m.recv_logical_bytes = recv;
  return m;
}

SpillPrefixMetrics disk(std::uint64_t spill, std::uint64_t unspill) {
  SpillPrefixMetrics m;
  m.spill_logical_bytes = spill;
  m.unspill_logical_bytes = unspill;
  return m;
}

std::vector<std::string> transfer_prefix_names(const TransferPrefixesReport& r) {
  std::vector<std::string> out;
  for (const auto& row : r.prefixes) out.push_back(row.prefix);
  return out;
}

TEST_F(TransfersTest, TransferPrefixesSumWorkersAndDepartedAndRankByBytes) {
  add_worker("a");
  add_worker("b");
  TransferPrefixMetrics half = net(1, 5);
  half.send_msgs = 1.5;
  // One call adds to three arrays at the codec's slot: 8 logical bytes, 3 wire bytes and a count
  // of 1. Lz4 is slot 1, as the JSON arrays below show.
  half.codecs.add(core::CodecSlot::Lz4, 8, 3);
  setup_w("a").metrics.transfer_prefixes = {{"p", half}, {"q", net(7, 5)}, {"zero", net(0, 0)}};
  setup_w("b").metrics.transfer_prefixes = {{"p", half}};
  tables_for_setup(state()).departed_transfer_prefixes[core::SharedText("r")] = net(0, 20);

  TransferPrefixesReport r = compute_transfer_prefixes_report(state(), 1);
  // recv first (r 20, then p and q at 10 and 5 .. p sums to 10), then send.
  EXPECT_EQ(transfer_prefix_names(r), (std::vector<std::string>{"r", "p", "q", "zero"}));
  const TransferPrefixMetrics& p = r.prefixes[1].metrics;
  // Both workers hold the same figures for p, so the row doubles them: 1.5 + 1.5 messages, 5 + 5
  // received bytes and 3 + 3 wire bytes under lz4. Message counts are fractional, hence the
  // comparison with a double.
  EXPECT_EQ(p.send_msgs, 3.0);
  EXPECT_EQ(p.recv_logical_bytes, 10u);
  EXPECT_EQ(p.codecs.wire[1], 6u);

  // Ties on received bytes go by sent bytes.
  setup_w("b").metrics.transfer_prefixes = {{"s", net(9, 5)}};
  EXPECT_EQ(transfer_prefix_names(compute_transfer_prefixes_report(state(), 1)),
            (std::vector<std::string>{"r", "s", "q", "p", "zero"}));

  // A report built by hand pins the text apart from the summing. `recv_msgs` prints as 0.0 because
  // message counts are floating point, while the byte and key counts print as integers.
  const std::string json = transfer_prefixes_json(TransferPrefixesReport{4, {TransferPrefixRow{"p", half}}});
  EXPECT_EQ(json,
            R"({"timestamp_ms":4,"prefixes":[{"prefix":"p","send_msgs":1.5,"send_keys":0,"send_logical_bytes":1,)"
            R"("send_wire_bytes":0,"send_serialize_ns":0,"send_queue_ns":0,"send_compress_ns":0,)"
            R"("send_write_queue_ns":0,"send_write_ns":0,"recv_msgs":0.0,"recv_keys":0,"recv_logical_bytes":5,)"
            R"("recv_wire_ns":0,"recv_queue_ns":0,"recv_decompress_ns":0,"recv_deserialize_ns":0,)"
            R"("codecs":{"logical":[0,8,0,0,0],"wire":[0,3,0,0,0],"count":[0,1,0,0,0]}}]})");
}

std::vector<std::string> compression_prefix_names(const CompressionPrefixesReport& r) {
  std::vector<std::string> out;
  for (const auto& row : r.prefixes) out.push_back(row.prefix);
  return out;
}

TEST_F(TransfersTest, CompressionPrefixesJoinNetAndDisk) {
  // The codec names are written even with no prefixes, so a reader can label the slots of the
  // per-codec arrays by position.
  EXPECT_EQ(compression_prefixes_json(compute_compression_prefixes_report(state(), 2)),
            R"({"timestamp_ms":2,"codecs":["raw","lz4","lz4+shuffle","zstd","zstd+shuffle"],"prefixes":[]})");

  add_worker("a");
  add_worker("b");
  SpillPrefixMetrics spilled = disk(4, 1);
  spilled.codecs.add(core::CodecSlot::Zstd, 4, 2);
  setup_w("a").metrics.transfer_prefixes = {{"sent", net(3, 3)}};
  setup_w("a").metrics.spill_prefixes = {{"both", spilled}, {"zero", disk(0, 0)}};
  setup_w("b").metrics.spill_prefixes = {{"both", spilled}, {"b", disk(6, 0)}};
  // The network side of "both" comes from a departed worker and its disk side from two live ones,
  // so the join has to match prefixes across separate tables.
  tables_for_setup(state()).departed_transfer_prefixes[core::SharedText("both")] = net(1, 0);
  tables_for_setup(state()).departed_spill_prefixes[core::SharedText("a")] = disk(6, 0);  // a worker that left

  CompressionPrefixesReport r = compute_compression_prefixes_report(state(), 2);
  // both: 1 + 2 * 5 = 11; a, b and sent: 6 each, by name; zero last.
  EXPECT_EQ(compression_prefix_names(r), (std::vector<std::string>{"both", "a", "b", "sent", "zero"}));
  const CompressionPrefixRow& both = r.prefixes[0];
  // Stops the test if either side is missing, since the lines below dereference the optional.
  ASSERT_TRUE(both.net.has_value() && both.disk.has_value());
  EXPECT_EQ(both.disk->spill_logical_bytes, 8u);
  // Zstd is slot 3. Each of the two workers added 4 logical bytes in one call, giving 8 bytes and
  // a count of 2.
  EXPECT_EQ(both.disk->codecs.logical, (std::array<std::uint64_t, 5>{0, 0, 0, 8, 0}));
  EXPECT_EQ(both.disk->codecs.count, (std::array<std::uint64_t, 5>{0, 0, 0, 2, 0}));
  // Row 1 is prefix a, known from spills alone, and row 3 is "sent", known from transfers alone.
  // The missing side stays empty instead of turning into a set of zeros.
  EXPECT_FALSE(r.prefixes[1].net.has_value());
  EXPECT_FALSE(r.prefixes[3].disk.has_value());

  const boost::json::object json = boost::json::parse(compression_prefixes_json(r)).as_object();
  const auto& rows = json.at("prefixes").as_array();
  // In the JSON an empty side is left out altogether, not written as null.
  EXPECT_FALSE(rows.at(1).as_object().contains("net"));
  EXPECT_FALSE(rows.at(3).as_object().contains("disk"));
  std::vector<std::string> disk_keys;
  // Boost.JSON objects iterate in insertion order, so parsing keeps the order of the text and this
  // loop checks the order in which members were written.
  for (const auto& m : rows.at(0).at("disk").as_object()) disk_keys.emplace_back(m.key());
  EXPECT_EQ(disk_keys, (std::vector<std::string>{"spill_keys", "spill_logical_bytes", "spill_disk_bytes",
                                                 "spill_serialize_ns", "spill_compress_ns", "spill_write_ns",
                                                 "unspill_keys", "unspill_logical_bytes", "unspill_read_ns",
                                                 "unspill_decompress_ns", "unspill_deserialize_ns", "codecs"}));
  EXPECT_EQ(rows.at(0).at("net").at("send_logical_bytes"), 1);
}

}  // namespace
}  // namespace zelkor::scheduler::observability
