#pragma once
// The client's rich representation for notebooks: an HTML card with the
// title, a dashboard button when the address is known, the cluster's size
// figures when the scheduler gave them, and the scheduler address. Colours
// come from the notebook's CSS variables with light fallbacks. Pure text
// building; the figures are asked for elsewhere (query_cluster_size), and
// every outside text goes through html_escape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::client {

// & < > " and ' as the entities &amp; &lt; &gt; &quot; &#39;; the rest as is.
std::string html_escape(std::string_view text);

// A byte count in powers of 1024: "1023 B", "1.5 KiB", "1.0 MiB" (one
// decimal), "1.00 GiB", "1.00 TiB" (two decimals).
std::string format_size(std::uint64_t bytes);

struct ClusterFigures {
  std::uint64_t n_workers = 0;
  std::uint64_t total_threads = 0;
  std::uint64_t total_memory = 0;
};

// The whole card. Without figures it holds the header and the scheduler
// address only; without a dashboard URL the header holds only the title.
std::string client_card_html(std::string_view scheduler_address, const std::optional<std::string>& dashboard_url,
                             const std::optional<ClusterFigures>& figures);

}  // namespace zelkor::client
