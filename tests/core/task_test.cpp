#include "core/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/loops.hpp"
#include "core/result.hpp"
#include "core/strand.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tamberg::core::Channel;
using tamberg::core::Task;
using tamberg::core::TaskEnd;
using tamberg::core::TaskGroup;
using tamberg::core::log::Level;
using tamberg::testing::eventually;
using tamberg::testing::LogCapture;
using tamberg::testing::run_async;
using tamberg::testing::step_on;

namespace {
Task<void> fails_after(std::chrono::milliseconds d) {
    co_await tamberg::core::sleep(d);
    throw std::runtime_error("disk on fire");
}
Task<void> returns() { co_return; }
Task<void> forever(std::shared_ptr<std::atomic<int>> passes) {
    for (;;) {
        ++*passes;
        co_await tamberg::core::sleep(1ms);
    }
}
Task<void> waits_on(std::shared_ptr<Channel<int>> ch) { (void)co_await ch->receive(); }
Task<void> runs_on(asio::io_context::executor_type executor, std::atomic<bool>& flag, std::shared_ptr<Channel<int>> ch) {
    flag = executor.running_in_this_thread();
    (void)co_await ch->receive();
}
}  // namespace

TEST(SpawnTask, AFailureOrAnUnexpectedEndIsLoggedUnderTheTasksName) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tamberg::core::spawn_task(ex, "reporter", fails_after(5ms));
        tamberg::core::spawn_task(ex, "pinger", returns());
        tamberg::core::spawn_task(ex, "banner", returns(), TaskEnd::Expected);
        EXPECT_TRUE(co_await eventually([&] {
            return logs.contains(Level::Error, "Task reporter failed: disk on fire") &&
                   logs.contains(Level::Error, "Task pinger ended unexpectedly");
        }));
        co_await tamberg::core::sleep(20ms);
    }());
    // The one-off task's end is no news.
    EXPECT_EQ(logs.records().size(), 2u);
}

TEST(TaskGroup, CancelEndsEveryWaitingTaskAndWaitReturnsOnceAllHaveEnded) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskGroup group(ex);
        co_await group.wait();  // nothing to wait for
        auto passes = std::make_shared<std::atomic<int>>(0);
        auto ch = Channel<int>::create(1);
        group.spawn("looper", forever(passes));
        group.spawn("receiver", waits_on(ch));
        group.spawn("sleeper", tamberg::core::sleep(1h));
        EXPECT_TRUE(co_await eventually([&] { return *passes > 3 && ch->waiting() == 1; }));
        EXPECT_EQ(group.size(), 3u);
        group.cancel();
        co_await group.wait();
        EXPECT_EQ(group.size(), 0u);
        EXPECT_EQ(ch->waiting(), 0u);
        int after = *passes;
        co_await tamberg::core::sleep(10ms);
        EXPECT_EQ(*passes, after);  // really stopped
        // A cancelled group takes no more tasks: a late one never runs and is ended at once.
        auto late_ran = std::make_shared<std::atomic<int>>(0);
        auto late = group.spawn("late", forever(late_ran));
        EXPECT_TRUE(late.ended());
        EXPECT_EQ(group.size(), 0u);
        auto refused = co_await late.wait();
        EXPECT_TRUE(refused);
        if (refused) {
            EXPECT_THROW(std::rethrow_exception(refused), boost::system::system_error);
        }
        co_await group.wait();
        EXPECT_EQ(*late_ran, 0);
    }());
    // The cancelled tasks end silently; the refused one is news.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Task late was not started: its group has been cancelled"});
}

TEST(TaskGroup, AHandleCancelsAndAwaitsItsOneTaskAndAnAwaitedEndIsLeftToItsOwner) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        auto ch = Channel<int>::create(1);
        auto one = group.spawn("one", waits_on(ch));
        auto other = group.spawn("other", tamberg::core::sleep(1h));
        auto breaker = group.spawn("breaker", fails_after(1ms), TaskEnd::Awaited);
        EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
        one.cancel();
        auto ended = co_await one.wait();
        EXPECT_TRUE(one.ended());
        EXPECT_EQ(ch->waiting(), 0u);
        EXPECT_TRUE(ended);
        if (ended) {
            try {
                std::rethrow_exception(ended);
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
            }
        }
        auto failure = co_await breaker.wait();
        EXPECT_TRUE(failure);
        if (failure) {
            EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
        }
        EXPECT_FALSE(other.ended());
        EXPECT_EQ(group.size(), 1u);
        co_await group.stop();  // cancel and wait in one step
        EXPECT_TRUE(other.ended());
        EXPECT_EQ(group.size(), 0u);
    }());
    // The awaited task's failure is its owner's to report.
    EXPECT_TRUE(logs.records().empty());
}

