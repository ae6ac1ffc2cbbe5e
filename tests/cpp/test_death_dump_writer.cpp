// Writing a termination dump: the standard-error line, the private file and
// its name, the fallback text, and each way writing can fail.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "worker/death_dump/dump_writer.hpp"
#include "worker/death_dump/sorted_json.hpp"
#include "worker_dirs.hpp"

namespace zelkor::worker::death_dump {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Calls write_dump_to with a fixed process id, time and output stream, so that names and text are
// predictable, and compares what reached the stream with what is on disk. The fixture's temporary
// file stands in for standard error; it is read only after the writing is done, because lines_of
// rewinds it. The failure table gives each case a directory and stream of its own, and the last
// test checks the JSON text and file name without writing anything.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rewind also makes the switch from writing to reading that C requires on a stream open for
// both.
std::vector<std::string> lines_of(std::FILE* f) {
  std::rewind(f);
  std::vector<std::string> out;
  // fgets takes at most 8191 characters at a time, so a longer line would come back as several
  // entries and upset the line counts.
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// lstat describes a symbolic link itself, not its target. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so comparing with 0700 also rules those out. If lstat fails,
// the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DumpWriter : public ::testing::Test {
 protected:
  void TearDown() override { std::fclose(err); }

  // Writes a small dump into `dir` and returns the path it names.
  fs::path write(std::optional<std::string> dir, json::value dump = json::object{{"worker", "tcp://w:1"},
                                                                                  {"timestamp_ns", 5}}) {
    // With 77 and 123 the file is named zelkor-worker-sigterm-77-123.json. A missing directory and
    // an empty one differ: nullopt selects the default under TMPDIR, an empty string the working
    // directory.
    return write_dump_to(std::move(dump), DumpTarget{.configured_dir = std::move(dir), .pid = 77, .wall_ns = 123,
                                                     .err = err});
  }
  std::vector<std::string> err_lines() { return lines_of(err); }

  test::TempDir tmp;
  std::FILE* err = std::tmpfile();
};

TEST_F(DumpWriter, TheLineAndThePrivateFileCarryTheSameSortedText) {
  // Neither level exists yet, so the writer has to create both.
  const fs::path dir = tmp.path() / "dumps" / "nested";
  const fs::path path = write(dir.string());
  EXPECT_EQ(path, dir / "zelkor-worker-sigterm-77-123.json");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  const std::string text = read_file(path);
  // The object was built with worker first and without dump_path; the writer adds the path and
  // sorts the keys.
  EXPECT_EQ(text, R"({"dump_path":")" + path.string() + R"(","timestamp_ns":5,"worker":"tcp://w:1"})");
  const auto lines = err_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ZELKOR_WORKER_SIGTERM_DUMP " + text);
}

TEST_F(DumpWriter, AValueThatIsNotAnObjectIsWrittenWithoutAPath) {
  const fs::path path = write(tmp.path().string(), json::array{1, 2});
  EXPECT_EQ(read_file(path), "[1,2]");
}

TEST_F(DumpWriter, ADumpThatCannotBeSerializedLeavesValidJsonNamingTheFailure) {
  // The byte 0xff cannot occur in UTF-8, so serializing fails, yet a file must still appear under
  // the usual name.
  const fs::path path = write(tmp.path().string(), json::object{{"worker", "bad \xff byte"}});
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with(R"({"kind":"zelkor_worker_sigterm_dump","serialization_error":")")) << text;
  const auto parsed = json::parse(text).as_object();
  // Just the kind and the error: nothing of the failed dump is carried over.
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_NE(std::string(parsed.at("serialization_error").as_string()).find("UTF-8"), std::string::npos);

  // Whatever the message holds, the fallback is still JSON.
  const std::string nasty = "say \"no\" \\ then\nstop \xc3";
  // 0xC3 opens a two-byte sequence that never continues, so it returns as U+FFFD, the bytes EF BF
  // BD. The quotes, backslash and newline survive the round trip.
  const auto fallback = json::parse(fallback_text(nasty)).as_object();
  EXPECT_EQ(fallback.at("serialization_error"), "say \"no\" \\ then\nstop \xEF\xBF\xBD");
}

TEST_F(DumpWriter, FailuresPrintTheDumpAndOneErrorLineAndLeaveNoFile) {
  // Each arrangement returns the directory to configure.
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> arrange;
    // Cleared only for the read-only case; the others fail on what already exists at the path,
    // which stops root as well.
    bool binds_root = true;
  } cases[] = {
      {"a read-only directory",
       [](const fs::path& t) {
         fs::create_directory(t / "ro");
         ::chmod((t / "ro").c_str(), 0500);
         return t / "ro";
       },
       false},
      {"a directory that cannot be created",
       [](const fs::path& t) {
         std::ofstream(t / "file") << "x";
         // A regular file stands where a parent directory is needed.
         return t / "file" / "dumps";
       }},
      {"a directory that is a symbolic link",
       [](const fs::path& t) {
         fs::create_directory(t / "real");
         // The target is a usable directory, so only the link itself can be the reason for
         // refusal.
         fs::create_directory_symlink(t / "real", t / "link");
         return t / "link";
       }},
      {"a symbolic link where the file goes",
       [](const fs::path& t) {
         fs::create_directory(t / "d");
         // The target does not exist: an open that followed the link would create it, which the
         // check for "target" below would catch.
         fs::create_symlink(t / "target", t / "d" / "zelkor-worker-sigterm-77-123.json");
         return t / "d";
       }},
      {"a file of that name already",
       [](const fs::path& t) {
         fs::create_directory(t / "e");
         std::ofstream(t / "e" / "zelkor-worker-sigterm-77-123.json") << "kept";
         return t / "e";
       }},
  };
  for (const auto& c : cases) {
    if (!c.binds_root && ::geteuid() == 0) continue;  // permissions do not bind root
    test::TempDir t;
    std::FILE* f = std::tmpfile();
    const fs::path dir = c.arrange(t.path());
    const fs::path path = write_dump_to(json::object{{"worker", "w"}},
                                        DumpTarget{.configured_dir = dir.string(), .pid = 77, .wall_ns = 123, .err = f});
    const auto lines = lines_of(f);
    std::fclose(f);
    // The dump comes first and the error second, so a failed file does not cost the dump itself.
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_TRUE(lines[0].starts_with("ZELKOR_WORKER_SIGTERM_DUMP {")) << c.what;
    EXPECT_TRUE(lines[1].starts_with("ZELKOR_WORKER_SIGTERM_DUMP_WRITE_ERROR path=" + path.string() + " error="))
        << c.what << ": " << lines[1];
    EXPECT_FALSE(fs::exists(t.path() / "target")) << c.what;
    EXPECT_FALSE(fs::exists(t.path() / "real" / path.filename())) << c.what;
    // symlink_status does not follow links, so the link case is passed over. The existing file
    // must keep its content, and a file left behind by another case would fail here for not
    // holding "kept".
    if (fs::is_regular_file(fs::symlink_status(path))) { EXPECT_EQ(read_file(path), "kept") << c.what; }
    ::chmod((t.path() / "ro").c_str(), 0700);
  }
}

TEST_F(DumpWriter, AnEmptyDirectoryMeansTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const fs::path path = write(std::string());
  // Put back before the checks, since the working directory belongs to the whole process; the
  // relative result is then looked up under tmp.
  fs::current_path(before);
  EXPECT_EQ(path, fs::path("zelkor-worker-sigterm-77-123.json"));
  EXPECT_TRUE(fs::exists(tmp.path() / path));
  EXPECT_EQ(err_lines().size(), 1u);
}

TEST_F(DumpWriter, TheDefaultDirectoryIsPrivateToTheUser) {
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path dir = tmp.path() / ("zelkor-death-dumps-" + std::to_string(::geteuid()));
  // Made beforehand and opened to 0755, so the test covers tightening an existing directory and
  // not just creating one.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  const fs::path path = write(std::nullopt);
  // A variable that was unset is removed again, as an empty TMPDIR would not be the same.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(path.parent_path(), dir);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(mode_of(dir), 0700u) << "group and other bits are removed";
}

TEST(DumpText, SortedCompactJson) {
  // Keys are out of order at both levels, and "B" (0x42) sorts before "a" (0x61) by byte value.
  // 18446744073709551615 is 2^64 - 1 and fits only an unsigned integer. NaN and infinity have no
  // JSON form and become null, while 1.0 keeps its fraction.
  const json::value v = json::object{
      {"b", json::array{json::object{{"z", 1}, {"a", nullptr}}, true}},
      {"a", json::object{{"y", -3}, {"x", std::uint64_t{18446744073709551615ull}}}},
      {"B", "q\"\\\n\x01"},
      {"f", json::array{0.5, 1.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}},
  };
  EXPECT_EQ(dump_text(v),
            R"({"B":"q\"\\\n\u0001","a":{"x":18446744073709551615,"y":-3},"b":[{"a":null,"z":1},true],)"
            R"("f":[0.5,1.0,1e+300,null,null]})");
  EXPECT_EQ(dump_file_name(12, 0), "zelkor-worker-sigterm-12-0.json");
  // The largest 64-bit time must print unsigned, not as -1.
  EXPECT_EQ(dump_file_name(1, 18446744073709551615ull), "zelkor-worker-sigterm-1-18446744073709551615.json");
}

}  // namespace
}  // namespace zelkor::worker::death_dump
