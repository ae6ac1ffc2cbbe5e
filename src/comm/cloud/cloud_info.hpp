#pragma once
// One cloud provider's answer about the machine it runs on.

#include <optional>
#include <string>

namespace zelkor::comm::cloud {

struct CloudInfo {
  std::string provider;  // "aws", "gcp" or "azure"
  std::string region;    // never empty
  std::optional<std::string> instance_type;

  bool operator==(const CloudInfo&) const = default;
};

}  // namespace zelkor::comm::cloud
