#pragma once
// The text a holder reports when a value it holds cannot be serialized, to
// a peer (as a transfer's failure reason) or to a client (as the key's
// error); the scheduler reads the reason to tell this lasting failure from a
// broken connection.

#include <string>
#include <string_view>

namespace zelkor::core {

inline constexpr std::string_view kNotSerializable = " could not be serialized: ";

inline std::string unserializable_value_text(std::string_view key, std::string_view error) {
  std::string out = "value of ";
  out.append(key).append(kNotSerializable).append(error);
  return out;
}

inline bool names_unserializable_value(std::string_view reason) {
  return reason.find(kNotSerializable) != std::string_view::npos;
}

}  // namespace zelkor::core
