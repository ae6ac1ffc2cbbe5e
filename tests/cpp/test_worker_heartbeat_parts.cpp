// The pure pieces of the heartbeat: rates, the per-prefix tables, the state
// step (pausing, resuming, the I/O-check kick), filling the record and the
// bandwidth overrides.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "worker/heartbeat/bandwidth_override.hpp"
#include "worker/heartbeat/metrics.hpp"
#include "worker/heartbeat/prefix_tables.hpp"
#include "worker/heartbeat/rates.hpp"
#include "worker/heartbeat/state_reads.hpp"
#include "worker/worker_settings.hpp"
#include "worker_fixture.hpp"
#include "core/worker/table_setup.hpp"

using zelkor::core::worker::testing::tables_for_setup;

using namespace zelkor;
using namespace zelkor::worker::heartbeat;
using namespace std::chrono_literals;

TEST(Rates, DifferencesPerSecondFlooredAtZero) {
  struct Case {
    std::uint64_t now, before;
    double dt, want;
  };
  // The first case is (3000 - 1000) / 2. A counter that went down gives 0 where unsigned
  // subtraction would wrap, and a zero or negative time gives 0 without dividing. The last case
  // checks that the largest 64-bit count goes through as a double and does not overflow a signed
  // type.
  const Case cases[] = {
      {3000, 1000, 2.0, 1000.0},
      {1000, 3000, 2.0, 0.0},  // counter went down
      {3000, 1000, 0.0, 0.0},
      {3000, 1000, -1.0, 0.0},
      {std::numeric_limits<std::uint64_t>::max(), 0, 1.0, 18446744073709551615.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(rate(c.now, c.before, c.dt), c.want) << c.now << " " << c.before;
}

TEST(Rates, ExternalTrafficIsWhatTheFramedConnectionsDidNotMove) {
  // The interfaces moved 4000 bytes and the framed connections 2000 of them; the other 2000 over 2
  // s give 1000. The next two cases would have a negative remainder, which is floored at 0.
  EXPECT_DOUBLE_EQ(external_rate(5000, 1000, 2500, 500, 2.0), 1000.0);
  // Framed bytes beyond the interfaces' (in-process or loopback-free counting).
  EXPECT_DOUBLE_EQ(external_rate(1100, 1000, 5000, 0, 1.0), 0.0);
  // Interface counters reset: nothing moved outside.
  EXPECT_DOUBLE_EQ(external_rate(10, 1000, 5, 0, 1.0), 0.0);
}

TEST(Rates, GilWaitIsAShareOfTheThreadsTime) {
  // Two threads had 2 s of thread time in 1 s of clock time, and waited 0.5 s of it: 25 percent.
  // With no elapsed time or no threads that base is 0, and the share is 0 instead of a division by
  // zero.
  EXPECT_DOUBLE_EQ(gil_wait_pct(500'000'000, 0, 1'000'000'000, 2), 25.0);
  EXPECT_DOUBLE_EQ(gil_wait_pct(500'000'000, 0, 0, 2), 0.0);
  EXPECT_DOUBLE_EQ(gil_wait_pct(500'000'000, 0, 1'000'000'000, 0), 0.0);
  EXPECT_DOUBLE_EQ(gil_wait_pct(0, 500, 1'000'000'000, 1), 0.0);  // counters reset
}

TEST(Rates, SystemRatesOfOneTick) {
  // The received count is higher here than in the later totals on purpose, to play an interface
  // reset inside an otherwise normal tick.
  const SystemTotals before{.net_sent = 1000, .net_received = 9000, .disk_written = 0, .disk_read = 4096,
                            .framed_written = 100, .framed_read = 100, .gil_wait_ns = 0};
  const SystemTotals now{.net_sent = 3000, .net_received = 1000, .disk_written = 2048, .disk_read = 4096,
                         .framed_written = 1100, .framed_read = 600, .gil_wait_ns = 200'000'000};
  const SystemRates r = system_rates(before, now, 2s, 1);
  // Over 2 s: 2000 bytes sent give 1000, and taking away the 1000 framed ones leaves 500 per
  // second.
  EXPECT_DOUBLE_EQ(r.send, 1000.0);
  EXPECT_DOUBLE_EQ(r.recv, 0.0);
  EXPECT_DOUBLE_EQ(r.external_send, 500.0);
  // The framed connections read 500 bytes while the interface counter fell, so there is nothing
  // left to call external.
  EXPECT_DOUBLE_EQ(r.external_recv, 0.0);
  EXPECT_DOUBLE_EQ(r.device_write, 1024.0);
  EXPECT_DOUBLE_EQ(r.device_read, 0.0);
  // 200 ms of waiting out of 2 s for one thread.
  EXPECT_DOUBLE_EQ(r.gil_wait_pct, 10.0);

  // The same totals with no time between them: each rate checked is 0, so two ticks at one instant
  // do no harm to the record.
  const SystemRates none = system_rates(before, now, 0s, 1);
  EXPECT_DOUBLE_EQ(none.send, 0.0);
  EXPECT_DOUBLE_EQ(none.device_write, 0.0);
  EXPECT_DOUBLE_EQ(none.gil_wait_pct, 0.0);
}

TEST(PrefixTables, The513thPrefixLandsInOther) {
  SpillPrefixTable spills;
  // p0 to p511 fill the table up to its limit of named prefixes.
  for (int i = 0; i < 512; ++i) spill_prefix_entry(spills, fmt::format("p{}", i)).spill_keys += 1;
  // Both new prefixes find the table full and share one entry, so their counts add up: 5 + 7 = 12.
  spill_prefix_entry(spills, "late").spill_keys += 5;
  spill_prefix_entry(spills, "later").spill_keys += 7;
  // A prefix that already has an entry keeps using it when the table is full: 1 from the loop and
  // 1 from here.
  spill_prefix_entry(spills, "p7").spill_keys += 1;
  // 512 named prefixes and the shared entry, which comes on top of the limit.
  EXPECT_EQ(spills.size(), 513u);
  EXPECT_EQ(spills.at("(other)").spill_keys, 12u);
  EXPECT_EQ(spills.at("p7").spill_keys, 2u);
  EXPECT_FALSE(spills.contains("late"));

  worker::TransferPrefixTable transfers;
  // t0 to t511 get entries of their own; t512 is the first to go to the shared one, with its
  // single key.
  for (int i = 0; i < 513; ++i) transfer_prefix_entry(transfers, fmt::format("t{}", i)).recv_keys += 1;
  EXPECT_EQ(transfers.size(), 513u);
  EXPECT_EQ(transfers.at("(other)").recv_keys, 1u);
  EXPECT_FALSE(transfers.contains("t512"));
}

TEST(PrefixTables, ReceivedMessageSharedByBytes) {
  worker::TransferPrefixTable table;
  // The shares of the 400 bytes are 0.75, 0.25 and 0. The first two keys both belong to prefix x;
  // the tuple-like key belongs to y, the part of its quoted name before the dash.
  const ReceivedItem items[] = {{"x-1", 300}, {"x-2", 100}, {"('y-abc', 0)", 0}};
  record_recv_prefixes(table, items, 400,
                       ReceiveTimes{.wire_ns = 1000, .queue_ns = 3, .decompress_ns = 400, .deserialize_ns = 10});
  const auto& x = table.at("x");
  // The two shares of the message add up to one whole message, so the message counts over the
  // prefixes sum to the messages received.
  EXPECT_DOUBLE_EQ(x.recv_msgs, 1.0);
  EXPECT_EQ(x.recv_keys, 2u);
  EXPECT_EQ(x.recv_logical_bytes, 400u);
  EXPECT_EQ(x.recv_wire_ns, 1000u);
  EXPECT_EQ(x.recv_queue_ns, 2u);  // 2.25 + 0.75, each truncated
  EXPECT_EQ(x.recv_decompress_ns, 400u);
  const auto& y = table.at("y");
  // An item without bytes still counts as a key, though it gets no share of the message or of its
  // times.
  EXPECT_EQ(y.recv_keys, 1u);
  EXPECT_DOUBLE_EQ(y.recv_msgs, 0.0);
  EXPECT_EQ(y.recv_wire_ns, 0u);
}

TEST(PrefixTables, EmptyMessageSharedEvenly) {
  worker::TransferPrefixTable table;
  const ReceivedItem items[] = {{"a-1", 0}, {"a-2", 0}, {"b-1", 0}};
  // With a total of 0 bytes there is nothing to weigh by, so each of the three items takes a
  // third. Dividing by the total would not work here.
  record_recv_prefixes(table, items, 0, ReceiveTimes{.wire_ns = 100, .queue_ns = 0, .decompress_ns = 0, .deserialize_ns = 0});
  EXPECT_DOUBLE_EQ(table.at("a").recv_msgs, 2.0 / 3.0);
  // 100 / 3 is truncated to 33 for each item before adding, so the entries sum to 99 and the last
  // nanosecond is not recorded.
  EXPECT_EQ(table.at("a").recv_wire_ns, 66u);  // 33 per item
  EXPECT_EQ(table.at("b").recv_wire_ns, 33u);
  EXPECT_EQ(table.at("b").recv_keys, 1u);
}

namespace {

using core::worker::test_support::WorkerTest;

class HeartbeatStateStep : public WorkerTest {};

}  // namespace

TEST_F(HeartbeatStateStep, IdleAndDiskActivity) {
  EXPECT_TRUE(is_idle(s));
  EXPECT_FALSE(io_in_flight(s));
  // A receive that goes straight to disk counts as disk work in flight but, as checked below,
  // leaves active_io false. The two answers must not be merged into one.
  tables_for_setup(s).receiving_to_disk.insert(core::TaskKey("k"));
  EXPECT_TRUE(io_in_flight(s));
  core::WorkerMetrics m;
  fill_from_state(m, s);
  EXPECT_FALSE(m.active_io);  // the metric counts spills and unspills only
  // The task's input is held nowhere, so the task can only wait; a waiting task is already enough
  // for the worker not to be idle.
  compute("a", {core::TaskKey("missing")});
  EXPECT_FALSE(is_idle(s));
}

TEST_F(HeartbeatStateStep, RecordFromStateAndSharedMetrics) {
  hold("held", 100);  // first: its landing counts a receive
  core::worker::WorkerTables& t = tables_for_setup(s);
  t.managed_bytes += 11;  // beside the held value's 100
  // Each field gets a different number, so two fields swapped on the way to the record show up as
  // a wrong position in the lists compared below.
  t.spill_count = 1, t.spill_bytes = 2, t.spill_compressed_bytes = 3, t.write_ns = 4, t.fsync_ns = 5;
  t.unspill_count = 6, t.unspill_bytes = 7, t.unspill_compressed_bytes = 8, t.read_ns = 9;
  // Plain assignment, which also overwrites the receive that hold counted above; the checks then
  // see 12 and not 13.
  t.recv_count = 12, t.recv_bytes = 13, t.recv_keys = 14, t.recv_wire_ns = 15, t.recv_queue_ns = 16,
  t.recv_decompress_ns = 17, t.recv_deserialize_ns = 18;
  t.cgroup_current_bytes = 19, t.cgroup_nonreclaimable_bytes = 20;
  spill_prefix_entry(t.spill_prefixes, "x").spill_keys = 3;
  t.spilling.insert(core::TaskKey("k"));

  core::WorkerMetrics m;
  fill_from_state(m, s);
  // The 100 bytes of the held value and the 11 added by hand.
  EXPECT_EQ(m.managed_memory_bytes, 111u);
  EXPECT_EQ(m.data_count, 1u);
  EXPECT_EQ((std::vector<std::uint64_t>{m.spill_count, m.cumulative_spill_bytes, m.cumulative_spill_compressed_bytes,
                                        m.spill_write_ns, m.spill_fsync_ns, m.unspill_count, m.unspill_bytes,
                                        m.unspill_compressed_bytes, m.unspill_read_ns}),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ((std::vector<std::uint64_t>{m.recv_count, m.bytes_received, m.recv_keys, m.recv_wire_ns, m.recv_queue_ns,
                                        m.decompress_ns, m.deserialize_ns}),
            (std::vector<std::uint64_t>{12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(m.cgroup_current_bytes, 19u);
  EXPECT_EQ(m.cgroup_nonreclaimable_bytes, 20u);
  EXPECT_EQ(m.cgroup_memory_max, 0u);
  // This time a key stands in the spilling set, which does count as active I/O.
  EXPECT_TRUE(m.active_io);
  ASSERT_EQ(m.spill_prefixes.size(), 1u);
  EXPECT_EQ(m.spill_prefixes[0].first, "x");

  worker::WorkerIoMetrics io;
  io.serialize_ns = 1, io.bytes_sent = 2, io.send_count = 3, io.send_ns = 4, io.keys_sent = 5;
  io.wire_bytes_sent = 6, io.send_queue_ns = 7, io.send_write_queue_ns = 8, io.compress_ns = 9;
  // The gauges become 10, 20, 30 and so on up to 60, and their sum is 210.
  for (std::size_t g = 0; g < worker::kInFlightGaugeCount; ++g) io.in_flight[g] = 10 * (g + 1);
  io.transfer_prefixes.with([](worker::TransferPrefixTable& t) { transfer_prefix_entry(t, "y").send_keys = 4; });
  fill_from_io_metrics(m, io, 1000);
  EXPECT_EQ((std::vector<std::uint64_t>{m.serialize_ns, m.bytes_sent, m.send_count, m.send_ns, m.keys_sent,
                                        m.wire_bytes_sent, m.send_queue_ns, m.send_write_queue_ns, m.compress_ns}),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ((std::vector<std::uint64_t>{m.transfer_send_serialized_bytes, m.transfer_send_compressed_bytes,
                                        m.spill_serialized_bytes, m.spill_compressed_bytes,
                                        m.unspill_current_compressed_bytes, m.unspill_decompressed_bytes}),
            (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(m.inbound_in_flight_bytes, 1000u);
  // All gauges plus the inbound bytes: 210 + 1000.
  EXPECT_EQ(m.transient_memory_bytes, 1210u);
  ASSERT_EQ(m.transfer_prefixes.size(), 1u);
  EXPECT_EQ(m.transfer_prefixes[0].second.send_keys, 4u);

  fill_from_io_metrics(m, io, -50);  // a negative in-flight count reads as 0
  EXPECT_EQ(m.inbound_in_flight_bytes, 0u);
  // The same record is filled a second time: the sum is computed anew, 210 + 0, and not added to
  // the earlier 1210.
  EXPECT_EQ(m.transient_memory_bytes, 210u);

  // Without allocator figures the fields stay at 0; a later call with figures fills them.
  fill_allocator(m, std::nullopt);
  EXPECT_EQ(m.allocator_free_bytes, 0u);
  fill_allocator(m, worker::malloc_trim::AllocatorStats{1, 2, 3, 4, 5});
  EXPECT_EQ((std::vector<std::uint64_t>{m.allocator_arena_bytes, m.allocator_allocated_bytes, m.allocator_free_bytes,
                                        m.allocator_mmap_bytes, m.allocator_releasable_top_bytes}),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(BandwidthOverride, PositiveGigabytesPerSecond) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<double> want;
  };
  // A gigabyte is 10^9 bytes here, so "0.5" gives 500000000. Zero, negative, non-finite and
  // unreadable texts, a leading blank and an unset variable all count as no override.
  const Case cases[] = {
      {"0.5", 500'000'000.0}, {"2", 2e9},           {"0", std::nullopt},   {"-1", std::nullopt},
      {"abc", std::nullopt},  {"", std::nullopt},   {"nan", std::nullopt}, {"inf", std::nullopt},
      {" 1", std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_bandwidth_gbps(c.text), c.want) << (c.text ? *c.text : "unset");
  }
}

TEST(BandwidthOverride, ReadOncePerProcess) {
  // No worker is built in this program before: this is the first reading.
  ::setenv("ZELKOR_NET_BANDWIDTH_GBPS", "1.5", 1);
  ::unsetenv("ZELKOR_DISK_BANDWIDTH_GBPS");
  EXPECT_EQ(worker::WorkerSettings::from_env().transfer.net_bandwidth_override, 1.5e9);
  ::setenv("ZELKOR_NET_BANDWIDTH_GBPS", "3", 1);
  // The variable now says 3, yet the value from the first reading stays. A test that needs another
  // value cannot get it by changing the environment later.
  EXPECT_EQ(worker::WorkerSettings::from_env().transfer.net_bandwidth_override, 1.5e9);
  ::unsetenv("ZELKOR_NET_BANDWIDTH_GBPS");
  // The disk variable was unset before the first reading, so the remembered answer is that there
  // is no override.
  EXPECT_EQ(worker::WorkerSettings::from_env().spill.disk_bandwidth_override, std::nullopt);
}
