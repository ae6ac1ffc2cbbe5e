// Spill and unspill throughput beside plain sequential file writes and reads
// of the same bytes, in the same run: 1 GiB of float64 arrays (64 arrays of
// 16 MiB), once a smooth ramp that compresses well and once random bits
// that do not. Each pass is timed from the first request to the last
// result, with the file sync off (the default) and on (ZELKOR_SPILL_FSYNC=1).
//
// Reads run twice: as the writes left the page cache, and after every file
// was synced and its pages dropped (posix_fadvise DONTNEED), so that they
// come from the device. The share of file pages cached just before each read
// pass is printed beside it (mincore).
//
// The directory is $ZELKOR_BENCH_DIR, else the system temporary directory.
// Figures are logical bytes (the arrays' size) per second, in GB/s.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/wire/data_value.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/queue.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/unspill_pipeline.hpp"

namespace {

using namespace zelkor;
namespace spill = worker::spill;
using core::Bytes;
using runtime::Async;

// Each array gets a file of its own, so this is also the number of files in a pass. The heading
// that main prints spells out "1 GiB" as text, so a change to either size has to change that text
// too.
constexpr std::size_t kArrays = 64;
constexpr std::size_t kArrayBytes = std::size_t{16} << 20;
// 64 * 16 MiB = 1,073,741,824 bytes. row() divides this by each pass's seconds, so a spill file
// that compressed to less still counts at full size.
constexpr std::size_t kTotal = kArrays * kArrayBytes;

// Arrays travel as borrowed memory (what a numpy value hands over), and come
// back as the decoded buffer itself: the codec adds no copy of its own.
class BorrowingCodec final : public worker::SerializeFn, public worker::DeserializeFn {
 public:
  // Takes only an ArrayMeta whose data is SharedBytes, which is what main builds; std::get throws
  // std::bad_variant_access on anything else.
  core::Result<core::SerializedValue> serialize(const core::DataValue& value) const override {
    const auto& meta = std::get<core::ArrayMeta>(value);
    const auto& bytes = std::get<core::SharedBytes>(meta.data);
    core::SerializedValue v;
    v.header = core::encode_array_header(8, "<f8", meta.shape);
    // The pointer and size refer to the array's own bytes, and the ForeignRef travels with them as
    // their owner.
    v.zero_copy_buffers.push_back(
        core::ZeroCopyBuffer{core::ForeignRef(std::make_shared<core::SharedBytes>(bytes)), bytes.data(), bytes.size()});
    v.buffer_itemsizes.push_back(8);
    return v;
  }
  // Takes the value by value so that its first buffer can be moved out. The header is ignored and
  // the result is plain Bytes rather than an array, which is the alternative unspill_values asks
  // for; a value without buffers gives empty Bytes.
  core::DataValue deserialize(core::SerializedValue value) const override {
    return core::DataValue(value.buffers.empty() ? Bytes{} : std::move(value.buffers.front()));
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The seed matters only for the incompressible kind, where each array differs; all compressible
// arrays hold the same ramp.
Bytes make_array(bool compressible, std::uint64_t seed) {
  Bytes out(kArrayBytes);
  // The generator's state must not start at zero, because shifts and xors turn zero into zero for
  // good. Seeds 1 to 64, the ones main passes, all give a nonzero start.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < kArrayBytes / 8; ++i) {
    std::uint64_t bits;
    if (compressible) {
      // The ramp restarts every 65536 elements, or 512 KiB: element 65535 is 1000 + 8191.875 =
      // 9191.875 and element 65536 is 1000.0 again. A 16 MiB array holds 32 such ramps.
      const double d = 1000.0 + static_cast<double>(i % 65536) * 0.125;
      std::memcpy(&bits, &d, 8);
    } else {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bits = x;
    }
    std::memcpy(out.data() + i * 8, &bits, 8);
  }
  return out;
}

// Must directly follow the call it checks, since perror prints whatever errno holds at that
// moment.
void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// dd-style: one open, sequential complete writes, one close per file.
double raw_write(const std::vector<std::string>& paths, const std::vector<core::SharedBytes>& arrays, bool fsync) {
  const auto t = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const int fd = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    must(fd >= 0, "open");
    std::size_t done = 0;
    // write may take fewer bytes than it was offered, so the loop goes on from `done` until the
    // whole array is out. A return of 0 counts as a failure, which keeps the loop from spinning.
    while (done < arrays[i].size()) {
      const ssize_t n = ::write(fd, arrays[i].data() + done, arrays[i].size() - done);
      must(n > 0, "write");
      done += static_cast<std::size_t>(n);
    }
    // Inside the timed span and once per file, so the "sync on" rows charge the plain files for
    // reaching the device as well.
    if (fsync) must(::fdatasync(fd) == 0, "fdatasync");
    ::close(fd);
  }
  return seconds_since(t);
}

// One exact-size block per file, filled by sequential reads.
double raw_read(const std::vector<std::string>& paths) {
  const auto t = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    must(fd >= 0, "open");
    struct stat st {};
    ::fstat(fd, &st);
    // Left uninitialized: zeroing 16 MiB that the reads overwrite anyway would be added to the
    // measured time.
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(st.st_size)) {
      const ssize_t n = ::read(fd, block.get() + done, static_cast<std::size_t>(st.st_size) - done);
      // Zero means the file ended before the size fstat gave, and fails like an error.
      must(n > 0, "read");
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  return seconds_since(t);
}

// The sync has to come first, because DONTNEED leaves dirty pages in the cache. Offset 0 with
// length 0 covers the file to its end.
void evict(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    must(fd >= 0, "open");
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Share of the files' pages in the page cache.
double cached_share(const std::vector<std::string>& paths) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t pages = 0, resident = 0;
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, and an empty file has no pages to count.
    if (size == 0) {
      ::close(fd);
      continue;
    }
    // The mapping is never read through, so taking the measure does not itself bring pages in. It
    // stays valid after the descriptor is closed.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) continue;
    // mincore fills one byte per page, a partial last page included: 10,000 bytes with 4096-byte
    // pages need 3 entries.
    std::vector<unsigned char> vec((size + page - 1) / page);
    if (::mincore(map, size, vec.data()) == 0) {
      pages += vec.size();
      // Only the lowest bit tells whether the page is resident; the other bits carry no defined
      // meaning.
      for (unsigned char v : vec) resident += v & 1;
    }
    ::munmap(map, size);
  }
  return pages == 0 ? 0.0 : double(resident) / double(pages);
}

