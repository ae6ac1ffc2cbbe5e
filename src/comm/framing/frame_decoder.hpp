#pragma once
// FrameDecoder: the frames of a byte stream (frames.hpp) rebuilt from bytes
// fed in whatever pieces they arrive in. It does no I/O and reads no clock,
// so every stream transport can drive it with what it reads.
//
// feed() takes bytes up to the end of one frame and stops there: the bytes
// of the next frame stay with the caller until it wants that frame. A field
// of announced length (a message body, a key, a data-frame buffer) is
// filled in a buffer of its own; instead of feeding, a reader may read
// stream bytes straight into room() and hand them over with commit(), so a
// large buffer is never copied on its way in. A message frame that is
// given whole, between frames, is decoded where it lies.
//
// Limits: a message frame's body may not exceed the frame limit, and the
// announced lengths of one data frame's fields share it. Room for a field
// grows as its bytes arrive, never on the word of an announced length alone.
// A guarded frame (guard_next_frame) has a limit of its own and its room
// grows in small steps: what a peer that has not yet spoken can make the
// reader hold stays small.
//
// A data frame adds each key's nbytes of 1 or more to the in-flight count as
// the key is read. The share travels with the decoded frame; a frame that
// fails, or is dropped unfinished (reset, or the decoder destroyed), gives
// its share back.
//
// After an error the decoder stays failed and answers every call with that
// error until reset(). One reader uses it at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "comm/comm.hpp"
#include "comm/framing/frames.hpp"
#include "comm/framing/in_flight_share.hpp"
#include "comm/receive_buffer.hpp"

