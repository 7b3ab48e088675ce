// The message task wakes on a frame or a change of the map, not on a clock: under a manual clock
// that never moves, frames are still acted on, and only once the map is free.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;
using core::log::Level;
using testing::run_async;

const std::string marked = R"({"last_position":{},"refresh_tailing":true})";
const std::string lifted = R"({"last_position":{},"refresh_tailing":false})";

class MessageTaskTest : public ::testing::Test {
public:
    void SetUp() override { parts::deploy::set_log_positions_directory_for_testing(tmp_.path() / "log_positions"); }
    void TearDown() override {
        parts::deploy::set_before_write_for_testing({});
        parts::deploy::set_log_positions_directory_for_testing({});
    }

    std::string positions_file(const std::string& program) const { return tmp_.read("log_positions/" + program + ".json"); }

    testing::TempDir tmp_;
    testing::ScopedManualClock clock_;  // never advanced: no sleep and no timer of the task ends
    testing::LogCapture logs_;
};

core::Task<std::uint16_t> pings_of(const ChannelManager& m, const std::string& name) {
    auto map = co_await m.channels()->lock();
    auto it = map->find(name);
    if (it == map->end()) co_return 0xffff;
    auto socket = co_await it->second->lock();
    co_return socket->pings_in_flight;
}

core::Task<void> set_pings(const ChannelManager& m, const std::string& name, std::uint16_t count) {
    auto map = co_await m.channels()->lock();
    auto it = map->find(name);
    EXPECT_NE(it, map->end());
    if (it == map->end()) co_return;
    auto socket = co_await it->second->lock();
    socket->pings_in_flight = count;
}

// Polls the pings count through the locks, as a task of the test's own loop.
core::Task<bool> pings_become(const ChannelManager& m, const std::string& name, std::uint16_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (co_await pings_of(m, name) == want) co_return true;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return false;
}

// Each kind of frame, arriving on a channel while the task waits: acted on with no clock moving.
TEST_F(MessageTaskTest, EachFrameArrivingWhileIdleIsActedOnWithoutTheClock) {
    enum class Send { Text, Pong, Binary, Ping, Close };
    struct Case {
        const char* name;
        Send send;
        bool lifts_mark;
        bool logs_unsupported;
    };
    const Case cases[] = {
        {"text", Send::Text, true, false},    {"pong", Send::Pong, false, false},
        {"binary", Send::Binary, false, true}, {"ping", Send::Ping, false, true},
        {"close", Send::Close, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        auto endpoint = testing::make_log_channel_endpoint(false);
        auto provider = std::make_shared<FakeProvider>();
        provider->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
        ChannelManager manager(provider, fast_settings());
        tmp_.write("log_positions/p.json", marked);
        run_async([](ChannelManager& m, testing::FakeMessageService& peer, const Case& c,
                     MessageTaskTest& test) -> core::Task<void> {
            core::TaskGroup tasks(co_await core::asio::this_coro::executor);
            auto flag = core::make_guarded(true);
            EXPECT_TRUE(co_await m.update_managed_channels(flag));
            m.handle_message_processing(tasks);
            co_await set_pings(m, "program-log-channel-p", 2);
            switch (c.send) {
                case Send::Text: peer.send_text("anything"); break;
                case Send::Pong: {
                    // A pong comes back for a ping the client sent.
                    auto map = co_await m.channels()->lock();
                    auto socket = co_await map->begin()->second->lock();
                    EXPECT_TRUE(co_await socket->stream->send_ping());
                    break;
                }
                case Send::Binary: peer.send_binary("\x01\x02"); break;
                case Send::Ping: peer.send_ping("x"); break;
                case Send::Close: peer.send_close(1000); break;
            }
            EXPECT_TRUE(co_await pings_become(m, "program-log-channel-p", 0));
            const std::string unsupported = "Unsupported message type received on channel program-log-channel-p.";
            if (c.logs_unsupported) {
                EXPECT_TRUE(co_await testing::eventually([&] { return test.logs_.contains(Level::Debug, unsupported); }));
            }
            if (c.lifts_mark) {
                EXPECT_TRUE(co_await testing::eventually([&] { return test.positions_file("p") == lifted; }));
            }
            co_await close_all(m);
            co_await tasks.stop();
            EXPECT_EQ(test.logs_.contains(Level::Debug, unsupported), c.logs_unsupported) << test.logs_.text();
            if (!c.lifts_mark) EXPECT_EQ(test.positions_file("p"), marked);
        }(manager, *endpoint, c, *this));
    }
}

// The task takes the map before it acts: a frame that arrives while someone else holds the map
// (as a keep-alive pass does) waits in its queue and counts once the map is let go.
TEST_F(MessageTaskTest, AFrameArrivingWhileTheMapIsHeldCountsOnlyAfterwards) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto provider = std::make_shared<FakeProvider>();
    provider->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
    ChannelManager manager(provider, fast_settings());
    tmp_.write("log_positions/p.json", marked);
    run_async([](ChannelManager& m, testing::FakeMessageService& peer, MessageTaskTest& test) -> core::Task<void> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        auto flag = core::make_guarded(true);
        EXPECT_TRUE(co_await m.update_managed_channels(flag));
        m.handle_message_processing(tasks);
        co_await set_pings(m, "program-log-channel-p", 2);
        std::shared_ptr<net::websocket::Connection> stream;
        {
            auto map = co_await m.channels()->lock();
            auto socket = co_await map->begin()->second->lock();
            stream = socket->stream;
        }
        // The task has swept and waits on the channel's queue.
        EXPECT_TRUE(co_await testing::eventually([&] { return stream->events().waiting() == 1; }));
        {
            auto map = co_await m.channels()->lock();
            peer.send_text("during the pass");
            // Woken by the frame, the task queues for the map; the frame stays where it is.
            EXPECT_TRUE(co_await testing::eventually(
                [&] { return stream->events().size() == 1 && m.channels()->waiting() == 1; }));
            EXPECT_EQ(stream->events().size(), 1u);
            auto socket = co_await map->begin()->second->lock();
            EXPECT_EQ(socket->pings_in_flight, 2);
            // A pass sets the count it reached after its ping; the frame must count after that.
            socket->pings_in_flight = 3;
            EXPECT_EQ(test.positions_file("p"), marked);
        }
        EXPECT_TRUE(co_await pings_become(m, "program-log-channel-p", 0));
        EXPECT_TRUE(co_await testing::eventually([&] { return test.positions_file("p") == lifted; }));
        co_await close_all(m);
        co_await tasks.stop();
    }(manager, *endpoint, *this));
}

