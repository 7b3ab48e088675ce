// The process's clock for tests that run real components: virtual time that keeps pace with real
// time, and that jumps at once over every wait of a second or more. A deployment's fixed pauses
// (3 s after a start, 8 s before a removal) then pass without being waited for, while short waits
// and real network time behave as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/async.hpp"

namespace tamberg::testing {

class FastForwardClock {
public:
    explicit FastForwardClock(std::chrono::milliseconds long_wait = std::chrono::seconds(1));
    ~FastForwardClock();
    FastForwardClock(const FastForwardClock&) = delete;
    FastForwardClock& operator=(const FastForwardClock&) = delete;

    core::Clock::time_point now() const { return clock_->now(); }

private:
    std::shared_ptr<core::ManualClock> clock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tamberg::testing
