// The time every wait measures: the steady clock, or a manual clock that tests move by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/waiter.hpp"

namespace tamberg::core {

// The time every wait of the toolkit measures: the steady clock, or a manual one in tests.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Fires `waiter` once `deadline` has come (unless it fired otherwise before).
    virtual void notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor& ex) = 0;
};

// The process's clock (the steady clock unless a test installed another).
std::shared_ptr<Clock> current_clock();
// Installs `clock` as the process's clock; null puts back the steady clock. Tests only.
void set_clock(std::shared_ptr<Clock> clock);

// Virtual time for tests: it stands still until advance() moves it, and the waits that fall due
// then are woken in deadline order. Nothing waits in real time.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
    time_point now() const override;
    void notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor& ex) override;
    // Moves time forward by `d`, waking each wait whose deadline it passes (earliest first).
    // Returns how many were woken.
    std::size_t advance(duration d);
    // Waits registered and not yet woken or cancelled.
    std::size_t pending() const;
    // The earliest deadline of those waits.
    std::optional<time_point> next_deadline() const;

private:
    struct Entry {
        time_point at;
        std::uint64_t seq;
        detail::WaiterPtr waiter;
    };
    void forget_done_locked() const;
    mutable std::mutex m_;
    time_point now_;
    std::uint64_t seq_ = 0;
    mutable std::vector<Entry> entries_;
};

// Pauses the calling task (by the process's clock).
Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point deadline);

}  // namespace tamberg::core
