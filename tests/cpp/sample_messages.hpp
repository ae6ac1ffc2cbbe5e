/*
 * Builds ready-made core::Message values, wrapped in the envelope of their family, with fixed
 * default keys and addresses so that the same arguments give the same content. Buffers a test
 * passes in are moved into the message, not copied again. For size tests, noise() supplies
 * repeatable filler and message_of_encoded_size() measures real encodings until one has the wanted
 * length.
 */
#pragma once
// Small messages of every family for connection tests.

#include <cstddef>
#include <string>
#include <vector>

#include "core/wire/messages/message.hpp"

namespace zelkor::test {

inline core::Message to_scheduler_sample() {
  return core::ToScheduler{core::SchedulerMessage(
      core::to_scheduler::ClientDesires{{core::TaskKey("x-1"), core::TaskKey("y-2")}, core::ClientId("client-1")})};
}

inline core::Message to_client_sample(std::string key = "inc-7") {
  return core::ToClient{core::ClientId("client-1"),
                        core::ClientMessage(core::to_client::KeyInMemory{core::TaskKey(key)})};
}

inline core::Message query_response_sample() {
  return core::QueryResponse{
      core::SchedulerQueryResponse(core::query_response::DumpState{7, "state dump"})};
}

inline core::Message peer_data_sample() {
  return core::PeerData{core::WorkerDataMessage(core::peer_data::GetData{{core::TaskKey("k")}})};
}

// A ReceiveData push with one key whose value has the given buffers.
inline core::Message receive_data_sample(std::vector<core::Bytes> buffers, core::Bytes header = {1, 2, 3},
                                         std::int64_t nbytes = 100) {
  core::to_worker::ReceiveData data;
  core::SerializedValue value;
  value.header = std::move(header);
  value.buffers = std::move(buffers);
  // nbytes is stored as given and never computed from the buffers, so the default stays 100 even
  // for a three-byte buffer.
  data.keys.push_back(core::to_worker::ReceivedValue{core::TaskKey("key-1"), std::move(value), nbytes});
  data.from_worker = core::WorkerAddress("tcp://10.0.0.1:7000");
  data.send_start_ns = 11;
  data.write_start_ns = 22;
  return core::ToWorker{core::WorkerAddress("tcp://10.0.0.2:7000"), core::WorkerMessage(std::move(data))};
}

// Values for a client, as a worker sends them: one key per buffer.
inline core::Message data_for_clients_sample(std::vector<core::Bytes> buffers) {
  core::to_scheduler::DataForClients data;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    core::SerializedValue value;
    value.header = {4, 5, 6};
    value.buffers.push_back(std::move(buffers[i]));
    // Numbered from 0, so two buffers travel as value-0 and value-1; no buffers give a message
    // with empty data.
    data.data.push_back(core::DataForClientSpec{core::TaskKey("value-" + std::to_string(i)), std::move(value),
                                                core::ClientId("client-1"), {}});
  }
  return core::ToScheduler{core::SchedulerMessage(std::move(data))};
}

// Bytes no compressor shrinks.
inline core::Bytes noise(std::size_t n, std::uint32_t seed = 1) {
  core::Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates. Seed 1 steps to 1015568748, whose top byte is 60.
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// A client message whose encoding is exactly `size` bytes (size >= 64).
inline core::Message message_of_encoded_size(std::size_t size) {
  std::string key(size, 'k');
  for (;;) {
    auto m = to_client_sample(key);
    std::size_t n = core::encoded_size(m);
    if (n == size) return m;
    // Drops the excess and measures again, since the overhead may itself depend on the key's
    // length. With size 100 and a measured 130, the key goes from 100 to 70 characters. If n falls
    // below size, the unsigned difference wraps and the key grows instead.
    key.resize(key.size() - (n - size));
  }
}

inline std::vector<core::Message> one_of_each_family() {
  return {to_scheduler_sample(), receive_data_sample({{9, 9, 9}}), to_client_sample(),
          query_response_sample(), peer_data_sample()};
}

}  // namespace zelkor::test
