// Waiting for a connection's next event without taking it: at once when one is queued, woken by
// the reader otherwise, and a cancel, even one landing just after the wake, takes nothing.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/strand.hpp"
#include "net/websocket/connection_impl.hpp"
#include "net/websocket/websocket.hpp"
#include "support/fake_message_service.hpp"
#include "support/run_async.hpp"

namespace tamberg::net::websocket {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::eventually;
using testing::FakeMessageService;
using testing::run_async;

// A connection with no network under it: the test queues its events the way the reader does.
class QueueOnly final : public Connection::Impl {
public:
    explicit QueueOnly(Strand strand) : Impl(std::move(strand)) {}
    // setup and write always fail, and start_reader does nothing, so only the event queue and its
    // waiter are exercised.
    core::Task<core::Status> setup(Target, ConnectOptions) override { co_return core::make_error("no network"); }
    core::Task<error_code> write(WriteKind, std::string) override { co_return asio::error::not_connected; }
    void start_reader() override {}
    void close_now() override {
        // The queue is closed first and notify_waiter is called after it. The tests below then see
        // readiness go over once the queue is emptied.
        events_->close();
        notify_waiter();
    }
};

std::shared_ptr<Connection> queue_only(const asio::any_io_executor& ex) {
    // The connection is built on a fresh strand of ex and is never connected to anything.
    return std::make_shared<Connection>(std::make_shared<QueueOnly>(core::new_strand(ex)));
}

Event text(std::string payload) { return Event{EventKind::Text, std::move(payload), std::nullopt}; }

// Whether the wait is still pending after the loop had every chance to run it.
core::Task<bool> still_waiting(Connection& c) {
    // wait_event races a 30 ms sleep, and the || operator cancels whichever side loses. Index 1
    // means the sleep won, so the wait was still pending.
    auto r = co_await (c.wait_event() || core::sleep(30ms));
    co_return r.index() == 1;
}

TEST(WebSocketWait, ReturnsOnAQueuedEventOrTheEndAndTakesNothing) {
    run_async([]() -> core::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = queue_only(ex);
        EXPECT_EQ(c->try_next_event(), std::nullopt);
        EXPECT_FALSE(c->readiness().ready());
        EXPECT_TRUE(co_await still_waiting(*c));
        EXPECT_EQ(c->events().waiting(), 0u);  // the lost wait left nothing enlisted

        EXPECT_TRUE(c->events().try_send(text("a")));
        EXPECT_TRUE(c->events().try_send(text("b")));
        // With events queued the wait returns at once and takes nothing. A second wait therefore
        // returns too, and "a" and "b" are still there to take.
        EXPECT_FALSE(co_await still_waiting(*c));
        EXPECT_FALSE(co_await still_waiting(*c));  // a second wait sees the same event
        EXPECT_TRUE(c->readiness().ready());
        EXPECT_TRUE(c->readiness().queued());
        auto a = c->try_next_event();
        EXPECT_TRUE(a.has_value() && a->payload == "a");
        EXPECT_EQ(c->try_next_event()->payload, "b");
        EXPECT_EQ(c->try_next_event(), std::nullopt);

        // Ended with an event still queued: the event first, then End for good.
        EXPECT_TRUE(c->events().try_send(text("last")));
        // close_now runs with "last" still queued. over() stays false until that event is taken;
        // after that ready holds, queued does not, and End is returned on every call.
        c->close_now();
        EXPECT_TRUE(co_await eventually([&] { return c->events().is_closed(); }));
        EXPECT_FALSE(c->readiness().over());
        EXPECT_EQ(c->try_next_event()->payload, "last");
        EXPECT_TRUE(c->readiness().over());
        EXPECT_TRUE(c->readiness().ready());
        EXPECT_FALSE(c->readiness().queued());
        EXPECT_FALSE(co_await still_waiting(*c));
        EXPECT_EQ(c->try_next_event()->kind, EventKind::End);
        EXPECT_EQ(c->try_next_event()->kind, EventKind::End);
    }());
}

TEST(WebSocketWait, AnOwnersCancelThrowsAbortedAndLeavesTheQueue) {
    run_async([]() -> core::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto c = queue_only(ex);
        asio::cancellation_signal signal;
        std::atomic<int> outcome{0};  // 1 completed, 2 aborted, 3 other
        // The wait runs on its own strand with a bound cancellation slot. A terminal cancel must
        // finish it with operation_aborted, leave no waiter, and let a later event be taken
        // normally.
        asio::co_spawn(asio::make_strand(ex), c->wait_event(),
                       asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) {
                           if (!e) {
                               outcome = 1;
                               return;
                           }
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& se) {
                               outcome = se.code() == asio::error::operation_aborted ? 2 : 3;
                           } catch (...) {
                               outcome = 3;
                           }
                       }));
        // waiting() == 1 shows the wait has enlisted before the cancel is emitted, so the cancel
        // hits a parked wait.
        EXPECT_TRUE(co_await eventually([&] { return c->events().waiting() == 1; }));
        EXPECT_EQ(outcome.load(), 0);
        signal.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await eventually([&] { return outcome.load() != 0; }));
        EXPECT_EQ(outcome.load(), 2);
        EXPECT_EQ(c->events().waiting(), 0u);
        EXPECT_TRUE(c->events().try_send(text("after")));
        EXPECT_EQ(c->try_next_event()->payload, "after");
    }());
}

