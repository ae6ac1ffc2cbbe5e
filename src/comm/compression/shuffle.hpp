#pragma once
// Byte shuffle: n = len / k items of k bytes become k planes of n bytes
// (all first bytes, then all second bytes, ...). Numeric data whose high
// bytes vary slowly compresses far better shuffled.

#include <cstdint>

#include "comm/compression/bytes.hpp"

namespace zelkor::comm::compression {

// Output byte j*n + i is input byte i*k + j. Bytes past the last whole item
// (a length not a multiple of k) are copied unchanged; k of 0 or 1 copies.
Bytes shuffle(ByteView data, std::size_t item_size);
// The inverse: output byte i*k + j is input byte j*n + i.
Bytes unshuffle(ByteView data, std::size_t item_size);

}  // namespace zelkor::comm::compression
