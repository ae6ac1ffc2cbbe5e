/*
 * Writes byte pieces to an AsyncStream and turns the outcome into a CommResult with a readable
 * error text. The waiting writes get a GatherResult from the stream and pass it with their
 * labelled pieces to settle_write, which updates STREAM_BYTES_WRITTEN and picks the label to
 * report. write_several_now makes one attempt without waiting and leaves the rest of the list to
 * be written later. The framing functions report a cancelled operation by throwing
 * operation_aborted. The coroutines take spans, so the caller keeps that memory alive until they
 * finish.
 */
#include "comm/framing/stream_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "core/observe/log.hpp"

namespace zelkor::comm {

AsyncStream::~AsyncStream() = default;

runtime::Async<GatherResult> AsyncStream::write_all(
    std::span<const std::span<const std::uint8_t>> pieces) {
  GatherResult result;
  for (auto piece : pieces) {
    std::size_t done = 0;
    // write_some may take only part of a piece, so the rest is offered again; an empty piece makes
    // no call.
    while (done < piece.size()) {
      auto n = co_await write_some(piece.subspan(done));
      if (!n) {
        result.error = std::move(n.error());
        co_return result;
      }
      // Without this, a stream that takes nothing and reports no error would keep the loop going
      // on the same bytes.
      if (*n == 0) {
        result.error = StreamError{0, "write zero"};
        co_return result;
      }
      done += *n;
      result.written += *n;
    }
  }
  co_return result;
}

runtime::Async<GatherResult> AsyncStream::write_several(std::span<const std::span<const std::uint8_t>> writes) {
  GatherResult result;
  for (auto w : writes) {
    auto one = co_await write_all(std::span(&w, 1));
    // Added before the error check, because settle_write needs the bytes of a partly failed write
    // to find the piece it stopped in.
    result.written += one.written;
    if (one.error) {
      result.error = std::move(one.error);
      break;
    }
  }
  co_return result;
}

namespace framing {

bool is_no_buffer_space(const StreamError& error) {
  // A matching code settles it; otherwise the text is searched, with only ASCII letters
  // lowercased.
  if (error.os_code == 55 || error.os_code == 105) return true;
  std::string lower = error.text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("no buffer space available") != std::string::npos ||
         lower.find("enobufs") != std::string::npos;
}

namespace {

// How a write of the pieces ended: the pieces written whole count, as if
// each had been written on its own, and a failure names the piece it hit.
CommResult<void> settle_write(std::span<const LabelledBytes> pieces, const GatherResult& result) {
  std::size_t whole = 0;
  std::size_t failed = 0;
  for (; failed < pieces.size(); ++failed) {
    const std::size_t len = pieces[failed].size();
    // With pieces of 5 and 100 bytes and an error after 40, the first counts, the second is named
    // in the error, and its 35 bytes stay out of the total.
    if (result.error && whole + len > result.written) break;
    whole += len;
  }
  // Comes before the throw below, so the whole pieces of a cancelled write still count.
  STREAM_BYTES_WRITTEN.fetch_add(whole, std::memory_order_relaxed);
  if (!result.error) return CommResult<void>{};
  if (result.error->aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  // An error can come with no piece cut short, as with the empty piece from write_several_now; the
  // last label is then used.
  const std::string_view label = failed < pieces.size() ? pieces[failed].label : pieces.back().label;
  if (is_no_buffer_space(*result.error)) {
    ZLOG_WARN("transfers",
              "ENOBUFS while writing {}; tearing the connection down (the transfer is re-issued, "
              "never resumed mid-stream)",
              label);
  }
  return comm_fail(CommError::io(fmt::format("writing {}: {}", label, result.error->text)));
}

}  // namespace

runtime::Async<CommResult<void>> write_pieces_or_fail(AsyncStream& stream,
                                                      std::span<const LabelledBytes> pieces) {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(pieces.size());
  for (const auto& p : pieces) {
    // Empty stretches have no length, so dropping them does not disturb how settle_write matches
    // bytes to pieces.
    if (!p.bytes.empty()) spans.push_back(p.bytes);
    for (auto m : p.more) {
      if (!m.empty()) spans.push_back(m);
    }
  }
  auto result = co_await stream.write_all(spans);
  co_return settle_write(pieces, result);
}

runtime::Async<CommResult<void>> write_several_or_fail(AsyncStream& stream,
                                                       std::span<const std::span<const std::uint8_t>> writes,
                                                       std::string_view label) {
  std::vector<LabelledBytes> pieces;
  pieces.reserve(writes.size());
  for (auto w : writes) pieces.push_back(LabelledBytes{w, label});
  auto result = co_await stream.write_several(writes);
  co_return settle_write(pieces, result);
}

CommResult<void> write_several_now(AsyncStream& stream, std::span<std::span<const std::uint8_t>>& writes,
                                   std::string_view label) {
  auto taken = stream.write_now(writes);
  if (!taken) {
    // An empty piece that only carries the label: a failure here adds no bytes, and `writes` stays
    // as it was.
    const LabelledBytes piece{{}, label};
    return settle_write(std::span(&piece, 1), GatherResult{0, std::move(taken.error())});
  }
  // Includes the part of a cut write, since its remainder counts later as a shorter write of its
  // own.
  STREAM_BYTES_WRITTEN.fetch_add(*taken, std::memory_order_relaxed);
  // If 8 bytes are taken from writes of 5 and 10, one is whole, 3 are left over, and the list
  // becomes a single write of 7.
  std::size_t left = *taken;
  std::size_t whole = 0;
  while (whole < writes.size() && writes[whole].size() <= left) left -= writes[whole++].size();
  writes = writes.subspan(whole);
  if (left != 0) writes.front() = writes.front().subspan(left);
  return CommResult<void>{};
}

runtime::Async<CommResult<void>> write_all_or_fail(AsyncStream& stream,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::string_view label) {
  // Lives in this coroutine's frame, so the span over it holds while the inner write is awaited.
  const LabelledBytes piece{bytes, label};
  co_return co_await write_pieces_or_fail(stream, std::span(&piece, 1));
}

runtime::Async<CommResult<void>> flush_or_fail(AsyncStream& stream, std::string_view label) {
  auto r = co_await stream.flush();
  if (r) co_return CommResult<void>{};
  if (r.error().aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if (is_no_buffer_space(r.error())) {
    ZLOG_WARN("transfers", "ENOBUFS while flushing {}; tearing the connection down", label);
  }
  co_return comm_fail(CommError::io(fmt::format("flushing {}: {}", label, r.error().text)));
}

}  // namespace framing
}  // namespace zelkor::comm