TEST(TaskGroup, AnOwnerThatEndsStopsItsTasksFirstAndAGroupDroppedWithTasksRunningSaysSo) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = Channel<int>::create(1);
        {
            TaskGroup group(ex);
            auto body = [&]() -> Task<void> {
                group.spawn("child", waits_on(ch));
                EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
                throw std::runtime_error("owner failed");
            };
            auto owning = body();
            EXPECT_THROW(co_await group.stop_after(std::move(owning)), std::runtime_error);
            // The child had ended before the owner's failure came out.
            EXPECT_EQ(group.size(), 0u);
            EXPECT_EQ(ch->waiting(), 0u);
        }
        {
            TaskGroup dropped(ex);
            dropped.spawn("orphan", waits_on(ch));
            EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
        }
        // Cancelled all the same.
        EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 0; }));
    }());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Task orphan still ran when its group ended"});
}

namespace {
// Holds its thread until the other task has started too (bounded): run one after the other, the
// first gives up before the second starts.
Task<void> meets(std::shared_ptr<std::atomic<int>> started, std::shared_ptr<std::atomic<int>> met,
                 std::shared_ptr<std::atomic<int>> finished) {
    ++*started;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (*started < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (*started >= 2) ++*met;
    ++*finished;
    co_return;
}
}  // namespace

TEST(SpawnTask, TasksSpawnedFromInsideAStrandTaskRunAtTheSameTime) {
    for (bool in_group : {false, true}) {
        SCOPED_TRACE(in_group ? "TaskGroup::spawn" : "spawn_task");
        auto started = std::make_shared<std::atomic<int>>(0);
        auto met = std::make_shared<std::atomic<int>>(0);
        auto finished = std::make_shared<std::atomic<int>>(0);
        auto parent_done = std::make_shared<std::atomic<bool>>(false);
        run_async([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto parent = [&]() -> Task<void> {
                // On the parent's own strand, as every task is.
                auto here = co_await asio::this_coro::executor;
                if (in_group) {
                    TaskGroup group(here);
                    group.spawn("a", meets(started, met, finished), TaskEnd::Expected);
                    group.spawn("b", meets(started, met, finished), TaskEnd::Expected);
                    co_await group.wait();
                } else {
                    tamberg::core::spawn_task(here, "a", meets(started, met, finished), TaskEnd::Expected);
                    tamberg::core::spawn_task(here, "b", meets(started, met, finished), TaskEnd::Expected);
                }
                *parent_done = true;
            };
            tamberg::core::spawn_task(ex, "parent", parent(), TaskEnd::Expected);
            EXPECT_TRUE(co_await eventually([&] { return *finished == 2 && *parent_done; }, 30s));
        }(), 60s);
        EXPECT_EQ(*met, 2);
    }
}

TEST(TaskGroup, ATaskThatEndsByItselfIsReportedAndLeavesTheOthersRunning) {
    LogCapture logs;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskGroup group(ex);
        group.spawn("breaker", fails_after(1ms));
        group.spawn("sleeper", tamberg::core::sleep(1h));
        // The report and the removal from the group are two steps: wait for each.
        EXPECT_TRUE(co_await eventually([&] { return logs.contains(Level::Error, "Task breaker failed: disk on fire"); }));
        EXPECT_TRUE(co_await eventually([&] { return group.size() == 1; }));
        group.cancel();
        co_await group.wait();
    }());
}

namespace {
// Which strand the task ran on, and a failure to hand back.
Task<tamberg::core::Result<int>> refuses_on(asio::strand<asio::any_io_executor> strand, bool* on_strand) {
    *on_strand = strand.running_in_this_thread();
    co_return tamberg::core::Error::server(409, "conflict");
}
Task<int> throws_on_strand() {
    throw std::runtime_error("engine gone");
    co_return 0;
}
}  // namespace

// run_on hands back a Result (which has no empty state) or the exception, from the executor given.
TEST(RunOn, HandsBackTheValueOrTheExceptionFromTheOtherExecutor) {
    run_async([]() -> Task<void> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        bool on_strand = false;
        auto task = refuses_on(strand, &on_strand);
        auto r = co_await tamberg::core::run_on(strand, std::move(task));
        EXPECT_TRUE(on_strand);
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().status(), 409);
        }
        auto throwing = throws_on_strand();
        EXPECT_THROW((void)co_await tamberg::core::run_on(strand, std::move(throwing)), std::runtime_error);
    }());
}