namespace zelkor::comm::framing {

// The first room given to a field and the least it grows by: as much as a
// stream reader buffers, so a reader can tell when reading into the room
// directly beats reading through its buffer.
inline constexpr std::size_t kFieldRoomStep = 262144;
// A message frame's type byte and body length.
inline constexpr std::size_t kMessageHeaderBytes = 5;
// The first room given to a field of a guarded frame, and the least it
// grows by.
inline constexpr std::size_t kGuardedRoomStep = 4096;

// A data frame as read, its buffers still compression containers.
struct DecodedDataFrame {
  CompressedReceiveData frame;  // read_end_ns is the reader's to set
  InFlightShare share;
  // The times passed in with the frame's type byte and with its key count.
  std::uint64_t begun_ns = 0;
  std::uint64_t keys_begun_ns = 0;
};

using DecodedFrame = std::variant<Message, DecodedDataFrame>;

class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint64_t max_frame_body = kDefaultMaxFrameBody,
                        std::atomic<std::int64_t>& in_flight = inbound_in_flight_bytes) noexcept
      : max_frame_body_(max_frame_body), in_flight_(&in_flight) {}
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  struct Progress {
    std::size_t consumed = 0;
    // A whole frame, or the error that failed the decoder; nothing yet
    // when every byte given was taken.
    std::optional<CommResult<DecodedFrame>> outcome;
  };

  // Takes bytes from the front of `bytes` until a frame is complete, the
  // bytes are malformed or every byte is taken. `now_ns` is the time the
  // bytes were read, kept for the spans of data frames (0 when unknown).
  Progress feed(std::span<const std::uint8_t> bytes, std::uint64_t now_ns = 0);
  // feed() for a reader that keeps the frame itself: the outcome is made
  // in `outcome` (empty on entry), where the reader keeps it, rather than
  // moved there. Returns the number of bytes taken.
  std::size_t feed_into(std::span<const std::uint8_t> bytes, std::uint64_t now_ns,
                        std::optional<CommResult<DecodedFrame>>& outcome);

  // The unfilled room of the field being read, grown first when it is full:
  // the next bytes of the stream belong there. Empty between fields of
  // fixed width. Memory that cannot be had fails the decoder.
  CommResult<std::span<std::uint8_t>> room();
  // Hands over `n` bytes written to the front of room().
  Progress commit(std::size_t n);

  // Whether no byte of a frame is held: between frames and not failed.
  bool idle() const noexcept { return step_ == Step::Type && fixed_got_ == 0 && !failed_; }

  // The next frame may announce at most `max_body` bytes (as the frame
  // limit counts them; never more than the frame limit), a compressed
  // message may decode to no more, and its fields get room in small steps.
  // A frame over it fails the decoder as soon as its length is read, before
  // any byte of its body. The guard ends with that frame, whole or failed.
  // Between frames only.
  void guard_next_frame(std::uint64_t max_body) noexcept;
  // Whether the frame being read (or the next one) is guarded.
  bool guarded() const noexcept { return guard_.has_value(); }
  // Drops a frame half read (giving back its in-flight share) and any
  // error: the next byte is taken as a frame's first.
  void reset() noexcept;

  // After a message frame was read whole but its body did not decode: the
  // message as far as it was read (the fields before the failing one keep
  // their values). Every byte of that frame was taken, so after reset() the
  // stream is still in step and a reader may answer the message and read
  // on. Nothing after any other failure, or once taken.
  std::optional<Message> take_unreadable();

 private:
  enum class Step : std::uint8_t {
    Type, MessageLength, MessageBody,
    TargetLength, Target, SourceLength, Source, SendStart, WriteStart, KeyCount,
    KeyLength, Key, HeaderLength, Header, NBytes, Run, BufferCount, BufferLength, Buffer,
  };
  using Outcome = std::optional<CommResult<DecodedFrame>>;

  static std::size_t fixed_width(Step step) noexcept;
  Outcome fail(CommError error);
  Outcome on_fixed(std::uint64_t now_ns);
  Outcome start_field(std::uint64_t len, Step step);
  Outcome start_data_field(std::uint64_t len, Step step);
  Outcome on_field();
  // The end of the field of announced length: a message frame is decoded
  // straight into `into`.
  void field_done(Outcome& into);
  void finish_message(Outcome& into);
  // The length of the message frame at the front of `bytes` when all of it
  // is there and it starts between frames; 0 otherwise.
  std::size_t whole_message_frame(std::span<const std::uint8_t> bytes) const noexcept;
  // Decodes the body of a message frame of type type_ into `into`; an error
  // fails the decoder.
  void decode_message(std::span<const std::uint8_t> body, Outcome& into);
  Outcome next_buffer();
  Outcome next_key();
  CommResult<void> grow_room();

  // The limit of the frame being read: the guard's, or the frame limit.
  std::uint64_t frame_limit() const noexcept { return guard_ ? *guard_ : max_frame_body_; }
  // Ends the guard of a frame that is done (whole or failed).
  void frame_done() noexcept { guard_.reset(); }

  // Fixed after construction.
  std::uint64_t max_frame_body_;
  std::atomic<std::int64_t>* in_flight_;
  std::optional<std::uint64_t> guard_;

  Step step_ = Step::Type;
  // The data frame carries each key's run after its nbytes.
  bool data_runs_ = false;
  std::optional<CommError> failed_;
  std::optional<Message> unreadable_;
  // A field of fixed width (type byte, lengths, counts, times).
  std::uint8_t fixed_[8] = {};
  std::size_t fixed_got_ = 0;
  // A field of announced length: its buffer holds `field_got_` bytes and
  // room up to its size.
  ReceiveBuffer field_;
  // The memory of the last small message body, taken by the next one
  // instead of a fresh allocation per frame.
  ReceiveBuffer body_spare_;
  std::uint64_t field_len_ = 0;
  std::size_t field_got_ = 0;
  // The frame in progress.
  FrameType type_ = FrameType::Message;
  std::uint64_t budget_ = 0;
  std::optional<DecodedDataFrame> data_;
  KeyData key_;
  std::uint32_t keys_left_ = 0;
  std::uint32_t buffers_left_ = 0;
};

}  // namespace zelkor::comm::framing
