// The client's HTML card: the size texts and what the card holds with and
// without a dashboard and figures, every outside text escaped.

#include <gtest/gtest.h>

#include <string>

#include "client/html_card.hpp"

using namespace zelkor::client;

namespace {

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ClientHtmlCard, SizesInPowersOf1024) {
  // Bytes are shown whole, KiB and MiB with one decimal, GiB and TiB with two. 3 << 29 is one and
  // a half times 2^30, hence 1.50 GiB. TiB is the largest unit, so 5000 of them are not converted
  // further.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"},
      {1ULL << 30, "1.00 GiB"},
      {3ULL << 29, "1.50 GiB"},
      {1ULL << 40, "1.00 TiB"},
      {5000ULL << 40, "5000.00 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ClientHtmlCard, HeaderAndAddressOnlyWithoutFigures) {
  const std::string card = client_card_html("tcp://h:1", std::nullopt, std::nullopt);
  EXPECT_TRUE(card.starts_with("<div class=\"zelkor-client-card\""));
  // The header closes right after the title.
  EXPECT_NE(card.find(">zelkor.Client</span></div><div class=\"zelkor-client-scheduler\""), std::string::npos);
  // Without a dashboard link or figures their elements are left out altogether, not rendered
  // empty.
  EXPECT_EQ(card.find("zelkor-client-dashboard-button"), std::string::npos);
  EXPECT_EQ(card.find("zelkor-client-stats"), std::string::npos);
  EXPECT_NE(card.find("<code title=\"tcp://h:1\""), std::string::npos);
  EXPECT_TRUE(card.ends_with("tcp://h:1</code></div></div>"));
}

TEST(ClientHtmlCard, ButtonAndFiguresInOrderWithEveryTextEscaped) {
  // The address contains all five characters that need escaping; the link adds an ampersand and
  // quotes inside an attribute.
  const std::string card =
      client_card_html("tcp://a&b<'\">", std::string("http://d?x=1&y=\"2\""), ClusterFigures{2, 16, 1536});
  EXPECT_NE(card.find("href=\"http://d?x=1&amp;y=&quot;2&quot;\" target=\"_blank\""), std::string::npos);
  EXPECT_NE(card.find(">Dashboard &#8599;</a></div><div class=\"zelkor-client-stats\""), std::string::npos);
  // The address is escaped both as the title and as the text.
  EXPECT_EQ(count(card, "tcp://a&amp;b&lt;&#39;&quot;&gt;"), 2u);
  // Escaped text reads "a&amp;b", so a raw "a&b" could only come from a place that missed the
  // escaping.
  EXPECT_EQ(card.find("a&b"), std::string::npos);
  // The figures are 2 workers, 16 cores and 1536 bytes, the last shown through the size text as
  // 1.5 KiB.
  const auto workers = card.find(">2</span><span");
  const auto cores = card.find(">16</span><span");
  const auto memory = card.find(">1.5 KiB</span><span");
  ASSERT_NE(workers, std::string::npos);
  ASSERT_NE(cores, std::string::npos);
  ASSERT_NE(memory, std::string::npos);
  EXPECT_LT(workers, cores);
  EXPECT_LT(cores, memory);
  EXPECT_NE(card.find("nowrap;\">Workers</span></div>"), std::string::npos);
  EXPECT_NE(card.find("nowrap;\">Cores</span></div>"), std::string::npos);
  EXPECT_NE(card.find("nowrap;\">Memory</span></div></div><div class=\"zelkor-client-scheduler\""),
            std::string::npos);
}

}  // namespace