TEST(TaskGroup, ATaskSpawnedOnAnotherExecutorRunsThereAndIsCancelledWithTheGroup) {
    asio::io_context other;
    auto guard = asio::make_work_guard(other);
    std::thread runner([&other] { other.run(); });
    std::atomic<bool> ran_there{false};
    auto ch = Channel<int>::create(1);
    run_async([&]() -> Task<void> {
        TaskGroup group(co_await asio::this_coro::executor);
        group.spawn(other.get_executor(), "elsewhere", runs_on(other.get_executor(), ran_there, ch));
        EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
        group.cancel();
        co_await group.wait();
        EXPECT_EQ(group.size(), 0u);
        EXPECT_EQ(ch->waiting(), 0u);
    }());
    guard.reset();
    runner.join();
    EXPECT_TRUE(ran_there);
}

namespace {
Task<int> hops(tamberg::core::Strand strand) {
    co_await asio::post(strand, asio::use_awaitable);
    co_await asio::post(strand, asio::use_awaitable);
    co_return 1;
}
Task<void> posts(asio::any_io_executor executor, int times) {
    for (int i = 0; i < times; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Runs on a strand of its own, as the agent's tasks do; each round races a task on another strand
// with a few posts on its own strand that end first in some rounds and last in others, so the cancellation of the loser reaches
// run_on while its task is ending on the other strand.
Task<void> race_run_on(int rounds, int& won, int& lost) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto home = co_await asio::this_coro::executor;
    // The task's strand on another loop, so that it ends on another thread than the caller's.
    const auto here = tamberg::core::inner_executor(home);
    auto elsewhere = tamberg::core::next_loop(home);
    while (elsewhere == here) elsewhere = tamberg::core::next_loop(home);
    for (int round = 0; round < rounds; ++round) {
        auto strand = tamberg::core::new_strand(elsewhere);
        auto hopping = hops(strand);
        auto other = posts(home, round % 8);
        auto r = co_await (tamberg::core::run_on(strand, std::move(hopping)) || std::move(other));
        if (r.index() == 0) {
            EXPECT_EQ(std::get<0>(r), 1);
            ++won;
        } else {
            ++lost;
        }
    }
}
}  // namespace

// The caller's cancellation, emitted on the caller's strand just as the task on the other strand
// ends, must neither crash nor lose the task's value.
TEST(RunOn, ACancellationRacingTheEndOfTheTaskIsHarmless) {
    int won = 0, lost = 0;
    run_async(
        [&]() -> Task<void> {
            auto home = asio::make_strand(co_await asio::this_coro::executor);
            auto racing = race_run_on(3000, won, lost);
            co_await asio::co_spawn(home, std::move(racing), asio::use_awaitable);
        }(),
        std::chrono::seconds(60), 4);
    EXPECT_EQ(won + lost, 3000);
    EXPECT_GT(won, 0);
    EXPECT_GT(lost, 0);
}

TEST(SpawnTask, ASpawnedTaskStartsAfterItsSpawnerHasGoneOn) {
    // A task whose first step ran inside spawn_task would act before its spawner had set up what
    // the task relies on.
    for (bool in_group : {false, true}) {
        SCOPED_TRACE(in_group ? "TaskGroup::spawn" : "spawn_task");
        // The runtime has several threads, so the task may well run before the spawner's next
        // statement: inline means on the spawner's own thread while its spawn call is running.
        std::atomic<bool> ran{false};
        std::atomic<bool> ran_inline{false};
        std::atomic<bool> spawning{false};
        std::thread::id spawner;
        run_async([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto first_step = [&]() -> Task<void> {
                ran_inline = spawning.load() && std::this_thread::get_id() == spawner;
                ran = true;
                co_return;
            };
            TaskGroup group(ex);
            spawner = std::this_thread::get_id();
            spawning = true;
            if (in_group)
                group.spawn("first step", first_step(), TaskEnd::Expected);
            else
                tamberg::core::spawn_task(ex, "first step", first_step(), TaskEnd::Expected);
            spawning = false;
            EXPECT_TRUE(co_await eventually([&] { return ran.load(); }));
            co_await group.wait();
        }());
        EXPECT_FALSE(ran_inline);
    }
}

namespace {
// A loop of the runtime other than the one `ex` runs on.
asio::any_io_executor another_loop(const asio::any_io_executor& ex) {
    const auto here = tamberg::core::inner_executor(ex);
    auto there = tamberg::core::next_loop(ex);
    while (there == here) there = tamberg::core::next_loop(ex);
    return there;
}

// Holds the calling thread until `n` threads have arrived (they are all running: a moment).
void meet(std::atomic<int>& arrived, int n) {
    ++arrived;
    while (arrived.load() < n) {}
}
}  // namespace

// A spawn and a cancel on two loops at once: the task is refused (the cancel came first) or it
// is cancelled, never left running because the cancel came between its registration and its start.
TEST(TaskGroup, ACancelFromAnotherLoopReachesEveryTaskSpawnedBeforeIt) {
    LogCapture logs;  // a refused spawn is logged
    int refused = 0, cancelled = 0;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto there = another_loop(ex);
        auto never = Channel<int>::create(1);
        std::atomic<int> spin = 0;
        for (int round = 0; round < 2000; ++round) {
            TaskGroup group(ex);
            std::atomic<int> arrived = 0;
            std::atomic<bool> done = false;
            auto started = std::make_shared<std::atomic<bool>>(false);
            // The cancel from a little later in each round, so that it lands anywhere in the spawn.
            const int delay = round % 200;
            asio::post(there, [&] {
                meet(arrived, 2);
                for (int i = 0; i < delay; ++i) spin.fetch_add(1, std::memory_order_relaxed);
                group.cancel();
                done = true;
            });
            meet(arrived, 2);
            auto handle = group.spawn("waiter", [](auto started, auto ch) -> Task<void> {
                *started = true;
                (void)co_await ch->receive();
            }(started, never), TaskEnd::Awaited);
            EXPECT_TRUE(co_await eventually([&] { return done.load(); }));
            // Bounded: a task the cancel missed would wait for ever.
            EXPECT_TRUE(co_await eventually([&] { return handle.ended(); })) << "round " << round;
            if (!handle.ended()) co_return;
            EXPECT_TRUE(co_await handle.wait());  // operation_aborted, whichever came first
            (*started ? cancelled : refused)++;
        }
    }(), std::chrono::seconds(120), 2);
    EXPECT_EQ(refused + cancelled, 2000);
    EXPECT_GT(refused, 0);
    EXPECT_GT(cancelled, 0);
    std::cout << "refused before their start: " << refused << ", cancelled once started: " << cancelled << "\n";
}

