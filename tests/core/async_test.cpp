#include "core/async.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tamberg::core::AsyncMutex;
using tamberg::core::Channel;
using tamberg::core::Interval;
using tamberg::core::ReceiveStatus;
using tamberg::core::Task;
using tamberg::core::Watch;
using tamberg::core::sleep;
using tamberg::testing::eventually;
using tamberg::testing::run_async;

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    auto order = run_async([]() -> Task<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<std::vector<int>> m;
        auto first = co_await m.lock();
        for (int i = 0; i < 8; ++i) {
            asio::co_spawn(ex, [&m, i]() -> Task<void> {
                auto g = co_await m.lock();
                g->push_back(i);
            }, asio::detached);
            // The next one arrives only once this one waits.
            EXPECT_TRUE(co_await eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
        }
        first.release();
        EXPECT_TRUE(co_await eventually([&] {
            auto g = m.try_lock();
            return g && (*g)->size() == 8;
        }));
        co_return m.try_lock().value().operator*();
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, GuardReleasesAtScopeEndAndExcludesOthers) {
    int max_inside = run_async([]() -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<int> m(0);
        std::atomic<int> inside = 0, max_seen = 0, finished = 0;
        for (int i = 0; i < 16; ++i) {
            asio::co_spawn(ex, [&]() -> Task<void> {
                for (int k = 0; k < 20; ++k) {
                    auto g = co_await m.lock();
                    int now = ++inside;
                    max_seen = std::max(max_seen.load(), now);
                    ++*g;
                    co_await sleep(0ms);
                    --inside;
                }
                ++finished;
            }, asio::detached);
        }
        EXPECT_TRUE(co_await eventually([&] { return finished.load() == 16; }));
        EXPECT_EQ(co_await m.get(), 16 * 20);
        {
            auto g = co_await m.lock();
            EXPECT_EQ(m.try_get(), std::nullopt) << "a copy taken while the lock is held";
        }
        EXPECT_EQ(m.try_get(), 16 * 20);
        co_return max_seen.load();
    }());
    EXPECT_EQ(max_inside, 1);
}

// Readers (get) queued among tasks that take the lock copy the value in their turn: each sees
// what the tasks ahead of it wrote and nothing of those behind it.
TEST(AsyncMutex, ReadersTakeTheirTurnAmongLockers) {
    struct Step {
        bool reader;
        std::string name;
    };
    const std::vector<Step> queue = {{true, "r1"},  {false, "w1"}, {true, "r2"}, {true, "r3"},
                                     {false, "w2"}, {true, "r4"},  {false, "w3"}};
    auto seen = run_async([&queue]() -> Task<std::map<std::string, std::vector<std::string>>> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<std::vector<std::string>> m;
        auto held = co_await m.lock();
        std::mutex seen_mutex;
        std::map<std::string, std::vector<std::string>> seen;  // each reader's copy
        std::atomic<std::size_t> finished = 0;
        for (std::size_t i = 0; i < queue.size(); ++i) {
            asio::co_spawn(ex, [&, step = queue[i]]() -> Task<void> {
                if (step.reader) {
                    auto copy = co_await m.get();
                    std::lock_guard l(seen_mutex);
                    seen[step.name] = std::move(copy);
                } else {
                    auto g = co_await m.lock();
                    g->push_back(step.name);
                }
                ++finished;
            }, asio::detached);
            EXPECT_TRUE(co_await eventually([&] { return m.waiting() == i + 1; }));
        }
        held.release();
        EXPECT_TRUE(co_await eventually([&] { return finished.load() == queue.size(); }));
        auto last = co_await m.get();
        std::lock_guard l(seen_mutex);
        seen["after all"] = std::move(last);
        co_return seen;
    }());
    using V = std::vector<std::string>;
    EXPECT_EQ(seen, (std::map<std::string, V>{{"r1", V{}},
                                              {"r2", V{"w1"}},
                                              {"r3", V{"w1"}},
                                              {"r4", V{"w1", "w2"}},
                                              {"after all", V{"w1", "w2", "w3"}}}));
}

// Readers queued behind a holder do not take the lock over one after another: the release makes
// their copies and leaves the lock free before any of them has run again.
TEST(AsyncMutex, AReleaseServesTheQueuedReadersAndLeavesTheLockFree) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<int> m(0);
        auto held = co_await m.lock();
        std::atomic<int> sum = 0, finished = 0;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(ex, [&]() -> Task<void> {
                sum += co_await m.get();
                ++finished;
            }, asio::detached);
            EXPECT_TRUE(co_await eventually([&] { return m.waiting() == std::size_t(i) + 1; }));
        }
        *held = 7;
        held.release();
        EXPECT_EQ(m.waiting(), 0u);
        auto again = m.try_lock();
        EXPECT_TRUE(again.has_value());
        if (again) **again = 8;  // too late for the readers: they copied in the release
        again.reset();
        EXPECT_TRUE(co_await eventually([&] { return finished.load() == 3; }));
        EXPECT_EQ(sum.load(), 21);
    }());
}

