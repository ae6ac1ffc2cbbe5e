#include "comm/data_frame.hpp"

#include <fmt/format.h>

#include "comm/compression/containers.hpp"
#include "comm/compression/fresh_pages.hpp"
#include "comm/compression/settings.hpp"
#include "comm/framing/frames.hpp"
#include "comm/framing/stream_io.hpp"
#include "comm/spans.hpp"
#include "core/base/arith.hpp"
#include "core/base/utf8.hpp"
#include "runtime/blocking_pool.hpp"

namespace zelkor::comm {

namespace {

constexpr std::uint64_t kMaxU32 = 0xffffffffu;

// The key texts of received keys or of decoded values, for spans and errors.
template <class Keyed>
std::vector<std::string> key_names(const std::vector<Keyed>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const auto& k : keys) names.push_back(k.key.str());
  return names;
}

// The buffers of one data frame decoded in turn under one limit: a
// container's decoded-size limit holds for the frame's buffers together, so
// a frame of many small containers that each declare gigabytes is refused
// as one such container would be.
class FrameDecoding {
 public:
  explicit FrameDecoding(std::uint64_t limit) noexcept : limit_(limit), left_(limit) {}

  compression::DecompressResult<core::Bytes> decode(compression::ByteView buffer) {
    auto decoded = compression::decompress_at_most(buffer, left_);
    if (decoded) left_ -= decoded->size();
    return decoded;
  }

  // What a buffer that does not decode is reported as; one refused for its
  // decoded size names the key whose value it holds.
  std::string failure(const compression::DecompressError& error, const core::TaskKey& key) const {
    const compression::PastLimit* past = error.past_limit_info();
    if (past == nullptr) return "LZ4 decompress: " + error.to_text();
    if (past->declared > limit_) {
      return "LZ4 decompress: " + compression::DecompressError::past_limit(past->declared, limit_).to_text() +
             fmt::format(" (a buffer of key {})", key.str());
    }
    return fmt::format("LZ4 decompress: the buffers of one data frame decode to more than {} bytes (a buffer of key {})",
                       limit_, key.str());
  }

 private:
  std::uint64_t limit_;
  std::uint64_t left_;
};

// Counts a container in its codec's bucket; its magic and the byte after it
// tell the codec.
void count_container(core::CodecBuckets& buckets, const compression::WireContainer& container,
                     std::uint64_t logical) {
  buckets.add(core::classify_container(container.head(compression::kMagicLen + 1)), logical, container.size());
}

}  // namespace

CommError key_count_mismatch(std::size_t keys, std::size_t compressed) {
  return CommError::serialization(
      fmt::format("precompressed key count mismatch: keys={} compressed={}", keys, compressed));
}

std::expected<Message, ReceiveDataDecompressError> decompress_receive_data(
    CompressedReceiveData frame, std::uint64_t max_decoded) {
  const std::uint64_t t0 = spans::now_ns();
  FrameDecoding decoding(max_decoded);
  std::uint64_t logical = 0;
  std::uint64_t wire = 0;
  core::to_worker::ReceiveData data;
  data.keys.reserve(frame.keys.size());
  for (auto& key : frame.keys) {
    logical += key.header.size();
    wire += key.header.size();
    core::SerializedValue value;
    value.header = std::move(key.header);
    value.buffers.reserve(key.buffers.size());
    for (auto& buffer : key.buffers) {
      const std::uint64_t received = buffer.size();
      auto decoded = decoding.decode(buffer);
      compression::release_later(std::move(buffer), received);
      if (!decoded) {
        ReceiveDataDecompressError e;
        e.keys = key_names(frame.keys);
        e.message = decoding.failure(decoded.error(), key.key);
        e.target = std::move(frame.target);
        e.source = std::move(frame.source);
        for (const auto& k : frame.keys) e.nbytes = core::scheduler::sat_add(e.nbytes, core::scheduler::as_u64(k.nbytes));
        return std::unexpected(std::move(e));
      }
      value.buffers.push_back(std::move(*decoded));
      logical += value.buffers.back().size();
      wire += received;
    }
    data.keys.push_back(core::to_worker::ReceivedValue{key.key, std::move(value), key.nbytes, key.run});
  }
  const std::uint64_t t1 = spans::now_ns();
  if (spans::on() && logical != 0) {
    auto names = key_names(data.keys);
    auto attrs = spans::byte_metadata(logical, wire);
    if (frame.read_end_ns != 0 && frame.read_end_ns < t0) {
      spans::record("tcp.recv.queue", frame.read_end_ns, t0, logical, names, attrs);
    }
    spans::record("tcp.recv.decompress", t0, t1, logical, std::move(names), std::move(attrs));
  }
  data.from_worker = core::WorkerAddress(frame.source);
  data.send_start_ns = frame.send_start_ns;
  data.write_start_ns = frame.write_start_ns;
  return Message(core::ToWorker{core::WorkerAddress(frame.target), std::move(data)});
}

