/*
 * Installs a manual clock as the process's clock. A background thread then moves it forward by the
 * real time that has passed, about every 2 ms, and jumps it straight to the next pending deadline
 * when that is at least long_wait away. The destructor stops the thread before removing the clock.
 */
#include "support/fast_forward_clock.hpp"

namespace tamberg::testing {

FastForwardClock::FastForwardClock(std::chrono::milliseconds long_wait) : clock_(std::make_shared<core::ManualClock>()) {
    core::set_clock(clock_);
    thread_ = std::thread([this, long_wait] {
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto real = std::chrono::steady_clock::now();
            clock_->advance(real - last);
            last = real;
            // With long_wait at 1 s, a deadline 3 s ahead is reached at once, while one 500 ms
            // ahead is reached at real pace.
            if (auto next = clock_->next_deadline(); next && *next - clock_->now() >= long_wait)
                clock_->advance(*next - clock_->now());
        }
    });
}

FastForwardClock::~FastForwardClock() {
    stop_ = true;
    thread_.join();
    core::set_clock(nullptr);
}

}  // namespace tamberg::testing
