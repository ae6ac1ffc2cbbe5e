// Decoders of their own for the messages that come with every task: the
// graph a client submits, the completions and client values of a worker,
// and a client's wishes and releases. They read the fields straight from the
// bytes, with no variant table, nesting guard or failure check per field.

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/wire/messages/message_decode.hpp"

namespace zelkor::core {
namespace {

// Wire tags of the hot shapes: Message::ToScheduler, then the kind.
constexpr std::uint32_t kToSchedulerTag = 0;
constexpr std::uint32_t kUpdateGraphTag = 0;
constexpr std::uint32_t kTaskFinishedTag = 5;
constexpr std::uint32_t kTasksFinishedTag = 6;
constexpr std::uint32_t kClientDesiresTag = 7;
constexpr std::uint32_t kDataForClientTag = 8;
constexpr std::uint32_t kDataForClientsTag = 9;
constexpr std::uint32_t kClientReleasesKeysTag = 14;
template <std::uint32_t Tag, class T>
constexpr bool kIsKind = std::is_same_v<std::variant_alternative_t<Tag, SchedulerMessage::Variant>, T>;
static_assert(std::is_same_v<std::variant_alternative_t<kToSchedulerTag, Message::Variant>, ToScheduler>);
static_assert(kIsKind<kUpdateGraphTag, to_scheduler::UpdateGraph>);
static_assert(kIsKind<kTaskFinishedTag, to_scheduler::TaskFinished>);
static_assert(kIsKind<kTasksFinishedTag, to_scheduler::TasksFinished>);
static_assert(kIsKind<kClientDesiresTag, to_scheduler::ClientDesires>);
static_assert(kIsKind<kDataForClientTag, to_scheduler::DataForClient>);
static_assert(kIsKind<kDataForClientsTag, to_scheduler::DataForClients>);
static_assert(kIsKind<kClientReleasesKeysTag, to_scheduler::ClientReleasesKeys>);

// Least wire widths, which bound a count by the bytes left: a text or a list
// is at least its 8-byte length.
constexpr std::size_t kStartstopBytes = 4 + 8 + 8;
constexpr std::size_t kTraceBytes = 8 + 8;
constexpr std::size_t kTaskSpecBytes = 8 + 8 + 8 + (8 + 4) + 1 + kTraceBytes;
constexpr std::size_t kFinishedSpecBytes = 8 + 8 + kTraceBytes + 8 + 8 + 8;
constexpr std::size_t kClientDataSpecBytes = 8 + (8 + 8) + 8 + kTraceBytes;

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
    std::string_view body;
    if (!body_of_text(body)) return {};
    if (last != nullptr && !body.empty() && last->view() == body) return *last;
    if (check_utf8(body)) {
      ok_ = false;
      return {};
    }
    SharedText t = SharedText::recent(body);
    if (last != nullptr) *last = t;
    return t;
  }

  // A text that is most likely `hint` (a graph's wanted keys follow its
  // tasks in the same order): equal bytes share it without a lookup.
  SharedText text_like(const SharedText& hint) {
    const std::uint8_t* const at = pos_;
    std::string_view body;
    if (!body_of_text(body)) return {};
    if (!body.empty() && hint.view() == body) return hint;
    pos_ = at;
    return text();
  }

  void string(std::string& out) {
    std::string_view body;
    if (!body_of_text(body)) return;
    if (check_utf8(body)) {
      ok_ = false;
      return;
    }
    out.assign(body);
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

  void shared_bytes(SharedBytes& out) {
    const auto n = number<std::uint64_t>();
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return;
    }
    out = SharedBytes(std::span<const std::uint8_t>(pos_, static_cast<std::size_t>(n)));
    pos_ += n;
  }

  // The presence byte of an optional field: 0 or 1.
  bool present() noexcept {
    const auto m = number<std::uint8_t>();
    if (m > 1) ok_ = false;
    return ok_ && m == 1;
  }

  // A list of records of at least `least` bytes each, each read by
  // `read_one`; stops at the first failure.
  template <class T, class ReadOne>
  bool records(std::vector<T>& out, std::size_t least, ReadOne read_one) {
    out.resize(static_cast<std::size_t>(count(least)));
    for (auto& e : out) {
      read_one(e);
      if (!ok_) return false;
    }
    return ok_;
  }

  void keys(std::vector<SharedText>& out) {
    const std::uint64_t n = count(8);
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n && ok_; ++i) out.push_back(text());
  }

  void trace(TraceContext& out) noexcept {
    out.trace_id = number<std::uint64_t>();
    out.span_id = number<std::uint64_t>();
  }

  void startstops(std::vector<Startstop>& out) noexcept {
    const std::uint64_t n = count(kStartstopBytes);
    out.resize(static_cast<std::size_t>(n));
    for (auto& s : out) {
      const auto action = number<std::uint32_t>();
      if (action >= wire_enum_count(StartstopAction{})) ok_ = false;
      s.action = static_cast<StartstopAction>(action);
      s.start_ns = number<std::uint64_t>();
      s.stop_ns = number<std::uint64_t>();
    }
  }

  void value(SerializedValue& out) {
    bytes(out.header);
    const std::uint64_t n = count(8);
    out.buffers.resize(static_cast<std::size_t>(n));
    for (auto& b : out.buffers) bytes(b);
  }

 private:
  bool body_of_text(std::string_view& body) noexcept {
    const auto n = number<std::uint64_t>();
    if (!ok_ || n > remaining() || n > std::numeric_limits<std::uint32_t>::max()) {
      ok_ = false;
      return false;
    }
    body = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return true;
  }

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

bool read(HotReader& r, to_scheduler::TaskFinished& m) {
  m.key = r.text();
  m.worker = r.text(&t_repeated.worker);
  m.nbytes = r.number<std::int64_t>();
  r.trace(m.trace_ctx);
  m.thread_id = r.number<std::uint64_t>();
  r.startstops(m.startstops);
  r.keys(m.released_keys);
  return r.ok();
}

bool read(HotReader& r, to_scheduler::TasksFinished& m) {
  m.worker = r.text(&t_repeated.worker);
  return r.records(m.tasks, kFinishedSpecBytes, [&r](TaskFinishedSpec& t) {
    t.key = r.text();
    t.nbytes = r.number<std::int64_t>();
    r.trace(t.trace_ctx);
    t.thread_id = r.number<std::uint64_t>();
    r.startstops(t.startstops);
    r.keys(t.released_keys);
  });
}

bool read(HotReader& r, to_scheduler::DataForClient& m) {
  m.key = r.text();
  r.value(m.value);
  m.client = r.text(&t_repeated.client);
  return r.ok();
}

bool read(HotReader& r, to_scheduler::DataForClients& m) {
  return r.records(m.data, kClientDataSpecBytes, [&r](DataForClientSpec& d) {
    d.key = r.text();
    r.value(d.value);
    d.client = r.text(&t_repeated.client);
    r.trace(d.trace_ctx);
  });
}

template <class KeysAndClient>
bool read_keys_and_client(HotReader& r, KeysAndClient& m) {
  r.keys(m.keys);
  m.client = r.text(&t_repeated.client);
  return r.ok();
}
bool read(HotReader& r, to_scheduler::ClientDesires& m) { return read_keys_and_client(r, m); }
bool read(HotReader& r, to_scheduler::ClientReleasesKeys& m) { return read_keys_and_client(r, m); }

// A marker byte, then the value through `read_value` when it is present.
template <class T, class ReadValue>
void read_optional(HotReader& r, std::optional<T>& out, ReadValue read_value) {
  if (r.present()) {
    read_value(out.emplace());
  } else {
    out.reset();
  }
}

bool read(HotReader& r, to_scheduler::UpdateGraph& m) {
  const bool tasks_read = r.records(m.tasks, kTaskSpecBytes, [&r](TaskSpec& t) {
    t.key = r.text();
    r.shared_bytes(t.run_spec);
    r.keys(t.dependencies);
    t.priority.first = r.number<std::int64_t>();
    t.priority.second = r.number<std::int32_t>();
    read_optional(r, t.worker_restrictions, [&r](std::vector<SharedText>& v) { r.keys(v); });
    r.trace(t.trace_ctx);
  });
  if (!tasks_read) return false;
  const std::uint64_t wanted = r.count(8);
  m.keys.reserve(static_cast<std::size_t>(wanted));
  for (std::uint64_t i = 0; i < wanted && r.ok(); ++i) {
    m.keys.push_back(i < m.tasks.size() ? r.text_like(m.tasks[i].key) : r.text());
  }
  m.client = r.text(&t_repeated.client);
  const auto read_string = [&r](std::string& v) { r.string(v); };
  read_optional(r, m.group, read_string);
  read_optional(r, m.group_metadata, read_string);
  return r.ok();
}

template <std::uint32_t Tag>
bool read_kind(HotReader& r, ToScheduler& to) {
  return read(r, to.msg.template emplace<Tag>());
}

}  // namespace

bool decode_hot_message(std::span<const std::uint8_t> input, Message& out) {
  HotReader r(input);
  if (r.number<std::uint32_t>() != kToSchedulerTag || !r.ok()) return false;
  const auto kind = r.number<std::uint32_t>();
  if (!r.ok()) return false;
  switch (kind) {
    case kUpdateGraphTag:
    case kTaskFinishedTag:
    case kTasksFinishedTag:
    case kClientDesiresTag:
    case kDataForClientTag:
    case kDataForClientsTag:
    case kClientReleasesKeysTag: break;
    default: return false;
  }
  // A fresh Message already holds a ToScheduler.
  auto* to = std::get_if<kToSchedulerTag>(&out);
  if (to == nullptr) to = &out.emplace<kToSchedulerTag>();
  switch (kind) {
    case kUpdateGraphTag: return read_kind<kUpdateGraphTag>(r, *to);
    case kTaskFinishedTag: return read_kind<kTaskFinishedTag>(r, *to);
    case kTasksFinishedTag: return read_kind<kTasksFinishedTag>(r, *to);
    case kClientDesiresTag: return read_kind<kClientDesiresTag>(r, *to);
    case kDataForClientTag: return read_kind<kDataForClientTag>(r, *to);
    case kDataForClientsTag: return read_kind<kDataForClientsTag>(r, *to);
    default: return read_kind<kClientReleasesKeysTag>(r, *to);
  }
}

}  // namespace zelkor::core
