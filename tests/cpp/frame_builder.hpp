#pragma once
// Builds the bytes of frames field by field, as the frame layouts give them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "comm/framing/frames.hpp"

namespace zelkor::test {

class FrameBuilder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  FrameBuilder& u8(std::uint8_t v) {
    out.push_back(v);
    return *this;
  }
  FrameBuilder& u32(std::uint32_t v) {
    out.resize(out.size() + 4);
    comm::framing::store_u32be(out.data() + out.size() - 4, v);
    return *this;
  }
  FrameBuilder& u64(std::uint64_t v) {
    out.resize(out.size() + 8);
    comm::framing::store_u64be(out.data() + out.size() - 8, v);
    return *this;
  }
  FrameBuilder& bytes(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  FrameBuilder& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  // A message frame (type 0) or compressed message frame (type 2).
  FrameBuilder& message(std::uint8_t type, const Bytes& body) {
    return u8(type).u32(static_cast<std::uint32_t>(body.size())).bytes(body);
  }
  // A data frame's head, its times 111 and 222; with runs (type 3) every
  // key carries one (key(..., run)).
  FrameBuilder& head(std::string_view target, std::string_view source, std::uint32_t keys, bool runs = false) {
    return u8(runs ? 3 : 1).text(target).text(source).u64(111).u64(222).u32(keys);
  }
  FrameBuilder& key(std::string_view name, const Bytes& header, std::int64_t nbytes,
                    const std::vector<Bytes>& containers, std::optional<std::uint64_t> run = std::nullopt) {
    text(name).u32(static_cast<std::uint32_t>(header.size())).bytes(header);
    u64(static_cast<std::uint64_t>(nbytes));
    if (run) u64(*run);
    u32(static_cast<std::uint32_t>(containers.size()));
    for (const auto& c : containers) u64(c.size()).bytes(c);
    return *this;
  }
  Bytes out;
};

}  // namespace zelkor::test