// A channel opened while the task waits is read from then on, though none of the channels it
// waited on had anything.
TEST_F(MessageTaskTest, AChannelAddedWhileTheTaskWaitsIsRead) {
    auto first = testing::make_log_channel_endpoint(false);
    auto second = testing::make_log_channel_endpoint(false);
    auto provider = std::make_shared<FakeProvider>();
    provider->set(std::vector{grant(testing::log_channel_grant(*first, "a"))});
    ChannelManager manager(provider, fast_settings());
    run_async([](ChannelManager& m, FakeProvider& provider, testing::FakeMessageService& a,
                 testing::FakeMessageService& b) -> core::Task<void> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        auto flag = core::make_guarded(true);
        EXPECT_TRUE(co_await m.update_managed_channels(flag));
        m.handle_message_processing(tasks);
        // The task reads the first channel: it has seen the map and waits.
        co_await set_pings(m, "program-log-channel-a", 1);
        a.send_text("first");
        EXPECT_TRUE(co_await pings_become(m, "program-log-channel-a", 0));

        provider.set(std::vector{grant(testing::log_channel_grant(a, "a")), grant(testing::log_channel_grant(b, "b"))});
        EXPECT_TRUE(co_await m.update_managed_channels(flag));
        co_await set_pings(m, "program-log-channel-b", 2);
        b.send_text("second");
        EXPECT_TRUE(co_await pings_become(m, "program-log-channel-b", 0));
        EXPECT_EQ(co_await pings_of(m, "program-log-channel-a"), 0);
        co_await close_all(m);
        co_await tasks.stop();
    }(manager, *provider, *first, *second));
}

// A text frame lifts a mark that is set; one on a channel whose mark is clear already writes no
// file (a receipt per line would otherwise sync the card once per line).
TEST_F(MessageTaskTest, ATextFrameOnAChannelWhoseMarkIsClearWritesNoFile) {
    auto clear = testing::make_log_channel_endpoint(false);
    auto set = testing::make_log_channel_endpoint(false);
    auto provider = std::make_shared<FakeProvider>();
    provider->set(std::vector{grant(testing::log_channel_grant(*clear, "p")), grant(testing::log_channel_grant(*set, "q"))});
    ChannelManager manager(provider, fast_settings());
    tmp_.write("log_positions/p.json", lifted);
    tmp_.write("log_positions/q.json", marked);
    std::mutex m;
    std::map<std::string, int> writes;
    parts::deploy::set_before_write_for_testing([&](const std::string& program_id) {
        std::lock_guard l(m);
        ++writes[program_id];
    });
    run_async([](ChannelManager& m, testing::FakeMessageService& p, testing::FakeMessageService& q,
                 MessageTaskTest& test) -> core::Task<void> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        auto flag = core::make_guarded(true);
        EXPECT_TRUE(co_await m.update_managed_channels(flag));
        m.handle_message_processing(tasks);
        co_await set_pings(m, "program-log-channel-p", 2);
        p.send_text("a receipt");
        EXPECT_TRUE(co_await pings_become(m, "program-log-channel-p", 0));
        // Handed over after p's: once q's mark is lifted, p's turn has come and gone.
        co_await set_pings(m, "program-log-channel-q", 2);
        q.send_text("a receipt");
        EXPECT_TRUE(co_await pings_become(m, "program-log-channel-q", 0));
        EXPECT_TRUE(co_await testing::eventually([&] { return test.positions_file("q") == lifted; }));
        co_await close_all(m);
        co_await tasks.stop();
    }(manager, *clear, *set, *this));
    std::lock_guard l(m);
    EXPECT_EQ(writes["p"], 0);
    EXPECT_EQ(writes["q"], 1);
    EXPECT_EQ(positions_file("p"), lifted);
}

}  // namespace
}  // namespace tamberg::channel_manager