core::Task<bool> race(Connection& c, std::shared_ptr<core::Channel<int>> gate) {
    auto waiting = c.wait_event();
    auto gated = gate->receive();
    // Both awaitables are created before the race starts. The || operator cancels the loser, and
    // the result is true only when wait_event won.
    auto r = co_await (std::move(waiting) || std::move(gated));
    co_return r.index() == 0;
}

// The event lands at the moment a gate on another thread opens: the wait's cancel often comes
// between its wake and its resume. Whichever side wins, the event is still queued.
TEST(WebSocketWait, LosingARaceJustAsTheEventArrivesTakesNothing) {
    int won = 0, lost = 0;
    run_async([&]() -> core::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The wake-versus-cancel window is narrow, so it is tried 300 times to land in it at least
        // sometimes.
        for (int i = 0; i < 300; ++i) {
            auto c = queue_only(ex);
            auto gate = core::Channel<int>::create(1);
            auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 wait won, 2 gate won, 3 error
            asio::co_spawn(asio::make_strand(ex), race(*c, gate), [outcome](std::exception_ptr e, bool wait_won) {
                *outcome = e ? 3 : wait_won ? 1 : 2;
            });
            EXPECT_TRUE(co_await eventually([&] { return c->events().waiting() == 1; }));
            auto go = std::make_shared<std::atomic<bool>>(false);
            auto opened = std::make_shared<std::atomic<bool>>(false);
            // The posted handler spins until go is set, so opening the gate and queueing the event
            // happen close together.
            asio::post(ex, [go, opened, gate] {
                while (!*go) {}
                gate->try_send(0);
                *opened = true;
            });
            *go = true;
            EXPECT_TRUE(c->events().try_send(text(std::to_string(i))));
            EXPECT_TRUE(co_await eventually([&] { return *outcome != 0 && *opened; }));
            // Either side may win the race. Only an error, outcome 3, fails the round and ends the
            // loop.
            EXPECT_EQ(outcome->load() == 1 || outcome->load() == 2, true) << "round " << i;
            if (*outcome != 1 && *outcome != 2) co_return;
            (*outcome == 1 ? won : lost)++;
            // Whichever side won, the event stays queued (size 1) and try_next_event takes it with
            // this round's payload.
            EXPECT_EQ(c->events().size(), 1u) << "round " << i;
            auto event = c->try_next_event();
            EXPECT_TRUE(event.has_value() && event->payload == std::to_string(i)) << "round " << i;
            EXPECT_EQ(c->events().waiting(), 0u);
        }
    }());
    // Every round finished with a winner, none with an error.
    EXPECT_EQ(won + lost, 300);
}

core::Task<std::shared_ptr<Connection>> must_connect(const std::string& url) {
    auto result = co_await connect(url);
    if (!result) ADD_FAILURE() << "connect failed: " << result.error().message;
    co_return result ? *result : nullptr;
}

const std::string path = "/persistent/t/chan/abcdefghij?token=x";

TEST(WebSocketWait, TheReaderWakesTheWaitForAFrameAndForTheEnd) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + path);
        if (!c) co_return;
        // Connected but nothing sent yet, so the wait is still pending after 30 ms.
        EXPECT_TRUE(co_await still_waiting(*c));

        service.send_text("hello");
        auto far = core::Deadline::after(10s);
        auto ready = c->readiness();
        // select_random races readiness against a 10 s deadline. Index 0 means readiness won once
        // the reader queued "hello".
        auto r = co_await core::select_random(ready, far);
        EXPECT_EQ(r.index(), 0u);
        auto e = c->try_next_event();
        EXPECT_TRUE(e.has_value() && e->kind == EventKind::Text && e->payload == "hello");
        EXPECT_EQ(c->try_next_event(), std::nullopt);

        // Nothing queued: the deadline wins the select and the queue keeps no waiter.
        auto soon = core::Deadline::after(30ms);
        // With nothing queued, the 30 ms deadline wins at index 1, and the lost readiness leaves
        // no waiter behind.
        EXPECT_EQ((co_await core::select_random(ready, soon)).index(), 1u);
        EXPECT_EQ(c->events().waiting(), 0u);

        service.send_close(1000, "bye");
        // wait_event returns once for the Close and again for the End, and neither wait takes the
        // event. After End, the readiness copy taken earlier reports over.
        co_await c->wait_event();
        EXPECT_EQ(c->try_next_event()->kind, EventKind::Close);
        co_await c->wait_event();
        EXPECT_EQ(c->try_next_event()->kind, EventKind::End);
        EXPECT_TRUE(ready.over());
    }());
}

TEST(WebSocketWait, ReadinessDoesNotKeepTheConnectionOpen) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + path);
        if (!c) co_return;
        // A readiness copy is held while the handle is released. The socket must still close and
        // readiness turn over, so readiness does not keep the connection alive.
        auto ready = c->readiness();
        EXPECT_TRUE(co_await eventually([&] { return service.is_open(0); }));
        c.reset();
        EXPECT_TRUE(co_await eventually([&] { return !service.is_open(0); }));
        EXPECT_TRUE(co_await eventually([&] { return ready.over(); }));
    }());
}

}  // namespace
}  // namespace tamberg::net::websocket
