// Shared pieces of the log-channel tests: a grants provider the test controls, short timings,
// and a bounded polling wait that runs on the agent's loop.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "channel_manager/manager.hpp"
#include "support/fake_log_channels.hpp"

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
    s.sweep_pause = 5ms;
    s.read_window = 20ms;
    s.chunk_pause = 10ms;
    s.batch_pause = 50ms;
    return s;
}

// Polls on the loop until the predicate holds; false when the time runs out.
inline core::Task<bool> eventually(std::function<bool()> predicate, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await core::sleep(5ms);
    }
    co_return true;
}

inline core::Task<std::size_t> map_size(const ChannelManager& manager) {
    auto map = co_await manager.channels()->lock();
    co_return map->size();
}

// Drops every open channel and lets the connections close on the loop: a connection must end
// before the loop it runs on does. (Stop granting first where the update task runs.)
inline core::Task<void> close_all(const ChannelManager& manager) {
    ChannelMap dropped;
    {
        auto map = co_await manager.channels()->lock();
        dropped.swap(*map);
    }
    dropped.clear();
    co_await core::sleep(50ms);
}

}  // namespace tamberg::channel_manager::testing_support
