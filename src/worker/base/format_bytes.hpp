#pragma once
// Byte counts for the worker's log lines, in steps of 1024: "512 B",
// "1.5 KB", "3.0 MB", "2.0 GB". The unit follows the magnitude, the text keeps
// the sign, and GB is the largest unit.

#include <cstdint>
#include <string>

namespace zelkor::worker {

std::string format_bytes(std::int64_t n);

}  // namespace zelkor::worker
