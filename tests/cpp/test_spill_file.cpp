// Spill files: the byte layout, both readers against malformed files, the
// settings, file safety and the receive-to-disk path.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "comm/compression/containers.hpp"
#include "spill_fixture.hpp"
#include "worker/spill/receive_to_disk.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_settings.hpp"

namespace zelkor::test {
namespace {

namespace spill = worker::spill;
namespace compression = comm::compression;
using spill::ByteView;
using spill::ContainerPieces;
using spill::IoErrorKind;

// The result refers to the bytes of `b`, so `b` has to live until the call that uses the view has
// returned; a temporary lasts to the end of its full expression.
ByteView view(const Bytes& b) { return ByteView(b); }

// Writes a file of `header` and one container per buffer, as stored whole.
spill::IoResult<spill::WriteTimes> write_value(const std::string& path, const Bytes& header,
                                               const std::vector<Bytes>& containers, bool fsync = false) {
  // Each container becomes a single piece, so an empty one is passed as one empty piece. The
  // layout test passes the same case as no pieces at all, and both come out as a record of length
  // 0. The caller must check the returned result, because nothing is asserted here.
  std::vector<ContainerPieces> pieces;
  for (const auto& c : containers) pieces.push_back(ContainerPieces{view(c)});
  return spill::write_spill_file(path, view(header), pieces, fsync);
}

// Builds the expected file by hand instead of trusting the reader, so that a mistake shared by
// writer and reader would still show. The order is header length, header, container count, then a
// length and the bytes for each container.
TEST(SpillFile, WritesTheLayoutByteForByteAndReadsItsRanges) {
  SpillTempDir dir;
  const std::string path = dir.file("k_1.spill");
  const Bytes raw = compression::raw(view(bytes_of("abc")));
  const Bytes xy = bytes_of("xy"), z = bytes_of("z");
  // The third container arrives in two pieces; it is written as one record.
  std::vector<ContainerPieces> containers{{view(raw)}, {}, {view(xy), view(z)}};
  auto written = spill::write_spill_file(path, view(bytes_of("hdr")), containers, false);
  ASSERT_TRUE(written.has_value()) << written.error().text;

  Bytes expected;
  put_u64(expected, 3);
  put_bytes(expected, "hdr");
  put_u64(expected, 3);
  put_u64(expected, raw.size());
  expected.insert(expected.end(), raw.begin(), raw.end());
  put_u64(expected, 0);
  put_u64(expected, 3);
  put_bytes(expected, "xyz");
  EXPECT_EQ(read_file(path), expected);

  auto read = spill::read_file_only(path, "k");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->header, bytes_of("hdr"));
  EXPECT_EQ(read->size, expected.size());
  // Ranges point at the container bytes, past their length field. The first starts at 8 (header
  // length) + 3 (header) + 8 (count) + 8 (its own length) = 27.
  const std::uint64_t first = 8 + 3 + 8 + 8;
  const std::uint64_t second = first + raw.size() + 8;
  // The second container is empty, so the third starts only one length field later, at `second +
  // 8`. The offsets count from the start of the file and therefore index straight into `data`,
  // which holds the whole file.
  EXPECT_EQ(read->ranges, (std::vector<spill::BufferRange>{{first, raw.size()}, {second, 0}, {second + 8, 3}}));
  EXPECT_EQ(read->data.to_bytes(), expected);
}

TEST(SpillFile, ReadsBackWhatWasWritten) {
  // 40000 doubles take 320000 bytes, which puts this buffer on the compressed branch below, while
  // the 4 bytes of "tiny" are stored raw.
  const Bytes ramp = float64_bytes(40000, true);
  struct Case {
    const char* name;
    Bytes header;
    std::vector<Bytes> buffers;
    std::uint64_t file_size;  // 0: not checked
  };
  // An empty value still has its header length and its count, 8 + 8 = 16 bytes. One header byte
  // and one empty record add 1 + 8, giving 25. The size of compressed output is left unchecked.
  const std::vector<Case> cases = {
      {"empty value is 16 bytes", {}, {}, 16},
      {"empty buffer is a record of length 0", bytes_of("h"), {Bytes{}}, 16 + 1 + 8},
      {"compressed and raw buffers", bytes_of("header"), {ramp, bytes_of("tiny")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpillTempDir dir;
    const std::string path = dir.file("v.spill");
    std::vector<Bytes> containers;
    for (const auto& b : c.buffers) {
      // An empty buffer is stored as an empty container, without any framing; the reader must turn
      // that back into an empty buffer rather than try to decode it.
      containers.push_back(b.empty() ? Bytes{} : b.size() < 64 ? compression::raw(view(b)) : compression::compress_parallel(view(b)));
    }
    ASSERT_TRUE(write_value(path, c.header, containers).has_value());
    auto back = spill::read_spill_file_blocking(path, "v");
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->value.header, c.header);
    EXPECT_EQ(back->value.buffers, c.buffers);
    // The layout has no field for item sizes or for borrowed memory, so a value read from disk has
    // only its header and owned buffers.
    EXPECT_TRUE(back->value.zero_copy_buffers.empty());
    EXPECT_TRUE(back->value.buffer_itemsizes.empty());
    if (c.file_size != 0) { EXPECT_EQ(back->size, c.file_size); }
  }
}

TEST(SpillFile, OverwritesALongerFileAndIgnoresBytesAfterTheLastRecord) {
  SpillTempDir dir;
  const std::string path = dir.file("v.spill");
  // The old content is longer than the new file. The whole file is compared below because a stale
  // tail would go unnoticed by the reader, which stops after the counted records.
  write_file(path, Bytes(1000, 0xAB));
  const Bytes raw = compression::raw(view(bytes_of("data")));
  ASSERT_TRUE(write_value(path, bytes_of("h"), {raw}).has_value());
  Bytes expected;
  put_u64(expected, 1);
  put_bytes(expected, "h");
  put_u64(expected, 1);
  put_u64(expected, raw.size());
  expected.insert(expected.end(), raw.begin(), raw.end());
  EXPECT_EQ(read_file(path), expected);

  Bytes trailing = expected;
  put_bytes(trailing, "trailing garbage");
  write_file(path, trailing);
  auto back = spill::read_spill_file_blocking(path, "v");
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->value.buffers, std::vector<Bytes>{bytes_of("data")});
}

// Every strict prefix of a valid file, and files whose stored lengths lie,
// are invalid data naming the key, for both readers; nothing stays locked.
TEST(SpillFile, MalformedFilesAreInvalidDataNamingTheKey) {
  SpillTempDir dir;
  const std::string path = dir.file("v.spill");
  const Bytes c1 = compression::raw(view(bytes_of("first")));
  const Bytes c2 = compression::raw(view(bytes_of("second")));
  ASSERT_TRUE(write_value(path, bytes_of("hdr"), {c1, c2}).has_value());
  const Bytes valid = read_file(path);

  std::vector<std::pair<std::string, Bytes>> cases;
  // The full length is left out, since that file is valid. A cut at 0 gives an empty file, and a
  // cut at 11 ends right after the header, before the count.
  for (std::size_t n = 0; n < valid.size(); ++n) {
    cases.emplace_back("cut at " + std::to_string(n), Bytes(valid.begin(), valid.begin() + n));
  }
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Overwrites one stored length, lowest byte first as in the file. With the 3-byte header, the
  // header length is at 0, the count at 11, the first container length at 19 and the first
  // container at 27.
  auto with_u64_at = [&](std::size_t at, std::uint64_t v) {
    Bytes b = valid;
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  // The largest lengths catch a bounds check that adds before it compares: 8 + (2^64 - 1) wraps to
  // 7, which would look like an offset inside the file.
  cases.emplace_back("header length u64 max", with_u64_at(0, max));
  cases.emplace_back("header length past the end", with_u64_at(0, valid.size()));
  cases.emplace_back("buffer count u64 max", with_u64_at(11, max));
  // 2^60 records would need 2^63 bytes for their length fields alone. A count has to be held
  // against the file size before room is reserved for it.
  cases.emplace_back("buffer count 2^60", with_u64_at(11, std::uint64_t{1} << 60));
  cases.emplace_back("buffer count one too many", with_u64_at(11, 3));
  cases.emplace_back("container length u64 max", with_u64_at(19, max));
  // The first container starts at 27, so `valid.size() - 27` bytes are left, and this length asks
  // for one more than that.
  cases.emplace_back("container length one past the end", with_u64_at(19, valid.size() - 27 + 1));

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(path, bytes);
    auto only = spill::read_file_only(path, "('x', 3)");
    ASSERT_FALSE(only.has_value());
    EXPECT_EQ(only.error().kind, IoErrorKind::InvalidData);
    EXPECT_NE(only.error().text.find("('x', 3)"), std::string::npos) << only.error().text;
    auto whole = spill::read_spill_file_blocking(path, "('x', 3)");
    ASSERT_FALSE(whole.has_value());
    // Both readers must report the same kind and text, so a caller can treat a malformed file
    // alike whichever one it used.
    EXPECT_EQ(whole.error(), only.error());
    // `try_lock` makes a lock left behind by a failed read show up as a test failure instead of a
    // hang. It is released at once because the next case needs it.
    ASSERT_TRUE(spill::disk_mutex().try_lock());
    spill::disk_mutex().unlock();
    ASSERT_TRUE(spill::codec_mutex().try_lock());
    spill::codec_mutex().unlock();
  }
}

TEST(SpillFile, UndecodableContainerFailsOnlyTheDecodingReader) {
  SpillTempDir dir;
  const std::string path = dir.file("v.spill");
  Bytes bad = compression::raw(view(bytes_of("payload")));
  // Only a content byte changes, so all stored lengths still hold. `read_file_only` checks the
  // layout and not the containers, which leaves this error to the reader that decodes.
  bad.back() ^= 0xFF;  // the checksum no longer matches
  ASSERT_TRUE(write_value(path, bytes_of("h"), {bad}).has_value());
  EXPECT_TRUE(spill::read_file_only(path, "k").has_value());
  auto whole = spill::read_spill_file_blocking(path, "k");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind, IoErrorKind::InvalidData);
  // The text is the codec's own, unlike the layout errors, which name the key.
  EXPECT_EQ(whole.error().text, compression::decompress(view(bad), false).error().to_text());
  ASSERT_TRUE(spill::codec_mutex().try_lock());
  spill::codec_mutex().unlock();
}

