/*
 * Rebuilds frames as a state machine: step_ names the field being read, and finishing that field
 * picks the next step. Fields of fixed width gather in fixed_ and are handled by on_fixed; fields
 * of announced length gather in field_ and end in field_done. Bytes enter through feed_into or,
 * for the second kind, through room followed by commit; both routes share the same state, so a
 * reader may switch between them in mid-field. An empty outcome means the frame needs more bytes,
 * while errors go through fail, after which feed_into and room repeat the error until reset.
 */
#include "comm/framing/frame_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "comm/compression/fresh_pages.hpp"
#include "core/base/utf8.hpp"

namespace zelkor::comm::framing {

namespace {

CommError unknown_type(std::uint8_t type) {
  return CommError::serialization(fmt::format("unknown message type: {}", type));
}

// A text field's bytes, which must be UTF-8.
CommResult<std::string> text_of(const ReceiveBuffer& bytes) {
  std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = core::check_utf8(s)) return comm_fail(CommError::serialization(fault->text()));
  return s;
}

}  // namespace

// Zero marks a step whose length an earlier field announced; feed_into and room use it to choose
// between fixed_ and field_.
std::size_t FrameDecoder::fixed_width(Step step) noexcept {
  switch (step) {
    case Step::Type: return 1;
    case Step::MessageLength: case Step::TargetLength: case Step::SourceLength:
    case Step::KeyCount: case Step::KeyLength: case Step::HeaderLength: case Step::BufferCount:
      return 4;
    case Step::SendStart: case Step::WriteStart: case Step::NBytes: case Step::Run: case Step::BufferLength:
      return 8;
    default: return 0;
  }
}

// Destroying data_ gives back what a half-read frame had counted as in flight. guard_ is left
// alone, so a guard set for a frame that never finished applies to the next one; fail therefore
// ends it separately.
void FrameDecoder::reset() noexcept {
  step_ = Step::Type;
  failed_.reset();
  unreadable_.reset();
  fixed_got_ = 0;
  field_.clear();
  field_len_ = 0;
  field_got_ = 0;
  data_.reset();
  key_ = KeyData{};
}

void FrameDecoder::guard_next_frame(std::uint64_t max_body) noexcept {
  guard_ = std::min(max_body, max_frame_body_);
}

FrameDecoder::Outcome FrameDecoder::fail(CommError error) {
  reset();
  frame_done();
  // Set after reset(), which would clear it.
  failed_ = error;
  return comm_fail(std::move(error));
}

FrameDecoder::Progress FrameDecoder::feed(std::span<const std::uint8_t> bytes, std::uint64_t now_ns) {
  Progress p;
  p.consumed = feed_into(bytes, now_ns, p.outcome);
  return p;
}

std::size_t FrameDecoder::feed_into(std::span<const std::uint8_t> bytes, std::uint64_t now_ns, Outcome& outcome) {
  if (failed_) {
    outcome = comm_fail(*failed_);
    return 0;
  }
  std::size_t consumed = 0;
  while (consumed < bytes.size() && !outcome) {
    const auto rest = bytes.subspan(consumed);
    if (const std::size_t whole = whole_message_frame(rest)) {
      // Decoded where it lies: no copy of the body, no field of its own.
      type_ = static_cast<FrameType>(rest[0]);
      decode_message(rest.subspan(kMessageHeaderBytes, whole - kMessageHeaderBytes), outcome);
      consumed += whole;
      continue;
    }
    if (const std::size_t width = fixed_width(step_)) {
      // A field may be split over calls: if a u64 arrives as 3 bytes and then 5, fixed_got_ keeps
      // the 3 and the second call takes min(8 - 3, 5) = 5.
      const std::size_t n = std::min(width - fixed_got_, rest.size());
      std::memcpy(fixed_ + fixed_got_, rest.data(), n);
      fixed_got_ += n;
      consumed += n;
      if (fixed_got_ == width) {
        fixed_got_ = 0;
        outcome = on_fixed(now_ns);
      }
      continue;
    }
    if (auto grown = grow_room(); !grown) {
      outcome = fail(grown.error());
      break;
    }
    // At least 1 here, since start_field finishes empty fields itself and grow_room adds room when
    // the field is full, so the loop advances.
    const std::size_t n = std::min(field_.size() - field_got_, rest.size());
    std::memcpy(field_.data() + field_got_, rest.data(), n);
    field_got_ += n;
    consumed += n;
    // Tested against field_len_, because reaching field_.size() only means that the present room
    // is full.
    if (field_got_ == field_len_) field_done(outcome);
  }
  return consumed;
}

CommResult<std::span<std::uint8_t>> FrameDecoder::room() {
  if (failed_) return comm_fail(*failed_);
  if (fixed_width(step_) != 0) return std::span<std::uint8_t>{};
  if (auto grown = grow_room(); !grown) {
    fail(grown.error());
    return comm_fail(*failed_);
  }
  return std::span<std::uint8_t>(field_.data() + field_got_, field_.size() - field_got_);
}

