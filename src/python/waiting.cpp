// Waiting for results on the calling Python thread: one future's result,
// gather over many, wait for completion only. Every sleep gives up the
// interpreter lock and lasts at most 100 ms, so interrupts, restarts and a
// lost connection are noticed in time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/reply_wait.hpp"
#include "client/timeouts.hpp"
#include "core/base/types.hpp"
#include "core/observe/perf_counters.hpp"
#include "core/wire/array.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/future_class.hpp"
#include "python/serialization.hpp"
#include "python/wire_values.hpp"
#include "python/gil.hpp"
#include "runtime/spin_wait.hpp"

namespace zelkor::python {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_gather_futures_scanned{0};

// The time left before the limit, never more than one slice.
std::chrono::nanoseconds slice(const std::optional<Timeout>& timeout, Clock::time_point start) {
  if (!timeout) return client::kWaitSlice;
  const auto left = timeout->duration - (Clock::now() - start);
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(left, client::kWaitSlice);
}

bool expired(const std::optional<Timeout>& timeout, Clock::time_point start) {
  return timeout && Clock::now() - start >= timeout->duration;
}

void check_interrupt() {
  if (PyErr_CheckSignals() < 0) raise_current();
}

[[noreturn]] void raise_task_error(const core::Bytes& exception) {
  raise_exception(serialization::loads_exception(exception));
}

[[noreturn]] void raise_cancelled(const core::TaskKey& key) {
  raise(ErrorCode::kCancelled, "Future " + key.str() + " was cancelled by client.restart()");
}

nb::object value_object(const core::SerializedValue& value) {
  const Clock::time_point start = Clock::now();
  nb::object out;
  if (std::optional<core::ArrayMeta> array = core::ArrayMeta::from_serialized(value)) {
    out = execution::array_to_pyobject(*array);
  } else {
    out = serialization::loads_value(value);
  }
  core::python_perf().cloudpickle_loads.add_since(start);
  return out;
}

nb::object entry_object(const client::ResultEntry& entry) {
  if (const auto* error = std::get_if<client::ResultError>(&entry)) raise_task_error(error->exception);
  return value_object(std::get<client::ResultValue>(entry).value);
}

// The futures of a sequence argument (a str refused), each checked.
std::vector<const FutureState*> futures_argument(const Args& a, std::size_t i, nb::list& holder) {
  holder = a.convert(i, convert::to_list);
  std::vector<const FutureState*> out;
  out.reserve(holder.size());
  for (nb::handle item : holder) {
    const FutureState* state = future_state(item.ptr());
    if (state == nullptr) {
      a.convert(i, [&](PyObject*) -> int { convert::fail(item.ptr(), "Future"); });
    }
    out.push_back(state);
  }
  return out;
}

// ---- gather ----

// Every gathered value, converted in the futures' order, from one pass over
// the result table instead of a lookup per future. The entries are taken out
// on the way, as a successful gather removes them anyway, and go back when a
// conversion fails (a failed gather leaves the table as it was). Nothing,
// with the table unchanged, when the futures need the one-by-one road: the
// time is up, the cluster restarted, or an entry is gone.
std::optional<nb::object> values_at_once(const std::vector<const FutureState*>& futures,
                                         const std::vector<core::TaskKey>& keys, client::ClientShared& shared,
                                         const std::optional<Timeout>& timeout, Clock::time_point start) {
  if (expired(timeout, start)) return std::nullopt;
  const std::uint64_t generation = shared.restart_generation();
  for (const FutureState* f : futures) {
    if (f->generation != generation) return std::nullopt;
  }
  const Clock::time_point taking = Clock::now();
  std::vector<std::optional<client::ResultEntry>> entries = shared.take_results(keys);
  // A repeated key's entry was taken at its first place.
  std::vector<std::size_t> source(keys.size());
  std::optional<core::TextMap<std::size_t>> first_place;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    source[i] = i;
    if (entries[i]) continue;
    if (!first_place) {
      first_place.emplace();
      for (std::size_t j = 0; j < keys.size(); ++j) {
        if (entries[j]) first_place->try_emplace(keys[j], j);
      }
    }
    auto it = first_place->find(keys[i]);
    if (it == first_place->end()) {
      shared.restore_results(keys, std::move(entries));
      return std::nullopt;
    }
    source[i] = it->second;
  }
  const auto waited = Clock::now() - taking;
  core::python_perf().future_result_wait.add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()), keys.size());
  nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
  if (!out) {
    shared.restore_results(keys, std::move(entries));
    raise_current();
  }
  try {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), entry_object(*entries[source[i]]).release().ptr());
    }
  } catch (...) {
    shared.restore_results(keys, std::move(entries));
    throw;
  }
  return out;
}

