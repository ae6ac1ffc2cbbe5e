#pragma once
// The handle part of a channel's sender: a shared reference to the channel's
// state that counts as one sender for as long as it holds it. A copy is a
// sender of its own; a move hands the count over; reset() or destruction
// gives it back, so the channel learns when its last sender is gone.
//
// State has add_sender() and drop_sender(). The sending operations belong
// to the channel's own sender type, built on this.

#include <memory>
#include <utility>

namespace zelkor::runtime {

template <class State>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  SenderHandle(const SenderHandle& other) : SenderHandle(other.state_) {}
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SenderHandle() { reset(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  void reset() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }

 protected:
  State& state() const noexcept { return *state_; }
  const std::shared_ptr<State>& shared_state() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelkor::runtime