TEST(SpillFile, SystemErrorsCarryTheSystemText) {
  SpillTempDir dir;
  auto missing = spill::read_file_only(dir.file("absent.spill"), "k");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::Os);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  // The writer does not create missing parent directories; it reports them as a system error.
  auto no_dir = write_value(dir.file("gone/v.spill"), bytes_of("h"), {});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().text, "No such file or directory (os error 2)");
}

TEST(SpillFile, FilesArePrivateAndNeverReachedThroughALink) {
  SpillTempDir dir;
  const std::string path = dir.file("v.spill");
  ASSERT_TRUE(write_value(path, bytes_of("h"), {}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The link leads to an existing file, so following it would replace the content. ELOOP is what
  // opening with O_NOFOLLOW gives for a link in the last path component, and the target's
  // unchanged bytes show that it was not truncated first.
  const std::string target = dir.file("target");
  write_file(target, bytes_of("keep me"));
  const std::string link = dir.file("link.spill");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through = write_value(link, bytes_of("h"), {});
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().os_code, ELOOP);
  EXPECT_EQ(read_file(target), bytes_of("keep me"));
  EXPECT_FALSE(spill::read_file_only(link, "k").has_value());
}

// A write that fails midway (here: the file-size limit) leaves no file.
TEST(SpillFile, FailedWriteLeavesNoFile) {
  SpillTempDir dir;
  const std::string path = dir.file("v.spill");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ ends the process by default. With it ignored, a write beyond the limit returns EFBIG,
  // which the writer can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 64 KiB is well over the 4096-byte limit, so the file has been created by the time writing
  // fails. Limit and handler are restored before the assertions, since a failing ASSERT returns
  // early and would leave them in force for later tests.
  auto result = write_value(path, bytes_of("h"), {Bytes(64 * 1024, 7)});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_code, EFBIG);
  EXPECT_FALSE(file_exists(path));
}