PreCompressedReceiveData precompress_for_send(std::span<const OutgoingKey> keys) {
  PreCompressedReceiveData pre;
  pre.compress_start_ns = spans::now_ns();
  const bool no_compress = tcp::tcp_compression_policy();
  const auto priors = compression::CompressionRatios::uniform(compression::cold_ratio());
  for (const auto& key : keys) {
    std::uint64_t key_logical = key.value.header.size();
    std::uint64_t key_wire = key.value.header.size();
    core::CodecBuckets buckets{};
    std::vector<compression::WireContainer> containers;
    containers.reserve(key.value.buffers.size());
    for (const auto& buffer : key.value.buffers) {
      // The buffers stay with the message, which send writes next.
      auto c = compression::compress_buffer_lent(buffer, no_compress, 1, priors, 0.0);
      key_logical += buffer.size();
      key_wire += c.container.size();
      count_container(buckets, c.container, buffer.size());
      containers.push_back(std::move(c.container));
    }
    pre.containers.push_back(std::move(containers));
    pre.key_logical_bytes.push_back(key_logical);
    pre.key_wire_bytes.push_back(key_wire);
    pre.key_codecs.push_back(buckets);
    pre.key_ratios.push_back(std::nullopt);
    pre.logical_bytes += key_logical;
  }
  pre.compress_end_ns = spans::now_ns();
  return pre;
}

PeerPrecompressed precompress_for_peer(
    std::vector<OutgoingKey> values,
    std::span<const std::optional<compression::CompressionRatios>> priors, double bandwidth) {
  PeerPrecompressed out;
  PreCompressedReceiveData& pre = out.pre;
  pre.compress_start_ns = spans::now_ns();
  const bool no_compress = tcp::tcp_compression_policy();
  const auto cold = compression::CompressionRatios::uniform(compression::cold_ratio());
  const std::uint64_t chunk = compression::chunk_size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i].value;
    const auto& key_priors = i < priors.size() && priors[i] ? *priors[i] : cold;
    std::uint64_t key_logical = value.header.size();
    std::uint64_t key_wire = value.header.size();
    pre.logical_bytes += value.header.size();
    core::CodecBuckets buckets{};
    std::optional<compression::CompressionRatios> ratios;
    std::vector<compression::WireContainer> containers;
    auto buffers = value.data_buffers();
    containers.reserve(buffers.size());
    // Owned and immutable buffers go back with the values and may be lent;
    // other zero-copy ones are released below, before the write, so a
    // container lending from one takes its bytes into a block of its own.
    const bool lendable = value.borrows_only_immutable();
    for (std::size_t j = 0; j < buffers.size(); ++j) {
      const auto itemsize = value.itemsize_of(j);
      auto c = compression::compress_buffer_lent(buffers[j], no_compress, itemsize, key_priors, bandwidth);
      if (!lendable && c.container.lends_from(buffers[j])) c.container = std::move(c.container).flatten();
      if (c.ratios) {
        ratios = c.ratios;
        const bool shuffle_eligible = c.ratios->shuffled_lz4.has_value();
        pre.probe_bytes += (shuffle_eligible ? 4 : 2) * std::min<std::uint64_t>(buffers[j].size(), chunk);
      }
      key_logical += buffers[j].size();
      pre.logical_bytes += buffers[j].size();
      key_wire += c.container.size();
      count_container(buckets, c.container, buffers[j].size());
      containers.push_back(std::move(c.container));
    }
    pre.containers.push_back(std::move(containers));
    pre.key_logical_bytes.push_back(key_logical);
    pre.key_wire_bytes.push_back(key_wire);
    pre.key_codecs.push_back(buckets);
    pre.key_ratios.push_back(ratios);
  }
  pre.compress_end_ns = spans::now_ns();
  // Borrowed buffers are given back now, before the transfer is written;
  // immutable ones stay, lent to the containers.
  for (auto& v : values) {
    if (!v.value.borrows_only_immutable()) v.value.zero_copy_buffers.clear();
  }
  out.values = std::move(values);
  return out;
}