namespace {
// How a holder touches the value, and whether a task waiting for a change wakes at it.
struct Touch {
    std::string name;
    std::function<Task<void>(AsyncMutex<int>&)> touch;
    bool wakes;
};
}  // namespace

TEST(AsyncMutex, AChangeWakesEveryWatcherAndATouchThatWroteNothingWakesNone) {
    const std::vector<Touch> touches = {
        {"set to a new value", [](AsyncMutex<int>& m) { return m.set(1); }, true},
        {"set to the value held", [](AsyncMutex<int>& m) { return m.set(0); }, false},
        {"guard written",
         [](AsyncMutex<int>& m) -> Task<void> {
             auto g = co_await m.lock();
             *g = 2;
         },
         true},
        {"guard released without a promise", [](AsyncMutex<int>& m) -> Task<void> { (void)co_await m.lock(); }, true},
        {"guard marked unchanged",
         [](AsyncMutex<int>& m) -> Task<void> {
             auto g = co_await m.lock();
             g.unchanged();
         },
         false},
        {"get", [](AsyncMutex<int>& m) -> Task<void> { (void)co_await m.get(); }, false},
        {"try_get", [](AsyncMutex<int>& m) -> Task<void> { EXPECT_EQ(m.try_get(), 0); co_return; }, false},
    };
    for (const auto& t : touches) {
        SCOPED_TRACE(t.name);
        run_async([&t]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            AsyncMutex<int> m(0);
            std::atomic<int> woken = 0;
            std::atomic<int> done = 0;
            for (int i = 0; i < 3; ++i) {
                asio::co_spawn(ex, [&m, &woken, &done]() -> Task<void> {
                    auto changes = m.changes();
                    auto waiting = changes.changed();
                    auto bound = sleep(300ms);
                    using namespace boost::asio::experimental::awaitable_operators;
                    if ((co_await (std::move(waiting) || std::move(bound))).index() == 0) ++woken;
                    ++done;
                }, asio::detached);
            }
            EXPECT_TRUE(co_await eventually([&] { return m.watching() == 3; }));
            co_await t.touch(m);
            if (t.wakes) {
                EXPECT_TRUE(co_await eventually([&] { return woken.load() == 3; }, 250ms));
            }
            EXPECT_TRUE(co_await eventually([&] { return done.load() == 3; }));
            EXPECT_EQ(woken.load(), t.wakes ? 3 : 0);
            EXPECT_EQ(m.watching(), 0u);
        }(), 10s, 1);  // one thread: SCOPED_TRACE is per thread
    }
}

TEST(AsyncMutex, AChangeBetweenTwoWaitsIsNotLostAndIsSeenOnce) {
    run_async([]() -> Task<void> {
        AsyncMutex<int> m(0);
        auto changes = m.changes();
        EXPECT_FALSE(changes.try_select().has_value());  // created after the last change
        co_await m.set(1);
        co_await m.set(2);  // two changes, one wake: the view looks at the value afterwards
        const auto before = std::chrono::steady_clock::now();
        co_await changes.changed();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        EXPECT_EQ(co_await m.get(), 2);
        EXPECT_FALSE(changes.try_select().has_value());  // seen
        // A view made later has seen both; one made earlier has not.
        auto late = m.changes();
        EXPECT_FALSE(late.try_select().has_value());
    }());
}

TEST(AsyncMutex, AWaitForAChangeThatNeverComesNeverWakes) {
    tamberg::testing::ScopedManualClock clock;
    run_async([&clock]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<int> m(5);
        std::atomic<int> wakes = 0;
        std::atomic<bool> over = false;
        asio::co_spawn(asio::make_strand(ex), [&]() -> Task<void> {
            auto changes = m.changes();
            co_await changes.changed();
            ++wakes;
            over = true;
        }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return m.watching() == 1; }));
        // Readers, holders that wrote nothing and the clock going on for an hour.
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(co_await m.get(), 5);
            co_await m.set(5);
            auto g = co_await m.lock();
            g.unchanged();
            g.release();
            clock->advance(72s);
        }
        co_await sleep(0ms);
        EXPECT_FALSE(co_await eventually([&] { return wakes.load() > 0; }, 100ms));
        EXPECT_EQ(m.watching(), 1u);
        co_await m.set(6);
        EXPECT_TRUE(co_await eventually([&] { return over.load(); }));
        EXPECT_EQ(wakes.load(), 1);
    }());
}

