/*
 * Turns a request path into an embedded file and its media type. serve_asset looks for an exact
 * match first; failing that, it asks whether the last segment has an extension and answers 404 if
 * so, index.html if not. Both the file table and the media type table are bisected, so a lookup is
 * right only while they stay sorted. No state is kept between calls.
 */
#include "scheduler/dashboard/assets.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "scheduler/dashboard/asset_table.hpp"

namespace zelkor::scheduler::dashboard {

namespace {

struct MediaType {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension for the binary search.
constexpr MediaType kMediaTypes[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// A row added out of order stops the build here; at run time the bisection could miss an extension
// that is present.
static_assert(std::ranges::is_sorted(kMediaTypes, {}, &MediaType::extension));

constexpr std::string_view kOctetStream = "application/octet-stream";

// Looks only at the last segment, after trailing slashes are dropped: "a/b.js/" gives "js", while
// "v1.2/jobs" gives nothing because its dot lies before the slash. A name that ends in a dot also
// gives an empty result. The result is a view into `path` with its case kept.
std::string_view extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (segment == "..") return {};
  const std::size_t dot = segment.rfind('.');
  // No dot, or only a leading one (".zelkor-dashboard-files"): no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return segment.substr(dot + 1);
}

}  // namespace

std::optional<EmbeddedFile> Assets::get(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const auto table = embedded_asset_table();
  // string_view compares as unsigned bytes, the order the generator sorts by.
  const auto it = std::lower_bound(table.begin(), table.end(), std::string_view(wanted),
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.end() || it->path != wanted) return std::nullopt;
  return EmbeddedFile{it->bytes, it->digest};
}

std::string_view content_type_for(std::string_view path) {
  const std::string_view ext = extension_of(path);
  if (ext.empty()) return kOctetStream;
  std::string lower(ext);
  // Folds only A to Z, whatever the locale: "PNG" becomes "png", and other bytes stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const auto it = std::lower_bound(std::begin(kMediaTypes), std::end(kMediaTypes), std::string_view(lower),
                                   [](const MediaType& m, std::string_view e) { return m.extension < e; });
  // lower_bound gives the first row not below the key, which need not be equal: "jsx" lands on
  // "map" and must fall back to the octet stream.
  if (it == std::end(kMediaTypes) || it->extension != lower) return kOctetStream;
  return it->type;
}

http::HttpResponse serve_asset(std::string_view path) {
  if (const auto file = Assets::get(path)) {
    http::HttpResponse answer{200, std::string(content_type_for(path)), {}, {}};
    answer.static_body = file->bytes;
    return answer;
  }
  // A missing file (a path whose last segment has an extension) is a 404, so that a
  // stale script or style sheet fails as itself instead of arriving as HTML.
  if (!extension_of(path).empty()) return http::text_response(404, "Not found");
  // "jobs/42" gets the page with status 200, but "jobs/v1.2" has already ended as a 404, since "2"
  // counts as its extension.
  if (const auto page = Assets::get("index.html")) {
    http::HttpResponse answer{200, "text/html", {}, {}};
    answer.static_body = page->bytes;
    return answer;
  }
  return http::text_response(404, "Not found");
}

}  // namespace zelkor::scheduler::dashboard
