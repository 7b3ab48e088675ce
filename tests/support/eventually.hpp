// Waiting for a condition in a test: the one polling wait every test uses, as a task on a loop
// or, from a test's own thread, as a blocking call.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace tamberg::testing {

// Waits in real time until `cond` holds; false when it still does not after `limit`. It never
// goes through the process's clock, so it also returns while a manual clock stands still.
inline core::Task<bool> eventually(std::function<bool()> cond,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

// The same wait from a thread that runs no loop of the test (the test body itself).
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::asio::io_context io;
    std::optional<bool> held;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, eventually(cond, limit), [&](std::exception_ptr e, bool r) {
        failure = e;
        held = r;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return held.value_or(false);
}

}  // namespace tamberg::testing
