#include "runtime/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <boost/unordered/unordered_flat_set.hpp>

#include <vector>

#include "runtime/event_loop.hpp"

namespace zelkor::runtime {

namespace detail {

struct TaskSlot {
  asio::cancellation_signal signal;
  bool ended = false;
};

struct TaskSetState {
  boost::unordered_flat_set<std::shared_ptr<TaskSlot>> running;
  bool closed = false;
  std::function<void(std::exception_ptr)> on_failure;
};

namespace {

// The completion handler of one task. It is destroyed whether the task ends
// or the loop is torn down with the task still suspended, so the slot is
// marked ended in both cases and no abort ever reaches a destroyed frame.
class SlotRelease {
 public:
  SlotRelease(std::shared_ptr<TaskSlot> slot, std::weak_ptr<TaskSetState> set)
      : slot_(std::move(slot)), set_(std::move(set)) {}
  SlotRelease(SlotRelease&& other) noexcept = default;
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() { release(); }

  void operator()(std::exception_ptr e) {
    auto set = set_.lock();
    release();
    if (e && set && set->on_failure && !is_cancellation(e)) {
      // A copy: the handler may change the set's handler or drop the set.
      auto handler = set->on_failure;
      handler(std::move(e));
      return;
    }
    log_task_failure(e);
  }

 private:
  void release() noexcept {
    if (!slot_) return;
    slot_->ended = true;
    if (auto set = set_.lock()) set->running.erase(slot_);
    slot_.reset();
  }
  std::shared_ptr<TaskSlot> slot_;
  std::weak_ptr<TaskSetState> set_;
};

}  // namespace
}  // namespace detail

void TaskHandle::abort() const {
  if (slot_ && !slot_->ended) slot_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskHandle::finished() const noexcept { return !slot_ || slot_->ended; }

TaskSet::TaskSet(Executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { abort_all(); }

TaskHandle TaskSet::spawn(Async<void> task) {
  if (state_->closed) return TaskHandle();
  auto slot = std::make_shared<detail::TaskSlot>();
  state_->running.insert(slot);
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(slot->signal.slot(), detail::SlotRelease(slot, state_)));
  return TaskHandle(std::move(slot));
}

void TaskSet::abort_all() {
  state_->closed = true;
  // An abort may end a task at once and so change the set: walk a copy.
  std::vector<std::shared_ptr<detail::TaskSlot>> running(state_->running.begin(), state_->running.end());
  for (const auto& slot : running) TaskHandle(slot).abort();
}

void TaskSet::on_failure(std::function<void(std::exception_ptr)> handler) { state_->on_failure = std::move(handler); }

std::size_t TaskSet::running() const noexcept { return state_->running.size(); }

}  // namespace zelkor::runtime
