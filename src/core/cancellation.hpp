// Which caught exception is a cancellation. A catch-all that turns failures into a log line or an
// answer must let a cancellation pass on, or the task's owner never learns that it stopped.
#pragma once

#include <exception>

#include <boost/asio/cancellation_type.hpp>

namespace tamberg::core {

// True when `e` is operation_aborted and the task was asked to stop: `cancelled` is what its
// cancellation state holds, `(co_await asio::this_coro::cancellation_state).cancelled()` (read
// after the catch block, which cannot co_await). An operation aborted under a task that nobody
// cancelled, such as a socket closed under it, is a failure like any other. Where both sides of
// a `&&` failed (asio::multiple_exceptions), the first one counts.
bool is_cancellation(const std::exception_ptr& e, boost::asio::cancellation_type cancelled);

}  // namespace tamberg::core
