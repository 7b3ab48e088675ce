// Bounded sends: a write that does not end in time, or whose caller is cancelled, closes the
// connection so that nothing follows a frame cut part way.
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
        EXPECT_TRUE(FakeMessageService::wait_until([&] { return service.ping_count() == 1; }, 2s));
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
        EXPECT_LT(took, 3s);
        // Nothing more goes out on it, and its reader sees the end.
        const auto again = Clock::now();
        EXPECT_FALSE((co_await (*c)->send_ping_within("", 2s)).ok());
        EXPECT_LT(Clock::now() - again, 1s);
        auto event = co_await (*c)->next_event(2s);
        EXPECT_EQ(event.kind, EventKind::End);
    }());
    service.set_stop_reading(false);
}

TEST(WebSocketBoundedSend, ACancelledWriteClosesTheConnectionAtOnce) {
    FakeMessageService service(any_path());
    service.set_stop_reading(true);
    run_async([&]() -> core::Task<void> {
        auto c = co_await connect(service.base_url() + "/logs/p");
        if (!c) co_return ADD_FAILURE() << c.error().message;
        auto connection = *c;
        auto strand = core::asio::make_strand(co_await core::asio::this_coro::executor);
        core::asio::cancellation_signal signal;
        auto done = core::Channel<std::pair<core::Status, Clock::time_point>>::create(1);
        core::asio::co_spawn(strand, connection->send_texts_within(big_frames(), 20s),
                             core::asio::bind_cancellation_slot(signal.slot(), [done](std::exception_ptr, core::Status s) {
                                 (void)done->try_send(std::pair{std::move(s), Clock::now()});
                             }));
        co_await core::sleep(200ms);
        const auto cancelled_at = Clock::now();
        core::asio::post(strand, [&signal] { signal.emit(core::asio::cancellation_type::terminal); });
        auto outcome = co_await done->receive();
        if (!outcome) co_return ADD_FAILURE() << "no outcome";
        EXPECT_FALSE(outcome->first.ok());
        if (!outcome->first) {
            EXPECT_EQ(outcome->first.error().message, "the write was cancelled part way; the connection is closed");
        }
        EXPECT_LT(outcome->second - cancelled_at, 2s);
        EXPECT_FALSE((co_await connection->send_ping_within("", 2s)).ok());
    }());
    service.set_stop_reading(false);
}

}  // namespace
}  // namespace tamberg::net::websocket