Async<CommResult<WriteTimes>> write_receive_data_precompressed(
    AsyncStream& stream, std::string_view target, std::span<const OutgoingKey> keys,
    std::string_view source, const PreCompressedReceiveData& pre, std::uint64_t send_start_ns,
    std::uint64_t write_start_ns) {
  if (pre.containers.size() < keys.size()) {
    co_return comm_fail(key_count_mismatch(keys.size(), pre.containers.size()));
  }
  // Every length must fit its field before the first byte goes out.
  auto too_long = [](std::string_view what, std::uint64_t len) {
    return CommError::serialization(
        fmt::format("data frame {} of {} does not fit its 32-bit length field", what, len));
  };
  if (target.size() > kMaxU32) co_return comm_fail(too_long("target length", target.size()));
  if (source.size() > kMaxU32) co_return comm_fail(too_long("source length", source.size()));
  if (keys.size() > kMaxU32) co_return comm_fail(too_long("key count", keys.size()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].key.size() > kMaxU32) co_return comm_fail(too_long("key length", keys[i].key.size()));
    if (keys[i].value.header.size() > kMaxU32) {
      co_return comm_fail(too_long("header length", keys[i].value.header.size()));
    }
    if (pre.containers[i].size() > kMaxU32) {
      co_return comm_fail(too_long("buffer count", pre.containers[i].size()));
    }
  }

  auto u32 = [](std::uint64_t v) {
    std::array<std::uint8_t, 4> b;
    framing::store_u32be(b.data(), static_cast<std::uint32_t>(v));
    return b;
  };
  auto u64 = [](std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    framing::store_u64be(b.data(), v);
    return b;
  };
  auto text = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::uint8_t type = static_cast<std::uint8_t>(framing::FrameType::DataWithRuns);

  // Field bytes are bound to a name before the co_await (g++ 12 mishandles
  // some temporaries inside one).
#define ZELKOR_WRITE(bytes, label)                                                      \
  do {                                                                                  \
    const auto& field_ = (bytes);                                                       \
    const std::span<const std::uint8_t> view_(field_);                                  \
    auto ok_ = co_await framing::write_all_or_fail(stream, view_, label);                   \
    if (!ok_) co_return comm_fail(ok_.error());                                         \
  } while (0)

  ZELKOR_WRITE(std::span(&type, 1), "ReceiveData type");
  ZELKOR_WRITE(u32(target.size()), "ReceiveData target length");
  ZELKOR_WRITE(text(target), "ReceiveData target");
  ZELKOR_WRITE(u32(source.size()), "ReceiveData source length");
  ZELKOR_WRITE(text(source), "ReceiveData source");
  ZELKOR_WRITE(u64(send_start_ns), "ReceiveData send_start_ns");
  ZELKOR_WRITE(u64(write_start_ns), "ReceiveData write_start_ns");
  ZELKOR_WRITE(u32(keys.size()), "ReceiveData key count");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    ZELKOR_WRITE(u32(key.key.size()), "ReceiveData key length");
    ZELKOR_WRITE(text(key.key.view()), "ReceiveData key");
    ZELKOR_WRITE(u32(key.value.header.size()), "ReceiveData header length");
    ZELKOR_WRITE(key.value.header, "ReceiveData header");
    ZELKOR_WRITE(u64(static_cast<std::uint64_t>(key.nbytes)), "ReceiveData nbytes");
    ZELKOR_WRITE(u64(key.run), "ReceiveData run");
    ZELKOR_WRITE(u32(pre.containers[i].size()), "ReceiveData buffer count");
    for (const auto& container : pre.containers[i]) {
      // Length and container in one gathered write, the container from
      // wherever its pieces lie.
      const auto length = u64(container.size());
      const auto pieces = container.pieces();
      const framing::LabelledBytes fields[] = {{length, "ReceiveData buffer length"},
                                           {{}, "ReceiveData buffer", pieces}};
      auto ok = co_await framing::write_pieces_or_fail(stream, fields);
      if (!ok) co_return comm_fail(ok.error());
    }
  }
#undef ZELKOR_WRITE
  co_return WriteTimes{write_start_ns, spans::now_ns()};
}