// The parameters are references held across suspensions, so the caller must keep the pipeline,
// values, paths and codec alive while this coroutine runs.
Async<void> submit_all(const spill::SpillPipeline& p, const std::vector<core::DataValue>& values,
                       const std::vector<std::string>& paths, const worker::SerializeFn& codec) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto request = p.prepare(core::TaskKey("x-" + std::to_string(i)), paths[i], values[i], codec, core::steady_ns());
    co_await p.submit(std::move(*request));
  }
}

Async<void> unspill_all(const spill::UnspillPipeline& p, const std::vector<std::string>& paths) {
  // Key "x-i" goes with paths[i], the same pairing submit_all used when it wrote the files.
  for (std::size_t i = 0; i < paths.size(); ++i) co_await p.submit(paths[i], core::TaskKey("x-" + std::to_string(i)));
}

// The nanosecond fields are sums over all arrays, so stages that overlap can add up to more than
// `seconds`, which is elapsed time.
struct SpillRun {
  double seconds = 0;
  std::uint64_t stored = 0;
  std::uint64_t compress_ns = 0;
  std::uint64_t write_ns = 0;
  std::uint64_t fsync_ns = 0;
  core::CodecBuckets codecs{};
};

struct UnspillRun {
  double seconds = 0;
  std::uint64_t read_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
};

