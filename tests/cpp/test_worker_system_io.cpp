// The machine figures the heartbeat reads: interfaces, disks and the
// control group, each from a fake system root.

#include <gtest/gtest.h>

#include "proc_fixture.hpp"
#include "worker/base/cgroup.hpp"
#include "worker/heartbeat/refresh.hpp"
#include "worker/heartbeat/system_io.hpp"

using namespace zelkor::worker;
using namespace zelkor::worker::heartbeat;
using zelkor::test::ProcRoot;
using Totals = std::pair<std::uint64_t, std::uint64_t>;

// A line counts only when it has a colon, so the two header lines drop out. The first figure after
// the colon is bytes received and the ninth is bytes sent. eth0 has no space after its colon, so
// the name has to end at the colon itself. bad0 has too few figures and bad1 starts with a
// non-number; each loses its whole line without spoiling the others.
TEST(NetDev, EveryInterfaceWithItsReceivedAndSentBytes) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:   64272     486    0    0    0     0          0         0    64272     486    0    0    0     0       0 "
      "         0\n"
      "  eth0:73120520    1898    0    0    0     0          0         0   117676    1089    0    0    0     0       0 "
      "         0\n"
      "  bad0: 12 13\n"
      "  bad1: x 1 2 3 4 5 6 7 8\n";
  EXPECT_EQ(parse_net_dev(text), (std::vector<InterfaceCounters>{{"lo", 64272, 64272}, {"eth0", 73120520, 117676}}));
}

TEST(Diskstats, SectorsBecomeBytesAndOnlyWholeOwnDisksCount) {
  ProcRoot root;
  // Each entry gives sectors read, then sectors written, and a sector is 512 bytes. vda1 gets no
  // block device below, so it is left out as a partition.
  root.diskstats({{"vda", 10, 20}, {"vda1", 4, 8}, {"nvme0n1", 1, 2}, {"loop0", 100, 100}, {"zram0", 100, 100},
                  {"dm-0", 100, 100}});
  for (const char* disk : {"vda", "nvme0n1", "loop0", "zram0", "dm-0"}) root.block_device(disk);
  // Counting dm-0 as well would add its sectors on top of those of the disk it is stacked on.
  root.stacked_device("dm-0", "vda1");

  SystemIoLists lists(root.path());
  lists.refresh();
  EXPECT_EQ(lists.disks, (std::vector<DiskCounters>{{"vda", 10 * 512, 20 * 512}, {"nvme0n1", 512, 1024}}));
  // The sum puts written before read, the reverse of DiskCounters: 20 + 2 sectors written, 10 + 1
  // read.
  EXPECT_EQ(sum_device_io(lists.disks), Totals(22 * 512, 11 * 512));

  // Names with a path step are refused even though vda itself is a counted disk.
  EXPECT_FALSE(is_counted_disk(root.path(), "../vda"));
  EXPECT_FALSE(is_counted_disk(root.path(), ".."));
  // The first line is too short. The second has a non-number where the sectors read belong.
  EXPECT_TRUE(parse_diskstats("8 0 sda 1 2\n254 0 vdb 1 1 x 1 1 1 1 1 1\n").empty());
}

// The second sda adds nothing: 1000 + 2 written and 100 + 1 read.
TEST(Diskstats, ADiskListedTwiceUnderOneNameCountsOnce) {
  const std::vector<DiskCounters> disks{{"sda", 100, 1000}, {"sdb", 1, 2}, {"sda", 100, 1000}};
  EXPECT_EQ(sum_device_io(disks), Totals(1002, 101));
  EXPECT_EQ(sum_device_io({}), Totals(0, 0));
}

TEST(SystemIoLists, UnreadableFilesGiveEmptyLists) {
  ProcRoot root;
  SystemIoLists lists(root.path());
  // Old entries are planted so that a refresh that merely kept them on failure would show.
  lists.interfaces.push_back({"old", 1, 1});
  lists.disks.push_back({"old", 1, 1});
  lists.refresh();
  EXPECT_TRUE(lists.interfaces.empty());
  EXPECT_TRUE(lists.disks.empty());
  EXPECT_EQ(lists.bytes_sent(), 0u);
}

