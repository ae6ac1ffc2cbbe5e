#pragma once
// Values in transit: SerializedValue is what a serializer produces (an opaque
// header plus data buffers) and what messages carry. Its buffers may still be
// borrowed from the producing runtime's objects (zero-copy) until the value
// has to leave the process; only `header` and `buffers` are ever encoded.
//
// This layer knows nothing of Python. Borrowed memory is kept alive through a
// ForeignRef, a type-erased reference whose release callback the embedding
// layer supplies (taking the interpreter lock, or queueing the release until
// it is next held).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/shared_bytes.hpp"
#include "core/wire/wire.hpp"

namespace zelkor::core {

// A shared reference to an object owned by the embedding runtime. Copies share
// one underlying reference; the release callback runs once, when the last copy
// goes away, on whichever thread that happens.
class ForeignRef {
 public:
  ForeignRef() noexcept = default;
  // Takes over one reference to `object`; `release(object)` gives it back.
  static ForeignRef adopt(void* object, void (*release)(void*) noexcept);
  // Any shared owner (an owned block, a test object).
  explicit ForeignRef(std::shared_ptr<void> owner) noexcept : owner_(std::move(owner)) {}

  void* get() const noexcept { return owner_.get(); }
  explicit operator bool() const noexcept { return owner_ != nullptr; }
  long use_count() const noexcept { return owner_.use_count(); }
  friend bool operator==(const ForeignRef& a, const ForeignRef& b) noexcept { return a.owner_ == b.owner_; }

 private:
  std::shared_ptr<void> owner_;
};

// Memory borrowed from a foreign object: the owner stays alive while the
// buffer exists. An immutable buffer's bytes never change (an owned, shared
// block): it may be lent on as it is, where other borrowed memory, which its
// owner may still write, is copied first.
struct ZeroCopyBuffer {
  ForeignRef owner;
  const std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
  bool immutable = false;

  std::span<const std::uint8_t> span() const noexcept { return {data, static_cast<std::size_t>(len)}; }
  friend bool operator==(const ZeroCopyBuffer& a, const ZeroCopyBuffer& b) noexcept {
    return a.data == b.data && a.len == b.len && a.owner == b.owner;
  }
};

struct SerializedValue {
  Bytes header;
  std::vector<Bytes> buffers;
  // Producing process only; never encoded.
  std::vector<ZeroCopyBuffer> zero_copy_buffers;
  // Producing process only; element size of data buffer i (1..255).
  std::vector<std::uint8_t> buffer_itemsizes;

  // The data buffers: the zero-copy ones when there are any, else the owned.
  std::vector<std::span<const std::uint8_t>> data_buffers() const;
  // Element size of data buffer i; 1 when none was given.
  std::uint8_t itemsize_of(std::size_t i) const noexcept {
    return i < buffer_itemsizes.size() ? buffer_itemsizes[i] : std::uint8_t{1};
  }

  // Whether every borrowed buffer is immutable (true when none is borrowed).
  bool borrows_only_immutable() const noexcept;

  // Copies borrowed buffers into owned ones and drops the borrowed references,
  // so the value can be encoded for another process. Does nothing when there
  // is nothing borrowed or when owned buffers are already present.
  void materialize_buffers();

  friend bool operator==(const SerializedValue&, const SerializedValue&) = default;
};

// Only the header and the owned buffers travel; a decoded value has no
// borrowed buffers and no item sizes.
template <class Ar>
void serialize(Ar& ar, SerializedValue& v) {
  ar(bulk(v.header), bulk(v.buffers));
  if constexpr (Ar::reading) {
    v.zero_copy_buffers.clear();
    v.buffer_itemsizes.clear();
  }
}

// "ZeroCopyBuffer { len: 3 }"
std::string to_text(const ZeroCopyBuffer& b);
// "SerializedValue { header: [..], buffers: [[..], ..], zero_copy_buffers: [..], buffer_itemsizes: [..] }"
std::string to_text(const SerializedValue& v);

}  // namespace zelkor::core
