#pragma once
// Requests and answers between worker peers: WorkerDataMessage, 2 variants.

#include <vector>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/wire_values.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {
namespace peer_data {

struct GetData {
  std::vector<TaskKey> keys;
  friend bool operator==(const GetData&, const GetData&) = default;
};
ZELKOR_FIELDS(GetData, keys)

// Each key with its value's bytes; a repeated key keeps its last value.
struct GetDataResponse {
  PeerDataMap data;
  friend bool operator==(const GetDataResponse&, const GetDataResponse&) = default;
};
ZELKOR_FIELDS(GetDataResponse, data)

}  // namespace peer_data

struct WorkerDataMessage : WireFamily<peer_data::GetData, peer_data::GetDataResponse> {
  ZELKOR_FAMILY_MEMBERS(WorkerDataMessage)
};
static_assert(WorkerDataMessage::kVariantCount == 2);
ZELKOR_DECLARE_FAMILY_CODEC(WorkerDataMessage)

}  // namespace zelkor::core
