/*
 * Checks how Loops hands out its event loops and how code behaves on them. next_loop takes any
 * executor and returns the next loop in turn, whether it is given a loop or a strand over one. For
 * an io_context that Loops does not own, it returns an executor of that same context.
 * single_threaded separates the two kinds, and the tests compare executors by the execution
 * context they belong to. The other tests run tasks through run_async and record threads or
 * captured logs: a task stays on the thread it started on, tasks spread over every loop, and a
 * throwing handler is logged while its loop keeps running.
 */
#include "core/loops.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/strand.hpp"
#include "core/task.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tamberg::core::Channel;
using tamberg::core::Loops;
using tamberg::core::next_loop;
using tamberg::core::Task;
using tamberg::core::TaskEnd;
using tamberg::core::TaskGroup;
using tamberg::core::log::Level;
using tamberg::testing::eventually;
using tamberg::testing::LogCapture;
using tamberg::testing::run_async;

namespace {
// Executors compare by the context they target, so a strand and its loop give the same address.
const asio::execution_context* context_of(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context);
}
}  // namespace

TEST(Loops, NewTasksGoToTheLoopsInTurnAndAnIoContextOfItsOwnKeepsThem) {
    Loops loops(3);
    std::vector<const asio::execution_context*> seen;
    // From a loop itself or from a strand of one, the same turn.
    for (int i = 0; i < 6; ++i) {
        // Odd turns pass a fresh strand and even turns the loop itself; both must advance the same
        // shared turn.
        auto from = i % 2 ? asio::any_io_executor(tamberg::core::new_strand(loops.executor())) : loops.executor();
        seen.push_back(context_of(next_loop(from)));
    }
    // Six picks over three loops: exactly three distinct contexts, and pick i equals pick i+3
    // (picks 0 and 3 land on one loop), so the turn wraps after three.
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], seen[i + 3]) << "turn " << i;

    asio::io_context own;
    // A context outside the Loops is never rotated; even through a strand, the caller's own
    // context comes back.
    EXPECT_EQ(context_of(next_loop(own.get_executor())), &own);
    EXPECT_EQ(context_of(next_loop(tamberg::core::new_strand(own.get_executor()))), &own);
}

TEST(Loops, TheLoopsAndTheirStrandsAreSingleThreadedAnIoContextOfItsOwnIsNot) {
    Loops loops(2);
    // The loop, the next loop and a strand over a loop all count as single threaded.
    EXPECT_TRUE(tamberg::core::single_threaded(loops.executor()));
    EXPECT_TRUE(tamberg::core::single_threaded(next_loop(loops.executor())));
    EXPECT_TRUE(tamberg::core::single_threaded(tamberg::core::new_strand(loops.executor())));
    asio::io_context own;  // any number of threads may run it
    EXPECT_FALSE(tamberg::core::single_threaded(own.get_executor()));
    EXPECT_FALSE(tamberg::core::single_threaded(tamberg::core::new_strand(own.get_executor())));
}

// Each task records the thread it runs on at its start, after a timer, and after a wake by a
// task of another loop: a task whose resumptions moved between threads would show two.
TEST(Loops, ATaskRunsOnOneThreadFromItsStartToItsEndAndTheTasksSpreadOverAllLoops) {
    constexpr int tasks = 6;
    std::mutex m;
    std::map<int, std::set<std::thread::id>> threads;
    // Recorders run on different threads, so the shared map is guarded.
    auto record = [&](int task) {
        std::lock_guard l(m);
        threads[task].insert(std::this_thread::get_id());
    };
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Channel<int>>> wakes;
        // Each recorder gets its own channel, so one send wakes exactly one task.
        for (int i = 0; i < tasks; ++i) wakes.push_back(std::make_shared<Channel<int>>(1));
        TaskGroup group(ex);
        for (int i = 0; i < tasks; ++i) {
            group.spawn("recorder", [](int i, std::shared_ptr<Channel<int>> wake, auto& record) -> Task<void> {
                record(i);
                co_await tamberg::core::sleep(1ms);
                record(i);
                (void)co_await wake->receive();
                record(i);
            }(i, wakes[i], record), TaskEnd::Expected);
        }
        // The wakes come from this task, on the first loop, once every recorder waits.
        EXPECT_TRUE(co_await eventually([&] {
            // A channel with a waiting receiver means its recorder has passed its second record
            // and is parked on receive.
            for (auto& w : wakes)
                if (w->waiting() == 0) return false;
            return true;
        }));
        for (auto& w : wakes) EXPECT_TRUE(co_await w->send(1));
        co_await group.wait();
    }(), 30s, 3);
    std::set<std::thread::id> all;
    // Asserted first so that the per-task check below cannot pass on fewer entries.
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(tasks));
    for (auto& [task, ids] : threads) {
        EXPECT_EQ(ids.size(), 1u) << "task " << task << " ran on " << ids.size() << " threads";
        all.insert(ids.begin(), ids.end());
    }
    // The run is given 3 as its last argument, and the six tasks must cover three threads.
    EXPECT_EQ(all.size(), 3u);
}

TEST(Loops, AHandlerThatThrowsIsLoggedAndTheLoopRunsOn) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // On this task's own loop: the task goes on only if the loop does.
        asio::post(ex, [] { throw std::runtime_error("no room left"); });
        asio::post(ex, [] { throw 7; });
        // This awaited post queues behind the two throwing handlers, so the task resumes only if
        // the loop survived both.
        co_await asio::post(ex, asio::use_awaitable);
        // A non-standard exception is logged as unknown; eventually bounds the wait for the log
        // record.
        EXPECT_TRUE(co_await eventually([&] { return logs.count("A completion handler failed: unknown exception") == 1; }));
        EXPECT_TRUE(logs.contains(Level::Error, "A completion handler failed: no room left"));
        auto errors = logs.records();
        // Only Error records are kept: exactly two, both under the loops target.
        std::erase_if(errors, [](const auto& r) { return r.level != Level::Error; });
        EXPECT_EQ(errors.size(), 2u);
        for (const auto& e : errors) EXPECT_EQ(e.target, "tamberg::core::loops");
    }(), 30s, 2);
}
