// The program-logs supervisor at rest (online, its logs task running, nothing changing) neither
// wakes nor allocates (ctest runs each test in a process of its own, so the count is this test's).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "support/allocation_count.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;

// Runs the loop's handlers until `done` holds, within a bound.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_for(2ms);
    }
    return true;
}

struct AtRest {
    std::size_t handlers = 0;
    std::size_t allocated = 0;
};

// What the loop does in a span of time in which nothing changes; the supervisor's old 5 ms ticker
// ran 60 times in it.
AtRest measure_rest(boost::asio::io_context& io) {
    io.poll();  // what is due already is no part of the rest
    const auto before = tamberg::testing::allocations();
    const std::size_t handlers = io.run_for(300ms);
    return AtRest{handlers, tamberg::testing::allocations() - before};
}

TEST(ProgramLogsSupervisor, AtRestItNeitherWakesNorAllocatesAndStillActsOnAChange) {
    boost::asio::io_context io;  // one thread: every wake-up of the supervisor is a handler here
    auto work = boost::asio::make_work_guard(io);
    auto mode = core::make_guarded(ConnectionMode::Online);
    auto up_to_date = core::make_guarded(true);
    std::atomic<int> logs_tasks{0};
    SupervisorSettings settings;
    settings.logs_task = [&logs_tasks](ShutdownReceiver shutdown) -> core::Task<void> {
        ++logs_tasks;
        while (co_await shutdown.watch.changed())
            if (shutdown.watch.current()) break;
    };
    core::TaskGroup tasks(io.get_executor());
    tasks.spawn("supervisor", send_program_logs(mode, up_to_date, settings));
    const auto settled = [&](int started) {
        return [&, started] { return logs_tasks.load() == started && mode->watching() == 1 && up_to_date->watching() == 1; };
    };
    // Waiting for a change of either value (a supervisor that polls never gets here; measured anyway).
    EXPECT_TRUE(run_until(io, settled(1), 5s));
    const auto first = measure_rest(io);
    EXPECT_EQ(first.handlers, 0u);
    EXPECT_EQ(first.allocated, 0u);
    ASSERT_EQ(logs_tasks.load(), 1);

    // A deployment clears the flag: the waiting supervisor restarts the task, then rests again.
    boost::asio::co_spawn(io, up_to_date->set(false), boost::asio::detached);
    EXPECT_TRUE(run_until(io, settled(2), 5s));
    const auto second = measure_rest(io);
    EXPECT_EQ(second.handlers, 0u);
    EXPECT_EQ(second.allocated, 0u);

    tasks.cancel();
    EXPECT_TRUE(run_until(io, [&] { return tasks.size() == 0; }));
}

}  // namespace
}  // namespace tamberg::parts::cc
