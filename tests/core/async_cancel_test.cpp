// Cancellation of every wait of the toolkit, under `||`, under an owner's signal and racing the
// hand-over that would have woken it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/task.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tamberg::core::AsyncMutex;
using tamberg::core::Channel;
using tamberg::core::Deadline;
using tamberg::core::Task;
using tamberg::core::Watch;
using tamberg::core::sleep;
using tamberg::testing::eventually;
using tamberg::testing::run_async;
using tamberg::testing::step_on;

namespace {

enum Outcome : int { Running = 0, Succeeded = 1, Aborted = 2, OtherError = 3 };

// Spawns the coroutine function `task` on `strand`, with a cancellation slot of `signal`;
// `outcome` says how it ended. (Asio delivers the signal through the task's executor: only a
// strand keeps it from running beside the task itself.)
template <typename F>
void spawn_cancellable(const asio::strand<asio::any_io_executor>& strand, F task, asio::cancellation_signal& signal,
                       std::atomic<int>& outcome) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) {
                       if (!e) {
                           outcome = Succeeded;
                           return;
                       }
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                           outcome = se.code() == asio::error::operation_aborted ? Aborted : OtherError;
                       } catch (...) {
                           outcome = OtherError;
                       }
                   }));
}
template <typename F>
void spawn_cancellable(const asio::any_io_executor& ex, F task, asio::cancellation_signal& signal,
                       std::atomic<int>& outcome) {
    spawn_cancellable(asio::make_strand(ex), std::move(task), signal, outcome);
}

// Where a cancellation lands against the wake-up of the wait it cancels. The agent emits a task's
// cancellations on the task's own strand, between its steps; so do these rounds.
enum class Landing {
    BeforeTheWake,  // the wait ends aborted, never woken
    BetweenWakeAndResume,  // woken (handed the lock, the room), aborted before it resumes
    AfterTheResume,  // the wait resumed first: it completes, and the cancellation finds nothing to stop
};
constexpr Landing landings[] = {Landing::BeforeTheWake, Landing::BetweenWakeAndResume, Landing::AfterTheResume};

// One round's wake and cancellation, emitted on the waiting task's strand in the order of the
// round's landing.
Task<void> in_order(const asio::strand<asio::any_io_executor>& strand, Landing landing, const std::function<void()>& wake,
                    const std::function<void()>& cancel) {
    // Named: g++ 12 destroys a temporary argument of a co_await twice.
    std::function<void()> both;
    switch (landing) {
    case Landing::BeforeTheWake:
        both = [&] {
            cancel();
            wake();
        };
        co_await step_on(strand, both);
        break;
    case Landing::BetweenWakeAndResume:
        both = [&] {
            wake();
            cancel();  // the woken task's resume is queued behind this step
        };
        co_await step_on(strand, both);
        break;
    case Landing::AfterTheResume:
        co_await step_on(strand, wake);
        co_await step_on(strand, cancel);  // behind the resume the wake queued
        break;
    }
}

// One kind of wait that never completes by itself in the case's set-up.
struct WaitCase {
    std::string name;
    // Runs the wait raced by a 20 ms sleep; returns the index that won.
    std::function<Task<std::size_t>()> race;
    // After the race: nothing of the cancelled wait remains queued, and it took nothing.
    std::function<Task<void>()> check;
};

}  // namespace

