#include "scheduler/inbound/coalesce.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "core/observe/tracing.hpp"

namespace zelkor::scheduler {

namespace {

namespace ts = core::to_scheduler;

core::Message to_scheduler(core::SchedulerMessage m) { return core::ToScheduler{std::move(m)}; }

core::TaskFinishedSpec completion_of(ts::TaskFinished&& m) {
  core::TaskFinishedSpec spec;
  spec.key = std::move(m.key);
  spec.nbytes = m.nbytes;
  spec.trace_ctx = m.trace_ctx;
  spec.thread_id = m.thread_id;
  spec.startstops = std::move(m.startstops);
  spec.released_keys = std::move(m.released_keys);
  return spec;
}

// Writes its output over the chunk it reads: each message written stands
// for at least one read before it, so a slot is rewritten only once its
// message has been taken.
class Coalescer {
 public:
  explicit Coalescer(std::vector<core::Message>& chunk) : out_(chunk) {}

  void take(core::Message&& message) {
    auto* inbound = std::get_if<core::ToScheduler>(&message);
    if (inbound == nullptr) return pass(std::move(message));
    auto& m = inbound->msg;
    if (auto* one = std::get_if<ts::TaskFinished>(&m)) {
      flush_data();
      flush_receipt();
      WorkerAddress worker = one->worker;
      completions_of(worker).push_back(completion_of(std::move(*one)));
    } else if (auto* many = std::get_if<ts::TasksFinished>(&m)) {
      flush_data();
      flush_receipt();
      append_all(completions_of(many->worker), many->tasks);
    } else if (auto* one = std::get_if<ts::DataForClient>(&m)) {
      flush_completions();
      flush_receipt();
      data_.push_back(core::DataForClientSpec{std::move(one->key), std::move(one->value), std::move(one->client),
                                              core::TraceContext{core::new_trace_id(), core::new_span_id()}});
    } else if (auto* many = std::get_if<ts::DataForClients>(&m)) {
      flush_completions();
      flush_receipt();
      append_all(data_, many->data);
    } else if (auto* receipt = std::get_if<ts::DataReceived>(&m)) {
      flush_completions();
      flush_data();
      if (receipt_ && receipt_->from_worker == receipt->from_worker && receipt_->worker == receipt->worker) {
        append_all(receipt_->keys, receipt->keys);
      } else {
        flush_receipt();
        receipt_ = std::move(*receipt);
      }
    } else {
      pass(std::move(message));
    }
  }

  void finish() && {
    flush_all();
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(written_), out_.end());
  }

 private:
  using WorkerAddress = core::WorkerAddress;

  // A group that holds nothing yet takes the message's list whole.
  template <class T>
  static void append_all(std::vector<T>& into, std::vector<T>& from) {
    if (into.empty()) {
      into = std::move(from);
      return;
    }
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }

  void emit(core::Message&& message) { out_[written_++] = std::move(message); }
  void pass(core::Message&& message) {
    flush_all();
    // The slot written may be the one the message is read from.
    core::Message taken = std::move(message);
    emit(std::move(taken));
  }
  void flush_all() {
    flush_completions();
    flush_data();
    flush_receipt();
  }
  std::vector<core::TaskFinishedSpec>& completions_of(const WorkerAddress& worker) {
    for (auto& group : completions_)
      if (group.worker == worker) return group.tasks;
    return completions_.emplace_back(ts::TasksFinished{worker, {}}).tasks;
  }
  void flush_completions() {
    for (auto& group : completions_) emit(to_scheduler(std::move(group)));
    completions_.clear();
  }
  void flush_data() {
    if (data_.empty()) return;
    emit(to_scheduler(ts::DataForClients{std::move(data_)}));
    data_ = {};
  }
  void flush_receipt() {
    if (!receipt_) return;
    emit(to_scheduler(std::move(*receipt_)));
    receipt_.reset();
  }

  std::vector<core::Message>& out_;
  std::size_t written_ = 0;
  // A chunk holds at most a few workers' completions: a short inline list
  // beats a map.
  boost::container::small_vector<ts::TasksFinished, 2> completions_;
  std::vector<core::DataForClientSpec> data_;
  std::optional<ts::DataReceived> receipt_;
};

}  // namespace

std::vector<core::Message> batch_inbound_scheduler_messages(std::vector<core::Message> chunk) {
  Coalescer c(chunk);
  // By index: the coalescer writes into the slots already read.
  for (std::size_t i = 0; i < chunk.size(); ++i) c.take(std::move(chunk[i]));
  std::move(c).finish();
  return chunk;
}

}  // namespace zelkor::scheduler
