#include "worker/base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/base/shared_text.hpp"

namespace zelkor::worker {

namespace {
std::string describe(int err) {
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}
}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", describe(err), err); }

std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, message: {} }}", err, core::quote_text(describe(err)));
}

}  // namespace zelkor::worker
