// The lock under AsyncMutex.
#pragma once

#include <deque>
#include <mutex>

#include "core/waiter.hpp"

namespace tamberg::core {

namespace detail {

// First-come first-served lock without a value. The unlocker hands the lock straight to the
// oldest waiter that is still waiting, so nobody can overtake a waiter.
//
// A cancelled lock() throws operation_aborted and holds nothing: a waiter cancelled after the
// hand-over passes the lock on to the next one.
class FairLock {
public:
    Task<void> lock() {
        auto enlist = [this](WaiterPtr w) {
            std::unique_lock l(m_);
            if (!locked_) {
                locked_ = true;
                l.unlock();
                w->fire();
                return;
            }
            forget_done(waiters_);
            waiters_.push_back(std::move(w));
        };
        // Handed the lock, then cancelled before resuming: pass it on rather than keep it.
        if (!co_await wait_on(enlist)) {
            unlock();
            throw_aborted();
        }
    }
    bool try_lock() {
        std::lock_guard l(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard l(m_);
        while (!waiters_.empty()) {
            WaiterPtr next = std::move(waiters_.front());
            waiters_.pop_front();
            if (next->fire()) return;  // handed over; a cancelled waiter is passed by
        }
        locked_ = false;
    }
    // Tasks waiting for the lock (cancelled ones not counted).
    std::size_t waiting() {
        std::lock_guard l(m_);
        forget_done(waiters_);
        return waiters_.size();
    }

private:
    std::mutex m_;
    bool locked_ = false;
    std::deque<WaiterPtr> waiters_;
};

}  // namespace detail

}  // namespace tamberg::core
