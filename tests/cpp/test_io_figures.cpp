#include "core/worker/io_figures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worker/table_setup.hpp"

namespace zelkor::core::worker {
namespace {

std::vector<std::string> names(const std::vector<NamedFigure>& figures) {
  std::vector<std::string> out;
  for (const NamedFigure& f : figures) out.emplace_back(f.name);
  return out;
}

TEST(IoFiguresTest, CountersInOrderAndNoRateWithoutBytesAndTime) {
  WorkerStateData s("w", 1, SpillSettings{});
  WorkerTables& t = testing::tables_for_setup(s);
  t.spill_bytes = 1 << 20;  // bytes but no time: no rate
  t.read_ns = 5;            // time but no bytes: no rate
  EXPECT_EQ(names(spill_figures(s)),
            (std::vector<std::string>{"spill_count", "spill_bytes", "serialize_ns", "compress_ns", "write_ns",
                                      "fsync_ns", "unspill_count", "unspill_bytes", "read_ns", "decompress_ns",
                                      "deserialize_ns"}));
  EXPECT_EQ(names(receive_figures(s)),
            (std::vector<std::string>{"recv_count", "recv_bytes", "recv_ns", "deserialize_ns"}));
}

TEST(IoFiguresTest, RatesAreMibPerSecondOverEveryStage) {
  WorkerStateData s("w", 1, SpillSettings{});
  WorkerTables& t = testing::tables_for_setup(s);
  // 2 MiB over 1 s of serialize, compress, write and fsync together.
  t.spill_bytes = 2 << 20;
  t.serialize_ns = 100'000'000;
  t.compress_ns = 200'000'000;
  t.write_ns = 300'000'000;
  t.fsync_ns = 400'000'000;
  // 1 MiB over 0.5 s of read, decompress and deserialize.
  t.unspill_bytes = 1 << 20;
  t.read_ns = 250'000'000;
  t.decompress_ns = 125'000'000;
  t.deserialize_ns = 125'000'000;
  // 4 MiB over 2 s on the wire and deserializing; the spill's
  // deserialize_ns does not count here.
  t.recv_bytes = 4 << 20;
  t.recv_ns = 1'500'000'000;
  t.recv_deserialize_ns = 500'000'000;

  const std::vector<NamedFigure> spill = spill_figures(s);
  ASSERT_EQ(spill.size(), 13u);
  EXPECT_EQ(spill[11], (NamedFigure{"spill_mbps", 2.0}));
  EXPECT_EQ(spill[12], (NamedFigure{"unspill_mbps", 2.0}));
  EXPECT_EQ(spill[1], (NamedFigure{"spill_bytes", std::uint64_t{2 << 20}}));

  const std::vector<NamedFigure> receive = receive_figures(s);
  ASSERT_EQ(receive.size(), 5u);
  EXPECT_EQ(receive[3], (NamedFigure{"deserialize_ns", std::uint64_t{500'000'000}}));
  EXPECT_EQ(receive[4], (NamedFigure{"recv_mbps", 2.0}));
}

}  // namespace
}  // namespace zelkor::core::worker
