#include "scheduler/inbound/coalesce.hpp"

#include <optional>
#include <utility>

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

class Coalescer {
 public:
  explicit Coalescer(std::size_t room) { out_.reserve(room); }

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
      auto& list = completions_of(many->worker);
      for (auto& spec : many->tasks) list.push_back(std::move(spec));
    } else if (auto* one = std::get_if<ts::DataForClient>(&m)) {
      flush_completions();
      flush_receipt();
      data_.push_back(core::DataForClientSpec{std::move(one->key), std::move(one->value), std::move(one->client),
                                              core::TraceContext{core::new_trace_id(), core::new_span_id()}});
    } else if (auto* many = std::get_if<ts::DataForClients>(&m)) {
      flush_completions();
      flush_receipt();
      for (auto& spec : many->data) data_.push_back(std::move(spec));
    } else if (auto* receipt = std::get_if<ts::DataReceived>(&m)) {
      flush_completions();
      flush_data();
      if (receipt_ && receipt_->from_worker == receipt->from_worker && receipt_->worker == receipt->worker) {
        for (auto& key : receipt->keys) receipt_->keys.push_back(std::move(key));
      } else {
        flush_receipt();
        receipt_ = std::move(*receipt);
      }
    } else {
      pass(std::move(message));
    }
  }

  std::vector<core::Message> finish() && {
    flush_all();
    return std::move(out_);
  }

 private:
  using WorkerAddress = core::WorkerAddress;

  void pass(core::Message&& message) {
    flush_all();
    out_.push_back(std::move(message));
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
    for (auto& group : completions_) out_.push_back(to_scheduler(std::move(group)));
    completions_.clear();
  }
  void flush_data() {
    if (data_.empty()) return;
    out_.push_back(to_scheduler(ts::DataForClients{std::move(data_)}));
    data_ = {};
  }
  void flush_receipt() {
    if (!receipt_) return;
    out_.push_back(to_scheduler(std::move(*receipt_)));
    receipt_.reset();
  }

  std::vector<core::Message> out_;
  // A chunk holds at most a few workers' completions: a list beats a map.
  std::vector<ts::TasksFinished> completions_;
  std::vector<core::DataForClientSpec> data_;
  std::optional<ts::DataReceived> receipt_;
};

}  // namespace

std::vector<core::Message> batch_inbound_scheduler_messages(std::vector<core::Message> chunk) {
  Coalescer c(chunk.size());
  for (auto& message : chunk) c.take(std::move(message));
  return std::move(c).finish();
}

}  // namespace zelkor::scheduler
