// A sweep of the message task over quiet channels allocates nothing per channel: counted with a
// replacement of the global allocation functions in this test binary.
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "channel_manager/tasks.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;

TEST(MessageSweep, AllocatesNothingPerQuietChannel) {
    std::vector<std::unique_ptr<testing::FakeMessageService>> peers;
    std::vector<ChannelGrant> grants;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(testing::make_log_channel_endpoint(false));
        grants.push_back(grant(testing::log_channel_grant(*peers.back(), "p" + std::to_string(i))));
    }
    auto provider = std::make_shared<FakeProvider>();
    ChannelManager manager(provider, fast_settings());
    boost::asio::io_context io;  // one thread: every allocation of the sweep happens here
    std::pair<std::size_t, std::size_t> counts{};
    boost::asio::co_spawn(
        io,
        [](ChannelManager& m, FakeProvider& provider, std::vector<ChannelGrant> grants,
           std::pair<std::size_t, std::size_t>& counts) -> core::Task<void> {
            auto flag = core::make_guarded(true);
            auto settings = fast_settings();
            auto count_sweeps = [&]() -> core::Task<std::size_t> {
                for (int i = 0; i < 3; ++i) co_await message_sweep(m.channels(), settings);  // warm caches
                const auto before = allocations.load();
                for (int i = 0; i < 10; ++i) co_await message_sweep(m.channels(), settings);
                co_return allocations.load() - before;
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

}  // namespace
}  // namespace tamberg::channel_manager
