// Bounded sends: writes that do not end within the call's bound close the connection so that
// nothing follows a frame cut part way; a cancelled caller gets the frame in progress finished and
// the connection kept.
#include "net/websocket/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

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

TEST(WebSocketBoundedSend, TheBoundCoversAllFramesOfACallNotEachOne) {
    FakeMessageService service(any_path());
    // Each 64 KiB frame goes through in well under the bound; all of them take many times it.
    service.set_read_pause(10ms);
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        const auto start = Clock::now();
        auto sent = co_await (*c)->send_texts_within(std::vector<std::string>(512, std::string(64 * 1024, 'y')), 1s);
        const auto took = Clock::now() - start;
        EXPECT_FALSE(sent.ok());
        if (!sent) {
            EXPECT_EQ(sent.error().message, "the write did not end within 1000 ms; the connection is closed");
        }
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 4s);
        auto event = co_await (*c)->next_event(2s);
        EXPECT_EQ(event.kind, EventKind::End);
    }());
    service.set_read_pause(0ms);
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