TEST(SelectRandom, TakesAMutexChangeAsOneSourceAndLeavesTheOthersReady) {
    run_async([]() -> Task<void> {
        int from_channel = 0, from_changes = 0;
        for (int i = 0; i < 200; ++i) {
            Channel<int> ch(1);
            AsyncMutex<int> m(0);
            auto changes = m.changes();
            ch.try_send(7);
            co_await m.set(1);
            auto r = co_await tamberg::core::select_random(ch, changes);
            if (r.index() == 0) {
                ++from_channel;
                EXPECT_TRUE(changes.try_select().has_value());  // still unseen
            } else {
                ++from_changes;
                EXPECT_EQ(ch.size(), 1u);
                EXPECT_FALSE(changes.try_select().has_value());  // taken
            }
        }
        EXPECT_GT(from_channel, 40);
        EXPECT_GT(from_changes, 40);
        // Nothing ready: a change made while the select waits ends it.
        Channel<int> idle(1);
        AsyncMutex<int> m(0);
        auto changes = m.changes();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&m]() -> Task<void> {
            EXPECT_TRUE(co_await eventually([&m] { return m.watching() == 1; }));
            co_await m.set(3);
        }, asio::detached);
        auto r = co_await tamberg::core::select_random(idle, changes);
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(idle.waiting(), 0u);
    }());
}

TEST(Watch, TheSenderCountsItsReceivingSides) {
    auto [tx, rx] = Watch<int>::create(0);
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto copy = rx;
        auto subscribed = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 3u);
        auto moved = std::move(copy);
        EXPECT_EQ(tx.receiver_count(), 3u);  // a move makes no new side
        subscribed = moved;                  // the one it held is gone, a copy is new
        EXPECT_EQ(tx.receiver_count(), 3u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Channel, SendWaitsWhileFullAndReceiverDrainsInOrder) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = Channel<int>::create(2);
        EXPECT_TRUE(ch->try_send(1));
        EXPECT_TRUE(ch->try_send(2));
        EXPECT_FALSE(ch->try_send(3));  // full
        std::atomic<bool> third_sent = false;
        asio::co_spawn(ex, [ch, &third_sent]() -> Task<void> {
            EXPECT_TRUE(co_await ch->send(3));
            third_sent = true;
        }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));  // the sender waits for room
        EXPECT_FALSE(third_sent.load());
        EXPECT_EQ(*co_await ch->receive(), 1);
        EXPECT_TRUE(co_await eventually([&] { return third_sent.load(); }));
        EXPECT_EQ(*co_await ch->receive(), 2);
        EXPECT_EQ(*co_await ch->receive(), 3);
        ch->close();
        EXPECT_FALSE(co_await ch->send(4));
        EXPECT_FALSE((co_await ch->receive()).has_value());
    }());
}

// Closing with a drop lets go of the items at once (for a receiver that goes away while senders
// still hold the channel): nothing is left to receive and a waiting sender fails.
TEST(Channel, CloseAndDropReleasesTheQueuedItems) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = Channel<std::shared_ptr<int>>::create(1);
        auto item = std::make_shared<int>(1);
        std::weak_ptr<int> queued = item;
        EXPECT_TRUE(ch->try_send(std::move(item)));
        std::atomic<int> waiting_sender = -1;
        asio::co_spawn(ex, [ch, &waiting_sender]() -> Task<void> {
            waiting_sender = co_await ch->send(std::make_shared<int>(2)) ? 1 : 0;
        }, asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
        ch->close_and_drop();
        EXPECT_TRUE(queued.expired());
        EXPECT_TRUE(co_await eventually([&] { return waiting_sender.load() == 0; }));
        EXPECT_FALSE((co_await ch->receive()).has_value());
        EXPECT_FALSE(ch->try_send(std::make_shared<int>(3)));
    }());
}

