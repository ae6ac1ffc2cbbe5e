/*
 * Builds the HTML card that represents a client: a title row with an optional dashboard button, an
 * optional row of cluster figures, and the scheduler's address. The markup is kept in constant
 * fragments that open and close elements across one another, so client_card_html must append them
 * in a fixed order. Text from outside is escaped before it is placed between them.
 */
#include "client/html_card.hpp"

#include <fmt/format.h>

namespace zelkor::client {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Both quote characters are replaced too, which lets the result stand inside
// a quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  // Only a lower bound; the string grows when characters are replaced.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// Leaves two div elements open, the card and its title row. client_card_html closes the row after
// the optional button and the card at the very end.
constexpr std::string_view kCardOpen =
    "<div class=\"zelkor-client-card\" style=\"display: inline-block; box-sizing: border-box; width: 100%; "
    "max-width: 520px; min-width: 280px; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; "
    "font-size: 13px; line-height: 1.55; color: var(--jp-content-font-color1, #1f2328); background: "
    "var(--jp-layout-color1, #ffffff); border: 1px solid var(--jp-border-color2, #d0d7de); border-radius: 8px; "
    "padding: 15px 18px 16px 18px;\"><div style=\"display: flex; align-items: center; justify-content: "
    "space-between; flex-wrap: wrap; gap: 12px 18px; margin-bottom: 14px;\"><span style=\"font-weight: 700; "
    "font-size: 15px;\">zelkor.Client</span>";

// Stops inside the href value; kButtonRest begins with the closing quote, so the escaped URL must
// come directly between the two.
constexpr std::string_view kButtonOpen = "<a class=\"zelkor-client-dashboard-button\" href=\"";

constexpr std::string_view kButtonRest =
    "\" target=\"_blank\" rel=\"noopener noreferrer\" aria-label=\"Open Zelkor dashboard\" style=\"display: "
    "inline-flex; align-items: center; gap: 5px; background: var(--jp-brand-color1, #1976d2); color: #fff; border: "
    "1px solid rgba(0, 0, 0, 0.16); box-shadow: 0 1px 2px rgba(0, 0, 0, 0.16); padding: 8px 14px; border-radius: "
    "7px; text-decoration: none; font-size: 14px; line-height: 1.2; font-weight: 700; white-space: "
    "nowrap;\">Dashboard &#8599;</a>";

constexpr std::string_view kStatsOpen =
    "<div class=\"zelkor-client-stats\" style=\"display: flex; flex-wrap: wrap; gap: 12px 22px; margin: 4px 0 "
    "14px 0;\">";

constexpr std::string_view kFigureOpen =
    "<div style=\"display: inline-flex; flex-direction: column; gap: 2px; min-width: 82px; padding: 2px "
    "0;\"><span style=\"font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 16px; "
    "line-height: 1.15; font-weight: 700; white-space: nowrap;\">";

constexpr std::string_view kFigureLabel =
    "</span><span style=\"color: var(--jp-content-font-color2, #57606a); font-size: 11.5px; white-space: "
    "nowrap;\">";

// Ends inside the title attribute, which kSchedulerText closes before it opens the visible text of
// the code element.
constexpr std::string_view kSchedulerOpen =
    "<div class=\"zelkor-client-scheduler\" style=\"display: flex; align-items: baseline; gap: 7px; min-width: "
    "0; color: var(--jp-content-font-color2, #57606a); font-size: 11.5px;\"><span style=\"flex: 0 0 "
    "auto;\">Scheduler</span><code title=\"";

constexpr std::string_view kSchedulerText =
    "\" style=\"display: block; flex: 1 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; "
    "user-select: all; cursor: text; white-space: nowrap; font-family: ui-monospace, SFMono-Regular, Menlo, "
    "Consolas, monospace; font-size: 11.5px; line-height: 1.3; color: var(--jp-content-font-color2, #57606a);\">";

// Appends one value above its label and closes all it opened. Neither argument is escaped, so pass
// only text that needs none, such as formatted numbers and fixed labels.
void figure(std::string& out, std::string_view value, std::string_view label) {
  out += kFigureOpen;
  out += value;
  out += kFigureLabel;
  out += label;
  out += "</span></div>";
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  const auto m = static_cast<double>(bytes);
  if (bytes >= (std::uint64_t{1} << 40)) return fmt::format("{:.2f} TiB", m / static_cast<double>(1ULL << 40));
  if (bytes >= (std::uint64_t{1} << 30)) return fmt::format("{:.2f} GiB", m / static_cast<double>(1ULL << 30));
  if (bytes >= (std::uint64_t{1} << 20)) return fmt::format("{:.1f} MiB", m / static_cast<double>(1ULL << 20));
  if (bytes >= 1024) return fmt::format("{:.1f} KiB", m / 1024.0);
  return fmt::format("{} B", bytes);
}

std::string client_card_html(std::string_view scheduler_address, const std::optional<std::string>& dashboard_url,
                             const std::optional<ClusterFigures>& figures) {
  // Escaped once and used twice below, as the tooltip and as the visible text, which may be cut
  // off by an ellipsis.
  const std::string address = html_escape(scheduler_address);
  std::string out(kCardOpen);
  if (dashboard_url) {
    out += kButtonOpen;
    out += html_escape(*dashboard_url);
    out += kButtonRest;
  }
  // Closes the title row, whether or not a button was added.
  out += "</div>";
  // Without figures the whole row is left out rather than shown with zeros.
  if (figures) {
    out += kStatsOpen;
    figure(out, fmt::format("{}", figures->n_workers), "Workers");
    figure(out, fmt::format("{}", figures->total_threads), "Cores");
    figure(out, format_size(figures->total_memory), "Memory");
    out += "</div>";
  }
  out += kSchedulerOpen;
  out += address;
  out += kSchedulerText;
  out += address;
  // Closes the code element, the scheduler row and the card opened by kCardOpen.
  out += "</code></div></div>";
  return out;
}

}  // namespace zelkor::client