SpillRun spill_values(const std::vector<core::DataValue>& values, const std::vector<std::string>& paths, bool fsync) {
  runtime::EventLoop loop;
  // The closure is a temporary that lives until the end of the return statement, so the captured
  // references hold for as long as block_on drives the coroutine.
  return loop.block_on([&]() -> Async<SpillRun> {
    // Being static, it is shared by every call: disk writes recorded in one pass are still there
    // in later passes, across both kinds of data and both sync settings.
    static const auto metrics = std::make_shared<worker::WorkerIoMetrics>();  // lives as long as a worker
    auto [tx, rx] = runtime::unbounded_queue<spill::SpillResult>();
    spill::SpillSettings settings;
    settings.fsync = fsync;
    BorrowingCodec codec;
    SpillRun run;
    const auto t = std::chrono::steady_clock::now();
    {
      spill::SpillPipeline pipeline(*runtime::current_executor(), metrics, settings, std::move(tx));
      // Spawned rather than awaited, so that results are received, and their disk writes recorded,
      // while later arrays are still being submitted.
      runtime::spawn(*runtime::current_executor(), submit_all(pipeline, values, paths, codec));
      // One result is expected per array. Their order does not matter, as they are only added up.
      for (std::size_t i = 0; i < values.size(); ++i) {
        auto r = co_await rx.recv();
        // An empty `r` means the queue ended early, an empty outcome that this spill failed.
        // Either way the pass has no meaningful time, so the program stops.
        if (!r || !r->outcome) {
          std::fprintf(stderr, "spill failed: %s\n", r ? r->outcome.error().message.c_str() : "queue ended");
          std::exit(1);
        }
        // As the worker's spill loop does, so the codec choice sees the disk.
        metrics->record_disk_write(r->outcome->compressed_bytes, r->outcome->write_ns);
        run.stored += r->outcome->compressed_bytes;
        run.compress_ns += r->outcome->compress_ns;
        run.write_ns += r->outcome->write_ns;
        run.fsync_ns += r->outcome->fsync_ns;
        for (std::size_t c = 0; c < core::kCodecSlotCount; ++c) run.codecs.count[c] += r->outcome->codecs.count[c];
      }
    }
    // Read after the inner scope has closed, so the pipeline's construction and destruction are
    // part of the time.
    run.seconds = seconds_since(t);
    co_return run;
  }());
}

UnspillRun unspill_values(const std::vector<std::string>& paths, const core::SharedBytes& first) {
  runtime::EventLoop loop;
  return loop.block_on([&]() -> Async<UnspillRun> {
    UnspillRun run;
    // New for each call, unlike the static metrics in spill_values.
    auto metrics = std::make_shared<worker::WorkerIoMetrics>();
    auto [tx, rx] = runtime::unbounded_queue<spill::UnspillResult>();
    auto codec = std::make_shared<BorrowingCodec>();
    const auto t = std::chrono::steady_clock::now();
    {
      spill::UnspillPipeline pipeline(*runtime::current_executor(), metrics, codec, std::move(tx));
      runtime::spawn(*runtime::current_executor(), unspill_all(pipeline, paths));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto r = co_await rx.recv();
        if (!r || !r->result) {
          std::fprintf(stderr, "unspill failed: %s\n", r ? r->result.error().message.c_str() : "queue ended");
          std::exit(1);
        }
        // Compares the first result to arrive with the array behind paths[0]. Random arrays all
        // differ, so this passes only if that file's result comes first.
        if (i == 0 && std::get<Bytes>(*r->result) != first.to_bytes()) {
          std::fprintf(stderr, "unspilled bytes differ\n");
          std::exit(1);
        }
        run.read_ns += r->read_ns;
        run.decompress_ns += r->decompress_ns;
        run.deserialize_ns += r->deserialize_ns;
      }
    }
    run.seconds = seconds_since(t);
    co_return run;
  }());
}

// The containers' codecs with their buffer counts, e.g. "raw 40, lz4 24".
std::string codec_mix(const core::CodecBuckets& codecs) {
  std::string out;
  for (std::size_t c = 0; c < core::kCodecSlotCount; ++c) {
    if (codecs.count[c] == 0) continue;
    // Tests the text so far, not the index, so skipped codecs at the front leave no stray comma.
    if (!out.empty()) out += ", ";
    out += std::string(core::kCodecLabels[c]) + " " + std::to_string(codecs.count[c]);
  }
  return out;
}

void row(const char* data, const char* sync, const char* phase, double raw_s, double spill_s, double raw_cached,
         double spill_cached) {
  // With raw_s = 0.5 and spill_s = 1.0 this gives 2.15 and 1.07 GB/s, and a ratio of 50%: above
  // 100% the spill path is the faster one.
  const double raw = kTotal / raw_s / 1e9, ours = kTotal / spill_s / 1e9;
  std::printf("%-14s %-5s %-22s %8.2f %8.2f %6.0f%%", data, sync, phase, raw, ours, 100.0 * ours / raw);
  // A negative raw_cached means that the phase has no cache figures, as for writes.
  if (raw_cached >= 0) std::printf("   %3.0f%% / %3.0f%%", 100 * raw_cached, 100 * spill_cached);
  std::printf("\n");
}

}  // namespace

