// Bounded sends: a frame that does not go within the bound closes the connection so that nothing
// follows a frame cut part way, while a slow peer that takes each frame in time is written to at
// its own speed; a cancelled caller gets the frame in progress finished and the connection kept.
#include "net/websocket/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_message_service.hpp"
#include "support/run_async.hpp"

namespace tamberg::net::websocket {
namespace {

using namespace std::chrono_literals;
using testing::FakeMessageService;
using testing::run_async;
using Clock = std::chrono::steady_clock;

testing::FakeMessageServiceOptions any_path() {
    testing::FakeMessageServiceOptions o;
    o.any_path = true;
    return o;
}

std::vector<std::string> big_frames() { return std::vector<std::string>(16, std::string(2 * 1024 * 1024, 'z')); }

TEST(WebSocketBoundedSend, FramesAndPingsGoOutWithinTheBound) {
    FakeMessageService service(any_path());
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        std::vector<std::string> frames{"one", "two", "three"};
        EXPECT_TRUE((co_await (*c)->send_texts_within(std::move(frames), 1s)).ok());
        EXPECT_TRUE((co_await (*c)->send_ping_within("", 1s)).ok());
        EXPECT_TRUE(::tamberg::testing::wait_until([&] { return service.ping_count() == 1; }, 2s));
        EXPECT_EQ(service.texts(0), (std::vector<std::string>{"one", "two", "three"}));
        auto pong = co_await (*c)->next_event(2s);
        EXPECT_EQ(pong.kind, EventKind::Pong);
    }());
}

TEST(WebSocketBoundedSend, AWriteToAPeerThatStopsReadingTimesOutAndClosesTheConnection) {
    FakeMessageService service(any_path());
    service.set_stop_reading(true);
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        const auto start = Clock::now();
        auto sent = co_await (*c)->send_texts_within(big_frames(), 300ms);
        const auto took = Clock::now() - start;
        EXPECT_FALSE(sent.ok());
        if (!sent) {
            EXPECT_EQ(sent.error().message, "the write did not end within 300 ms; the connection is closed");
        }
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 10s);  // room for a loaded machine
        // Nothing more goes out on it, and its reader sees the end: the ping fails at once, well
        // before its own bound.
        const auto again = Clock::now();
        EXPECT_FALSE((co_await (*c)->send_ping_within("", 20s)).ok());
        EXPECT_LT(Clock::now() - again, 10s);
        auto event = co_await (*c)->next_event(2s);
        EXPECT_EQ(event.kind, EventKind::End);
    }());
    service.set_stop_reading(false);
}

TEST(WebSocketBoundedSend, TheBoundIsOnEachFrameSoASlowPeerIsWrittenAtItsOwnSpeed) {
    FakeMessageService service(any_path());
    // About 1.6 MB/s: each 64 KiB frame goes through well within the bound, all of them take
    // several times it.
    service.set_read_pause(10ms);
    const std::vector<std::string> frames(160, std::string(64 * 1024, 'y'));
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        const auto start = Clock::now();
        auto sent = co_await (*c)->send_texts_within(frames, 1s);
        const auto took = Clock::now() - start;
        EXPECT_TRUE(sent.ok()) << sent.error().message;
        // Longer than the bound, or this proves nothing.
        EXPECT_GT(took, 1s);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return service.text_count(0) == frames.size(); }, 30s));
        // The connection is still whole.
        service.set_read_pause(0ms);
        EXPECT_TRUE((co_await (*c)->send_ping_within("", 5s)).ok());
        auto pong = co_await (*c)->next_event(5s);
        EXPECT_EQ(pong.kind, EventKind::Pong);
    }());
    service.set_read_pause(0ms);
}

TEST(WebSocketBoundedSend, APingUnlessBusyIsNotSentWhileAWriteHoldsTheConnection) {
    FakeMessageService service(any_path());
    service.set_stop_reading(true);
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        auto connection = *c;
        // Idle: it goes out.
        auto idle = co_await connection->send_ping_unless_busy("", 5s);
        EXPECT_TRUE(idle && idle->ok());
        auto done = core::Channel<core::Status>::create(1);
        core::asio::co_spawn(co_await core::asio::this_coro::executor,
                             [](std::shared_ptr<Connection> connection, auto done) -> core::Task<void> {
                                 (void)done->try_send(co_await connection->send_texts_within(big_frames(), 2s));
                             }(connection, done),
                             core::asio::detached);
        // Busy with frames the peer does not take: nothing, at once.
        bool busy_seen = false;
        for (int i = 0; i < 1000 && !busy_seen; ++i) {
            const auto asked = Clock::now();
            auto busy = co_await connection->send_ping_unless_busy("", 5s);
            if (!busy) {
                busy_seen = true;
                EXPECT_LT(Clock::now() - asked, 1s);
            } else {
                co_await core::sleep(5ms);
            }
        }
        EXPECT_TRUE(busy_seen);
        auto outcome = co_await done->receive();
        if (!outcome) co_return ADD_FAILURE() << "no outcome";
        EXPECT_FALSE(outcome->ok());
    }());
    service.set_stop_reading(false);
}

TEST(WebSocketBoundedSend, ACancelledSendFinishesTheFrameInProgressAndKeepsTheConnection) {
    FakeMessageService service(any_path());
    service.set_read_pause(10ms);  // about 1.6 MB/s: each 2 MiB frame takes over a second
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        auto connection = *c;
        auto strand = core::asio::make_strand(co_await core::asio::this_coro::executor);
        core::asio::cancellation_signal signal;
        auto done = core::Channel<core::Status>::create(1);
        core::asio::co_spawn(strand, connection->send_texts_within(big_frames(), 20s),
                             core::asio::bind_cancellation_slot(signal.slot(), [done](std::exception_ptr, core::Status s) {
                                 (void)done->try_send(std::move(s));
                             }));
        // Mid-way through the frames (where exactly does not matter: nothing may be cut).
        co_await core::sleep(300ms);
        core::asio::post(strand, [&signal] { signal.emit(core::asio::cancellation_type::terminal); });
        auto outcome = co_await done->receive();
        if (!outcome) co_return ADD_FAILURE() << "no outcome";
        EXPECT_FALSE(outcome->ok());
        if (!*outcome) {
            EXPECT_EQ(outcome->error().message,
                      "the send was cancelled; the frames after the one in progress were not written");
        }
        // The connection is still whole: a Ping goes out and its Pong comes back.
        service.set_read_pause(0ms);
        EXPECT_TRUE((co_await connection->send_ping_within("", 5s)).ok());
        auto pong = co_await connection->next_event(5s);
        EXPECT_EQ(pong.kind, EventKind::Pong);
        // The peer got whole frames only, and not all of them.
        auto texts = service.texts(0);
        EXPECT_LT(texts.size(), big_frames().size());
        for (const auto& text : texts) EXPECT_EQ(text.size(), 2u * 1024 * 1024);
        EXPECT_TRUE(service.is_open(0));
    }());
}

}  // namespace
}  // namespace tamberg::net::websocket
