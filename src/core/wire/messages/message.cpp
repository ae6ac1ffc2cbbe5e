#include "core/wire/messages/message.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/wire/messages/message_decode.hpp"

namespace zelkor::core {

ZELKOR_DEFINE_FAMILY_MEMBERS(Message)
ZELKOR_DEFINE_FAMILY_CODEC(Message)

void Message::serialize(Bytes& out) const { wire_append(out, *this); }

namespace {

// Wire tags of the hot shapes: Message::ToScheduler, then the kind.
constexpr std::uint32_t kToSchedulerTag = 0;
constexpr std::uint32_t kTaskFinishedTag = 5;
constexpr std::uint32_t kDataForClientTag = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kToSchedulerTag, Message::Variant>, ToScheduler>);
static_assert(std::is_same_v<std::variant_alternative_t<kTaskFinishedTag, SchedulerMessage::Variant>,
                             to_scheduler::TaskFinished>);
static_assert(std::is_same_v<std::variant_alternative_t<kDataForClientTag, SchedulerMessage::Variant>,
                             to_scheduler::DataForClient>);

// Wire width of a Startstop: u32 action tag, two u64 times.
constexpr std::size_t kStartstopBytes = 4 + 8 + 8;

// Reads the fields of a known shape. It accepts only what the general
// decoder accepts; anything else (a short input, a bad tag or text) makes it
// give up, and the general decoder, which has the error texts, reads again.
class HotReader {
 public:
  explicit HotReader(std::span<const std::uint8_t> input) noexcept
      : pos_(input.data()), end_(input.data() + input.size()) {}

  bool ok() const noexcept { return ok_; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  template <class T>
  T number() noexcept {
    T v{};
    if (remaining() < sizeof(T)) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  // A count whose elements take at least `least` bytes each: one the rest of
  // the input cannot hold fails at once.
  std::uint64_t count(std::size_t least) noexcept {
    const auto n = number<std::uint64_t>();
    if (n > remaining() / least) ok_ = false;
    return ok_ ? n : 0;
  }

  // With `last`, a text that repeats the one read there before is shared
  // from it at once (it passed the UTF-8 check then), and a new one is kept
  // there for next time.
  SharedText text(SharedText* last = nullptr) {
    const auto n = number<std::uint64_t>();
    if (!ok_ || n > remaining() || n > std::numeric_limits<std::uint32_t>::max()) {
      ok_ = false;
      return {};
    }
    const std::string_view body(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    if (last != nullptr && !body.empty() && last->view() == body) return *last;
    if (check_utf8(body)) {
      ok_ = false;
      return {};
    }
    SharedText t = SharedText::recent(body);
    if (last != nullptr) *last = t;
    return t;
  }

  void bytes(Bytes& out) {
    const auto n = number<std::uint64_t>();
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return;
    }
    out.assign(pos_, pos_ + n);
    pos_ += n;
  }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// The worker address and the client id of the last hot message this thread
// read: a connection's messages repeat them one after another.
struct RepeatedTexts {
  SharedText worker;
  SharedText client;
};
thread_local RepeatedTexts t_repeated;

bool read_task_finished(HotReader& r, to_scheduler::TaskFinished& m) {
  m.key = r.text();
  m.worker = r.text(&t_repeated.worker);
  m.nbytes = r.number<std::int64_t>();
  m.trace_ctx.trace_id = r.number<std::uint64_t>();
  m.trace_ctx.span_id = r.number<std::uint64_t>();
  m.thread_id = r.number<std::uint64_t>();
  const std::uint64_t stops = r.count(kStartstopBytes);
  m.startstops.resize(static_cast<std::size_t>(stops));
  for (auto& s : m.startstops) {
    const auto action = r.number<std::uint32_t>();
    if (action >= wire_enum_count(StartstopAction{})) return false;
    s.action = static_cast<StartstopAction>(action);
    s.start_ns = r.number<std::uint64_t>();
    s.stop_ns = r.number<std::uint64_t>();
  }
  const std::uint64_t released = r.count(8);
  m.released_keys.reserve(static_cast<std::size_t>(released));
  for (std::uint64_t i = 0; i < released && r.ok(); ++i) m.released_keys.push_back(r.text());
  return r.ok();
}

bool read_data_for_client(HotReader& r, to_scheduler::DataForClient& m) {
  m.key = r.text();
  r.bytes(m.value.header);
  const std::uint64_t buffers = r.count(8);
  m.value.buffers.resize(static_cast<std::size_t>(buffers));
  for (auto& b : m.value.buffers) r.bytes(b);
  m.client = r.text(&t_repeated.client);
  return r.ok();
}

}  // namespace

bool decode_hot_message(std::span<const std::uint8_t> input, Message& out) {
  HotReader r(input);
  if (r.number<std::uint32_t>() != kToSchedulerTag || !r.ok()) return false;
  const auto kind = r.number<std::uint32_t>();
  if (!r.ok()) return false;
  if (kind != kTaskFinishedTag && kind != kDataForClientTag) return false;
  // A fresh Message already holds a ToScheduler.
  auto* to = std::get_if<kToSchedulerTag>(&out);
  if (to == nullptr) to = &out.emplace<kToSchedulerTag>();
  if (kind == kTaskFinishedTag) return read_task_finished(r, to->msg.emplace<kTaskFinishedTag>());
  return read_data_for_client(r, to->msg.emplace<kDataForClientTag>());
}

Result<void> decode_message_into(std::span<const std::uint8_t> input, Message& out) {
  if (decode_hot_message(input, out)) return {};
  Reader reader(input);
  wire::field(reader, out);
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return {};
}

Result<Message> Message::deserialize(std::span<const std::uint8_t> input) {
  Result<Message> out(std::in_place);
  if (auto decoded = decode_message_into(input, *out); !decoded) out = std::unexpected(std::move(decoded.error()));
  return out;
}

std::size_t encoded_size(const Message& message) { return wire_size(message); }

Bytes encode_message(const Message& message) { return wire_encode(message); }

}  // namespace zelkor::core