FrameDecoder::Progress FrameDecoder::commit(std::size_t n) {
  Progress p{n, std::nullopt};
  field_got_ += n;
  if (field_got_ == field_len_) field_done(p.outcome);
  return p;
}

CommResult<void> FrameDecoder::grow_room() {
  if (field_got_ < field_.size()) return {};
  // Each step at most doubles what has arrived so far, so an announced
  // length costs memory only once its bytes are really coming.
  const std::size_t got = field_got_;
  const std::size_t least = guard_ ? kGuardedRoomStep : kFieldRoomStep;
  // Unguarded, a field of 1048576 bytes gets room for 262144, then 524288, then all of it.
  // Guarded, one of 10000 bytes gets 4096, then 8192, then the last 1808, where the bytes still
  // missing cap the step.
  const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(field_len_ - got, std::max(least, got)));
  if (!field_.resize_unset(got + step)) {
    return comm_fail(CommError::serialization(
        fmt::format("could not allocate {} bytes for a field of {} bytes", got + step, field_len_)));
  }
  // Pool threads map the new room while the reader fills it.
  compression::populate_ahead(field_.data() + got, step);
  return {};
}

FrameDecoder::Outcome FrameDecoder::on_fixed(std::uint64_t now_ns) {
  const std::uint32_t u32 = load_u32be(fixed_);
  switch (step_) {
    case Step::Type: {
      const std::uint8_t type = fixed_[0];
      if (type == 0 || type == 2) {
        type_ = static_cast<FrameType>(type);
        step_ = Step::MessageLength;
        return std::nullopt;
      }
      if (type != 1 && type != 3) return fail(unknown_type(type));
      type_ = FrameType::Data;
      // Type 3 differs from type 1 only in the run that follows nbytes; type_ is Data for both.
      data_runs_ = type == 3;
      budget_ = frame_limit();
      data_.emplace(DecodedDataFrame{{}, InFlightShare(*in_flight_), now_ns, 0});
      step_ = Step::TargetLength;
      return std::nullopt;
    }
    case Step::MessageLength:
      if (u32 > frame_limit()) {
        return fail(CommError::serialization(
            fmt::format("frame body of {} bytes exceeds the limit of {} bytes", u32, frame_limit())));
      }
      return start_field(u32, Step::MessageBody);
    case Step::TargetLength: return start_data_field(u32, Step::Target);
    case Step::SourceLength: return start_data_field(u32, Step::Source);
    case Step::SendStart:
      data_->frame.send_start_ns = load_u64be(fixed_);
      step_ = Step::WriteStart;
      return std::nullopt;
    case Step::WriteStart:
      data_->frame.write_start_ns = load_u64be(fixed_);
      step_ = Step::KeyCount;
      return std::nullopt;
    case Step::KeyCount:
      keys_left_ = u32;
      // Room grows with the keys that arrive, not with the announced count.
      data_->frame.keys.reserve(std::min<std::uint32_t>(u32, 1024));
      data_->keys_begun_ns = now_ns;
      return next_key();
    case Step::KeyLength: return start_data_field(u32, Step::Key);
    case Step::HeaderLength: return start_data_field(u32, Step::Header);
    case Step::NBytes:
      key_.nbytes = static_cast<std::int64_t>(load_u64be(fixed_));
      data_->share.add(key_.nbytes);
      step_ = data_runs_ ? Step::Run : Step::BufferCount;
      return std::nullopt;
    case Step::Run:
      key_.run = load_u64be(fixed_);
      step_ = Step::BufferCount;
      return std::nullopt;
    case Step::BufferCount:
      buffers_left_ = u32;
      // A huge announced count reserves only 64 entries; push_back grows the list as buffers
      // really arrive.
      key_.buffers.reserve(std::min<std::uint32_t>(u32, 64));
      return next_buffer();
    case Step::BufferLength: return start_data_field(load_u64be(fixed_), Step::Buffer);
    default: return std::nullopt;  // not a field of fixed width
  }
}

// Larger bodies are rare; their memory goes back at once.
constexpr std::size_t kSpareBodyBytes = 64 * 1024;

FrameDecoder::Outcome FrameDecoder::start_data_field(std::uint64_t len, Step step) {
  // Checked before the subtraction, which would otherwise wrap round. With a limit of 100, a
  // target and a source of 10 bytes each leave 80, so a key of 81 bytes fails; fields of fixed
  // width are not charged.
  if (len > budget_) {
    return fail(CommError::serialization(fmt::format(
        "data frame field of {} bytes exceeds what is left of the frame limit ({} bytes)", len, budget_)));
  }
  budget_ -= len;
  return start_field(len, step);
}

