// The toolkit's waits on a manual clock: virtual time moves only when the test advances it, and
// nothing waits in real time.
#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tamberg::core::Channel;
using tamberg::core::Deadline;
using tamberg::core::Interval;
using tamberg::core::ReceiveStatus;
using tamberg::core::Task;
using tamberg::testing::eventually;
using tamberg::testing::run_async;
using tamberg::testing::ScopedManualClock;

// The sleepers are spawned in the order 30, 10, 20 seconds, so the first wake must follow
// deadlines rather than spawn order.
TEST(ManualClock, SleepsEndWhenVirtualTimePassesTheirDeadlineInDeadlineOrder) {
    ScopedManualClock clock;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::mutex m;
        std::vector<int> woke;
        for (int s : {30, 10, 20}) {
            asio::co_spawn(ex, [&, s]() -> Task<void> {
                co_await tamberg::core::sleep(std::chrono::seconds(s));
                std::lock_guard l(m);
                woke.push_back(s);
            }, asio::detached);
        }
        // Waiting until all three sleeps are registered matters: a sleep registered after an
        // advance would count its time from the later virtual time.
        EXPECT_TRUE(co_await eventually([&] { return clock->pending() == 3; }));
        // advance returns how many waits it ended; after 9 s none of the 10, 20 or 30 s deadlines
        // has passed.
        EXPECT_EQ(clock->advance(9s), 0u);
        EXPECT_EQ(clock->advance(1s), 1u);  // the 10 s sleeper, exactly at its deadline
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard l(m);
            return woke.size() == 1;
        }));
        // One hour passes both remaining deadlines, so this single call ends both.
        EXPECT_EQ(clock->advance(1h), 2u);
        EXPECT_TRUE(co_await eventually([&] {
            std::lock_guard l(m);
            return woke.size() == 3;
        }));
        std::lock_guard l(m);
        // Only the first entry is checked, because the 20 s and 30 s sleepers woke in the same
        // advance.
        EXPECT_EQ(woke[0], 10);
        EXPECT_EQ(clock->pending(), 0u);
    }());
}

TEST(ManualClock, IntervalCatchesUpAfterALatePassAndThenWaitsAgain) {
    ScopedManualClock clock;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> ticks = 0;
        std::atomic<bool> stop = false;
        asio::co_spawn(ex, [&]() -> Task<void> {
            Interval iv(60s);
            while (!stop) {
                co_await iv.tick();
                ++ticks;
            }
        }, asio::detached);
        // The first tick is due at once.
        EXPECT_TRUE(co_await eventually([&] { return ticks == 1 && clock->pending() == 1; }));
        // The first tick came at virtual time 0 and the next is due at 60, so 59 s leaves it one
        // second short.
        clock->advance(59s);
        EXPECT_EQ(clock->pending(), 1u);
        EXPECT_EQ(ticks.load(), 1);
        clock->advance(1s);
        EXPECT_TRUE(co_await eventually([&] { return ticks == 2 && clock->pending() == 1; }));
        // Three and a half periods pass at once: the three that fell due fire back to back.
        clock->advance(210s);
        EXPECT_TRUE(co_await eventually([&] { return ticks == 5 && clock->pending() == 1; }));
        // 300 minus 270 leaves 30 s until the next tick.
        EXPECT_EQ(*clock->next_deadline(), clock->now() + 30s);
        // stop is set before the last advance, so the loop leaves after the tick at 300 instead of
        // waiting again.
        stop = true;
        clock->advance(30s);
        EXPECT_TRUE(co_await eventually([&] { return ticks == 6; }));
    }());
}

TEST(ManualClock, ReceiveForAndDeadlinesRunOutOnlyInVirtualTime) {
    ScopedManualClock clock;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = Channel<int>::create(1);
        std::atomic<int> status = -1;
        asio::co_spawn(ex, [&]() -> Task<void> {
            // The 5 s time-out is registered on the manual clock, which is the one wait that
            // pending counts here.
            auto [s, item] = co_await ch->receive_for(5s);
            status = static_cast<int>(s);
        }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return clock->pending() == 1; }));
        // Real time passes; virtual time does not.
        EXPECT_FALSE(co_await eventually([&] { return status != -1; }, 50ms));
        clock->advance(5s);
        EXPECT_TRUE(co_await eventually([&] { return status != -1; }));
        EXPECT_EQ(status.load(), static_cast<int>(ReceiveStatus::TimedOut));

        // An item before the deadline wins and leaves no wait behind on the clock.
        std::atomic<int> selected = -1;
        asio::co_spawn(ex, [&]() -> Task<void> {
            auto d = Deadline::after(10s);
            // The channel is source 0 and the deadline is source 1.
            auto r = co_await tamberg::core::select_random(*ch, d);
            selected = static_cast<int>(r.index());
        }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return clock->pending() == 1; }));
        EXPECT_TRUE(ch->try_send(4));
        EXPECT_TRUE(co_await eventually([&] { return selected != -1; }));
        EXPECT_EQ(selected.load(), 0);
        // When the channel wins, the deadline's wait is taken off the clock.
        EXPECT_EQ(clock->pending(), 0u);
    }());
}