// A second cancellation of an owner that is stopping its group: the stop still waits for the
// group's task, which takes its time to end once cancelled.
TEST(TaskGroup, AStopOnceBegunWaitsForItsTasksThroughASecondCancel) {
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto there = another_loop(ex);
        for (int round = 0; round < 50; ++round) {
            auto never = Channel<int>::create(1);
            auto release = Channel<int>::create(1);
            auto strand = tamberg::core::new_strand(ex);
            asio::cancellation_signal cancel;
            std::atomic<bool> owner_ended = false, task_ended_first = false;
            std::atomic<bool> owner_aborted = false;
            TaskGroup group(ex);
            auto slow_to_end = [](auto never, auto release) -> Task<void> {
                try {
                    (void)co_await never->receive();
                } catch (const boost::system::system_error&) {
                }
                co_await asio::this_coro::throw_if_cancelled(false);
                (void)co_await release->receive();
            };
            // Even rounds on this loop, odd ones on the other.
            auto owner = [&]() -> Task<void> {
                group.spawn(round % 2 ? there : ex, "slow to end", slow_to_end(never, release), TaskEnd::Expected);
                co_await group.stop_after(waits_on(never));
            };
            asio::co_spawn(strand, owner(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                task_ended_first = group.size() == 0;
                owner_aborted = e != nullptr;
                owner_ended = true;
            }));
            EXPECT_TRUE(co_await eventually([&] { return never->waiting() == 2; }));
            // The owner's signal, emitted on its strand as the agent's cancellations are.
            const std::function<void()> emit = [&] { cancel.emit(asio::cancellation_type::terminal); };
            const std::function<void()> nothing = [] {};
            co_await step_on(strand, emit);
            EXPECT_TRUE(co_await eventually([&] { return release->waiting() == 1; }));
            co_await step_on(strand, emit);
            co_await step_on(strand, nothing);  // behind whatever the second cancel woke
            EXPECT_FALSE(owner_ended.load()) << "round " << round;
            release->try_send(1);
            EXPECT_TRUE(co_await eventually([&] { return owner_ended.load(); }));
            EXPECT_TRUE(task_ended_first.load());
            EXPECT_TRUE(owner_aborted.load());
            co_await group.wait();
        }
    }());
}