TEST(SpillSettings, SwitchesAreExactlyOneAndBandwidthIsPositiveGigabytes) {
  struct Case {
    const char* fsync;
    const char* no_compress;
    const char* spill_no_compress;
    const char* gbps;
    bool want_fsync;
    bool want_no_compress;
    std::optional<double> want_bandwidth;
  };
  // Only the exact text "1" turns a switch on, and either of the two compression variables is
  // enough to turn compression off. The bandwidth is scaled by 1e9, so "2.5" gives 2.5e9; zero,
  // negative, infinite and non-numeric text leave it unset.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, false, std::nullopt},
      {"1", nullptr, nullptr, "2.5", true, false, 2.5e9},
      {"true", "yes", "true", "0", false, false, std::nullopt},
      {" 1", "01", "1 ", "-1", false, false, std::nullopt},
      {"01", "1", nullptr, "abc", false, true, std::nullopt},
      {"", nullptr, "1", "+0.5", false, true, 0.5e9},
      {"1", nullptr, nullptr, "inf", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = worker::spill::SpillSettings::parse(c.fsync, c.no_compress, c.spill_no_compress, c.gbps);
    // A null `const char*` must not be streamed, so an unset variable is shown as a word.
    EXPECT_EQ(s.fsync, c.want_fsync) << (c.fsync ? c.fsync : "unset");
    EXPECT_EQ(s.no_compress, c.want_no_compress);
    EXPECT_EQ(s.disk_bandwidth_override, c.want_bandwidth) << (c.gbps ? c.gbps : "unset");
  }
}

