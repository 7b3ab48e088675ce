// A sweep of the message task over quiet channels allocates nothing per channel, and the task at
// rest neither allocates nor wakes: counted with a replacement of the global allocation functions
// in this test binary and by the handlers its loop runs.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "channel_manager/tasks.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/temp_dir.hpp"
#include "support/allocation_count.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;

// Log-channel endpoints that never send anything, and their grants.
struct QuietPeers {
    explicit QuietPeers(int count) {
        for (int i = 0; i < count; ++i) {
            peers.push_back(testing::make_log_channel_endpoint(false));
            grants.push_back(grant(testing::log_channel_grant(*peers.back(), "p" + std::to_string(i))));
        }
    }
    std::vector<std::unique_ptr<testing::FakeMessageService>> peers;
    std::vector<ChannelGrant> grants;
};

TEST(MessageSweep, AllocatesNothingPerQuietChannel) {
    QuietPeers quiet(5);
    auto& grants = quiet.grants;
    auto provider = std::make_shared<FakeProvider>();
    ChannelManager manager(provider, fast_settings());
    boost::asio::io_context io;  // one thread: every allocation of the sweep happens here
    std::pair<std::size_t, std::size_t> counts{};
    boost::asio::co_spawn(
        io,
        [](ChannelManager& m, FakeProvider& provider, std::vector<ChannelGrant> grants,
           std::pair<std::size_t, std::size_t>& counts) -> core::Task<void> {
            auto flag = core::make_guarded(true);
            MessageReader reader(m.channels(), m.marks());
            auto count_sweeps = [&]() -> core::Task<std::size_t> {
                for (int i = 0; i < 3; ++i) co_await reader.sweep();  // warm caches
                const auto before = testing::allocations();
                for (int i = 0; i < 10; ++i) co_await reader.sweep();
                co_return testing::allocations() - before;
            };
            std::vector<ChannelGrant> one{grants.front()};
            provider.set(one);
            (void)co_await m.update_managed_channels(flag);
            counts.first = co_await count_sweeps();
            provider.set(grants);
            (void)co_await m.update_managed_channels(flag);
            counts.second = co_await count_sweeps();
            co_await close_all(m);
        }(manager, *provider, grants, counts),
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    // Ten sweeps over one channel, then over five: the four more channels add nothing.
    EXPECT_EQ(counts.second, counts.first) << "one channel: " << counts.first << ", five: " << counts.second;
}

// Runs the loop's handlers until `done` holds, within a bound.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(MessageTask, AtRestItNeitherWakesNorAllocates) {
    tamberg::testing::TempDir tmp;
    parts::deploy::set_log_positions_directory_for_testing(tmp.path());
    QuietPeers quiet(5);
    auto& grants = quiet.grants;
    auto provider = std::make_shared<FakeProvider>();
    provider->set(grants);
    ChannelManager manager(provider, fast_settings());
    boost::asio::io_context io;  // one thread: every wake-up of the task is a handler here
    auto work = boost::asio::make_work_guard(io);
    core::TaskGroup tasks(io.get_executor());
    bool opened = false;
    boost::asio::co_spawn(
        io,
        [](ChannelManager& m, bool& opened) -> core::Task<void> {
            auto flag = core::make_guarded(true);
            EXPECT_TRUE(co_await m.update_managed_channels(flag));
            opened = true;
        }(manager, opened),
        boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return opened; }));
    manager.handle_message_processing(tasks);
    // Until it has swept once and parked (the readers of the channels have started, too).
    io.run_for(std::chrono::milliseconds(100));

    const auto allocated_before = testing::allocations();
    const auto handlers = io.run_for(std::chrono::milliseconds(300));
    const auto allocated = testing::allocations() - allocated_before;
    EXPECT_EQ(handlers, 0u) << "handlers run while nothing happened";
    EXPECT_EQ(allocated, 0u) << "allocations while nothing happened";

    // Still awake to a frame: a pong resets the count it answers.
    bool pinged = false;
    boost::asio::co_spawn(
        io,
        [](ChannelManager& m, bool& pinged) -> core::Task<void> {
            auto map = co_await m.channels()->lock();
            auto socket = co_await map->begin()->second->lock();
            socket->pings_in_flight = 2;
            EXPECT_TRUE(co_await socket->stream->send_ping());
            pinged = true;
        }(manager, pinged),
        boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return pinged; }));
    std::uint16_t count = 0xffff;
    ASSERT_TRUE(run_until(io, [&] {
        auto map = manager.channels()->try_lock();
        if (!map) return false;
        auto socket = (*map)->begin()->second->try_lock();
        if (!socket) return false;
        count = (*socket)->pings_in_flight;
        return count == 0;
    })) << "count " << count;

    bool closed = false;
    boost::asio::co_spawn(
        io,
        [](ChannelManager& m, core::TaskGroup& tasks, bool& closed) -> core::Task<void> {
            co_await close_all(m);
            co_await tasks.stop();
            closed = true;
        }(manager, tasks, closed),
        boost::asio::detached);
    EXPECT_TRUE(run_until(io, [&] { return closed; }));
    work.reset();
    io.run_for(std::chrono::seconds(2));
    parts::deploy::set_log_positions_directory_for_testing({});
}

}  // namespace
}  // namespace tamberg::channel_manager
