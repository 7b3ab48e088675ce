/*
 * Supplies the process's clock and the manual test clock. The process clock sits in one slot
 * behind a mutex, and current_clock returns a shared copy of it, so a wait keeps the clock it
 * started with even if set_clock swaps the slot meanwhile. The steady clock wakes a waiter through
 * an asio timer on the caller's executor. The manual clock keeps a list of deadlines that
 * advance() fires in order, and sleep_until registers with whichever clock is current.
 */
#include "core/clock.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tamberg::core {

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor& ex) override {
        auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
        // The handler keeps the timer alive until it runs, and it fires the waiter on expiry and
        // on cancel alike.
        timer->async_wait([waiter, timer](const boost::system::error_code&) { waiter->fire(); });
        // A waiter woken otherwise stops its timer, so that nothing stays pending on the executor.
        waiter->on_done([weak = std::weak_ptr<asio::steady_timer>(timer)] {
            // Held weakly, because a strong pointer here and the handler's hold on the waiter
            // would keep each other alive.
            if (auto t = weak.lock()) t->cancel();
        });
    }
};

std::mutex clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
    static std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace

std::shared_ptr<Clock> current_clock() {
    std::lock_guard l(clock_mutex);
    return clock_slot();
}

void set_clock(std::shared_ptr<Clock> clock) {
    std::lock_guard l(clock_mutex);
    clock_slot() = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

Clock::time_point ManualClock::now() const {
    std::lock_guard l(m_);
    return now_;
}

void ManualClock::notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor&) {
    {
        std::lock_guard l(m_);
        if (deadline > now_) {
            forget_done_locked();
            entries_.push_back(Entry{deadline, seq_++, waiter});
            return;
        }
    }
    waiter->fire();
}

std::size_t ManualClock::advance(duration d) {
    std::size_t woken = 0;
    std::unique_lock l(m_);
    const auto target = now_ + d;
    // The earliest entry is looked up afresh each round because the lock is dropped around fire(),
    // and a woken task may add deadlines that fall before target. Example: now is 0 with waits at
    // 5 and 3, and advance(10) wakes 3, then 5, then returns 2.
    for (;;) {
        auto due = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.at != b.at ? a.at < b.at : a.seq < b.seq;
        });
        if (due == entries_.end() || due->at > target) break;
        now_ = std::max(now_, due->at);
        auto waiter = std::move(due->waiter);
        entries_.erase(due);
        l.unlock();
        // A wait that was already cancelled, or woken some other way, is dropped without being
        // counted.
        if (waiter->fire()) ++woken;
        l.lock();
    }
    now_ = target;
    return woken;
}

std::size_t ManualClock::pending() const {
    std::lock_guard l(m_);
    forget_done_locked();
    return entries_.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
    std::lock_guard l(m_);
    forget_done_locked();
    if (entries_.empty()) return std::nullopt;
    return std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; })
        ->at;
}

void ManualClock::forget_done_locked() const {
    std::erase_if(entries_, [](const Entry& e) { return e.waiter->done(); });
}

Task<void> sleep_until(Clock::time_point deadline) {
    auto clock = current_clock();
    auto ex = co_await asio::this_coro::executor;
    auto enlist = [&clock, &deadline, &ex](detail::WaiterPtr w) { clock->notify_at(deadline, w, ex); };
    co_await detail::wait_on(enlist);
}

Task<void> sleep(Clock::duration d) { co_await sleep_until(current_clock()->now() + d); }

}  // namespace tamberg::core
