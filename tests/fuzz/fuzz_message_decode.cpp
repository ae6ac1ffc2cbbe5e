// Decodes arbitrary bytes as one Message. Malformed input must give an error,
// never a crash or an allocation the input cannot justify; a message that
// decodes must encode back to exactly the bytes it was read from (the
// encoding has one form per value), except for peer data maps, whose entry
// order and repeated keys are not kept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/wire/messages.hpp"

using namespace zelkor::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = Message::deserialize({data, size});
  // The shapes read by a decoder of their own come out as the general
  // decoder gives them, errors included. Messages compare by their
  // encoding: a NaN they carry is not equal to itself, but encodes to the
  // same bytes.
  auto general = wire_decode<Message>({data, size});
  if (decoded.has_value() != general.has_value()) std::abort();
  if (decoded ? encode_message(*decoded) != encode_message(*general)
              : decoded.error().message != general.error().message) {
    std::abort();
  }
  if (!decoded) {
    if (decoded.error().message.empty()) std::abort();
    return 0;
  }
  const Bytes again = encode_message(*decoded);
  if (again.size() != encoded_size(*decoded)) std::abort();
  const auto* peer = std::get_if<PeerData>(&*decoded);
  const bool canonical = !(peer && std::holds_alternative<peer_data::GetDataResponse>(peer->msg));
  if (canonical && (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0)) std::abort();
  auto round = Message::deserialize(again);
  if (!round) std::abort();
  if (canonical && encode_message(*round) != again) std::abort();
  (void)text_form(*decoded);
  return 0;
}