TEST(SpillFile, SyncedWriteReadsBack) {
  SpillTempDir dir;
  const Bytes big(1 << 20, 3);
  const Bytes raw = compression::raw(view(big));
  // A sync has no effect that can be seen from here, so this checks that the syncing path writes
  // the same readable file.
  auto synced = write_value(dir.file("a.spill"), bytes_of("h"), {raw}, true);
  ASSERT_TRUE(synced.has_value());
  auto back = spill::read_spill_file_blocking(dir.file("a.spill"), "a");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value.buffers, std::vector<Bytes>{big});
}

TEST(ReceiveToDisk, NamesFilesSafelyAndWritesTheSpillLayout) {
  SpillTempDir dir;
  const std::string long_key(1000, 'k');
  struct Case {
    std::string key;
    std::string want_name;  // empty: only checked for length and suffix
  };
  // Slashes and NUL bytes become underscores, then the number passed in and the suffix follow.
  // Dots may stay, because ".." without a slash is just part of a name. The NUL key is built with
  // an explicit length of 7, as the plain constructor would stop at the NUL.
  const std::vector<Case> cases = {
      {"x-1", "x-1_7_recv.spill"},
      {"('a/b', 0)", "('a_b', 0)_7_recv.spill"},
      {std::string("nul\0key", 7), "nul_key_7_recv.spill"},
      {"../../etc", ".._.._etc_7_recv.spill"},
      {long_key, ""},
  };
  const Bytes container = compression::raw(view(bytes_of("value")));
  const std::vector<ByteView> containers{view(container)};
  for (const auto& c : cases) {
    auto written = spill::write_received_to_disk(dir.path(), c.key, 7, view(bytes_of("h")), containers, false);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    const std::filesystem::path p(written->path);
    // No key may place the file outside the given directory, whatever separators it has.
    EXPECT_EQ(p.parent_path().string(), dir.path());
    if (!c.want_name.empty()) { EXPECT_EQ(p.filename().string(), c.want_name); }
    // 255 bytes is the usual limit for one file name on Linux. The 1000-character key has to be
    // shortened, and the suffix must survive that.
    EXPECT_LE(p.filename().string().size(), 255u);
    EXPECT_TRUE(p.filename().string().ends_with("_recv.spill"));
    EXPECT_EQ(written->size, read_file(written->path).size());
    auto back = spill::read_spill_file_blocking(written->path, c.key);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->value.buffers, std::vector<Bytes>{bytes_of("value")});
  }
}

}  // namespace
}  // namespace zelkor::test
