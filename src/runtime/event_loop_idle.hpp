#pragma once
// How an event loop waits when it has nothing to run: as io_context::run,
// but an idle loop first spins for the window its SpinThenPark grants, then
// parks in the reactor. While spinning it watches the count of wakes queued
// onto it (a plain load per turn) and polls its context -- ready handlers and
// one non-blocking reactor pass, a system call and the context's lock, which
// every thread posting to the loop also takes -- only when that count moved,
// and every few turns for the sockets, timers and posts nothing counts. A
// parked loop blocks in the reactor, which sees all of them.

#include <atomic>
#include <cstdint>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zelkor::runtime {

class SpinThenPark;

namespace detail {

// Turns between two polls of a spinning loop's context when no wake was
// counted: a turn takes some 30-50 ns, so a socket that became readable is
// seen within a few microseconds.
inline constexpr unsigned kTurnsPerPoll = 64;

// Runs `ctx` until it is stopped or has no work left. `wakes` is the count
// the loop watches (wake_count_of its context); work queued by other means
// is seen within `turns_per_poll` turns.
void run_spinning_when_idle(boost::asio::io_context& ctx, SpinThenPark& idle, const std::atomic<std::uint64_t>& wakes,
                            unsigned turns_per_poll = kTurnsPerPoll);

}  // namespace detail
}  // namespace zelkor::runtime