int main() {
  const char* base = std::getenv("ZELKOR_BENCH_DIR");
  const std::filesystem::path root = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::string tmpl = (root / "zelkor-bench-spill-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and `tmpl` holds
  // the real name only after this call.
  must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const std::string dir = tmpl;

  std::printf("spill vs plain files, %zu arrays x %zu MiB = 1 GiB, in %s\n", kArrays, kArrayBytes >> 20, dir.c_str());
  std::printf("%-14s %-5s %-22s %8s %8s %7s   %s\n", "data", "sync", "phase", "raw GB/s", "ours", "ratio",
              "cached before (raw / ours)");
  for (bool compressible : {true, false}) {
    std::vector<core::SharedBytes> arrays;
    std::vector<core::DataValue> values;
    for (std::size_t i = 0; i < kArrays; ++i) {
      arrays.emplace_back(make_array(compressible, i + 1));
      // The shape is one dimension of 16 MiB / 8 = 2,097,152 elements.
      values.push_back(core::ArrayMeta::owned(arrays.back(), "<f8", {kArrayBytes / 8}, 8));
    }
    const char* data = compressible ? "compressible" : "incompressible";
    for (bool fsync : {false, true}) {
      std::vector<std::string> raw_paths, spill_paths;
      for (std::size_t i = 0; i < kArrays; ++i) {
        raw_paths.push_back(dir + "/raw-" + std::to_string(i));
        spill_paths.push_back(dir + "/x-" + std::to_string(i) + ".spill");
      }
      const char* sync = fsync ? "on" : "off";
      // Two rounds, the order of raw and ours swapped in the second; the
      // better figure of each counts.
      double rw = 1e9, rr = 1e9, rr2 = 1e9, rc = 0, rc2 = 0, sc = 0, sc2 = 0;
      // The first member is `seconds`, so the first real run always beats this start value. The
      // whole struct is replaced, which keeps the stage times and the total from the same run.
      SpillRun sw{1e9};
      UnspillRun sr{1e9}, sr2{1e9};
      for (int round = 0; round < 2; ++round) {
        const bool raw_first = round == 0;
        auto write_raw = [&] { rw = std::min(rw, raw_write(raw_paths, arrays, fsync)); };
        auto write_ours = [&] {
          SpillRun r = spill_values(values, spill_paths, fsync);
          if (r.seconds < sw.seconds) sw = r;
        };
        // The comma operator runs its operands left to right, so each branch is two passes in a
        // fixed order.
        if (raw_first) write_raw(), write_ours(); else write_ours(), write_raw();
        // Has to come before the read passes, which would themselves fill the cache.
        const double c1 = cached_share(raw_paths), c2 = cached_share(spill_paths);
        auto read_raw = [&](double& best) { best = std::min(best, raw_read(raw_paths)); };
        auto read_ours = [&](UnspillRun& best) {
          UnspillRun r = unspill_values(spill_paths, arrays[0]);
          if (r.seconds < best.seconds) best = r;
        };
        if (raw_first) read_raw(rr), read_ours(sr); else read_ours(sr), read_raw(rr);
        evict(raw_paths);
        evict(spill_paths);
        // Measured after the eviction, to show how much of it took effect before the device reads.
        const double c3 = cached_share(raw_paths), c4 = cached_share(spill_paths);
        if (raw_first) read_raw(rr2), read_ours(sr2); else read_ours(sr2), read_raw(rr2);
        // Keeps the higher share of the two rounds, whichever round had the best time: 0% and 3%
        // after eviction print as 3%.
        rc = std::max(rc, c1), sc = std::max(sc, c2), rc2 = std::max(rc2, c3), sc2 = std::max(sc2, c4);
      }
      row(data, sync, "write", rw, sw.seconds, -1, -1);
      row(data, sync, "read, as written", rr, sr.seconds, rc, sc);
      row(data, sync, "read, pages dropped", rr2, sr2.seconds, rc2, sc2);
      std::printf("%-14s %-5s stored %.1f MiB (%s); spill compress %.2f s, write %.2f s, sync %.2f s;\n", "", "",
                  double(sw.stored) / double(1 << 20), codec_mix(sw.codecs).c_str(), sw.compress_ns / 1e9,
                  sw.write_ns / 1e9, sw.fsync_ns / 1e9);
      // Stage times are printed for the dropped-pages reads only; those of `sr` are not shown.
      std::printf("%-14s %-5s unspill (pages dropped) read %.2f s, decompress %.2f s, deserialize %.2f s\n", "", "",
                  sr2.read_ns / 1e9, sr2.decompress_ns / 1e9, sr2.deserialize_ns / 1e9);
      // Removed here so that the next sync setting, which uses the same names, creates its files
      // anew.
      for (const auto& p : raw_paths) std::filesystem::remove(p);
      for (const auto& p : spill_paths) std::filesystem::remove(p);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
