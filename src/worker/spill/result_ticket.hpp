#pragma once
// ResultTicket: the promise that a request ends in exactly one result. The
// stage that finishes the request hands its result over with complete();
// a ticket dropped unfinished (its request discarded because a queue
// closed, a stage ended or a task was destroyed) sends a failure naming
// the request instead, so the worker never waits for a result that will
// not come.

#include <string>
#include <utility>

#include "core/base/types.hpp"
#include "runtime/queue.hpp"

namespace zelkor::worker::spill {

template <class R>
class ResultTicket {
 public:
  // Builds the failed result of an unfinished request.
  using FailureFn = R (*)(core::TaskKey key, std::string path, std::string error);

  ResultTicket() noexcept = default;
  ResultTicket(runtime::Sender<R> results, core::TaskKey key, std::string path, FailureFn failure,
               std::string dropped_text)
      : results_(std::move(results)),
        key_(std::move(key)),
        path_(std::move(path)),
        failure_(failure),
        dropped_text_(std::move(dropped_text)) {}
  ResultTicket(ResultTicket&&) noexcept = default;
  ResultTicket& operator=(ResultTicket&& other) noexcept {
    if (this != &other) {
      drop();
      results_ = std::move(other.results_);
      key_ = std::move(other.key_);
      path_ = std::move(other.path_);
      failure_ = other.failure_;
      dropped_text_ = std::move(other.dropped_text_);
    }
    return *this;
  }
  ~ResultTicket() { drop(); }

  // Delivers the request's result; false when the result queue is closed.
  bool complete(R result) {
    auto tx = std::move(results_);
    results_ = {};
    return tx && tx.send_now(std::move(result));
  }
  // Delivers the failure with `error`.
  bool fail(std::string error) { return complete(failure_(key_, path_, std::move(error))); }
  // The error sent should the ticket be dropped from now on.
  void on_drop(std::string text) { dropped_text_ = std::move(text); }

  const core::TaskKey& key() const noexcept { return key_; }
  const std::string& path() const noexcept { return path_; }
  explicit operator bool() const noexcept { return static_cast<bool>(results_); }

 private:
  void drop() noexcept {
    if (!results_) return;
    try {
      fail(std::move(dropped_text_));
    } catch (...) {
      // Out of memory while failing: the result queue's receiver learns of
      // the loss when the queue ends.
    }
    results_ = {};
  }

  runtime::Sender<R> results_;
  core::TaskKey key_;
  std::string path_;
  FailureFn failure_ = nullptr;
  std::string dropped_text_;
};

}  // namespace zelkor::worker::spill