const Params kGather("gather", {"futures", {"timeout", "None"}});

PyObject* gather(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kGather, args, nargs, kwnames);
    nb::list holder;
    std::vector<const FutureState*> futures = futures_argument(a, 0, holder);
    std::optional<Timeout> timeout = timeout_argument(a, 1);
    auto hold = borrow_shared(as_client(self)->flag);
    const client::Client& c = *as_client(self)->client;
    client::ClientShared& shared = *c.shared();

    std::vector<core::TaskKey> keys;
    keys.reserve(futures.size());
    for (const FutureState* f : futures) keys.push_back(f->key);
    if (keys.empty()) return nb::list();
    // A closed queue shows up below as the lost connection.
    (void)c.backend().send(core::SchedulerMessage(core::to_scheduler::ClientDesires{keys, shared.client_id()}));

    const Clock::time_point start = Clock::now();
    core::TextSet gathered(keys.begin(), keys.end());
    shared.clear_first_error();
    std::size_t cursor = 0;
    for (;;) {
      if (expired(timeout, start)) {
        raise(ErrorCode::kTimedOut, "gather() timed out after " + client::seconds_text(timeout->seconds) + "s");
      }
      check_interrupt();
      const std::uint64_t seen = shared.batch_notify().sequence();
      client::ScanResult scan = shared.scan_results(keys, cursor);
      g_gather_futures_scanned.fetch_add(scan.inspected, std::memory_order_relaxed);
      cursor = scan.cursor;
      if (scan.error) raise_task_error(*scan.error);
      if (std::optional<client::FirstError> first = shared.first_error(); first && gathered.contains(first->key)) {
        raise_task_error(first->exception);
      }
      if (cursor == keys.size()) {
        if (std::optional<nb::object> values = values_at_once(futures, keys, shared, timeout, start)) {
          shared.remove_signals(keys);
          return std::move(*values);
        }
        nb::list out;
        for (const FutureState* f : futures) out.append(wait_for_result(*f, timeout));
        shared.forget_keys(keys);
        return out;
      }
      if (futures[cursor]->generation != shared.restart_generation()) raise_cancelled(keys[cursor]);
      if (!shared.connected()) {
        raise(ErrorCode::kConnectionLost,
              shared.connection_lost_text("Connection to scheduler closed before gather completed"));
      }
      const std::chrono::nanoseconds wait = slice(timeout, start);
      if (wait > std::chrono::nanoseconds::zero()) {
        GilReleased unlocked;
        shared.batch_notify().wait_for(seen, wait);
      }
    }
  });
}

// ---- wait ----

const Params kWait("wait", {"futures", {"timeout", "None"}});

