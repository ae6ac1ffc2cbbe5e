/*
 * Keeps the results, completion signals, first error and connection state that a client's threads
 * exchange, and wakes the threads that wait on them. A waiter blocks on one key's
 * CompletionSignal, or watches the BatchNotify sequence when it waits for many keys, and then
 * reads the result table. Storing a result wakes no one by itself, so store_results has to run
 * before set_signals and signal_batch_notify if a woken waiter is to find its entry.
 */
#include "client/shared_state.hpp"

namespace zelkor::client {

void CompletionSignal::set() {
  {
    // The flag changes under the mutex so that a thread in wait_for cannot test it, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(mutex_);
    done_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void CompletionSignal::set_lost() {
  {
    std::lock_guard lock(mutex_);
    // A key that finished before the connection went keeps lost_ false, so its waiter does not
    // take it for one that will never finish.
    if (done_.load(std::memory_order_relaxed)) return;
    lost_ = true;
    done_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool CompletionSignal::done() const { return done_.load(std::memory_order_acquire); }

bool CompletionSignal::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void KeyHolders::hold(const TaskKey& key) {
  std::lock_guard lock(mutex_);
  ++counts_[key];
}

bool KeyHolders::let_go(const TaskKey& key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return true;
  // With two holders the first call takes the count from 2 to 1 and returns false; the second
  // takes it to 0, erases the entry and returns true. No stored count is ever 0.
  if (--it->second > 0) return false;
  counts_.erase(it);
  return true;
}

std::size_t KeyHolders::holders(const TaskKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

bool CompletionSignal::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return done_.load(std::memory_order_relaxed); });
}

std::uint64_t BatchNotify::sequence() const { return sequence_.load(std::memory_order_acquire); }

void BatchNotify::signal() {
  {
    std::lock_guard lock(mutex_);
    sequence_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
}

// The caller should read the sequence before it checks its keys and pass that value as seen. A
// batch that arrives between the check and this call has then already changed the sequence, and
// the wait returns at once.
std::uint64_t BatchNotify::wait_for(std::uint64_t seen, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return sequence_.load(std::memory_order_relaxed) != seen; });
  return sequence_.load(std::memory_order_relaxed);
}

std::optional<ResultEntry> ClientShared::result(const TaskKey& key) const {
  std::lock_guard lock(results_mutex_);
  auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

bool ClientShared::has_result(const TaskKey& key) const {
  std::lock_guard lock(results_mutex_);
  return results_.contains(key);
}

std::size_t ClientShared::result_count() const {
  std::lock_guard lock(results_mutex_);
  return results_.size();
}

void ClientShared::store_results(std::vector<std::pair<TaskKey, ResultEntry>> entries) {
  std::lock_guard lock(results_mutex_);
  for (auto& [key, entry] : entries) results_.insert_or_assign(std::move(key), std::move(entry));
}

void ClientShared::clear_results() {
  // Declared before the lock, so it is destroyed after the mutex is released: freeing many large
  // results does not hold up other threads.
  core::TextMap<ResultEntry> dropped;
  std::lock_guard lock(results_mutex_);
  dropped.swap(results_);
}

ScanResult ClientShared::scan_results(const std::vector<TaskKey>& keys, std::size_t cursor) const {
  ScanResult out;
  out.cursor = cursor;
  std::lock_guard lock(results_mutex_);
  while (out.cursor < keys.size()) {
    // The lookup that ends the pass counts too: with values for the first two of three keys and a
    // cursor of 0, the cursor ends at 2 and inspected at 3.
    ++out.inspected;
    if (results_.empty()) break;
    auto it = results_.find(keys[out.cursor]);
    if (it == results_.end()) break;
    if (const auto* error = std::get_if<ResultError>(&it->second)) {
      out.error = error->exception;
      break;
    }
    ++out.cursor;
  }
  return out;
}

std::vector<std::optional<ResultEntry>> ClientShared::take_results(const std::vector<TaskKey>& keys) {
  std::vector<std::optional<ResultEntry>> out(keys.size());
  std::lock_guard lock(results_mutex_);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = results_.find(keys[i]);
    if (it == results_.end()) continue;
    // Entries keep the position of their key, which is what lets restore_results pair the two
    // lists up again by index.
    out[i] = std::move(it->second);
    results_.erase(it);
  }
  return out;
}

void ClientShared::restore_results(const std::vector<TaskKey>& keys, std::vector<std::optional<ResultEntry>> entries) {
  std::lock_guard lock(results_mutex_);
  for (std::size_t i = 0; i < keys.size() && i < entries.size(); ++i) {
    // try_emplace does not overwrite, because an entry found here was stored after the take and is
    // the newer one.
    if (entries[i]) results_.try_emplace(keys[i], std::move(*entries[i]));
  }
}

std::shared_ptr<CompletionSignal> ClientShared::install_signal(const TaskKey& key) {
  auto fresh = std::make_shared<CompletionSignal>();
  std::lock_guard lock(signals_mutex_);
  signals_.insert_or_assign(key, fresh);
  return fresh;
}

std::shared_ptr<CompletionSignal> ClientShared::signal(const TaskKey& key) const {
  std::lock_guard lock(signals_mutex_);
  auto it = signals_.find(key);
  return it == signals_.end() ? nullptr : it->second;
}

void ClientShared::set_signals(const std::vector<TaskKey>& keys) {
  std::lock_guard lock(signals_mutex_);
  for (const auto& key : keys) {
    if (auto it = signals_.find(key); it != signals_.end()) it->second->set();
  }
}

void ClientShared::forget_keys(const std::vector<TaskKey>& keys) {
  // Both locks are held across the whole loop, so a thread that finds a key's signal gone cannot
  // still read the result that went with it.
  std::lock_guard signals_lock(signals_mutex_);
  std::lock_guard results_lock(results_mutex_);
  for (const auto& key : keys) {
    signals_.erase(key);
    results_.erase(key);
  }
}

void ClientShared::forget_key_of(const TaskKey& key, const std::shared_ptr<CompletionSignal>& signal) {
  std::lock_guard signals_lock(signals_mutex_);
  auto it = signals_.find(key);
  // A newer signal belongs to a later submission of the key, whose result
  // may be in the table already.
  if (it == signals_.end() || it->second != signal) return;
  signals_.erase(it);
  // The signal table stays locked here, so install_signal cannot register a later submission
  // between the comparison above and this erase.
  std::lock_guard results_lock(results_mutex_);
  results_.erase(key);
}

void ClientShared::remove_signals(const std::vector<TaskKey>& keys) {
  std::lock_guard lock(signals_mutex_);
  for (const auto& key : keys) signals_.erase(key);
}

std::optional<FirstError> ClientShared::first_error() const {
  std::lock_guard lock(first_error_mutex_);
  return first_error_;
}

void ClientShared::clear_first_error() {
  std::lock_guard lock(first_error_mutex_);
  first_error_.reset();
}

void ClientShared::note_first_error(const TaskKey& key, const core::Bytes& exception) {
  std::lock_guard lock(first_error_mutex_);
  if (!first_error_) first_error_ = FirstError{key, exception};
}

void ClientShared::mark_client_disconnected() {
  // The flag falls before any signal is set or the batch sequence rises, so a waiter woken by
  // either sees the loss when it checks connected() again.
  connected_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(signals_mutex_);
    for (auto& [key, signal] : signals_) signal->set_lost();
  }
  signal_batch_notify();
}

void ClientShared::record_client_disconnect_reason(std::string reason) {
  std::lock_guard lock(reason_mutex_);
  if (!disconnect_reason_) disconnect_reason_ = std::move(reason);
}

std::optional<std::string> ClientShared::disconnect_reason() const {
  std::lock_guard lock(reason_mutex_);
  return disconnect_reason_;
}

std::string ClientShared::disconnect_suffix() const {
  std::lock_guard lock(reason_mutex_);
  return disconnect_reason_ ? " (" + *disconnect_reason_ + ")" : std::string();
}

std::string ClientShared::connection_lost_text(std::string_view fixed) const {
  // With the fixed text "Connection closed" and the recorded reason "reset" this gives "Connection
  // closed (reset)."; with no reason it gives "Connection closed."
  return std::string(fixed) + disconnect_suffix() + ".";
}

void ClientShared::note_cluster_restart() {
  // The generation rises before the results go, so a thread that finds its result cleared can
  // already see that a restart is the cause. The wake-up comes last, when the new state is
  // complete.
  restart_generation_.fetch_add(1, std::memory_order_acq_rel);
  clear_results();
  clear_first_error();
  signal_batch_notify();
}

}  // namespace zelkor::client