CompressedReceiveData finish_compressed_read(framing::DecodedDataFrame read) {
  CompressedReceiveData frame = std::move(read.frame);
  frame.read_end_ns = spans::now_ns();
  read.share.keep();
  if (spans::on()) {
    std::uint64_t compressed_bytes = 0;
    for (const auto& key : frame.keys) {
      compressed_bytes += key.header.size();
      for (const auto& b : key.buffers) compressed_bytes += b.size();
    }
    // A frame whose type byte came before recording was switched on starts
    // where it ends.
    const std::uint64_t start = read.begun_ns != 0 ? read.begun_ns : frame.read_end_ns;
    spans::record("tcp.recv.read", start, frame.read_end_ns, std::nullopt, key_names(frame.keys),
                  {{"compressed_bytes", std::to_string(compressed_bytes)}});
  }
  return frame;
}

CommResult<Message> decompress_read_frame(framing::DecodedDataFrame read, std::uint64_t max_decoded) {
  const std::uint64_t read_end = spans::now_ns();
  FrameDecoding decoding(max_decoded);
  const std::uint64_t read_start = read.keys_begun_ns != 0 ? read.keys_begun_ns : read_end;
  const std::uint64_t decompress_start = spans::now_ns();
  std::uint64_t logical = 0;
  std::uint64_t wire = 0;
  CompressedReceiveData& frame = read.frame;
  core::to_worker::ReceiveData data;
  data.keys.reserve(frame.keys.size());
  for (auto& key : frame.keys) {
    core::SerializedValue value;
    logical += key.header.size();
    wire += key.header.size();
    value.header = std::move(key.header);
    value.buffers.reserve(key.buffers.size());
    for (auto& buffer : key.buffers) {
      auto decoded = decoding.decode(buffer);
      if (!decoded) {
        // The frame is dropped whole; its share of in-flight bytes goes back.
        return comm_fail(CommError::serialization(decoding.failure(decoded.error(), key.key)));
      }
      wire += buffer.size();
      logical += decoded->size();
      value.buffers.push_back(std::move(*decoded));
    }
    data.keys.push_back(core::to_worker::ReceivedValue{key.key, std::move(value), key.nbytes, key.run});
  }
  const std::uint64_t decompress_end = spans::now_ns();
  read.share.keep();
  if (spans::on() && logical != 0) {
    auto names = key_names(data.keys);
    auto attrs = spans::byte_metadata(logical, wire);
    spans::record("tcp.recv.read", read_start, read_end, logical, names, attrs);
    spans::record("tcp.recv.decompress", decompress_start, decompress_end, logical,
                  std::move(names), std::move(attrs));
  }
  data.from_worker = core::WorkerAddress(frame.source);
  data.send_start_ns = frame.send_start_ns;
  data.write_start_ns = frame.write_start_ns;
  return Message(core::ToWorker{core::WorkerAddress(frame.target), std::move(data)});
}

Async<CommResult<PreCompressedReceiveData>> run_send_precompression(
    core::to_worker::ReceiveData& data) {
  // The message is lent to the blocking task and comes back with the
  // containers; nothing is copied.
  auto keys = std::make_shared<std::vector<OutgoingKey>>(std::move(data.keys));
  // The task is built outside the co_await expression: g++ 12 destroys a
  // lambda temporary inside one twice.
  auto task = runtime::run_blocking([keys] { return precompress_for_send(*keys); });
  auto pre = co_await std::move(task);
  data.keys = std::move(*keys);
  if (!pre) {
    co_return comm_fail(CommError::io("blocking compression task failed: " + pre.error().message));
  }
  co_return std::move(*pre);
}

Async<CommResult<Message>> decompress_on_blocking_pool(CompressedReceiveData frame) {
  // The frame's in-flight share stays counted only once its message is
  // delivered: a frame that fails to decompress, or whose receive is
  // abandoned meanwhile, gives it back.
  // The share stays here, not with the task: the pool thread may still hold
  // the task's captures when this coroutine resumes.
  framing::InFlightShare share;
  for (const auto& k : frame.keys) share.adopt(k.nbytes);
  auto task = runtime::run_blocking(
      [frame = std::move(frame)]() mutable { return decompress_receive_data(std::move(frame)); });
  auto result = co_await std::move(task);
  if (!result) {
    co_return comm_fail(CommError::io("blocking decompression task failed: " + result.error().message));
  }
  if (!*result) co_return comm_fail(CommError::serialization(result->error().to_text()));
  share.keep();
  co_return std::move(**result);
}

}  // namespace zelkor::comm
