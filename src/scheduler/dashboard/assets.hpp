#pragma once
// The dashboard's front end, compiled into the program: a read-only table of
// files sorted by path, looked up exactly, and served with a content type
// chosen by extension. Paths without an extension that name no file get the
// application's page, so that its own client-side paths survive a reload; a
// missing file (its name has an extension) is a 404.

#include <array>
#include <optional>
#include <string_view>

#include "scheduler/http/message.hpp"

namespace zelkor::scheduler::dashboard {

struct EmbeddedFile {
  // Borrowed from the static table; never copied.
  std::string_view bytes;
  std::array<unsigned char, 32> digest;
};

struct Assets {
  // Backslashes count as "/"; otherwise the path must match byte for byte
  // (no case folding, no percent-decoding, no "." or ".." resolution).
  static std::optional<EmbeddedFile> get(std::string_view path);
};

// The media type for a path's extension (case-insensitive);
// "application/octet-stream" when it has none or none is known.
std::string_view content_type_for(std::string_view path);

// The answer for a request path without its leading slashes.
http::HttpResponse serve_asset(std::string_view path);

}  // namespace zelkor::scheduler::dashboard