TEST(Cancellation, EveryWaitLosesAnOrRaceAndLeavesItsQueue) {
    run_async([]() -> Task<void> {
        AsyncMutex<int> m(0);
        auto held = m.try_lock();
        auto full = Channel<int>::create(1);
        full->try_send(1);
        auto empty = Channel<int>::create(1);
        auto [tx, rx] = Watch<int>::create(0);
        AsyncMutex<int> watched(0);
        auto changes = watched.changes();
        auto lock_left_free = [&]() -> Task<void> {
            EXPECT_EQ(m.waiting(), 0u);
            held.reset();  // unlocking must not hand over to the cancelled waiter
            EXPECT_TRUE(m.try_lock().has_value());
            held = m.try_lock();
            co_return;
        };

        std::vector<WaitCase> cases = {
            {"lock",
             [&]() -> Task<std::size_t> { co_return (co_await (m.lock() || sleep(20ms))).index(); },
             lock_left_free},
            {"get",
             [&]() -> Task<std::size_t> { co_return (co_await (m.get() || sleep(20ms))).index(); },
             lock_left_free},
            {"send on a full channel",
             [&]() -> Task<std::size_t> { co_return (co_await (full->send(2) || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 EXPECT_EQ(full->waiting(), 0u);
                 EXPECT_EQ(full->try_receive(), 1);
                 EXPECT_EQ(full->try_receive(), std::nullopt);  // the cancelled send delivered nothing
                 full->try_send(1);
                 co_return;
             }},
            {"receive",
             [&]() -> Task<std::size_t> { co_return (co_await (empty->receive() || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 EXPECT_EQ(empty->waiting(), 0u);
                 EXPECT_TRUE(empty->try_send(5));
                 EXPECT_EQ(empty->try_receive(), 5);  // still there for the next receiver
                 co_return;
             }},
            {"wait_ready",
             [&]() -> Task<std::size_t> { co_return (co_await (empty->wait_ready() || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 EXPECT_EQ(empty->waiting(), 0u);
                 co_return;
             }},
            {"receive_for",
             [&]() -> Task<std::size_t> { co_return (co_await (empty->receive_for(1h) || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 EXPECT_EQ(empty->waiting(), 0u);
                 co_return;
             }},
            {"watch changed",
             [&]() -> Task<std::size_t> { co_return (co_await (rx.changed() || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 tx.send(3);  // the receiver still sees the next value
                 EXPECT_TRUE(co_await rx.changed());
                 EXPECT_EQ(rx.current(), 3);
             }},
            {"mutex changed",
             [&]() -> Task<std::size_t> { co_return (co_await (changes.changed() || sleep(20ms))).index(); },
             [&]() -> Task<void> {
                 EXPECT_EQ(watched.watching(), 0u);
                 co_await watched.set(4);  // the view still sees the next change
                 EXPECT_TRUE(changes.try_select().has_value());
             }},
            {"sleep",
             [&]() -> Task<std::size_t> { co_return (co_await (sleep(1h) || sleep(20ms))).index(); },
             [&]() -> Task<void> { co_return; }},
            {"select_random",
             [&]() -> Task<std::size_t> {
                 auto far = Deadline::after(1h);
                 // The operators flatten the select's variant: its three sources, then the sleep.
                 auto r = co_await (tamberg::core::select_random(*empty, rx, far) || sleep(20ms));
                 co_return r.index() == 3 ? 1 : 0;
             },
             [&]() -> Task<void> {
                 EXPECT_EQ(empty->waiting(), 0u);
                 co_return;
             }},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(co_await c.race(), 1u);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
            co_await c.check();
        }
    }(), std::chrono::seconds(30), 1);  // one thread: SCOPED_TRACE is per thread
}

TEST(Cancellation, AFairLockHandsOverToTheNextWaiterNotToACancelledOne) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex<std::vector<std::string>> m;
        auto held = co_await m.lock();
        asio::cancellation_signal cancel_a;
        std::atomic<int> a = Running, b = Running;
        spawn_cancellable(ex, [&]() -> Task<void> {
            auto g = co_await m.lock();
            g->push_back("a");
        }, cancel_a, a);
        EXPECT_TRUE(co_await eventually([&] { return m.waiting() == 1; }));
        asio::cancellation_signal unused;
        spawn_cancellable(ex, [&]() -> Task<void> {
            auto g = co_await m.lock();
            g->push_back("b");
        }, unused, b);
        EXPECT_TRUE(co_await eventually([&] { return m.waiting() == 2; }));
        asio::post(ex, [&] { cancel_a.emit(asio::cancellation_type::terminal); });
        EXPECT_TRUE(co_await eventually([&] { return a.load() != Running; }));
        EXPECT_EQ(a.load(), Aborted);
        EXPECT_EQ(m.waiting(), 1u);
        held.release();
        EXPECT_TRUE(co_await eventually([&] { return b.load() != Running; }));
        EXPECT_EQ(b.load(), Succeeded);
        auto g = m.try_lock();
        EXPECT_TRUE(g.has_value());
        if (!g) co_return;
        EXPECT_EQ(**g, std::vector<std::string>{"b"});
    }());
}

TEST(Cancellation, RacingAHandOverEitherTakesTheLockOrLeavesItFree) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        int got = 0, aborted = 0;
        std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
        for (int i = 0; i < 300; ++i) {
            const Landing landing = landings[i % 3];
            // A writer and a reader (whose copy is made by the release itself) for each landing.
            const bool reader = i / 3 % 2 == 1;
            SCOPED_TRACE(testing::Message() << "round " << i);
            AsyncMutex<int> m(0);
            auto held = co_await m.lock();
            // Kept until the test ends: the signal's emitter may still be running when the task is done.
            auto& cancel = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
            std::atomic<int> outcome = Running;
            auto strand = asio::make_strand(ex);
            spawn_cancellable(strand, [&]() -> Task<void> {
                if (reader) {
                    EXPECT_EQ(co_await m.get(), 0);
                } else {
                    auto g = co_await m.lock();
                    ++*g;
                }
            }, cancel, outcome);
            EXPECT_TRUE(co_await eventually([&] { return m.waiting() == 1; }));
            const std::function<void()> wake = [&] { held.release(); };
            const std::function<void()> emit = [&] { cancel.emit(asio::cancellation_type::terminal); };
            co_await in_order(strand, landing, wake, emit);
            EXPECT_TRUE(co_await eventually([&] { return outcome.load() != Running; }));
            const bool won = landing == Landing::AfterTheResume;
            EXPECT_EQ(outcome.load(), won ? Succeeded : Aborted);
            if (outcome == Succeeded) ++got;
            else if (outcome == Aborted) ++aborted;
            // Whoever won, the lock is free again and holds the waiter's increment only if it ran.
            auto g = m.try_lock();
            EXPECT_TRUE(g.has_value());
            if (!g) co_return;
            EXPECT_EQ(**g, won && !reader ? 1 : 0);
            EXPECT_EQ(m.waiting(), 0u);
        }
        EXPECT_EQ(got, 100);
        EXPECT_EQ(aborted, 200);
    }(), std::chrono::seconds(30), 1);  // one thread: SCOPED_TRACE is per thread
}

TEST(Cancellation, RacingARoomForASenderEitherDeliversOrDropsTheItem) {
    run_async([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        int delivered = 0, dropped = 0;
        std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
        for (int i = 0; i < 300; ++i) {
            const Landing landing = landings[i % 3];
            SCOPED_TRACE(testing::Message() << "round " << i);
            auto ch = Channel<int>::create(1);
            ch->try_send(1);
            // Kept until the test ends: the signal's emitter may still be running when the task is done.
            auto& cancel = *signals.emplace_back(std::make_unique<asio::cancellation_signal>());
            std::atomic<int> outcome = Running;
            std::atomic<bool> sent = false;
            auto strand = asio::make_strand(ex);
            spawn_cancellable(strand, [&]() -> Task<void> { sent = co_await ch->send(2); }, cancel, outcome);
            EXPECT_TRUE(co_await eventually([&] { return ch->waiting() == 1; }));
            const std::function<void()> wake = [&] { EXPECT_EQ(ch->try_receive(), 1); };
            const std::function<void()> emit = [&] { cancel.emit(asio::cancellation_type::terminal); };
            co_await in_order(strand, landing, wake, emit);
            EXPECT_TRUE(co_await eventually([&] { return outcome.load() != Running; }));
            const bool won = landing == Landing::AfterTheResume;
            EXPECT_EQ(outcome.load(), won ? Succeeded : Aborted);
            // Delivered exactly when the send reports it.
            const bool got_2 = ch->try_receive() == std::optional<int>(2);
            EXPECT_EQ(got_2, won);
            EXPECT_EQ(sent.load(), won);
            (got_2 ? delivered : dropped)++;
            EXPECT_EQ(ch->waiting(), 0u);
        }
        EXPECT_EQ(delivered, 100);
        EXPECT_EQ(dropped, 200);
    }(), std::chrono::seconds(30), 1);
}

TEST(SelectRandom, RacesChannelsWatchesAndDeadlinesAndLeavesTheLosersReady) {
    run_async([]() -> Task<void> {
        int from_channel = 0, from_watch = 0;
        for (int i = 0; i < 200; ++i) {
            Channel<int> ch(1);
            auto [tx, rx] = Watch<std::string>::create("");
            auto never = Deadline::after(1h);
            ch.try_send(7);
            tx.send("new");
            auto r = co_await tamberg::core::select_random(ch, rx, never);
            if (r.index() == 0) {
                ++from_channel;
                EXPECT_EQ(std::get<0>(r), 7);
                // The watch's change is still unseen.
                EXPECT_EQ(rx.try_select(), std::optional<bool>(true));
            } else {
                EXPECT_EQ(r.index(), 1u);
                if (r.index() != 1) co_return;
                ++from_watch;
                EXPECT_TRUE(std::get<1>(r));
                EXPECT_EQ(ch.size(), 1u);  // the item stays queued
            }
        }
        EXPECT_GT(from_channel, 40);
        EXPECT_GT(from_watch, 40);

        // Nothing ready: the deadline ends the wait, and the channel has no waiter left behind.
        Channel<int> idle(1);
        auto [tx, rx] = Watch<int>::create(0);
        auto soon = Deadline::after(30ms);
        auto t0 = std::chrono::steady_clock::now();
        auto r = co_await tamberg::core::select_random(idle, rx, soon);
        EXPECT_EQ(r.index(), 2u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
        EXPECT_EQ(idle.waiting(), 0u);
        // A dropped watch sender is an outcome of its own.
        {
            auto gone = std::move(tx);
        }
        auto later = Deadline::after(1h);
        auto r2 = co_await tamberg::core::select_random(idle, rx, later);
        EXPECT_EQ(r2.index(), 1u);
        if (r2.index() == 1) EXPECT_FALSE(std::get<1>(r2));
    }());
}

namespace {

// One round of a wait racing a gate in a `||`. The wake and the gate's opening come in the order
// of the round's landing, in steps of the racing task's strand: opened first in a step of their
// own, the gate's resume cancels the wait before its wake; opened in the wake's step just before
// it, the gate's resume is queued first and its cancel lands after the wait was woken, before it
// resumes; opened just after the wake, the wait resumes first and wins.
struct Round {
    std::function<Task<void>()> wait;
    // Until the wait has enlisted.
    std::function<Task<bool>()> settle;
    std::function<void()> wake;
    // Once the race has ended: the wait won it, or the gate did.
    std::function<Task<void>(bool wait_won)> check;
};

struct RaceCase {
    std::string name;
    std::function<Round(tamberg::core::ManualClock&)> make;
};

Task<bool> race(std::function<Task<void>()> wait, std::shared_ptr<Channel<int>> gate) {
    auto waiting = wait();
    auto gated = gate->receive();
    auto r = co_await (std::move(waiting) || std::move(gated));
    co_return r.index() == 0;
}

// Whether a tick is due now. On one strand, a due tick completes before the zero sleep that
// races it starts.
Task<bool> tick_due(tamberg::core::Interval& interval) {
    auto r = co_await (interval.tick() || sleep(0ms));
    co_return r.index() == 0;
}

std::function<Task<bool>()> until_waiting(std::shared_ptr<Channel<int>> ch, std::size_t n) {
    return [ch, n] { return eventually([ch, n] { return ch->waiting() == n; }); };
}

std::vector<RaceCase> race_cases() {
    using Pair = std::pair<Watch<int>::Sender, Watch<int>::Receiver>;
    return {
        {"Receive",
         [](tamberg::core::ManualClock&) {
             auto ch = Channel<int>::create(1);
             auto got = std::make_shared<std::optional<int>>();
             return Round{[ch, got]() -> Task<void> { *got = co_await ch->receive(); }, until_waiting(ch, 1),
                          [ch] { ch->try_send(7); },
                          [ch, got](bool won) -> Task<void> {
                              if (won) {
                                  EXPECT_EQ(*got, std::optional<int>(7));
                                  EXPECT_EQ(ch->size(), 0u);
                              } else {
                                  EXPECT_EQ(ch->try_receive(), std::optional<int>(7));  // still queued
                              }
                              co_return;
                          }};
         }},
        {"ReceiveFor",
         [](tamberg::core::ManualClock&) {
             auto ch = Channel<int>::create(1);
             auto got = std::make_shared<std::optional<int>>();
             return Round{[ch, got]() -> Task<void> { *got = (co_await ch->receive_for(1h)).second; },
                          until_waiting(ch, 1), [ch] { ch->try_send(7); },
                          [ch, got](bool won) -> Task<void> {
                              if (won) {
                                  EXPECT_EQ(*got, std::optional<int>(7));
                                  EXPECT_EQ(ch->size(), 0u);
                              } else {
                                  EXPECT_EQ(ch->try_receive(), std::optional<int>(7));
                              }
                              co_return;
                          }};
         }},
        {"SelectRandom",
         [](tamberg::core::ManualClock&) {
             auto ch = Channel<int>::create(1);
             auto watch = std::make_shared<Pair>(Watch<int>::create(0));
             auto got = std::make_shared<std::optional<int>>();
             return Round{[ch, watch, got]() -> Task<void> {
                              auto far = Deadline::after(1h);
                              auto r = co_await tamberg::core::select_random(*ch, watch->second, far);
                              if (r.index() == 0) *got = std::get<0>(r);
                          },
                          until_waiting(ch, 1), [ch] { ch->try_send(7); },
                          [ch, watch, got](bool won) -> Task<void> {
                              if (won) {
                                  EXPECT_EQ(*got, std::optional<int>(7));
                                  EXPECT_EQ(ch->size(), 0u);
                              } else {
                                  EXPECT_EQ(ch->try_receive(), std::optional<int>(7));
                              }
                              EXPECT_EQ(watch->second.try_select(), std::nullopt);
                              co_return;
                          }};
         }},
        {"WatchChanged",
         [](tamberg::core::ManualClock&) {
             auto watch = std::make_shared<Pair>(Watch<int>::create(0));
             auto started = std::make_shared<std::atomic<bool>>(false);
             auto got = std::make_shared<std::optional<bool>>();
             return Round{[watch, started, got]() -> Task<void> {
                              *started = true;
                              *got = co_await watch->second.changed();
                          },
                          [started] { return eventually([started] { return started->load(); }); },
                          [watch] { watch->first.send(1); },
                          [watch, got](bool won) -> Task<void> {
                              if (won) {
                                  EXPECT_EQ(*got, std::optional<bool>(true));
                                  EXPECT_EQ(watch->second.try_select(), std::nullopt);  // seen
                              } else {
                                  EXPECT_EQ(*got, std::nullopt);
                                  EXPECT_EQ(watch->second.try_select(), std::optional<bool>(true));  // unseen
                              }
                              co_return;
                          }};
         }},
        {"MutexChanged",
         [](tamberg::core::ManualClock&) {
             auto m = std::make_shared<AsyncMutex<int>>(0);
             auto changes = std::make_shared<AsyncMutex<int>::Changes>(m->changes());
             auto woke = std::make_shared<std::atomic<bool>>(false);
             return Round{[m, changes, woke]() -> Task<void> {
                              co_await changes->changed();
                              *woke = true;
                          },
                          [m] { return eventually([m] { return m->watching() == 1; }); },
                          [m] {
                              auto g = m->try_lock();
                              if (g) **g = 1;  // the release notifies
                          },
                          [m, changes, woke](bool won) -> Task<void> {
                              EXPECT_EQ(woke->load(), won);
                              EXPECT_EQ(m->watching(), 0u);
                              // Seen by the winner; still there for the next wait of a loser.
                              EXPECT_EQ(changes->try_select().has_value(), !won);
                              co_return;
                          }};
         }},
        // A second sender waits behind the first: the room the loser was woken for reaches it.
        {"SendPassesItsRoomOn",
         [](tamberg::core::ManualClock&) {
             auto ch = Channel<int>::create(1);
             ch->try_send(1);
             auto sent = std::make_shared<std::optional<bool>>();
             auto second_done = std::make_shared<std::atomic<bool>>(false);
             return Round{[ch, sent]() -> Task<void> { *sent = co_await ch->send(2); },
                          [ch, second_done]() -> Task<bool> {
                              // Conditions named before the co_await: g++ 12 destroys a temporary
                              // argument of it twice, and these hold shared pointers.
                              const std::function<bool()> one_waiting = [ch] { return ch->waiting() == 1; };
                              if (!co_await eventually(one_waiting)) co_return false;
                              auto ex = co_await asio::this_coro::executor;
                              asio::co_spawn(asio::make_strand(ex), [ch, second_done]() -> Task<void> {
                                  (void)co_await ch->send(3);
                                  *second_done = true;
                              }, asio::detached);
                              const std::function<bool()> two_waiting = [ch] { return ch->waiting() == 2; };
                              co_return co_await eventually(two_waiting);
                          },
                          [ch] { EXPECT_EQ(ch->try_receive(), std::optional<int>(1)); },
                          [ch, sent, second_done](bool won) -> Task<void> {
                              if (won) {
                                  EXPECT_EQ(*sent, std::optional<bool>(true));
                                  EXPECT_EQ(ch->try_receive(), std::optional<int>(2));
                              } else {
                                  EXPECT_EQ(*sent, std::nullopt);  // never reported as sent
                                  const std::function<bool()> one_queued = [ch] { return ch->size() == 1; };
                                  EXPECT_TRUE(co_await eventually(one_queued));
                                  EXPECT_EQ(ch->try_receive(), std::optional<int>(3));  // not 2
                              }
                              ch->close();
                              const std::function<bool()> second_sent = [second_done] { return second_done->load(); };
                              EXPECT_TRUE(co_await eventually(second_sent));
                          }};
         }},
        {"IntervalTick",
         [](tamberg::core::ManualClock& clock) {
             auto interval = std::make_shared<tamberg::core::Interval>(1s);
             return Round{[interval]() -> Task<void> {
                              co_await interval->tick();  // the first, at once
                              co_await interval->tick();
                          },
                          [&clock] { return eventually([&clock] { return clock.pending() == 1; }); },
                          [&clock] { clock.advance(1s); },
                          [interval](bool won) -> Task<void> {
                              // The tick due at 1 s was taken by the winner, or is still there.
                              auto strand = asio::make_strand(co_await asio::this_coro::executor);
                              int due = 0;
                              while (co_await tamberg::core::run_on(strand, tick_due(*interval))) ++due;
                              EXPECT_EQ(due, won ? 0 : 1);
                          }};
         }},
    };
}

class WakeRacingCancel : public ::testing::TestWithParam<RaceCase> {};

}  // namespace

TEST_P(WakeRacingCancel, TheWaitEitherCompletesOrLeavesEverythingAsItWas) {
    tamberg::testing::ScopedManualClock clock;
    int won = 0, lost = 0;
    run_async([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 300; ++i) {
            const Landing landing = landings[i % 3];
            SCOPED_TRACE(testing::Message() << "round " << i);
            auto round = GetParam().make(*clock);
            auto gate = Channel<int>::create(1);
            auto outcome = std::make_shared<std::atomic<int>>(Running);
            auto strand = asio::make_strand(ex);
            asio::co_spawn(strand, race(round.wait, gate), [outcome](std::exception_ptr e, bool wait_won) {
                *outcome = e ? OtherError : wait_won ? Succeeded : Aborted;
            });
            EXPECT_TRUE(co_await round.settle());
            EXPECT_TRUE(co_await eventually([&] { return gate->waiting() == 1; }));
            // The gate's opening is the wait's cancellation: the `||` emits it as the gate's
            // receive resumes, which is after the step that opened it.
            const std::function<void()> open = [&gate] { gate->try_send(0); };
            const std::function<void()> wake = round.wake;
            std::function<void()> both;
            switch (landing) {
            case Landing::BeforeTheWake:
                co_await step_on(strand, open);
                co_await step_on(strand, wake);
                break;
            case Landing::BetweenWakeAndResume:
                both = [&] {
                    open();
                    wake();  // resumed behind the gate, which cancels it
                };
                co_await step_on(strand, both);
                break;
            case Landing::AfterTheResume:
                both = [&] {
                    wake();
                    open();  // the gate is cancelled instead, woken and not yet resumed
                };
                co_await step_on(strand, both);
                break;
            }
            EXPECT_TRUE(co_await eventually([&] { return *outcome != Running; }));
            const bool should_win = landing == Landing::AfterTheResume;
            EXPECT_EQ(outcome->load(), should_win ? Succeeded : Aborted);
            if (*outcome == OtherError || *outcome == Running) co_return;
            (*outcome == Succeeded ? won : lost)++;
            co_await round.check(*outcome == Succeeded);
        }
    }(), std::chrono::seconds(30), 1);  // one thread: SCOPED_TRACE is per thread
    EXPECT_EQ(won, 100);
    EXPECT_EQ(lost, 200);
}

INSTANTIATE_TEST_SUITE_P(Cancellation, WakeRacingCancel, ::testing::ValuesIn(race_cases()),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });
