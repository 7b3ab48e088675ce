// Runs a coroutine to completion on a private runtime of several loops, failing the test when it
// does not finish within the watchdog time.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/loops.hpp"
#include "core/strand.hpp"
#include "support/eventually.hpp"

namespace tamberg::testing {

namespace detail {
// Hands the task's value to `done`; its exception ends this task and reaches co_spawn's handler.
// (co_spawn's own completion with a value would need a T made out of nothing for the exception
// case, which a Result does not have.)
template <typename T>
core::Task<void> settle(core::Task<T> task, std::promise<T>& done) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done.set_value();
    } else {
        done.set_value(co_await std::move(task));
    }
}
}  // namespace detail

// Ends a test's loops once its work is done. They end by themselves once nothing holds work on
// them: a task handed to another executor (the blocking pool) still lets go of its hold on a
// loop after its result was handed over, and destroying the loop before that is a use after
// free. Whatever a test leaves behind (a timer it did not cancel) is stopped after a short grace.
inline void wind_down(core::Loops& loops) {
    loops.release();
    (void)wait_until([&loops] { return loops.stopped(); }, std::chrono::seconds(2));
    loops.stop();
}

// `threads` is the number of the runtime's loops, as the agent runs them (see core/loops.hpp):
// the task starts on the first and what it spawns goes to the loops in turn.
template <typename T>
T run_async(core::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(30), unsigned threads = 4) {
    core::Loops loops(threads);
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(loops.executor(), detail::settle(std::move(task), done), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
    });
    loops.start();
    auto status = result.wait_for(watchdog);
    if (status != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish within the watchdog time";
        std::terminate();  // the task still runs on the loops: the test cannot go on safely
    }
    wind_down(loops);
    return result.get();
}

// Runs `step` as one step of `strand` and waits for it: what the step wakes on that strand
// resumes after it, and before this returns. `step` lives in the caller's frame (g++ 12 destroys
// a temporary argument of a co_await twice).
inline core::Task<void> step_on(const core::Strand& strand, const std::function<void()>& step) {
    auto run = [&step]() -> core::Task<void> {
        step();
        co_return;
    };
    co_await boost::asio::co_spawn(strand, run, boost::asio::use_awaitable);
}

// Installs a manual clock as the process's clock for one test, and puts the steady clock back.
class ScopedManualClock {
public:
    ScopedManualClock() : clock_(std::make_shared<core::ManualClock>()) { core::set_clock(clock_); }
    ~ScopedManualClock() { core::set_clock(nullptr); }
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
    core::ManualClock& operator*() const { return *clock_; }
    core::ManualClock* operator->() const { return clock_.get(); }

private:
    std::shared_ptr<core::ManualClock> clock_;
};

}  // namespace tamberg::testing
