/*
 * Turns environment text into spill settings and decides at each use whether syncing and
 * compression apply. The stored switch is ORed with a fresh read of the environment, so a variable
 * can turn a switch on later but cannot turn off one that parse() found on.
 */
#include "worker/spill/spill_settings.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "comm/compression/settings.hpp"
#include "worker/heartbeat/bandwidth_override.hpp"

namespace zelkor::worker::spill {

SpillSettings SpillSettings::parse(const char* fsync, const char* no_compress, const char* spill_no_compress,
                                   const char* disk_bandwidth_gbps) {
  using comm::compression::parse_switch_on;
  SpillSettings s;
  s.fsync = parse_switch_on(fsync);
  s.no_compress = parse_switch_on(no_compress) || parse_switch_on(spill_no_compress);
  // nullptr is mapped to nullopt first, because a string_view must not be built from a null
  // pointer.
  s.disk_bandwidth_override = heartbeat::parse_bandwidth_gbps(
      disk_bandwidth_gbps ? std::optional<std::string_view>(disk_bandwidth_gbps) : std::nullopt);
  return s;
}

namespace {
bool switch_on_now(const char* name) { return comm::compression::parse_switch_on(std::getenv(name)); }
}  // namespace

bool SpillSettings::fsync_now() const { return fsync || switch_on_now("ZELKOR_SPILL_FSYNC"); }

bool SpillSettings::no_compress_now() const {
  return no_compress || switch_on_now("ZELKOR_NO_COMPRESS") || switch_on_now("ZELKOR_SPILL_NO_COMPRESS");
}

}  // namespace zelkor::worker::spill