PyObject* wait(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kWait, args, nargs, kwnames);
    nb::list holder;
    std::vector<const FutureState*> futures = futures_argument(a, 0, holder);
    std::optional<Timeout> timeout = timeout_argument(a, 1);
    if (futures.empty()) return nb::none();
    const Clock::time_point start = Clock::now();
    std::size_t first_pending = 0;
    for (;;) {
      if (expired(timeout, start)) {
        raise(ErrorCode::kTimedOut, "wait() timed out after " + client::seconds_text(timeout->seconds) + "s");
      }
      check_interrupt();
      // Earlier futures were seen finished; their flags never go back.
      while (first_pending < futures.size() && futures[first_pending]->signal->done()) ++first_pending;
      if (first_pending == futures.size()) {
        // Set because the connection went away is no completion.
        for (const FutureState* f : futures) {
          if (f->signal->lost() && !f->shared->has_result(f->key)) {
            raise(ErrorCode::kConnectionLost,
                  f->shared->connection_lost_text("Connection to scheduler closed before wait completed"));
          }
        }
        return nb::none();
      }
      const client::CompletionSignal& signal = *futures[first_pending]->signal;
      GilReleased unlocked;
      signal.wait_for(client::kWaitSlice);
    }
  });
}

const Params kGatherFuturesScanned("_gather_futures_scanned", {});

PyObject* gather_futures_scanned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kGatherFuturesScanned, args, nargs, kwnames);
    return nb::steal(PyLong_FromUnsignedLongLong(g_gather_futures_scanned.load(std::memory_order_relaxed)));
  });
}

}  // namespace

std::optional<Timeout> timeout_argument(const Args& a, std::size_t i) {
  if (!a.present(i)) return std::nullopt;
  const double seconds = a.f64(i);
  std::chrono::nanoseconds duration = value_or_raise(client::timeout_duration("timeout", seconds));
  return Timeout{seconds == 0 ? 0.0 : seconds, duration};
}

nb::object wait_for_result(const FutureState& f, std::optional<Timeout> timeout) {
  const Clock::time_point start = Clock::now();
  client::ClientShared& shared = *f.shared;
  for (;;) {
    if (expired(timeout, start)) {
      raise(ErrorCode::kTimedOut, "Future result not ready after " + client::seconds_text(timeout->seconds) +
                                    "s (task: " + f.key.str() + ")\nUse client.dump_state() to inspect scheduler state");
    }
    check_interrupt();
    if (f.generation != shared.restart_generation()) raise_cancelled(f.key);
    const std::uint64_t seen = shared.batch_notify().sequence();
    if (std::optional<client::ResultEntry> entry = shared.result(f.key)) {
      core::python_perf().future_result_wait.add_since(start);
      return entry_object(*entry);
    }
    if (!shared.connected()) {
      raise(ErrorCode::kConnectionLost,
            shared.connection_lost_text("Connection to scheduler closed before " + f.key.str() + " was delivered"));
    }
    const std::chrono::nanoseconds wait = slice(timeout, start);
    if (wait == std::chrono::nanoseconds::zero()) continue;
    GilReleased unlocked;
    // A result that comes soon is caught without a kernel wake-up; each
    // Python thread adapts its own spin window to how soon results come.
    thread_local runtime::SpinThenPark idle;
    // Once the key is known to be finished its value may still be on its
    // way: wait for the client's next delivery.
    if (f.signal->done()) {
      idle.wait([&] { return shared.batch_notify().sequence() != seen; },
                [&] { shared.batch_notify().wait_for(seen, wait); });
    } else {
      idle.wait([&] { return f.signal->done(); }, [&] { f.signal->wait_for(wait); });
    }
  }
}

PyMethodDef client_gather_method() { return method_def(kGather, "", gather); }

void add_waiting_functions(PyObject* module) {
  add_function(module, kGatherFuturesScanned,
               "Total number of futures inspected by `gather`'s wait loop since process\n"
               "start. Monotonic, never reset; exposed to Python as\n"
               "`zelkor._gather_futures_scanned` so tests can check that gather stays\n"
               "linear in the number of futures.",
               gather_futures_scanned);
  add_function(module, kWait,
               "Wait for futures to complete without fetching results.\n"
               "Unlike gather(), this does NOT send ClientDesires - it only waits for KeyInMemory notifications.",
               wait);
}

}  // namespace zelkor::python
