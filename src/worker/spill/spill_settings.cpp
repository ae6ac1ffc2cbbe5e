#include "worker/spill/spill_settings.hpp"

#include <cmath>
#include <cstdlib>

#include "comm/compression/settings.hpp"
#include "core/base/env.hpp"

namespace zelkor::worker::spill {

SpillSettings SpillSettings::parse(const char* fsync, const char* no_compress, const char* spill_no_compress,
                                   const char* disk_bandwidth_gbps) {
  using comm::compression::parse_switch_on;
  SpillSettings s;
  s.fsync = parse_switch_on(fsync);
  s.no_compress = parse_switch_on(no_compress) || parse_switch_on(spill_no_compress);
  if (auto gbps = disk_bandwidth_gbps ? core::parse_float(disk_bandwidth_gbps) : std::nullopt) {
    const double bps = *gbps * 1e9;
    if (bps > 0 && std::isfinite(bps)) s.disk_bandwidth_override = bps;
  }
  return s;
}

SpillSettings SpillSettings::from_env() {
  return parse(std::getenv("ZELKOR_SPILL_FSYNC"), std::getenv("ZELKOR_NO_COMPRESS"),
               std::getenv("ZELKOR_SPILL_NO_COMPRESS"), std::getenv("ZELKOR_DISK_BANDWIDTH_GBPS"));
}

}  // namespace zelkor::worker::spill
