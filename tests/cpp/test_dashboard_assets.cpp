// The front end as the build embeds it: lookups and answers over the real
// table. File names carry content hashes, so the cases find them through the
// page and the list file rather than naming them.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "scheduler/dashboard/asset_table.hpp"
#include "scheduler/dashboard/assets.hpp"

namespace zelkor::scheduler::dashboard {
namespace {

std::string page() { return std::string(Assets::get("index.html")->bytes); }

std::vector<std::string> listed_paths() {
  const auto list = Assets::get(".zelkor-dashboard-files");
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view text = list->bytes;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

// The first listed path with this extension, or "" when the build has none.
std::string first_with(const std::string& extension) {
  for (const auto& p : listed_paths()) {
    if (p.size() > extension.size() && p.ends_with(extension)) return p;
  }
  return "";
}

TEST(DashboardAssets, TableIsSortedAndEveryEntryReadsBackIntact) {
  const auto table = embedded_asset_table();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path) << table[i].path;
  for (const auto& entry : table) {
    const auto found = Assets::get(entry.path);
    ASSERT_TRUE(found.has_value()) << entry.path;
    EXPECT_EQ(found->bytes.data(), entry.bytes.data()) << entry.path;
    // The digest is taken from the file on disk, the bytes from the compiled
    // table: a mismatch means the embedding changed a byte.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(found->bytes.data()), found->bytes.size(), digest);
    EXPECT_EQ(0, std::memcmp(digest, found->digest.data(), sizeof digest)) << entry.path;
  }
}

TEST(DashboardAssets, ListFileNamesEveryOtherFileInTableOrder) {
  std::vector<std::string> expected;
  for (const auto& entry : embedded_asset_table()) {
    if (entry.path != ".zelkor-dashboard-files") expected.emplace_back(entry.path);
  }
  EXPECT_EQ(listed_paths(), expected);
  EXPECT_TRUE(Assets::get(".zelkor-dashboard-files")->bytes.ends_with("\n"));
}

// A build without the front-end toolchain embeds only a placeholder page.
#define SKIP_WITHOUT_FRONT_END()                                                         \
  if (first_with(".js").empty()) GTEST_SKIP() << "the front end was not built (run scripts/setup)"

TEST(DashboardAssets, PageLoadsItsFilesRelativeToItself) {
  SKIP_WITHOUT_FRONT_END();
  const std::string html = page();
  EXPECT_NE(html.find("<title>Zelkor · Dashboard</title>"), std::string::npos);
  EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);
  EXPECT_NE(html.find("zelkor-theme"), std::string::npos);
  EXPECT_NE(html.find(R"(href="./favicon.png")"), std::string::npos);
  // Every file the page names is in the table at that relative path.
  const std::regex ref(R"((?:src|href)="\./([^"]+)\")");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it, ++refs) {
    EXPECT_TRUE(Assets::get((*it)[1].str()).has_value()) << (*it)[1].str();
  }
  EXPECT_GE(refs, 3);  // icon, script, style sheet
}

TEST(DashboardAssets, ServeAssetAnswers) {
  SKIP_WITHOUT_FRONT_END();
  const std::string script = first_with(".js");
  const std::string sheet = first_with(".css");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(sheet.empty());
  std::string backslashed = sheet;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

  struct Case {
    std::string path;
    std::string content_type;
    std::string bytes_of;  // the table entry whose bytes make the body
  };
  const std::vector<Case> cases = {
      {script, "text/javascript", script},
      {sheet, "text/css", sheet},
      {backslashed, "text/css", sheet},
      {"index.html", "text/html", "index.html"},
      {".zelkor-dashboard-files", "application/octet-stream", ".zelkor-dashboard-files"},
      {"favicon.png", "image/png", "favicon.png"},
      {"zelkor-fox.svg", "image/svg+xml", "zelkor-fox.svg"},
      {"demo-compression-prefixes.json", "application/json", "demo-compression-prefixes.json"},
      {first_with(".woff2"), "font/woff2", first_with(".woff2")},
      {first_with(".woff"), "application/font-woff", first_with(".woff")},
      // Client-side paths (no extension) that name no file: the page, so they survive a reload.
      {"", "text/html", "index.html"},
      {"graph", "text/html", "index.html"},
      {"tasks/detail/", "text/html", "index.html"},
  };
  for (const auto& c : cases) {
    const http::HttpResponse r = serve_asset(c.path);
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    const auto expected = Assets::get(c.bytes_of);
    ASSERT_TRUE(expected.has_value()) << c.bytes_of;
    EXPECT_FALSE(expected->bytes.empty()) << c.bytes_of;
    // Served from the table itself, not from a copy.
    EXPECT_EQ(r.payload().data(), expected->bytes.data()) << c.path;
    EXPECT_EQ(r.payload().size(), expected->bytes.size()) << c.path;
    EXPECT_TRUE(r.allow.empty()) << c.path;
  }
}

// A missing file is a 404, never the page: a script or style sheet that is not
// there fails as itself in the browser instead of arriving as HTML.
TEST(DashboardAssets, MissingFilesAreNotFound) {
  SKIP_WITHOUT_FRONT_END();
  const std::string script = first_with(".js");
  const std::string sheet = first_with(".css");
  std::string upper = sheet;
  std::transform(upper.begin(), upper.begin() + upper.find('/'), upper.begin(), ::toupper);
  std::string escaped = script;
  escaped.replace(escaped.find('/'), 1, "%2F");
  const std::string missing[] = {
      "assets/index-00000000.js", upper, escaped, "./index.html", "demo-progress.json", "graph/favicon.png",
  };
  for (const auto& path : missing) {
    const http::HttpResponse r = serve_asset(path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.payload(), "Not found") << path;
  }
}

TEST(DashboardAssets, ContentTypeByLastSegmentsExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.WOFF2", "font/woff2"},
      {"x.Js", "text/javascript"},
      {"page.html/", "text/html"},
      {".zelkor-dashboard-files", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
      {"a/..", "application/octet-stream"},
      {"archive.tar.gz", "application/gzip"},
      {"file.unknownext", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace zelkor::scheduler::dashboard
