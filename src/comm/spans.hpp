#pragma once
// The spans and time stamps the connection code records, in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::comm::spans {

using Attributes = std::vector<std::pair<std::string, std::string>>;

std::uint64_t now_ns();
// Whether span recording is on; spans are built only then.
bool on();
void record(const char* name, std::uint64_t start_ns, std::uint64_t end_ns,
            std::optional<std::uint64_t> count, std::vector<std::string> keys,
            Attributes attributes);
Attributes byte_metadata(std::uint64_t uncompressed, std::uint64_t compressed);

// The span of one recv_batch call, recorded when it goes out of scope.
class BatchSpan {
 public:
  BatchSpan();
  BatchSpan(const BatchSpan&) = delete;
  ~BatchSpan();
  void set_count(std::uint64_t n) { count_ = n; }

 private:
  std::uint64_t start_ns_;
  std::optional<std::uint64_t> count_;
};

}  // namespace zelkor::comm::spans
