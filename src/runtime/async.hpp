#pragma once
// The light part of the event-loop toolkit: the coroutine type every
// asynchronous operation returns. Headers that only declare coroutines include
// this one; the heavy Asio machinery stays in the .cpp files. It brings the
// frame pool's hook with it, ahead of any coroutine.

#include "runtime/frame_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace zelkor::runtime {

namespace asio = boost::asio;

template <class T = void>
using Async = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace zelkor::runtime