FrameDecoder::Outcome FrameDecoder::start_field(std::uint64_t len, Step step) {
  step_ = step;
  field_.clear();
  // Only message bodies reuse memory; the buffers of a data frame are moved into the frame and
  // leave with it.
  if (step == Step::MessageBody && body_spare_.capacity() != 0) {
    field_ = std::move(body_spare_);
    field_.forget_bytes();
  }
  field_len_ = len;
  field_got_ = 0;
  // With no bytes to come, nothing would trigger field_done, so an empty field is finished at
  // once. step_ is already set because on_field acts on it.
  if (len == 0) return on_field();
  return std::nullopt;
}

void FrameDecoder::field_done(Outcome& into) {
  if (step_ == Step::MessageBody) {
    finish_message(into);
  } else {
    into = on_field();
  }
}

// For a body of 20 bytes, 25 must be at hand; with 24 this returns 0 and the frame is gathered
// through fixed_ and field_ instead.
std::size_t FrameDecoder::whole_message_frame(std::span<const std::uint8_t> bytes) const noexcept {
  if (step_ != Step::Type || fixed_got_ != 0 || bytes.size() < kMessageHeaderBytes) return 0;
  const auto type = static_cast<FrameType>(bytes[0]);
  if (type != FrameType::Message && type != FrameType::CompressedMessage) return 0;
  const std::uint32_t len = load_u32be(bytes.data() + 1);
  // A body over the limit takes the long road, which refuses it.
  if (len > frame_limit() || bytes.size() - kMessageHeaderBytes < len) return 0;
  return kMessageHeaderBytes + len;
}

void FrameDecoder::decode_message(std::span<const std::uint8_t> body, Outcome& into) {
  // A guarded frame's message is as small decoded as on the wire.
  const std::optional<std::uint64_t> max_decoded = guard_;
  // The guard's limit is copied first because this call clears it.
  frame_done();
  auto& frame = into.emplace(std::in_place, std::in_place_index<0>);
  auto decoded = decode_frame_body(type_, body, std::get<0>(*frame), max_decoded);
  if (decoded) return;
  // Taken out before the error overwrites `into`, and stored in unreadable_ only after fail(),
  // whose reset would clear it.
  Message partial = std::get<0>(std::move(*frame));
  into = fail(decoded.error());
  unreadable_ = std::move(partial);
}

std::optional<Message> FrameDecoder::take_unreadable() {
  std::optional<Message> out = std::move(unreadable_);
  unreadable_.reset();
  return out;
}

void FrameDecoder::finish_message(Outcome& into) {
  // The field's state is put back to between frames before decoding, so decode_message leaves the
  // decoder either ready for the next type byte or failed. Holding the body locally lets its
  // memory become the spare in both cases.
  ReceiveBuffer body = std::move(field_);
  field_len_ = 0;
  field_got_ = 0;
  step_ = Step::Type;
  decode_message(body, into);
  if (body.capacity() <= kSpareBodyBytes) body_spare_ = std::move(body);
}

FrameDecoder::Outcome FrameDecoder::on_field() {
  // Reached only for an empty body, through start_field; field_done sends the others straight to
  // finish_message.
  if (step_ == Step::MessageBody) {
    Outcome out;
    finish_message(out);
    return out;
  }
  ReceiveBuffer bytes = std::move(field_);
  field_len_ = 0;
  field_got_ = 0;
  switch (step_) {
    case Step::Target:
    case Step::Source:
    case Step::Key: {
      auto text = text_of(bytes);
      if (!text) return fail(text.error());
      if (step_ == Step::Target) {
        data_->frame.target = std::move(*text);
        step_ = Step::SourceLength;
      } else if (step_ == Step::Source) {
        data_->frame.source = std::move(*text);
        step_ = Step::SendStart;
      } else {
        key_.key = core::TaskKey(*text);
        step_ = Step::HeaderLength;
      }
      return std::nullopt;
    }
    case Step::Header:
      key_.header = bytes.to_bytes();
      step_ = Step::NBytes;
      return std::nullopt;
    case Step::Buffer:
      key_.buffers.push_back(std::move(bytes));
      --buffers_left_;
      return next_buffer();
    default: return std::nullopt;  // not a field of announced length
  }
}

FrameDecoder::Outcome FrameDecoder::next_buffer() {
  if (buffers_left_ > 0) {
    step_ = Step::BufferLength;
    return std::nullopt;
  }
  data_->frame.keys.push_back(std::move(key_));
  // A fresh key keeps leftovers of this one out of the next, which matters for run because a type
  // 1 frame never writes it.
  key_ = KeyData{};
  --keys_left_;
  return next_key();
}

// Also called right after the key count, so a frame announcing no keys is complete there.
FrameDecoder::Outcome FrameDecoder::next_key() {
  if (keys_left_ > 0) {
    step_ = Step::KeyLength;
    return std::nullopt;
  }
  step_ = Step::Type;
  frame_done();
  DecodedDataFrame done = std::move(*data_);
  data_.reset();
  return DecodedFrame(std::in_place_index<1>, std::move(done));
}

}  // namespace zelkor::comm::framing