namespace {

// A process in group /work/w1 of a version-2 hierarchy mounted at
// /sys/fs/cgroup.
void cgroup_process(const ProcRoot& root, std::string_view group = "/work/w1") {
  // The version-2 group is the one on the "0::" line; the memory line above it must not be taken
  // for it.
  root.write("proc/self/cgroup", fmt::format("4:memory:/legacy\n0::{}\n", group));
  root.write("proc/self/mountinfo",
             "22 1 0:21 / /proc rw - proc proc rw\n"
             "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
}

}  // namespace

TEST(Cgroup, ReadsCurrentNonReclaimableAndLimit) {
  ProcRoot root;
  cgroup_process(root);
  root.write("sys/fs/cgroup/work/w1/memory.current", "1000000\n");
  root.write("sys/fs/cgroup/work/w1/memory.stat",
             "anon 600000\nfile 400000\nactive_file 150000\ninactive_file 250000\nshmem 0\n");
  root.write("sys/fs/cgroup/work/w1/memory.max", "4000000\n");
  // The middle figure is current minus active and inactive file pages: 1000000 - 150000 - 250000 =
  // 600000.
  EXPECT_EQ(read_cgroup_memory(root.path()), (CgroupReading{1000000, 600000, 4000000}));

  root.write("sys/fs/cgroup/work/w1/memory.max", "max\n");
  EXPECT_EQ(read_cgroup_memory(root.path()), (CgroupReading{1000000, 600000, std::nullopt}));
}

TEST(Cgroup, NothingWithoutAVersionTwoMemoryController) {
  ProcRoot root;
  // No files at all.
  EXPECT_EQ(read_cgroup_memory(root.path()), std::nullopt);
  // A hierarchy without the memory controller: no memory.current.
  cgroup_process(root);
  root.make_dir("sys/fs/cgroup/work/w1");
  EXPECT_EQ(read_cgroup_memory(root.path()), std::nullopt);
  // A group path that climbs out of the hierarchy is not followed.
  root.write("sys/fs/memory.current", "5\n");
  cgroup_process(root, "/../..");
  EXPECT_EQ(read_cgroup_memory(root.path()), std::nullopt);
}

TEST(Cgroup, PartOfTheHierarchyMountedShowsPathsFromItsRoot) {
  ProcRoot root;
  root.write("proc/self/cgroup", "0::/ctr/abc\n");
  // The mount shows only /ctr, so that prefix comes off the group path and /ctr/abc is read as abc
  // below the mount point. The \040 is mountinfo's octal escape for a space.
  root.write("proc/self/mountinfo", "30 22 0:26 /ctr /sys/fs/cgroup\\040x rw - cgroup2 cgroup2 rw\n");
  root.write("sys/fs/cgroup x/abc/memory.current", "300");
  // Without memory.stat nothing is subtracted, and without memory.max there is no limit.
  EXPECT_EQ(read_cgroup_memory(root.path()), (CgroupReading{300, 300, std::nullopt}));
}

TEST(Cgroup, TextRules) {
  // The outer optional tells whether the text parsed, the inner one whether there is a limit.
  EXPECT_EQ(parse_memory_max("max\n"), std::make_optional(std::optional<std::uint64_t>()));
  EXPECT_EQ(parse_memory_max("123\n"), std::optional<std::optional<std::uint64_t>>(123));
  EXPECT_EQ(parse_memory_max("-1"), std::nullopt);
  // 70 + 50 exceeds 100; the result stops at zero where unsigned subtraction would wrap.
  EXPECT_EQ(nonreclaimable_bytes(100, "active_file 70\ninactive_file 50\n"), 0u);
  EXPECT_EQ(cgroup2_path("1:cpu:/a\n0::/b/c\n"), "/b/c");
  EXPECT_EQ(cgroup2_path("1:cpu:/a\n"), std::nullopt);
}

TEST(Refresh, TotalsOfTheListsItReads) {
  ProcRoot root;
  root.net_dev({{"lo", 100, 200}, {"eth0", 1000, 2000}});
  root.diskstats({{"sda", 1, 2}, {"sda1", 1, 2}});
  root.block_device("sda");
  const Refreshed r = refresh_system(SystemIoLists(root.path()));
  // Loopback traffic is included: 100 + 1000. The disk figures below are sda's alone, since sda1
  // has no block device.
  EXPECT_EQ(r.net_received, 1100u);
  EXPECT_EQ(r.net_sent, 2200u);
  EXPECT_EQ(r.disk_read, 512u);
  EXPECT_EQ(r.disk_written, 1024u);
  EXPECT_EQ(r.cgroup, std::nullopt);
  EXPECT_EQ(r.lists.interfaces.size(), 2u);
  EXPECT_EQ(r.lists.root, root.path());
}
