#pragma once
// The scheduler's notices to a client: ClientMessage, 12 variants.
// Declaration order is the wire tag.

#include <cstdint>
#include <string>
#include <vector>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/wire_values.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {
namespace to_client {

struct KeyInMemory {
  TaskKey key;
  friend bool operator==(const KeyInMemory&, const KeyInMemory&) = default;
};
ZELKOR_FIELDS(KeyInMemory, key)

struct KeysInMemory {
  std::vector<TaskKey> keys;
  friend bool operator==(const KeysInMemory&, const KeysInMemory&) = default;
};
ZELKOR_FIELDS(KeysInMemory, keys)

struct TaskErred {
  TaskKey key;
  Bytes exception;  // pickled exception
  friend bool operator==(const TaskErred&, const TaskErred&) = default;
};
ZELKOR_FIELDS(TaskErred, key, exception)

struct TaskResult {
  TaskKey key;
  SerializedValue value;
  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};
ZELKOR_FIELDS(TaskResult, key, value)

// One (key, value) pair of TaskResults.
struct KeyedValue {
  TaskKey key;
  SerializedValue value;
  friend bool operator==(const KeyedValue&, const KeyedValue&) = default;
};
ZELKOR_TUPLE_FIELDS(KeyedValue, key, value)

struct TaskResults {
  std::vector<KeyedValue> results;
  friend bool operator==(const TaskResults&, const TaskResults&) = default;
};
ZELKOR_FIELDS(TaskResults, results)

struct SubmissionIngested {
  std::uint64_t submission_id = 0;
  friend bool operator==(const SubmissionIngested&, const SubmissionIngested&) = default;
};
ZELKOR_FIELDS(SubmissionIngested, submission_id)

struct RestartComplete {
  std::uint64_t request_id = 0;
  friend bool operator==(const RestartComplete&, const RestartComplete&) = default;
};
ZELKOR_FIELDS(RestartComplete, request_id)

// Every outstanding result of this client is void.
struct ClusterRestarted {
  friend bool operator==(const ClusterRestarted&, const ClusterRestarted&) = default;
};
ZELKOR_NO_FIELDS(ClusterRestarted)

// With `fallback`, `exception` is UTF-8 text and the client may submit the
// graph itself; without it, a pickled exception to raise.
struct SubmissionFailed {
  std::uint64_t submission_id = 0;
  Bytes exception;
  bool fallback = false;
  friend bool operator==(const SubmissionFailed&, const SubmissionFailed&) = default;
};
ZELKOR_FIELDS(SubmissionFailed, submission_id, exception, fallback)

// The scheduler refused the client's registration and closes the
// connection; `reason` says why, for the client's connection errors.
struct RegistrationRefused {
  std::string reason;
  friend bool operator==(const RegistrationRefused&, const RegistrationRefused&) = default;
};
ZELKOR_FIELDS(RegistrationRefused, reason)

// The cluster's last worker left while `waiting` tasks this client wants
// were unfinished: they run only once a worker joins.
struct NoWorkers {
  std::uint64_t waiting = 0;
  friend bool operator==(const NoWorkers&, const NoWorkers&) = default;
};
ZELKOR_FIELDS(NoWorkers, waiting)

// The scheduler has applied this client's releases of `keys` keys in all
// (counted over every ClientReleasesKeys, duplicates included). A notice
// for a key arrives before the count covers the key's release only when
// the scheduler sent it for the released run: the client drops it.
struct ReleasesApplied {
  std::uint64_t keys = 0;
  friend bool operator==(const ReleasesApplied&, const ReleasesApplied&) = default;
};
ZELKOR_FIELDS(ReleasesApplied, keys)

}  // namespace to_client

struct ClientMessage
    : WireFamily<to_client::KeyInMemory, to_client::KeysInMemory, to_client::TaskErred, to_client::TaskResult,
                 to_client::TaskResults, to_client::SubmissionIngested, to_client::RestartComplete,
                 to_client::ClusterRestarted, to_client::SubmissionFailed, to_client::RegistrationRefused,
                 to_client::NoWorkers, to_client::ReleasesApplied> {
  ZELKOR_FAMILY_MEMBERS(ClientMessage)
};
static_assert(ClientMessage::kVariantCount == 12);
ZELKOR_DECLARE_FAMILY_CODEC(ClientMessage)

}  // namespace zelkor::core