TEST(Channel, ReceiveForTimesOutWithoutLosingLaterItems) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = Channel<std::string>::create(4);
        auto t0 = Clock::now();
        auto [status, item] = co_await ch->receive_for(50ms);
        auto waited = Clock::now() - t0;
        EXPECT_EQ(status, ReceiveStatus::TimedOut);
        EXPECT_FALSE(item.has_value());
        EXPECT_GE(waited, 50ms);
        EXPECT_LT(waited, 5s);  // the wait is on the steady clock; room for a loaded machine
        // An item that arrives while a receiver waits is delivered to it at once.
        asio::co_spawn(ex, [ch]() -> Task<void> {
            EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
            co_await ch->send("late");
        }, asio::detached);
        auto [s2, v2] = co_await ch->receive_for(2s);
        EXPECT_EQ(s2, ReceiveStatus::Item);
        EXPECT_EQ(v2.value_or(""), "late");
        // Closed and drained: the end, not a time-out.
        EXPECT_TRUE(ch->try_send("last"));
        ch->close();
        EXPECT_EQ((co_await ch->receive_for(10ms)).second.value_or(""), "last");
        EXPECT_EQ((co_await ch->receive_for(10ms)).first, ReceiveStatus::Closed);
    }());
}

TEST(SelectRandom, TakesFromOneChannelOnlyAndChoosesBothWhenBothReady) {
    run_async([]() -> Task<void> {
        int from_a = 0, from_b = 0;
        for (int i = 0; i < 200; ++i) {
            Channel<int> a(1), b(1);
            a.try_send(1);
            b.try_send(2);
            auto r = co_await tamberg::core::select_random(a, b);
            if (r.index() == 0) {
                ++from_a;
                EXPECT_EQ(std::get<0>(r).value(), 1);
                EXPECT_EQ(b.size(), 1u);  // the other item stays queued
            } else {
                ++from_b;
                EXPECT_EQ(std::get<1>(r).value(), 2);
                EXPECT_EQ(a.size(), 1u);
            }
        }
        EXPECT_GT(from_a, 20);
        EXPECT_GT(from_b, 20);
    }());
}

TEST(SelectRandom, WaitsForTheFirstItemAndSeesAClosedChannel) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto a = Channel<int>::create(1);
        auto b = Channel<std::string>::create(1);
        asio::co_spawn(ex, [a, b]() -> Task<void> {
            // Sent while the select waits on both.
            EXPECT_TRUE(co_await eventually([&] { return a->waiting() == 1 && b->waiting() == 1; }));
            co_await b->send("x");
        }, asio::detached);
        auto r = co_await tamberg::core::select_random(*a, *b);
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(std::get<1>(r).value(), "x");
        a->close();
        auto r2 = co_await tamberg::core::select_random(*a, *b);
        EXPECT_EQ(r2.index(), 0u);
        EXPECT_FALSE(std::get<0>(r2).has_value());
    }());
}

TEST(Watch, EverySendReachesEveryReceiverAndADroppedSenderIsSeen) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = Watch<int>::create(0);
        auto tx_ptr = std::make_shared<Watch<int>::Sender>(std::move(tx));
        auto rx2 = tx_ptr->subscribe();
        std::atomic<int> seen1 = -1, seen2 = -1;
        std::atomic<int> ended = 0;
        auto watcher = [&ended](Watch<int>::Receiver r, std::atomic<int>& seen) -> Task<void> {
            while (co_await r.changed()) seen = r.current();
            ++ended;
        };
        asio::co_spawn(ex, watcher(rx, seen1), asio::detached);
        asio::co_spawn(ex, watcher(rx2, seen2), asio::detached);
        tx_ptr->send(7);
        EXPECT_TRUE(co_await eventually([&] { return seen1.load() == 7 && seen2.load() == 7; }));
        tx_ptr.reset();  // drops the sender
        EXPECT_TRUE(co_await eventually([&] { return ended.load() == 2; }));
    }());
}

TEST(Interval, FirstTickAtOnceThenFixedRateWithCatchUpOnTheSteadyClock) {
    // The schedule itself is pinned on the manual clock; here it runs on real time. Each bound is
    // a whole period away from the wrong answer, so a busy machine's delays cannot pass for one.
    static constexpr auto period = 500ms;
    run_async([]() -> Task<void> {
        auto t0 = Clock::now();
        Interval iv(period);
        co_await iv.tick();
        EXPECT_LT(Clock::now() - t0, period);  // first tick at once
        co_await iv.tick();
        EXPECT_GE(Clock::now() - t0, period);
        // A slow pass of three and a half periods: the three ticks that fell due meanwhile fire
        // back to back, where a schedule from the last tick would wait a period for each.
        co_await sleep(period * 7 / 2);
        auto before = Clock::now();
        co_await iv.tick();  // due at 2
        co_await iv.tick();  // due at 3
        co_await iv.tick();  // due at 4
        EXPECT_LT(Clock::now() - before, period);
        co_await iv.tick();  // due at 5: waits again
        EXPECT_GE(Clock::now() - t0, period * 5);
    }());
}
