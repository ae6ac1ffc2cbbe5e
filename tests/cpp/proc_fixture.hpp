#pragma once
// A fake system root for the readers of /proc and /sys: files are written
// under a temporary directory, which the readers take as their root.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "worker_dirs.hpp"

namespace zelkor::test {

class ProcRoot {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }

  void write(std::string_view relative, std::string_view text) const {
    const auto file = dir_.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  void make_dir(std::string_view relative) const { std::filesystem::create_directories(dir_.path() / relative); }

  // Whole disks as /sys/block lists them; a stacked device lists the
  // device it is built on among its slaves.
  void block_device(std::string_view name) const { make_dir(std::string("sys/block/") + std::string(name)); }
  void stacked_device(std::string_view name, std::string_view member) const {
    write(std::string("sys/block/") + std::string(name) + "/slaves/" + std::string(member), "");
  }

  // /proc/net/dev with one line per (name, received, sent).
  void net_dev(std::initializer_list<std::tuple<const char*, std::uint64_t, std::uint64_t>> interfaces) const {
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    for (const auto& [name, rx, tx] : interfaces) {
      text += fmt::format("{:>6}: {:>8} 10 0 0 0 0 0 0 {:>8} 20 0 0 0 0 0 0\n", name, rx, tx);
    }
    write("proc/net/dev", text);
  }

  // /proc/diskstats with one line per (name, sectors read, sectors written).
  void diskstats(std::initializer_list<std::tuple<const char*, std::uint64_t, std::uint64_t>> devices) const {
    std::string text;
    for (const auto& [name, read, written] : devices) {
      text += fmt::format(" 254       0 {} 100 5 {} 50 200 7 {} 90 0 140 140 0 0 0 0 0 0\n", name, read, written);
    }
    write("proc/diskstats", text);
  }

 private:
  TempDir dir_;
};

}  // namespace zelkor::test
