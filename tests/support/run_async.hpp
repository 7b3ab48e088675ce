// Runs a coroutine to completion on a private multi-threaded io_context, failing the test
// when it does not finish within the watchdog time.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"

namespace tamberg::testing {

template <typename T>
T run_async(core::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(30), unsigned threads = 4) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e, auto... value) {
        if (e) done.set_exception(e);
        else if constexpr (sizeof...(value) == 0) done.set_value();
        else done.set_value(std::move(value)...);
    });
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    auto status = result.wait_for(watchdog);
    if (status != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish within the watchdog time";
        std::terminate();  // the task still runs on the pool: the test cannot go on safely
    }
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();
    return result.get();
}

}  // namespace tamberg::testing
