// Shared pieces of the log-channel tests: a grants provider the test controls, short timings,
// and closing every channel at a test's end.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "channel_manager/manager.hpp"
#include "support/eventually.hpp"
#include "support/fake_log_channels.hpp"

#include <gtest/gtest.h>

namespace tamberg::channel_manager::testing_support {

using namespace std::chrono_literals;

class FakeProvider final : public ChannelApiProvider {
public:
    void set(std::optional<std::vector<ChannelGrant>> grants) {
        std::lock_guard l(m_);
        grants_ = std::move(grants);
    }
    int calls() const {
        std::lock_guard l(m_);
        return calls_;
    }
    core::Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() const override {
        std::optional<std::vector<ChannelGrant>> copy;
        {
            std::lock_guard l(m_);
            ++calls_;
            copy = grants_;
        }
        co_return copy;
    }

private:
    mutable std::mutex m_;
    std::optional<std::vector<ChannelGrant>> grants_ = std::vector<ChannelGrant>{};
    mutable int calls_ = 0;
};

inline ChannelGrant grant(const testing::GrantSpec& spec) {
    return ChannelGrant{spec.url, spec.channel_name, ChannelType{spec.type, spec.program_id}};
}

// Timings short enough for unit tests, in the same proportions as the agent's.
inline ChannelSettings fast_settings() {
    ChannelSettings s;
    s.setup_timeout = 2s;
    s.ping_timeout = 500ms;
    s.write_timeout = 500ms;
    s.keep_alive_wait = 150ms;
    s.marked_pause = 100ms;
    s.update_period = 250ms;
    s.chunk_pause = 10ms;
    s.batch_pause = 50ms;
    return s;
}

using tamberg::testing::eventually;

inline core::Task<std::size_t> map_size(const ChannelManager& manager) {
    auto map = co_await manager.channels()->lock();
    co_return map->size();
}

// Drops every open channel and waits until each connection's reader has seen its end: a
// connection must end before the loop it runs on does. (Stop the update task first where it
// runs: a cycle under way would open a channel again once the map is free.)
inline core::Task<void> close_all(const ChannelManager& manager) {
    ChannelMap dropped;
    {
        auto map = co_await manager.channels()->lock();
        dropped.swap(*map);
    }
    std::vector<std::shared_ptr<net::websocket::Connection>> streams;
    for (const auto& [name, shared] : dropped) {
        auto socket = co_await shared->lock();
        if (socket->stream) streams.push_back(socket->stream);
    }
    dropped.clear();
    for (const auto& stream : streams) stream->close_now();
    EXPECT_TRUE(co_await eventually([&] {
        return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->events().is_closed(); });
    })) << "a connection's reader did not end";
}

}  // namespace tamberg::channel_manager::testing_support
